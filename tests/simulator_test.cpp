// The simulated camera as a host meets it: the export that tells it from the
// vendor's SDK, its announcement in Connect's log, and the live camera's
// frames, driven through the SDK's own factory.
#include "calderix.h"
#include "connection_capture.h"
#include "scoped_environment.h"
#include "sdk/mxpeg_sdk.h"
#include "simulator/sim_control.h"
#include "simulator/thermal_scene.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <regex>
#include <set>
#include <limits>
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

// The leading 0 is the message number the camera gives its listener, and Connect's log puts
// "listener got message: " in front of it. The live-camera test further down sees the same number
// and text straight from the SDK.
const std::string kAnnouncement =
    "listener got message: 0: Calderix simulated camera: the frames are synthetic, no real camera is connected\n";

// Looks the library up at run time as a foreign program would, so the export must keep this plain,
// unmangled name. Each ASSERT leaves the test before a null handle or pointer is used.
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
    // Neither FARPROC nor the void* from dlsym converts portably to this function pointer type, so
    // the bytes are copied. That relies on both pointers having the same size.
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
// These counters are thread_local, so shouldStop sees the values a test set only when it is called
// on the thread that set them.
thread_local int stopAfter = 0;
void onMap(const float*, std::uint32_t, std::uint32_t) {}
void onVideo(const unsigned char*, std::uint32_t, std::uint32_t) {}
// Says stop at the question numbered stopAfter and at each one after it. With stopAfter 3 the
// answers are no, no, yes, and the log of the case with three passes holds three frames.
bool shouldStop() {
    return ++stopQuestions >= stopAfter;
}

// What Connect logs before the camera has said anything. Each expected log in the cases below
// starts with these lines and ends with kDeletion.
const std::string kCreation =
    "Creating dummy SinkAudio\n"
    "Creating AuthorizationHandler\n"
    "Creating NotificationListener\n";
const std::string kDeletion =
    "Deleting AuthorizationHandler\n"
    "Deleting dummy SinkAudio\n"
    "Deleting SinkVideo\n";

// The lines Connect logs for one live frame. The number appears twice because a live camera's
// recordTime counts its frames from 1; the ts is written as T because the test replaces the real
// stamp before it compares.
std::string liveFrameLines(int number) {
    return "received video frame #" + std::to_string(number) +
           " buffSize: 1228800 type: BGRA recordTime: " + std::to_string(number) +
           " ts: T\n"
           "  Got thermal raw data from left sensor \n"
           "336+252\n"
           "  Got thermal raw data from right sensor \n"
           "160+120\n";
}

// The lines for the one frame that scripted() makes. Its recordTime stays 0 and it has no right
// sensor, so the block for a right sensor is absent here.
const std::string kScriptedFrameLines =
    "received video frame #1 buffSize: 32 type: BGRA recordTime: 0 ts: T\n"
    "  Got thermal raw data from left sensor \n"
    "4+3\n";

// An endless live camera at 1000 frames a second, which keeps the tests on the real clock short.
// traceConnection replaces the rate with 10.
Script live() {
    Script script;
    script.framesPerSecond = 1000.0;
    return script;
}

// A camera that plays a fixed list of iterations, here one iteration with one frame. Whether it
// announces itself is up to the script, while a live camera that sends frames does so unasked.
Script scripted(bool announce) {
    Script script;
    script.scripted = true;
    FrameSpec frame;
    // A default SensorSpec is enough to make the left sensor exist, and the log shows it as 4 by
    // 3. The right one is left unset, and the frame then has none.
    frame.left = SensorSpec{};
    script.iterations = {Iteration{{frame}, 0, {}}};
    script.announce = announce;
    return script;
}

// The test logs in with the password "wrong", so expecting any other password makes the camera
// turn the login down.
Script rejecting() {
    Script script = live();
    script.expectedPassword = "right";
    return script;
}

// One run of Connect and the log it must leave. The base holds the case's name, which CaseName
// turns into the name of the test, so names within a suite must be distinct.
struct AnnouncementCase : calderix::test::NamedCase {
    Script script;
    // Whether the host scripts the camera through C, at this frame rate
    // (0: one that sends nothing).
    bool throughC;
    double cFramesPerSecond;
    // The number of the stop question that ends the run, handed to stopAfter.
    int passes;
    // The whole log, with each time stamp written as T.
    std::string log;
};

class Announcement : public ::testing::TestWithParam<AnnouncementCase> {};

TEST_P(Announcement, ComesOnceAndFirstFromEveryLiveCameraAndFromScriptsThatAskForIt) {
    const AnnouncementCase& c = GetParam();
    if (c.throughC) {
        // The host is scripted before the connection is made. In the case liveThroughC the other
        // script is a scripted camera, yet live frames are expected: what C set for the host wins
        // over the script given to captureConnection.
        calderix_sim_script_host("camera.local", c.cFramesPerSecond, 0);
    }
    // Cases run one after another on the same thread, so a count left from the case before would
    // stop this run too early.
    stopQuestions = 0;
    stopAfter = c.passes;
    // The password is "wrong" in each case, but it matters only where the script expects a
    // particular one. The camera functions do nothing, since the log alone is compared.
    const calderix::test::Connection run = calderix::test::captureConnection(
        c.script, [] { return Connect("camera.local", "admin", "wrong", onMap, onVideo, shouldStop); });
    EXPECT_EQ(run.result, 0);
    // The stamps come from the clock and differ from run to run. Replacing their digits, up to the
    // line end, lets the rest of the log be compared exactly, including its order.
    EXPECT_EQ(std::regex_replace(run.out, std::regex(" ts: [0-9]+\n"), " ts: T\n"), c.log);
}

// The announcement stands before the first frame, and only once even when three frames follow.
// After a rejected login it comes behind the failure line, and no frame follows. A host scripted
// through C with rate 0 sends nothing, not even the announcement, although the script beside it is
// a live one.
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
    // Kept for comparing addresses between cameras. The frame it came from is destroyed when
    // consumeFrame returns, so this pointer is not to be read through.
    const unsigned char* pixelData;
    // True for the first frame. For a later one it needs a change in the pixels and in both sensor
    // rows at the same time.
    bool differsFromPrevious;
};

// Copies what it needs out of each frame while it owns it, and keeps the previous frame's copies
// for one comparison. It holds one full picture at a time rather than one per frame, which matters
// with several cameras running two loops each.
class KeepingSink : public ie::MxPEG::MxPEG_SinkVideo {
public:
    // Takes the frame over and destroys it on return, so the pixels and rows must be copied out
    // before that.
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) override {
        const auto size = static_cast<std::size_t>(frame->bufferSize());
        std::vector<unsigned char> pixels(frame->pixelData(), frame->pixelData() + size);
        std::vector<float> left = middleRow(*frame, ie::MxPEG::kLeftSensor);
        std::vector<float> right = middleRow(*frame, ie::MxPEG::kRightSensor);
        // The three conditions are joined with &&, so one part that repeats itself is enough to
        // make this false. It has to be worked out before the moves below replace the previous
        // frame's copies.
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
        // Stays empty when the frame lacks the sensor. Two such frames in a row have equal rows,
        // so a missing sensor also shows up as a frame that does not differ.
        std::vector<float> row;
        if (const std::shared_ptr<ie::MxPEG::MX_ThermalRawData> raw = frame.thermalRawData(sensor)) {
            for (std::uint32_t x = 0; x < raw->width(); ++x) {
                // Integer division picks the row, for example row 126 of a map 252 high. The last
                // argument is the mode, and 0 is the one that does not count as a stray ask.
                row.push_back(raw->temperatureAt(x, raw->height() / 2, 0));
            }
        }
        return row;
    }
    std::vector<unsigned char> pixels_;
    std::vector<float> left_;
    std::vector<float> right_;
};

