// CalderixStream end to end: streams over the built Calderix against the
// simulated camera, each scripted by the host name it connects to.
#include "calderix_stream.h"
#include "connection_capture.h"
#include "counting_new.h"
#include "secret_watch.h"
#include "simulator/sim_control.h"
#include "api/stream_state.h"
#include "api/supervision.h"
#include "test_cases.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using calderix::sim::FailPoint;
using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::Script;
using calderix::sim::SensorSpec;
using calderix::test::scripted;

// What one read wrote, with room for the largest frame of the simulator.
struct Read {
    std::int32_t status = -1;
    std::vector<std::uint8_t> video = std::vector<std::uint8_t>(640 * 480 * 4);
    std::vector<float> map0 = std::vector<float>(336 * 252);
    std::vector<float> map1 = std::vector<float>(336 * 252);
    std::uint32_t videoWidth = 0, videoHeight = 0;
    std::uint32_t map0Width = 0, map0Height = 0, map1Width = 0, map1Height = 0;
    std::uint32_t mapCount = 0, frameNumber = 0, dropped = 0;
};

Read read(CalderixStream* stream, std::int32_t timeoutMs, std::uint32_t videoCapacity = 640 * 480 * 4,
          std::uint32_t mapCapacity = 336 * 252) {
    Read r;
    r.status = calderix_stream_read(stream, timeoutMs, r.video.data(), videoCapacity, &r.videoWidth,
                                    &r.videoHeight, r.map0.data(), mapCapacity, &r.map0Width, &r.map0Height,
                                    r.map1.data(), mapCapacity, &r.map1Width, &r.map1Height, &r.mapCount,
                                    &r.frameNumber, &r.dropped);
    return r;
}

FrameSpec frameWithMaps(std::uint32_t leftWidth, std::uint32_t rightWidth) {
    FrameSpec frame;
    frame.width = 4;
    frame.height = 2;
    frame.left = SensorSpec{leftWidth, 3, true, {}};
    frame.right = SensorSpec{rightWidth, 2, true, {}};
    return frame;
}

// Closes the stream at the end of a test, whatever happened.
struct Stream {
    explicit Stream(const char* host) : handle(calderix_stream_open(host, "operator", "s3cret")) {}
    ~Stream() { calderix_stream_close(handle); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    CalderixStream* handle;
};

class StreamTest : public ::testing::Test {
protected:
    // Keeps the library's log out of the test's output.
    void SetUp() override { ::testing::internal::CaptureStdout(); }
    void TearDown() override { ::testing::internal::GetCapturedStdout(); }
};

TEST_F(StreamTest, AFrameArrivesWholeWithItsMapsLeftBeforeRight) {
    calderix::sim::scriptNextConnectionTo("whole", scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}}));
    const Stream stream("whole");
    ASSERT_NE(stream.handle, nullptr);
    const Read r = read(stream.handle, -1);
    ASSERT_EQ(r.status, CALDERIX_STREAM_OK) << calderix_stream_status_text(r.status);
    EXPECT_EQ(r.frameNumber, 1u);
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(r.videoWidth, 4u);
    EXPECT_EQ(r.videoHeight, 2u);
    for (std::size_t i = 0; i < 4 * 2 * 4; ++i) {
        ASSERT_EQ(r.video[i], static_cast<std::uint8_t>(i * 7 + 3)) << "byte " << i;
    }
    ASSERT_EQ(r.mapCount, 2u);
    EXPECT_EQ(r.map0Width, 4u);
    EXPECT_EQ(r.map0Height, 3u);
    EXPECT_EQ(r.map1Width, 2u);
    EXPECT_EQ(r.map1Height, 2u);
    // The simulator's default scene: 20 + x / 100 + y.
    EXPECT_FLOAT_EQ(r.map0[1 * 4 + 3], 20.0f + 0.03f + 1.0f);
    EXPECT_FLOAT_EQ(r.map1[1 * 2 + 1], 20.0f + 0.01f + 1.0f);
}

TEST_F(StreamTest, SmallBuffersLearnTheSizesAndTheFrameWaitsForTheRetry) {
    calderix::sim::scriptNextConnectionTo("small", scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}}));
    const Stream stream("small");
    const Read tooSmall = read(stream.handle, -1, 0, 0);
    ASSERT_EQ(tooSmall.status, CALDERIX_STREAM_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.videoWidth * tooSmall.videoHeight * 4, 32u);
    EXPECT_EQ(tooSmall.map0Width * tooSmall.map0Height, 12u);
    EXPECT_EQ(tooSmall.map1Width * tooSmall.map1Height, 4u);
    EXPECT_EQ(tooSmall.frameNumber, 1u);

    const Read exact = read(stream.handle, 0, 32, 12);
    EXPECT_EQ(exact.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(exact.frameNumber, 1u);
    // Read once, it is not read again.
    EXPECT_EQ(read(stream.handle, 0).status, CALDERIX_STREAM_TIMEOUT);
}

TEST_F(StreamTest, NoFrameInTimeIsATimeoutWithEverySizeZero) {
    calderix::sim::scriptNextConnectionTo("quiet", scripted({}));
    const Stream stream("quiet");
    const Read r = read(stream.handle, 20);
    EXPECT_EQ(r.status, CALDERIX_STREAM_TIMEOUT);
    EXPECT_EQ(r.videoWidth + r.videoHeight + r.map0Width + r.map1Height + r.mapCount + r.frameNumber, 0u);
}

TEST_F(StreamTest, TwoStreamsAtOnceEachSeeTheirOwnCamera) {
    calderix::sim::scriptNextConnectionTo("cam-a", scripted({Iteration{{frameWithMaps(5, 2)}, 0, {}}}));
    calderix::sim::scriptNextConnectionTo("cam-b", scripted({Iteration{{frameWithMaps(7, 3)}, 0, {}}}));
    const Stream a("cam-a");
    const Stream b("cam-b");
    const Read fromB = read(b.handle, -1);
    const Read fromA = read(a.handle, -1);
    EXPECT_EQ(fromA.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(fromB.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(fromA.map0Width, 5u);
    EXPECT_EQ(fromA.map1Width, 2u);
    EXPECT_EQ(fromB.map0Width, 7u);
    EXPECT_EQ(fromB.map1Width, 3u);
}

TEST_F(StreamTest, AConnectionThatEndsOnItsOwnShowsAsEndedWithItsResult) {
    Script failing = scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}, Iteration{}});
    failing.failAt = FailPoint::RunIteration;
    failing.failIteration = 2;
    calderix::sim::scriptNextConnectionTo("failing", failing);
    const Stream stream("failing");
    // The frame that came before the end is still read first.
    EXPECT_EQ(read(stream.handle, -1).status, CALDERIX_STREAM_OK);
    EXPECT_EQ(read(stream.handle, -1).status, CALDERIX_STREAM_ENDED);
    std::int32_t result = -1;
    EXPECT_EQ(calderix_stream_result(stream.handle, &result), CALDERIX_STREAM_OK);
    EXPECT_EQ(result, 1);
}

TEST_F(StreamTest, InvalidArgumentsAreRefused) {
    EXPECT_EQ(calderix_stream_open(nullptr, "u", "p"), nullptr);
    EXPECT_EQ(calderix_stream_open_status(), CALDERIX_STREAM_INVALID_ARGUMENT);
    std::int32_t status = -1;
    EXPECT_EQ(calderix_stream_start("host", "u", "p", 0, &status), nullptr);
    EXPECT_EQ(status, CALDERIX_STREAM_INVALID_ARGUMENT);

    calderix::sim::scriptNextConnectionTo("arguments", scripted({}));
    const Stream stream("arguments");
    EXPECT_EQ(calderix_stream_open_status(), CALDERIX_STREAM_OK);
    std::uint32_t size = 0;
    // A null buffer with room, and a null size.
    EXPECT_EQ(calderix_stream_read(stream.handle, 0, nullptr, 16, &size, &size, nullptr, 0, &size, &size, nullptr, 0,
                                   &size, &size, &size, &size, &size),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_read(stream.handle, 0, nullptr, 0, &size, &size, nullptr, 0, &size, &size, nullptr, 0,
                                   &size, &size, &size, nullptr, &size),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    std::int64_t info[CALDERIX_INFO_COUNT];
    EXPECT_EQ(calderix_stream_read_frame(stream.handle, 0, nullptr, 0, nullptr, 4, nullptr, 0, info, 1),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_read_frame(stream.handle, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 1),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_result(stream.handle, nullptr), CALDERIX_STREAM_INVALID_ARGUMENT);
    char text[8];
    EXPECT_EQ(calderix_stream_read_event(stream.handle, 0, nullptr, 1, text, sizeof text),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    std::int64_t event[CALDERIX_EVENT_INFO_COUNT];
    EXPECT_EQ(calderix_stream_read_event(stream.handle, 0, event, CALDERIX_EVENT_INFO_COUNT, nullptr, 1),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_error_text(stream.handle, nullptr, 8), CALDERIX_STREAM_INVALID_ARGUMENT);
    std::uint64_t frame = 7;
    EXPECT_EQ(calderix_stream_acquire_frame(stream.handle, 0, nullptr, nullptr, nullptr, nullptr, info, 1),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_acquire_frame(stream.handle, 0, &frame, nullptr, nullptr, nullptr, nullptr, 1),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    for (std::int32_t s = CALDERIX_STREAM_OK; s <= CALDERIX_STREAM_AUTHENTICATION_FAILED; ++s) {
        EXPECT_STRNE(calderix_stream_status_text(s), "unknown status") << s;
    }
}

// Everything calderix_stream_read_frame wrote.
struct FrameRead {
    std::int32_t status = -1;
    std::vector<std::uint8_t> video;
    std::vector<float> map0;
    std::vector<float> map1;
    std::int64_t info[CALDERIX_INFO_COUNT];
    std::int64_t operator[](int field) const { return info[field]; }
};

// Buffers of exactly the capacities given, so that a copy past one is seen
// by AddressSanitizer.
FrameRead readFrame(CalderixStream* stream, std::int32_t timeoutMs, std::uint32_t videoCapacity = 640 * 480 * 4,
                    std::uint32_t mapCapacity = 336 * 252) {
    FrameRead r;
    r.video.resize(videoCapacity);
    r.map0.resize(mapCapacity);
    r.map1.resize(mapCapacity);
    std::fill(std::begin(r.info), std::end(r.info), -99);
    r.status = calderix_stream_read_frame(stream, timeoutMs, r.video.data(), videoCapacity, r.map0.data(),
                                          mapCapacity, r.map1.data(), mapCapacity, r.info, CALDERIX_INFO_COUNT);
    return r;
}

// A stream of a chosen depth, closed at the end of a test.
struct Started {
    Started(const char* host, std::uint32_t depth, const char* password = "s3cret")
        : handle(calderix_stream_start(host, "operator", password, depth, &status)) {}
    // With the log where `log` says (CALDERIX_LOG_NONE: a connection that
    // ends on an error leaves no line open for the next test's log).
    Started(const char* host, std::uint32_t depth, std::int32_t log) {
        status = calderix_stream_begin(host, "operator", "s3cret", depth, log, &handle);
    }
    ~Started() { calderix_stream_close(handle); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    std::int32_t status = -1;
    CalderixStream* handle = nullptr;
};

// Waits until the stream's connection has ended and returns its result.
std::int32_t waitForTheEnd(CalderixStream* stream) {
    std::int32_t result = -1;
    while (calderix_stream_result(stream, &result) == CALDERIX_STREAM_OK && result == -1) {
        std::this_thread::yield();
    }
    return result;
}

// A script that delivers `iterations` and then ends the connection with an
// error, so that a test can wait for every frame to have come.
Script endingAfter(std::vector<Iteration> iterations) {
    Script script = scripted(std::move(iterations));
    script.failAt = FailPoint::RunIteration;
    script.failIteration = static_cast<int>(script.iterations.size()) + 1;
    return script;
}

// One event as calderix_stream_read_event gave it.
struct SeenEvent {
    std::int64_t kind;
    std::int64_t number;
    std::int64_t frame;
    std::string text;
    bool operator==(const SeenEvent& other) const {
        return kind == other.kind && number == other.number && frame == other.frame && text == other.text;
    }
};

std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
    return os << "{kind " << e.kind << ", number " << e.number << ", frame " << e.frame << ", \"" << e.text << "\"}";
}

// Everything calderix_stream_read_event wrote, into room for the whole text
// or for `textCapacity` bytes.
struct EventRead {
    std::int32_t status = -1;
    std::int64_t fields[CALDERIX_EVENT_INFO_COUNT];
    std::vector<char> text;
    SeenEvent event() const {
        return SeenEvent{fields[CALDERIX_EVENT_INFO_KIND], fields[CALDERIX_EVENT_INFO_NUMBER],
                         fields[CALDERIX_EVENT_INFO_FRAME], std::string(text.data())};
    }
};

EventRead readEvent(CalderixStream* stream, std::int32_t timeoutMs, std::uint32_t textCapacity = 256) {
    EventRead r;
    std::fill(std::begin(r.fields), std::end(r.fields), -99);
    // A byte beyond the room and a NUL, so that a text left alone reads "x...".
    r.text.assign(textCapacity + 2, 'x');
    r.text.back() = '\0';
    r.status = calderix_stream_read_event(stream, timeoutMs, r.fields, CALDERIX_EVENT_INFO_COUNT, r.text.data(),
                                          textCapacity);
    return r;
}

// Every event up to the end, each read as it comes; the status after the
// last is the read's that found none.
std::vector<SeenEvent> readEvents(CalderixStream* stream, std::int32_t* last) {
    std::vector<SeenEvent> events;
    EventRead r;
    while ((r = readEvent(stream, -1)).status == CALDERIX_STREAM_OK) {
        events.push_back(r.event());
        EXPECT_EQ(r.fields[CALDERIX_EVENT_INFO_TEXT_LENGTH], static_cast<std::int64_t>(events.back().text.size()));
    }
    *last = r.status;
    return events;
}

TEST_F(StreamTest, AFrameRecordSaysWhenWhichSensorAndWhatFormat) {
    FrameSpec frame;
    frame.width = 4;
    frame.height = 2;
    frame.timestamp = {5, 7};
    frame.recordTime = {9, 0};
    frame.left = SensorSpec{4, 3, false, {}};
    frame.right = SensorSpec{2, 2, true, {}};
    calderix::sim::scriptNextConnectionTo("record", scripted({Iteration{{frame}, 0, {}}}));
    const Started stream("record", 1);
    ASSERT_EQ(stream.status, CALDERIX_STREAM_OK);
    const auto before = std::chrono::system_clock::now();
    const FrameRead r = readFrame(stream.handle, -1);
    ASSERT_EQ(r.status, CALDERIX_STREAM_OK) << calderix_stream_status_text(r.status);
    EXPECT_EQ(r[CALDERIX_INFO_NUMBER], 1);
    EXPECT_EQ(r[CALDERIX_INFO_DROPPED], 0);
    EXPECT_EQ(r[CALDERIX_INFO_CAMERA_TIME_US], 5000007);
    EXPECT_EQ(r[CALDERIX_INFO_RECORD_TIME], 9);
    // Arrival on the host's clock: seconds, not a count from the start.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(r[CALDERIX_INFO_RECEIVED_US]), static_cast<double>(now), 60e6);
    EXPECT_EQ(r[CALDERIX_INFO_IMAGE_MODE], CALDERIX_IMAGE_MODE_BGRA);
    EXPECT_EQ(r[CALDERIX_INFO_BUFFER_SIZE], 32);
    EXPECT_EQ(r[CALDERIX_INFO_WIDTH], 4);
    EXPECT_EQ(r[CALDERIX_INFO_HEIGHT], 2);
    EXPECT_EQ(r[CALDERIX_INFO_LEFT], CALDERIX_SENSOR_NO_RADIOMETRY);
    EXPECT_EQ(r[CALDERIX_INFO_RIGHT], CALDERIX_SENSOR_MAP);
    ASSERT_EQ(r[CALDERIX_INFO_MAP_COUNT], 1);
    // The one map is the right sensor's, though it comes first.
    EXPECT_EQ(r[CALDERIX_INFO_MAP0_SENSOR], CALDERIX_SENSOR_RIGHT);
    EXPECT_EQ(r[CALDERIX_INFO_MAP0_WIDTH], 2);
    EXPECT_EQ(r[CALDERIX_INFO_MAP0_HEIGHT], 2);
    EXPECT_EQ(r[CALDERIX_INFO_MAP1_SENSOR], -1);
    EXPECT_EQ(r[CALDERIX_INFO_MAP1_WIDTH], 0);
    EXPECT_FLOAT_EQ(r.map0[1 * 2 + 1], 20.0f + 0.01f + 1.0f);
    for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(r.video[i], static_cast<std::uint8_t>(i * 7 + 3)) << "byte " << i;
    }
}

TEST_F(StreamTest, AnOlderHostReadsOnlyTheFieldsItKnows) {
    calderix::sim::scriptNextConnectionTo("fields", scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}}));
    const Started stream("fields", 1);
    std::int64_t info[4] = {-1, -1, -1, -1};
    std::vector<std::uint8_t> video(32);
    std::vector<float> maps(12);
    EXPECT_EQ(calderix_stream_read_frame(stream.handle, -1, video.data(), 32, maps.data(), 12, maps.data(), 12, info, 3),
              CALDERIX_STREAM_OK);
    EXPECT_EQ(info[CALDERIX_INFO_NUMBER], 1);
    EXPECT_EQ(info[2], 0);
    EXPECT_EQ(info[3], -1);
}

