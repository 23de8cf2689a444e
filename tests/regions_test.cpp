// Regions and alarms: the core's statistics against a pixel-by-pixel
// computation, the regions and rules it refuses, the alarms' states from
// frame to frame, and the same transitions through the streams and
// calderix_run against the scripted camera.
#include "calderix_stream.h"
#include "core/alarms.h"
#include "core/regions.h"
#include "simulator/sim_control.h"
#include "connection_capture.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using calderix::AlarmRule;
using calderix::AlarmSet;
using calderix::AlarmState;
using calderix::AlarmTransition;
using calderix::FrameRecord;
using calderix::MapRecord;
using calderix::RegionDefinition;
using calderix::RegionKind;
using calderix::RegionSet;
using calderix::Sensor;

// Stands both for a pixel without a value in the maps and for "no extreme yet" in the reference.
// NaN is unequal to everything, itself included, so results that may hold it are tested with
// std::isnan and never with ==.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// A 12 x 9 map with many ties (eleven values), some NaN pixels, and a 3 x 2
// corner that is NaN throughout.
std::vector<float> tiedMap(std::uint32_t width = 12, std::uint32_t height = 9) {
    std::vector<float> map(std::size_t{width} * height);
    // The eleven values run from -3 to 9.5 in steps of 1.25, which float holds exactly, so the
    // extremes can be compared with ==. Pixel (1, 1) gives (7 + 3) % 11 = 10, so 9.5, and pixel
    // (5, 0) is NaN because 5 % 13 is 5. The NaN corner follows the size: columns 9 to 11 and rows
    // 7 and 8 at 12 x 9. The sizes are unsigned, so a width below 3 or a height below 2 would wrap
    // and leave no such corner.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            float value = static_cast<float>((x * 7 + y * 3) % 11) * 1.25f - 3.0f;
            if ((x + 2 * y) % 13 == 5 || (x >= width - 3 && y >= height - 2)) {
                value = kNan;
            }
            map[std::size_t{y} * width + x] = value;
        }
    }
    return map;
}

// Whether pixel (x, y) is in the region, pixel by pixel: the straightforward
// reading of each kind's rule.
bool holds(const RegionDefinition& region, std::int64_t x, std::int64_t y) {
    // Spots and lines work on whole pixel indices, boxes and polygons on the pixel's centre, half
    // a pixel further along both axes. The region is taken as valid: the length of values is not
    // checked against the kind here, so a caller passes only regions that checkRegion accepts.
    const std::vector<double>& v = region.values;
    const double cx = static_cast<double>(x) + 0.5;
    const double cy = static_cast<double>(y) + 0.5;
    switch (region.kind) {
    case RegionKind::Spot:
        // The spot is rounded down before the comparison, so {3.7, 2.2} is pixel (3, 2). It is
        // floor and not truncation that keeps -0.5 outside: it becomes -1, which no pixel has,
        // where truncation would give column 0.
        return static_cast<double>(x) == std::floor(v[0]) && static_cast<double>(y) == std::floor(v[1]);
    case RegionKind::Box:
        // The near edges belong to the box and the far ones do not, so boxes that share an edge
        // never share a pixel. For {1.4, 0.6, 3.2, 2.0} the centres 1.5 to 4.5 lie in x and 1.5
        // and 2.5 in y, which makes 4 x 2 = 8 pixels.
        return cx >= v[0] && cx < v[0] + v[2] && cy >= v[1] && cy < v[1] + v[3];
    case RegionKind::Polygon: {
        // The crossing test: sides crossed to the right of the centre.
        bool inside = false;
        const std::size_t n = v.size() / 2;
        // j trails i by one corner and starts at the last, so the closing side is tested too.
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            const double xi = v[2 * i], yi = v[2 * i + 1], xj = v[2 * j], yj = v[2 * j + 1];
            // The first condition holds only when the side's ends lie on different sides of the
            // row, so yj - yi is not zero in the division and level sides are skipped. Its strict
            // comparisons also settle centres on an edge: for corners at 1.5 and 5.5 by 1.5 and
            // 4.5, columns 1 to 4 and rows 1 to 3 are inside, 12 pixels, while column 5 and row 4
            // are not.
            if ((yi > cy) != (yj > cy) && cx < (xj - xi) * (cy - yi) / (yj - yi) + xi) {
                inside = !inside;
            }
        }
        return inside;
    }
    case RegionKind::Line: {
        // The lines of the table have no ties: along its longer axis, a
        // line's pixel is the nearest to the ideal line.
        const double x0 = std::floor(v[0]), y0 = std::floor(v[1]), x1 = std::floor(v[2]), y1 = std::floor(v[3]);
        const double dx = x1 - x0, dy = y1 - y0;
        // A line whose ends fall into the same pixel is that pixel. Without this case the division
        // below would be 0 / 0.
        if (dx == 0 && dy == 0) {
            return static_cast<double>(x) == x0 && static_cast<double>(y) == y0;
        }
        const double px = static_cast<double>(x), py = static_cast<double>(y);
        // The line has one pixel for each step along its longer axis, and the product tells
        // whether the pixel lies between the ends, whichever comes first. {1.2, 1.9, 8.5, 4.1}
        // runs from (1, 1) to (8, 4): at column 3 the ideal row is 1 + 2 * 3 / 7 = 1.86, so row 2
        // is taken. Columns 1 to 8 give 8 pixels.
        if (std::fabs(dx) >= std::fabs(dy)) {
            const bool between = (px - x0) * (px - x1) <= 0;
            return between && py == std::floor(y0 + (px - x0) * dy / dx + 0.5);
        }
        const bool between = (py - y0) * (py - y1) <= 0;
        return between && px == std::floor(x0 + (py - y0) * dx / dy + 0.5);
    }
    }
    return false;
}

// The statistics, pixel by pixel in row-major order.
std::vector<float> reference(const RegionDefinition& region, const std::vector<float>& map, std::uint32_t width,
                             std::uint32_t height) {
    // NaN pixels count as pixels of the region but take no part in the sum or the extremes. A
    // region of NaN pixels alone therefore has a pixel count above 0, NaN for its minimum, maximum
    // and mean, and -1 for the positions, yet is not reported as outside.
    std::vector<float> f(calderix::kRegionFields);
    std::uint32_t pixels = 0, nans = 0;
    double sum = 0;
    float low = kNan, high = kNan;
    float lowX = -1, lowY = -1, highX = -1, highY = -1;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            if (!holds(region, x, y)) {
                continue;
            }
            ++pixels;
            const float value = map[std::size_t{y} * width + x];
            if (std::isnan(value)) {
                ++nans;
                continue;
            }
            sum += value;
            // The isnan test lets the first number in, as a comparison with NaN is always false.
            // The strict comparison then keeps the first of equal values in row-major order, which
            // fixes the reported position on maps with many ties.
            if (std::isnan(low) || value < low) {
                low = value;
                lowX = static_cast<float>(x);
                lowY = static_cast<float>(y);
            }
            if (std::isnan(high) || value > high) {
                high = value;
                highX = static_cast<float>(x);
                highY = static_cast<float>(y);
            }
        }
    }
    f[calderix::kRegionMin] = low;
    f[calderix::kRegionMax] = high;
    // The comparison comes first because a region without a single number would otherwise divide
    // by zero.
    f[calderix::kRegionMean] = pixels > nans ? static_cast<float>(sum / (pixels - nans)) : kNan;
    f[calderix::kRegionPixels] = static_cast<float>(pixels);
    f[calderix::kRegionNanPixels] = static_cast<float>(nans);
    f[calderix::kRegionMinX] = lowX;
    f[calderix::kRegionMinY] = lowY;
    f[calderix::kRegionMaxX] = highX;
    f[calderix::kRegionMaxY] = highY;
    // A region is outside when it holds no pixel of the map. That includes a box inside the map
    // that is too thin to hold a centre: {2.6, 1, 0.8, 3} spans 2.6 to 3.4 in x, between the
    // centres 2.5 and 3.5.
    f[calderix::kRegionOutside] = pixels == 0 ? calderix::kOutside : calderix::kInside;
    return f;
}

struct RegionCase : calderix::test::NamedCase {
    RegionKind kind;
    std::vector<double> values;
    // Holds for the 12 x 9 map only; the smaller maps cut some regions, so the test does not
    // compare their counts with it.
    std::uint32_t pixels;  // as counted by hand, so that the reference is checked too
};

class Statistics : public ::testing::TestWithParam<RegionCase> {};

