// Doubles kept here because the simulator's frames cannot report which calls the sink makes into them, in what order.
// The video sink against the simulated camera's frames (sim::makeFrame),
// and, where a test looks at the sink's calls into a frame, small doubles.
#include "counting_new.h"
#include "sdk/sink_video.h"
#include "sdk_stubs.h"
#include "simulator/sim_control.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using calderix::sim::FrameSpec;
using calderix::sim::SensorSpec;

// A frame of 2 × 2 BGRA pixels (16 bytes), stamped 0, without sensors.
FrameSpec plain() {
    // The buffer size is left unset, and the tests expect the frame to report 2 × 2 × 4 = 16 bytes
    // for it.
    FrameSpec spec;
    spec.width = 2;
    spec.height = 2;
    return spec;
}

// A sensor of width × height whose pixel (x, y) holds offset + 100 x + y.
SensorSpec sensor(std::uint32_t width, std::uint32_t height, bool radiometric = true, std::uint32_t offset = 0) {
    SensorSpec spec;
    spec.width = width;
    spec.height = height;
    spec.radiometric = radiometric;
    // A step in x adds 100 and a step in y adds 1, so swapped coordinates show at once: (1, 0)
    // gives offset + 100 and (0, 1) gives offset + 1. The offset is captured by value because the
    // function is called long after sensor() has returned.
    spec.temperature = [offset](std::uint32_t x, std::uint32_t y) { return static_cast<float>(offset + x * 100 + y); };
    return spec;
}

// The same, counting the pixels asked for in `asks`.
SensorSpec countingSensor(std::uint32_t width, std::uint32_t height, std::shared_ptr<int> asks) {
    SensorSpec spec = sensor(width, height);
    // The shared pointer is captured by value, so each copy of the spec counts into the same int
    // and the test can still read it after the frame is destroyed.
    spec.temperature = [asks](std::uint32_t x, std::uint32_t y) {
        ++*asks;
        return static_cast<float>(x * 100 + y);
    };
    return spec;
}

// Doubles for what the simulator's frames do not show: the sink's calls
// into a frame and its raw data, with their arguments, in order.
struct Pixel {
    std::uint32_t x;
    std::uint32_t y;
    // Needed to compare whole call lists, as the row-by-row test does with EXPECT_EQ on two
    // vectors of pixels.
    bool operator==(const Pixel& other) const { return x == other.x && y == other.y; }
};

class FakeRawData : public calderix::stubs::RawData {
public:
    FakeRawData(std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {}

    bool hasAdvancedRadiometry() override { return true; }
    std::uint32_t width() override { return width_; }
    std::uint32_t height() override { return height_; }
    // Each call adds one entry to both vectors, so calls[i] and modes[i] belong to the same
    // request.
    float temperatureAt(std::uint32_t x, std::uint32_t y, std::int32_t mode) override {
        calls.push_back({x, y});
        modes.push_back(mode);
        return static_cast<float>(x * 100 + y);
    }

    std::vector<Pixel> calls;
    std::vector<std::int32_t> modes;

private:
    std::uint32_t width_;
    std::uint32_t height_;
};

class FakeImage : public calderix::stubs::Image {
public:
    std::int32_t width() override { return 2; }
    std::int32_t height() override { return 2; }
    std::uint64_t bufferSize() override { return pixels.size(); }
    unsigned char* pixelData() override { return pixels.data(); }
    // Notes each selector before answering, so requests for an absent sensor are seen too. Only
    // the left selector can yield data, and even that is null unless the test has set `left`.
    std::shared_ptr<ie::MxPEG::MX_ThermalRawData> thermalRawData(std::int32_t sensor) override {
        sensorsAsked.push_back(sensor);
        return sensor == ie::MxPEG::kLeftSensor ? left : nullptr;
    }
    ie::MxPEG::MxPEG_Time timestamp() override { return {0, 0}; }
    ie::MxPEG::MxPEG_Time recordTime() override { return {0, 0}; }
    std::int32_t imageMode() override { return 0; }