// A YUV frame has fewer bytes than four a pixel: the copy is the buffer's
// own size, and exactly that much room is enough.
TEST_F(StreamTest, VideoIsCopiedByTheBufferSizeTheSdkGives) {
    FrameSpec frame;
    frame.width = 64;
    frame.height = 64;
    frame.imageMode = 1;
    frame.bufferSize = 64 * 64 * 2;
    calderix::sim::scriptNextConnectionTo("yuv", endingAfter({Iteration{{frame, frame, frame}, 0, {}}}));
    const Started stream("yuv", 3, CALDERIX_LOG_NONE);
    waitForTheEnd(stream.handle);
    const FrameRead tooSmall = readFrame(stream.handle, -1, 64 * 64 * 2 - 1, 0);
    EXPECT_EQ(tooSmall.status, CALDERIX_STREAM_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall[CALDERIX_INFO_BUFFER_SIZE], 64 * 64 * 2);
    const FrameRead exact = readFrame(stream.handle, -1, 64 * 64 * 2, 0);
    ASSERT_EQ(exact.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(exact[CALDERIX_INFO_IMAGE_MODE], CALDERIX_IMAGE_MODE_YUV);
    EXPECT_EQ(exact.video.back(), static_cast<std::uint8_t>((64 * 64 * 2 - 1) * 7 + 3));
    // The older read, likewise (the newest).
    const Read old = read(stream.handle, -1, 64 * 64 * 2, 0);
    EXPECT_EQ(old.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(old.frameNumber, 3u);
}

// calderix_stream_read gives the newest frame held and counts the older
// unread ones it skips; calderix_stream_read_frame gives the oldest.
TEST_F(StreamTest, TheOlderReadGivesTheNewestAndCountsWhatItSkips) {
    calderix::sim::scriptNextConnectionTo(
        "newest", endingAfter({Iteration{std::vector<FrameSpec>(5, frameWithMaps(4, 2)), 0, {}}}));
    const Started stream("newest", 8, CALDERIX_LOG_NONE);
    waitForTheEnd(stream.handle);
    // Too small: the sizes and the count are the newest's, and it waits.
    const Read tooSmall = read(stream.handle, 0, 0, 0);
    EXPECT_EQ(tooSmall.status, CALDERIX_STREAM_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.frameNumber, 5u);
    EXPECT_EQ(tooSmall.dropped, 4u);
    const Read newest = read(stream.handle, 0);
    ASSERT_EQ(newest.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(newest.frameNumber, 5u);
    EXPECT_EQ(newest.dropped, 4u);
    EXPECT_FLOAT_EQ(newest.map0[11], 20.0f + 0.03f + 2.0f);
    EXPECT_EQ(read(stream.handle, 0).status, CALDERIX_STREAM_ENDED);
    EXPECT_EQ(readFrame(stream.handle, 0).status, CALDERIX_STREAM_ENDED);
}

// A frame whose size the SDK gives as negative still ends as a frame: its
// maps stay its own, and the next frame's are the next frame's.
TEST_F(StreamTest, AFrameOfNegativeSizeKeepsItsOwnMaps) {
    FrameSpec first;
    first.width = -1;
    first.height = 2;
    first.bufferSize = 8;
    first.left = SensorSpec{5, 1, true, {}};
    FrameSpec second;
    second.right = SensorSpec{2, 2, true, {}};
    calderix::sim::scriptNextConnectionTo("negative", endingAfter({Iteration{{first, second}, 0, {}}}));
    const Started stream("negative", 2);
    waitForTheEnd(stream.handle);
    // The buffer's size as the SDK states it, as calderix_run gives it; no
    // video is copied, so a host with no room for video reads it.
    const FrameRead one = readFrame(stream.handle, 0, 0);
    ASSERT_EQ(one.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(one[CALDERIX_INFO_NUMBER], 1);
    EXPECT_EQ(one[CALDERIX_INFO_WIDTH], 0);
    EXPECT_EQ(one[CALDERIX_INFO_HEIGHT], 0);
    EXPECT_EQ(one[CALDERIX_INFO_BUFFER_SIZE], 8);
    ASSERT_EQ(one[CALDERIX_INFO_MAP_COUNT], 1);
    EXPECT_EQ(one[CALDERIX_INFO_MAP0_SENSOR], CALDERIX_SENSOR_LEFT);
    EXPECT_EQ(one[CALDERIX_INFO_MAP0_WIDTH], 5);
    const FrameRead two = readFrame(stream.handle, 0);
    ASSERT_EQ(two.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(two[CALDERIX_INFO_NUMBER], 2);
    ASSERT_EQ(two[CALDERIX_INFO_MAP_COUNT], 1);
    EXPECT_EQ(two[CALDERIX_INFO_MAP0_SENSOR], CALDERIX_SENSOR_RIGHT);
    EXPECT_EQ(two[CALDERIX_INFO_MAP0_WIDTH], 2);
    EXPECT_EQ(readFrame(stream.handle, 0).status, CALDERIX_STREAM_ENDED);
}

struct DepthCase : calderix::test::NamedCase {
    std::uint32_t depth;
    std::vector<std::int64_t> numbersRead;
    std::int64_t dropped;
};

class Depth : public StreamTest, public ::testing::WithParamInterface<DepthCase> {};

// A host that reads only after the camera sent five frames gets the newest
// ones its queue could hold, oldest first, and knows how many went.
TEST_P(Depth, KeepsTheNewestFramesAndCountsWhatWent) {
    const std::string host = std::string("depth-") + GetParam().name;
    calderix::sim::scriptNextConnectionTo(
        host, endingAfter({Iteration{std::vector<FrameSpec>(3, frameWithMaps(4, 2)), 0, {}},
                           Iteration{std::vector<FrameSpec>(2, frameWithMaps(4, 2)), 0, {}}}));
    const Started stream(host.c_str(), GetParam().depth);
    EXPECT_EQ(waitForTheEnd(stream.handle), CALDERIX_RUN_FAILED);
    std::vector<std::int64_t> numbers;
    FrameRead r;
    while ((r = readFrame(stream.handle, 0)).status == CALDERIX_STREAM_OK) {
        numbers.push_back(r[CALDERIX_INFO_NUMBER]);
        EXPECT_EQ(r[CALDERIX_INFO_DROPPED], GetParam().dropped);
        // Each frame waited whole: its pixels and both maps (the default
        // scene, 20 + x / 100 + y).
        EXPECT_EQ(r.video[31], static_cast<std::uint8_t>(31 * 7 + 3));
        EXPECT_FLOAT_EQ(r.map0[11], 20.0f + 0.03f + 2.0f);
        EXPECT_FLOAT_EQ(r.map1[3], 20.0f + 0.01f + 1.0f);
    }
    EXPECT_EQ(r.status, CALDERIX_STREAM_ENDED);
    EXPECT_EQ(numbers, GetParam().numbersRead);
}

INSTANTIATE_TEST_SUITE_P(Depths, Depth,
                         ::testing::Values(DepthCase{"one", 1, {5}, 4}, DepthCase{"two", 2, {4, 5}, 3},
                                           DepthCase{"five", 5, {1, 2, 3, 4, 5}, 0},
                                           DepthCase{"more", 64, {1, 2, 3, 4, 5}, 0}),
                         calderix::test::CaseName());

// The count a read returns is of frames older than the one it returns:
// every frame up to it was read or dropped, none after it.
TEST_F(StreamTest, DroppedCountsOnlyFramesOlderThanTheOneRead) {
    std::vector<Iteration> iterations(200, Iteration{std::vector<FrameSpec>(10, frameWithMaps(4, 2)), 0, {}});
    calderix::sim::scriptNextConnectionTo("churn", endingAfter(iterations));
    const Started stream("churn", 1);
    std::int64_t returned = 0;
    std::int64_t lastNumber = 0;
    std::int64_t lastDropped = 0;
    for (FrameRead r; (r = readFrame(stream.handle, -1, 64, 16)).status == CALDERIX_STREAM_OK;) {
        ++returned;
        ASSERT_GT(r[CALDERIX_INFO_NUMBER], lastNumber);
        ASSERT_EQ(returned + r[CALDERIX_INFO_DROPPED], r[CALDERIX_INFO_NUMBER]) << "read " << returned;
        lastNumber = r[CALDERIX_INFO_NUMBER];
        lastDropped = r[CALDERIX_INFO_DROPPED];
    }
    EXPECT_EQ(lastNumber, 2000);
    EXPECT_EQ(returned + lastDropped, 2000);
}

// Four threads read one stream of a camera at 100 frames a second, each
// with buffers of its own and a timeout of ten frame times: they share the
// frames, none times out while frames come, none is given a frame another
// got, and each sees its own in order.
TEST_F(StreamTest, SeveralThreadsReadingOneStreamShareItsFrames) {
    Script live;
    live.framesPerSecond = 100;
    calderix::sim::scriptNextConnectionTo("shared", live);
    const Started stream("shared", 1);
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kEach = 50;
    std::vector<std::vector<std::int64_t>> numbers(kThreads);
    std::vector<std::int32_t> failed(kThreads, CALDERIX_STREAM_OK);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            std::vector<std::uint8_t> video(640 * 480 * 4);
            std::vector<float> map0(336 * 252), map1(336 * 252);
            std::int64_t info[CALDERIX_INFO_COUNT];
            while (numbers[t].size() < kEach) {
                const std::int32_t status = calderix_stream_read_frame(
                    stream.handle, 1000, video.data(), static_cast<std::uint32_t>(video.size()), map0.data(),
                    static_cast<std::uint32_t>(map0.size()), map1.data(), static_cast<std::uint32_t>(map1.size()),
                    info, CALDERIX_INFO_COUNT);
                if (status != CALDERIX_STREAM_OK) {
                    failed[t] = status;
                    return;
                }
                numbers[t].push_back(info[CALDERIX_INFO_NUMBER]);
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    std::vector<std::int64_t> all;
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failed[t], CALDERIX_STREAM_OK) << "thread " << t << " after " << numbers[t].size() << " frames";
        EXPECT_TRUE(std::adjacent_find(numbers[t].begin(), numbers[t].end(), std::greater_equal<>()) ==
                    numbers[t].end())
            << "thread " << t;
        all.insert(all.end(), numbers[t].begin(), numbers[t].end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a frame was given twice";
}

TEST_F(StreamTest, ARejectedLoginIsAStatusOfItsOwn) {
    Script script = scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}});
    script.expectedPassword = "right";
    calderix::sim::scriptNextConnectionTo("login", script);
    const Started stream("login", 1, "wrong");
    EXPECT_EQ(readFrame(stream.handle, -1).status, CALDERIX_STREAM_AUTHENTICATION_FAILED);
    std::int32_t result = -1;
    EXPECT_EQ(calderix_stream_result(stream.handle, &result), CALDERIX_STREAM_OK);
    EXPECT_EQ(result, CALDERIX_RUN_AUTHENTICATION_FAILED);
    char text[64];
    EXPECT_EQ(calderix_stream_error_text(stream.handle, text, sizeof text), CALDERIX_STREAM_OK);
    EXPECT_STREQ(text, "Authentication failed");
}

TEST_F(StreamTest, TheReasonForAnEndIsReadableAsText) {
    calderix::sim::scriptNextConnectionTo("reason", endingAfter({}));
    const Started stream("reason", 1);
    char text[64] = "untouched";
    EXPECT_EQ(calderix_stream_error_text(stream.handle, text, 0), CALDERIX_STREAM_OK);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(waitForTheEnd(stream.handle), CALDERIX_RUN_FAILED);
    EXPECT_EQ(calderix_stream_error_text(stream.handle, text, sizeof text), CALDERIX_STREAM_OK);
    EXPECT_STREQ(text, "simulated failure");
    // Cut to fit, and terminated.
    EXPECT_EQ(calderix_stream_error_text(stream.handle, text, 4), CALDERIX_STREAM_OK);
    EXPECT_STREQ(text, "sim");
}

TEST_F(StreamTest, AStoppedConnectionHasNoErrorText) {
    calderix::sim::scriptNextConnectionTo("stopped", scripted({}));
    CalderixStream* const stream = calderix_stream_start("stopped", "u", "p", 1, nullptr);
    char text[8] = "x";
    EXPECT_EQ(calderix_stream_error_text(stream, text, sizeof text), CALDERIX_STREAM_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
}

// Every use of a handle that is not an open stream is refused, and touches
// nothing: closed once already, never opened, or of a slot used again since.
TEST_F(StreamTest, AStaleOrMadeUpHandleIsRefused) {
    calderix::sim::scriptNextConnectionTo("stale", scripted({}));
    CalderixStream* const closed = calderix_stream_start("stale", "u", "p", 1, nullptr);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(calderix_stream_close(closed), CALDERIX_STREAM_OK);
    calderix::sim::scriptNextConnectionTo("fresh", scripted({}));
    const Started fresh("fresh", 1);

    const std::uintptr_t madeUp[] = {0, 1, 0x12345678, ~std::uintptr_t{0}};
    std::vector<CalderixStream*> refused = {closed};
    for (const std::uintptr_t value : madeUp) {
        refused.push_back(reinterpret_cast<CalderixStream*>(value));
    }
    for (CalderixStream* const handle : refused) {
        EXPECT_EQ(calderix_stream_close(handle), CALDERIX_STREAM_INVALID_HANDLE) << handle;
        EXPECT_EQ(readFrame(handle, 0).status, CALDERIX_STREAM_INVALID_HANDLE) << handle;
        EXPECT_EQ(read(handle, 0).status, CALDERIX_STREAM_INVALID_HANDLE) << handle;
        std::int32_t result = 7;
        EXPECT_EQ(calderix_stream_result(handle, &result), CALDERIX_STREAM_INVALID_HANDLE) << handle;
        EXPECT_EQ(result, 7);
        char text[8];
        EXPECT_EQ(calderix_stream_error_text(handle, text, sizeof text), CALDERIX_STREAM_INVALID_HANDLE) << handle;
        const EventRead event = readEvent(handle, 0, 1);
        EXPECT_EQ(event.status, CALDERIX_STREAM_INVALID_HANDLE) << handle;
        EXPECT_THAT(event.fields, ::testing::Each(0)) << handle;
        EXPECT_STREQ(event.text.data(), "") << handle;
    }
    // The stream opened since is untouched by all that.
    EXPECT_EQ(readFrame(fresh.handle, 0).status, CALDERIX_STREAM_TIMEOUT);
    std::int32_t result = 7;
    EXPECT_EQ(calderix_stream_result(fresh.handle, &result), CALDERIX_STREAM_OK);
    EXPECT_EQ(result, -1);
}

// A poll loop on one thread, close on another, at whatever moment: the loop
// ends with a status, never on freed memory.
TEST_F(StreamTest, CloseWhileAnotherThreadPollsEndsThePollWithAStatus) {
    for (int round = 0; round < 20; ++round) {
        const std::string host = "polled-" + std::to_string(round);
        calderix::sim::scriptNextConnectionTo(host, scripted({}));
        CalderixStream* const stream = calderix_stream_start(host.c_str(), "u", "p", 1, nullptr);
        ASSERT_NE(stream, nullptr);
        std::atomic<int> polls{0};
        std::int32_t last = -1;
        std::thread poller([&] {
            do {
                last = readFrame(stream, round % 2 == 0 ? 5 : -1, 16, 4).status;
                ++polls;
            } while (last == CALDERIX_STREAM_TIMEOUT);
        });
        // Close once the loop has polled, or (waiting without limit) may be
        // waiting.
        while (round % 2 == 0 && polls.load() < 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
        poller.join();
        EXPECT_THAT(last, ::testing::AnyOf(CALDERIX_STREAM_CLOSED, CALDERIX_STREAM_INVALID_HANDLE)) << round;
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_INVALID_HANDLE);
    }
}

// Notifications and the abort come in order, each with the frame it came
// after, and the frames wait for their own reads meanwhile.
TEST_F(StreamTest, EventsComeInOrderEachAfterItsFrame) {
    Iteration aborted;
    aborted.connectionAborted = true;
    calderix::sim::scriptNextConnectionTo(
        "events", endingAfter({Iteration{{}, 0, {{5, "before any frame"}}},
                               Iteration{{frameWithMaps(4, 2)}, 0, {{42, "abc"}}}, aborted,
                               Iteration{{frameWithMaps(4, 2), frameWithMaps(4, 2)}, 0, {{-7, ""}}}}));
    const Started stream("events", 8);
    std::int32_t last = -1;
    EXPECT_THAT(readEvents(stream.handle, &last),
                ::testing::ElementsAre(SeenEvent{CALDERIX_EVENT_NOTIFICATION, 5, 0, "before any frame"},
                                       SeenEvent{CALDERIX_EVENT_NOTIFICATION, 42, 1, "abc"},
                                       SeenEvent{CALDERIX_EVENT_CONNECTION_ABORTED, 0, 1, "Connection aborted"},
                                       SeenEvent{CALDERIX_EVENT_NOTIFICATION, -7, 3, ""},
                                       SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, 3, "simulated failure"}));
    EXPECT_EQ(last, CALDERIX_STREAM_ENDED);
    EXPECT_EQ(readEvent(stream.handle, 0).status, CALDERIX_STREAM_ENDED);
    for (std::int64_t number = 1; number <= 3; ++number) {
        const FrameRead r = readFrame(stream.handle, 0);
        ASSERT_EQ(r.status, CALDERIX_STREAM_OK);
        EXPECT_EQ(r[CALDERIX_INFO_NUMBER], number);
    }
    EXPECT_EQ(readFrame(stream.handle, 0).status, CALDERIX_STREAM_ENDED);
}

struct EndCase : calderix::test::NamedCase {
    FailPoint failAt;
    calderix::sim::FailKind failKind;
    const char* password;  // the camera accepts "s3cret"
    std::vector<SeenEvent> events;
};

class EndEvent : public StreamTest, public ::testing::WithParamInterface<EndCase> {};

// The last event says how the connection ended, as the result and the
// error's text say it.
TEST_P(EndEvent, IsLastWithTheResultAndTheErrorsText) {
    const std::string host = std::string("end-") + GetParam().name;
    Script script = scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}, Iteration{}});
    script.failAt = GetParam().failAt;
    script.failKind = GetParam().failKind;
    script.failMessage = "camera gone";
    script.failIteration = 2;
    script.expectedPassword = "s3cret";
    calderix::sim::scriptNextConnectionTo(host, script);
    const Started stream(host.c_str(), 1, GetParam().password);
    std::int32_t last = -1;
    const std::vector<SeenEvent> events = readEvents(stream.handle, &last);
    EXPECT_EQ(events, GetParam().events);
    EXPECT_EQ(last, CALDERIX_STREAM_ENDED);
    std::int32_t result = -1;
    char text[64];
    ASSERT_EQ(calderix_stream_result(stream.handle, &result), CALDERIX_STREAM_OK);
    ASSERT_EQ(calderix_stream_error_text(stream.handle, text, sizeof text), CALDERIX_STREAM_OK);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().number, result);
    EXPECT_EQ(events.back().text, text);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndEvent,
    ::testing::Values(
        EndCase{"runIteration", FailPoint::RunIteration, calderix::sim::FailKind::Standard, "s3cret",
                {{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, 1, "camera gone"}}},
        EndCase{"unknownException", FailPoint::RunIteration, calderix::sim::FailKind::NonStandard, "s3cret",
                {{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, 1, "connection ended by an unknown exception"}}},
        EndCase{"start", FailPoint::Start, calderix::sim::FailKind::Standard, "s3cret",
                {{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, 0, "camera gone"}}},
        EndCase{"login", FailPoint::None, calderix::sim::FailKind::Standard, "wrong",
                {{CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, 0, "Authentication failed"},
                 {CALDERIX_EVENT_ENDED, CALDERIX_RUN_AUTHENTICATION_FAILED, 0, "Authentication failed"}}}),
    calderix::test::CaseName());

