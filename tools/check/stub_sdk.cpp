// Kept beside the simulator because calderix-check must meet an SDK that is not it, and one without the factory, in a process no test can script.
// A stand-in EventStreamClientSDK for calderix-check's tests: not the
// simulated camera (no calderix_sim_identity), and built twice, with every
// name Calderix takes from the SDK and without the factory
// (CALDERIX_STUB_WITHOUT_FACTORY). The camera's host name says what its
// client does:
//   reject.invalid   rejects the login when started
//   password.invalid rejects the login unless the password is "letmein",
//                    then stays silent
//   broken.invalid   sends one frame, then throws from its second iteration
//   odd.invalid      sends the frames of kOddFrames 40 ms apart by their time
//                    stamps, one an iteration, each after a notification,
//                    then one more notification, and reports the connection
//                    aborted
//   plain.invalid    sends YUV frames without a temperature, all with one
//                    time stamp
//   any other        stays silent
#include "sdk/mxpeg_sdk.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ie::MxPEG;

// A map whose temperature is base + x + 10 y.
class StubRawData : public MX_ThermalRawData {
public:
    StubRawData(std::uint32_t width, std::uint32_t height, bool radiometric, float base)
        : width_(width), height_(height), radiometric_(radiometric), base_(base) {}
    void reserved1() override { std::abort(); }
    void reserved2() override { std::abort(); }
    void reserved3() override { std::abort(); }
    bool hasAdvancedRadiometry() override { return radiometric_; }
    std::uint32_t width() override { return width_; }
    std::uint32_t height() override { return height_; }
    void reserved7() override { std::abort(); }
    void reserved8() override { std::abort(); }
    float temperatureAt(std::uint32_t x, std::uint32_t y, std::int32_t) override {
        return base_ + static_cast<float>(x + 10 * y);
    }

private:
    std::uint32_t width_;
    std::uint32_t height_;
    bool radiometric_;
    float base_;
};

struct StubSensor {
    std::uint32_t width;
    std::uint32_t height;
    bool radiometric;
    float base;
};

struct StubFrame {
    std::int32_t width;
    std::int32_t height;
    std::int32_t imageMode;
    bool hasLeft;
    StubSensor left;
    bool hasRight;
    StubSensor right;
};

// Sizes that change, a YUV frame, sensors without radiometry, a map of one
// pixel; the left maps' range grows at both ends, the right has none.
const StubFrame kOddFrames[] = {
    {4, 2, 0, true, {3, 2, true, 30}, false, {}},
    {6, 2, 1, true, {2, 2, true, 40}, true, {2, 1, false, 0}},
    {4, 2, 0, true, {1, 1, true, 10}, false, {}},
    {4, 2, 0, true, {2, 1, false, 0}, true, {2, 1, false, 0}},
};
const StubFrame kBrokenFrame = {4, 2, 0, true, {2, 2, true, 20}, false, {}};
// Plain frames' left maps have no pixel; their right sensor lacks
// radiometry in every other frame.
const StubFrame kPlainFrames[] = {
    {4, 2, 1, true, {0, 0, true, 0}, true, {2, 1, false, 0}},
    {4, 2, 1, true, {0, 0, true, 0}, false, {}},
};

class StubImage : public MxPEG_Image {
public:
    StubImage(const StubFrame& frame, MxPEG_Time timestamp)
        : frame_(frame), timestamp_(timestamp),
          pixels_(std::size_t(frame.width) * std::size_t(frame.height) * 4, 0x80) {}
    std::int32_t width() override { return frame_.width; }
    std::int32_t height() override { return frame_.height; }
    void reserved3() override { std::abort(); }
    std::uint64_t bufferSize() override { return pixels_.size(); }
    unsigned char* pixelData() override { return pixels_.data(); }
    std::shared_ptr<MX_ThermalRawData> thermalRawData(std::int32_t sensor) override {
        const bool present = sensor == kLeftSensor ? frame_.hasLeft : frame_.hasRight;
        const StubSensor& spec = sensor == kLeftSensor ? frame_.left : frame_.right;
        return present ? std::make_shared<StubRawData>(spec.width, spec.height, spec.radiometric, spec.base)
                       : nullptr;
    }
    void reserved7() override { std::abort(); }
    MxPEG_Time timestamp() override { return timestamp_; }
    MxPEG_Time recordTime() override { return {0, 0}; }
    std::int32_t imageMode() override { return frame_.imageMode; }

private:
    StubFrame frame_;
    MxPEG_Time timestamp_;
    std::vector<unsigned char> pixels_;
};

class StubClient : public MxPEG_SDK {
public:
    StubClient(std::shared_ptr<MxPEG_SinkVideo> sinkVideo, std::shared_ptr<MxPEG_AuthorizationHandler> authHandler,
               std::shared_ptr<MxPEG_EventNotificationListener> listener)
        : sinkVideo_(std::move(sinkVideo)), authHandler_(std::move(authHandler)), listener_(std::move(listener)) {}