    std::shared_ptr<FakeRawData> left;
    std::vector<std::int32_t> sensorsAsked;
    // 2 × 2 pixels of 4 bytes. The vector is spelled out with parentheses because braces, {16,
    // 0xAB}, would make a vector of two bytes instead of sixteen.
    std::vector<unsigned char> pixels = std::vector<unsigned char>(16, 0xAB);
};

// What the host saw, in order. The host functions are plain C function
// pointers, so they report here.
struct HostCall {
    char kind;  // 'T' temperature map, 'V' video frame
    // Kept only to compare addresses. It must not be read later: the frame is destroyed by then,
    // and the map array may hold another map.
    const void* pointer;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<float> values;  // the map, copied during the call
};

// Global because a plain function pointer can carry no state. They outlive a single test, so SetUp
// has to reset them.
std::vector<HostCall> hostCalls;
std::function<void()> onMapHook;
std::function<void()> onVideoHook;

void recordMap(const float* temperatures, std::uint32_t width, std::uint32_t height) {
    // The call is noted before the hook runs, so a hook that throws still leaves its entry.
    // Widening the width to size_t before multiplying keeps the product from wrapping at 32 bits.
    hostCalls.push_back({'T', temperatures, width, height,
                         std::vector<float>(temperatures, temperatures + std::size_t{width} * height)});
    if (onMapHook) {
        onMapHook();
    }
}

void recordVideo(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    // Only the address is kept and no pixel is read, so a null pointer or a size that does not
    // match the buffer does no harm here.
    hostCalls.push_back({'V', pixels, width, height, {}});
    if (onVideoHook) {
        onVideoHook();
    }
}

// Not derived from std::exception, so a handler for standard exceptions does not catch it.
struct NonStandard {};

class SinkVideoTest : public ::testing::Test {
protected:
    // A hook left by an earlier test may refer to that test's local variables, so both are cleared
    // before the new sink can call them.
    void SetUp() override {
        hostCalls.clear();
        onMapHook = nullptr;
        onVideoHook = nullptr;
        sink = std::make_unique<calderix::SinkVideo>("stream");
        sink->setCallbacks(recordMap, recordVideo);
    }
    // The sink writes its deletion line when destroyed. Destroying it here, inside a capture,
    // keeps that line out of the test output. GoogleTest allows one stdout capture at a time, so a
    // test must have closed its own before it ends.
    void TearDown() override {
        ::testing::internal::CaptureStdout();
        sink.reset();
        ::testing::internal::GetCapturedStdout();
    }

    // The simulator's frame, its destruction counted in `record`.
    std::unique_ptr<ie::MxPEG::MxPEG_Image> frame(const FrameSpec& spec = plain()) {
        // The record is shared with the frame, so its counts can be read after the sink has
        // destroyed the frame.
        return calderix::sim::makeFrame(spec, nullptr, record);
    }

