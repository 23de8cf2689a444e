#include "thermal_scene.h"

#include <algorithm>
#include <cmath>

namespace calderix {
namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Blob {
    double x, y;      // centre, in fractions of the field of view
    double sx, sy;    // spread, likewise
    double amplitude; // °C above the room at the centre
};

// The blobs at a frame: both people pace to and fro once a loop. Gaussians
// are separable, which keeps a frame cheap: one row and one column profile
// per blob instead of an exp per pixel.
std::vector<Blob> blobsAt(std::uint32_t frame) {
    const double phase = 2.0 * kPi * (frame % ThermalScene::kLoopFrames) / ThermalScene::kLoopFrames;
    const double walk1 = 0.5 + 0.25 * std::sin(phase);
    const double walk2 = 0.5 + 0.20 * std::sin(phase + 2.0);
    return {
        {walk1, 0.55, 0.07, 0.22, 14.5},                         // a person, 35.5 °C
        {walk2, 0.62, 0.06, 0.18, 13.0 + 0.5 * std::sin(phase)}, // another, a little cooler
        {0.82, 0.22, 0.03, 0.03, 36.0},                          // a hot spot (a kettle), ~58 °C
    };
}

std::uint32_t hash(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

}  // namespace

void ThermalScene::render(std::uint32_t frame, std::uint32_t width, std::uint32_t height, std::vector<float>& out) {
    out.resize(std::size_t{width} * height);
    const std::vector<Blob> blobs = blobsAt(frame);
    std::vector<double> rows(blobs.size() * height);
    std::vector<double> cols(blobs.size() * width);
    for (std::size_t b = 0; b < blobs.size(); ++b) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const double d = ((x + 0.5) / width - blobs[b].x) / blobs[b].sx;
            cols[b * width + x] = std::exp(-0.5 * d * d);
        }
        for (std::uint32_t y = 0; y < height; ++y) {
            const double d = ((y + 0.5) / height - blobs[b].y) / blobs[b].sy;
            rows[b * height + y] = blobs[b].amplitude * std::exp(-0.5 * d * d);
        }
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        // Warmer air under the ceiling, a cooler floor.
        const double room = 22.5 - 3.0 * (y + 0.5) / height;
        for (std::uint32_t x = 0; x < width; ++x) {
            double value = room;
            for (std::size_t b = 0; b < blobs.size(); ++b) {
                value += rows[b * height + y] * cols[b * width + x];
            }
            const std::uint32_t noise = hash(frame * 2654435761U ^ (y * width + x));
            value += (static_cast<double>(noise & 0xffff) / 65535.0 - 0.5) * 0.16;
            out[std::size_t{y} * width + x] = static_cast<float>(value);
        }
    }
}

void ThermalScene::picture(std::uint32_t frame, std::uint32_t width, std::uint32_t height,
                           std::vector<unsigned char>& out) {
    std::vector<float> temperatures;
    render(frame, width, height, temperatures);
    out.resize(temperatures.size() * 4);
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        // A daylight camera sees no heat: a grey room, skin-toned bodies, a
        // bright lamp, with the temperature only shaping the brightness.
        const double level = std::clamp((temperatures[i] - 18.0) / 20.0, 0.0, 1.0);
        const double glow = std::clamp((temperatures[i] - 40.0) / 30.0, 0.0, 1.0);
        const auto grey = 90.0 + 60.0 * level;
        out[4 * i + 0] = static_cast<unsigned char>(std::min(255.0, grey * (1.0 - 0.35 * level) + 120 * glow));
        out[4 * i + 1] = static_cast<unsigned char>(std::min(255.0, grey * (1.0 - 0.10 * level) + 140 * glow));
        out[4 * i + 2] = static_cast<unsigned char>(std::min(255.0, grey + 70.0 * level + 150 * glow));
        out[4 * i + 3] = 255;
    }
}

}  // namespace sim
}  // namespace calderix
