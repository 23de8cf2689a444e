// Regions of a sensor's map and their statistics, measured once per frame
// on the map as the sink converted it, for every entry point alike.
//
// Which pixels a region holds, in the map's pixel coordinates (column x of
// row y covers [x, x + 1) x [y, y + 1), its centre at (x + 0.5, y + 0.5)):
//  - a spot (x, y): the one pixel that holds the point;
//  - a box (x, y, width, height): the pixels whose centres lie in
//    [x, x + width) x [y, y + height), so whole numbers give columns x to
//    x + width - 1;
//  - a polygon (x0, y0, x1, y1, ...; at least three corners, sides that
//    neither cross, touch nor turn straight back): the pixels whose centres lie inside it by the crossing
//    rule, a centre on a left or lower side in, on a right or upper side out;
//  - a line (x0, y0, x1, y1): the pixels Bresenham's algorithm visits from
//    the pixel holding one point to the pixel holding the other, both ends
//    included, walked from the end that comes first row by row, so that
//    the line is the same drawn either way.
// The part of a region outside a map is left out; a region none of whose
// pixels is in the map is reported as outside. Minimum and maximum skip
// NaN pixels, which are counted apart; of pixels that tie, the first in
// row-major order (row by row, each from the left) gives the position.
#ifndef CALDERIX_CORE_REGIONS_H
#define CALDERIX_CORE_REGIONS_H

#include "core/delivery.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace calderix {

// The values are the public header's (CALDERIX_REGION_SPOT ...), which the
// entry points hold them to.
enum class RegionKind : std::int32_t { Spot = 1, Box = 2, Polygon = 3, Line = 4 };

// Why a region cannot be measured.
enum class RegionFault {
    None,
    NoPoints,   // no values at all
    NotFinite,  // a coordinate is not a finite number within kRegionCoordinateLimit
    Crossing,   // a polygon whose sides cross or touch each other
    BadSize,    // a box's width or height is not above 0
    BadShape,   // an unknown kind or sensor, or a number of values that does not fit the kind
};

// How far from a map's origin a coordinate may lie: far enough for any map,
// near enough that a line's pixels can be walked.
constexpr double kRegionCoordinateLimit = 1048576.0;

// A region's fields in each frame's results, kRegionFields floats a region.
// The order is the public header's CALDERIX_REGION_MIN ... _OUTSIDE.
enum RegionField : std::size_t {
    kRegionMin = 0,
    kRegionMax,
    kRegionMean,
    kRegionPixels,     // pixels of the map in the region, NaN ones among them
    kRegionNanPixels,
    kRegionMinX,       // -1 without a pixel that is a number
    kRegionMinY,
    kRegionMaxX,
    kRegionMaxY,
    kRegionOutside,    // kInside, kOutside or kNoMap
    kRegionFields
};
constexpr float kInside = 0.0f;
constexpr float kOutside = 1.0f;  // no pixel of the map is in the region
constexpr float kNoMap = 2.0f;    // the frame has no map of the region's sensor

struct RegionDefinition {
    RegionKind kind = RegionKind::Spot;
    Sensor sensor = Sensor::Left;
    std::vector<double> values;  // as the kind says: x, y pairs, or x, y, width, height
};

// What is wrong with a region given in the public form (the kind and sensor
// as the header numbers them, `count` values); RegionFault::None when
// nothing is.
RegionFault checkRegion(std::int32_t kind, std::int32_t sensor, const double* values, std::size_t count) noexcept;

// The pixels of a region in one map, row by row, each row's from the left.
struct Span {
    std::uint32_t y;
    std::uint32_t x0;
    std::uint32_t x1;  // one past the last
};

// The region's pixels in a map of width x height, clipped to it. Throws
// std::bad_alloc.
std::vector<Span> regionSpans(const RegionDefinition& region, std::uint32_t width, std::uint32_t height);

// The statistics of one region over a map's spans, into kRegionFields floats.
void measureSpans(const std::vector<Span>& spans, const float* temperatures, std::uint32_t width,
                  float* fields) noexcept;

// A set of checked regions. Each region's spans are made for a map's size
// the first time a map of that size comes, and kept, so that a frame costs
// one pass over the spans. Used by one thread at a time.
class RegionSet {
public:
    // The regions must have been checked. Throws std::bad_alloc.
    explicit RegionSet(std::vector<RegionDefinition> regions);

    std::size_t size() const noexcept { return regions_.size(); }
    const RegionDefinition& region(std::size_t i) const noexcept { return regions_[i].definition; }

    // Measures every region in the frame's maps into size() * kRegionFields
    // floats. Throws std::bad_alloc (spans for a new map size).
    void measure(const FrameRecord& frame, float* results);

private:
    struct Measured {
        RegionDefinition definition;
        std::uint32_t width = 0;   // the map size its spans are for
        std::uint32_t height = 0;
        std::vector<Span> spans;
    };
    std::vector<Measured> regions_;
};

}  // namespace calderix

#endif