    // Runs one frame through the sink and returns what it wrote.
    std::string consume(std::unique_ptr<ie::MxPEG::MxPEG_Image> image, std::int32_t* result = nullptr) {
        ::testing::internal::CaptureStdout();
        // An exception here would leave the capture open, so tests that expect one call
        // sink->consumeFrame directly and capture for themselves. The image is gone once this
        // returns: whatever a test needs from it has to be fetched beforehand.
        const std::int32_t r = sink->consumeFrame(std::move(image));
        if (result != nullptr) {
            *result = r;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    std::shared_ptr<calderix::sim::Record> record = std::make_shared<calderix::sim::Record>();
    std::unique_ptr<calderix::SinkVideo> sink;
};

// The space before the line end is part of the text; the output is compared exactly.
const char* const kLeft = "  Got thermal raw data from left sensor \n";
const char* const kRight = "  Got thermal raw data from right sensor \n";
const char* const kNoRadiometry =
    "conversion to absolute temperatures is only supported for sensors with advanced radiometry support\n";

// The inputs for one frame line and the text expected for it, without the line end, which the test
// appends.
struct FrameLineCase {
    ie::MxPEG::MxPEG_Time ts;
    std::int32_t mode;
    std::int32_t recordSeconds;
    std::uint64_t bufferSize;
    const char* line;
};

class FrameLine : public SinkVideoTest, public ::testing::WithParamInterface<FrameLineCase> {};

TEST_P(FrameLine, IsWrittenExactly) {
    const FrameLineCase& c = GetParam();
    FrameSpec spec;
    // Of no width, so that a buffer size of 0 stays 0 (the simulator's 0
    // stands for width × height × 4); the pixels are these few, whatever
    // size the frame says.
    spec.width = 0;
    spec.timestamp = c.ts;
    spec.imageMode = c.mode;
    // The 77 must not show up anywhere: the line gives the seconds alone, so {12, 77} is written
    // as recordTime: 12.
    spec.recordTime = {c.recordSeconds, 77};
    spec.bufferSize = c.bufferSize;
    // One case claims 18446744073709551615 bytes, which could never be allocated, so the frame is
    // given these sixteen instead. They live until the end of the test, longer than the frame.
    unsigned char pixels[16] = {};
    EXPECT_EQ(consume(calderix::sim::makeFrame(spec, pixels)), std::string(c.line) + "\n");
}

// The time stamp is seconds × 1000000 + microseconds, written as an unsigned 64-bit number: {2,
// -1} gives 1999999, and {-1, 0} gives -1000000, which wraps to 18446744073708551616. Image mode 1
// is written as YUV, while 0, 2, 99 and -1 all come out as BGRA. The smallest int32 is spelled
// -2147483647 - 1 because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    TimeStampsAndTypes, FrameLine,
    ::testing::Values(
        FrameLineCase{{3, 250}, 0, 12, 16, "received video frame #1 buffSize: 16 type: BGRA recordTime: 12 ts: 3000250"},
        FrameLineCase{{2, -1}, 1, -5, 0, "received video frame #1 buffSize: 0 type: YUV recordTime: -5 ts: 1999999"},
        FrameLineCase{{-1, 0}, 2, 0, 1228800,
                      "received video frame #1 buffSize: 1228800 type: BGRA recordTime: 0 ts: 18446744073708551616"},
        FrameLineCase{{2147483647, 999999}, 99, 2147483647, 18446744073709551615ULL,
                      "received video frame #1 buffSize: 18446744073709551615 type: BGRA recordTime: 2147483647 "
                      "ts: 2147483647999999"},
        FrameLineCase{{-2147483647 - 1, -1}, -1, -2147483647 - 1, 1,
                      "received video frame #1 buffSize: 1 type: BGRA recordTime: -2147483648 ts: 18444596590061551615"}));

TEST_F(SinkVideoTest, ConstructingWritesNothingAndDestroyingWritesTheDeletionLine) {
    ::testing::internal::CaptureStdout();
    // A sink of its own, so that its destruction can be watched while the fixture's sink stays in
    // place for TearDown.
    auto other = std::make_unique<calderix::SinkVideo>("other");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    other.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Deleting SinkVideo\n");
}

TEST_F(SinkVideoTest, CountsFramesFromOne) {
    consume(frame());
    consume(frame());
    // The space after the 3 matters: without it, a wrong number such as #30 would match as well.
    EXPECT_THAT(consume(frame()), HasSubstr("received video frame #3 "));
}

TEST_F(SinkVideoTest, FrameWithoutThermalDataGivesOnlyTheFrameLineAndTheVideoCall) {
    // Starts at 0, so the later check for 1 also shows that the sink's return value was stored.
    std::int32_t result = 0;
    const std::string out = consume(frame(), &result);
    EXPECT_EQ(out, "received video frame #1 buffSize: 16 type: BGRA recordTime: 0 ts: 0\n");
    EXPECT_EQ(result, 1);
    ASSERT_EQ(hostCalls.size(), 1u);
    EXPECT_EQ(hostCalls[0].kind, 'V');
    EXPECT_EQ(record->framesDestroyed, 1);
}

// Which sensors a frame carries, and what the host and the log see.
struct SensorCase : calderix::test::NamedCase {
    int left;   // 0 absent, 1 radiometric, 2 without radiometry
    int right;
    std::string lines;  // after the frame line
    std::string calls;  // host calls in order: L/R map (by size), V
};

class Sensors : public SinkVideoTest, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(Sensors, AreHandledLeftThenRight) {
    const SensorCase& c = GetParam();
    FrameSpec spec = plain();
    // The host's map function is not told which sensor a map comes from. The left sensor is
    // therefore 3 × 2 and the right 2 × 1, and the width alone tells them apart below.
    if (c.left != 0) {
        spec.left = sensor(3, 2, c.left == 1);
    }
    if (c.right != 0) {
        spec.right = sensor(2, 1, c.right == 1);
    }
    const std::string out = consume(frame(spec));
    const std::string frameLine = "received video frame #1 buffSize: 16 type: BGRA recordTime: 0 ts: 0\n";
    EXPECT_EQ(out, frameLine + c.lines);
    std::string calls;
    for (const HostCall& call : hostCalls) {
        calls += call.kind == 'V' ? "V" : call.width == 3 ? "L" : "R";
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(record->framesDestroyed, 1);
}

// A sensor without radiometry is still announced, followed by the notice, but gives no map and
// does not stop the other one: with left 2 and right 1 the log has the left line, the notice, the
// right line and 2+1, and the host sees R, then V.
INSTANTIATE_TEST_SUITE_P(
    Presence, Sensors,
    ::testing::Values(
        SensorCase{"none", 0, 0, "", "V"},
        SensorCase{"leftOnly", 1, 0, std::string(kLeft) + "3+2\n", "LV"},
        SensorCase{"rightOnly", 0, 1, std::string(kRight) + "2+1\n", "RV"},
        SensorCase{"both", 1, 1, std::string(kLeft) + "3+2\n" + kRight + "2+1\n", "LRV"},
        SensorCase{"leftWithoutRadiometry", 2, 1, std::string(kLeft) + kNoRadiometry + kRight + "2+1\n", "RV"},
        SensorCase{"neitherRadiometric", 2, 2, std::string(kLeft) + kNoRadiometry + kRight + kNoRadiometry, "V"}),
    calderix::test::CaseName());

TEST_F(SinkVideoTest, MapIsBuiltRowByRowWithOneCallPerPixel) {
    auto image = std::make_unique<FakeImage>();
    auto raw = std::make_shared<FakeRawData>(4, 3);
    // The test keeps its own reference because the image is destroyed inside consume, while the
    // recorded calls are read afterwards.
    image->left = raw;
    const std::string out = consume(std::move(image));
    EXPECT_THAT(out, HasSubstr("\n4+3\n"));
    ASSERT_EQ(hostCalls.size(), 2u);
    EXPECT_EQ(hostCalls[0].width, 4u);
    EXPECT_EQ(hostCalls[0].height, 3u);
    // Pixel (x, y) sits at index y × width + x. Index 5 of a map 4 wide is therefore x = 1, y = 1,
    // whose value is 1 × 100 + 1 = 101.
    EXPECT_THAT(hostCalls[0].values, ElementsAre(0, 100, 200, 300, 1, 101, 201, 301, 2, 102, 202, 302));
    EXPECT_EQ(hostCalls[0].values[5], 101.0f);  // temperatureAt(1, 1, 0)
    // Comparing the whole list fixes the order and also rules out asking for a pixel twice or
    // leaving one out.
    std::vector<Pixel> expected;
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            expected.push_back({x, y});
        }
    }
    EXPECT_EQ(raw->calls, expected);
    // Each() would also pass on an empty list; the comparison above has already shown that there
    // were twelve calls.
    EXPECT_THAT(raw->modes, ::testing::Each(0));
}

TEST_F(SinkVideoTest, EveryMapUsesTheSameArray) {
    FrameSpec first = plain();
    first.left = sensor(4, 3);
    first.right = sensor(4, 3, true, 1000);
    consume(frame(first));
    FrameSpec second = plain();
    second.right = sensor(2, 2);
    consume(frame(second));

    // The first frame gives T, T, V at 0 to 2 and the second T, V at 3 and 4, so the maps to
    // compare are 0, 1 and 3. Their values can differ although the address is the same because
    // recordMap copied each map during its call.
    ASSERT_EQ(hostCalls.size(), 5u);
    EXPECT_EQ(hostCalls[1].pointer, hostCalls[0].pointer);
    EXPECT_EQ(hostCalls[3].pointer, hostCalls[0].pointer);
    EXPECT_EQ(hostCalls[1].values[0], 1000.0f);
    EXPECT_THAT(hostCalls[3].values, ElementsAre(0, 100, 1, 101));
}

TEST_F(SinkVideoTest, ALargerLaterMapReachesTheHostWhole) {
    FrameSpec small = plain();
    small.left = sensor(2, 1);
    consume(frame(small));
    FrameSpec large = plain();
    large.left = sensor(40, 30, true, 7);
    consume(frame(large));
    FrameSpec again = plain();
    again.left = sensor(3, 3);
    consume(frame(again));

    // Each of the three frames gives a map and then a video call, so the maps are at 0, 2 and 4.
    ASSERT_EQ(hostCalls.size(), 6u);
    const HostCall& map = hostCalls[2];
    ASSERT_EQ(map.values.size(), 1200u);
    EXPECT_EQ(map.values[0], 7.0f);
    // Index 1199 is the last pixel, x = 39 and y = 29, of the 40 × 30 map: 7 + 3900 + 29 = 3936. A
    // map cut short at the earlier capacity could not hold it.
    EXPECT_EQ(map.values[1199], static_cast<float>(7 + 39 * 100 + 29));
    // Once grown, smaller maps keep the grown array.
    EXPECT_EQ(hostCalls[4].pointer, map.pointer);
}

TEST_F(SinkVideoTest, AMapTooLargeToAddressFailsWithoutWriting) {
    // kMax × kMax pixels still fit in 64 bits, but four bytes for each of them do not, so a byte
    // count worked out carelessly would wrap to a small number and the writes would run past the
    // array.
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const auto asks = std::make_shared<int>(0);
    FrameSpec spec = plain();
    spec.left = countingSensor(kMax, kMax, asks);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(sink->consumeFrame(frame(spec)), std::bad_alloc);
    ::testing::internal::GetCapturedStdout();
    // No temperature may be asked for before the array exists, so the failure has to come ahead of
    // the first pixel.
    EXPECT_EQ(*asks, 0);
    EXPECT_EQ(record->strayTemperatureAsks, 0);
    EXPECT_EQ(record->framesDestroyed, 1);
    EXPECT_TRUE(hostCalls.empty());

    // The sink carries on with the next frame.
    FrameSpec next = plain();
    next.left = sensor(2, 2);
    // The failed frame has used up number 1. The two host calls counted below both come from this
    // second frame.
    EXPECT_THAT(consume(frame(next)), HasSubstr("received video frame #2 "));
    EXPECT_EQ(hostCalls.size(), 2u);
}

const float* lastMap = nullptr;
// Takes the place of recordMap where allocations are counted: recordMap copies the map and grows
// hostCalls, and both would add to the count.
void rememberMap(const float* temperatures, std::uint32_t, std::uint32_t) {
    lastMap = temperatures;
}

class SinkAllocations : public SinkVideoTest {
protected:
    void SetUp() override {
        // Has to come first, since it creates the sink and installs the recording callbacks that
        // are replaced here.
        SinkVideoTest::SetUp();
        sink->setCallbacks(rememberMap, nullptr);
        lastMap = nullptr;
    }

