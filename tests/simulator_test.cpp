// The simulated camera as a host meets it: the export that tells it from the
// vendor's SDK, its announcement in Connect's log, and the live camera's
// frames, driven through the SDK's own factory.
#include "calderix.h"
#include "connection_capture.h"
#include "sdk/mxpeg_sdk.h"
#include "simulator/sim_control.h"
#include "simulator/thermal_scene.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::Script;
using calderix::sim::SensorSpec;

const std::string kAnnouncement =
    "listener got message: 0: Calderix simulated camera: the frames are synthetic, no real camera is connected\n";

TEST(Simulator, TheSdkLibraryNamesItselfThroughAnExportFoundByName) {
#if defined(_WIN32)
    HMODULE library = LoadLibraryA("EventStreamClientSDK.dll");
    ASSERT_NE(library, nullptr);
    FARPROC found = GetProcAddress(library, "calderix_sim_identity");
#else
    void* library = dlopen("libEventStreamClientSDK.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    void* found = dlsym(library, "calderix_sim_identity");
#endif
    ASSERT_NE(found, nullptr);
    const char* (*identity)() = nullptr;
    std::memcpy(&identity, &found, sizeof identity);
    EXPECT_STREQ(identity(), "Calderix simulated camera");
#if defined(_WIN32)
    FreeLibrary(library);
#else
    dlclose(library);
#endif
}

// Connect's host functions, on the thread that runs it.
thread_local int stopQuestions = 0;
thread_local int stopAfter = 0;
void onMap(const float*, std::uint32_t, std::uint32_t) {}
void onVideo(const unsigned char*, std::uint32_t, std::uint32_t) {}
bool shouldStop() {
    return ++stopQuestions >= stopAfter;
}

const std::string kCreation =
    "Creating dummy SinkAudio\n"
    "Creating AuthorizationHandler\n"
    "Creating NotificationListener\n";
const std::string kDeletion =
    "Deleting AuthorizationHandler\n"
    "Deleting dummy SinkAudio\n"
    "Deleting SinkVideo\n";

std::string liveFrameLines(int number) {
    return "received video frame #" + std::to_string(number) +
           " buffSize: 1228800 type: BGRA recordTime: " + std::to_string(number) +
           " ts: T\n"
           "  Got thermal raw data from left sensor \n"
           "336+252\n"
           "  Got thermal raw data from right sensor \n"
           "160+120\n";
}

const std::string kScriptedFrameLines =
    "received video frame #1 buffSize: 32 type: BGRA recordTime: 0 ts: T\n"
    "  Got thermal raw data from left sensor \n"
    "4+3\n";

Script live() {
    Script script;
    script.framesPerSecond = 1000.0;
    return script;
}

Script scripted(bool announce) {
    Script script;
    script.scripted = true;
    FrameSpec frame;
    frame.left = SensorSpec{};
    script.iterations = {Iteration{{frame}, 0, {}}};
    script.announce = announce;
    return script;
}

Script rejecting() {
    Script script = live();
    script.expectedPassword = "right";
    return script;
}

struct AnnouncementCase : calderix::test::NamedCase {
    Script script;
    // Whether the host scripts the camera through C, at this frame rate
    // (0: one that sends nothing).
    bool throughC;
    double cFramesPerSecond;
    int passes;
    // The whole log, with each time stamp written as T.
    std::string log;
};

class Announcement : public ::testing::TestWithParam<AnnouncementCase> {};

TEST_P(Announcement, ComesOnceAndFirstFromEveryLiveCameraAndFromScriptsThatAskForIt) {
    const AnnouncementCase& c = GetParam();
    if (c.throughC) {
        calderix_sim_script_host("camera.local", c.cFramesPerSecond, 0);
    }
    stopQuestions = 0;
    stopAfter = c.passes;
    const calderix::test::Connection run = calderix::test::captureConnection(
        c.script, [] { return Connect("camera.local", "admin", "wrong", onMap, onVideo, shouldStop); });
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(std::regex_replace(run.out, std::regex(" ts: [0-9]+\n"), " ts: T\n"), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, Announcement,
    ::testing::Values(
        AnnouncementCase{{"live"}, live(), false, 0, 3,
                         kCreation + kAnnouncement + liveFrameLines(1) + liveFrameLines(2) + liveFrameLines(3) +
                             kDeletion},
        AnnouncementCase{{"liveThroughC"}, scripted(false), true, 1000.0, 1,
                         kCreation + kAnnouncement + liveFrameLines(1) + kDeletion},
        AnnouncementCase{{"liveWithTheLoginRejected"}, rejecting(), false, 0, 2,
                         kCreation + "Authentication failed\n" + kAnnouncement + kDeletion},
        AnnouncementCase{{"scripted"}, scripted(false), false, 0, 1, kCreation + kScriptedFrameLines + kDeletion},
        AnnouncementCase{{"scriptedAskingToAnnounce"}, scripted(true), false, 0, 1,
                         kCreation + kAnnouncement + kScriptedFrameLines + kDeletion},
        AnnouncementCase{{"silentThroughC"}, live(), true, 0, 1, kCreation + kDeletion}),
    calderix::test::CaseName());

// The live camera driven straight through the SDK, with callback objects
// that keep what each frame held.
struct LiveFrame {
    ie::MxPEG::MxPEG_Time timestamp;
    std::int32_t recordTime;
    const unsigned char* pixelData;
    bool differsFromPrevious;
};

class KeepingSink : public ie::MxPEG::MxPEG_SinkVideo {
public:
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) override {
        const auto size = static_cast<std::size_t>(frame->bufferSize());
        std::vector<unsigned char> pixels(frame->pixelData(), frame->pixelData() + size);
        std::vector<float> left = middleRow(*frame, ie::MxPEG::kLeftSensor);
        std::vector<float> right = middleRow(*frame, ie::MxPEG::kRightSensor);
        const bool differs = frames.empty() || (pixels != pixels_ && left != left_ && right != right_);
        frames.push_back({frame->timestamp(), frame->recordTime().seconds, frame->pixelData(), differs});
        pixels_ = std::move(pixels);
        left_ = std::move(left);
        right_ = std::move(right);
        return 1;
    }
    std::vector<LiveFrame> frames;

private:
    // Every pixel has its own noise in every frame: one row of a map tells
    // two frames apart, at a fraction of the cost under the sanitizers.
    static std::vector<float> middleRow(ie::MxPEG::MxPEG_Image& frame, std::int32_t sensor) {
        std::vector<float> row;
        if (const std::shared_ptr<ie::MxPEG::MX_ThermalRawData> raw = frame.thermalRawData(sensor)) {
            for (std::uint32_t x = 0; x < raw->width(); ++x) {
                row.push_back(raw->temperatureAt(x, raw->height() / 2, 0));
            }
        }
        return row;
    }
    std::vector<unsigned char> pixels_;
    std::vector<float> left_;
    std::vector<float> right_;
};

class CountingAudio : public ie::MxPEG::MxPEG_SinkAudio {
public:
    std::int32_t queryAudioA() override { return 0; }
    std::int32_t queryAudioB() override { return 0; }
    std::int32_t consumeAudio(std::unique_ptr<ie::MxPEG::MxPEG_Audio>) override {
        ++frames;
        return 1;
    }
    std::int64_t queryAudioC() override { return 0; }
    int frames = 0;
};

// Each message with the number of frames that came before it.
class KeepingListener : public ie::MxPEG::MxPEG_EventNotificationListener {
public:
    explicit KeepingListener(const KeepingSink& video) : video_(video) {}
    void logMessage(std::int32_t number, const char* text) override {
        messages.push_back("after " + std::to_string(video_.frames.size()) + " frames: " + std::to_string(number) +
                           ": " + text);
    }
    std::vector<std::string> messages;

private:
    const KeepingSink& video_;
};

struct LiveRun {
    std::shared_ptr<KeepingSink> video = std::make_shared<KeepingSink>();
    std::shared_ptr<CountingAudio> audio = std::make_shared<CountingAudio>();
    std::shared_ptr<KeepingListener> listener = std::make_shared<KeepingListener>(*video);
};

// Two loops and one frame more: every frame of the loop, and both seams.
constexpr int kLiveFrames = 2 * static_cast<int>(calderix::sim::ThermalScene::kLoopFrames) + 1;

void runLiveCamera(LiveRun& run) {
    calderix::sim::scriptNextConnection(live());
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        run.audio, run.video, MxPEG_ImageMode_BGRA, nullptr, run.listener);
    client->setUrl("http://camera.local/control/eventstream.jpg");
    client->start();
    while (run.video->frames.size() < static_cast<std::size_t>(kLiveFrames)) {
        client->runIteration();
    }
    client->stop(false);
}

