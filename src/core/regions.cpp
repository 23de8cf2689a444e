#include "core/regions.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#include <limits>
#include <utility>

namespace calderix {
namespace {

struct Point {
    double x;
    double y;
};

Point corner(const std::vector<double>& values, std::size_t i) noexcept {
    return Point{values[2 * i], values[2 * i + 1]};
}

double orientation(Point a, Point b, Point c) noexcept {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Whether c, collinear with a and b, lies within their bounding box.
bool within(Point a, Point b, Point c) noexcept {
    return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
           c.y <= std::max(a.y, b.y);
}

// Whether the closed segments ab and cd share a point.
bool meet(Point a, Point b, Point c, Point d) noexcept {
    const double o1 = orientation(a, b, c);
    const double o2 = orientation(a, b, d);
    const double o3 = orientation(c, d, a);
    const double o4 = orientation(c, d, b);
    if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) {
        return true;
    }
    return (o1 == 0 && within(a, b, c)) || (o2 == 0 && within(a, b, d)) || (o3 == 0 && within(c, d, a)) ||
           (o4 == 0 && within(c, d, b));
}

bool polygonCrosses(const std::vector<double>& values) noexcept {
    const std::size_t n = values.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = corner(values, i);
        const Point b = corner(values, (i + 1) % n);
        // The next side turns straight back along this one.
        const Point c = corner(values, (i + 2) % n);
        if (orientation(a, b, c) == 0 && (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) < 0) {
            return true;
        }
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) {
                continue;  // the last side meets the first at the first corner
            }
            if (meet(a, b, corner(values, j), corner(values, (j + 1) % n))) {
                return true;
            }
        }
    }
    return false;
}

// [from, to) of pixel indices, clipped to [0, size].
std::pair<std::uint32_t, std::uint32_t> clipped(double from, double to, std::uint32_t size) noexcept {
    const double limit = static_cast<double>(size);
    const double a = std::min(std::max(from, 0.0), limit);
    const double b = std::min(std::max(to, 0.0), limit);
    return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(std::max(a, b))};
}

void addSpan(std::vector<Span>& spans, std::uint32_t y, std::pair<std::uint32_t, std::uint32_t> x) {
    if (x.second > x.first) {
        spans.push_back(Span{y, x.first, x.second});
    }
}

std::vector<Span> boxSpans(const std::vector<double>& v, std::uint32_t width, std::uint32_t height) {
    std::vector<Span> spans;
    // The pixels whose centres lie in [x, x + w): from ceil(x - 0.5) to
    // ceil(x + w - 0.5), that one excluded.
    const auto columns = clipped(std::ceil(v[0] - 0.5), std::ceil(v[0] + v[2] - 0.5), width);
    const auto rows = clipped(std::ceil(v[1] - 0.5), std::ceil(v[1] + v[3] - 0.5), height);
    for (std::uint32_t y = rows.first; y < rows.second; ++y) {
        addSpan(spans, y, columns);
    }
    return spans;
}

std::vector<Span> polygonSpans(const std::vector<double>& v, std::uint32_t width, std::uint32_t height) {
    std::vector<Span> spans;
    const std::size_t n = v.size() / 2;
    double top = v[1];
    double bottom = v[1];
    for (std::size_t i = 1; i < n; ++i) {
        top = std::min(top, v[2 * i + 1]);
        bottom = std::max(bottom, v[2 * i + 1]);
    }
    // A row's centre y + 0.5 lies in (top, bottom) for rows floor(top) to
    // ceil(bottom) - 1 alone.
    const auto rows = clipped(std::floor(top), std::ceil(bottom), height);
    std::vector<double> crossings;
    crossings.reserve(n);
    for (std::uint32_t y = rows.first; y < rows.second; ++y) {
        const double cy = static_cast<double>(y) + 0.5;
        crossings.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const Point a = corner(v, i);
            const Point b = corner(v, (i + 1) % n);
            if ((a.y > cy) != (b.y > cy)) {
                crossings.push_back(a.x + (cy - a.y) * (b.x - a.x) / (b.y - a.y));
            }
        }
        std::sort(crossings.begin(), crossings.end());
        for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
            addSpan(spans, y, clipped(std::ceil(crossings[i] - 0.5), std::ceil(crossings[i + 1] - 0.5), width));
        }
    }
    return spans;
}