// Gives neutral answers to the queries and counts the audio frames, which are destroyed as they
// arrive.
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
    // Keeps a reference to the sink, so the sink must outlive the listener.
    explicit KeepingListener(const KeepingSink& video) : video_(video) {}
    void logMessage(std::int32_t number, const char* text) override {
        // Writing the frame count into the text records the order between two separate callbacks:
        // a message that comes before any frame starts with "after 0 frames".
        messages.push_back("after " + std::to_string(video_.frames.size()) + " frames: " + std::to_string(number) +
                           ": " + text);
    }
    std::vector<std::string> messages;

private:
    const KeepingSink& video_;
};

// The callback objects of one camera. The listener is declared after the video sink because its
// initializer dereferences it, and members are initialized in the order they are declared.
struct LiveRun {
    std::shared_ptr<KeepingSink> video = std::make_shared<KeepingSink>();
    std::shared_ptr<CountingAudio> audio = std::make_shared<CountingAudio>();
    std::shared_ptr<KeepingListener> listener = std::make_shared<KeepingListener>(*video);
};

// Two loops and one frame more: every frame of the loop, and both seams.
constexpr int kLiveFrames = 2 * static_cast<int>(calderix::sim::ThermalScene::kLoopFrames) + 1;

// Runs one live camera on the calling thread until its sink has enough frames. The script is set
// before the client is created.
void runLiveCamera(LiveRun& run) {
    calderix::sim::scriptNextConnection(live());
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        run.audio, run.video, MxPEG_ImageMode_BGRA, nullptr, run.listener);
    client->setUrl("http://camera.local/control/eventstream.jpg");
    client->start();
    // Counts frames received rather than iterations made, so an iteration without a frame does no
    // harm. The loop has no other end, so the script must be one that keeps sending.
    while (run.video->frames.size() < static_cast<std::size_t>(kLiveFrames)) {
        client->runIteration();
    }
    client->stop(false);
}

// One number that can be compared and ordered: {5, 6} becomes 5000006. The seconds are widened
// first because a present-day time in microseconds does not fit in 32 bits.
std::int64_t microseconds(const ie::MxPEG::MxPEG_Time& t) {
    return std::int64_t{t.seconds} * 1000000 + t.microseconds;
}

// Uses the system clock, not a steady one, because the frames' time stamps are compared with it as
// times of day.
std::int64_t wallClock() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs four cameras in parallel and compares their frames afterwards. The two readings of the wall
// clock enclose all the threads, so each stamp must lie between them.
TEST(Simulator, LiveCamerasAtOnceSendDistinctFramesOfOneSharedLoopWithFreshTimeStamps) {
    constexpr std::size_t kCameras = 4;
    // Default construction gives each element its own sinks; copies of one LiveRun would share
    // them. The vector must not grow while the threads run, since each holds a reference to its
    // element.
    std::vector<LiveRun> runs(kCameras);
    const std::int64_t before = wallClock();
    std::vector<std::thread> threads;
    for (LiveRun& run : runs) {
        threads.emplace_back([&run] { runLiveCamera(run); });
    }
    for (std::thread& thread : threads) {
        // The frames are plain vectors without a lock, so they are read only after all threads
        // have ended.
        thread.join();
    }
    const std::int64_t after = wallClock();
    for (std::size_t c = 0; c < kCameras; ++c) {
        SCOPED_TRACE("camera " + std::to_string(c));
        const std::vector<LiveFrame>& frames = runs[c].video->frames;
        // Stops the test on a wrong count. Camera 0 is checked first, so indexing its frames with
        // i is within bounds for the cameras after it.
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kLiveFrames));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            EXPECT_TRUE(frames[i].differsFromPrevious);
            EXPECT_EQ(frames[i].recordTime, static_cast<std::int32_t>(i + 1));
            // The wall clock as the frame leaves the camera.
            EXPECT_GE(microseconds(frames[i].timestamp), before);
            EXPECT_LE(microseconds(frames[i].timestamp), after);
            // The fraction must stay below a full second. The sum made by microseconds() would
            // hide a stamp such as {4, 1000006}, which equals {5, 6} there.
            EXPECT_GE(frames[i].timestamp.microseconds, 0);
            EXPECT_LT(frames[i].timestamp.microseconds, 1000000);
            if (i > 0) {
                // Strictly later, so two frames may not share a stamp even at 1000 frames a
                // second.
                EXPECT_GT(microseconds(frames[i].timestamp), microseconds(frames[i - 1].timestamp));
            }
            // The same frame of the loop, not a copy of it, for every camera.
            EXPECT_EQ(frames[i].pixelData, runs[0].video->frames[i].pixelData);
        }
        // One audio frame for every ten video frames, rounded down: 25 video frames would bring 2.
        EXPECT_EQ(runs[c].audio->frames, kLiveFrames / 10);
        // The whole list is compared, so a second announcement or a message at another frame would
        // fail. The motion message carries number 1 and arrives once the sink has 100 frames.
        EXPECT_EQ(runs[c].listener->messages,
                  (std::vector<std::string>{"after 0 frames: 0: Calderix simulated camera: the frames are synthetic, "
                                            "no real camera is connected",
                                            "after 100 frames: 1: motion detected in zone 1"}));
    }
}

// Frames made one at a time, for code that hands them to a sink itself.
TEST(SimulatorFrame, HasPixelsOfItsOwnAsAScriptedCamerasFrameHas) {
    // The numbers are all different where they could be mixed up, so a swap of width and height or
    // of seconds and microseconds would show.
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
        // The pattern of generated pixels: byte 0 is 3, byte 1 is 10 and byte 23 is 164. Past byte
        // 36 the cast to unsigned char would wrap it.
        expected.push_back(static_cast<unsigned char>(i * 7 + 3));
    }
    const unsigned char* const pixels = frame->pixelData();
    EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 24), expected);
    // Asking again gives the same buffer, not a new one.
    EXPECT_EQ(frame->pixelData(), pixels);
    // The spec names no sensors, and an absent sensor is a null pointer, which callers must check
    // for.
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kLeftSensor), nullptr);
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kRightSensor), nullptr);
}