// Every field equal; the mean to float rounding, NaN where both are NaN.
void expectFields(const float* got, const std::vector<float>& want) {
    // got must point at kRegionFields floats. NaN needs its own branch because EXPECT_EQ would
    // fail on two NaNs, and the mean needs one because summing in another order or precision may
    // change its last bits. The other fields are counts, positions or pixel values copied from the
    // map and must match exactly.
    for (std::size_t i = 0; i < calderix::kRegionFields; ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "field " << i << ": " << got[i];
        } else if (i == calderix::kRegionMean) {
            EXPECT_FLOAT_EQ(got[i], want[i]) << "the mean";
        } else {
            EXPECT_EQ(got[i], want[i]) << "field " << i;
        }
    }
}

FrameRecord frameOf(const std::vector<const MapRecord*>& maps) {
    // The frame holds only the pointers, so the map records and their pixels must outlive its use.
    // The callers keep them as locals of the test and pass the frame straight to measure.
    FrameRecord frame;
    frame.mapCount = static_cast<std::uint32_t>(maps.size());
    for (std::size_t i = 0; i < maps.size(); ++i) {
        frame.maps[i] = maps[i];
    }
    return frame;
}

TEST_P(Statistics, AreThoseOfThePixelsOneByOne) {
    const RegionCase& c = GetParam();
    const RegionDefinition region{c.kind, Sensor::Right, c.values};
    // The reference relies on a valid region, so a table entry that the core would refuse stops
    // the test here instead of failing later with puzzling numbers.
    ASSERT_EQ(calderix::checkRegion(static_cast<std::int32_t>(c.kind), CALDERIX_SENSOR_RIGHT, c.values.data(),
                                    c.values.size()),
              calderix::RegionFault::None);
    // One set measures all three maps, so whatever it keeps from one size must not leak into the
    // next.
    RegionSet set({region});
    // Three map sizes one after another, the width alone changing, then the
    // height: each its own pixels.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{12, 9}, {7, 9}, {7, 5}};
    for (const auto& [width, height] : sizes) {
        const std::vector<float> values = tiedMap(width, height);
        // The left map has no pixel data at all. The region belongs to the right sensor, so
        // measure must choose the map by its sensor and not by its place in the frame; reading the
        // first one would go through a null pointer.
        const MapRecord left{Sensor::Left, width, height, nullptr};
        const MapRecord right{Sensor::Right, width, height, values.data()};
        float got[calderix::kRegionFields];
        set.measure(frameOf({&left, &right}), got);
        const std::vector<float> want = reference(region, values, width, height);
        if (width == 12) {
            EXPECT_EQ(want[calderix::kRegionPixels], static_cast<float>(c.pixels)) << "the reference's count";
        }
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        expectFields(got, want);
    }
}

// The counts are worked out by hand for 12 x 9. The "u" is a 7 x 6 rectangle less a notch of 3 x
// 4, so 42 - 12 = 30, and "concave" is 6 x 6 less 4 x 4, so 20. The box clipped at the far corner
// keeps columns 8 to 11 and rows 6 to 8, so 12. The clipped line runs from (-3, -1) to (4, 2) and
// keeps columns 0 to 4, so 5. Shapes listed a second time with their corners or ends turned round
// must give the same count.
INSTANTIATE_TEST_SUITE_P(
    Regions, Statistics,
    ::testing::Values(
        RegionCase{"spot", RegionKind::Spot, {3.7, 2.2}, 1},
        RegionCase{"spotOnNan", RegionKind::Spot, {5.0, 0.0}, 1},
        RegionCase{"spotOutside", RegionKind::Spot, {-0.5, 4.0}, 0},
        RegionCase{"spotOnTheLastRowAndColumn", RegionKind::Spot, {11.99, 8.99}, 1},
        RegionCase{"spotJustBelow", RegionKind::Spot, {3.5, 9.0}, 0},
        RegionCase{"spotJustRight", RegionKind::Spot, {12.0, 2.0}, 0},
        RegionCase{"box", RegionKind::Box, {2, 1, 5, 4}, 20},
        // Eight pixels at a time, then three: the last of the row not among them.
        RegionCase{"boxOfElevenColumns", RegionKind::Box, {0, 3, 11, 2}, 22},
        RegionCase{"boxFractional", RegionKind::Box, {1.4, 0.6, 3.2, 2.0}, 8},
        RegionCase{"boxClippedAtTheOrigin", RegionKind::Box, {-2, -3, 5, 6}, 9},
        RegionCase{"boxClippedAtTheFarCorner", RegionKind::Box, {8, 6, 10, 10}, 12},
        RegionCase{"boxOverTheWholeMap", RegionKind::Box, {-100, -100, 1000, 1000}, 108},
        RegionCase{"boxAllNan", RegionKind::Box, {9, 7, 3, 2}, 6},
        RegionCase{"boxOutside", RegionKind::Box, {20, 1, 3, 3}, 0},
        RegionCase{"boxTooThinForACentre", RegionKind::Box, {2.6, 1, 0.8, 3}, 0},
        RegionCase{"triangle", RegionKind::Polygon, {1, 1, 9, 2, 4, 8}, 27},
        RegionCase{"concave", RegionKind::Polygon, {0, 0, 6, 0, 6, 6, 4, 6, 4, 2, 0, 2}, 20},
        RegionCase{"clockwise", RegionKind::Polygon, {0, 2, 4, 2, 4, 6, 6, 6, 6, 0, 0, 0}, 20},
        // A corner within the bounding box of a side it does not touch.
        RegionCase{"dart", RegionKind::Polygon, {6, 2, 10, 0, 10, 10, 0, 0}, 43},
        RegionCase{"dartClockwise", RegionKind::Polygon, {0, 0, 10, 10, 10, 0, 6, 2}, 43},
        // Rows that cross it four times.
        RegionCase{"u", RegionKind::Polygon, {0, 0, 7, 0, 7, 6, 5, 6, 5, 2, 2, 2, 2, 6, 0, 6}, 30},
        RegionCase{"quadTopAtItsThirdCorner", RegionKind::Polygon, {2, 6, 8, 7, 9, 1, 3, 2}, 30},
        RegionCase{"polygonOnPixelCentres", RegionKind::Polygon, {1.5, 1.5, 5.5, 1.5, 5.5, 4.5, 1.5, 4.5}, 12},
        RegionCase{"polygonClipped", RegionKind::Polygon, {-4, 3, 5, -3, 6, 12}, 46},
        RegionCase{"polygonOutside", RegionKind::Polygon, {13, 0, 20, 0, 15, 5}, 0},
        RegionCase{"lineShallow", RegionKind::Line, {1.2, 1.9, 8.5, 4.1}, 8},
        RegionCase{"lineReversed", RegionKind::Line, {8.5, 4.1, 1.2, 1.9}, 8},
        RegionCase{"lineDownToTheLeft", RegionKind::Line, {8.5, 1.2, 1.1, 4.9}, 8},
        RegionCase{"lineSteep", RegionKind::Line, {2, 0, 5, 7}, 8},
        RegionCase{"lineClipped", RegionKind::Line, {-3, -1, 4, 2}, 5},
        RegionCase{"lineOfOnePixel", RegionKind::Line, {3.7, 2.2, 3.1, 2.9}, 1},
        RegionCase{"lineOutside", RegionKind::Line, {-5, -5, -1, -2}, 0}),
    calderix::test::CaseName());