std::vector<Span> lineSpans(const std::vector<double>& v, std::uint32_t width, std::uint32_t height) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pixels;  // (y, x)
    std::int64_t x = static_cast<std::int64_t>(std::floor(v[0]));
    std::int64_t y = static_cast<std::int64_t>(std::floor(v[1]));
    std::int64_t xEnd = static_cast<std::int64_t>(std::floor(v[2]));
    std::int64_t yEnd = static_cast<std::int64_t>(std::floor(v[3]));
    // From the end that comes first row by row: a line drawn either way
    // holds the same pixels, ties too.
    if (std::make_pair(yEnd, xEnd) < std::make_pair(y, x)) {
        std::swap(x, xEnd);
        std::swap(y, yEnd);
    }
    const std::int64_t dx = xEnd > x ? xEnd - x : x - xEnd;
    const std::int64_t dy = -(yEnd > y ? yEnd - y : y - yEnd);
    const std::int64_t sx = x < xEnd ? 1 : -1;
    const std::int64_t sy = y < yEnd ? 1 : -1;
    std::int64_t error = dx + dy;
    for (;;) {
        if (x >= 0 && y >= 0 && x < std::int64_t{width} && y < std::int64_t{height}) {
            pixels.emplace_back(y, x);
        }
        if (x == xEnd && y == yEnd) {
            break;
        }
        const std::int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += sx;
        }
        if (twice <= dx) {
            error += dx;
            y += sy;
        }
    }
    std::sort(pixels.begin(), pixels.end());
    std::vector<Span> spans;
    for (const auto& [py, px] : pixels) {
        const auto row = static_cast<std::uint32_t>(py);
        const auto column = static_cast<std::uint32_t>(px);
        // A line's pixels in one row lie side by side.
        if (!spans.empty() && spans.back().y == row) {
            ++spans.back().x1;
        } else {
            spans.push_back(Span{row, column, column + 1});
        }
    }
    return spans;
}

void noPixel(float* fields, float outside) noexcept {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    fields[kRegionMin] = nan;
    fields[kRegionMax] = nan;
    fields[kRegionMean] = nan;
    fields[kRegionMinX] = -1.0f;
    fields[kRegionMinY] = -1.0f;
    fields[kRegionMaxX] = -1.0f;
    fields[kRegionMaxY] = -1.0f;
    fields[kRegionOutside] = outside;
}

}  // namespace

RegionFault checkRegion(std::int32_t kind, std::int32_t sensor, const double* values, std::size_t count) noexcept {
    if (sensor != static_cast<std::int32_t>(Sensor::Left) && sensor != static_cast<std::int32_t>(Sensor::Right)) {
        return RegionFault::BadShape;
    }
    if (kind < static_cast<std::int32_t>(RegionKind::Spot) || kind > static_cast<std::int32_t>(RegionKind::Line)) {
        return RegionFault::BadShape;
    }
    if (count == 0 || values == nullptr) {
        return RegionFault::NoPoints;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i]) || std::fabs(values[i]) > kRegionCoordinateLimit) {
            return RegionFault::NotFinite;
        }
    }
    switch (static_cast<RegionKind>(kind)) {
    case RegionKind::Spot:
        return count == 2 ? RegionFault::None : RegionFault::BadShape;
    case RegionKind::Line:
        return count == 4 ? RegionFault::None : RegionFault::BadShape;
    case RegionKind::Box:
        if (count != 4) {
            return RegionFault::BadShape;
        }
        return values[2] > 0 && values[3] > 0 ? RegionFault::None : RegionFault::BadSize;
    case RegionKind::Polygon: {
        if (count % 2 != 0 || count / 2 < 3) {
            return RegionFault::BadShape;
        }
        std::vector<double> corners;
        try {
            corners.assign(values, values + count);
        } catch (...) {
            // Without room to look, the polygon's sides are checked in place
            // of nothing: refuse it rather than take it unchecked.
            return RegionFault::Crossing;
        }
        // Sides that neither cross nor touch, nor turn straight back, enclose
        // an area: a polygon of collinear corners turns back.
        return polygonCrosses(corners) ? RegionFault::Crossing : RegionFault::None;
    }
    }
    return RegionFault::BadShape;
}

