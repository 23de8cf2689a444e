// calderix-demo: a host that calls Connect like any other, shows live
// figures while it runs, and writes PNG images of the last maps and frame.
//
//   calderix-demo [--frames N] [--seconds S] [--out DIR]
//                 [--host H] [--user U] [--password P]
//
// Standard output carries the library's log; the progress line and the
// summary go to standard error.
#include "calderix.h"
#include "calderix_stream.h"
#include "png_image.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>


namespace {

struct Sensor {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> last;  // the last map, copied during the call
    unsigned long maps = 0;
    float min = 0, mean = 0, max = 0;        // of the last map
    // Starting at opposite extremes lets the first map replace both: the smaller of 1e30 and 21.5
    // is 21.5.
    float lowest = 1e30f, highest = -1e30f;  // over the whole run
    // Holds the value of state.frames at that moment; sensorFor compares the two to see whether
    // this entry is already taken.
    unsigned long frameSeen = 0;             // the frame its last map came with
};

// Everything the callbacks touch. Connect calls them on the thread that
// called it, one at a time, so plain fields suffice.
struct State {
    std::vector<Sensor> sensors;
    unsigned long frames = 0;
    std::vector<unsigned char> lastFrame;
    std::uint32_t frameWidth = 0;
    std::uint32_t frameHeight = 0;
    // For both limits, zero means no limit.
    unsigned long maxFrames = 0;
    double maxSeconds = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point firstFrame;
    std::chrono::steady_clock::time_point lastFrameAt;
    std::chrono::steady_clock::time_point lastProgress;
    bool simulated = false;
};

State state;
// Written by the signal handler while shouldStop reads it, hence atomic and outside State.
std::atomic<bool> interrupted{false};

void onInterrupt(int) {
    interrupted = true;
}

double elapsed() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
}

// A sensor is known by its map size; two sensors of one size are told apart
// by their order within the frame.
Sensor& sensorFor(std::uint32_t width, std::uint32_t height) {
    for (Sensor& s : state.sensors) {
        // The frame count moves only in onVideoFrame, so maps that arrive between two video frames
        // share one count, and an entry stamped with it is taken. With two sensors of one size at
        // count 3, the first map stamps entry 0 and the second passes over it to entry 1; at count
        // 4 the first map gets entry 0 again.
        if (s.width == width && s.height == height && s.frameSeen != state.frames) {
            s.frameSeen = state.frames;
            return s;
        }
    }
    // Growing the vector may move its elements, so the reference is taken after the push, and no
    // caller may keep one across a later call.
    state.sensors.push_back(Sensor{});
    Sensor& s = state.sensors.back();
    s.width = width;
    s.height = height;
    s.frameSeen = state.frames;
    return s;
}

void onTemperatureMap(const float* temperatures, std::uint32_t width, std::uint32_t height) {
    Sensor& s = sensorFor(width, height);
    const std::size_t n = std::size_t{width} * height;
    s.last.assign(temperatures, temperatures + n);
    // Summed in double, since a float total over many thousands of pixels would lose the small
    // digits.
    double sum = 0;
    // Starts from the first value, not from zero: a map entirely above zero would otherwise report
    // a minimum of 0. An empty map gives 0 without reading the pointer.
    float lo = n > 0 ? temperatures[0] : 0.0f;
    float hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, temperatures[i]);
        hi = std::max(hi, temperatures[i]);
        sum += temperatures[i];
    }
    s.min = lo;
    s.max = hi;
    s.mean = n > 0 ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f;
    s.lowest = std::min(s.lowest, lo);
    s.highest = std::max(s.highest, hi);
    ++s.maps;
}

// Frames a second between the first frame and the last, once a few have
// come: from one frame (or from the start, which includes connecting) a
// rate says nothing.
const unsigned long kRateFrames = 5;

// The carriage return puts each print over the previous one, so the line is never ended here; main
// ends it after the last print.
void printProgress() {
    std::fprintf(stderr, "\r%s%6lu frames", state.simulated ? "SIMULATED camera  " : "", state.frames);
    const double between = std::chrono::duration<double>(state.lastFrameAt - state.firstFrame).count();
    if (state.frames >= kRateFrames && between > 0) {
        // N frames have N - 1 gaps between them: 26 frames with 1.0 s from first to last are 25.0
        // fps.
        std::fprintf(stderr, "  %5.1f fps", static_cast<double>(state.frames - 1) / between);
    } else {
        // Padded to the width of the rate text, so the sensor columns stay in place when the rate
        // appears.
        std::fprintf(stderr, "    --- fps");
    }
    for (const Sensor& s : state.sensors) {
        std::fprintf(stderr, "  |  %ux%u  min %5.1f  mean %5.1f  max %5.1f C", s.width, s.height,
                     static_cast<double>(s.min), static_cast<double>(s.mean), static_cast<double>(s.max));
    }
    std::fflush(stderr);
}

