#include "sink_video.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

namespace calderix {
namespace {

// Makes `buffer` hold at least `pixels` floats. Allocates before letting go
// of the old array, so a failed growth leaves it as it was.
float* arrayFor(std::unique_ptr<float[]>& buffer, std::uint64_t& capacity, std::uint64_t pixels) {
    if (!buffer || pixels > capacity) {
        if (pixels > SIZE_MAX / sizeof(float)) {
            throw std::bad_array_new_length();
        }
        std::unique_ptr<float[]> grown(new float[static_cast<std::size_t>(pixels)]);
        buffer = std::move(grown);
        capacity = pixels;
    }
    return buffer.get();
}

std::int64_t microsecondsSince1970() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SinkVideo::SinkVideo(std::string sinkName, Log sinkLog) : name(std::move(sinkName)), log(sinkLog) {}

SinkVideo::~SinkVideo() {
    temperatureBuffer.reset();
    log.line("Deleting SinkVideo");
}

int SinkVideo::setCallbacks(TemperatureMapCallback mapCallback, VideoFrameCallback frameCallback) {
    hostCallbacks.onTemperatureMap = mapCallback;
    hostCallbacks.onVideoFrame = frameCallback;
    return 0;
}

void SinkVideo::HostCallbacks::map(const MapRecord& map) {
    if (onTemperatureMap) {
        onTemperatureMap(map.temperatures, map.width, map.height);
    }
}

void SinkVideo::HostCallbacks::frame(const FrameRecord& frame) {
    if (onVideoFrame) {
        onVideoFrame(frame.pixels, frame.width, frame.height);
    }
}

std::int32_t SinkVideo::consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) {
    // Take the frame into a local so it is destroyed here, on return or on
    // unwinding, whatever the ABI does with by-value parameters.
    const std::unique_ptr<ie::MxPEG::MxPEG_Image> owned = std::move(frame);
    if (!owned) {
        return 1;
    }
    ++frameCount;
    FrameRecord record;
    record.number = frameCount;
    record.receivedUs = microsecondsSince1970();

    const ie::MxPEG::MxPEG_Time ts = owned->timestamp();
    record.cameraTimeUs = static_cast<std::int64_t>(ts.seconds) * 1000000 + static_cast<std::int64_t>(ts.microseconds);
    record.imageMode = owned->imageMode();
    const char* const type = record.imageMode == ie::MxPEG::kImageModeYuv ? "YUV" : "BGRA";
    record.recordTime = owned->recordTime().seconds;
    record.bufferSize = owned->bufferSize();
    log.line("received video frame #", frameCount, " buffSize: ", record.bufferSize, " type: ", type,
             " recordTime: ", record.recordTime, " ts: ", static_cast<std::uint64_t>(record.cameraTimeUs));

    MapRecord maps[2];
    processThermalRawData(*owned, record, maps);
    forwardVideoFrame(*owned, record);
    return 1;
}

void SinkVideo::processThermalRawData(ie::MxPEG::MxPEG_Image& frame, FrameRecord& record, MapRecord (&maps)[2]) {
    // With the maps kept together, the right sensor's map has an array of
    // its own, so that the left one is still there at the frame's end.
    const bool together = frameHandler->keepsMapsTogether();
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> rawData = frame.thermalRawData(ie::MxPEG::kLeftSensor);
    if (rawData) {
        log.line("  Got thermal raw data from left sensor ");
        MapRecord& map = maps[record.mapCount];
        map.sensor = Sensor::Left;
        const bool built = convertToAbsoluteTemperatures(rawData, map, 0, record.mapCount);
        record.left = built ? SensorState::Map : SensorState::NoRadiometry;
        if (built) {
            record.maps[record.mapCount++] = &map;
        }
    }
    rawData = frame.thermalRawData(ie::MxPEG::kRightSensor);
    if (rawData) {
        log.line("  Got thermal raw data from right sensor ");
        MapRecord& map = maps[record.mapCount];
        map.sensor = Sensor::Right;
        const bool built = convertToAbsoluteTemperatures(rawData, map, together ? 1 : 0, record.mapCount);
        record.right = built ? SensorState::Map : SensorState::NoRadiometry;
        if (built) {
            record.maps[record.mapCount++] = &map;
        }
    }
    rawData.reset();
}

bool SinkVideo::convertToAbsoluteTemperatures(std::shared_ptr<ie::MxPEG::MX_ThermalRawData> rawData,
                                              MapRecord& map, std::size_t array, std::size_t index) {
    ie::MxPEG::MX_ThermalRawData& raw = *rawData;
    if (!raw.hasAdvancedRadiometry()) {
        log.line("conversion to absolute temperatures is only supported for sensors with advanced "
                 "radiometry support");
        return false;
    }
    const std::uint32_t width = raw.width();
    const std::uint32_t height = raw.height();
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The handler's own array when it offers one, so that the map is built
    // where it is kept; the sink's otherwise.
    float* temperatures = frameHandler->mapArray(index, pixels);
    if (temperatures == nullptr) {
        temperatures = array == 0 ? arrayFor(temperatureBuffer, temperatureCapacity, pixels)
                                  : arrayFor(secondBuffer, secondCapacity, pixels);
    }

    float* out = temperatures;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            *out++ = raw.temperatureAt(x, y, 0);
        }
    }
    log.line(width, "+", height);
    map.width = width;
    map.height = height;
    map.temperatures = temperatures;
    frameHandler->map(map);
    return true;
}

void SinkVideo::forwardVideoFrame(ie::MxPEG::MxPEG_Image& frame, FrameRecord& record) {
    try {
        const std::int32_t height = frame.height();
        const std::int32_t width = frame.width();
        const unsigned char* const pixelData = frame.pixelData();
        // A negative size describes no pixel buffer: the frame still ends
        // with its record, of no size and no pixels.
        if (width >= 0 && height >= 0) {
            record.width = static_cast<std::uint32_t>(width);
            record.height = static_cast<std::uint32_t>(height);
            record.pixels = pixelData;
        }
        frameHandler->frame(record);
    } catch (const std::exception& e) {
        log.text(e.what());
    }
}

}  // namespace calderix