// A stream stops itself when memory runs out for a frame: a normal end, with
// no error.
TEST(StreamState, AStopForWantOfMemoryEndsWithAnEmptyText) {
    if (!calderix::counting_new::replaced()) {
        GTEST_SKIP() << "operator new is not the test's own here (valgrind replaces it)";
    }
    ::testing::internal::CaptureStdout();
    calderix::StreamState state("memory", "u", "p", 1, calderix::Log::Target::None);
    const std::uint8_t pixels[16] = {};
    calderix::FrameRecord frame;
    frame.number = 4;
    frame.bufferSize = sizeof pixels;
    frame.pixels = pixels;
    calderix::counting_new::start(1);
    state.frame(frame);
    calderix::counting_new::stop();
    calderix::sim::scriptNextConnection(scripted({}));
    state.run();
    ::testing::internal::GetCapturedStdout();
    calderix::EventInfo info;
    char text[8] = "x";
    EXPECT_EQ(state.readEvent(0, info, text, sizeof text), CALDERIX_STREAM_OK);
    EXPECT_EQ(info[CALDERIX_EVENT_INFO_KIND], CALDERIX_EVENT_ENDED);
    EXPECT_EQ(info[CALDERIX_EVENT_INFO_NUMBER], CALDERIX_RUN_OK);
    EXPECT_EQ(info[CALDERIX_EVENT_INFO_FRAME], 4);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(state.readEvent(0, info, text, sizeof text), CALDERIX_STREAM_ENDED);
}

