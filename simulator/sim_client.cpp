// The simulated EventStreamClientSDK: the factory and a client that serves a
// live simulated camera or a test's script (sim_control.h).
#include "sdk/mxpeg_sdk.h"
#include "scene_loop.h"
#include "sim_control.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <functional>
#include <chrono>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace calderix {
namespace sim {
namespace {

const char* const kIdentity = "Calderix simulated camera";
const char* const kAnnouncement =
    "Calderix simulated camera: the frames are synthetic, no real camera is connected";

// Scripts and records by the thread they belong to. Not thread_local: the
// destructors of thread_local objects run at the exit of every thread that
// touched them, and on MinGW-w64, where each library carries its own C++
// runtime, such a destructor on a thread that another library started
// corrupted the heap.
struct ByThread {
    std::mutex mutex;
    std::map<unsigned long long, Script> scripts;
    std::map<unsigned long long, std::shared_ptr<Record>> records;
};

// The calling thread, as the system knows it: on Windows not through the
// threads library, whose copy in this library would otherwise keep a record
// of its own for every thread that asks.
unsigned long long thisThread() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    return static_cast<unsigned long long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#endif
}

// Made at the first use, never destroyed: connections may still run while
// the process exits.
ByThread& byThread() {
    static ByThread* const tables = new ByThread;
    return *tables;
}

std::optional<Script> takePendingScript() {
    ByThread& tables = byThread();
    const std::lock_guard<std::mutex> lock(tables.mutex);
    const auto found = tables.scripts.find(thisThread());
    if (found == tables.scripts.end()) {
        return std::nullopt;
    }
    Script script = std::move(found->second);
    tables.scripts.erase(found);
    return script;
}

void keepRecord(std::shared_ptr<Record> record) {
    ByThread& tables = byThread();
    const std::lock_guard<std::mutex> lock(tables.mutex);
    tables.records[thisThread()] = std::move(record);
}

// Scripts by camera host, for connections on threads a test does not own.
std::mutex hostScriptsMutex;
std::map<std::string, Script> hostScripts;

std::optional<Script> takeHostScript(const std::string& url) {
    const std::string prefix = "http://";
    const std::size_t end = url.find('/', prefix.size());
    if (url.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) {
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(hostScriptsMutex);
    const auto found = hostScripts.find(url.substr(prefix.size(), end - prefix.size()));
    if (found == hostScripts.end()) {
        return std::nullopt;
    }
    Script script = std::move(found->second);
    hostScripts.erase(found);
    return script;
}

[[noreturn]] void raise(FailKind kind, const std::string& message) {
    switch (kind) {
    case FailKind::BadAlloc:
        throw std::bad_alloc();
    case FailKind::NonStandard:
        throw NonStandardFailure{42};
    case FailKind::Standard:
        break;
    }
    throw std::runtime_error(message);
}

[[noreturn]] void raise(const Script& script) {
    raise(script.failKind, script.failMessage);
}

// A scripted frame's size and pixels: a buffer size of 0 stands for
// width × height × 4.
FrameSpec sized(FrameSpec spec) {
    if (spec.bufferSize == 0) {
        spec.bufferSize = std::uint64_t(std::max(spec.width, 0)) * std::uint64_t(std::max(spec.height, 0)) * 4;
    }
    return spec;
}

std::vector<unsigned char> scriptedPixels(const FrameSpec& spec) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(spec.bufferSize));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return pixels;
}

class SimRawData : public ie::MxPEG::MX_ThermalRawData {
public:
    // A live sensor's map: `values` lies in the shared loop, which `loop`
    // keeps alive.
    SimRawData(std::uint32_t width, std::uint32_t height, const std::vector<float>& values,
               std::shared_ptr<SceneLoop> loop, std::shared_ptr<Record> record)
        : width_(width), height_(height), radiometric_(true), values_(values.data()), loop_(std::move(loop)),
          record_(std::move(record)) {}
    // `record` may be empty.
    SimRawData(const SensorSpec& spec, std::shared_ptr<Record> record)
        : width_(spec.width), height_(spec.height), radiometric_(spec.radiometric),
          temperature_(spec.temperature), record_(std::move(record)) {}