// Lines whose ideal pixels tie: Bresenham's choice, the same whichever end
// the line is drawn from.
TEST(Statistics, ALineTiesAsBresenhamAndIsTheSameEitherWay) {
    using Pixels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (x, y)
    // The pixels are listed by hand because the reference in holds rounds each tie upwards and so
    // cannot judge these lines. From (2, 0) to (0, 4), row 1 has its ideal x at 1.5: the reference
    // would take 2, while the expected pixel is 1.
    const struct {
        std::vector<double> values;
        Pixels pixels;
    } lines[] = {
        {{0, 0, 4, 2}, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {{0, 0, 2, 4}, {{0, 0}, {1, 1}, {1, 2}, {2, 3}, {2, 4}}},
        {{2, 0, 0, 4}, {{2, 0}, {1, 1}, {1, 2}, {0, 3}, {0, 4}}},
    };
    for (const auto& line : lines) {
        for (const bool reversed : {false, true}) {
            const std::vector<double>& v = line.values;
            // Swapping the ends must leave the pixels and their order unchanged, so both
            // directions are compared with the one list.
            const RegionDefinition region{RegionKind::Line, Sensor::Left,
                                          reversed ? std::vector<double>{v[2], v[3], v[0], v[1]} : v};
            Pixels seen;
            // A span covers x0 up to but not including x1 in one row. The matcher checks order
            // too, so the spans must come from the top row down, and from left to right within a
            // row.
            for (const calderix::Span& span : calderix::regionSpans(region, 12, 9)) {
                for (std::uint32_t x = span.x0; x < span.x1; ++x) {
                    seen.emplace_back(x, span.y);
                }
            }
            EXPECT_THAT(seen, ::testing::ElementsAreArray(line.pixels))
                << v[0] << "," << v[1] << " to " << v[2] << "," << v[3] << (reversed ? ", reversed" : "");
        }
    }
}

// An infinite pixel is an extreme like any other, also after rows of NaN.
TEST(Statistics, InfinitePixelsAreExtremesAfterRowsOfNan) {
    const float inf = std::numeric_limits<float>::infinity();
    for (const float value : {-inf, inf}) {
        // The first row has no number at all and the second has the same infinity twice. A
        // measurement that started its maximum at minus infinity would never find a pixel above it
        // when the value is minus infinity, and would report no position. The expected position
        // (0, 1) is the first of the two equal pixels.
        const std::vector<float> values = {kNan, kNan, kNan, value, kNan, value};
        const RegionDefinition region{RegionKind::Box, Sensor::Left, {0, 0, 3, 2}};
        RegionSet set({region});
        const MapRecord left{Sensor::Left, 3, 2, values.data()};
        float got[calderix::kRegionFields];
        set.measure(frameOf({&left}), got);
        expectFields(got, reference(region, values, 3, 2));
        EXPECT_EQ(got[calderix::kRegionMaxX], 0.0f);
        EXPECT_EQ(got[calderix::kRegionMaxY], 1.0f);
    }
}

TEST(Statistics, AFrameWithoutTheSensorsMapSaysSo) {
    RegionSet set({RegionDefinition{RegionKind::Box, Sensor::Right, {0, 0, 2, 2}},
                   RegionDefinition{RegionKind::Spot, Sensor::Left, {1, 1}}});
    const std::vector<float> values = tiedMap();
    const MapRecord left{Sensor::Left, 12, 9, values.data()};
    // Results lie one region after another, kRegionFields floats each, in the order in which the
    // regions were given. The caller's buffer has to hold them all.
    float got[2 * calderix::kRegionFields];
    set.measure(frameOf({&left}), got);
    // The code differs from the one for a region outside its map, so a host can tell a missing map
    // from a misplaced region. The rest reads as for a region without pixels: count 0, NaN
    // extremes, positions -1. The second region is still measured in the same call.
    EXPECT_EQ(got[calderix::kRegionOutside], calderix::kNoMap);
    EXPECT_EQ(got[calderix::kRegionPixels], 0.0f);
    EXPECT_TRUE(std::isnan(got[calderix::kRegionMax]));
    EXPECT_EQ(got[calderix::kRegionMaxX], -1.0f);
    expectFields(got + calderix::kRegionFields,
                 reference(RegionDefinition{RegionKind::Spot, Sensor::Left, {1, 1}}, values, 12, 9));
}

// Refused regions: the status and its text, the bad one's index, and the
// regions set before still measured.
struct RefusedCase : calderix::test::NamedCase {
    // Plain integers and not the core's enums, so that the table can hold values such as kind 9 or
    // sensor 5, which a host could pass through the C interface.
    std::int32_t kind;
    std::int32_t sensor;
    std::vector<double> values;
    std::int32_t status;
    const char* text;
};

class RefusedRegion : public ::testing::TestWithParam<RefusedCase> {};

// The texts are written out here, so a change of wording in the library fails this test; both text
// functions have to return them.
constexpr const char* kNoPoints = "a region has no points";
constexpr const char* kNotFinite = "a region's coordinate is not a finite number within +-1048576";
constexpr const char* kCrossing = "a polygon's sides cross or touch each other";
constexpr const char* kBadSize = "a box's width or height is not above 0";
constexpr const char* kBadShape = "a region's kind or sensor is unknown, or its number of values does not fit its kind";

TEST_P(RefusedRegion, IsRefusedWithItsStatusAndText) {
    const RefusedCase& c = GetParam();
    // A good spot goes first, so the refused index must be 1: an implementation that always
    // reported 0, or left the 99 in place, would fail. The values of all regions lie in one array,
    // and counts tells how many belong to each, so the case's own values start at index 2.
    const std::int32_t kinds[] = {CALDERIX_REGION_SPOT, c.kind};
    const std::int32_t sensors[] = {CALDERIX_SENSOR_LEFT, c.sensor};
    const std::uint32_t counts[] = {2, static_cast<std::uint32_t>(c.values.size())};
    std::vector<double> values = {1, 1};
    values.insert(values.end(), c.values.begin(), c.values.end());
    std::uint32_t refused = 99;
    EXPECT_EQ(calderix_check_regions(2, kinds, sensors, counts, values.data(), &refused), c.status);
    EXPECT_EQ(refused, 1u);
    EXPECT_STREQ(calderix_stream_status_text(c.status), c.text);
    // calderix_run refuses it with the same number, and the same text.
    EXPECT_STREQ(calderix_run_result_text(c.status), c.text);
}

// The entries sit just past a rule where they can. 1048577 is one beyond the largest coordinate.
// In "cornerOnASide" the fourth corner (2, 0) lies on the first side, from (0, 0) to (4, 0),
// without crossing it. In "bowTie" two sides cross at (2, 2). Three corners on one straight line
// count as crossing, since the closing side runs back over the other two, while two corners are
// already a wrong number of values.
INSTANTIATE_TEST_SUITE_P(
    Regions, RefusedRegion,
    ::testing::Values(
        RefusedCase{"noValues", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {}, CALDERIX_STREAM_REGION_NO_POINTS,
                    kNoPoints},
        RefusedCase{"nan", CALDERIX_REGION_SPOT, CALDERIX_SENSOR_LEFT, {std::nan(""), 1},
                    CALDERIX_STREAM_REGION_NOT_FINITE, kNotFinite},
        RefusedCase{"infinite", CALDERIX_REGION_BOX, CALDERIX_SENSOR_RIGHT,
                    {0, 0, std::numeric_limits<double>::infinity(), 1}, CALDERIX_STREAM_REGION_NOT_FINITE, kNotFinite},
        RefusedCase{"tooFar", CALDERIX_REGION_LINE, CALDERIX_SENSOR_LEFT, {0, 0, 1048577, 0},
                    CALDERIX_STREAM_REGION_NOT_FINITE, kNotFinite},
        RefusedCase{"bowTie", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {0, 0, 4, 4, 4, 0, 0, 4},
                    CALDERIX_STREAM_REGION_CROSSING, kCrossing},
        RefusedCase{"cornerOnASide", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT,
                    {0, 0, 4, 0, 4, 4, 2, 0, 0, 4}, CALDERIX_STREAM_REGION_CROSSING, kCrossing},
        RefusedCase{"turnsStraightBack", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {0, 0, 6, 0, 3, 0, 3, 3},
                    CALDERIX_STREAM_REGION_CROSSING, kCrossing},
        RefusedCase{"cornerTwice", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {0, 0, 4, 0, 4, 0, 0, 4},
                    CALDERIX_STREAM_REGION_CROSSING, kCrossing},
        RefusedCase{"boxOfNoWidth", CALDERIX_REGION_BOX, CALDERIX_SENSOR_LEFT, {1, 1, 0, 3},
                    CALDERIX_STREAM_REGION_BAD_SIZE, kBadSize},
        RefusedCase{"boxOfNegativeHeight", CALDERIX_REGION_BOX, CALDERIX_SENSOR_LEFT, {1, 1, 3, -1},
                    CALDERIX_STREAM_REGION_BAD_SIZE, kBadSize},
        RefusedCase{"polygonOnALine", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {0, 0, 1, 1, 3, 3},
                    CALDERIX_STREAM_REGION_CROSSING, kCrossing},
        RefusedCase{"unknownKind", 9, CALDERIX_SENSOR_LEFT, {1, 1}, CALDERIX_STREAM_REGION_BAD_SHAPE, kBadShape},
        RefusedCase{"unknownSensor", CALDERIX_REGION_SPOT, 5, {1, 1}, CALDERIX_STREAM_REGION_BAD_SHAPE, kBadShape},
        RefusedCase{"spotOfThreeValues", CALDERIX_REGION_SPOT, CALDERIX_SENSOR_LEFT, {1, 1, 1},
                    CALDERIX_STREAM_REGION_BAD_SHAPE, kBadShape},
        RefusedCase{"polygonOfTwoCorners", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {0, 0, 4, 4},
                    CALDERIX_STREAM_REGION_BAD_SHAPE, kBadShape},
        RefusedCase{"polygonOfAnOddCount", CALDERIX_REGION_POLYGON, CALDERIX_SENSOR_LEFT, {0, 0, 4, 0, 4, 4, 0},
                    CALDERIX_STREAM_REGION_BAD_SHAPE, kBadShape}),
    calderix::test::CaseName());

// On success the index is left untouched, so a caller must look at the status before it reads the
// index. The index pointer itself may be null, as the second call shows. The 16 values are split
// 4, 8 and 4 by the counts.
TEST(RefusedRegion, TheGoodOnesAreTakenWhole) {
    const std::int32_t kinds[] = {CALDERIX_REGION_BOX, CALDERIX_REGION_POLYGON, CALDERIX_REGION_LINE};
    const std::int32_t sensors[] = {CALDERIX_SENSOR_LEFT, CALDERIX_SENSOR_RIGHT, CALDERIX_SENSOR_LEFT};
    const std::uint32_t counts[] = {4, 8, 4};
    const double values[] = {0, 0, 2, 2, 0, 0, 4, 0, 4, 4, 0, 4, 0, 0, 5, 5};
    std::uint32_t refused = 99;
    EXPECT_EQ(calderix_check_regions(3, kinds, sensors, counts, values, &refused), CALDERIX_STREAM_OK);
    EXPECT_EQ(refused, 99u);
    EXPECT_EQ(calderix_check_regions(3, nullptr, sensors, counts, values, nullptr), CALDERIX_STREAM_INVALID_ARGUMENT);
}

// Alarm rules refused, as regions are.
TEST(RefusedAlarm, IsRefusedWithItsStatusAndText) {
    struct Rule {
        std::uint32_t region;
        std::int32_t statistic;
        std::int32_t condition;
        double limit, window, delay, hysteresis;
        std::int32_t status;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The bad values lie next to the limits of the rules. With two regions, index 2 is the first
    // that does not exist. A rise needs a window above 0, and 3601 is just too long, since the
    // good rule in front uses 3600 and is accepted. The pixel count is a field of the results but
    // no statistic that an alarm may watch.
    const Rule rules[] = {
        {2, CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 0, 0, CALDERIX_STREAM_ALARM_NO_REGION},
        {0, CALDERIX_REGION_PIXELS, CALDERIX_ALARM_ABOVE, 50, 0, 0, 0, CALDERIX_STREAM_ALARM_BAD_RULE},
        {0, CALDERIX_REGION_MAX, 0, 50, 0, 0, 0, CALDERIX_STREAM_ALARM_BAD_RULE},
        {0, CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, inf, 0, 0, 0, CALDERIX_STREAM_ALARM_BAD_RULE},
        {0, CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, -1, 0, CALDERIX_STREAM_ALARM_BAD_RULE},
        {0, CALDERIX_REGION_MAX, CALDERIX_ALARM_BELOW, 50, 0, 0, -0.5, CALDERIX_STREAM_ALARM_BAD_RULE},
        {0, CALDERIX_REGION_MEAN, CALDERIX_ALARM_RISE, 1, 0, 0, 0, CALDERIX_STREAM_ALARM_BAD_RULE},
        {0, CALDERIX_REGION_MEAN, CALDERIX_ALARM_RISE, 1, 3601, 0, 0, CALDERIX_STREAM_ALARM_BAD_RULE},
    };
    for (const Rule& rule : rules) {
        // A good rule first: the bad one is the second.
        const std::uint32_t regions[] = {1, rule.region};
        const std::int32_t statistics[] = {CALDERIX_REGION_MIN, rule.statistic};
        const std::int32_t conditions[] = {CALDERIX_ALARM_RISE, rule.condition};
        const double limits[] = {5, rule.limit}, windows[] = {3600, rule.window}, delays[] = {0, rule.delay},
                     hysteresis[] = {0, rule.hysteresis};
        std::uint32_t refused = 99;
        EXPECT_EQ(calderix_check_alarms(2, 2, regions, statistics, conditions, limits, windows, delays, hysteresis,
                                        &refused),
                  rule.status)
            << "statistic " << rule.statistic << ", condition " << rule.condition << ", limit " << rule.limit;
        EXPECT_EQ(refused, 1u);
    }
    EXPECT_STREQ(calderix_stream_status_text(CALDERIX_STREAM_ALARM_NO_REGION),
                 "an alarm rule names a region that is not set");
    EXPECT_STREQ(calderix_run_result_text(CALDERIX_STREAM_ALARM_BAD_RULE),
                 "an alarm rule's statistic or condition is unknown, or its limit, window, delay or hysteresis is "
                 "out of range");
    EXPECT_STREQ(calderix_stream_status_text(CALDERIX_STREAM_ALARM_NOT_WAITING),
                 "the alarm waits for no acknowledgement");
}

// ---------------------------------------------------------------------------
// The alarms' states, frame by frame.

struct Step {
    double seconds;          // the frame's time stamp
    float value;             // its statistic
    bool acknowledgeBefore;  // a person acknowledges alarm 0 before it
};

// Values are compared exactly. That works because an alarm passes on the frame's own float, and
// the table's numbers go through the same conversion to double.
struct Seen {
    std::uint32_t alarm;
    AlarmState state;
    std::uint32_t frame;
    double value;
    friend bool operator==(const Seen& a, const Seen& b) {
        return a.alarm == b.alarm && a.state == b.state && a.frame == b.frame && a.value == b.value;
    }
    // Lets the matcher print a readable transition when a sequence differs, where it would
    // otherwise show raw bytes.
    friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
        return os << "{alarm " << s.alarm << ", state " << static_cast<int>(s.state) << ", frame " << s.frame
                  << ", value " << s.value << "}";
    }
};

struct AlarmCase : calderix::test::NamedCase {
    std::int32_t statistic;
    std::int32_t condition;
    double limit, window, delay, hysteresis;
    std::vector<Step> steps;
    std::vector<Seen> transitions;
    bool drop = false;  // a new connection's frames begin after the third
};

class AlarmStates : public ::testing::TestWithParam<AlarmCase> {};

// Each step does what a connection would do, in a fixed order: a new connection begins, the
// acknowledgement is made, then the frame is evaluated. All transitions go into one list, so both
// their number and their order are checked.
TEST_P(AlarmStates, MoveOnceForEachTransitionInOrder) {
    const AlarmCase& c = GetParam();
    AlarmRule rule;
    rule.statistic = c.statistic;
    rule.condition = c.condition;
    rule.limit = c.limit;
    rule.window = c.window;
    rule.delay = c.delay;
    rule.hysteresis = c.hysteresis;
    // The rule is checked against a single region, index 0, which is the rule's default.
    ASSERT_EQ(calderix::checkAlarm(rule, 1), calderix::AlarmFault::None);
    AlarmSet alarms({rule});
    std::vector<AlarmTransition> out;
    std::uint32_t frame = 0;
    for (const Step& step : c.steps) {
        ++frame;
        if (c.drop && frame == 4) {
            alarms.connectionBegins();
        }
        if (step.acknowledgeBefore) {
            // An acknowledgement gives its transition through its own argument and not through the
            // frame's list, so the test appends it by hand to keep the order of events.
            AlarmTransition acknowledged{};
            if (alarms.acknowledge(0, acknowledged)) {
                out.push_back(acknowledged);
            } else {
                // A refusal gives no transition. This marker, with an alarm number that no rule
                // has, puts it in the expected sequence at its frame, so a refusal at the wrong
                // step fails the test.
                out.push_back(AlarmTransition{99, AlarmState::Normal, 0, 0, frame});  // refused
            }
        }
        // The other statistics are 0, so a rule that read the wrong field would see 0 and move at
        // the wrong frames. Time stamps are whole microseconds, rounded so that 2.9 s becomes
        // 2900000 and not one less.
        float results[calderix::kRegionFields] = {};
        results[c.statistic] = step.value;
        alarms.evaluate(results, 1, static_cast<std::int64_t>(std::llround(step.seconds * 1e6)), frame, out);
    }
    std::vector<Seen> seen;
    for (const AlarmTransition& t : out) {
        seen.push_back(Seen{t.alarm, t.state, t.frame, t.value});
    }
    EXPECT_THAT(seen, ::testing::ElementsAreArray(c.transitions));
}

constexpr AlarmState kNormal = AlarmState::Normal;
constexpr AlarmState kRaised = AlarmState::Raised;
constexpr AlarmState kAcknowledged = AlarmState::Acknowledged;
constexpr AlarmState kCleared = AlarmState::Cleared;

INSTANTIATE_TEST_SUITE_P(
    Alarms, AlarmStates,
    ::testing::Values(
        AlarmCase{"aboveAtOnce", CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 0, 0,
                  {{1, 40, false}, {2, 50, false}, {3, 51, false}, {4, 60, false}, {5, 50, false}, {6, 51, false}},
                  {{0, kRaised, 3, 51}, {0, kCleared, 5, 50}, {0, kRaised, 6, 51}}},
        AlarmCase{"belowAtOnce", CALDERIX_REGION_MIN, CALDERIX_ALARM_BELOW, 0, 0, 0, 0,
                  {{1, 1, false}, {2, -1, false}, {3, 0, false}},
                  {{0, kRaised, 2, -1}, {0, kCleared, 3, 0}}},
        // Raised once the condition held for the delay; a frame without it
        // in between starts the delay again.
        // Cleared and holding again at once, it waits the delay again.
        AlarmCase{"delay", CALDERIX_REGION_MEAN, CALDERIX_ALARM_ABOVE, 50, 0, 1.0, 0,
                  {{1, 60, false}, {1.5, 60, false}, {1.9, 40, false}, {2.0, 60, false}, {2.9, 61, false},
                   {3.0, 62, false}, {3.1, 63, false}, {3.2, 40, false}, {3.3, 60, false}, {4.2, 60, false},
                   {4.3, 60, false}},
                  {{0, kRaised, 6, 62}, {0, kCleared, 8, 40}, {0, kRaised, 11, 60}}},
        // Back below the limit is not enough: it clears hysteresis below it.
        AlarmCase{"hysteresis", CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 0, 2,
                  {{1, 55, false}, {2, 49, false}, {3, 48.5f, false}, {4, 48, false}, {5, 49, false}, {6, 51, false}},
                  {{0, kRaised, 1, 55}, {0, kCleared, 4, 48}, {0, kRaised, 6, 51}}},
        AlarmCase{"hysteresisBelow", CALDERIX_REGION_MIN, CALDERIX_ALARM_BELOW, 10, 0, 0, 1,
                  {{1, 9, false}, {2, 10.5f, false}, {3, 11, false}},
                  {{0, kRaised, 1, 9}, {0, kCleared, 3, 11}}},
        // 10 degrees a second over 2 s: the rate from the last frame at
        // least 2 s older; none before such a frame came.
        // Exactly the rate is not faster than it.
        AlarmCase{"rise", CALDERIX_REGION_MAX, CALDERIX_ALARM_RISE, 10, 2, 0, 1,
                  {{0, 20, false}, {1, 60, false}, {2, 40, false}, {3, 81, false}, {4, 59.5f, false}, {5, 99, false}},
                  {{0, kRaised, 4, 81}, {0, kCleared, 6, 99}}},
        // Acknowledged while raised it goes back to normal when it clears;
        // cleared first, the acknowledgement makes it normal. One that waits
        // for none is refused, and nothing changes.
        AlarmCase{"acknowledge", CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 0, 0,
                  {{1, 40, true}, {2, 60, false}, {3, 61, true}, {4, 62, true}, {5, 40, false}, {6, 60, false},
                   {7, 40, false}, {8, 40, true}, {9, 40, true}},
                  {{99, kNormal, 1, 0},
                   {0, kRaised, 2, 60},
                   {0, kAcknowledged, 2, 60},
                   {99, kNormal, 4, 0},
                   {0, kNormal, 5, 40},
                   {0, kRaised, 6, 60},
                   {0, kCleared, 7, 40},
                   {0, kNormal, 7, 40},
                   {99, kNormal, 9, 0}}},
        // A frame whose statistic is NaN changes nothing.
        AlarmCase{"nan", CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 0, 0,
                  {{1, 60, false}, {2, kNan, false}, {3, 40, false}, {4, kNan, false}},
                  {{0, kRaised, 1, 60}, {0, kCleared, 3, 40}}},
        // A new connection keeps the state; the time the condition held
        // starts again with its frames (without that, frame 4 would raise it).
        AlarmCase{"dropWhileHolding", CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 1.0, 0,
                  {{1, 40, false}, {2, 60, false}, {2.5, 60, false}, {3.0, 60, false}, {3.5, 60, false},
                   {4.0, 60, false}},
                  {{0, kRaised, 6, 60}},
                  true},
        AlarmCase{"dropWhileRaised", CALDERIX_REGION_MAX, CALDERIX_ALARM_ABOVE, 50, 0, 0, 0,
                  {{1, 60, false}, {2, 60, false}, {3, 60, false}, {4, 60, false}, {5, 40, false}},
                  {{0, kRaised, 1, 60}, {0, kCleared, 5, 40}},
                  true}),
    calderix::test::CaseName());

// ---------------------------------------------------------------------------
// The same transitions through each API, with the scripted camera.

// Holds the camera before a frame until the host has done its part.
class Gate {
public:
    // A gate stays open for good, so it makes no difference whether the host opens it before or
    // after the camera arrives. The flag is set under the mutex; otherwise the camera could check
    // it, miss the notification and then sleep on.
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition covers a gate opened earlier and wake-ups without a cause. There is no
        // time limit, so a camera held at a gate goes on only when a host opens it.
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::SensorSpec;

// A frame of an 8 x 6 left map at 20 degrees, with a 2 x 2 box from (2, 2)
// at `box` and the pixel (6, 4) at `spot`; its time stamp `seconds`.
FrameSpec scene(double seconds, float box, float spot) {
    FrameSpec frame;
    // Rounded to whole microseconds first and then split, so 2.5 s becomes 2500000 and then {2,
    // 500000}. Splitting the double directly could lose a microsecond.
    const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    frame.timestamp = {static_cast<std::int32_t>(micros / 1000000), static_cast<std::int32_t>(micros % 1000000)};
    // The temperatures are captured by value because the simulator calls the function when the
    // frame is made, long after scene has returned.
    frame.left = SensorSpec{8, 6, true, [box, spot](std::uint32_t x, std::uint32_t y) {
                                if (x >= 2 && x < 4 && y >= 2 && y < 4) {
                                    return box;
                                }
                                return x == 6 && y == 4 ? spot : 20.0f;
                            }};
    return frame;
}

// The regions: the box (its max watched above 50 with a delay and a
// hysteresis, and for a rise), the spot (its min below 10).
const std::int32_t kKinds[] = {CALDERIX_REGION_BOX, CALDERIX_REGION_SPOT};
// The values of both regions share one array: the first four numbers are the box and the last two
// the spot, whose {6.5, 4.5} falls into pixel (6, 4), the one that scene sets.
const std::int32_t kSensors[] = {CALDERIX_SENSOR_LEFT, CALDERIX_SENSOR_LEFT};
const std::uint32_t kValueCounts[] = {4, 2};
const double kValues[] = {2, 2, 2, 2, 6.5, 4.5};
// From here each column of the arrays is one rule. Alarm 0 watches the box's maximum above 50,
// with a delay of 1 s and a hysteresis of 2. Alarm 1 watches the spot's minimum below 10, at once.
// Alarm 2 watches the box's maximum for a rise of more than 50 a second over 1 s. An array that
// gets out of step changes several rules together.
const std::uint32_t kAlarmRegions[] = {0, 1, 0};
const std::int32_t kStatistics[] = {CALDERIX_REGION_MAX, CALDERIX_REGION_MIN, CALDERIX_REGION_MAX};
const std::int32_t kConditions[] = {CALDERIX_ALARM_ABOVE, CALDERIX_ALARM_BELOW, CALDERIX_ALARM_RISE};
const double kLimits[] = {50, 10, 50};
const double kWindows[] = {0, 0, 1.0};
const double kDelays[] = {1.0, 0, 0};
const double kHysteresis[] = {2, 0, 0};

// One transition as a host sees it, whichever API.
struct Transition {
    // The common form of a transition for the stream and for calderix_run, so that both are held
    // against the same expected list. The text is an owned copy, since the buffer or event that it
    // came from is reused or gone by the time of the comparison.
    std::uint32_t alarm;
    std::int32_t state;
    std::uint32_t frame;
    double value;
    std::int64_t cameraTimeUs;
    std::string text;
    friend bool operator==(const Transition& a, const Transition& b) {
        return a.alarm == b.alarm && a.state == b.state && a.frame == b.frame && a.value == b.value &&
               a.cameraTimeUs == b.cameraTimeUs && a.text == b.text;
    }
    friend std::ostream& operator<<(std::ostream& os, const Transition& t) {
        return os << "{alarm " << t.alarm << ", " << t.text << " (" << t.state << "), frame " << t.frame << ", value "
                  << t.value << ", at " << t.cameraTimeUs << " us}";
    }
};

// Alarm 0 is acknowledged when it is raised and when it is cleared.
const std::vector<Transition> kExpected = {
    {2, CALDERIX_ALARM_RAISED, 3, 80, 1500000, "raised"},
    {0, CALDERIX_ALARM_RAISED, 5, 80, 2500000, "raised"},
    {2, CALDERIX_ALARM_CLEARED, 5, 80, 2500000, "cleared"},
    {0, CALDERIX_ALARM_ACKNOWLEDGED, 5, 80, 2500000, "acknowledged"},
    {0, CALDERIX_ALARM_NORMAL, 7, 30, 3500000, "normal"},
    {1, CALDERIX_ALARM_RAISED, 9, 5, 4500000, "raised"},
    {1, CALDERIX_ALARM_CLEARED, 11, 20, 5500000, "cleared"},
    {2, CALDERIX_ALARM_RAISED, 12, 80, 6000000, "raised"},
    {0, CALDERIX_ALARM_RAISED, 13, 80, 6500000, "raised"},
    {2, CALDERIX_ALARM_CLEARED, 13, 80, 6500000, "cleared"},
    {0, CALDERIX_ALARM_CLEARED, 15, 20, 7500000, "cleared"},
    {0, CALDERIX_ALARM_NORMAL, 15, 20, 7500000, "normal"},
};
// The box's and the spot's temperatures, frame after frame, 0.5 s apart.
const float kBox[] = {20, 20, 80, 80, 80, 80, 30, 49, 47, 20, 80, 80, 80, 49, 20, 20};
// Frame n is at n / 2 seconds. The box is at 80 from frame 3, so alarm 2 rises there by 80 - 20 =
// 60 within 1 s, and alarm 0 follows at frame 5 after its delay. Frame 14, at 49, does not clear
// alarm 0, as 48 is needed; frame 15 does. The spot is at 5 in frames 9 and 10, which raises alarm
// 1 at 9 and clears it at 11. Within one frame, transitions come in the order of the rules.
const float kSpot[] = {20, 20, 20, 20, 20, 20, 20, 20, 5, 5, 20, 20, 20, 20, 20, 20};
constexpr std::uint32_t kFrames = 16;
// The camera waits before frames 1, 6 and 16: for the host to set its
// regions, and to acknowledge.
constexpr std::uint32_t kGated[] = {1, 6, 16};

// The script keeps pointers to these gates, so the object has to outlive the connection that plays
// the script.
struct Gates {
    Gate before[3];
    // Gives null for a frame without a gate, and the script then leaves that iteration without a
    // hook. The place in kGated is also the place in before, which the stream test uses when it
    // opens gates 1 and 2 directly.
    Gate* at(std::uint32_t frame) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (kGated[i] == frame) {
                return &before[i];
            }
        }
        return nullptr;
    }
};