// A text is cut to the room there is, always terminated, and the field
// says how long it is whole; a host with no room still takes the event.
TEST_F(StreamTest, AnEventsTextIsCutToFitAndItsLengthSaysHowMuchRoomItNeeds) {
    struct Room {
        std::uint32_t capacity;
        const char* text;
    };
    const Room rooms[] = {{0, "x"}, {1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {64, "abcdef"}};
    calderix::sim::scriptNextConnectionTo(
        "cut", endingAfter({Iteration{{}, 0, std::vector<std::pair<std::int32_t, std::string>>(6, {3, "abcdef"})}}));
    const Started stream("cut", 1);
    waitForTheEnd(stream.handle);
    for (const Room& room : rooms) {
        const EventRead r = readEvent(stream.handle, 0, room.capacity);
        ASSERT_EQ(r.status, CALDERIX_STREAM_OK) << room.capacity;
        EXPECT_EQ(r.event(), (SeenEvent{CALDERIX_EVENT_NOTIFICATION, 3, 0, room.text})) << room.capacity;
        EXPECT_EQ(r.fields[CALDERIX_EVENT_INFO_TEXT_LENGTH], 6) << room.capacity;
    }
    EXPECT_EQ(readEvent(stream.handle, 0).event().kind, CALDERIX_EVENT_ENDED);
}

// A host that knows fewer fields gets only those; one that wants none, and
// no text, still takes the event.
TEST_F(StreamTest, AnEventReadWritesOnlyTheFieldsAskedFor) {
    calderix::sim::scriptNextConnectionTo("event-fields",
                                          endingAfter({Iteration{{}, 0, {{8, "first"}, {9, "second"}}}}));
    const Started stream("event-fields", 1);
    waitForTheEnd(stream.handle);
    std::int64_t fields[CALDERIX_EVENT_INFO_COUNT];
    std::fill(std::begin(fields), std::end(fields), -1);
    EXPECT_EQ(calderix_stream_read_event(stream.handle, 0, fields, 2, nullptr, 0), CALDERIX_STREAM_OK);
    EXPECT_THAT(fields, ::testing::ElementsAre(CALDERIX_EVENT_NOTIFICATION, 8, -1, -1, -1, -1, -1));
    EXPECT_EQ(calderix_stream_read_event(stream.handle, 0, nullptr, 0, nullptr, 0), CALDERIX_STREAM_OK);
    EXPECT_EQ(readEvent(stream.handle, 0).event(),
              (SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, 0, "simulated failure"}));
}

TEST_F(StreamTest, NoEventInTimeIsATimeoutWithEveryFieldZero) {
    calderix::sim::scriptNextConnectionTo("no-events", scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}}));
    const Started stream("no-events", 1);
    // The frame came, and no event with it.
    ASSERT_EQ(readFrame(stream.handle, -1).status, CALDERIX_STREAM_OK);
    // Room for the text's NUL only, or for more.
    for (const auto& [timeoutMs, capacity] : {std::pair<std::int32_t, std::uint32_t>{0, 1}, {20, 256}}) {
        const EventRead r = readEvent(stream.handle, timeoutMs, capacity);
        EXPECT_EQ(r.status, CALDERIX_STREAM_TIMEOUT) << timeoutMs;
        EXPECT_THAT(r.fields, ::testing::Each(0)) << timeoutMs;
        EXPECT_STREQ(r.text.data(), "") << timeoutMs;
    }
}

// A read that waits, without limit or with time to spare, takes the event
// that comes meanwhile, though no frame comes with it.
TEST(StreamState, AnEventReadThatWaitsTakesTheEventThatComes) {
    for (const std::int32_t timeoutMs : {-1, 600000}) {
        calderix::StreamState state("waiting", "u", "p", 1, calderix::Log::Target::None);
        std::atomic<bool> reading{false};
        std::int32_t status = -1;
        calderix::EventInfo info;
        char text[8] = "x";
        std::thread reader([&] {
            reading = true;
            status = state.readEvent(timeoutMs, info, text, sizeof text);
        });
        while (!reading.load()) {
            std::this_thread::yield();
        }
        state.notification(12, "late");
        reader.join();
        EXPECT_EQ(status, CALDERIX_STREAM_OK) << timeoutMs;
        EXPECT_EQ(info[CALDERIX_EVENT_INFO_NUMBER], 12) << timeoutMs;
        EXPECT_STREQ(text, "late") << timeoutMs;
    }
}

// Closed from another thread, a read that waits for an event (or comes
// after the close) ends with its status, and the close does not wait on it.
TEST(StreamState, CloseEndsAnEventReadThatWaits) {
    calderix::StreamState state("closing", "u", "p", 1, calderix::Log::Target::None);
    std::atomic<bool> reading{false};
    std::int32_t status = -1;
    calderix::EventInfo info;
    char text[8] = "x";
    std::thread reader([&] {
        reading = true;
        status = state.readEvent(-1, info, text, sizeof text);
    });
    while (!reading.load()) {
        std::this_thread::yield();
    }
    state.close();
    reader.join();
    EXPECT_EQ(status, CALDERIX_STREAM_CLOSED);
    EXPECT_THAT(info, ::testing::Each(0));
    EXPECT_STREQ(text, "");
}

// More events than the queue holds while nobody reads them: the oldest go,
// the end stays.
TEST_F(StreamTest, UnreadEventsAreBoundedTheOldestGoAndTheEndStays) {
    constexpr std::int32_t kSent = CALDERIX_EVENT_QUEUE_DEPTH + 44;
    Iteration many;
    for (std::int32_t number = 1; number <= kSent; ++number) {
        many.notifications.emplace_back(number, "n");
    }
    calderix::sim::scriptNextConnectionTo("bounded", endingAfter({many}));
    const Started stream("bounded", 1);
    waitForTheEnd(stream.handle);
    std::int32_t last = -1;
    const std::vector<SeenEvent> events = readEvents(stream.handle, &last);
    ASSERT_EQ(events.size(), std::size_t{CALDERIX_EVENT_QUEUE_DEPTH} + 1);
    for (std::size_t i = 0; i < CALDERIX_EVENT_QUEUE_DEPTH; ++i) {
        ASSERT_EQ(events[i].number, kSent - CALDERIX_EVENT_QUEUE_DEPTH + 1 + static_cast<std::int32_t>(i)) << i;
    }
    EXPECT_EQ(events.back().kind, CALDERIX_EVENT_ENDED);
    EXPECT_EQ(last, CALDERIX_STREAM_ENDED);
}

TEST_F(StreamTest, TwoHundredAndFiftySixStreamsAreOpenAtOnce) {
    constexpr int kStreams = 256;
    std::vector<CalderixStream*> streams;
    for (int i = 0; i < kStreams; ++i) {
        const std::string host = "many-" + std::to_string(i);
        calderix::sim::scriptNextConnectionTo(host, scripted({Iteration{{frameWithMaps(static_cast<std::uint32_t>(i % 7 + 1), 2)}, 0, {}}}));
        std::int32_t status = -1;
        streams.push_back(calderix_stream_start(host.c_str(), "u", "p", 1, &status));
        ASSERT_EQ(status, CALDERIX_STREAM_OK) << i;
    }
    for (int i = 0; i < kStreams; ++i) {
        const FrameRead r = readFrame(streams[static_cast<std::size_t>(i)], -1, 32, 64);
        ASSERT_EQ(r.status, CALDERIX_STREAM_OK) << i;
        EXPECT_EQ(r[CALDERIX_INFO_MAP0_WIDTH], i % 7 + 1) << i;
    }
    for (CalderixStream* const stream : streams) {
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
    }
}

// LabVIEW may run the status call on another thread than the open.
TEST_F(StreamTest, AFailedOpensStatusReachesAnotherThread) {
    std::thread([] { EXPECT_EQ(calderix_stream_open("x", nullptr, "p"), nullptr); }).join();
    EXPECT_EQ(calderix_stream_open_status(), CALDERIX_STREAM_INVALID_ARGUMENT);
}

class StreamPasswordWipe : public StreamTest, public ::testing::WithParamInterface<std::string> {};

// The stream keeps the password for its connection; the close that frees it
// leaves none of it in the heap.
TEST_P(StreamPasswordWipe, NoBlockTheCloseReleasesHoldsThePassword) {
    calderix::sim::scriptNextConnectionTo("wiped", scripted({}));
    CalderixStream* const stream = calderix_stream_start("wiped", "u", GetParam().c_str(), 1, nullptr);
    ASSERT_NE(stream, nullptr);
    const calderix::test::SecretWatch watch(GetParam());
    EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
    EXPECT_EQ(watch.blocksWithSecret(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, StreamPasswordWipe,
                         ::testing::Values(std::string("s3cret"), std::string(100, 'p') + "-unique"),
                         [](const ::testing::TestParamInfo<std::string>& caseInfo) {
                             return caseInfo.param.size() < 16 ? std::string("short") : std::string("long");
                         });

// A frame the stream cannot find memory for stops the connection, and the
// host learns why.
TEST(StreamState, MemoryRunningOutForAFrameStopsTheConnection) {
    if (!calderix::counting_new::replaced()) {
        GTEST_SKIP() << "operator new is not the test's own here (valgrind replaces it)";
    }
    calderix::StreamState state("host", "u", "p", 1);
    const std::vector<float> temperatures(4, 21.0f);
    const calderix::MapRecord map{calderix::Sensor::Left, 2, 2, temperatures.data()};
    const std::uint8_t pixels[16] = {};
    calderix::FrameRecord frame;
    frame.number = 1;
    frame.bufferSize = sizeof pixels;
    frame.width = frame.height = 2;
    frame.pixels = pixels;
    frame.mapCount = 1;
    frame.maps[0] = &map;
    calderix::counting_new::start(1);
    state.frame(frame);
    calderix::counting_new::stop();
    EXPECT_TRUE(state.shouldStop());
    calderix::FrameInfo info;
    const calderix::ReadBuffers none{nullptr, 0, {nullptr, nullptr}, {0, 0}};
    EXPECT_EQ(state.read(0, none, info), CALDERIX_STREAM_NO_MEMORY);
    // With memory, the next frame is held as ever.
    state.frame(frame);
    EXPECT_EQ(state.read(0, none, info), CALDERIX_STREAM_BUFFER_TOO_SMALL);
}

// A stream whose log the host turned off writes nothing, and its handle
// is in place before the start returns.
TEST(StreamBegin, TheLogGoesWhereTheHostChose) {
    for (const std::int32_t log : {CALDERIX_LOG_NONE, CALDERIX_LOG_STDOUT}) {
        const std::string host = "begin-" + std::to_string(log);
        calderix::sim::scriptNextConnectionTo(host, scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}}));
        calderix::test::startCapture();
        CalderixStream* stream = reinterpret_cast<CalderixStream*>(std::uintptr_t{1});
        EXPECT_EQ(calderix_stream_begin(host.c_str(), "u", "p", 1, log, &stream), CALDERIX_STREAM_OK);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(readFrame(stream, -1).status, CALDERIX_STREAM_OK);
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
        const std::string out = calderix::test::endCapture();
        if (log == CALDERIX_LOG_NONE) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_THAT(out, ::testing::StartsWith("Creating dummy SinkAudio\n"));
            EXPECT_THAT(out, ::testing::HasSubstr("received video frame #1 "));
        }
    }
}