    void reserved1() override {}
    void reserved2() override {}
    void reserved3() override {}
    bool hasAdvancedRadiometry() override { return radiometric_; }
    std::uint32_t width() override { return width_; }
    std::uint32_t height() override { return height_; }
    void reserved7() override {}
    void reserved8() override {}
    float temperatureAt(std::uint32_t x, std::uint32_t y, std::int32_t mode) override {
        const bool inside = x < width_ && y < height_;
        if ((!inside || mode != 0) && record_) {
            ++record_->strayTemperatureAsks;
        }
        if (!inside) {
            return 0.0f;
        }
        if (values_ != nullptr) {
            return values_[std::size_t{y} * width_ + x];
        }
        if (temperature_) {
            return temperature_(x, y);
        }
        return 20.0f + static_cast<float>(x) / 100.0f + static_cast<float>(y);
    }

private:
    std::uint32_t width_;
    std::uint32_t height_;
    bool radiometric_;
    const float* values_ = nullptr;
    std::shared_ptr<SceneLoop> loop_;
    std::function<float(std::uint32_t, std::uint32_t)> temperature_;
    std::shared_ptr<Record> record_;
};

// A frame; its record, which counts its destruction, may be empty.
class SimImage : public ie::MxPEG::MxPEG_Image {
public:
    // A scripted frame, with pixels of its own.
    SimImage(std::shared_ptr<Record> record, const FrameSpec& spec, std::vector<unsigned char> pixels)
        : record_(std::move(record)), spec_(spec), pixels_(std::move(pixels)) {
        makeSensors();
    }
    // A scripted frame whose pixels lie in a buffer of its maker's.
    SimImage(std::shared_ptr<Record> record, const FrameSpec& spec, unsigned char* pixels)
        : record_(std::move(record)), spec_(spec), borrowedPixels_(pixels) {
        makeSensors();
    }
    // A live frame: its pixels lie in the shared loop, which `loop` keeps
    // alive.
    SimImage(std::shared_ptr<Record> record, const FrameSpec& spec, const SceneLoop::Frame& pixels,
             std::shared_ptr<SceneLoop> loop, std::shared_ptr<SimRawData> left, std::shared_ptr<SimRawData> right)
        : record_(std::move(record)), spec_(spec), borrowedPixels_(pixels.pixels.data()), loop_(std::move(loop)),
          left_(std::move(left)), right_(std::move(right)) {}
    ~SimImage() override {
        if (record_) {
            ++record_->framesDestroyed;
        }
    }
    SimImage(const SimImage&) = delete;
    SimImage& operator=(const SimImage&) = delete;

    // The pixels, as pixelData() gives them when it does not fail.
    unsigned char* pixels() {
        if (borrowedPixels_ != nullptr) {
            // The interface hands out a writable pointer, but a live frame's
            // pixels are the loop's, shared by every live camera: Calderix
            // only reads them, and nothing may write them.
            return const_cast<unsigned char*>(borrowedPixels_);
        }
        return pixels_.data();
    }

    std::int32_t width() override { return spec_.width; }
    std::int32_t height() override { return spec_.height; }
    void reserved3() override {}
    std::uint64_t bufferSize() override { return spec_.bufferSize; }
    unsigned char* pixelData() override {
        if (spec_.pixelDataFailure) {
            raise(*spec_.pixelDataFailure, "simulated failure");
        }
        return pixels();
    }
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> thermalRawData(std::int32_t sensor) override {
        if (sensor == ie::MxPEG::kLeftSensor) {
            return left_;
        }
        if (sensor == ie::MxPEG::kRightSensor) {
            return right_;
        }
        return nullptr;
    }
    void reserved7() override {}
    ie::MxPEG::MxPEG_Time timestamp() override { return spec_.timestamp; }
    ie::MxPEG::MxPEG_Time recordTime() override { return spec_.recordTime; }
    std::int32_t imageMode() override { return spec_.imageMode; }

private:
    void makeSensors() {
        if (spec_.left) {
            left_ = std::make_shared<SimRawData>(*spec_.left, record_);
        }
        if (spec_.right) {
            right_ = std::make_shared<SimRawData>(*spec_.right, record_);
        }
    }

    std::shared_ptr<Record> record_;
    FrameSpec spec_;
    std::vector<unsigned char> pixels_;
    const unsigned char* borrowedPixels_ = nullptr;
    std::shared_ptr<SceneLoop> loop_;
    std::shared_ptr<SimRawData> left_;
    std::shared_ptr<SimRawData> right_;
};