TEST(SimulatorFrame, GivenPixelsAreItsOwnWhateverItsBufferSizeSays) {
    unsigned char pixels[4] = {1, 2, 3, 4};
    FrameSpec spec;
    // The largest 64-bit value. It can only be reported, not allocated or copied, so it shows that
    // given pixels are used as they are.
    spec.bufferSize = 18446744073709551615ULL;
    SensorSpec right;
    right.width = 6;
    spec.right = right;
    const auto frame = calderix::sim::makeFrame(spec, pixels);
    // The very pointer given, not a copy, so the array has to outlive the frame.
    EXPECT_EQ(frame->pixelData(), pixels);
    EXPECT_EQ(frame->bufferSize(), 18446744073709551615ULL);
    // Its sensors are as its FrameSpec says.
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kLeftSensor), nullptr);
    ASSERT_NE(frame->thermalRawData(ie::MxPEG::kRightSensor), nullptr);
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kRightSensor)->width(), 6u);
    FrameSpec sized;
    sized.width = 5;
    sized.height = 3;
    // The size is worked out from the spec, 5 × 3 × 4 = 60, although the array given has 4 bytes.
    // The frame does not check one against the other, so a reader must not rely on the size here.
    EXPECT_EQ(calderix::sim::makeFrame(sized, pixels)->bufferSize(), 60u);
}

TEST(SimulatorFrame, CountsItsDestructionInTheRecordGiven) {
    // Shared between the frames and the test, so the counts can still be read after the frames are
    // gone.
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

TEST(SimulatorFrame, CarriesTheSensorsOfItsFrameSpec) {
    FrameSpec spec;
    SensorSpec left;
    left.width = 3;
    left.height = 2;
    // The factor 100 keeps the axes apart: (2, 1) gives 201, while the swapped (1, 2) would give
    // 102.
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
    // A sensor number other than the two known ones gives null instead of failing.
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

// One question for a temperature, the value it must return, and how many stray asks it must leave
// in the record.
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
    // The value is never 0 inside the 4 by 3 map, the smallest being 1 at (0, 0). A 0 can
    // therefore come only from an ask outside it.
    sensor.temperature = [](std::uint32_t x, std::uint32_t y) { return static_cast<float>(1 + 10 * x + y); };
    spec.right = sensor;
    const auto frame = calderix::sim::makeFrame(spec, nullptr, record);
    // The value is checked as well as the count, since a stray ask still returns something and
    // does not throw.
    EXPECT_EQ(frame->thermalRawData(ie::MxPEG::kRightSensor)->temperatureAt(c.x, c.y, c.mode), c.value);
    EXPECT_EQ(record->strayTemperatureAsks, c.strays);
}

// Columns run from 0 to 3 and rows from 0 to 2, so 4 and 3 are the first ones outside. Another
// mode inside the map counts as stray but still gives the value, 1 + 10 + 1 = 12. An ask that is
// wrong in both place and mode counts once.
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

// Turns the outcome of pixelData into text so that one comparison covers both the type and its
// details. Any other exception passes through and fails the test.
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
    // The frame is a temporary that lives to the end of the full expression, so it is still there
    // while pixelData is called.
    EXPECT_EQ(whatPixelDataThrows(*calderix::sim::makeFrame(spec)), GetParam().thrown);
    // The planned failure comes first even when the caller supplied pixels that could have been
    // returned.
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
    // Never calls pixelData, which would throw for the frame in the test below. The frame is
    // destroyed on return.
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
    // The listener needs a sink to refer to. This one is never given to the client, and it is
    // declared before the client so that it outlives it.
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
    // The record still names the frame's buffer, so a test can find the pixels of a frame whose
    // pixelData throws.
    ASSERT_EQ(record.pixelBuffers.size(), 1u);
    EXPECT_NE(record.pixelBuffers[0], nullptr);
}

// Fault plans, driven through the SDK on the virtual clock. Each connection
// is written as a trace: F for a frame (F+µs when it came that late after
// its time stamp), R for a rejected login, A for an aborted connection, a
// dot after each runIteration, and !text for what ended the connection
// (start!text when start() threw).
using calderix::sim::Fault;
using calderix::sim::FaultKind;
using calderix::sim::FaultPlan;
using calderix::sim::FaultTiming;

// Writes one F per frame, with its lateness measured on the simulator's clock. It appends to the
// caller's string, which must outlive it.
class TraceSink : public ie::MxPEG::MxPEG_SinkVideo {
public:
    explicit TraceSink(std::string& trace) : trace_(trace) {}
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image> frame) override {
        const ie::MxPEG::MxPEG_Time stamp = frame->timestamp();
        // Rounds instead of cutting off: a clock of 0.3 s held as a double can come out just under
        // 300000 µs, and cutting it would give a lateness of -1 for a frame that is on time.
        const std::int64_t late = std::llround(calderix::sim::clockSeconds() * 1e6) -
                                  (std::int64_t{stamp.seconds} * 1000000 + stamp.microseconds);
        trace_ += late == 0 ? "F" : "F+" + std::to_string(late);
        return 1;
    }

private:
    std::string& trace_;
};

// Supplies a fixed login and adds a letter to the trace when the camera turns it down or aborts.
// It shares the string with TraceSink, so frames and these events appear in the order they
// happened.
class TraceAuthorization : public ie::MxPEG::MxPEG_AuthorizationHandler {
public:
    explicit TraceAuthorization(std::string& trace) : trace_(trace) {}
    bool writeUserName(char* buffer, std::uint64_t) override {
        std::strcpy(buffer, "admin");
        return true;
    }
    bool writePassword(char* buffer, std::uint64_t) override {
        std::strcpy(buffer, "secret");
        return true;
    }
    bool queryFlagA() override { return true; }
    void logAuthenticationFailed() override { trace_ += 'R'; }
    void logConnectionAborted() override { trace_ += 'A'; }
    std::int32_t queryNumber() override { return 3; }
    bool queryFlagB() override { return false; }

private:
    std::string& trace_;
};

class QuietListener : public ie::MxPEG::MxPEG_EventNotificationListener {
public:
    void logMessage(std::int32_t, const char*) override {}
};

// One connection to `host` at 10 frames a second, for `iterations` calls
// of runIteration at most.
std::string traceConnection(const std::string& host, int iterations, Script script = live()) {
    // Replaces the rate of whatever script was passed, so a period is 0.1 s in each trace and
    // fault times can be counted off in frames.
    script.framesPerSecond = 10.0;
    calderix::sim::scriptNextConnection(script);
    // Declared before the client, so it is destroyed after it; the sink and the handler write to
    // it by reference.
    std::string trace;
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        std::make_shared<CountingAudio>(), std::make_shared<TraceSink>(trace), MxPEG_ImageMode_BGRA,
        std::make_shared<TraceAuthorization>(trace), std::make_shared<QuietListener>());
    // The host in the address decides which plan and which clock apply to the connection.
    client->setUrl(("http://" + host + "/control/eventstream.jpg").c_str());
    try {
        client->start();
    } catch (const std::runtime_error& e) {
        // A connection that did not start is not stopped; the client is simply destroyed on
        // return.
        return trace + "start!" + e.what();
    }
    try {
        for (int i = 0; i < iterations; ++i) {
            client->runIteration();
            // The dot is added only when runIteration returns. An iteration that throws leaves no
            // dot, so "F.F.!" means two full iterations and a third that failed.
            trace += '.';
        }
    } catch (const std::runtime_error& e) {
        trace += std::string("!") + e.what();
    }
    // Also reached after a dropped connection, so stop() is called on each connection whose
    // start() succeeded.
    client->stop(false);
    return trace;
}