TEST(StreamBegin, RefusesWhatItCannotDo) {
    CalderixStream* stream = reinterpret_cast<CalderixStream*>(std::uintptr_t{1});
    // No host function to take the lines of a polling host.
    EXPECT_EQ(calderix_stream_begin("h", "u", "p", 1, CALDERIX_LOG_HOST, &stream), CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(calderix_stream_open_status(), CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_begin("h", "u", "p", 0, CALDERIX_LOG_NONE, &stream), CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_begin("h", "u", "p", 1, CALDERIX_LOG_NONE, nullptr), CALDERIX_STREAM_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// What one calderix_stream_acquire_frame gave.
struct Borrowed {
    std::int32_t status = -1;
    std::uint64_t frame = 99;
    const std::uint8_t* video = nullptr;
    const float* map0 = nullptr;
    const float* map1 = nullptr;
    std::int64_t info[CALDERIX_INFO_COUNT];
    std::int64_t operator[](int field) const { return info[field]; }
};

Borrowed acquire(CalderixStream* stream, std::int32_t timeoutMs) {
    Borrowed b;
    std::fill(std::begin(b.info), std::end(b.info), -99);
    const float* const poison = reinterpret_cast<const float*>(std::uintptr_t{8});
    b.map0 = b.map1 = poison;
    b.video = reinterpret_cast<const std::uint8_t*>(poison);
    b.status = calderix_stream_acquire_frame(stream, timeoutMs, &b.frame, &b.video, &b.map0, &b.map1, b.info,
                                             CALDERIX_INFO_COUNT);
    return b;
}

// Frame `k` of a script whose left map is k * 100 + y * 4 + x.
FrameSpec numberedFrame(int k) {
    FrameSpec frame = frameWithMaps(4, 2);
    frame.left->temperature = [k](std::uint32_t x, std::uint32_t y) {
        return static_cast<float>(k * 100 + static_cast<int>(y * 4 + x));
    };
    return frame;
}

// The frame is whole: its number's map, its pixels, its other map.
void expectWhole(const Borrowed& b) {
    ASSERT_EQ(b.status, CALDERIX_STREAM_OK);
    ASSERT_NE(b.map0, nullptr);
    ASSERT_NE(b.map1, nullptr);
    ASSERT_NE(b.video, nullptr);
    const std::int64_t k = b[CALDERIX_INFO_NUMBER];
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(b.map0[i], static_cast<float>(k * 100 + i)) << "frame " << k;
    }
    ASSERT_FLOAT_EQ(b.map1[3], 20.0f + 0.01f + 1.0f) << "frame " << k;
    ASSERT_EQ(b.video[31], static_cast<std::uint8_t>(31 * 7 + 3)) << "frame " << k;
}

}  // namespace

// A host may hold every frame the stream lent: each stays whole, at its own
// place, until given back; a frame given back once is given back, and a name
// that is not a frame the stream lent is refused, touching nothing.
TEST_F(StreamTest, BorrowedFramesStayWholeUntilGivenBackOnce) {
    std::vector<FrameSpec> five;
    for (int k = 1; k <= 5; ++k) {
        five.push_back(numberedFrame(k));
    }
    calderix::sim::scriptNextConnectionTo("lend", endingAfter({Iteration{five, 0, {}}}));
    // Its second frame, without video or a second map, is built in the
    // buffer the first (with both) had.
    FrameSpec bare = numberedFrame(2);
    bare.width = -1;
    bare.right.reset();
    calderix::sim::scriptNextConnectionTo("lend-other", endingAfter({Iteration{{numberedFrame(1), bare}, 0, {}}}));
    const Started stream("lend", 8, CALDERIX_LOG_NONE);
    const Started other("lend-other", 1, CALDERIX_LOG_NONE);
    waitForTheEnd(stream.handle);
    waitForTheEnd(other.handle);
    std::vector<Borrowed> held;
    for (std::int64_t k = 1; k <= 5; ++k) {
        held.push_back(acquire(stream.handle, 0));
        expectWhole(held.back());
        EXPECT_EQ(held.back()[CALDERIX_INFO_NUMBER], k);
        EXPECT_EQ(held.back()[CALDERIX_INFO_DROPPED], 0);
        EXPECT_NE(held.back().frame, 0u);
    }
    const Borrowed none = acquire(stream.handle, 0);
    EXPECT_EQ(none.status, CALDERIX_STREAM_ENDED);
    EXPECT_EQ(none.frame, 0u);
    EXPECT_EQ(none.video, nullptr);
    EXPECT_EQ(none.map0, nullptr);
    EXPECT_THAT(none.info, ::testing::Each(0));
    const Borrowed fromOther = acquire(other.handle, -1);
    ASSERT_EQ(fromOther.status, CALDERIX_STREAM_OK);
    EXPECT_EQ(fromOther[CALDERIX_INFO_NUMBER], 2);
    EXPECT_EQ(fromOther.video, nullptr);
    ASSERT_NE(fromOther.map0, nullptr);
    EXPECT_EQ(fromOther.map0[11], 211.0f);
    EXPECT_EQ(fromOther.map1, nullptr);

    // Never lent, of another generation, of another stream, or lent by
    // another stream.
    const std::uint64_t madeUp[] = {0, 1, ~std::uint64_t{0}, held[0].frame ^ (std::uint64_t{1} << 32),
                                    held[0].frame + 1000, fromOther.frame};
    for (const std::uint64_t frame : madeUp) {
        EXPECT_EQ(calderix_stream_release_frame(stream.handle, frame), CALDERIX_STREAM_INVALID_HANDLE) << frame;
    }
    EXPECT_EQ(calderix_stream_release_frame(other.handle, held[0].frame), CALDERIX_STREAM_INVALID_HANDLE);
    EXPECT_EQ(calderix_stream_release_frame(nullptr, held[0].frame), CALDERIX_STREAM_INVALID_HANDLE);
    for (const Borrowed& b : held) {
        expectWhole(b);
    }
    for (const Borrowed& b : held) {
        EXPECT_EQ(calderix_stream_release_frame(stream.handle, b.frame), CALDERIX_STREAM_OK);
        EXPECT_EQ(calderix_stream_release_frame(stream.handle, b.frame), CALDERIX_STREAM_INVALID_HANDLE);
    }
    EXPECT_EQ(calderix_stream_release_frame(other.handle, fromOther.frame), CALDERIX_STREAM_OK);
    // A name of a slot lent again since is stale.
    calderix::sim::scriptNextConnectionTo("lend-again", scripted({Iteration{{numberedFrame(1)}, 0, {}}}));
    const Started again("lend-again", 1);
    const Borrowed next = acquire(again.handle, -1);
    expectWhole(next);
    for (const Borrowed& b : held) {
        EXPECT_EQ(calderix_stream_release_frame(again.handle, b.frame), CALDERIX_STREAM_INVALID_HANDLE);
    }
    expectWhole(next);
    EXPECT_EQ(calderix_stream_release_frame(again.handle, next.frame), CALDERIX_STREAM_OK);
}

// A close does not wait for the frames the host holds: they stay whole,
// are freed when given back (which says the stream is closed), and every
// read of the closed stream is refused.
TEST_F(StreamTest, CloseWithFramesBorrowedLeavesThemToTheHost) {
    calderix::sim::scriptNextConnectionTo(
        "lent-close", endingAfter({Iteration{{numberedFrame(1), numberedFrame(2), numberedFrame(3)}, 0, {}}}));
    CalderixStream* stream = nullptr;
    ASSERT_EQ(calderix_stream_begin("lent-close", "u", "p", 4, CALDERIX_LOG_NONE, &stream), CALDERIX_STREAM_OK);
    waitForTheEnd(stream);
    const Borrowed one = acquire(stream, 0);
    const Borrowed two = acquire(stream, 0);
    expectWhole(one);
    expectWhole(two);
    EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
    expectWhole(one);
    expectWhole(two);
    EXPECT_EQ(acquire(stream, 0).status, CALDERIX_STREAM_INVALID_HANDLE);
    EXPECT_EQ(acquire(stream, -1).status, CALDERIX_STREAM_INVALID_HANDLE);
    EXPECT_EQ(readFrame(stream, 0).status, CALDERIX_STREAM_INVALID_HANDLE);
    EXPECT_EQ(calderix_stream_set_memory_limit(stream, 1), CALDERIX_STREAM_INVALID_HANDLE);
    EXPECT_EQ(calderix_stream_release_frame(stream, one.frame), CALDERIX_STREAM_CLOSED);
    EXPECT_EQ(calderix_stream_release_frame(stream, one.frame), CALDERIX_STREAM_INVALID_HANDLE);
    expectWhole(two);
    EXPECT_EQ(calderix_stream_release_frame(stream, two.frame), CALDERIX_STREAM_CLOSED);
}

// An acquire that waits when the stream is closed ends with a status.
TEST_F(StreamTest, CloseEndsAnAcquireThatWaits) {
    for (const std::int32_t timeoutMs : {-1, 600000}) {
        const std::string host = "acquire-close-" + std::to_string(timeoutMs);
        calderix::sim::scriptNextConnectionTo(host, scripted({}));
        CalderixStream* const stream = calderix_stream_start(host.c_str(), "u", "p", 1, nullptr);
        std::atomic<bool> acquiring{false};
        Borrowed b;
        std::thread waiter([&] {
            acquiring = true;
            b = acquire(stream, timeoutMs);
        });
        while (!acquiring.load()) {
            std::this_thread::yield();
        }
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
        waiter.join();
        EXPECT_THAT(b.status, ::testing::AnyOf(CALDERIX_STREAM_CLOSED, CALDERIX_STREAM_INVALID_HANDLE));
        EXPECT_EQ(b.frame, 0u);
        EXPECT_EQ(b.map0, nullptr);
    }
}

// Several threads acquire and give back frames of one stream at once, each
// holding a few: every frame is whole while held, goes to one thread, and
// comes back once.
TEST_F(StreamTest, SeveralThreadsAcquireAndReleaseAtOnce) {
    std::vector<FrameSpec> frames;
    for (int k = 1; k <= 10; ++k) {
        frames.push_back(numberedFrame(k));
    }
    std::vector<Iteration> iterations(60, Iteration{frames, 0, {}});
    for (std::size_t i = 0; i < iterations.size(); ++i) {
        for (std::size_t k = 0; k < 10; ++k) {
            iterations[i].frames[k] = numberedFrame(static_cast<int>(i * 10 + k + 1));
        }
    }
    calderix::sim::scriptNextConnectionTo("lend-threads", endingAfter(iterations));
    const Started stream("lend-threads", 4, CALDERIX_LOG_NONE);
    constexpr std::size_t kThreads = 4;
    std::vector<std::vector<std::int64_t>> numbers(kThreads);
    std::vector<std::int32_t> last(kThreads, -1);
    std::vector<int> badReleases(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::deque<Borrowed> holding;
            Borrowed b;
            while ((b = acquire(stream.handle, -1)).status == CALDERIX_STREAM_OK) {
                expectWhole(b);
                numbers[t].push_back(b[CALDERIX_INFO_NUMBER]);
                holding.push_back(b);
                if (holding.size() > t) {
                    expectWhole(holding.front());
                    badReleases[t] += calderix_stream_release_frame(stream.handle, holding.front().frame) !=
                                      CALDERIX_STREAM_OK;
                    holding.pop_front();
                }
            }
            last[t] = b.status;
            for (const Borrowed& kept : holding) {
                expectWhole(kept);
                badReleases[t] += calderix_stream_release_frame(stream.handle, kept.frame) != CALDERIX_STREAM_OK;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::int64_t> all;
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(last[t], CALDERIX_STREAM_ENDED) << t;
        EXPECT_EQ(badReleases[t], 0) << t;
        EXPECT_TRUE(std::is_sorted(numbers[t].begin(), numbers[t].end())) << t;
        all.insert(all.end(), numbers[t].begin(), numbers[t].end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
    EXPECT_FALSE(all.empty());
}

namespace {

// A frame of `number` as the sink hands it over, its map all `number`.
struct MadeFrame {
    explicit MadeFrame(std::uint32_t number) : temperatures(4, static_cast<float>(number)) {
        map = calderix::MapRecord{calderix::Sensor::Left, 2, 2, temperatures.data()};
        record.number = number;
        record.bufferSize = sizeof pixels;
        record.width = record.height = 2;
        record.pixels = pixels;
        record.mapCount = 1;
        record.maps[0] = &map;
        record.left = calderix::SensorState::Map;
    }
    std::vector<float> temperatures;
    std::uint8_t pixels[16] = {};
    calderix::MapRecord map;
    calderix::FrameRecord record;
};

}  // namespace

// A host that keeps every frame loses none: each new frame gets a buffer of
// its own. Past the memory limit, a frame that comes while every buffer is
// held is let go and counted, and a buffer given back is used again.
TEST(StreamState, AHostThatKeepsEveryFrameLosesNoneUpToTheMemoryLimit) {
    calderix::StreamState state("keeps", "u", "p", 1, calderix::Log::Target::None);
    std::vector<std::unique_ptr<calderix::FrameBuffer>> held;
    calderix::FrameInfo info;
    for (std::uint32_t number = 1; number <= 4; ++number) {
        state.frame(MadeFrame(number).record);
        held.emplace_back();
        ASSERT_EQ(state.borrow(0, held.back(), info), CALDERIX_STREAM_OK) << number;
        EXPECT_EQ(info[CALDERIX_INFO_NUMBER], number);
        EXPECT_EQ(info[CALDERIX_INFO_DROPPED], 0);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->maps[0][3], static_cast<float>(i + 1)) << i;
    }
    const std::uint64_t four = state.bufferBytes();
    ASSERT_GT(four, 0u);
    // Room for half a frame more.
    state.setMemoryLimit(four + four / 8);
    state.frame(MadeFrame(5).record);
    state.frame(MadeFrame(6).record);
    std::unique_ptr<calderix::FrameBuffer> next;
    EXPECT_EQ(state.borrow(0, next, info), CALDERIX_STREAM_TIMEOUT);
    EXPECT_EQ(state.bufferBytes(), four);
    // A frame given back takes the next.
    EXPECT_EQ(state.giveBackBorrowed(std::move(held.front())), CALDERIX_STREAM_OK);
    held.erase(held.begin());
    state.frame(MadeFrame(7).record);
    ASSERT_EQ(state.borrow(0, next, info), CALDERIX_STREAM_OK);
    EXPECT_EQ(info[CALDERIX_INFO_NUMBER], 7);
    EXPECT_EQ(info[CALDERIX_INFO_DROPPED], 2);
    EXPECT_EQ(next->maps[0][0], 7.0f);
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->maps[0][3], static_cast<float>(i + 2)) << i;
    }
    held.push_back(std::move(next));
    // Without a limit, the held frames and the next ones again.
    state.setMemoryLimit(0);
    state.frame(MadeFrame(8).record);
    ASSERT_EQ(state.borrow(0, next, info), CALDERIX_STREAM_OK);
    EXPECT_EQ(info[CALDERIX_INFO_NUMBER], 8);
    EXPECT_EQ(info[CALDERIX_INFO_DROPPED], 2);
    held.push_back(std::move(next));
    // Given back, the buffers beyond the depth, the one held and one to
    // build the next frame in go: two frames' remain. Giving back takes no
    // memory, whatever the stream keeps.
    const std::size_t last = held.size() - 1;
    const bool counted = calderix::counting_new::replaced();
    calderix::counting_new::start();
    for (std::size_t i = 0; i < last; ++i) {
        EXPECT_EQ(state.giveBackBorrowed(std::move(held[i])), CALDERIX_STREAM_OK);
    }
    EXPECT_EQ(state.bufferBytes(), 3 * (four / 4));
    EXPECT_EQ(state.giveBackBorrowed(std::move(held[last])), CALDERIX_STREAM_OK);
    if (calderix::counting_new::stop() != 0 && counted) {
        ADD_FAILURE() << "giving frames back allocated";
    }
    EXPECT_EQ(state.bufferBytes(), 2 * (four / 4));
    state.close();
    EXPECT_EQ(state.bufferBytes(), 0u);
}

// A frame the sink builds in the arrays the stream offers is kept there,
// with no copy: the buffer lent is the one the maps were built in. Past the
// memory limit, with every buffer held, the stream offers none.
TEST(StreamState, TheMapsAreBuiltWhereTheFrameIsKept) {
    calderix::StreamState state("in-place", "u", "p", 1, calderix::Log::Target::None);
    MadeFrame made(1);
    float* const left = state.mapArray(0, 4);
    ASSERT_NE(left, nullptr);
    std::copy(made.temperatures.begin(), made.temperatures.end(), left);
    const std::vector<float> second(6, 2.0f);
    float* const right = state.mapArray(1, 6);
    ASSERT_NE(right, nullptr);
    std::copy(second.begin(), second.end(), right);
    const calderix::MapRecord rightMap{calderix::Sensor::Right, 3, 2, right};
    made.map.temperatures = left;
    made.record.maps[1] = &rightMap;
    made.record.mapCount = 2;
    state.frame(made.record);
    std::unique_ptr<calderix::FrameBuffer> lent;
    calderix::FrameInfo info;
    ASSERT_EQ(state.borrow(0, lent, info), CALDERIX_STREAM_OK);
    EXPECT_EQ(lent->maps[0].get(), left);
    EXPECT_EQ(lent->maps[1].get(), right);
    EXPECT_EQ(lent->maps[1][5], 2.0f);
    state.setMemoryLimit(1);
    EXPECT_EQ(state.mapArray(0, 4), nullptr);
    state.frame(MadeFrame(2).record);
    EXPECT_EQ(state.borrow(0, lent, info), CALDERIX_STREAM_TIMEOUT);
    EXPECT_EQ(state.giveBackBorrowed(std::move(lent)), CALDERIX_STREAM_OK);
    state.close();
}

// A stream at depth 1 that nobody reads holds one frame's buffer, however
// many frames come.
TEST(StreamState, AStreamNobodyReadsHoldsOneFrameAtDepthOne) {
    calderix::StreamState state("unread", "u", "p", 1, calderix::Log::Target::None);
    state.frame(MadeFrame(1).record);
    const std::uint64_t one = state.bufferBytes();
    ASSERT_GT(one, 0u);
    for (std::uint32_t number = 2; number <= 5; ++number) {
        state.frame(MadeFrame(number).record);
        EXPECT_EQ(state.bufferBytes(), one) << number;
    }
    calderix::FrameInfo info;
    EXPECT_EQ(state.read(0, calderix::ReadBuffers{nullptr, 0, {nullptr, nullptr}, {0, 0}}, info),
              CALDERIX_STREAM_BUFFER_TOO_SMALL);
    EXPECT_EQ(info[CALDERIX_INFO_NUMBER], 5);
    EXPECT_EQ(info[CALDERIX_INFO_DROPPED], 4);
    state.close();
}

// A pool that grew while its host fell behind gives back, at a window's
// end, the spare buffers that none of the window's frames needed; those a
// window needed stay, so that a host that falls behind now and then, or
// always by the same frames, does not have buffers made and freed anew.
TEST(StreamState, SparesThatAWholeWindowDidNotNeedAreFreed) {
    constexpr std::uint32_t window = calderix::StreamState::kSpareWindow;
    calderix::StreamState state("spares", "u", "p", 4, calderix::Log::Target::None);
    std::uint8_t video[16];
    float map[4];
    const calderix::ReadBuffers into{video, sizeof video, {map, nullptr}, {4, 0}};
    std::uint32_t number = 0;
    std::uint32_t taken = 0;
    const auto frame = [&] { state.frame(MadeFrame(++number).record); };
    const auto read = [&] {
        calderix::FrameInfo info;
        ASSERT_EQ(state.read(0, into, info), CALDERIX_STREAM_OK);
        EXPECT_EQ(info[CALDERIX_INFO_NUMBER], ++taken);
    };
    const auto fallBehind = [&] {
        for (int i = 0; i < 4; ++i) {
            frame();
        }
        for (int i = 0; i < 4; ++i) {
            read();
        }
    };
    const auto keepUpTo = [&](std::uint32_t last, std::uint64_t bytes) {
        while (number < last) {
            frame();
            read();
            ASSERT_EQ(state.bufferBytes(), bytes) << "after frame " << number;
        }
    };
    fallBehind();
    const std::uint64_t four = state.bufferBytes();
    const std::uint64_t one = four / 4;
    ASSERT_GT(one, 0u);
    // The first window's frames took their buffers from the heap: it had no
    // spare the whole time.
    keepUpTo(window, four);
    // The second falls behind again: it needed them all.
    keepUpTo(window + 8, four);
    fallBehind();
    keepUpTo(2 * window, four);
    // The third needed one.
    keepUpTo(3 * window - 1, four);
    keepUpTo(3 * window, one);
    // Two frames behind, always: three buffers, window after window.
    frame();
    frame();
    keepUpTo(6 * window, 3 * one);
    state.close();
    EXPECT_EQ(state.bufferBytes(), 0u);
}

// A frame's array of the size of a frame's video or maps is the system's
// pages, which never fragment the host's heap: no heap allocation, on a page
// boundary, written end to end. A smaller one is the heap's. A larger count
// makes a new array, a smaller one keeps it.
TEST(StreamState, AFrameSizedArrayIsPagesOfItsOwn) {
    if (!calderix::counting_new::replaced()) {
        GTEST_SKIP() << "operator new is not the test's own here (valgrind replaces it)";
    }
    constexpr std::uint64_t paged = calderix::FrameArray<float>::kPagedBytes;
    struct Case {
        std::uint64_t bytes;
        long heapAllocations;
    };
    for (const Case& c : {Case{paged - 1, 1}, Case{paged, 0}, Case{640 * 480 * 4, 0}}) {
        calderix::FrameArray<std::uint8_t> video;
        calderix::counting_new::start();
        std::uint8_t* const at = video.reserve(c.bytes);
        EXPECT_EQ(calderix::counting_new::stop(), c.heapAllocations) << c.bytes;
        EXPECT_EQ(video.paged(), c.heapAllocations == 0) << c.bytes;
        if (c.heapAllocations == 0) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 4096, 0u) << c.bytes;
        }
        at[0] = 1;
        at[c.bytes - 1] = 2;
        calderix::counting_new::start();
        EXPECT_EQ(video.reserve(c.bytes), at);
        EXPECT_EQ(video.reserve(c.bytes - 1), at);
        EXPECT_EQ(calderix::counting_new::stop(), 0) << c.bytes;
        EXPECT_EQ(video.capacity(), c.bytes);
    }
    calderix::FrameArray<float> map;
    calderix::counting_new::start();
    map.reserve(paged / sizeof(float));
    float* const second = map.reserve(paged / sizeof(float) + 1);
    EXPECT_EQ(calderix::counting_new::stop(), 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(map.capacity(), paged / sizeof(float) + 1);
    second[paged / sizeof(float)] = 1.0f;
}

