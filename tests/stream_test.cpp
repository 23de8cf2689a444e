// CalderixStream end to end: streams over the built Calderix against the
// simulated camera, each scripted by the host name it connects to.
#include "calderix_stream.h"
#include "simulator/sim_control.h"

#include <gtest/gtest.h>

#include <cstdint>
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

Script scripted(std::vector<Iteration> iterations) {
    Script script;
    script.scripted = true;
    script.iterations = std::move(iterations);
    return script;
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
    EXPECT_EQ(calderix_stream_error_text(stream.handle, nullptr, 8), CALDERIX_STREAM_INVALID_ARGUMENT);
    for (std::int32_t s = CALDERIX_STREAM_OK; s <= CALDERIX_STREAM_AUTHENTICATION_FAILED; ++s) {
        EXPECT_STRNE(calderix_stream_status_text(s), "unknown status") << s;
    }
}

}  // namespace
