// The simulated EventStreamClientSDK: the factory and a client that serves a
// live simulated camera or a test's script (sim_control.h).
#include "sdk/mxpeg_sdk.h"
#include "fault_plan.h"
#include "scene_loop.h"
#include "sim_control.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// The host a URL names: what lies between "http://" and the next slash.
std::optional<std::string> hostOf(const std::string& url) {
    const std::string prefix = "http://";
    const std::size_t end = url.find('/', prefix.size());
    if (url.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) {
        return std::nullopt;
    }
    return url.substr(prefix.size(), end - prefix.size());
}

std::optional<Script> takeHostScript(const std::string& url) {
    const std::optional<std::string> host = hostOf(url);
    if (!host) {
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(hostScriptsMutex);
    const auto found = hostScripts.find(*host);
    if (found == hostScripts.end()) {
        return std::nullopt;
    }
    Script script = std::move(found->second);
    hostScripts.erase(found);
    return script;
}

// The simulator's clock (sim_control.h): the steady clock, or a virtual one
// that moves only when a camera waits or a test moves it.
std::atomic<bool> virtualClock{false};
std::atomic<Nanos> virtualNow{0};

Nanos clockNow() {
    if (virtualClock.load()) {
        return virtualNow.load();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void moveVirtualClockTo(Nanos t) {
    Nanos seen = virtualNow.load();
    while (seen < t && !virtualNow.compare_exchange_weak(seen, t)) {
    }
}

void sleepUntil(Nanos t) {
    if (virtualClock.load()) {
        moveVirtualClockTo(t);
        return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(t))));
}

// A frame's time stamp: the wall clock, or the virtual clock's time.
ie::MxPEG::MxPEG_Time stampNow() {
    const std::int64_t micros =
        virtualClock.load()
            ? virtualNow.load() / 1000
            : std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return {static_cast<std::int32_t>(micros / 1000000), static_cast<std::int32_t>(micros % 1000000)};
}

// `stamp` less `lag` nanoseconds.
ie::MxPEG::MxPEG_Time stampBefore(ie::MxPEG::MxPEG_Time stamp, Nanos lag) {
    const std::int64_t micros = std::int64_t{stamp.seconds} * 1000000 + stamp.microseconds - lag / 1000;
    return {static_cast<std::int32_t>(micros / 1000000), static_cast<std::int32_t>(micros % 1000000)};
}

// Each camera host's clock, from its first connection, and its plan when one
// was set; made at the first use, never destroyed.
struct CameraHost {
    Nanos origin = 0;
    std::uint64_t connections = 0;
    // Until when, on the host's clock, a restart refuses new connections,
    // and the fault that restarted it.
    Nanos refusedUntil = -1;
    std::string refusedBy;
    // Frames its live connections sent, for a soak that checks that none is
    // lost; shared with the connections, which count without the lock.
    std::shared_ptr<std::atomic<std::uint64_t>> framesSent = std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct Cameras {
    std::mutex mutex;
    std::map<std::string, CameraHost> hosts;
    std::map<std::string, FaultPlan> plans;
};

Cameras& cameras() {
    static Cameras* const all = new Cameras;
    return *all;
}

std::optional<FaultPlan> givenPlan(const std::string& host) {
    Cameras& all = cameras();
    const std::lock_guard<std::mutex> lock(all.mutex);
    const auto found = all.plans.find(host);
    if (found == all.plans.end()) {
        return std::nullopt;
    }
    return found->second;
}

// An environment variable's value, "" when unset; on Windows from the
// process's environment block, which every runtime's setenv reaches.
std::string environment(const char* name) {
#if defined(_WIN32)
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        return "";
    }
    std::string value(size, '\0');
    value.resize(GetEnvironmentVariableA(name, &value[0], size));
    return value;
#else
    const char* const value = std::getenv(name);
    return value != nullptr ? value : "";
#endif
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
               std::shared_ptr<SceneLoop> loop, std::shared_ptr<Record> record,
               std::optional<HotSpot> hot = std::nullopt)
        : width_(width), height_(height), radiometric_(true), values_(values.data()), loop_(std::move(loop)),
          hot_(hot), record_(std::move(record)) {}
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
        if (hot_ && x >= hot_->x && x - hot_->x < hot_->size && y >= hot_->y && y - hot_->y < hot_->size) {
            return hot_->temperature;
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
    std::optional<HotSpot> hot_;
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
        choosePlan();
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
        if (!planError_.empty()) {
            throw std::runtime_error(planError_);
        }
        if (!script_.scripted) {
            joinCamera();
        }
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
        nextFrame_ = clockNow();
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

    // A fault of this connection's plan, and its name in messages.
    struct ActiveFault {
        Fault fault;
        std::string name;
        Schedule schedule;
        bool struck;  // a fault counted in frames comes once a connection
    };

    // The plan given for the host, else a reserved host's, else the
    // environment's, read now: the environment of this connection.
    void choosePlan() {
        faults_.clear();
        planError_.clear();
        if (script_.scripted) {
            return;
        }
        host_ = hostOf(record_->url).value_or("");
        std::optional<FaultPlan> plan = givenPlan(host_);
        std::string of;
        if (!plan) {
            plan = reservedPlan(host_);
            of = plan ? " of " + host_ : "";
        }
        if (!plan) {
            try {
                plan = parseFaultPlan(environment(kFaultsVariable));
            } catch (const std::invalid_argument& e) {
                planError_ = std::string(kFaultsVariable) + ": " + e.what();
                return;
            }
        }
        seed_ = plan->seed;
        for (std::size_t i = 0; i < plan->faults.size(); ++i) {
            const Fault& fault = plan->faults[i];
            faults_.push_back({fault, describeFault(fault) + of, Schedule(fault, plan->seed, i), false});
        }
    }

    // The connection joins its host's clock, which its first connection
    // starts. What the plan did before now decides how the camera meets it:
    // still restarting (start throws), the password changed, frames late;
    // the faults still to come are this connection's, and those due at
    // this very moment too when it is the host's first.
    void joinCamera() {
        const Nanos now = clockNow();
        bool first = false;
        Nanos refusedUntil = -1;
        std::string refusedBy;
        std::uint64_t number = 0;
        {
            Cameras& all = cameras();
            const std::lock_guard<std::mutex> lock(all.mutex);
            const auto [host, inserted] = all.hosts.try_emplace(host_);
            if (inserted) {
                host->second.origin = now;
            }
            first = inserted;
            origin_ = host->second.origin;
            framesSent_ = host->second.framesSent;
            number = ++host->second.connections;
            refusedUntil = host->second.refusedUntil;
            refusedBy = host->second.refusedBy;
        }
        std::uint64_t mix = seed_ ^ number;
        lateRandom_ = nextRandom(mix);
        const Nanos t = now - origin_;
        if (t < refusedUntil) {
            throw std::runtime_error(refusedText(refusedBy));
        }
        for (ActiveFault& active : faults_) {
            for (Schedule past = active.schedule; past.next() <= t; past.advance()) {
                const Nanos end = later(past.next(), nanosOf(active.fault.duration));
                if (active.fault.kind == FaultKind::Refuse && t < end) {
                    throw std::runtime_error(refusedText(active.name));
                }
                if (active.fault.kind == FaultKind::Late && t < end) {
                    lateUntil_ = std::max(lateUntil_, end);
                }
                if (active.fault.kind == FaultKind::Login) {
                    loginRejected_ = true;
                }
            }
            while (active.schedule.next() < t || (!first && active.schedule.next() == t)) {
                active.schedule.advance();
            }
        }
    }

    static std::string refusedText(const std::string& fault) {
        return "simulated fault " + fault + ": the camera refuses connections while it restarts";
    }

    // The faults due by `now`, in the plan's order.
    void applyFaults(Nanos now) {
        const Nanos t = now - origin_;
        for (ActiveFault& active : faults_) {
            if (active.fault.timing == FaultTiming::Frames) {
                if (!active.struck && liveFrames_ >= static_cast<std::uint64_t>(active.fault.frames)) {
                    active.struck = true;
                    strike(active, t);
                }
                continue;
            }
            while (active.schedule.next() <= t) {
                const Nanos at = active.schedule.next();
                active.schedule.advance();
                strike(active, at);
            }
        }
    }

    void strike(const ActiveFault& active, Nanos at) {
        const Nanos end = later(at, nanosOf(active.fault.duration));
        switch (active.fault.kind) {
        case FaultKind::Drop:
            throw std::runtime_error("simulated fault " + active.name + ": the connection dropped");
        case FaultKind::Refuse: {
            Cameras& all = cameras();
            const std::lock_guard<std::mutex> lock(all.mutex);
            const auto host = all.hosts.find(host_);
            if (host != all.hosts.end() && end > host->second.refusedUntil) {
                host->second.refusedUntil = end;
                host->second.refusedBy = active.name;
            }
            throw std::runtime_error("simulated fault " + active.name +
                                     ": the camera restarts, the connection dropped");
        }
        case FaultKind::Abort:
            if (!aborted_) {
                aborted_ = true;
                if (authHandler_) {
                    authHandler_->logConnectionAborted();
                }
            }
            return;
        case FaultKind::Login:
            if (record_->authenticated) {
                record_->authenticated = false;
                if (authHandler_) {
                    authHandler_->logAuthenticationFailed();
                }
            }
            return;
        case FaultKind::Stall:
            silentUntil_ = std::max(silentUntil_, end);
            return;
        case FaultKind::Late:
            lateUntil_ = std::max(lateUntil_, end);
            return;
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
        record_->userBuffer.assign(buffer.data(), buffer.size());
        std::fill(buffer.begin(), buffer.end(), '\x7f');
        authHandler_->writePassword(buffer.data(), script_.credentialBufferSize);
        record_->password = readBack(buffer);
        record_->passwordBuffer.assign(buffer.data(), buffer.size());
        const bool userOk = !script_.expectedUser || *script_.expectedUser == record_->user;
        const bool passwordOk = !script_.expectedPassword || *script_.expectedPassword == record_->password;
        record_->authenticated = userOk && passwordOk && !loginRejected_;
        // As a careful client would: the offered buffer goes back to the
        // heap without the password, which a later block of the same heap
        // would otherwise carry into a host's (or a test's) memory.
        volatile char* const offered = buffer.data();
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            offered[i] = '\0';
        }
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
        if (iteration.before) {
            iteration.before();
        }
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
        const Nanos period = std::max<Nanos>(nanosOf(1.0 / std::max(script_.framesPerSecond, 0.1)), 1);
        const Nanos target = nextFrame_;
        sleepUntil(target);
        const Nanos due = clockNow();
        nextFrame_ += period;
        applyFaults(due);
        if (!record_->authenticated || aborted_ || due - origin_ < silentUntil_) {
            return;
        }
        ie::MxPEG::MxPEG_Time stamp = stampNow();
        const bool late = due - origin_ < lateUntil_;
        if (late) {
            // Taken on time, sent late: 0 to 3 frame periods after its time,
            // in whole microseconds as time stamps have them, each frame its
            // own, and at once when an earlier one was later.
            stamp = stampBefore(stamp, due - target);
            const auto micros = static_cast<std::uint64_t>(std::max<Nanos>(3 * period / 1000, 1));
            sleepUntil(target + static_cast<Nanos>(nextRandom(lateRandom_) % micros) * 1000);
        }
        const Nanos now = clockNow();
        if (nextFrame_ + (late ? 3 * period : 0) < now) {
            nextFrame_ = now;  // fell behind: do not burst to catch up
        }
        if (!loop_) {
            loop_ = SceneLoop::shared();
        }
        const SceneLoop::Frame& frame = loop_->frame(liveFrames_);
        ++liveFrames_;
        if (framesSent_) {
            framesSent_->fetch_add(1, std::memory_order_relaxed);
        }
        std::optional<HotSpot> hot;
        if (script_.hotSpot && liveFrames_ >= script_.hotSpot->from && liveFrames_ < script_.hotSpot->to) {
            hot = script_.hotSpot;
        }

        FrameSpec spec;
        spec.width = SceneLoop::kVideoWidth;
        spec.height = SceneLoop::kVideoHeight;
        spec.bufferSize = std::uint64_t{SceneLoop::kVideoWidth} * SceneLoop::kVideoHeight * 4;
        spec.timestamp = stamp;
        spec.recordTime = {static_cast<std::int32_t>(liveFrames_), 0};
        deliverFrame(std::make_unique<SimImage>(
            record_, spec, frame, loop_,
            std::make_shared<SimRawData>(SceneLoop::kLeftWidth, SceneLoop::kLeftHeight, frame.left, loop_, record_,
                                         hot),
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
    Nanos nextFrame_ = 0;
    // The fault plan, and where this connection stands in it; times are on
    // the host's clock, which starts at origin_.
    std::string host_;
    std::shared_ptr<std::atomic<std::uint64_t>> framesSent_;
    std::vector<ActiveFault> faults_;
    std::string planError_;
    std::uint64_t seed_ = 0;
    std::uint64_t lateRandom_ = 0;
    Nanos origin_ = 0;
    Nanos silentUntil_ = -1;
    Nanos lateUntil_ = -1;
    bool aborted_ = false;
    bool loginRejected_ = false;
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

void setFaultPlan(const std::string& host, FaultPlan plan) {
    for (const Fault& fault : plan.faults) {
        checkFault(fault, describeFault(fault));
    }
    Cameras& all = cameras();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.plans[host] = std::move(plan);
}

void clearFaultPlan(const std::string& host) {
    Cameras& all = cameras();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.plans.erase(host);
}

bool cameraCounts(const std::string& host, CameraCounts& counts) {
    Cameras& all = cameras();
    const std::lock_guard<std::mutex> lock(all.mutex);
    const auto found = all.hosts.find(host);
    if (found == all.hosts.end()) {
        return false;
    }
    counts.origin = static_cast<double>(found->second.origin) / 1e9;
    counts.connections = found->second.connections;
    counts.framesSent = found->second.framesSent->load();
    return true;
}

void forgetCameras() {
    Cameras& all = cameras();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.plans.clear();
    all.hosts.clear();
}

void useVirtualClock(bool on) {
    virtualClock.store(on);
    virtualNow.store(0);
    Cameras& all = cameras();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.hosts.clear();
}

void advanceClock(double seconds) {
    moveVirtualClockTo(later(virtualNow.load(), nanosOf(seconds)));
}

double clockSeconds() {
    return static_cast<double>(clockNow()) / 1e9;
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

extern "C" void calderix_sim_script_host_hot_spot(const char* host, double framesPerSecond, std::uint32_t x,
                                                  std::uint32_t y, std::uint32_t size, float temperature,
                                                  std::uint64_t from, std::uint64_t to) {
    calderix::sim::Script script;
    script.framesPerSecond = framesPerSecond > 0 ? framesPerSecond : 25.0;
    script.hotSpot = calderix::sim::HotSpot{x, y, size, temperature, from, to};
    calderix::sim::scriptNextConnectionTo(host != nullptr ? host : "", std::move(script));
}

extern "C" int calderix_sim_set_faults(const char* host, const char* plan, char* message, std::size_t messageSize) {
    const std::string name = host != nullptr ? host : "";
    if (plan == nullptr) {
        calderix::sim::clearFaultPlan(name);
        return 0;
    }
    try {
        calderix::sim::setFaultPlan(name, calderix::sim::parseFaultPlan(plan));
        return 0;
    } catch (const std::invalid_argument& e) {
        if (message != nullptr && messageSize > 0) {
            const std::size_t count = std::min(std::strlen(e.what()), messageSize - 1);
            std::memcpy(message, e.what(), count);
            message[count] = '\0';
        }
        return 1;
    }
}

extern "C" void calderix_sim_forget_cameras(void) {
    calderix::sim::forgetCameras();
}

extern "C" void calderix_sim_use_virtual_clock(int on) {
    calderix::sim::useVirtualClock(on != 0);
}

extern "C" void calderix_sim_advance_clock(double seconds) {
    calderix::sim::advanceClock(seconds);
}

extern "C" double calderix_sim_clock_seconds(void) {
    return calderix::sim::clockSeconds();
}

extern "C" int calderix_sim_camera_counts(const char* host, double* origin, std::uint64_t* connections,
                                          std::uint64_t* framesSent) {
    calderix::sim::CameraCounts counts;
    if (host == nullptr || !calderix::sim::cameraCounts(host, counts)) {
        return 0;
    }
    if (origin != nullptr) {
        *origin = counts.origin;
    }
    if (connections != nullptr) {
        *connections = counts.connections;
    }
    if (framesSent != nullptr) {
        *framesSent = counts.framesSent;
    }
    return 1;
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