// The gates make the timing certain where a host on another thread acts. Without the one before
// frame 6, the camera might reach frame 7 before the acknowledgement, and alarm 0 would then be
// cleared and waiting instead of going back to normal.
calderix::sim::Script alarmScript(Gates& gates) {
    std::vector<Iteration> iterations;
    for (std::uint32_t n = 1; n <= kFrames; ++n) {
        Iteration iteration{{scene(0.5 * n, kBox[n - 1], kSpot[n - 1])}, 0, {}};
        if (Gate* gate = gates.at(n)) {
            iteration.before = [gate] { gate->wait(); };
        }
        iterations.push_back(std::move(iteration));
    }
    return calderix::test::scripted(std::move(iterations));
}

Transition fromStream(const std::int64_t* event, const char* text) {
    double value = 0;
    // The event is an array of 64-bit integers, and the value travels in one of them as the bits
    // of a double. Copying the bytes gives it back exactly, where a cast would convert the
    // integer's number.
    std::memcpy(&value, &event[CALDERIX_EVENT_INFO_VALUE_BITS], sizeof value);
    return Transition{static_cast<std::uint32_t>(event[CALDERIX_EVENT_INFO_NUMBER]),
                      static_cast<std::int32_t>(event[CALDERIX_EVENT_INFO_STATE]),
                      static_cast<std::uint32_t>(event[CALDERIX_EVENT_INFO_FRAME]),
                      value,
                      event[CALDERIX_EVENT_INFO_CAMERA_TIME_US],
                      text};
}