// Each test on the virtual clock, with no plan or host from before.
class VirtualClock : public ::testing::Test {
protected:
    // Switching to the virtual clock sets it to 0, and forgetting the cameras removes the plans
    // and first-connection times of earlier tests. Without both, fault times would depend on the
    // order the tests run in.
    void SetUp() override {
        calderix::sim::useVirtualClock(true);
        calderix::sim::forgetCameras();
    }
    // Puts the real clock back for tests outside this fixture, such as those that compare stamps
    // with the time of day.
    void TearDown() override {
        calderix::sim::forgetCameras();
        calderix::sim::useVirtualClock(false);
    }
    // Keeps the variable unset for the whole test, since members are built before SetUp and
    // destroyed after TearDown. A test that wants a plan from the environment sets it with an
    // object of its own.
    const calderix::test::ScopedEnvironment noPlan{calderix::sim::kFaultsVariable, std::nullopt};
};

// One connection of a case: the seconds the clock moves on before it, its
// iterations at most, and its trace.
struct Step {
    double advance;
    int iterations;
    std::string trace;
};

// A plan and the connections made under it in turn. The steps are not independent: the clock and
// the host's history run on from one to the next.
struct PlanCase : calderix::test::NamedCase {
    std::string plan;
    std::vector<Step> steps;
};

// VirtualClock is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FaultPlans : public VirtualClock, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(FaultPlans, StrikeTheConnectionsOfTheirHostOnItsClock) {
    const PlanCase& c = GetParam();
    // Set once, before the first connection, so the steps show how one plan carries over from
    // connection to connection.
    calderix::sim::setFaultPlan("camera.local", calderix::sim::parseFaultPlan(c.plan));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        calderix::sim::advanceClock(c.steps[i].advance);
        EXPECT_EQ(traceConnection("camera.local", c.steps[i].iterations), c.steps[i].trace);
    }
}

// Endings of the two messages of a refuse fault. This one is thrown by runIteration on the open
// connection, the next one by start() on a new connection.
const std::string kRestarts = ": the camera restarts, the connection dropped";
const std::string kRefuses = ": the camera refuses connections while it restarts";

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultPlans,
    ::testing::Values(
        PlanCase{{"none"}, "", {{0, 3, "F.F.F."}}},
        // Once, then never again: the reconnection streams.
        PlanCase{{"dropOnce"},
                 "drop@0.3",
                 {{0, 5, "F.F.F.!simulated fault drop@0.3: the connection dropped"}, {0, 2, "F.F."}}},
        // The plan goes on across connections: the second drops at 0.5 s,
        // the third, which starts at that very time, at 0.75 s.
        PlanCase{{"dropEvery"},
                 "drop/0.25",
                 {{0, 5, "F.F.F.!simulated fault drop/0.25: the connection dropped"},
                  {0, 5, "F.F.!simulated fault drop/0.25: the connection dropped"},
                  {0, 5, "F.F.F.!simulated fault drop/0.25: the connection dropped"}}},
        // Counted in frames: every connection after its own.
        PlanCase{{"dropAfterFrames"},
                 "drop#2",
                 {{0, 5, "F.F.!simulated fault drop#2: the connection dropped"},
                  {0, 5, "F.F.!simulated fault drop#2: the connection dropped"}}},
        PlanCase{{"dropAtTheStart"}, "drop@0", {{0, 2, "!simulated fault drop@0: the connection dropped"}}},
        PlanCase{{"abort"}, "abort@0.2", {{0, 5, "F.F.A..."}, {0, 2, "F.F."}}},
        PlanCase{{"abortAfterFrames"}, "abort#1", {{0, 3, "F.A.."}, {0, 3, "F.A.."}}},
        // Connected, no frames from 0.2 s to 0.5 s, then frames again.
        PlanCase{{"stall"}, "stall@0.2+0.3", {{0, 8, "F.F....F.F.F."}}},
        // A new connection gets frames while the old one stalls.
        PlanCase{{"stallThenReconnect"}, "stall@0.1+10", {{0, 3, "F..."}, {0, 2, "F.F."}}},
        PlanCase{{"stallAfterFrames"}, "stall#2+0.2", {{0, 6, "F.F...F.F."}, {0, 3, "F.F.."}}},
        // A restart at 0.2 s for 1 s: the open connection drops, new ones
        // fail at start until 1.2 s.
        PlanCase{{"refuse"},
                 "refuse@0.2+1",
                 {{0, 5, "F.F.!simulated fault refuse@0.2+1" + kRestarts},
                  {0, 1, "start!simulated fault refuse@0.2+1" + kRefuses},
                  {0.9, 1, "start!simulated fault refuse@0.2+1" + kRefuses},
                  {0.1, 2, "F.F."}}},
        PlanCase{{"refuseAtTheStart"},
                 "refuse@0+0.5",
                 {{0, 1, "start!simulated fault refuse@0+0.5" + kRefuses}, {0.5, 1, "F."}}},
        PlanCase{{"refuseAfterFrames"},
                 "refuse#1+0.5",
                 {{0, 3, "F.!simulated fault refuse#1+0.5" + kRestarts},
                  {0.4, 1, "start!simulated fault refuse#1+0.5" + kRefuses},
                  {0.1, 3, "F.!simulated fault refuse#1+0.5" + kRestarts}}},
        // The password changes at 0.2 s: the open connection hears of it,
        // every later login is rejected.
        PlanCase{{"login"}, "login@0.2", {{0, 5, "F.F.R..."}, {0, 2, "R.."}, {5, 1, "R."}}},
        PlanCase{{"loginAtTheStart"}, "login@0", {{0, 2, "R.."}, {0, 1, "R."}}},
        // Late from 1.1 s to 2.1 s by 0 to 0.3 s each, drawn from the seed;
        // a connection that starts in that time gets late frames too, one
        // after it on-time frames.
        PlanCase{{"late"},
                 "late@1.1+1,seed=5",
                 {{0, 1, "F."}, {1, 3, "F.F+97221.F+182174."}, {0, 2, "F+280401.F+275769."}, {1, 2, "F.F."}}},
        // Random times from the seed.
        PlanCase{{"dropAtRandom"},
                 "drop~0.3,seed=1",
                 {{0, 9, "F.!simulated fault drop~0.3: the connection dropped"},
                  {0, 9, "F.F.F.F.!simulated fault drop~0.3: the connection dropped"},
                  {0, 9, "F.F.!simulated fault drop~0.3: the connection dropped"}}},
        // Faults of one plan, each in its turn.
        PlanCase{{"several"},
                 "stall@0.1+0.2,drop@0.4",
                 {{0, 9, "F...F.!simulated fault drop@0.4: the connection dropped"}}}),
    calderix::test::CaseName());