    void runIteration() override {
        if (host_ == "broken.invalid") {
            if (sent_++ > 0) {
                throw std::runtime_error("the stub camera broke");
            }
            sinkVideo_->consumeFrame(std::make_unique<StubImage>(kBrokenFrame, MxPEG_Time{7, 0}));
            return;
        }
        if (host_ == "odd.invalid" && sent_ < std::size(kOddFrames)) {
            const std::string text = "stub notice " + std::to_string(sent_ + 1);
            listener_->logMessage(static_cast<std::int32_t>(sent_ + 1), text.c_str());
            const MxPEG_Time stamp{100, static_cast<std::int32_t>(sent_ * 40000)};
            sinkVideo_->consumeFrame(std::make_unique<StubImage>(kOddFrames[sent_], stamp));
            if (++sent_ == std::size(kOddFrames)) {
                listener_->logMessage(9, "stub notice 5");
                authHandler_->logConnectionAborted();
            }
            return;
        }
        if (host_ == "plain.invalid") {
            const StubFrame& frame = kPlainFrames[sent_++ % std::size(kPlainFrames)];
            sinkVideo_->consumeFrame(std::make_unique<StubImage>(frame, MxPEG_Time{5, 0}));
            return;
        }
        // A silent camera's client waits for data that never comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void setUrl(const char* url) override {
        const char* const start = std::strstr(url, "://");
        const std::string rest = start != nullptr ? start + 3 : url;
        host_ = rest.substr(0, rest.find('/'));
    }
    void stop(bool) override {}
    void setSwitchA(bool) override {}
    void setSwitchB(bool) override {}
    void setValue(float) override {}
    void setSwitchC(bool) override {}
    void start() override {
        if (host_ == "reject.invalid" || (host_ == "password.invalid" && password() != "letmein")) {
            authHandler_->logAuthenticationFailed();
        }
    }

    // Calderix calls none of these.
    void reserved3() override { std::abort(); }
    void reserved5() override { std::abort(); }
    void reserved6() override { std::abort(); }
    void reserved7() override { std::abort(); }
    void reserved8() override { std::abort(); }
    void reserved9() override { std::abort(); }
    void reserved10() override { std::abort(); }
    void reserved11() override { std::abort(); }
    void reserved14() override { std::abort(); }
    void reserved15() override { std::abort(); }
    void reserved17() override { std::abort(); }
    void reserved18() override { std::abort(); }
    void reserved20() override { std::abort(); }
    void reserved22() override { std::abort(); }
    void reserved23() override { std::abort(); }
    void reserved24() override { std::abort(); }
    void reserved25() override { std::abort(); }
    void reserved26() override { std::abort(); }
    void reserved27() override { std::abort(); }
    void reserved28() override { std::abort(); }
    void reserved29() override { std::abort(); }
    void reserved30() override { std::abort(); }
    void reserved31() override { std::abort(); }
    void reserved32() override { std::abort(); }
    void reserved33() override { std::abort(); }
    void reserved34() override { std::abort(); }
    void reserved35() override { std::abort(); }

private:
    std::string password() const {
        char buffer[64] = {};
        authHandler_->writePassword(buffer, sizeof buffer);
        return buffer;
    }

    std::shared_ptr<MxPEG_SinkVideo> sinkVideo_;
    std::shared_ptr<MxPEG_AuthorizationHandler> authHandler_;
    std::shared_ptr<MxPEG_EventNotificationListener> listener_;
    std::string host_;
    std::size_t sent_ = 0;
};

}  // namespace

namespace ie {
namespace MxPEG {

#if !defined(CALDERIX_STUB_WITHOUT_FACTORY)
std::shared_ptr<MxPEG_SDK> MxPEG_SDK_Factory::create(
    std::shared_ptr<MxPEG_SinkAudio>, std::shared_ptr<MxPEG_SinkVideo> sinkVideo, MxPEG_ImageMode,
    std::shared_ptr<MxPEG_AuthorizationHandler> authHandler,
    std::shared_ptr<MxPEG_EventNotificationListener> notificationListener) {
    return std::make_shared<StubClient>(std::move(sinkVideo), std::move(authHandler),
                                        std::move(notificationListener));
}
#endif

MxPEG_AudioFormat::MxPEG_AudioFormat(MxPEG_AudioCodec_T codecValue, MxPEG_SampleFormat_t formatValue,
                                     unsigned int rate, unsigned int channelCount)
    : codec(codecValue), sampleFormat(formatValue), sampleRate(rate), channels(channelCount) {}

MxPEG_AudioFormat::~MxPEG_AudioFormat() = default;

}  // namespace MxPEG
}  // namespace ie