// The person acknowledges alarm 0 when it is first raised and when it is
// cleared (not when it is raised the second time).
bool acknowledgedByThePerson(const Transition& t) {
    // Leaving the second raise, at frame 13, unanswered makes the run cover both ways back to
    // normal: acknowledged and then cleared at frame 7, and cleared first and then acknowledged at
    // frame 15. The test on frame 5 ties this to the scripted temperatures.
    return t.alarm == 0 && ((t.state == CALDERIX_ALARM_RAISED && t.frame == 5) || t.state == CALDERIX_ALARM_CLEARED);
}

class AlarmsThroughTheApis : public ::testing::Test {
protected:
    // Whatever the connections print is captured and thrown away, so it does not mix with the
    // test's own output.
    void SetUp() override { ::testing::internal::CaptureStdout(); }
    void TearDown() override { ::testing::internal::GetCapturedStdout(); }
};

TEST_F(AlarmsThroughTheApis, AStreamGivesEveryTransitionOnceInOrderWithTheFrames) {
    Gates gates;
    calderix::sim::scriptNextConnectionTo("alarms-stream", alarmScript(gates));
    CalderixStream* stream = nullptr;
    ASSERT_EQ(calderix_stream_begin("alarms-stream", "operator", "s3cret", 32, CALDERIX_LOG_NONE, &stream),
              CALDERIX_STREAM_OK);
    // Rules before regions name none.
    std::uint32_t refused = 99;
    // All three rules are well formed, but no region is set yet, so the first rule is already
    // refused and the index is 0. Regions therefore have to be set before rules.
    EXPECT_EQ(calderix_stream_set_alarms(stream, 3, kAlarmRegions, kStatistics, kConditions, kLimits, kWindows,
                                         kDelays, kHysteresis, &refused),
              CALDERIX_STREAM_ALARM_NO_REGION);
    EXPECT_EQ(refused, 0u);
    ASSERT_EQ(calderix_stream_set_regions(stream, 2, kKinds, kSensors, kValueCounts, kValues, nullptr),
              CALDERIX_STREAM_OK);
    ASSERT_EQ(calderix_stream_set_alarms(stream, 3, kAlarmRegions, kStatistics, kConditions, kLimits, kWindows,
                                         kDelays, kHysteresis, nullptr),
              CALDERIX_STREAM_OK);
    // A bad region changes nothing: the regions and rules stay.
    const double crossing[] = {1, 1, 0, 0, 4, 4, 4, 0, 0, 4};
    const std::int32_t polygon[] = {CALDERIX_REGION_SPOT, CALDERIX_REGION_POLYGON};
    const std::uint32_t counts[] = {2, 8};
    // The values are one good spot at (1, 1) followed by a polygon whose sides cross, so the
    // refused index is 1. That the earlier setup survives shows later: alarms 0 to 2 still move as
    // expected and the frames still carry two regions.
    EXPECT_EQ(calderix_stream_set_regions(stream, 2, polygon, kSensors, counts, crossing, &refused),
              CALDERIX_STREAM_REGION_CROSSING);
    EXPECT_EQ(refused, 1u);
    // An alarm that exists but waits for nothing gives another status than a number beyond the
    // three rules, so a host can tell a late acknowledgement from a wrong index.
    EXPECT_EQ(calderix_stream_acknowledge(stream, 0), CALDERIX_STREAM_ALARM_NOT_WAITING);
    EXPECT_EQ(calderix_stream_acknowledge(stream, 3), CALDERIX_STREAM_INVALID_ARGUMENT);
    // The first frame may come only now; had it come before the regions and rules were set, it
    // would have carried no statistics and the alarms would have missed it.
    gates.before[0].open();

    std::vector<Transition> seen;
    std::int64_t event[CALDERIX_EVENT_INFO_COUNT];
    char text[64];
    // The deadline ends the loop when an expected transition never comes. Each read waits at most
    // a second, so a timeout is just another try, and the comparison after the loop then shows
    // what is missing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < kExpected.size() && std::chrono::steady_clock::now() < deadline) {
        const std::int32_t status =
            calderix_stream_read_event(stream, 1000, event, CALDERIX_EVENT_INFO_COUNT, text, sizeof text);
        if (status == CALDERIX_STREAM_TIMEOUT) {
            continue;
        }
        ASSERT_EQ(status, CALDERIX_STREAM_OK);
        ASSERT_EQ(event[CALDERIX_EVENT_INFO_KIND], CALDERIX_EVENT_ALARM) << text;
        seen.push_back(fromStream(event, text));
        const Transition& last = seen.back();
        if (acknowledgedByThePerson(last)) {
            // Acknowledge first, open the gate afterwards: the camera stands before the next gated
            // frame, so the acknowledgement is certain to be handled against frame 5 or frame 15.
            // A raised alarm leads to the gate before frame 6, a cleared one to the gate before
            // frame 16.
            EXPECT_EQ(calderix_stream_acknowledge(stream, 0), CALDERIX_STREAM_OK);
            gates.before[last.state == CALDERIX_ALARM_RAISED ? 1 : 2].open();
        }
    }
    EXPECT_THAT(seen, ::testing::ElementsAreArray(kExpected));

    // Every frame carries its statistics, and the last read's are readable.
    float results[2 * CALDERIX_REGION_RESULT_COUNT];
    std::uint32_t count = 99;
    // Asking before any frame was read is not an error: it gives a count of 0. The results belong
    // to the frame read last, so a host reads the frame first and its regions after it.
    EXPECT_EQ(calderix_stream_read_regions(stream, results, 2 * CALDERIX_REGION_RESULT_COUNT, &count),
              CALDERIX_STREAM_OK);
    EXPECT_EQ(count, 0u) << "before the first read";
    std::vector<std::uint8_t> video(64);
    // 8 x 6 pixels, the size of the map that scene makes.
    std::vector<float> map(48);
    std::int64_t info[CALDERIX_INFO_COUNT];
    // All events were read before the first frame, yet the frames still come from number 1 on
    // without a gap: reading one kind does not use up or skip the other.
    for (std::uint32_t n = 1; n <= kFrames; ++n) {
        ASSERT_EQ(calderix_stream_read_frame(stream, 10000, video.data(), 64, map.data(), 48, nullptr, 0, info,
                                             CALDERIX_INFO_COUNT),
                  CALDERIX_STREAM_OK);
        ASSERT_EQ(info[CALDERIX_INFO_NUMBER], n);
        EXPECT_EQ(info[CALDERIX_INFO_REGIONS], 2);
        // A buffer one float short is refused, but the count is still given, so a host can size
        // its buffer and ask again. The refusal uses up nothing, as the same call with enough room
        // then succeeds.
        EXPECT_EQ(calderix_stream_read_regions(stream, results, 2 * CALDERIX_REGION_RESULT_COUNT - 1, &count),
                  CALDERIX_STREAM_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 2u);
        ASSERT_EQ(calderix_stream_read_regions(stream, results, 2 * CALDERIX_REGION_RESULT_COUNT, &count),
                  CALDERIX_STREAM_OK);
        EXPECT_EQ(results[CALDERIX_REGION_MAX], kBox[n - 1]);
        EXPECT_EQ(results[CALDERIX_REGION_PIXELS], 4.0f);
        // The four pixels of the box are equal, so the position is the first in row-major order,
        // the corner (2, 2).
        EXPECT_EQ(results[CALDERIX_REGION_MAX_X], 2.0f);
        EXPECT_EQ(results[CALDERIX_REGION_MAX_Y], 2.0f);
        EXPECT_EQ(results[CALDERIX_REGION_RESULT_COUNT + CALDERIX_REGION_MIN], kSpot[n - 1]);
        EXPECT_EQ(results[CALDERIX_REGION_RESULT_COUNT + CALDERIX_REGION_MIN_X], 6.0f);
    }
    // No transition twice, and none more.
    EXPECT_EQ(calderix_stream_read_event(stream, 0, event, CALDERIX_EVENT_INFO_COUNT, text, sizeof text),
              CALDERIX_STREAM_TIMEOUT);
    EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
}