class SimAudio : public ie::MxPEG::MxPEG_Audio {
public:
    explicit SimAudio(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~SimAudio() override { ++record_->audioDestroyed; }
    void reserved1() override {}
    void reserved2() override {}
    void reserved3() override {}
    void reserved4() override {}
    void reserved5() override {}
    void reserved6() override {}
    void reserved7() override {}
    void reserved8() override {}

private:
    std::shared_ptr<Record> record_;
};

class SimClient : public ie::MxPEG::MxPEG_SDK {
public:
    SimClient(Script script, std::shared_ptr<Record> record,
              std::shared_ptr<ie::MxPEG::MxPEG_SinkAudio> sinkAudio,
              std::shared_ptr<ie::MxPEG::MxPEG_SinkVideo> sinkVideo,
              std::shared_ptr<ie::MxPEG::MxPEG_AuthorizationHandler> authHandler,
              std::shared_ptr<ie::MxPEG::MxPEG_EventNotificationListener> listener)
        : script_(std::move(script)), record_(std::move(record)), sinkAudio_(std::move(sinkAudio)),
          sinkVideo_(std::move(sinkVideo)), authHandler_(std::move(authHandler)),
          listener_(std::move(listener)) {}

    ~SimClient() override { joinAuthentication(); }
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    void runIteration() override {
        note("runIteration");
        ++iterations_;
        failIf(FailPoint::RunIteration, iterations_ == script_.failIteration);
        if (!started_ || stopped_) {
            return;
        }
        if (script_.scripted) {
            if (iterations_ <= static_cast<int>(script_.iterations.size())) {
                deliver(script_.iterations[static_cast<std::size_t>(iterations_ - 1)]);
            } else {
                // Past its script the camera has nothing to send, and waits
                // for it a little, as a real one does, rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        liveIteration();
    }
    void setUrl(const char* url) override {
        note("setUrl");
        record_->url = url != nullptr ? url : "";
        if (std::optional<Script> byHost = takeHostScript(record_->url)) {
            script_ = std::move(*byHost);
        }
        failIf(FailPoint::SetUrl);
    }
    void stop(bool flag) override {
        note(std::string("stop(") + (flag ? "true" : "false") + ")");
        joinAuthentication();
        stopped_ = true;
        failIf(FailPoint::Stop);
    }
    void setSwitchA(bool on) override { noteFlag("setSwitchA", on, FailPoint::SetSwitchA); }
    void setSwitchB(bool on) override { noteFlag("setSwitchB", on, FailPoint::SetSwitchB); }
    void setSwitchC(bool flag) override { noteFlag("setSwitchC", flag, FailPoint::SetSwitchC); }
    void setValue(float value) override {
        // As many digits as tell every float apart: a value a bit off 10
        // does not print as 10.
        std::ostringstream text;
        text << "setValue(" << std::setprecision(std::numeric_limits<float>::max_digits10) << value << ")";
        note(text.str());
        failIf(FailPoint::SetValue);
    }
    void start() override {
        note("start");
        failIf(FailPoint::Start);
        started_ = true;
        if (script_.authenticatesOnItsThread) {
            authThread_ = std::thread([this] { authenticate(); });
        } else {
            authenticate();
        }
        // Whatever the login's outcome, the first thing a live connection's
        // listener hears is that no real camera is behind it: a build that
        // carries the simulator and is pointed at a real camera's address
        // would otherwise show a plausible scene with any password.
        if (!script_.scripted || script_.announce) {
            listener_->logMessage(0, kAnnouncement);
        }
        nextFrame_ = std::chrono::steady_clock::now();
    }

    void reserved3() override { note("reserved3"); }
    void reserved5() override { note("reserved5"); }
    void reserved6() override { note("reserved6"); }
    void reserved7() override { note("reserved7"); }
    void reserved8() override { note("reserved8"); }
    void reserved9() override { note("reserved9"); }
    void reserved10() override { note("reserved10"); }
    void reserved11() override { note("reserved11"); }
    void reserved14() override { note("reserved14"); }
    void reserved15() override { note("reserved15"); }
    void reserved17() override { note("reserved17"); }
    void reserved18() override { note("reserved18"); }
    void reserved20() override { note("reserved20"); }
    void reserved22() override { note("reserved22"); }
    void reserved23() override { note("reserved23"); }
    void reserved24() override { note("reserved24"); }
    void reserved25() override { note("reserved25"); }
    void reserved26() override { note("reserved26"); }
    void reserved27() override { note("reserved27"); }
    void reserved28() override { note("reserved28"); }
    void reserved29() override { note("reserved29"); }
    void reserved30() override { note("reserved30"); }
    void reserved31() override { note("reserved31"); }
    void reserved32() override { note("reserved32"); }
    void reserved33() override { note("reserved33"); }
    void reserved34() override { note("reserved34"); }
    void reserved35() override { note("reserved35"); }

private:
    // A live camera runs for hours: its record keeps the first calls and
    // frames only, so that it stays small.
    static constexpr std::size_t kLiveRecordLimit = 4096;
    bool recording(std::size_t entries) const { return script_.scripted || entries < kLiveRecordLimit; }
    void note(std::string call) {
        if (recording(record_->calls.size())) {
            record_->calls.push_back(std::move(call));
        }
    }
    void noteFlag(const char* name, bool value, FailPoint point) {
        note(std::string(name) + "(" + (value ? "true" : "false") + ")");
        failIf(point);
    }
    void failIf(FailPoint point, bool when = true) const {
        if (script_.failAt == point && when) {
            raise(script_);
        }
    }

    void joinAuthentication() {
        if (authThread_.joinable()) {
            authThread_.join();
        }
    }

    void authenticate() {
        if (!authHandler_) {
            record_->authenticated = true;
            return;
        }
        std::vector<char> buffer(static_cast<std::size_t>(script_.credentialBufferSize) + 1, '\x7f');
        authHandler_->writeUserName(buffer.data(), script_.credentialBufferSize);
        record_->user = readBack(buffer);
        record_->userBuffer.assign(buffer.begin(), buffer.end());
        std::fill(buffer.begin(), buffer.end(), '\x7f');
        authHandler_->writePassword(buffer.data(), script_.credentialBufferSize);
        record_->password = readBack(buffer);
        record_->passwordBuffer.assign(buffer.begin(), buffer.end());
        const bool userOk = !script_.expectedUser || *script_.expectedUser == record_->user;
        const bool passwordOk = !script_.expectedPassword || *script_.expectedPassword == record_->password;
        record_->authenticated = userOk && passwordOk;
        if (!record_->authenticated) {
            authHandler_->logAuthenticationFailed();
        }
    }

    // The text up to the first NUL within the offered size.
    std::string readBack(const std::vector<char>& buffer) const {
        const std::size_t size = static_cast<std::size_t>(script_.credentialBufferSize);
        std::size_t n = 0;
        while (n < size && buffer[n] != '\0') {
            ++n;
        }
        return std::string(buffer.data(), n);
    }

    void deliverFrame(std::unique_ptr<SimImage> frame) {
        ++record_->framesDelivered;
        if (recording(record_->pixelBuffers.size())) {
            record_->pixelBuffers.push_back(frame->pixels());
        }
        sinkVideo_->consumeFrame(std::move(frame));
    }

    void deliverAudio() {
        auto audio = std::make_unique<SimAudio>(record_);
        ++record_->audioDelivered;
        sinkAudio_->consumeAudio(std::move(audio));
    }

    void deliver(const Iteration& iteration) {
        if (!record_->authenticated) {
            return;
        }
        for (const FrameSpec& given : iteration.frames) {
            const FrameSpec spec = sized(given);
            deliverFrame(std::make_unique<SimImage>(record_, spec, scriptedPixels(spec)));
        }
        for (int i = 0; i < iteration.audioFrames; ++i) {
            deliverAudio();
        }
        for (const auto& [number, text] : iteration.notifications) {
            listener_->logMessage(number, text.c_str());
        }
        if (iteration.connectionAborted && authHandler_) {
            authHandler_->logConnectionAborted();
        }
    }

    void liveIteration() {
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / std::max(script_.framesPerSecond, 0.1)));
        std::this_thread::sleep_until(nextFrame_);
        nextFrame_ += period;
        if (!record_->authenticated) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (nextFrame_ < now) {
            nextFrame_ = now;  // fell behind: do not burst to catch up
        }
        if (!loop_) {
            loop_ = SceneLoop::shared();
        }
        const SceneLoop::Frame& frame = loop_->frame(liveFrames_);
        ++liveFrames_;

        FrameSpec spec;
        spec.width = SceneLoop::kVideoWidth;
        spec.height = SceneLoop::kVideoHeight;
        spec.bufferSize = std::uint64_t{SceneLoop::kVideoWidth} * SceneLoop::kVideoHeight * 4;
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
        spec.timestamp = {static_cast<std::int32_t>(micros / 1000000), static_cast<std::int32_t>(micros % 1000000)};
        spec.recordTime = {static_cast<std::int32_t>(liveFrames_), 0};
        deliverFrame(std::make_unique<SimImage>(
            record_, spec, frame, loop_,
            std::make_shared<SimRawData>(SceneLoop::kLeftWidth, SceneLoop::kLeftHeight, frame.left, loop_, record_),
            std::make_shared<SimRawData>(SceneLoop::kRightWidth, SceneLoop::kRightHeight, frame.right, loop_,
                                         record_)));

        if (liveFrames_ % 10 == 0) {
            deliverAudio();
        }
        if (liveFrames_ % 100 == 0) {
            listener_->logMessage(static_cast<std::int32_t>(liveFrames_ / 100), "motion detected in zone 1");
        }
    }

