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
#include <new>
#include <stdexcept>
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

// Frames made one at a time, for code that hands them to a sink itself.
TEST(SimulatorFrame, HasPixelsOfItsOwnAsAScriptedCamerasFrameHas) {
    FrameSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.imageMode = 1;
    spec.timestamp = {5, 6};
    spec.recordTime = {7, 8};
    const auto frame = calderix::sim::makeFrame(spec);
    EXPECT_EQ(frame->width(), 3);
    EXPECT_EQ(frame->height(), 2);
    EXPECT_EQ(frame->imageMode(), 1);
    EXPECT_EQ(frame->timestamp().seconds, 5);
    EXPECT_EQ(frame->timestamp().microseconds, 6);
    EXPECT_EQ(frame->recordTime().seconds, 7);
    EXPECT_EQ(frame->recordTime().microseconds, 8);
    // A buffer size of 0 is width × height × 4.
    ASSERT_EQ(frame->bufferSize(), 24u);
    std::vector<unsigned char> expected;
    for (unsigned i = 0; i < 24; ++i) {
        expected.push_back(static_cast<unsigned char>(i * 7 + 3));
    }
    const unsigned char* const pixels = frame->pixelData();
    EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 24), expected);
    EXPECT_EQ(frame->pixelData(), pixels);
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kLeftSensor), nullptr);
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kRightSensor), nullptr);
}

TEST(SimulatorFrame, GivenPixelsAreItsOwnWhateverItsBufferSizeSays) {
    unsigned char pixels[4] = {1, 2, 3, 4};
    FrameSpec spec;
    spec.bufferSize = 18446744073709551615ULL;
    SensorSpec right;
    right.width = 6;
    spec.right = right;
    const auto frame = calderix::sim::makeFrame(spec, pixels);
    EXPECT_EQ(frame->pixelData(), pixels);
    EXPECT_EQ(frame->bufferSize(), 18446744073709551615ULL);
    // Its sensors are as the specification says.
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kLeftSensor), nullptr);
    ASSERT_NE(frame->thermalRawData(ie::MxPEG::kRightSensor), nullptr);
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kRightSensor)->width(), 6u);
    FrameSpec sized;
    sized.width = 5;
    sized.height = 3;
    EXPECT_EQ(calderix::sim::makeFrame(sized, pixels)->bufferSize(), 60u);
}

TEST(SimulatorFrame, CountsItsDestructionInTheRecordGiven) {
    const auto record = std::make_shared<calderix::sim::Record>();
    auto first = calderix::sim::makeFrame(FrameSpec{}, nullptr, record);
    auto second = calderix::sim::makeFrame(FrameSpec{}, nullptr, record);
    EXPECT_EQ(record->framesDestroyed, 0);
    first.reset();
    EXPECT_EQ(record->framesDestroyed, 1);
    second.reset();
    EXPECT_EQ(record->framesDestroyed, 2);
    // Without a record, nothing is counted anywhere.
    calderix::sim::makeFrame(FrameSpec{}).reset();
    EXPECT_EQ(record->framesDestroyed, 2);
}

TEST(SimulatorFrame, CarriesTheSensorsOfItsSpecification) {
    FrameSpec spec;
    SensorSpec left;
    left.width = 3;
    left.height = 2;
    left.temperature = [](std::uint32_t x, std::uint32_t y) { return static_cast<float>(100 * x + y); };
    SensorSpec right;
    right.width = 2;
    right.height = 5;
    right.radiometric = false;
    spec.left = left;
    spec.right = right;
    const auto frame = calderix::sim::makeFrame(spec);
    const auto leftRaw = frame->thermalRawData(ie::MxPEG::kLeftSensor);
    const auto rightRaw = frame->thermalRawData(ie::MxPEG::kRightSensor);
    ASSERT_NE(leftRaw, nullptr);
    ASSERT_NE(rightRaw, nullptr);
    EXPECT_EQ(frame->thermalRawData(2), nullptr);
    EXPECT_EQ(leftRaw->width(), 3u);
    EXPECT_EQ(leftRaw->height(), 2u);
    EXPECT_TRUE(leftRaw->hasAdvancedRadiometry());
    EXPECT_EQ(leftRaw->temperatureAt(2, 1, 0), 201.0f);
    EXPECT_EQ(rightRaw->width(), 2u);
    EXPECT_EQ(rightRaw->height(), 5u);
    EXPECT_FALSE(rightRaw->hasAdvancedRadiometry());
    // Without a function: 20 + x / 100 + y.
    EXPECT_EQ(rightRaw->temperatureAt(1, 4, 0), 20.0f + 1.0f / 100.0f + 4.0f);
    // The same sensor each time it is asked for.
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kLeftSensor), leftRaw);
}