// A camera that fell behind (here: the clock moved on a second between two
// iterations) sends the frame that was due and the next at once, then one a
// period, rather than all it missed at once.
TEST_F(VirtualClock, ACameraThatFellBehindDoesNotBurst) {
    Script script = live();
    script.framesPerSecond = 10.0;
    calderix::sim::scriptNextConnection(script);
    std::string trace;
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        std::make_shared<CountingAudio>(), std::make_shared<TraceSink>(trace), MxPEG_ImageMode_BGRA, nullptr,
        std::make_shared<QuietListener>());
    client->setUrl("http://camera.local/control/eventstream.jpg");
    client->start();
    client->runIteration();
    // The next frame was due at 0.1 s, so by now nine more periods have gone by unserved.
    calderix::sim::advanceClock(1);
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        client->runIteration();
        // The trace alone cannot show a burst, so the time of each frame is kept as well.
        times.push_back(calderix::sim::clockSeconds());
    }
    client->stop(false);
    // No F carries a lateness: the frames are stamped when they are sent, not with the time they
    // had been due.
    EXPECT_EQ(trace, "FFFF");
    EXPECT_EQ(times, (std::vector<double>{1.0, 1.0, 1.1}));
}

// The same plan and seed strike at the same times; another seed elsewhere.
TEST_F(VirtualClock, AFaultPlanIsReproducibleFromItsSeed) {
    // Each run has to begin alike, with no cameras known and the clock at 0. Otherwise a second
    // run of the same plan would start later on the host's clock and could differ for that reason.
    const auto run = [](const std::string& plan) {
        calderix::sim::forgetCameras();
        calderix::sim::useVirtualClock(true);
        calderix::sim::setFaultPlan("camera.local", calderix::sim::parseFaultPlan(plan));
        std::string traces;
        for (int i = 0; i < 6; ++i) {
            // Six connections of up to 30 iterations give the random times enough room to differ
            // between seeds.
            traces += traceConnection("camera.local", 30) + "\n";
        }
        return traces;
    };
    const std::string first = run("drop~0.5,late/1+0.5,seed=11");
    EXPECT_EQ(run("drop~0.5,late/1+0.5,seed=11"), first);
    EXPECT_NE(run("drop~0.5,late/1+0.5,seed=12"), first);
    // Leaving the seed out is the same as seed 0, which describeFaultPlan also omits.
    EXPECT_NE(run("drop~0.5,late/1+0.5"), first);
    // Each random fault of a plan draws its own times.
    EXPECT_NE(run("drop~0.5,seed=11"), run("abort@100,drop~0.5,seed=11"));
}

// A host's clock starts at its own first connection.
TEST_F(VirtualClock, EachHostHasAClockOfItsOwn) {
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, "drop@0.2");
    EXPECT_EQ(traceConnection("first.local", 1), "F.");
    // Sets the two hosts apart: second.local first connects after this, yet its drop comes 0.2 s
    // into its own connection.
    calderix::sim::advanceClock(10);
    EXPECT_EQ(traceConnection("second.local", 3), "F.F.!simulated fault drop@0.2: the connection dropped");
    // The drop of first.local fell due while no connection was open. It is over by now and does
    // not strike the next connection.
    EXPECT_EQ(traceConnection("first.local", 3), "F.F.F.");
    // Forgotten, a host starts afresh.
    calderix::sim::forgetCameras();
    EXPECT_EQ(traceConnection("first.local", 3), "F.F.!simulated fault drop@0.2: the connection dropped");
}

struct EnvironmentCase : calderix::test::NamedCase {
    std::string value;
    std::string host;
    std::string trace;
};

class EnvironmentPlan : public VirtualClock, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(EnvironmentPlan, GivesEveryLiveCameraItsPlan) {
    // Takes effect over the unset variable of the fixture, which was put in place before the test
    // body began.
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, GetParam().value);
    EXPECT_EQ(traceConnection(GetParam().host, 4), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentPlan,
    ::testing::Values(
        EnvironmentCase{{"drop"}, "drop@0.2", "camera.local", "F.F.!simulated fault drop@0.2: the connection dropped"},
        EnvironmentCase{{"several"}, "stall@0.1+0.1, drop/0.3", "camera.local",
                        "F..F.!simulated fault drop/0.3: the connection dropped"},
        EnvironmentCase{{"empty"}, "", "camera.local", "F.F.F.F."},
        EnvironmentCase{{"blank"}, "  ", "camera.local", "F.F.F.F."},
        EnvironmentCase{{"malformed"}, "drop/4,stall@10", "camera.local",
                        "start!CALDERIX_SIM_FAULTS: \"stall@10\": a stall needs a duration (stall@10+D)"},
        // A reserved host keeps its own plan.
        EnvironmentCase{{"reservedHost"}, "drop@0.1", "fail.invalid",
                        "F.F.F.!simulated fault drop#3 of fail.invalid: the connection dropped"}),
    calderix::test::CaseName());

TEST_F(VirtualClock, TheEnvironmentIsReadAtEachConnection) {
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, "drop#1");
    EXPECT_EQ(traceConnection("camera.local", 3), "F.!simulated fault drop#1: the connection dropped");
    // The same host follows the new value at its next connection, without being forgotten first.
    plan.set("abort#2");
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.A.");
    plan.set(std::nullopt);
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.F.");
}

// A plan set for a host comes before the environment's, for that host alone.
TEST_F(VirtualClock, APlanGivenForAHostTakesThePlaceOfTheEnvironments) {
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, "drop#1");
    calderix::sim::setFaultPlan("camera.local", calderix::sim::parseFaultPlan("abort#2"));
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.A.");
    EXPECT_EQ(traceConnection("other.local", 3), "F.!simulated fault drop#1: the connection dropped");
    // An empty plan: no faults at all.
    calderix::sim::setFaultPlan("camera.local", FaultPlan{});
    // An empty plan is still a plan and keeps the environment's away. Clearing it, as below, is
    // what lets the environment's apply again.
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.F.");
    calderix::sim::clearFaultPlan("camera.local");
    EXPECT_EQ(traceConnection("camera.local", 3), "F.!simulated fault drop#1: the connection dropped");
}

TEST_F(VirtualClock, AScriptedCameraTakesNoPlan) {
    // The entry "jam" is malformed and would make a live camera's start() throw. The trace shows
    // that the variable is not even consulted here.
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, "drop@0,jam");
    Script script = scripted(false);
    // Adding a copy of the vector's own first element is allowed: push_back has to cope with a
    // reference into the same vector.
    script.iterations.push_back(script.iterations.front());
    // The host is a reserved one, which has no effect either. Both frames carry the same stamp and
    // neither shows a lateness, so playing a script does not move the virtual clock.
    EXPECT_EQ(traceConnection("fail.invalid", 2, script), "F.F.");
}

struct ReservedCase : calderix::test::NamedCase {
    const char* host;
    std::string trace;
};

class ReservedHost : public VirtualClock, public ::testing::WithParamInterface<ReservedCase> {};

// Connects twice without forgetting the host, so the second trace shows that the fault strikes
// again and is not used up.
TEST_P(ReservedHost, MisbehavesAtOnceAndEveryTime) {
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        EXPECT_EQ(traceConnection(GetParam().host, 5), GetParam().trace);
    }
}

