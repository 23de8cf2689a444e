// Fuzzes the video sink with sequences of frames: any geometry, sensors
// present or absent, with or without radiometry, any time records and image
// modes, null callbacks, and callbacks or frame operations that throw. Checks,
// beside the sanitizers, that every map reaches the host whole and correct
// and that every frame is destroyed exactly once.
#include "sdk/sink_video.h"
#include "sdk_stubs.h"
#include "stdout_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The double's own per-pixel work carries neither coverage nor sanitizer
// checks: it finds nothing there, and on a large map it would cost more than
// the sink's, which keeps both.
#define CALDERIX_FUZZ_QUIET __attribute__((no_sanitize("coverage", "address", "undefined")))

struct NonStandard {};

enum class Fault : std::uint8_t { None, Standard, Other };

[[noreturn]] void raise(Fault fault) {
    if (fault == Fault::Standard) {
        throw std::runtime_error("fuzzed failure");
    }
    throw NonStandard{};
}

class Raw : public calderix::stubs::RawData {
public:
    Raw(std::uint32_t w, std::uint32_t h, bool radiometric, std::uint32_t seed)
        : w_(w), h_(h), radiometric_(radiometric), seed_(seed) {}
    bool hasAdvancedRadiometry() override { return radiometric_; }
    std::uint32_t width() override { return w_; }
    std::uint32_t height() override { return h_; }
    CALDERIX_FUZZ_QUIET float temperatureAt(std::uint32_t x, std::uint32_t y, std::int32_t mode) override {
        if (x >= w_ || y >= h_ || mode != 0) {
            std::abort();  // the sink asked for a pixel outside the map
        }
        return value(x, y);
    }
    CALDERIX_FUZZ_QUIET float value(std::uint32_t x, std::uint32_t y) const {
        return static_cast<float>((x * 31u + y * 17u + seed_) % 4096u) * 0.25f;
    }

private:
    std::uint32_t w_, h_;
    bool radiometric_;
    std::uint32_t seed_;
};

int framesAlive = 0;

class Frame : public calderix::stubs::Image {
public:
    Frame() { ++framesAlive; }
    ~Frame() override { --framesAlive; }
    std::int32_t width() override { return w; }
    std::int32_t height() override { return h; }
    std::uint64_t bufferSize() override { return size; }
    unsigned char* pixelData() override {
        if (pixelFault != Fault::None) {
            raise(pixelFault);
        }
        return pixels;
    }
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> thermalRawData(std::int32_t sensor) override {
        return sensor == ie::MxPEG::kLeftSensor ? left : sensor == ie::MxPEG::kRightSensor ? right : nullptr;
    }
    ie::MxPEG::MxPEG_Time timestamp() override { return ts; }
    ie::MxPEG::MxPEG_Time recordTime() override { return record; }
    std::int32_t imageMode() override { return mode; }

    std::int32_t w = 0, h = 0, mode = 0;
    std::uint64_t size = 0;
    ie::MxPEG::MxPEG_Time ts{0, 0}, record{0, 0};
    std::shared_ptr<Raw> left, right;
    Fault pixelFault = Fault::None;
    unsigned char pixels[16] = {};
};

// What the host functions expect next; they check what they get.
std::vector<std::shared_ptr<Raw>> expectedMaps;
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
    const Raw& raw = *expectedMaps[nextMap++];
    if (w != const_cast<Raw&>(raw).width() || h != const_cast<Raw&>(raw).height()) {
        std::abort();
    }
    // Every pixel of a small map; of a large one, a stride through it that
    // still meets every row and column now and then, and the last pixel.
    const std::size_t pixels = std::size_t{w} * h;
    const std::size_t stride = pixels <= 4096 ? 1 : 61;
    for (std::size_t i = 0; i < pixels; i += stride) {
        if (t[i] != raw.value(static_cast<std::uint32_t>(i % w), static_cast<std::uint32_t>(i / w))) {
            std::abort();
        }
    }
    if (pixels > 0 && t[pixels - 1] != raw.value(w - 1, h - 1)) {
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

std::shared_ptr<Raw> sensor(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) {
        return nullptr;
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
    return std::make_shared<Raw>(w, h, radiometric, in.ConsumeIntegral<std::uint32_t>());
}

bool fits(const std::shared_ptr<Raw>& raw) {
    return raw && raw->hasAdvancedRadiometry() && std::uint64_t{raw->width()} * raw->height() < (1ull << 32);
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
        const int frames = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < frames && in.remaining_bytes() > 0; ++i) {
            auto frame = std::make_unique<Frame>();
            frame->w = in.ConsumeIntegral<std::int32_t>();
            frame->h = in.ConsumeIntegral<std::int32_t>();
            frame->size = in.ConsumeIntegral<std::uint64_t>();
            frame->mode = in.ConsumeIntegral<std::int32_t>();
            frame->ts = {in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>()};
            frame->record = {in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>()};
            frame->left = sensor(in);
            frame->right = sensor(in);
            frame->pixelFault = static_cast<Fault>(in.ConsumeIntegralInRange(0, 2) * in.ConsumeBool());
            mapFault = static_cast<Fault>(in.ConsumeIntegralInRange(0, 2) * in.ConsumeBool());
            videoFault = static_cast<Fault>(in.ConsumeIntegralInRange(0, 2) * in.ConsumeBool());

            expectedMaps.clear();
            nextMap = 0;
            for (const auto& raw : {frame->left, frame->right}) {
                if (fits(raw)) {
                    expectedMaps.push_back(raw);
                }
            }
            const bool negative = frame->w < 0 || frame->h < 0;
            expectedPixels = negative ? nullptr : frame->pixels;
            expectedWidth = negative ? 0 : static_cast<std::uint32_t>(frame->w);
            expectedHeight = negative ? 0 : static_cast<std::uint32_t>(frame->h);
            try {
                if (sink.consumeFrame(std::move(frame)) != 1) {
                    std::abort();
                }
            } catch (const std::bad_alloc&) {
            } catch (const std::runtime_error&) {
            } catch (const NonStandard&) {
            }
            if (framesAlive != 0) {
                std::abort();  // every frame is destroyed before consumeFrame is left
            }
        }
    }
    return 0;
}
