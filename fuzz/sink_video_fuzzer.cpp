// Fuzzes the video sink with sequences of the simulated camera's frames: any
// geometry, sensors present or absent, with or without radiometry, any time
// records and image modes, null callbacks, and callbacks or frames whose
// pixelData throw. Checks, beside the sanitizers, that every map reaches the
// host whole and correct, that the sink asks no sensor outside its map or in
// another mode than degrees Celsius, and that every frame is destroyed
// exactly once.
#include "sdk/sink_video.h"
#include "simulator/sim_control.h"
#include "stdout_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// The maps' own per-pixel values carry neither coverage nor sanitizer
// checks: they find nothing there, and on a large map they would cost more
// than the sink's work, which keeps both.
#define CALDERIX_FUZZ_QUIET __attribute__((no_sanitize("coverage", "address", "undefined")))

struct NonStandard {};

enum class Fault : std::uint8_t { None, Standard, Other };

[[noreturn]] void raise(Fault fault) {
    if (fault == Fault::Standard) {
        throw std::runtime_error("fuzzed failure");
    }
    throw NonStandard{};
}

// A sensor's temperature at each pixel, from its seed.
struct Values {
    std::uint32_t seed;
    CALDERIX_FUZZ_QUIET float operator()(std::uint32_t x, std::uint32_t y) const {
        return static_cast<float>((x * 31u + y * 17u + seed) % 4096u) * 0.25f;
    }
};

struct Sensor {
    std::uint32_t width;
    std::uint32_t height;
    bool radiometric;
    Values values;

    calderix::sim::SensorSpec spec() const {
        calderix::sim::SensorSpec sensor;
        sensor.width = width;
        sensor.height = height;
        sensor.radiometric = radiometric;
        sensor.temperature = values;
        return sensor;
    }
};

// What the host functions expect next; they check what they get.
std::vector<Sensor> expectedMaps;
std::size_t nextMap = 0;
Fault mapFault = Fault::None;
Fault videoFault = Fault::None;
const unsigned char* expectedPixels = nullptr;
std::uint32_t expectedWidth = 0;
std::uint32_t expectedHeight = 0;

CALDERIX_FUZZ_QUIET void onMap(const float* t, std::uint32_t w, std::uint32_t h) {
    if (nextMap >= expectedMaps.size()) {
        std::abort();
    }
    const Sensor& sensor = expectedMaps[nextMap++];
    if (w != sensor.width || h != sensor.height) {
        std::abort();
    }
    // Every pixel of a small map; of a large one, a stride through it that
    // still meets every row and column now and then, and the last pixel.
    const std::size_t pixels = std::size_t{w} * h;
    const std::size_t stride = pixels <= 4096 ? 1 : 61;
    for (std::size_t i = 0; i < pixels; i += stride) {
        if (t[i] != sensor.values(static_cast<std::uint32_t>(i % w), static_cast<std::uint32_t>(i / w))) {
            std::abort();
        }
    }
    if (pixels > 0 && t[pixels - 1] != sensor.values(w - 1, h - 1)) {
        std::abort();
    }
    if (mapFault != Fault::None) {
        raise(mapFault);
    }
}

void onVideo(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    // The pixels arrive in place; a frame of negative size ends with no
    // pixels and no size.
    if (pixels != expectedPixels || width != expectedWidth || height != expectedHeight) {
        std::abort();
    }
    if (videoFault != Fault::None) {
        raise(videoFault);
    }
}

