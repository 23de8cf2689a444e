/*
 * Supplies synthetic thermal rasters and camera frames behind the SDK's interfaces. The two
 * factory functions hand them out as interface pointers, and the concrete classes stay private to
 * this translation unit. A frame shares ownership of its sensors' rasters but only borrows its
 * pixels, so the caller's buffer has to outlive the frame.
 */
#include "bench_doubles.h"
#include "sdk_stubs.h"

namespace bench {
namespace {

class RawData : public calderix::stubs::RawData {
public:
    RawData(std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {}
    bool hasAdvancedRadiometry() override { return true; }
    std::uint32_t width() override { return width_; }
    std::uint32_t height() override { return height_; }
    // As cheap as a sensor's lookup can be, so that the figures show the
    // cost of the calls and stores around it.
    float temperatureAt(std::uint32_t x, std::uint32_t y, std::int32_t) override {
        // The value depends on both coordinates: x = 100, y = 50 gives 20 + 1 + 1 = 22. The third
        // argument plays no part.
        return 20.0f + static_cast<float>(x) * 0.01f + static_cast<float>(y) * 0.02f;
    }

private:
    std::uint32_t width_;
    std::uint32_t height_;
};

class Frame : public calderix::stubs::Image {
public:
    Frame(std::int32_t w, std::int32_t h, unsigned char* pixels, std::shared_ptr<ie::MxPEG::MX_ThermalRawData> left,
          std::shared_ptr<ie::MxPEG::MX_ThermalRawData> right)
        : width_(w), height_(h), pixels_(pixels), left_(std::move(left)), right_(std::move(right)) {}
    std::int32_t width() override { return width_; }
    std::int32_t height() override { return height_; }
    // Each side is widened before multiplying, so the product is not formed in 32 bits. 640 by 480
    // gives 1228800 bytes.
    std::uint64_t bufferSize() override { return std::uint64_t(width_) * std::uint64_t(height_) * 4; }
    unsigned char* pixelData() override { return pixels_; }
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> thermalRawData(std::int32_t sensor) override {
        // An id that is neither sensor's gives null, just as a sensor that was passed in empty
        // does.
        return sensor == ie::MxPEG::kLeftSensor ? left_ : sensor == ie::MxPEG::kRightSensor ? right_ : nullptr;
    }
    // Constant, so that frames differ in no run and no clock is read while a loop is timed.
    ie::MxPEG::MxPEG_Time timestamp() override { return {1766400000, 123456}; }
    ie::MxPEG::MxPEG_Time recordTime() override { return {42, 0}; }
    std::int32_t imageMode() override { return 0; }

private:
    std::int32_t width_;
    std::int32_t height_;
    unsigned char* pixels_;
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> left_;
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> right_;
};

}  // namespace

std::shared_ptr<ie::MxPEG::MX_ThermalRawData> makeRawData(std::uint32_t width, std::uint32_t height) {
    return std::make_shared<RawData>(width, height);
}

std::unique_ptr<ie::MxPEG::MxPEG_Image> makeFrame(std::int32_t width, std::int32_t height, unsigned char* pixels,
                                                  std::shared_ptr<ie::MxPEG::MX_ThermalRawData> left,
                                                  std::shared_ptr<ie::MxPEG::MX_ThermalRawData> right) {
    return std::make_unique<Frame>(width, height, pixels, std::move(left), std::move(right));
}

}  // namespace bench