// A reserved name counts only as the whole host name: "fail.invalid.example" streams normally. The
// silent host accepts the connection and the iterations, but no frame comes.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ReservedHost,
    ::testing::Values(
        ReservedCase{{"reject"}, "reject.invalid", "R....."},
        ReservedCase{{"fail"}, "fail.invalid", "F.F.F.!simulated fault drop#3 of fail.invalid: the connection dropped"},
        ReservedCase{{"silent"}, "silent.invalid", "....."},
        ReservedCase{{"abort"}, "abort.invalid", "F.F.F.A.."},
        ReservedCase{{"refuse"}, "refuse.invalid",
                     "start!simulated fault refuse@0+inf of refuse.invalid" + kRefuses},
        ReservedCase{{"ordinary"}, "camera.invalid", "F.F.F.F.F."},
        ReservedCase{{"nearlyReserved"}, "fail.invalid.example", "F.F.F.F.F."}),
    calderix::test::CaseName());

TEST_F(VirtualClock, TheLateHostsFramesAreAllLateAndUneven) {
    const std::string trace = traceConnection("late.invalid", 40);
    // Matches one iteration with one frame. The second group holds the lateness in microseconds
    // and stays unmatched for a frame that is on time.
    const std::regex frame("F(\\+([0-9]+))?\\.");
    int frames = 0;
    std::set<std::string> distinct;
    for (std::sregex_iterator it(trace.begin(), trace.end(), frame), end; it != end; ++it) {
        ++frames;
        // Within three frame periods (0.3 s at 10 frames a second).
        if ((*it)[2].matched) {
            EXPECT_LT(std::stol((*it)[2].str()), 300000);
        }
        // An unmatched group gives an empty string, so all frames that are on time together count
        // as one value.
        distinct.insert((*it)[2].str());
    }
    // As many matches as iterations: lateness delays frames but loses none.
    EXPECT_EQ(frames, 40) << trace;
    EXPECT_GT(distinct.size(), 20u) << trace;
}

struct TextCase : calderix::test::NamedCase {
    std::string text;
    std::string described;
};

class FaultPlanText : public ::testing::TestWithParam<TextCase> {};

// Checks the parser and the writer together. Where the text differs from what comes back, the
// second field shows the standard form.
TEST_P(FaultPlanText, IsReadAndWrittenBack) {
    EXPECT_EQ(calderix::sim::describeFaultPlan(calderix::sim::parseFaultPlan(GetParam().text)), GetParam().described);
}

// In the standard form spaces go, 0.50 becomes 0.5, the seed moves to the end and a seed of 0 is
// left out. The limits survive unchanged: nine decimals, 999999999 seconds and the largest 64-bit
// seed.
INSTANTIATE_TEST_SUITE_P(
    Plans, FaultPlanText,
    ::testing::Values(TextCase{{"example"}, "drop/4,stall@10+30,refuse@20+3", "drop/4,stall@10+30,refuse@20+3"},
                      TextCase{{"everyKindAndTiming"}, "abort~2,late#5+0.25,login@7,seed=9",
                               "abort~2,late#5+0.25,login@7,seed=9"},
                      TextCase{{"spacesAndDecimals"}, " drop@0.50 , stall/1.000000001+inf ",
                               "drop@0.5,stall/1.000000001+inf"},
                      TextCase{{"seedFirst"}, "seed=18446744073709551615,drop#0",
                               "drop#0,seed=18446744073709551615"},
                      TextCase{{"seedZero"}, "seed=0,login@0", "login@0"},
                      TextCase{{"onlyASeed"}, "seed=3", "seed=3"},
                      TextCase{{"longest"}, "refuse@999999999+999999999", "refuse@999999999+999999999"},
                      TextCase{{"empty"}, "", ""}),
    calderix::test::CaseName());

// May share the name of the parameterized suite above, because that one is registered with its
// prefix, as Plans/FaultPlanText.
TEST(FaultPlanText, GivesEachFaultItsKindTimingAndTimes) {
    const FaultPlan plan = calderix::sim::parseFaultPlan("stall/2.5+0.75,drop#12,seed=4");
    // An ASSERT, since the lines below index both faults.
    ASSERT_EQ(plan.faults.size(), 2u);
    EXPECT_EQ(plan.faults[0].kind, FaultKind::Stall);
    EXPECT_EQ(plan.faults[0].timing, FaultTiming::Every);
    // 2.5 and 0.75 have exact binary forms, so comparing for equality is sound.
    EXPECT_EQ(plan.faults[0].seconds, 2.5);
    EXPECT_EQ(plan.faults[0].duration, 0.75);
    EXPECT_EQ(plan.faults[1].kind, FaultKind::Drop);
    EXPECT_EQ(plan.faults[1].timing, FaultTiming::Frames);
    EXPECT_EQ(plan.faults[1].frames, 12);
    // A fault written without + has duration 0, which for a drop is the only valid value.
    EXPECT_EQ(plan.faults[1].duration, 0.0);
    EXPECT_EQ(plan.seed, 4u);
    EXPECT_TRUE(std::isinf(calderix::sim::parseFaultPlan("late~1+inf").faults[0].duration));
}

struct MalformedCase : calderix::test::NamedCase {
    std::string text;
    std::string message;
};

class MalformedPlan : public ::testing::TestWithParam<MalformedCase> {};