std::int64_t microseconds(const ie::MxPEG::MxPEG_Time& t) {
    return std::int64_t{t.seconds} * 1000000 + t.microseconds;
}

std::int64_t wallClock() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(Simulator, LiveCamerasAtOnceSendDistinctFramesOfOneSharedLoopWithFreshTimeStamps) {
    constexpr std::size_t kCameras = 4;
    std::vector<LiveRun> runs(kCameras);
    const std::int64_t before = wallClock();
    std::vector<std::thread> threads;
    for (LiveRun& run : runs) {
        threads.emplace_back([&run] { runLiveCamera(run); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::int64_t after = wallClock();
    for (std::size_t c = 0; c < kCameras; ++c) {
        SCOPED_TRACE("camera " + std::to_string(c));
        const std::vector<LiveFrame>& frames = runs[c].video->frames;
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kLiveFrames));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            EXPECT_TRUE(frames[i].differsFromPrevious);
            EXPECT_EQ(frames[i].recordTime, static_cast<std::int32_t>(i + 1));
            // The wall clock as the frame leaves the camera.
            EXPECT_GE(microseconds(frames[i].timestamp), before);
            EXPECT_LE(microseconds(frames[i].timestamp), after);
            EXPECT_GE(frames[i].timestamp.microseconds, 0);
            EXPECT_LT(frames[i].timestamp.microseconds, 1000000);
            if (i > 0) {
                EXPECT_GT(microseconds(frames[i].timestamp), microseconds(frames[i - 1].timestamp));
            }
            // The same frame of the loop, not a copy of it, for every camera.
            EXPECT_EQ(frames[i].pixelData, runs[0].video->frames[i].pixelData);
        }
        EXPECT_EQ(runs[c].audio->frames, kLiveFrames / 10);
        EXPECT_EQ(runs[c].listener->messages,
                  (std::vector<std::string>{"after 0 frames: 0: Calderix simulated camera: the frames are synthetic, "
                                            "no real camera is connected",
                                            "after 100 frames: 1: motion detected in zone 1"}));
    }
}

}  // namespace