struct StrayCase : calderix::test::NamedCase {
    std::uint32_t x;
    std::uint32_t y;
    std::int32_t mode;
    int strays;
    float value;
};

class StrayAsk : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayAsk, IsCountedInTheRecord) {
    const StrayCase& c = GetParam();
    const auto record = std::make_shared<calderix::sim::Record>();
    FrameSpec spec;
    SensorSpec sensor;
    sensor.width = 4;
    sensor.height = 3;
    sensor.temperature = [](std::uint32_t x, std::uint32_t y) { return static_cast<float>(1 + 10 * x + y); };
    spec.right = sensor;
    const auto frame = calderix::sim::makeFrame(spec, nullptr, record);
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kRightSensor)->temperatureAt(c.x, c.y, c.mode), c.value);
    EXPECT_EQ(record->strayTemperatureAsks, c.strays);
}

INSTANTIATE_TEST_SUITE_P(Asks, StrayAsk,
                         ::testing::Values(StrayCase{"inside", 3, 2, 0, 0, 33.0f},
                                           StrayCase{"pastTheLastColumn", 4, 0, 0, 1, 0.0f},
                                           StrayCase{"pastTheLastRow", 0, 3, 0, 1, 0.0f},
                                           StrayCase{"anotherMode", 1, 1, 1, 1, 12.0f},
                                           StrayCase{"outsideInAnotherMode", 9, 9, 2, 1, 0.0f}),
                         calderix::test::CaseName());

struct PixelFailureCase : calderix::test::NamedCase {
    calderix::sim::FailKind kind;
    const char* thrown;
};

class PixelFailure : public ::testing::TestWithParam<PixelFailureCase> {};

std::string whatPixelDataThrows(ie::MxPEG::MxPEG_Image& frame) {
    try {
        frame.pixelData();
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (const calderix::sim::NonStandardFailure& f) {
        return "NonStandardFailure " + std::to_string(f.code);
    }
    return "nothing";
}

TEST_P(PixelFailure, IsThrownByPixelData) {
    FrameSpec spec;
    spec.pixelDataFailure = GetParam().kind;
    unsigned char pixels[4] = {};
    EXPECT_EQ(whatPixelDataThrows(*calderix::sim::makeFrame(spec)), GetParam().thrown);
    EXPECT_EQ(whatPixelDataThrows(*calderix::sim::makeFrame(spec, pixels)), GetParam().thrown);
    EXPECT_EQ(whatPixelDataThrows(*calderix::sim::makeFrame(FrameSpec{})), "nothing");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PixelFailure,
    ::testing::Values(PixelFailureCase{"standard", calderix::sim::FailKind::Standard, "runtime_error: simulated failure"},
                      PixelFailureCase{"badAlloc", calderix::sim::FailKind::BadAlloc, "bad_alloc"},
                      PixelFailureCase{"nonStandard", calderix::sim::FailKind::NonStandard,
                                       "NonStandardFailure 42"}),
    calderix::test::CaseName());

// A sink that keeps each frame's own pixels without asking the frame.
class SilentSink : public ie::MxPEG::MxPEG_SinkVideo {
public:
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image>) override {
        ++frames;
        return 1;
    }
    int frames = 0;
};

TEST(SimulatorFrame, AScriptedCameraDeliversAFrameThatCannotBeRead) {
    Script script;
    script.scripted = true;
    FrameSpec spec;
    spec.pixelDataFailure = calderix::sim::FailKind::Standard;
    script.iterations = {Iteration{{spec}, 0, {}}};
    calderix::sim::scriptNextConnection(script);
    const auto sink = std::make_shared<SilentSink>();
    const KeepingSink unused;
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        std::make_shared<CountingAudio>(), sink, MxPEG_ImageMode_BGRA, nullptr,
        std::make_shared<KeepingListener>(unused));
    client->setUrl("http://camera.local/control/eventstream.jpg");
    client->start();
    client->runIteration();
    client->stop(false);
    EXPECT_EQ(sink->frames, 1);
    const calderix::sim::Record record = calderix::sim::lastRecord();
    EXPECT_EQ(record.framesDelivered, 1);
    ASSERT_EQ(record.pixelBuffers.size(), 1u);
    EXPECT_NE(record.pixelBuffers[0], nullptr);
}

}  // namespace