// More than the system can give is std::bad_alloc, as from the heap, and
// the array holds nothing; so is a count whose bytes do not fit a size,
// even one whose bytes, cut to a size, would be a frame's.
TEST(StreamState, AFrameArrayTheSystemCannotGiveIsBadAlloc) {
    calderix::FrameArray<float> map;
    map.reserve(4);
    EXPECT_THROW(map.reserve(SIZE_MAX / sizeof(float) / 2), std::bad_alloc);
    EXPECT_EQ(map.get(), nullptr);
    EXPECT_EQ(map.capacity(), 0u);
    constexpr std::uint64_t pastSize = std::uint64_t{SIZE_MAX / sizeof(float)} + 1;
    EXPECT_THROW(map.reserve(pastSize), std::bad_alloc);
    EXPECT_THROW(map.reserve(pastSize + calderix::FrameArray<float>::kPagedBytes / sizeof(float)), std::bad_alloc);
    EXPECT_EQ(map.get(), nullptr);
}

#if defined(__linux__)
// A frame's array goes back to the system when it is freed, not to a heap
// that keeps it: the process's mapped memory grows by it and shrinks by it
// (within a few megabytes of its 256, which a tool such as valgrind maps
// meanwhile for its own books).
TEST(StreamState, AFreedFrameArrayLeavesTheProcess) {
    const auto mappedKb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 7, "VmSize:") == 0) {
                return std::stol(line.substr(7));
            }
        }
        return -1L;
    };
    constexpr long kArrayKb = 256 * 1024;
    constexpr long kOthersKb = 4 * 1024;
    const long before = mappedKb();
    long held = 0;
    {
        calderix::FrameArray<std::uint8_t> large;
        large.reserve(std::uint64_t{kArrayKb} * 1024);
        held = mappedKb();
        EXPECT_GE(held, before + kArrayKb - kOthersKb);
    }
    EXPECT_LE(mappedKb(), held - kArrayKb + kOthersKb);
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer sees a write past a paged array, into the rest of its
// last page, as the overflow it is; once the array is freed, pages mapped
// there again are usable whole.
TEST(StreamState, AddressSanitizerSeesTheEndOfAPagedArray) {
    constexpr std::uint64_t paged = calderix::FrameArray<std::uint8_t>::kPagedBytes;
    const std::uint8_t* past = nullptr;
    {
        calderix::FrameArray<std::uint8_t> video;
        past = video.reserve(paged + 1) + paged + 1;
        EXPECT_FALSE(__asan_address_is_poisoned(past - 1));
        EXPECT_TRUE(__asan_address_is_poisoned(past));
        EXPECT_TRUE(__asan_address_is_poisoned(past + 4096 - 2));
    }
    EXPECT_FALSE(__asan_address_is_poisoned(past));
}
#endif