// The callback API's host: every alarm event, and alarm 0 acknowledged at
// the next frame each time it waits.
struct RunHost {
    // Passed as the context pointer of each callback, which casts it back without a check.
    // runEvent sets acknowledgeNext, runAcknowledge uses it up, and runFrame counts the frames
    // that runStop compares with stopAfter.
    std::vector<Transition> seen;
    std::vector<std::uint32_t> regionCounts;
    std::vector<float> boxMax;
    std::vector<std::int32_t> otherEvents;
    bool acknowledges = true;
    bool acknowledgeNext = false;
    std::uint32_t frames = 0;
    std::uint32_t stopAfter = kFrames;
};

void runFrame(void* context, const CalderixFrame* frame) {
    auto& host = *static_cast<RunHost*>(context);
    ++host.frames;
    host.regionCounts.push_back(frame->regionCount);
    // regions is read only when the count is above 0. A frame without measurements adds NaN, so
    // that boxMax still has one entry for each frame.
    host.boxMax.push_back(frame->regionCount > 0 ? frame->regions[CALDERIX_REGION_MAX] : kNan);
}

void runEvent(void* context, const CalderixEvent* event) {
    auto& host = *static_cast<RunHost*>(context);
    if (event->kind != CALDERIX_EVENT_ALARM) {
        host.otherEvents.push_back(event->kind);
        return;
    }
    host.seen.push_back(Transition{static_cast<std::uint32_t>(event->number), event->state, event->frame,
                                   event->value, event->cameraTimeUs, event->text});
    if (host.acknowledges && acknowledgedByThePerson(host.seen.back())) {
        host.acknowledgeNext = true;
    }
}