    // Runs one frame with a left map of the given size, failing the sink's
    // failAt-th allocation when that is not 0; returns the sink's allocations.
    // The frame is made before the count starts, and its sensor's default
    // temperatures allocate nothing.
    long consumeMap(std::uint32_t width, std::uint32_t height, long failAt = 0) {
        FrameSpec spec = plain();
        spec.left = SensorSpec{};
        spec.left->width = width;
        spec.left->height = height;
        auto image = frame(spec);
        ::testing::internal::CaptureStdout();
        // Counting starts after the capture is opened and stops before it is read, so that
        // allocations made by the capture itself are not taken for the sink's.
        calderix::counting_new::start(failAt);
        try {
            sink->consumeFrame(std::move(image));
        } catch (const std::bad_alloc&) {
            // Only a flag is set, because the counter is still running; the test checks it after
            // consumeMap has returned. It is not reset between calls.
            threw = true;
        }
        const long count = calderix::counting_new::stop();
        ::testing::internal::GetCapturedStdout();
        return count;
    }

    bool threw = false;
};

TEST_F(SinkAllocations, MapsOfTheSameSizeAllocateOnlyOnce) {
    EXPECT_EQ(consumeMap(4, 3), 1);
    const float* const first = lastMap;
    EXPECT_EQ(consumeMap(4, 3), 0);
    // 3 × 4 needs the same twelve values as 4 × 3, so what counts for reuse is the number of
    // pixels and not the shape.
    EXPECT_EQ(consumeMap(3, 4), 0);
    EXPECT_EQ(lastMap, first);
}

TEST_F(SinkAllocations, AFailedGrowthKeepsTheArrayItHad) {
    EXPECT_EQ(consumeMap(4, 3), 1);
    const float* const first = lastMap;
    // 120000 pixels do not fit the array of twelve, so the sink has to allocate, and that first
    // allocation is made to fail.
    consumeMap(400, 300, 1);
    ASSERT_TRUE(threw);
    // The callback was not reached, so the host never saw an array for the failed map.
    EXPECT_EQ(lastMap, first);
    // The small map finds its array still there.
    EXPECT_EQ(consumeMap(4, 3), 0);
    EXPECT_EQ(lastMap, first);
}

struct NegativeSizeCase : calderix::test::NamedCase {
    std::int32_t width;
    std::int32_t height;
};

class NegativeFrameSize : public SinkVideoTest, public ::testing::WithParamInterface<NegativeSizeCase> {};

// Such a frame describes no pixel buffer: the host gets its maps, and the
// frame still ends with one video call, of no pixels and no size, so that a
// host finds the frame's end where it always does.
TEST_P(NegativeFrameSize, EndsWithAVideoCallOfNoPixels) {
    FrameSpec spec = plain();
    spec.width = GetParam().width;
    spec.height = GetParam().height;
    // Given explicitly, since 0 would have the simulator work it out from the width and height,
    // one or both of which are negative here.
    spec.bufferSize = 16;
    spec.left = sensor(2, 2);
    std::int32_t result = 0;
    const std::string out = consume(frame(spec), &result);
    EXPECT_EQ(out, "received video frame #1 buffSize: 16 type: BGRA recordTime: 0 ts: 0\n" + std::string(kLeft) +
                       "2+2\n");
    EXPECT_EQ(result, 1);
    ASSERT_EQ(hostCalls.size(), 2u);
    EXPECT_EQ(hostCalls[0].kind, 'T');
    EXPECT_EQ(hostCalls[1].kind, 'V');
    EXPECT_EQ(hostCalls[1].pointer, nullptr);
    // Merely converting -1 to an unsigned number would tell the host of a width of 4294967295. A
    // single negative side makes both sizes 0, even when the other one is 2.
    EXPECT_EQ(hostCalls[1].width, 0u);
    EXPECT_EQ(hostCalls[1].height, 0u);
    EXPECT_EQ(record->framesDestroyed, 1);
    EXPECT_THAT(consume(frame()), HasSubstr("received video frame #2 "));
    EXPECT_EQ(hostCalls.back().kind, 'V');
    EXPECT_EQ(hostCalls.back().width, 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NegativeFrameSize,
                         ::testing::Values(NegativeSizeCase{"width", -1, 2}, NegativeSizeCase{"height", 2, -1},
                                           NegativeSizeCase{"both", -2147483647 - 1, -1}),
                         calderix::test::CaseName());

// A width or height of 0 is a size: the frame's own pixels come with it.
TEST_F(SinkVideoTest, AZeroSizeIsASizeNotANegativeOne) {
    for (const auto& size : {std::pair<std::int32_t, std::int32_t>{0, 2}, {2, 0}}) {
        // Both sizes run in one test, so the first round's call must go before the second is
        // counted.
        hostCalls.clear();
        FrameSpec spec = plain();
        spec.width = size.first;
        spec.height = size.second;
        spec.bufferSize = 16;  // (a buffer of 0 bytes might have no address)
        auto image = frame(spec);
        const unsigned char* const pixels = image->pixelData();
        // Without this, two null pointers would compare equal below and the frame would look just
        // like one of negative size.
        ASSERT_NE(pixels, nullptr);
        consume(std::move(image));
        ASSERT_EQ(hostCalls.size(), 1u);
        EXPECT_EQ(hostCalls[0].pointer, pixels);
        EXPECT_EQ(hostCalls[0].width, static_cast<std::uint32_t>(size.first));
        EXPECT_EQ(hostCalls[0].height, static_cast<std::uint32_t>(size.second));
    }
}

TEST_F(SinkVideoTest, VideoFrameGetsTheFramesOwnPixels) {
    FrameSpec spec;
    spec.width = 640;
    spec.height = 480;
    auto image = frame(spec);
    // Fetched before the move, because the frame no longer exists once consume returns. Equal
    // addresses show that the host is handed the frame's buffer and not a copy.
    const unsigned char* pixels = image->pixelData();
    consume(std::move(image));
    ASSERT_EQ(hostCalls.size(), 1u);
    EXPECT_EQ(hostCalls[0].pointer, pixels);
    EXPECT_EQ(hostCalls[0].width, 640u);
    EXPECT_EQ(hostCalls[0].height, 480u);
}

TEST_F(SinkVideoTest, FrameIsDestroyedBeforeConsumeFrameReturns) {
    // Starting at -1 tells a hook that never ran apart from one that saw no destruction yet.
    int destroyedDuringVideo = -1;
    onVideoHook = [&] { destroyedDuringVideo = record->framesDestroyed; };
    consume(frame());
    EXPECT_EQ(destroyedDuringVideo, 0);
    EXPECT_EQ(record->framesDestroyed, 1);
}

// One source of a standard exception in the video step, with the text the sink is expected to
// write for it.
struct GuardCase : calderix::test::NamedCase {
    bool fromPixelData;  // else from onVideoFrame
    const char* text;    // what the exception says
};

class VideoGuard : public SinkVideoTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(VideoGuard, WritesAStandardExceptionsTextWithoutLineEnd) {
    FrameSpec spec = plain();
    if (GetParam().fromPixelData) {
        spec.pixelDataFailure = calderix::sim::FailKind::Standard;
    } else {
        // The hook removes itself before throwing, so only the first frame fails and the second
        // shows that the sink carries on.
        onVideoHook = [] {
            onVideoHook = nullptr;
            throw std::runtime_error("video went wrong");
        };
    }
    ::testing::internal::CaptureStdout();
    // Both frames share one capture so that the seam between them is visible: the exception's text
    // ends without a line end and runs straight into "received video frame #2". The failed frame
    // still returns 1.
    EXPECT_EQ(sink->consumeFrame(frame(spec)), 1);
    EXPECT_EQ(sink->consumeFrame(frame()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "received video frame #1 buffSize: 16 type: BGRA recordTime: 0 ts: 0\n" + std::string(GetParam().text) +
                  "received video frame #2 buffSize: 16 type: BGRA recordTime: 0 ts: 0\n");
    EXPECT_EQ(record->framesDestroyed, 2);
}

INSTANTIATE_TEST_SUITE_P(Sources, VideoGuard,
                         ::testing::Values(GuardCase{"pixelData", true, "simulated failure"},
                                           GuardCase{"onVideoFrame", false, "video went wrong"}),
                         calderix::test::CaseName());

TEST_F(SinkVideoTest, OtherExceptionsPassThroughAndTheFrameIsStillDestroyed) {
    onVideoHook = [] { throw NonStandard{}; };
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(sink->consumeFrame(frame()), NonStandard);
    onVideoHook = nullptr;
    EXPECT_EQ(record->framesDestroyed, 1);

    FrameSpec withMap = plain();
    withMap.left = sensor(2, 2);
    // Even a standard exception passes through when it comes from the map callback: the sink turns
    // only those of the video step into text.
    onMapHook = [] { throw std::runtime_error("map failed"); };
    EXPECT_THROW(sink->consumeFrame(frame(withMap)), std::runtime_error);
    EXPECT_EQ(record->framesDestroyed, 2);
    onMapHook = nullptr;

    // The count kept both increments.
    sink->consumeFrame(frame());
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("received video frame #3 "));
}

TEST_F(SinkVideoTest, NullCallbacksAreNotCalledButEverythingElseHappens) {
    sink->setCallbacks(nullptr, nullptr);
    const auto asks = std::make_shared<int>(0);
    FrameSpec spec = plain();
    spec.left = countingSensor(2, 2, asks);
    EXPECT_EQ(consume(frame(spec)),
              "received video frame #1 buffSize: 16 type: BGRA recordTime: 0 ts: 0\n" + std::string(kLeft) + "2+2\n");
    // All 2 × 2 temperatures are still read, so the map is built whether or not anyone receives
    // it.
    EXPECT_EQ(*asks, 4);
    EXPECT_TRUE(hostCalls.empty());
    EXPECT_EQ(record->framesDestroyed, 1);
}

TEST_F(SinkVideoTest, AnEmptyFramePointerIsIgnored) {
    std::int32_t result = 0;
    ::testing::internal::CaptureStdout();
    result = sink->consumeFrame(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(hostCalls.empty());
    // The ignored null did not count as a frame, so the first real one is still #1.
    EXPECT_THAT(consume(frame()), HasSubstr("received video frame #1 "));
}

TEST_F(SinkVideoTest, AsksForTheLeftSensorThenTheRight) {
    auto image = std::make_unique<FakeImage>();
    FakeImage* raw = image.get();
    std::vector<std::int32_t> asked;
    // The list is copied during the video call, while the image still exists. After consume
    // returns, `raw` points at a destroyed object and must not be used.
    onVideoHook = [&] { asked = raw->sensorsAsked; };
    consume(std::move(image));
    // The selectors as the SDK defines them: 1 left, 0 right.
    EXPECT_THAT(asked, ElementsAre(1, 0));
}

// What a frame handler saw: each map as it came, and each frame record with
// its maps' values read at the frame's end.
constexpr auto kLeftSensorValue = static_cast<std::int32_t>(calderix::Sensor::Left);
// Compared as plain integers, the form in which RecordingHandler stores the sensors.
constexpr auto kRightSensorValue = static_cast<std::int32_t>(calderix::Sensor::Right);

// Notes the sensor of each map as map() is called, then copies everything a test needs when
// frame() closes the frame. The values have to be copied there because the sink may reuse its
// arrays for the next frame.
class RecordingHandler : public calderix::FrameHandler {
public:
    struct Seen {
        // A copy whose plain values stay good. Its map pointers lead to the sink's data, so tests
        // use the copied `maps`, `sensors` and `arrays` instead.
        calderix::FrameRecord record;
        std::vector<std::vector<float>> maps;  // read at the frame's end
        std::vector<std::int32_t> sensors;
        std::vector<const float*> arrays;
    };

    void map(const calderix::MapRecord& map) override { mapsAsTheyCame.push_back(static_cast<std::int32_t>(map.sensor)); }
    void frame(const calderix::FrameRecord& record) override {
        Seen seen{record, {}, {}, {}};
        // Only the first mapCount entries are read; with one sensor absent there are fewer than
        // two.
        for (std::uint32_t i = 0; i < record.mapCount; ++i) {
            const calderix::MapRecord& m = *record.maps[i];
            seen.maps.emplace_back(m.temperatures, m.temperatures + std::size_t{m.width} * m.height);
            seen.sensors.push_back(static_cast<std::int32_t>(m.sensor));
            seen.arrays.push_back(m.temperatures);
        }
        frames.push_back(seen);
    }
    // Tests may change `together` after SetUp has handed the handler to the sink, so the answer is
    // looked up at each call.
    bool keepsMapsTogether() const noexcept override { return together; }

    bool together = true;
    std::vector<std::int32_t> mapsAsTheyCame;
    std::vector<Seen> frames;
};

class SinkRecords : public SinkVideoTest {
protected:
    void SetUp() override {
        SinkVideoTest::SetUp();
        // The sink keeps calling this handler, so the handler must outlive it. Members of a
        // derived class are destroyed before those of its base, and it is TearDown, by destroying
        // the sink earlier, that keeps the order right.
        sink->setFrameHandler(handler);
    }
    RecordingHandler handler;
};

TEST_F(SinkRecords, ARecordHoldsEveryFactOfTheFrame) {
    FrameSpec spec;
    spec.timestamp = {-1, 250};
    spec.recordTime = {77, 5};
    spec.imageMode = 1;
    // Deliberately not 3 × 2 × 4 = 24, so the record has to carry the frame's own figure and not
    // one worked out from its size.
    spec.bufferSize = 12;
    spec.width = 3;
    spec.height = 2;
    spec.left = sensor(3, 2);
    spec.right = sensor(2, 2, true, 1000);
    auto image = frame(spec);
    const unsigned char* const pixels = image->pixelData();
    // A plain frame goes first, which makes the full one number 2 and gives an earlier arrival
    // time to compare with.
    consume(frame());
    consume(std::move(image));

    ASSERT_EQ(handler.frames.size(), 2u);
    const RecordingHandler::Seen& seen = handler.frames[1];
    const calderix::FrameRecord& r = seen.record;
    EXPECT_EQ(r.number, 2u);
    // Signed here, so a time before zero stays negative: -999750. The log line writes such times
    // as large unsigned numbers.
    EXPECT_EQ(r.cameraTimeUs, -1000000 + 250);
    EXPECT_EQ(r.recordTime, 77);
    // A rough lower bound, 1500000000 seconds in microseconds: a time in milliseconds, or one
    // counted from start-up, would fall far short of it.
    EXPECT_GT(r.receivedUs, 1500000000LL * 1000000);
    EXPECT_GE(r.receivedUs, handler.frames[0].record.receivedUs);
    EXPECT_EQ(r.imageMode, 1);
    EXPECT_EQ(r.bufferSize, 12u);
    EXPECT_EQ(r.width, 3u);
    EXPECT_EQ(r.height, 2u);
    EXPECT_EQ(r.pixels, pixels);
    EXPECT_EQ(r.left, calderix::SensorState::Map);
    EXPECT_EQ(r.right, calderix::SensorState::Map);
    ASSERT_EQ(r.mapCount, 2u);
    EXPECT_NE(seen.arrays[0], seen.arrays[1]);
    EXPECT_THAT(seen.sensors, ElementsAre(kLeftSensorValue, kRightSensorValue));
    // Both maps are whole at the frame's end: the right one did not
    // overwrite the left.
    EXPECT_THAT(seen.maps[0], ElementsAre(0, 100, 200, 1, 101, 201));
    EXPECT_THAT(seen.maps[1], ElementsAre(1000, 1100, 1001, 1101));
    EXPECT_THAT(handler.mapsAsTheyCame, ElementsAre(kLeftSensorValue, kRightSensorValue));
    // The first frame: no sensor at all.
    EXPECT_EQ(handler.frames[0].record.mapCount, 0u);
    EXPECT_EQ(handler.frames[0].record.left, calderix::SensorState::Absent);
    EXPECT_EQ(handler.frames[0].record.right, calderix::SensorState::Absent);
}

TEST_F(SinkRecords, ASensorWithoutRadiometrySaysSoAndTheOtherMapIsFirst) {
    FrameSpec spec = plain();
    spec.left = sensor(2, 2, false);
    spec.right = sensor(1, 1);
    consume(frame(spec));
    ASSERT_EQ(handler.frames.size(), 1u);
    const calderix::FrameRecord& r = handler.frames[0].record;
    EXPECT_EQ(r.left, calderix::SensorState::NoRadiometry);
    EXPECT_EQ(r.right, calderix::SensorState::Map);
    // Maps are packed from the front, so the right one is at index 0 when the left gives none. The
    // place in the list does not tell the sensor; the map's own `sensor` field does.
    ASSERT_EQ(r.mapCount, 1u);
    EXPECT_THAT(handler.frames[0].sensors, ElementsAre(kRightSensorValue));
}

TEST_F(SinkRecords, ANegativeSizeEndsTheFrameWithNoSizeAndNoPixels) {
    FrameSpec spec = plain();
    spec.width = -1;
    spec.bufferSize = 16;
    spec.left = sensor(5, 1);
    consume(frame(spec));
    ASSERT_EQ(handler.frames.size(), 1u);
    const calderix::FrameRecord& r = handler.frames[0].record;
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.height, 0u);
    EXPECT_EQ(r.pixels, nullptr);
    // Only the size and the pixels are cleared. The buffer size is passed on as the frame gave it,
    // and the map of 5 × 1 arrives complete.
    EXPECT_EQ(r.bufferSize, 16u);
    ASSERT_EQ(r.mapCount, 1u);
    EXPECT_EQ(handler.frames[0].maps[0].size(), 5u);
}

// A handler that takes one map at a time shares the sink's one array, as
// the host's functions do.
TEST_F(SinkRecords, MapsOneAtATimeShareOneArray) {
    // Set after the sink already has the handler, so this works only because the sink asks later
    // than setFrameHandler.
    handler.together = false;
    FrameSpec spec = plain();
    spec.left = sensor(2, 2);
    spec.right = sensor(2, 2);
    consume(frame(spec));
    ASSERT_EQ(handler.frames.size(), 1u);
    ASSERT_EQ(handler.frames[0].arrays.size(), 2u);
    // Only addresses are compared, since by the end of the frame the shared array no longer holds
    // the left map on its own account: the right one was written over it.
    EXPECT_EQ(handler.frames[0].arrays[0], handler.frames[0].arrays[1]);
}

}  // namespace