    Script script_;
    std::shared_ptr<Record> record_;
    std::shared_ptr<ie::MxPEG::MxPEG_SinkAudio> sinkAudio_;
    std::shared_ptr<ie::MxPEG::MxPEG_SinkVideo> sinkVideo_;
    std::shared_ptr<ie::MxPEG::MxPEG_AuthorizationHandler> authHandler_;
    std::shared_ptr<ie::MxPEG::MxPEG_EventNotificationListener> listener_;
    bool started_ = false;
    bool stopped_ = false;
    std::thread authThread_;
    int iterations_ = 0;
    std::uint64_t liveFrames_ = 0;
    std::shared_ptr<SceneLoop> loop_;
    std::chrono::steady_clock::time_point nextFrame_;
};

}  // namespace

void scriptNextConnection(Script script) {
    ByThread& tables = byThread();
    const std::lock_guard<std::mutex> lock(tables.mutex);
    tables.scripts[thisThread()] = std::move(script);
}

void scriptNextConnectionTo(const std::string& host, Script script) {
    const std::lock_guard<std::mutex> lock(hostScriptsMutex);
    hostScripts[host] = std::move(script);
}

Record lastRecord() {
    ByThread& tables = byThread();
    const std::lock_guard<std::mutex> lock(tables.mutex);
    const auto found = tables.records.find(thisThread());
    return found != tables.records.end() && found->second ? *found->second : Record{};
}