void onVideoFrame(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    // Taken before the pixels are copied, so the time of the copy does not shift the arrival used
    // for the rate.
    const auto arrived = std::chrono::steady_clock::now();
    if (state.frames == 0) {
        state.firstFrame = arrived;
    }
    state.lastFrameAt = arrived;
    // Also opens a new round for sensorFor: every known sensor can be matched again.
    ++state.frames;
    state.frameWidth = width;
    state.frameHeight = height;
    if (pixels != nullptr) {
        // Four bytes a pixel. The width is widened first, so the product is not computed in 32
        // bits.
        state.lastFrame.assign(pixels, pixels + std::size_t{width} * height * 4);
    }
    const auto now = std::chrono::steady_clock::now();
    // At most about five prints a second, however fast frames come; the skipped ones still count.
    if (now - state.lastProgress > std::chrono::milliseconds(200)) {
        state.lastProgress = now;
        printProgress();
    }
}

// Connect asks this after each client iteration, so a limit or Ctrl-C takes effect only once the
// running iteration returns, and at least one iteration runs.
bool shouldStop() {
    return interrupted || (state.maxFrames > 0 && state.frames >= state.maxFrames) ||
           (state.maxSeconds > 0 && elapsed() >= state.maxSeconds);
}

// The asterisk stands for the degree sign: the image font draws it as a small raised ring.
std::string celsius(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f*C", value);
    return text;
}

// The map scaled up, with a colour bar and its °C scale on the right.
bool writeMap(const Sensor& s, const std::string& path, std::string& error) {
    // A map 336 pixels wide is drawn 672 wide; from 400 on, one map value is one pixel.
    const int scale = s.width < 400 ? 2 : 1;
    const int mapW = static_cast<int>(s.width) * scale;
    const int mapH = static_cast<int>(s.height) * scale;
    const int margin = 16;
    const int barW = 24;
    const int textScale = 2;
    // The 4 here and the 8 in the image width add up to the 12 pixels between the bar and its
    // labels below; change them together.
    const int labelW = 4 + demo::Image::textWidth("-000.0*C", textScale);
    demo::Image image(margin + mapW + margin + barW + 8 + labelW + margin, margin + std::max(mapH, 160) + margin,
                      {24, 24, 28});
    const double lo = s.min;
    // A map of one single temperature would divide by zero below; with the floor it is drawn in
    // the lowest colour on a scale 0.1 degrees long.
    const double span = std::max(static_cast<double>(s.max) - lo, 0.1);
    for (int y = 0; y < mapH; ++y) {
        for (int x = 0; x < mapW; ++x) {
            // Integer division repeats each value over a scale × scale block: at scale 2, x = 4
            // and x = 5 both read column 2.
            const float t = s.last[static_cast<std::size_t>(y / scale) * s.width + static_cast<std::size_t>(x / scale)];
            image.set(margin + x, margin + y, demo::inferno((t - lo) / span));
        }
    }
    const int barX = margin + mapW + margin;
    for (int y = 0; y < mapH; ++y) {
        // The hottest colour is at the top: y = 0 gives 1.0 and the last row 0.0. The inner
        // maximum keeps a map one row high from dividing by zero.
        image.fill(barX, margin + y, barW, 1, demo::inferno(1.0 - static_cast<double>(y) / std::max(mapH - 1, 1)));
    }
    const int ticks = 5;
    for (int i = 0; i < ticks; ++i) {
        const double f = static_cast<double>(i) / (ticks - 1);
        // The same top-down mapping as the bar, so a tick meets its colour. For a bar 504 rows
        // high, f = 0.25 lands on row 377; with lo = 20 and span = 8 its label reads 22.0.
        const int y = margin + static_cast<int>(std::lround((1.0 - f) * (mapH - 1)));
        image.fill(barX + barW, y, 5, 1, {230, 230, 230});
        // Labels are 14 pixels high (7 rows at scale 2): going up 7 centres one on its tick, and
        // the clamp keeps the end labels inside the image.
        image.text(barX + barW + 12, std::clamp(y - 7, 0, image.height() - 14), celsius(lo + f * span), textScale,
                   {230, 230, 230});
    }
    return image.writePng(path, error);
}

// Needs a stored frame; main calls it only when lastFrame is not empty.
bool writeFrame(const std::string& path, std::string& error) {
    demo::Image image(static_cast<int>(state.frameWidth), static_cast<int>(state.frameHeight), {0, 0, 0});
    for (std::uint32_t y = 0; y < state.frameHeight; ++y) {
        for (std::uint32_t x = 0; x < state.frameWidth; ++x) {
            const unsigned char* p = &state.lastFrame[(std::size_t{y} * state.frameWidth + x) * 4];
            image.set(static_cast<int>(x), static_cast<int>(y), {p[2], p[1], p[0]});  // BGRA
        }
    }
    return image.writePng(path, error);
}