// A host that borrows one frame at a time and gives it back while the
// camera builds the next: the buffer given back is the one the frame after
// is built in, so no frame takes memory of its own (a large block from the
// heap is pages mapped and zeroed afresh on Windows).
TEST(StreamState, AHostBorrowingOneFrameAtATimeTakesNoMemoryAFrame) {
    if (!calderix::counting_new::replaced()) {
        GTEST_SKIP() << "operator new is not the test's own here (valgrind replaces it)";
    }
    calderix::StreamState state("one-at-a-time", "u", "p", 1, calderix::Log::Target::None);
    // The camera's frames, made before anything is counted.
    // Windows of frames go by too: a spare every frame needs is never one
    // that a whole window did not need.
    constexpr std::uint32_t last = 3 * calderix::StreamState::kSpareWindow;
    std::vector<std::unique_ptr<MadeFrame>> made;
    for (std::uint32_t number = 1; number <= last + 1; ++number) {
        made.push_back(std::make_unique<MadeFrame>(number));
    }
    calderix::FrameInfo info;
    const auto cycle = [&](std::uint32_t number) {
        std::unique_ptr<calderix::FrameBuffer> lent;
        ASSERT_EQ(state.borrow(0, lent, info), CALDERIX_STREAM_OK) << number;
        EXPECT_EQ(info[CALDERIX_INFO_NUMBER], number);
        EXPECT_EQ(lent->maps[0][0], static_cast<float>(number));
        ASSERT_NE(state.mapArray(0, 4), nullptr);  // the camera's next frame begins
        EXPECT_EQ(state.giveBackBorrowed(std::move(lent)), CALDERIX_STREAM_OK);
        state.frame(made[number]->record);
    };
    state.frame(made[0]->record);
    for (std::uint32_t number = 1; number <= 2; ++number) {
        cycle(number);  // the stream takes its buffers
    }
    const std::uint64_t held = state.bufferBytes();
    calderix::counting_new::start();
    for (std::uint32_t number = 3; number <= last; ++number) {
        cycle(number);
    }
    // The queue's own bookkeeping takes a small block now and then; a
    // buffer of its own would be four blocks a frame.
    EXPECT_LE(calderix::counting_new::stop(), (last - 2) / 32);
    EXPECT_EQ(state.bufferBytes(), held);
    EXPECT_EQ(info[CALDERIX_INFO_DROPPED], 0);
    state.close();
}

// Memory that runs out for a map's array stops the connection.
TEST(StreamState, MemoryRunningOutForAMapsArrayStopsTheConnection) {
    if (!calderix::counting_new::replaced()) {
        GTEST_SKIP() << "operator new is not the test's own here (valgrind replaces it)";
    }
    calderix::StreamState state("map-memory", "u", "p", 1, calderix::Log::Target::None);
    calderix::counting_new::start(2);
    float* const array = state.mapArray(0, 4);
    calderix::counting_new::stop();
    EXPECT_EQ(array, nullptr);
    EXPECT_TRUE(state.shouldStop());
}

