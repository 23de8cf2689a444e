/*
 * Passes each frame on to the host's two functions, on the caller's thread. consumeFrame logs the
 * frame, has its thermal data converted sensor by sensor, then forwards its pixels. The
 * conversions share one float array, so a map handed out keeps its values only until the next
 * conversion. Errors differ by stage: one raised during conversion or in the map function leaves
 * consumeFrame and skips the rest of the frame, while a standard exception from the video stage is
 * logged and goes no further.
 */
#include "sink_video.h"

#include "common/log_line.h"

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

namespace calderix {

SinkVideo::SinkVideo(std::string sinkName) : name(std::move(sinkName)) {}

SinkVideo::~SinkVideo() {
    temperatureBuffer.reset();
    logLine("Deleting SinkVideo");
}

int SinkVideo::setCallbacks(TemperatureMapCallback mapCallback, VideoFrameCallback frameCallback) {
    onTemperatureMap = mapCallback;
    onVideoFrame = frameCallback;
    return 0;
}

std::int32_t SinkVideo::consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) {
    // Take the frame into a local so it is destroyed here, on return or on
    // unwinding, whatever the ABI does with by-value parameters.
    const std::unique_ptr<ie::MxPEG::MxPEG_Image> owned = std::move(frame);
    // A null frame gives the same 1 as a delivered one but is neither counted nor logged.
    if (!owned) {
        return 1;
    }
    ++frameCount;

    const ie::MxPEG::MxPEG_Time ts = owned->timestamp();
    // Seconds are widened before the multiplication so that it runs in 64 bits: 2 s and 500 µs
    // give 2,000,500.
    const auto timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(ts.seconds) * 1000000 +
                                                      static_cast<std::int64_t>(ts.microseconds));
    const char* const type = owned->imageMode() == ie::MxPEG::kImageModeYuv ? "YUV" : "BGRA";
    const std::int32_t recordTime = owned->recordTime().seconds;
    const std::uint64_t bufferSize = owned->bufferSize();
    logLine("received video frame #", frameCount, " buffSize: ", bufferSize, " type: ", type,
            " recordTime: ", recordTime, " ts: ", timestamp);

    processThermalRawData(*owned);
    forwardVideoFrame(*owned);
    return 1;
}

void SinkVideo::processThermalRawData(ie::MxPEG::MxPEG_Image& frame) {
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> rawData = frame.thermalRawData(ie::MxPEG::kLeftSensor);
    if (rawData) {
        logLine("  Got thermal raw data from left sensor ");
        convertToAbsoluteTemperatures(rawData);
    }
    // The left conversion's result is ignored, so a left sensor without advanced radiometry does
    // not keep the right one from being converted.
    rawData = frame.thermalRawData(ie::MxPEG::kRightSensor);
    if (rawData) {
        logLine("  Got thermal raw data from right sensor ");
        convertToAbsoluteTemperatures(rawData);
    }
    rawData.reset();
}

bool SinkVideo::convertToAbsoluteTemperatures(std::shared_ptr<ie::MxPEG::MX_ThermalRawData> rawData) {
    ie::MxPEG::MX_ThermalRawData& raw = *rawData;
    if (!raw.hasAdvancedRadiometry()) {
        logLine("conversion to absolute temperatures is only supported for sensors with advanced "
                "radiometry support");
        return false;
    }
    const std::uint32_t width = raw.width();
    const std::uint32_t height = raw.height();
    // Widened first, since 65,536 × 65,536 would wrap to 0 in 32 bits and pass the capacity test.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The null test matters for a first map of no pixels: 0 > 0 is false, and without it the host
    // would get a null pointer.
    if (!temperatureBuffer || pixels > temperatureCapacity) {
        if (pixels > SIZE_MAX / sizeof(float)) {
            throw std::bad_array_new_length();
        }
        // Allocate before letting go of the old array, so a failed growth
        // leaves the sink as it was.
        std::unique_ptr<float[]> grown(new float[static_cast<std::size_t>(pixels)]);
        temperatureBuffer = std::move(grown);
        temperatureCapacity = pixels;
    }

    // Filled row by row: with width 3, pixel x = 1, y = 2 lands at index 2 * 3 + 1 = 7.
    float* out = temperatureBuffer.get();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            *out++ = raw.temperatureAt(x, y, 0);
        }
    }
    logLine(width, "+", height);
    if (onTemperatureMap) {
        onTemperatureMap(temperatureBuffer.get(), width, height);
    }
    return true;
}

// The try also covers the frame's own getters. An exception not derived from std::exception passes
// through to consumeFrame's caller.
void SinkVideo::forwardVideoFrame(ie::MxPEG::MxPEG_Image& frame) {
    try {
        const std::int32_t height = frame.height();
        const std::int32_t width = frame.width();
        const unsigned char* const pixelData = frame.pixelData();
        // A negative size describes no pixel buffer; the host would see it
        // as a width or height above two thousand million.
        if (onVideoFrame && width >= 0 && height >= 0) {
            onVideoFrame(pixelData, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        }
    } catch (const std::exception& e) {
        logText(e.what());
    }
}

}  // namespace calderix