void usage() {
    std::fprintf(stderr,
                 "usage: calderix-demo [--frames N] [--seconds S] [--out DIR] [--host H] [--user U] [--password P]\n"
                 "Connects, shows live figures, and on the way out writes the last temperature map of each\n"
                 "sensor and the last video frame as PNG images into DIR (default: calderix-demo-output).\n"
                 "Stops after N frames or S seconds (default: 5 seconds), or on Ctrl-C.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "camera.local";
    std::string user = "admin";
    std::string password;
    std::string out = "calderix-demo-output";
    state.maxSeconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without its value matches no branch below and ends in the
        // usage text with exit code 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--frames" && hasValue) {
            state.maxFrames = std::strtoul(argv[++i], nullptr, 10);
            // Lifts the time limit, the default one included, so the order of options matters:
            // --seconds after --frames keeps both limits, before it only the frame limit remains.
            state.maxSeconds = 0;
        } else if (arg == "--seconds" && hasValue) {
            state.maxSeconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--out" && hasValue) {
            out = argv[++i];
        } else if (arg == "--host" && hasValue) {
            host = argv[++i];
        } else if (arg == "--user" && hasValue) {
            user = argv[++i];
        } else if (arg == "--password" && hasValue) {
            password = argv[++i];
        } else {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    // Set before Connect, so that Ctrl-C ends the run through shouldStop and the images and
    // summary still follow.
    std::signal(SIGINT, onInterrupt);
    // Pointed at a real address, the simulated camera would still show its
    // scene: the live line says which camera this is.
    state.simulated = calderix_sdk_is_simulated() == 1;
    // Must precede Connect: shouldStop measures from here, so the time limit includes connecting.
    state.start = std::chrono::steady_clock::now();
    const std::int32_t result =
        Connect(host.c_str(), user.c_str(), password.c_str(), onTemperatureMap, onVideoFrame, shouldStop);
    // Read before the images are written, so their cost stays out of the reported duration.
    const double seconds = elapsed();
    // The last frames may have fallen within the 200 ms pause, so the final figures are printed
    // once more.
    printProgress();
    std::fprintf(stderr, "\n\n");

    std::error_code made;
    // This overload reports through its argument instead of throwing; a directory that cannot be
    // made shows up when the images fail to open.
    std::filesystem::create_directories(out, made);
    std::vector<std::string> written;
    std::string error;
    bool ok = true;
    // Runs whatever Connect returned, so maps received before a failure are still saved. The
    // number in the name keeps two sensors of one size from sharing a file.
    for (std::size_t i = 0; i < state.sensors.size(); ++i) {
        const Sensor& s = state.sensors[i];
        const std::string path = out + "/sensor" + std::to_string(i + 1) + "-" + std::to_string(s.width) + "x" +
                                 std::to_string(s.height) + ".png";
        if (writeMap(s, path, error)) {
            written.push_back(path);
        } else {
            std::fprintf(stderr, "%s\n", error.c_str());
            ok = false;
        }
    }
    if (!state.lastFrame.empty()) {
        const std::string path = out + "/video-" + std::to_string(state.frameWidth) + "x" +
                                 std::to_string(state.frameHeight) + ".png";
        if (writeFrame(path, error)) {
            written.push_back(path);
        } else {
            std::fprintf(stderr, "%s\n", error.c_str());
            ok = false;
        }
    }

    // This rate covers the whole run, connecting included, unlike the live one, which counts from
    // the first frame to the last.
    std::fprintf(stderr, "Connect returned %d after %.1f s: %lu video frames (%.1f per second)\n", static_cast<int>(result),
                 seconds, state.frames, seconds > 0 ? static_cast<double>(state.frames) / seconds : 0.0);
    for (std::size_t i = 0; i < state.sensors.size(); ++i) {
        const Sensor& s = state.sensors[i];
        std::fprintf(stderr, "  sensor %zu, %ux%u: %lu maps, %.1f to %.1f C over the run\n", i + 1, s.width, s.height,
                     s.maps, static_cast<double>(s.lowest), static_cast<double>(s.highest));
    }
    if (!written.empty()) {
        std::fprintf(stderr, "Images in %s/:\n", out.c_str());
        for (const std::string& path : written) {
            std::fprintf(stderr, "  %s\n", path.c_str());
        }
    }
    // Success needs both a clean result from Connect and every image written; having received
    // nothing is not an error here.
    return result == 0 && ok ? 0 : 1;
}