std::unique_ptr<ie::MxPEG::MxPEG_Image> makeFrame(const FrameSpec& spec, unsigned char* pixels,
                                                  std::shared_ptr<Record> record) {
    const FrameSpec frame = sized(spec);
    if (pixels != nullptr) {
        return std::make_unique<SimImage>(std::move(record), frame, pixels);
    }
    return std::make_unique<SimImage>(std::move(record), frame, scriptedPixels(frame));
}

}  // namespace sim
}  // namespace calderix

extern "C" const char* calderix_sim_identity(void) {
    return calderix::sim::kIdentity;
}

extern "C" void calderix_sim_script_host(const char* host, double framesPerSecond, int failIteration) {
    calderix::sim::Script script;
    if (framesPerSecond <= 0) {
        script.scripted = true;
    } else {
        script.framesPerSecond = framesPerSecond;
    }
    if (failIteration > 0) {
        script.failAt = calderix::sim::FailPoint::RunIteration;
        script.failIteration = failIteration;
    }
    calderix::sim::scriptNextConnectionTo(host != nullptr ? host : "", std::move(script));
}

extern "C" void calderix_sim_script_host_login(const char* host, double framesPerSecond, const char* expectedUser,
                                               const char* expectedPassword) {
    calderix::sim::Script script;
    script.framesPerSecond = framesPerSecond > 0 ? framesPerSecond : 25.0;
    if (expectedUser != nullptr) {
        script.expectedUser = expectedUser;
    }
    if (expectedPassword != nullptr) {
        script.expectedPassword = expectedPassword;
    }
    calderix::sim::scriptNextConnectionTo(host != nullptr ? host : "", std::move(script));
}

namespace ie {
namespace MxPEG {

std::shared_ptr<MxPEG_SDK> MxPEG_SDK_Factory::create(
    std::shared_ptr<MxPEG_SinkAudio> sinkAudio, std::shared_ptr<MxPEG_SinkVideo> sinkVideo,
    MxPEG_ImageMode imageMode, std::shared_ptr<MxPEG_AuthorizationHandler> authHandler,
    std::shared_ptr<MxPEG_EventNotificationListener> notificationListener) {
    using namespace calderix::sim;
    std::optional<Script> pending = takePendingScript();
    Script script = pending ? std::move(*pending) : Script{};
    auto record = std::make_shared<Record>();
    record->calls.push_back("create(imageMode=" + std::to_string(static_cast<int>(imageMode)) + ")");
    keepRecord(record);
    if (script.failAt == FailPoint::Factory) {
        raise(script);
    }
    return std::make_shared<SimClient>(std::move(script), std::move(record), std::move(sinkAudio),
                                       std::move(sinkVideo), std::move(authHandler),
                                       std::move(notificationListener));
}

MxPEG_AudioFormat::MxPEG_AudioFormat(MxPEG_AudioCodec_T codecValue, MxPEG_SampleFormat_t formatValue,
                                     unsigned int rate, unsigned int channelCount)
    : codec(codecValue), sampleFormat(formatValue), sampleRate(rate), channels(channelCount) {}

MxPEG_AudioFormat::~MxPEG_AudioFormat() = default;

}  // namespace MxPEG
}  // namespace ie