std::optional<Sensor> sensor(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) {
        return std::nullopt;
    }
    const bool radiometric = in.ConsumeIntegralInRange(0, 3) != 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Large maps are rare, so that the many small cases run fast; every size
    // stays reachable.
    switch (in.ConsumeIntegralInRange(0, 4095)) {
    case 0:  // too large to address: must fail before writing anything
        w = h = std::numeric_limits<std::uint32_t>::max();
        break;
    case 1:  // up to 4,096 pixels a side, at most 65,536 in all
        w = in.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
        h = in.ConsumeIntegralInRange<std::uint32_t>(0, std::max<std::uint32_t>(1, (1u << 16) / std::max(w, 1u)));
        break;
    default:
        w = in.ConsumeIntegralInRange<std::uint32_t>(0, 24);
        h = in.ConsumeIntegralInRange<std::uint32_t>(0, 24);
        break;
    }
    return Sensor{w, h, radiometric, Values{in.ConsumeIntegral<std::uint32_t>()}};
}

bool fits(const std::optional<Sensor>& sensor) {
    return sensor && sensor->radiometric && std::uint64_t{sensor->width} * sensor->height < (1ull << 32);
}

std::optional<calderix::sim::FailKind> failureOf(Fault fault) {
    switch (fault) {
    case Fault::Standard:
        return calderix::sim::FailKind::Standard;
    case Fault::Other:
        return calderix::sim::FailKind::NonStandard;
    case Fault::None:
        break;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const bool discarded = (calderix::fuzz::discardStdout(), true);
    (void)discarded;
    {
        calderix::SinkVideo sink("stream");
        const bool nullCallbacks = in.ConsumeIntegralInRange(0, 7) == 0;
        sink.setCallbacks(nullCallbacks ? nullptr : onMap, nullCallbacks ? nullptr : onVideo);
        // What the frames did: their destruction, their sensors' stray asks.
        const auto record = std::make_shared<calderix::sim::Record>();
        const int frames = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < frames && in.remaining_bytes() > 0; ++i) {
            calderix::sim::FrameSpec spec;
            spec.width = in.ConsumeIntegral<std::int32_t>();
            spec.height = in.ConsumeIntegral<std::int32_t>();
            // (Of any size: the frame's pixels are the few below.)
            spec.bufferSize = in.ConsumeIntegral<std::uint64_t>();
            spec.imageMode = in.ConsumeIntegral<std::int32_t>();
            spec.timestamp = {in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>()};
            spec.recordTime = {in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>()};
            const std::optional<Sensor> left = sensor(in);
            const std::optional<Sensor> right = sensor(in);
            spec.pixelDataFailure = failureOf(static_cast<Fault>(in.ConsumeIntegralInRange(0, 2) * in.ConsumeBool()));
            mapFault = static_cast<Fault>(in.ConsumeIntegralInRange(0, 2) * in.ConsumeBool());
            videoFault = static_cast<Fault>(in.ConsumeIntegralInRange(0, 2) * in.ConsumeBool());

            expectedMaps.clear();
            nextMap = 0;
            if (left) {
                spec.left = left->spec();
            }
            if (right) {
                spec.right = right->spec();
            }
            for (const std::optional<Sensor>* given : {&left, &right}) {
                if (fits(*given)) {
                    expectedMaps.push_back(**given);
                }
            }
            unsigned char pixels[16] = {};
            const bool negative = spec.width < 0 || spec.height < 0;
            expectedPixels = negative ? nullptr : pixels;
            expectedWidth = negative ? 0 : static_cast<std::uint32_t>(spec.width);
            expectedHeight = negative ? 0 : static_cast<std::uint32_t>(spec.height);
            try {
                if (sink.consumeFrame(calderix::sim::makeFrame(spec, pixels, record)) != 1) {
                    std::abort();
                }
            } catch (const std::bad_alloc&) {
            } catch (const std::runtime_error&) {
            } catch (const NonStandard&) {
            } catch (const calderix::sim::NonStandardFailure&) {
            }
            if (record->framesDestroyed != i + 1) {
                std::abort();  // every frame is destroyed once, before consumeFrame is left
            }
            if (record->strayTemperatureAsks != 0) {
                std::abort();  // the sink asked for a pixel outside the map, or in another mode
            }
        }
    }
    return 0;
}