// The run asks for each alarm whether it is acknowledged, and 1 means yes. The flag is cleared
// with the answer, so one waiting alarm is acknowledged once. Questions about other alarms leave
// the flag for alarm 0.
int32_t runAcknowledge(void* context, uint32_t alarm) {
    auto& host = *static_cast<RunHost*>(context);
    if (alarm != 0 || !host.acknowledgeNext) {
        return 0;
    }
    host.acknowledgeNext = false;
    return 1;
}

bool runStop(void* context) {
    const auto& host = *static_cast<RunHost*>(context);
    // Frames are counted over the whole run, reconnections included. At least and not exactly, so
    // that a frame delivered after the limit cannot make the run miss its end.
    return host.frames >= host.stopAfter;
}

CalderixMeasurements measurements() {
    // Set to zero first, so a field that is not named here is null. The arrays are constants of
    // the file and outlive any run, while a test may point single fields at its own arrays.
    CalderixMeasurements m{};
    m.size = sizeof m;
    m.regionCount = 2;
    m.regionKinds = kKinds;
    m.regionSensors = kSensors;
    m.regionValueCounts = kValueCounts;
    m.regionValues = kValues;
    m.alarmCount = 3;
    m.alarmRegions = kAlarmRegions;
    m.alarmStatistics = kStatistics;
    m.alarmConditions = kConditions;
    m.alarmLimits = kLimits;
    m.alarmWindows = kWindows;
    m.alarmDelays = kDelays;
    m.alarmHysteresis = kHysteresis;
    m.acknowledge = runAcknowledge;
    return m;
}

// Only the pointer is stored, so the measurements must live until calderix_run returns. It also
// means that later changes to the caller's structure are seen through the same handlers.
CalderixHandlers handlersWith(const CalderixMeasurements* m) {
    CalderixHandlers handlers{};
    handlers.size = sizeof handlers;
    handlers.onFrame = runFrame;
    handlers.onEvent = runEvent;
    handlers.shouldStop = runStop;
    handlers.log = CALDERIX_LOG_NONE;
    handlers.measurements = m;
    return handlers;
}

TEST_F(AlarmsThroughTheApis, CalderixRunGivesEveryTransitionOnceInOrderWithTheFrames) {
    Gates gates;
    // calderix_run blocks the test's thread until the run ends, so nobody could open a gate later
    // and a closed one would hold the run for good.
    for (Gate& gate : gates.before) {
        gate.open();  // the run's host acts within its calls
    }
    calderix::sim::scriptNextConnectionTo("alarms-run", alarmScript(gates));
    const CalderixMeasurements m = measurements();
    const CalderixHandlers handlers = handlersWith(&m);
    RunHost host;
    EXPECT_EQ(calderix_run("alarms-run", "operator", "s3cret", &handlers, &host), CALDERIX_RUN_OK);
    EXPECT_THAT(host.seen, ::testing::ElementsAreArray(kExpected));
    // The run stops after 16 frames, so the box's maximum must match the whole temperature list in
    // order, and each frame must carry both regions.
    EXPECT_THAT(host.regionCounts, ::testing::Each(2u));
    EXPECT_THAT(host.boxMax, ::testing::ElementsAreArray(kBox));
}

TEST_F(AlarmsThroughTheApis, CalderixRunRefusesBadRegionsAndRulesBeforeItStarts) {
    CalderixMeasurements m = measurements();
    const double crossing[] = {0, 0, 4, 4, 4, 0, 0, 4, 1, 1};
    const std::int32_t kinds[] = {CALDERIX_REGION_POLYGON, CALDERIX_REGION_SPOT};
    const std::uint32_t counts[] = {8, 2};
    m.regionKinds = kinds;
    m.regionValueCounts = counts;
    m.regionValues = crossing;
    CalderixHandlers handlers = handlersWith(&m);
    RunHost host;
    EXPECT_EQ(calderix_run("never-started", "operator", "s3cret", &handlers, &host), CALDERIX_STREAM_REGION_CROSSING);
    // A fresh copy drops the fault just tested, so each call has exactly one. The handlers still
    // point at m and need no change.
    m = measurements();
    const double delays[] = {1.0, -1.0, 0};
    m.alarmDelays = delays;
    EXPECT_EQ(calderix_run("never-started", "operator", "s3cret", &handlers, &host), CALDERIX_STREAM_ALARM_BAD_RULE);
    m = measurements();
    // A size too small for the structure is refused as an invalid argument, although all the other
    // fields are good.
    m.size = 2;
    EXPECT_EQ(calderix_run("never-started", "operator", "s3cret", &handlers, &host), CALDERIX_RUN_INVALID_ARGUMENT);
    EXPECT_TRUE(host.otherEvents.empty()) << "nothing started, not even the end";
    EXPECT_EQ(host.frames, 0u);
}

