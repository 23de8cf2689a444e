// The video sink: the object to which the client hands every video frame.
#ifndef CALDERIX_SDK_SINK_VIDEO_H
#define CALDERIX_SDK_SINK_VIDEO_H

#include "calderix.h"
#include "core/log_line.h"
#include "core/delivery.h"
#include "sdk/mxpeg_sdk.h"

#include <cstdint>
#include <memory>
#include <string>

namespace calderix {

// For each frame: counts and logs it, turns each thermal sensor's raw data
// (left, then right) into one float map, and hands the maps and then the
// whole frame record to its frame handler: by default the host's two
// functions given to setCallbacks (each map to onTemperatureMap, the frame's
// own pixels to onVideoFrame), or another handler. Then it destroys the
// frame. The sink's state is unsynchronised: the client's calls of
// consumeFrame must not overlap.
class SinkVideo : public ie::MxPEG::MxPEG_SinkVideo {
public:
    explicit SinkVideo(std::string name, Log log = Log());
    ~SinkVideo() override;
    SinkVideo(const SinkVideo&) = delete;
    SinkVideo& operator=(const SinkVideo&) = delete;

    // Either callback may be null; it is then never called. Returns 0.
    int setCallbacks(TemperatureMapCallback onTemperatureMap, VideoFrameCallback onVideoFrame);
    // Frames go to `handler` (which must outlive the sink) instead of the
    // callbacks.
    void setFrameHandler(FrameHandler& handler) noexcept { frameHandler = &handler; }

    // Owns `frame` for the call and destroys it before returning, also when an
    // exception leaves. Returns 1.
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) override;

private:
    // The host's two functions, as a frame handler: a map as it comes, the
    // frame's pixels at its end (none for a frame of negative size).
    class HostCallbacks : public FrameHandler {
    public:
        void map(const MapRecord& map) override;
        void frame(const FrameRecord& frame) override;
        bool keepsMapsTogether() const noexcept override { return false; }

        TemperatureMapCallback onTemperatureMap = nullptr;
        VideoFrameCallback onVideoFrame = nullptr;
    };

    void processThermalRawData(ie::MxPEG::MxPEG_Image& frame, FrameRecord& record, MapRecord (&maps)[2]);
    // Builds the frame's map number `index` in the handler's array, or in
    // the sink's own `array` (0 or 1) when the handler offers none.
    bool convertToAbsoluteTemperatures(std::shared_ptr<ie::MxPEG::MX_ThermalRawData> rawData, MapRecord& map,
                                       std::size_t array, std::size_t index);
    void forwardVideoFrame(ie::MxPEG::MxPEG_Image& frame, FrameRecord& record);

    std::string name;
    std::uint32_t frameCount = 0;
    // The arrays the maps are built in when the handler offers none: every
    // map in the first, unless the handler keeps a frame's maps together,
    // when the right sensor's has the second. Never made for a handler that
    // offers its own. Each grows to the largest map it has held and never shrinks,
    // so a map never allocates once the largest has passed.
    std::unique_ptr<float[]> temperatureBuffer;
    std::uint64_t temperatureCapacity = 0;
    std::unique_ptr<float[]> secondBuffer;
    std::uint64_t secondCapacity = 0;
    HostCallbacks hostCallbacks;
    FrameHandler* frameHandler = &hostCallbacks;
    Log log;
};

}  // namespace calderix

#endif