// Returns the parser's message, or "accepted" when it raises nothing. An exception of another type
// is not caught and fails the test.
std::string refusal(const std::string& text) {
    try {
        calderix::sim::parseFaultPlan(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST_P(MalformedPlan, IsRefusedNamingTheEntry) {
    EXPECT_EQ(refusal(GetParam().text), GetParam().message);
}

// Ends with a closing bracket that the duration cases below cut off, to add ", or inf)": a
// duration may be endless, a time may not.
const std::string kSeconds = "is not a number of seconds (such as 4 or 0.25, below 1000000000)";

// Empty entries are counted from 1 and have no text to quote, while the other messages quote the
// entry as written. The kind is checked before the time, so "@4" fails for its kind. Numbers are
// plain decimals with at most nine places: signs, exponents, a bare point and units are refused.
// The limits are exclusive for seconds, at 1000000000, and inclusive for frames, at 999999999.
INSTANTIATE_TEST_SUITE_P(
    Entries, MalformedPlan,
    ::testing::Values(
        MalformedCase{{"emptyEntry"}, "drop@4,,stall@1+2", "entry 2 is empty"},
        MalformedCase{{"trailingComma"}, "drop@4,", "entry 2 is empty"},
        MalformedCase{{"blankEntry"}, " , drop@4", "entry 1 is empty"},
        MalformedCase{{"unknownKind"}, "drop@1,jam@4", "\"jam@4\": unknown kind \"jam\" (drop, abort, stall, refuse, late or login)"},
        MalformedCase{{"noKind"}, "@4", "\"@4\": unknown kind \"\" (drop, abort, stall, refuse, late or login)"},
        MalformedCase{{"upperCase"}, "DROP@4", "\"DROP@4\": unknown kind \"DROP\" (drop, abort, stall, refuse, late or login)"},
        MalformedCase{{"noTime"}, "drop", "\"drop\": no time (drop@T, drop/P, drop~P or drop#N)"},
        MalformedCase{{"onlyADuration"}, "stall+4", "\"stall+4\": no time (stall@T, stall/P, stall~P or stall#N)"},
        MalformedCase{{"equalsSign"}, "drop=4", "\"drop=4\": no time (drop@T, drop/P, drop~P or drop#N)"},
        MalformedCase{{"emptyTime"}, "drop@", "\"drop@\": \"\" " + kSeconds},
        MalformedCase{{"word"}, "drop@x", "\"drop@x\": \"x\" " + kSeconds},
        MalformedCase{{"negative"}, "drop@-1", "\"drop@-1\": \"-1\" " + kSeconds},
        MalformedCase{{"trailingText"}, "drop@4s", "\"drop@4s\": \"4s\" " + kSeconds},
        MalformedCase{{"pointAlone"}, "drop@4.", "\"drop@4.\": \"4.\" " + kSeconds},
        MalformedCase{{"noWholePart"}, "drop@.5", "\"drop@.5\": \".5\" " + kSeconds},
        MalformedCase{{"exponent"}, "drop@1e3", "\"drop@1e3\": \"1e3\" " + kSeconds},
        MalformedCase{{"tenDecimals"}, "drop@1.0000000001", "\"drop@1.0000000001\": \"1.0000000001\" " + kSeconds},
        MalformedCase{{"tooLong"}, "drop@1000000000", "\"drop@1000000000\": \"1000000000\" " + kSeconds},
        MalformedCase{{"twoTimes"}, "drop@1@2", "\"drop@1@2\": \"1@2\" " + kSeconds},
        MalformedCase{{"periodZero"}, "drop/0", "\"drop/0\": the period must be above 0"},
        MalformedCase{{"randomPeriodZero"}, "abort~0.000", "\"abort~0.000\": the period must be above 0"},
        MalformedCase{{"frameWord"}, "drop#x", "\"drop#x\": \"x\" is not a whole number of frames (at most 999999999)"},
        MalformedCase{{"frameFraction"}, "drop#1.5",
                      "\"drop#1.5\": \"1.5\" is not a whole number of frames (at most 999999999)"},
        MalformedCase{{"tooManyFrames"}, "drop#1000000000",
                      "\"drop#1000000000\": \"1000000000\" is not a whole number of frames (at most 999999999)"},
        MalformedCase{{"dropDuration"}, "drop@4+2", "\"drop@4+2\": a drop has no duration"},
        MalformedCase{{"abortDuration"}, "abort/4+2", "\"abort/4+2\": a abort has no duration"},
        MalformedCase{{"loginDuration"}, "login#4+inf", "\"login#4+inf\": a login has no duration"},
        MalformedCase{{"stallWithoutDuration"}, "stall@10", "\"stall@10\": a stall needs a duration (stall@10+D)"},
        MalformedCase{{"refuseWithoutDuration"}, "refuse/10", "\"refuse/10\": a refuse needs a duration (refuse/10+D)"},
        MalformedCase{{"lateWithoutDuration"}, "late~1", "\"late~1\": a late needs a duration (late~1+D)"},
        MalformedCase{{"durationZero"}, "stall@10+0", "\"stall@10+0\": the duration must be above 0"},
        MalformedCase{{"durationEmpty"}, "stall@10+", "\"stall@10+\": \"\" " + kSeconds.substr(0, kSeconds.size() - 1) + ", or inf)"},
        MalformedCase{{"durationWord"}, "late@1+soon", "\"late@1+soon\": \"soon\" " + kSeconds.substr(0, kSeconds.size() - 1) + ", or inf)"},
        MalformedCase{{"seedWord"}, "seed=x", "\"seed=x\": the seed must be a whole number from 0 to 18446744073709551615"},
        MalformedCase{{"seedEmpty"}, "seed=", "\"seed=\": the seed must be a whole number from 0 to 18446744073709551615"},
        MalformedCase{{"seedTooLarge"}, "seed=18446744073709551616",
                      "\"seed=18446744073709551616\": the seed must be a whole number from 0 to 18446744073709551615"},
        MalformedCase{{"seedNegative"}, "seed=-1", "\"seed=-1\": the seed must be a whole number from 0 to 18446744073709551615"},
        MalformedCase{{"secondSeed"}, "seed=1,drop@4,seed=2", "\"seed=2\": a second seed"},
        MalformedCase{{"seedWithoutEquals"}, "seed@4", "\"seed@4\": the seed is given as seed=N"}),
    calderix::test::CaseName());

struct BadFaultCase : calderix::test::NamedCase {
    Fault fault;
    std::string message;
};

class BadFault : public ::testing::TestWithParam<BadFaultCase> {};

// Faults built in code skip the text parser, so setFaultPlan has to check the same limits itself
// and report them with the same exception type.
TEST_P(BadFault, IsRefusedWhenAPlanIsSet) {
    std::string message = "accepted";
    try {
        // The fault under test comes second, behind a default one that has to be valid. This shows
        // that the check goes on past the first fault.
        calderix::sim::setFaultPlan("bad.local", FaultPlan{{Fault{}, GetParam().fault}, 0});
    } catch (const std::invalid_argument& e) {
        message = e.what();
    }
    EXPECT_EQ(message, GetParam().message);
    // The accepted cases really do set a plan for this host, and this suite has no fixture to
    // clear it.
    calderix::sim::forgetCameras();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The values in a Fault are kind, timing, seconds, frames and duration. A period of 1e-10 s is
// above 0 but below the nanosecond that can be written, so it reads as 0 and is refused. NaN is
// refused both as a time and as a duration, and infinity is accepted as a duration.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadFault,
    ::testing::Values(
        BadFaultCase{{"negativeTime"}, {FaultKind::Drop, FaultTiming::Once, -1, 0, 0},
                     "\"drop@-1\": the time must be at least 0 and below 1000000000 seconds"},
        BadFaultCase{{"notANumber"}, {FaultKind::Drop, FaultTiming::Once, kNaN, 0, 0},
                     "\"drop@nan\": the time must be at least 0 and below 1000000000 seconds"},
        BadFaultCase{{"tooLate"}, {FaultKind::Drop, FaultTiming::Every, 1e9, 0, 0},
                     "\"drop/1000000000\": the time must be at least 0 and below 1000000000 seconds"},
        BadFaultCase{{"periodZero"}, {FaultKind::Drop, FaultTiming::Random, 0, 0, 0},
                     "\"drop~0\": the period must be above 0"},
        BadFaultCase{{"periodBelowANanosecond"}, {FaultKind::Drop, FaultTiming::Every, 1e-10, 0, 0},
                     "\"drop/0\": the period must be above 0"},
        BadFaultCase{{"negativeFrames"}, {FaultKind::Drop, FaultTiming::Frames, 0, -1, 0},
                     "\"drop#-1\": the frames must be from 0 to 999999999"},
        BadFaultCase{{"tooManyFrames"}, {FaultKind::Drop, FaultTiming::Frames, 0, 1000000000, 0},
                     "\"drop#1000000000\": the frames must be from 0 to 999999999"},
        BadFaultCase{{"dropWithDuration"}, {FaultKind::Drop, FaultTiming::Once, 1, 0, 2},
                     "\"drop@1+2\": a drop has no duration"},
        BadFaultCase{{"stallWithoutDuration"}, {FaultKind::Stall, FaultTiming::Once, 1, 0, 0},
                     "\"stall@1+0\": the duration must be above 0"},
        BadFaultCase{{"negativeDuration"}, {FaultKind::Late, FaultTiming::Once, 1, 0, -2},
                     "\"late@1+-2\": the duration must be above 0"},
        BadFaultCase{{"durationNotANumber"}, {FaultKind::Refuse, FaultTiming::Once, 1, 0, kNaN},
                     "\"refuse@1+nan\": the duration must be above 0"},
        BadFaultCase{{"durationTooLong"}, {FaultKind::Refuse, FaultTiming::Once, 1, 0, 1e9},
                     "\"refuse@1+1000000000\": the duration must be below 1000000000 seconds, or inf"},
        BadFaultCase{{"mostFrames"}, {FaultKind::Drop, FaultTiming::Frames, 0, 999999999, 0}, "accepted"},
        BadFaultCase{{"durationForEver"}, {FaultKind::Refuse, FaultTiming::Once, 1, 0, kInf}, "accepted"},
        BadFaultCase{{"longest"}, {FaultKind::Stall, FaultTiming::Random, 999999999, 0, 999999999}, "accepted"}),
    calderix::test::CaseName());

// The same through the C functions, as a host in another language has them.
TEST_F(VirtualClock, TheCFunctionsSetAPlanAndDriveTheClock) {
    EXPECT_EQ(calderix_sim_clock_seconds(), 0.0);
    // 1.25 is exact in binary, so the clock can be compared for equality.
    calderix_sim_advance_clock(1.25);
    EXPECT_EQ(calderix_sim_clock_seconds(), 1.25);
    char message[200] = "untouched";
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "drop#2", message, sizeof message), 0);
    // On success the buffer is left as it was, so a caller must go by the return value and not by
    // the text.
    EXPECT_STREQ(message, "untouched");
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.!simulated fault drop#2: the connection dropped");

    // A malformed plan is not taken: the one before stays.
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "stall@1", message, sizeof message), 1);
    EXPECT_STREQ(message, "\"stall@1\": a stall needs a duration (stall@1+D)");
    // The plan counts frames, so it strikes this second connection after two frames of its own.
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.!simulated fault drop#2: the connection dropped");
    // Cut to the buffer, with its NUL; or not written at all.
    char cut[8];
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "jam", cut, sizeof cut), 1);
    // Eight bytes hold seven characters and the NUL: the quoted word, the colon and the space.
    EXPECT_STREQ(cut, "\"jam\": ");
    char one[1] = {'x'};
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "jam", one, sizeof one), 1);
    // With room for one byte, that byte is the NUL.
    EXPECT_EQ(one[0], '\0');
    char none[2] = "x";
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "jam", none, 0), 1);
    // A size of 0 leaves even a valid buffer alone. The call still returns 1, as it does for a
    // null buffer below.
    EXPECT_STREQ(none, "x");
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "jam", nullptr, 10), 1);

    // "": no faults, whatever the environment says; NULL: the environment's.
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, "abort#1");
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "", message, sizeof message), 0);
    EXPECT_EQ(traceConnection("camera.local", 2), "F.F.");
    EXPECT_EQ(calderix_sim_set_faults("camera.local", nullptr, message, sizeof message), 0);
    EXPECT_EQ(traceConnection("camera.local", 2), "F.A.");

    // Forgotten: the host's next connection is its first again.
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "drop@0.1", message, sizeof message), 0);
    // The plan is set, but this host first connected long before, so 0.1 s on its clock has
    // already passed and nothing drops.
    EXPECT_EQ(traceConnection("camera.local", 3), "F.F.F.");
    calderix_sim_forget_cameras();
    // Forgetting the cameras does not touch the environment, so a host without a plan still gets
    // abort#1.
    EXPECT_EQ(traceConnection("other.local", 2), "F.A.");
    EXPECT_EQ(calderix_sim_set_faults("camera.local", "drop@0.1", message, sizeof message), 0);
    // The plan had to be set again after forgetting. This connection now starts the host's clock:
    // one frame at 0, then the drop at 0.1 s.
    EXPECT_EQ(traceConnection("camera.local", 3), "F.!simulated fault drop@0.1: the connection dropped");
    EXPECT_EQ(calderix_sim_set_faults(nullptr, "drop@0.1", message, sizeof message), 0);

    calderix_sim_use_virtual_clock(0);
    const double real = calderix_sim_clock_seconds();
    calderix_sim_advance_clock(1000);
    // Advancing has no effect on the real clock. The difference is just the time these calls took,
    // far below the 1000 s asked for.
    EXPECT_LT(calderix_sim_clock_seconds() - real, 1000.0);
    calderix_sim_use_virtual_clock(1);
    // Going back to the virtual clock starts it at 0 again instead of at the 1.25 s and more it
    // had reached.
    EXPECT_EQ(calderix_sim_clock_seconds(), 0.0);
}