TEST_F(AlarmsThroughTheApis, AnOlderHostsHandlersMeasureNothing) {
    calderix::sim::scriptNextConnectionTo("alarms-older",
                                          calderix::test::scripted({Iteration{{scene(0.5, 80, 20)}, 0, {}}}));
    const CalderixMeasurements m = measurements();
    CalderixHandlers handlers = handlersWith(&m);
    // A host built before the measurements' field: its size ends before it.
    handlers.size = offsetof(CalderixHandlers, measurements);
    RunHost host;
    host.stopAfter = 1;
    EXPECT_EQ(calderix_run("alarms-older", "operator", "s3cret", &handlers, &host), CALDERIX_RUN_OK);
    EXPECT_THAT(host.regionCounts, ::testing::ElementsAre(0u));
    EXPECT_TRUE(host.seen.empty());
}

// A supervised camera that drops while an alarm is raised: the alarm stays
// raised through the reconnection, and clears with the new connection's
// frames.
std::vector<Iteration> dropScript(const float* temperatures, std::size_t count, double from) {
    std::vector<Iteration> iterations;
    for (std::size_t i = 0; i < count; ++i) {
        // The spot stays at 20, so alarm 1, which waits for less than 10, takes no part in these
        // runs.
        iterations.push_back(Iteration{{scene(from + 0.5 * static_cast<double>(i), temperatures[i], 20)}, 0, {}});
    }
    return iterations;
}

calderix::sim::Script droppingScript(const std::string& host) {
    const float before[] = {80, 80, 80, 80};
    const float after[] = {80, 20, 80, 80, 80};
    calderix::sim::Script first = calderix::test::scripted(dropScript(before, 4, 0.5));
    first.failAt = calderix::sim::FailPoint::RunIteration;
    // The connection fails right after its four scripted frames. By then alarm 0 is raised: the
    // box is at 80 from 0.5 s, and the delay of 1 s is over at 1.5 s, in frame 3.
    first.failIteration = 5;
    // The camera's clock runs on, from 2.0 s to 2.5 s, while the frame numbers start again at 1.
    // The first frame, still at 80, must not raise the alarm a second time; the second, at 20 and
    // 3.0 s, clears it. The condition then holds from 3.5 s, so the alarm is raised again at 4.5
    // s, in frame 5.
    calderix::sim::Script second = calderix::test::scripted(dropScript(after, 5, 2.5));
    // The second connection's script, set while the first runs.
    first.iterations.back().before = [host, second] { calderix::sim::scriptNextConnectionTo(host, second); };
    return first;
}

const std::vector<Transition> kDropExpected = {
    {0, CALDERIX_ALARM_RAISED, 3, 80, 1500000, "raised"},
    {0, CALDERIX_ALARM_CLEARED, 2, 20, 3000000, "cleared"},
    {0, CALDERIX_ALARM_RAISED, 5, 80, 4500000, "raised"},
};

TEST_F(AlarmsThroughTheApis, ADropWhileRaisedKeepsTheAlarmOnBothApis) {
    {
        CalderixStream* stream = nullptr;
        // Regions before the first frame: the first iteration waits for them.
        calderix::sim::Script held = droppingScript("alarms-drop-stream");
        Gate ready;
        // Only the first iteration gets the gate; the last one already has the hook that sets the
        // second script and must keep it. The lambda refers to ready, which is declared in the
        // same block as the stream and outlives its use there.
        held.iterations.front().before = [&ready] { ready.wait(); };
        calderix::sim::scriptNextConnectionTo("alarms-drop-stream", held);
        ASSERT_EQ(calderix_stream_begin_supervised("alarms-drop-stream", "operator", "s3cret", 32, CALDERIX_LOG_NONE,
                                                   -1, 1, 1, 0, &stream),
                  CALDERIX_STREAM_OK);
        ASSERT_EQ(calderix_stream_set_regions(stream, 2, kKinds, kSensors, kValueCounts, kValues, nullptr),
                  CALDERIX_STREAM_OK);
        ASSERT_EQ(calderix_stream_set_alarms(stream, 3, kAlarmRegions, kStatistics, kConditions, kLimits, kWindows,
                                             kDelays, kHysteresis, nullptr),
                  CALDERIX_STREAM_OK);
        ready.open();
        std::vector<Transition> seen;
        std::vector<std::int64_t> kinds;
        std::int64_t event[CALDERIX_EVENT_INFO_COUNT];
        char text[64];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.size() < kDropExpected.size() && std::chrono::steady_clock::now() < deadline) {
            // Anything but a read event, a timeout included, leads to another try until the
            // deadline.
            if (calderix_stream_read_event(stream, 1000, event, CALDERIX_EVENT_INFO_COUNT, text, sizeof text) !=
                CALDERIX_STREAM_OK) {
                continue;
            }
            kinds.push_back(event[CALDERIX_EVENT_INFO_KIND]);
            // All kinds are recorded for the checks on order, but only alarm 0 is compared with
            // the expected list: alarm 2 moves as well, since the box goes from 20 at 3.0 s to 80
            // at 4.0 s, a rise of 60.
            if (event[CALDERIX_EVENT_INFO_KIND] == CALDERIX_EVENT_ALARM && event[CALDERIX_EVENT_INFO_NUMBER] == 0) {
                seen.push_back(fromStream(event, text));
            }
        }
        EXPECT_THAT(seen, ::testing::ElementsAreArray(kDropExpected));
        // The alarm raised, then the drop and the reconnection, then the new
        // connection's transitions (the rise's too, alarm 2).
        EXPECT_THAT(kinds, ::testing::IsSupersetOf({CALDERIX_EVENT_DISCONNECTED, CALDERIX_EVENT_RECONNECTING,
                                                    CALDERIX_EVENT_RECONNECTED}));
        // Gives the position of the first event of a kind. A kind that never came gives the length
        // of the list, which is why the check above makes sure first that the three connection
        // events are there.
        const auto at = [&kinds](std::int64_t kind) {
            return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
        };
        EXPECT_LT(at(CALDERIX_EVENT_ALARM), at(CALDERIX_EVENT_DISCONNECTED));
        EXPECT_LT(at(CALDERIX_EVENT_DISCONNECTED), at(CALDERIX_EVENT_RECONNECTED));
        EXPECT_EQ(calderix_stream_close(stream), CALDERIX_STREAM_OK);
    }
    {
        calderix::sim::scriptNextConnectionTo("alarms-drop-run", droppingScript("alarms-drop-run"));
        const CalderixMeasurements m = measurements();
        CalderixHandlers handlers = handlersWith(&m);
        CalderixSupervision supervision{};
        supervision.size = sizeof supervision;
        // The shortest wait between attempts, so that the reconnection does not slow the test
        // down.
        supervision.backoffMs = 1;
        supervision.backoffMaxMs = 1;
        supervision.watchdogMs = -1;
        handlers.supervision = &supervision;
        RunHost host;
        // This script raises alarm 0 in a frame 5 too, and clears it before that. Both would make
        // the person of the other tests acknowledge, and the extra transitions would not match the
        // expected list.
        host.acknowledges = false;
        // Four frames from the first connection and five from the second.
        host.stopAfter = 9;
        EXPECT_EQ(calderix_run("alarms-drop-run", "operator", "s3cret", &handlers, &host), CALDERIX_RUN_OK);
        std::vector<Transition> alarm0;
        for (const Transition& t : host.seen) {
            if (t.alarm == 0) {
                alarm0.push_back(t);
            }
        }
        EXPECT_THAT(alarm0, ::testing::ElementsAreArray(kDropExpected));
        // The complete list of events other than alarms, in order: one drop, one attempt that
        // succeeds, and the end last.
        EXPECT_THAT(host.otherEvents, ::testing::ElementsAre(CALDERIX_EVENT_DISCONNECTED, CALDERIX_EVENT_RECONNECTING,
                                                             CALDERIX_EVENT_RECONNECTED, CALDERIX_EVENT_ENDED));
    }
}

}  // namespace