// Many streams closed in one call: each handle's status, a handle given
// twice closed once, one that is no stream refused while the others close.
TEST_F(StreamTest, CloseManyClosesEveryOpenStreamGiven) {
    std::vector<CalderixStream*> streams;
    for (int i = 0; i < 3; ++i) {
        const std::string host = "close-many-" + std::to_string(i);
        calderix::sim::scriptNextConnectionTo(host, scripted({Iteration{{numberedFrame(1)}, 0, {}}}));
        streams.push_back(calderix_stream_start(host.c_str(), "u", "p", 1, nullptr));
        ASSERT_NE(streams.back(), nullptr);
    }
    const Borrowed held = acquire(streams[1], -1);
    ASSERT_EQ(held.status, CALDERIX_STREAM_OK);
    std::vector<CalderixStream*> given = {streams[0], streams[1], streams[0],
                                          reinterpret_cast<CalderixStream*>(std::uintptr_t{0x12345678}), streams[2]};
    std::vector<std::int32_t> statuses(given.size(), -1);
    EXPECT_EQ(calderix_stream_close_many(given.data(), static_cast<std::uint32_t>(given.size()), statuses.data()),
              CALDERIX_STREAM_INVALID_HANDLE);
    EXPECT_THAT(statuses, ::testing::ElementsAre(CALDERIX_STREAM_OK, CALDERIX_STREAM_OK,
                                                 CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_HANDLE,
                                                 CALDERIX_STREAM_OK));
    for (CalderixStream* const stream : streams) {
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_INVALID_HANDLE);
    }
    expectWhole(held);
    EXPECT_EQ(calderix_stream_release_frame(streams[1], held.frame), CALDERIX_STREAM_CLOSED);
    // Without memory to hold the streams, one after another.
    if (calderix::counting_new::replaced()) {
        calderix::sim::scriptNextConnectionTo("close-many-memory", scripted({}));
        std::vector<CalderixStream*> two = {calderix_stream_start("close-many-memory", "u", "p", 1, nullptr),
                                            given[3]};
        calderix::counting_new::start(1);
        const std::int32_t status = calderix_stream_close_many(two.data(), 2, statuses.data());
        calderix::counting_new::stop();
        EXPECT_EQ(status, CALDERIX_STREAM_INVALID_HANDLE);
        EXPECT_EQ(statuses[0], CALDERIX_STREAM_OK);
        EXPECT_EQ(statuses[1], CALDERIX_STREAM_INVALID_HANDLE);
        EXPECT_EQ(calderix_stream_close(two[0]), CALDERIX_STREAM_INVALID_HANDLE);
    }
    EXPECT_EQ(calderix_stream_close_many(nullptr, 0, nullptr), CALDERIX_STREAM_OK);
    EXPECT_EQ(calderix_stream_close_many(nullptr, 1, nullptr), CALDERIX_STREAM_INVALID_ARGUMENT);
    calderix::sim::scriptNextConnectionTo("close-many-alone", scripted({}));
    CalderixStream* alone = calderix_stream_start("close-many-alone", "u", "p", 1, nullptr);
    EXPECT_EQ(calderix_stream_close_many(&alone, 1, nullptr), CALDERIX_STREAM_OK);
    EXPECT_EQ(calderix_stream_close(alone), CALDERIX_STREAM_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Keeping a camera connected: the live simulated camera with a fault plan,
// on the simulator's virtual clock, which the library's supervision clock
// follows, so that seconds of watchdog and delays take no time.

namespace supervised {

std::int64_t virtualNowMs(void*) {
    return static_cast<std::int64_t>(calderix::sim::clockSeconds() * 1000.0 + 0.5);
}
// The delays a test lets pass: each wait (one sleep, jitter being none)
// moves the virtual clock to its end; past them a wait stands until the
// stream closes, so that a camera that faults on every connection cannot
// run ahead of the test's reads and overflow the event queue.
std::atomic<int> sleepsLeft{0};
void virtualSleep(void*, std::int64_t ms) {
    int left = sleepsLeft.load();
    if (left > 0 && sleepsLeft.compare_exchange_strong(left, left - 1)) {
        calderix::sim::advanceClock(static_cast<double>(ms) / 1000.0);
    } else {
        std::this_thread::yield();
    }
}
std::uint32_t noJitter(void*) {
    return 0;
}

// The live camera on the virtual clock, and supervision on it; undone after.
class VirtualTime : public ::testing::Test {
protected:
    void SetUp() override {
        sleepsLeft = 0;
        calderix::sim::useVirtualClock(true);
        const CalderixSupervisionClock clock{virtualNowMs, virtualSleep, noJitter, nullptr};
        calderix_supervision_use_clock(&clock);
    }
    void TearDown() override {
        calderix_supervision_use_clock(nullptr);
        calderix::sim::forgetCameras();
        calderix::sim::useVirtualClock(false);
    }
};

// The events but the camera's notifications, as they come, until `enough`
// says so or the stream has ended.
template <typename Enough>
std::vector<SeenEvent> eventsUntil(CalderixStream* stream, Enough enough) {
    std::vector<SeenEvent> events;
    EventRead r;
    while (!enough(events) && (r = readEvent(stream, -1)).status == CALDERIX_STREAM_OK) {
        if (r.event().kind != CALDERIX_EVENT_NOTIFICATION) {
            events.push_back(r.event());
        }
    }
    return events;
}

// Reads frames until one of connection `connection` comes; its fields.
FrameRead frameOfConnection(CalderixStream* stream, std::int64_t connection) {
    FrameRead r;
    while ((r = readFrame(stream, -1, 640 * 480 * 4, 336 * 252)).status == CALDERIX_STREAM_OK &&
           r[CALDERIX_INFO_CONNECTION] < connection) {
    }
    return r;
}

struct StreamCase : calderix::test::NamedCase {
    const char* plan;     // the camera's fault plan
    bool supervised;
    bool retryLogin;
    std::vector<SeenEvent> events;  // but notifications
    // The connection whose frames show recovery; 0: the stream ends with
    // `result`; -1: it runs on, its one connection silent; -2: it runs on.
    std::int64_t backOn;
    std::int32_t result;
};

class StreamFault : public VirtualTime, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamFault, EndsOrRecoversAsSupervisionSays) {
    const StreamCase& c = GetParam();
    const std::string host = std::string("supervised-") + c.name;
    calderix::sim::setFaultPlan(host, calderix::sim::parseFaultPlan(c.plan));
    // As many delays as the events tell of.
    sleepsLeft = static_cast<int>(std::count_if(c.events.begin(), c.events.end(), [](const SeenEvent& e) {
        return e.kind == CALDERIX_EVENT_RECONNECTING;
    }));
    CalderixStream* stream = nullptr;
    const std::int32_t status =
        c.supervised ? calderix_stream_begin_supervised(host.c_str(), "operator", "s3cret", 64, CALDERIX_LOG_NONE, 0,
                                                        0, 0, c.retryLogin ? 1 : 0, &stream)
                     : calderix_stream_begin(host.c_str(), "operator", "s3cret", 64, CALDERIX_LOG_NONE, &stream);
    ASSERT_EQ(status, CALDERIX_STREAM_OK);
    const std::size_t count = c.events.size();
    std::vector<SeenEvent> events;
    if (c.backOn == -1) {
        // Runs on: the camera's clock goes far past the fault, and then the
        // events it left are all there are.
        while (calderix::sim::clockSeconds() < 30) {
            readFrame(stream, 1);
        }
        EventRead r;
        while ((r = readEvent(stream, 0)).status == CALDERIX_STREAM_OK) {
            if (r.event().kind != CALDERIX_EVENT_NOTIFICATION) {
                events.push_back(r.event());
            }
        }
        EXPECT_EQ(r.status, CALDERIX_STREAM_TIMEOUT);
        std::int64_t health[CALDERIX_HEALTH_COUNT];
        ASSERT_EQ(calderix_stream_health(stream, health, CALDERIX_HEALTH_COUNT), CALDERIX_STREAM_OK);
        EXPECT_EQ(health[CALDERIX_HEALTH_CONNECTIONS], 1);
        EXPECT_EQ(health[CALDERIX_HEALTH_FRAMES], 3);
    } else {
        events = eventsUntil(stream, [count](const std::vector<SeenEvent>& seen) { return seen.size() >= count; });
    }
    EXPECT_EQ(events, c.events);
    if (c.backOn > 0) {
        const FrameRead r = frameOfConnection(stream, c.backOn);
        ASSERT_EQ(r.status, CALDERIX_STREAM_OK);
        EXPECT_EQ(r[CALDERIX_INFO_CONNECTION], c.backOn);
        EXPECT_EQ(r[CALDERIX_INFO_NUMBER], 1) << "a connection made again counts its frames from 1";
    }
    if (c.backOn != 0) {
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
        return;
    }
    std::int32_t result = -2;
    EXPECT_EQ(calderix_stream_result(stream, &result), CALDERIX_STREAM_OK);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
}

constexpr std::int64_t kDisconnected = CALDERIX_EVENT_DISCONNECTED;
constexpr std::int64_t kReconnecting = CALDERIX_EVENT_RECONNECTING;
constexpr std::int64_t kReconnected = CALDERIX_EVENT_RECONNECTED;
constexpr std::int64_t kAborted = CALDERIX_EVENT_CONNECTION_ABORTED;
constexpr std::int64_t kLogin = CALDERIX_EVENT_AUTHENTICATION_FAILED;
constexpr std::int64_t kEnded = CALDERIX_EVENT_ENDED;

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFault,
    ::testing::Values(
        StreamCase{"drop", "drop#3", true, false,
                   {{kDisconnected, 1, 3, "simulated fault drop#3: the connection dropped"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"},
                    {kReconnected, 2, 0, ""}},
                   2, -1},
        // Each connection aborts after its own three frames; after a good
        // connection the delays start over.
        StreamCase{"abort", "abort#3", true, false,
                   {{kAborted, 0, 3, "Connection aborted"},
                    {kDisconnected, 1, 3, "Connection aborted"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"},
                    {kReconnected, 2, 0, ""},
                    {kAborted, 0, 3, "Connection aborted"},
                    {kDisconnected, 2, 3, "Connection aborted"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"},
                    {kReconnected, 3, 0, ""}},
                   3, -1},
        StreamCase{"loginRetriedEachConnection", "login#3", true, true,
                   {{kLogin, 0, 3, "Authentication failed"},
                    {kDisconnected, 1, 3, "Authentication failed"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"},
                    {kReconnected, 2, 0, ""},
                    {kLogin, 0, 3, "Authentication failed"},
                    {kDisconnected, 2, 3, "Authentication failed"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"}},
                   -2, -1},
        StreamCase{"stall", "stall#3+inf", true, false,
                   {{kDisconnected, 1, 3, "No frame for 5000 ms"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"},
                    {kReconnected, 2, 0, ""}},
                   2, -1},
        // The camera restarts for 2 s: two attempts fail, each waiting
        // twice the one before, and the third gets through.
        StreamCase{"refuse", "refuse#3+2", true, false,
                   {{kDisconnected, 1, 3, "simulated fault refuse#3+2: the camera restarts, the connection dropped"},
                    {kReconnecting, 1, 3, "attempt 1 in 500 ms"},
                    {kDisconnected, 2, 0,
                     "simulated fault refuse#3+2: the camera refuses connections while it restarts"},
                    {kReconnecting, 2, 0, "attempt 2 in 1000 ms"},
                    {kDisconnected, 3, 0,
                     "simulated fault refuse#3+2: the camera refuses connections while it restarts"},
                    {kReconnecting, 3, 0, "attempt 3 in 2000 ms"},
                    {kReconnected, 4, 0, ""}},
                   4, -1},
        StreamCase{"login", "login#3", true, false,
                   {{kLogin, 0, 3, "Authentication failed"},
                    {kEnded, CALDERIX_RUN_AUTHENTICATION_FAILED, 3, "Authentication failed"}},
                   0, CALDERIX_RUN_AUTHENTICATION_FAILED},
        // Asked to, supervision tries again, with the delays growing: the
        // password stays changed.
        StreamCase{"loginRetried", "login@1", true, true,
                   {{kLogin, 0, 25, "Authentication failed"},
                    {kDisconnected, 1, 25, "Authentication failed"},
                    {kReconnecting, 1, 25, "attempt 1 in 500 ms"},
                    {kLogin, 0, 0, "Authentication failed"},
                    {kDisconnected, 2, 0, "Authentication failed"},
                    {kReconnecting, 2, 0, "attempt 2 in 1000 ms"}},
                   -2, -1},
        // Without supervision, as before: one fault ends the connection, or
        // it runs on without frames.
        StreamCase{"dropUnsupervised", "drop#3", false, false,
                   {{kEnded, CALDERIX_RUN_FAILED, 3, "simulated fault drop#3: the connection dropped"}},
                   0, CALDERIX_RUN_FAILED},
        StreamCase{"refuseUnsupervised", "refuse#3+2", false, false,
                   {{kEnded, CALDERIX_RUN_FAILED, 3,
                     "simulated fault refuse#3+2: the camera restarts, the connection dropped"}},
                   0, CALDERIX_RUN_FAILED},
        StreamCase{"loginUnsupervised", "login#3", false, false,
                   {{kLogin, 0, 3, "Authentication failed"},
                    {kEnded, CALDERIX_RUN_AUTHENTICATION_FAILED, 3, "Authentication failed"}},
                   0, CALDERIX_RUN_AUTHENTICATION_FAILED},
        StreamCase{"abortUnsupervised", "abort#3", false, false, {{kAborted, 0, 3, "Connection aborted"}}, -1, -1},
        StreamCase{"stallUnsupervised", "stall#3+inf", false, false, {}, -1, -1}),
    calderix::test::CaseName());

// A clock that stands still: a delay on it never ends, and counts the
// sleeps it took.
std::atomic<int> standingSleeps{0};
std::int64_t standingNow(void*) {
    return 1000;
}
void standingSleep(void*, std::int64_t) {
    ++standingSleeps;
    std::this_thread::yield();
}

TEST_F(VirtualTime, CloseEndsTheDelayBetweenAttempts) {
    const CalderixSupervisionClock standing{standingNow, standingSleep, noJitter, nullptr};
    calderix_supervision_use_clock(&standing);
    standingSleeps = 0;
    calderix::sim::setFaultPlan("supervised-delay", calderix::sim::parseFaultPlan("drop#1"));
    // (The camera's own clock goes on: only supervision's stands.)
    CalderixStream* stream = nullptr;
    ASSERT_EQ(calderix_stream_begin_supervised("supervised-delay", "operator", "s3cret", 1, CALDERIX_LOG_NONE, 0, 0,
                                               0, 0, &stream),
              CALDERIX_STREAM_OK);
    const std::vector<SeenEvent> events =
        eventsUntil(stream, [](const std::vector<SeenEvent>& seen) { return seen.size() >= 2; });
    EXPECT_THAT(events, ::testing::ElementsAre(
                            SeenEvent{kDisconnected, 1, 1, "simulated fault drop#1: the connection dropped"},
                            SeenEvent{kReconnecting, 1, 1, "attempt 1 in 500 ms"}));
    while (standingSleeps.load() == 0) {
        std::this_thread::yield();
    }
    // Returns only once the stream's thread has left the wait.
    EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
}

// Health: what the stream's connections did, readable whatever the stream.
TEST_F(VirtualTime, HealthCountsConnectionsFramesAndTheLastFramesAge) {
    calderix::sim::scriptNextConnectionTo(
        "supervised-health", scripted({Iteration{{frameWithMaps(4, 2), frameWithMaps(4, 2), frameWithMaps(4, 2)}, 0, {}}}));
    CalderixStream* stream = nullptr;
    ASSERT_EQ(calderix_stream_begin("supervised-health", "operator", "s3cret", 4, CALDERIX_LOG_NONE, &stream),
              CALDERIX_STREAM_OK);
    for (std::int64_t number = 1; number <= 3; ++number) {
        const FrameRead r = readFrame(stream, -1);
        ASSERT_EQ(r.status, CALDERIX_STREAM_OK);
        EXPECT_EQ(r[CALDERIX_INFO_CONNECTION], 1);
    }
    // The scripted camera waits on no clock: the virtual time stands until moved.
    calderix::sim::advanceClock(2.5);
    std::int64_t health[CALDERIX_HEALTH_COUNT + 1];
    std::fill(std::begin(health), std::end(health), -99);
    ASSERT_EQ(calderix_stream_health(stream, health, CALDERIX_HEALTH_COUNT + 1), CALDERIX_STREAM_OK);
    EXPECT_THAT(health, ::testing::ElementsAre(1, 1, 3, 2500, 0, -99));
    // An older host asks for fewer.
    std::int64_t two[3] = {-99, -99, -99};
    ASSERT_EQ(calderix_stream_health(stream, two, 2), CALDERIX_STREAM_OK);
    EXPECT_THAT(two, ::testing::ElementsAre(1, 1, -99));
    EXPECT_EQ(calderix_stream_health(stream, nullptr, 1), CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(calderix_stream_health(stream, nullptr, 0), CALDERIX_STREAM_OK);
    calderix_stream_close(stream);
    EXPECT_EQ(calderix_stream_health(stream, health, 1), CALDERIX_STREAM_INVALID_HANDLE);
}

TEST_F(VirtualTime, HealthCountsTheFailedAttemptsOfALoginRetried) {
    sleepsLeft = 2;
    CalderixStream* stream = nullptr;
    ASSERT_EQ(calderix_stream_begin_supervised("reject.invalid", "operator", "s3cret", 1, CALDERIX_LOG_NONE, 0, 0, 0,
                                               1, &stream),
              CALDERIX_STREAM_OK);
    // Two delays pass; the third stands, after the third attempt failed.
    const std::vector<SeenEvent> events = eventsUntil(stream, [](const std::vector<SeenEvent>& seen) {
        return !seen.empty() && seen.back().kind == kReconnecting && seen.back().number == 3;
    });
    ASSERT_EQ(events.size(), 9u);
    std::int64_t health[CALDERIX_HEALTH_COUNT];
    ASSERT_EQ(calderix_stream_health(stream, health, CALDERIX_HEALTH_COUNT), CALDERIX_STREAM_OK);
    EXPECT_THAT(health, ::testing::ElementsAre(3, 0, 0, -1, 3));
    calderix_stream_close(stream);
}

// A host built before CALDERIX_INFO_CONNECTION asks for 18 fields and gets
// those, the connection's left alone.
TEST_F(VirtualTime, AnOlderHostsInfoCountLeavesTheConnectionAlone) {
    calderix::sim::scriptNextConnectionTo("supervised-old", scripted({Iteration{{frameWithMaps(4, 2)}, 0, {}}}));
    CalderixStream* stream = nullptr;
    ASSERT_EQ(calderix_stream_begin("supervised-old", "operator", "s3cret", 1, CALDERIX_LOG_NONE, &stream),
              CALDERIX_STREAM_OK);
    std::int64_t info[CALDERIX_INFO_COUNT];
    std::fill(std::begin(info), std::end(info), -99);
    std::vector<std::uint8_t> video(32);
    std::vector<float> maps(12);
    ASSERT_EQ(calderix_stream_read_frame(stream, -1, video.data(), 32, maps.data(), 12, maps.data(), 12, info,
                                         CALDERIX_INFO_CONNECTION),
              CALDERIX_STREAM_OK);
    EXPECT_EQ(info[CALDERIX_INFO_NUMBER], 1);
    EXPECT_EQ(info[CALDERIX_INFO_RIGHT], CALDERIX_SENSOR_MAP);
    EXPECT_EQ(info[CALDERIX_INFO_CONNECTION], -99);
    calderix_stream_close(stream);
}

struct BadSettings : calderix::test::NamedCase {
    std::int32_t backoffMs;
    std::int32_t backoffMaxMs;
};

class SupervisedBegin : public ::testing::TestWithParam<BadSettings> {};

TEST_P(SupervisedBegin, RefusesSettingsThatCannotBe) {
    CalderixStream* stream = reinterpret_cast<CalderixStream*>(std::uintptr_t{1});
    EXPECT_EQ(calderix_stream_begin_supervised("camera", "operator", "s3cret", 1, CALDERIX_LOG_NONE, 0,
                                               GetParam().backoffMs, GetParam().backoffMaxMs, 0, &stream),
              CALDERIX_STREAM_INVALID_ARGUMENT);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(calderix_stream_open_status(), CALDERIX_STREAM_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Settings, SupervisedBegin,
                         ::testing::Values(BadSettings{"negativeBackoff", -1, 0}, BadSettings{"negativeCap", 0, -1}),
                         calderix::test::CaseName());

// The delays: doubling from the first, capped, less up to a quarter by chance.
struct DelayCase : calderix::test::NamedCase {
    std::int32_t backoffMs;
    std::int32_t backoffMaxMs;
    std::uint32_t attempt;
    std::uint32_t draw;
    std::int64_t delay;
};

class Backoff : public ::testing::TestWithParam<DelayCase> {};

TEST_P(Backoff, GrowsWithEachAttemptUpToTheCap) {
    calderix::SupervisionSettings settings;
    ASSERT_TRUE(calderix::supervisionFrom(0, GetParam().backoffMs, GetParam().backoffMaxMs, 0, settings));
    EXPECT_EQ(calderix::backoffDelay(settings, GetParam().attempt, GetParam().draw), GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, Backoff,
    ::testing::Values(DelayCase{"first", 0, 0, 1, 0, 500}, DelayCase{"second", 0, 0, 2, 0, 1000},
                      DelayCase{"sixth", 0, 0, 6, 0, 16000}, DelayCase{"capped", 0, 0, 7, 0, 30000},
                      DelayCase{"farPastTheCap", 0, 0, 4000000000u, 0, 30000},
                      DelayCase{"ownFirstAndCap", 1, 3, 3, 0, 3},
                      DelayCase{"capBelowTheFirst", 800, 100, 1, 0, 800},
                      DelayCase{"mostJitter", 0, 0, 1, 1000, 375}, DelayCase{"halfJitter", 0, 0, 2, 500, 875},
                      DelayCase{"jitterWrapsAt1001", 0, 0, 1, 1001, 500}),
    calderix::test::CaseName());

TEST(Supervision, SettingsTakeTheirDefaultsForZero) {
    calderix::SupervisionSettings settings;
    ASSERT_TRUE(calderix::supervisionFrom(0, 0, 0, 0, settings));
    EXPECT_TRUE(settings.on);
    EXPECT_EQ(settings.watchdogMs, CALDERIX_SUPERVISION_WATCHDOG_MS);
    EXPECT_EQ(settings.backoffMs, CALDERIX_SUPERVISION_BACKOFF_MS);
    EXPECT_EQ(settings.backoffMaxMs, CALDERIX_SUPERVISION_BACKOFF_MAX_MS);
    EXPECT_FALSE(settings.retryLogin);
    ASSERT_TRUE(calderix::supervisionFrom(-1, 7, 9, 2, settings));
    EXPECT_EQ(settings.watchdogMs, 0);
    EXPECT_EQ(settings.backoffMs, 7);
    EXPECT_EQ(settings.backoffMaxMs, 9);
    EXPECT_TRUE(settings.retryLogin);
}

}  // namespace supervised
