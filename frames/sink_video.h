// The video sink: the object to which the client hands every video frame.
#ifndef CALDERIX_FRAMES_SINK_VIDEO_H
#define CALDERIX_FRAMES_SINK_VIDEO_H

#include "calderix.h"
#include "sdk/mxpeg_sdk.h"

#include <cstdint>
#include <memory>
#include <string>

namespace calderix {

// For each frame: counts and logs it, turns each thermal sensor's raw data
// (left, then right) into one float map for onTemperatureMap, hands the
// frame's own pixels to onVideoFrame, and destroys the frame. The sink's
// state is unsynchronised: the client's calls of consumeFrame must not
// overlap.
class SinkVideo : public ie::MxPEG::MxPEG_SinkVideo {
public:
    explicit SinkVideo(std::string name);
    ~SinkVideo() override;
    SinkVideo(const SinkVideo&) = delete;
    SinkVideo& operator=(const SinkVideo&) = delete;

    // Either callback may be null; it is then never called. Returns 0.
    int setCallbacks(TemperatureMapCallback onTemperatureMap, VideoFrameCallback onVideoFrame);

    // Owns `frame` for the call and destroys it before returning, also when an
    // exception leaves. Returns 1.
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) override;

private:
    void processThermalRawData(ie::MxPEG::MxPEG_Image& frame);
    bool convertToAbsoluteTemperatures(std::shared_ptr<ie::MxPEG::MX_ThermalRawData> rawData);
    void forwardVideoFrame(ie::MxPEG::MxPEG_Image& frame);

    std::string name;
    std::uint32_t frameCount = 0;
    // The one array every map is built in. It grows to the largest map seen
    // and never shrinks, so a map never allocates once the largest has passed.
    std::unique_ptr<float[]> temperatureBuffer;
    std::uint64_t temperatureCapacity = 0;
    VideoFrameCallback onVideoFrame = nullptr;
    TemperatureMapCallback onTemperatureMap = nullptr;
};

}  // namespace calderix

#endif