std::vector<Span> regionSpans(const RegionDefinition& region, std::uint32_t width, std::uint32_t height) {
    const std::vector<double>& v = region.values;
    switch (region.kind) {
    case RegionKind::Spot: {
        const double x = std::floor(v[0]);
        const double y = std::floor(v[1]);
        if (x < 0 || y < 0 || x >= static_cast<double>(width) || y >= static_cast<double>(height)) {
            return {};
        }
        const auto column = static_cast<std::uint32_t>(x);
        return {Span{static_cast<std::uint32_t>(y), column, column + 1}};
    }
    case RegionKind::Box: return boxSpans(v, width, height);
    case RegionKind::Polygon: return polygonSpans(v, width, height);
    case RegionKind::Line: return lineSpans(v, width, height);
    }
    return {};
}

namespace {

// One span's extremes and the figures summed over every span. A pass costs
// what loading the pixels costs: four at a time where the processor has
// SSE2 (every x86-64 one), the sum in doubles over several chains, and the
// extremes' positions found afterwards in the one span that holds each.
struct Pass {
    std::uint64_t nans = 0;
    double sum = 0;
};

#if defined(__SSE2__) || defined(_M_X64)
constexpr unsigned char kSetBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

float lowest(__m128 v) noexcept {
    v = _mm_min_ps(v, _mm_movehl_ps(v, v));
    v = _mm_min_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

float highest(__m128 v) noexcept {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}
#endif

// The extremes of row[x0, x1) (NaN pixels skipped: +inf and -inf when all
// are), adding its sum and NaN count to `pass`.
void spanPass(const float* row, std::uint32_t x0, std::uint32_t x1, Pass& pass, float& low, float& high) noexcept {
    std::uint32_t x = x0;
    float spanLow = std::numeric_limits<float>::infinity();
    float spanHigh = -std::numeric_limits<float>::infinity();
#if defined(__SSE2__) || defined(_M_X64)
    if (x1 - x0 >= 4) {
        __m128 lows = _mm_set1_ps(spanLow);
        __m128 highs = _mm_set1_ps(spanHigh);
        __m128d sums[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
        std::uint64_t nans = 0;
        const auto four = [&](std::uint32_t at, int chain) {
            const __m128 v = _mm_loadu_ps(row + at);
            const __m128 number = _mm_cmpord_ps(v, v);
            nans += kSetBits[_mm_movemask_ps(_mm_cmpunord_ps(v, v))];
            const __m128 clean = _mm_and_ps(v, number);  // NaN as 0
            sums[chain] = _mm_add_pd(sums[chain], _mm_cvtps_pd(clean));
            sums[chain + 1] = _mm_add_pd(sums[chain + 1], _mm_cvtps_pd(_mm_movehl_ps(clean, clean)));
            // A NaN in the first operand gives the second: skipped.
            lows = _mm_min_ps(v, lows);
            highs = _mm_max_ps(v, highs);
        };
        for (; x + 8 <= x1; x += 8) {
            four(x, 0);
            four(x + 4, 2);
        }
        if (x + 4 <= x1) {
            four(x, 0);
            x += 4;
        }
        const __m128d total = _mm_add_pd(_mm_add_pd(sums[0], sums[1]), _mm_add_pd(sums[2], sums[3]));
        pass.sum += _mm_cvtsd_f64(total) + _mm_cvtsd_f64(_mm_unpackhi_pd(total, total));
        pass.nans += nans;
        spanLow = lowest(lows);
        spanHigh = highest(highs);
    }
#endif
    for (; x < x1; ++x) {
        const float value = row[x];
        const bool number = value == value;
        pass.nans += number ? 0u : 1u;
        pass.sum += number ? static_cast<double>(value) : 0.0;
        spanLow = value < spanLow ? value : spanLow;
        spanHigh = value > spanHigh ? value : spanHigh;
    }
    low = spanLow;
    high = spanHigh;
}

}  // namespace

void measureSpans(const std::vector<Span>& spans, const float* temperatures, std::uint32_t width,
                  float* fields) noexcept {
    std::uint64_t pixels = 0;
    Pass pass;
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    // The first span that holds the extremes so far: a later one that only
    // ties them does not move them.
    const Span* lowSpan = nullptr;
    const Span* highSpan = nullptr;
    for (const Span& span : spans) {
        pixels += span.x1 - span.x0;
        float spanLow;
        float spanHigh;
        spanPass(temperatures + std::size_t{span.y} * width, span.x0, span.x1, pass, spanLow, spanHigh);
        if (spanLow < low || (lowSpan == nullptr && spanLow == low)) {
            low = spanLow;
            lowSpan = &span;
        }
        if (spanHigh > high || (highSpan == nullptr && spanHigh == high)) {
            high = spanHigh;
            highSpan = &span;
        }
    }
    fields[kRegionPixels] = static_cast<float>(pixels);
    fields[kRegionNanPixels] = static_cast<float>(pass.nans);
    if (pixels == pass.nans) {
        noPixel(fields, pixels == 0 ? kOutside : kInside);
        return;
    }
    fields[kRegionMin] = low;
    fields[kRegionMax] = high;
    fields[kRegionMean] = static_cast<float>(pass.sum / static_cast<double>(pixels - pass.nans));
    fields[kRegionOutside] = kInside;
    // From the span that holds it on (the one before it held none: an
    // extreme that is infinite may tie with a span of NaN alone).
    const auto at = [&](const Span* from, float value, std::size_t x, std::size_t y) {
        for (const Span* span = from; span != spans.data() + spans.size(); ++span) {
            const float* const row = temperatures + std::size_t{span->y} * width;
            for (std::uint32_t column = span->x0; column < span->x1; ++column) {
                if (row[column] == value) {
                    fields[x] = static_cast<float>(column);
                    fields[y] = static_cast<float>(span->y);
                    return;
                }
            }
        }
    };
    at(lowSpan, low, kRegionMinX, kRegionMinY);
    at(highSpan, high, kRegionMaxX, kRegionMaxY);
}

RegionSet::RegionSet(std::vector<RegionDefinition> regions) {
    regions_.reserve(regions.size());
    for (RegionDefinition& region : regions) {
        Measured measured;
        measured.definition = std::move(region);
        regions_.push_back(std::move(measured));
    }
}

void RegionSet::measure(const FrameRecord& frame, float* results) {
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        Measured& region = regions_[i];
        float* const fields = results + i * kRegionFields;
        const MapRecord* map = nullptr;
        for (std::uint32_t m = 0; m < frame.mapCount; ++m) {
            if (frame.maps[m]->sensor == region.definition.sensor) {
                map = frame.maps[m];
            }
        }
        if (map == nullptr || map->temperatures == nullptr) {
            fields[kRegionPixels] = 0;
            fields[kRegionNanPixels] = 0;
            noPixel(fields, map == nullptr ? kNoMap : kOutside);
            continue;
        }
        // Spans of no pixels at first, which are a 0 x 0 map's.
        if (region.width != map->width || region.height != map->height) {
            // Made whole before it replaces the spans of the size before.
            std::vector<Span> spans = regionSpans(region.definition, map->width, map->height);
            region.spans = std::move(spans);
            region.width = map->width;
            region.height = map->height;
        }
        measureSpans(region.spans, map->temperatures, map->width, fields);
    }
}

}  // namespace calderix