// What a host sent, through C: its first connection's time, its connections
// and their frames, counted on across connections; nothing for a host no
// connection reached, nor for a scripted camera's.
TEST_F(VirtualClock, TheCFunctionCountsWhatAHostSent) {
    // Start values that differ from 0, to show that a call that returns 0 writes nothing, not even
    // zeros.
    double origin = -1;
    std::uint64_t connections = 7;
    std::uint64_t frames = 7;
    EXPECT_EQ(calderix_sim_camera_counts("counted.local", &origin, &connections, &frames), 0);
    EXPECT_EQ(calderix_sim_camera_counts(nullptr, &origin, &connections, &frames), 0);
    EXPECT_EQ(origin, -1.0);
    EXPECT_EQ(connections, 7u);
    EXPECT_EQ(frames, 7u);
    // Moves the clock so that the time of the first connection is not 0 and can be told from a
    // default.
    calderix_sim_advance_clock(1.25);
    char message[200] = "";
    ASSERT_EQ(calderix_sim_set_faults("counted.local", "drop#2", message, sizeof message), 0);
    EXPECT_EQ(traceConnection("counted.local", 3), "F.F.!simulated fault drop#2: the connection dropped");
    EXPECT_EQ(traceConnection("counted.local", 1), "F.");
    // The first connection sent two frames before its drop and the second sent one, which makes 3
    // frames over 2 connections. The origin stays that of the first connection.
    EXPECT_EQ(calderix_sim_camera_counts("counted.local", &origin, &connections, &frames), 1);
    EXPECT_EQ(origin, 1.25);
    EXPECT_EQ(connections, 2u);
    EXPECT_EQ(frames, 3u);
    // Any of the three may be left out.
    EXPECT_EQ(calderix_sim_camera_counts("counted.local", nullptr, nullptr, &frames), 1);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(calderix_sim_camera_counts("counted.local", nullptr, nullptr, nullptr), 1);
    // The connection does deliver a frame, but a scripted camera is not entered in the counts, so
    // the host remains unknown.
    traceConnection("scripted.local", 1, scripted(false));
    EXPECT_EQ(calderix_sim_camera_counts("scripted.local", nullptr, nullptr, nullptr), 0);
}

}  // namespace
