/*
 * Converts the parallel arrays in which a host describes regions and alarm rules, one element per
 * region or rule, into the core's definitions. Each converter walks its arrays in order, has the
 * core check every entry and stops at the first one refused, leaving the output empty and
 * reporting that entry's index. Assertions hold the core's numbers equal to the public ones, so
 * values cross by a cast or a plain assignment. The exported check functions run the same
 * converters and discard what they build.
 */
#include "api/measurements.h"

#include <new>

namespace calderix {

// regionsFrom casts the host's number straight to RegionKind, so a kind renumbered on one side
// only would silently turn into another shape.
static_assert(static_cast<int>(RegionKind::Spot) == CALDERIX_REGION_SPOT &&
                  static_cast<int>(RegionKind::Box) == CALDERIX_REGION_BOX &&
                  static_cast<int>(RegionKind::Polygon) == CALDERIX_REGION_POLYGON &&
                  static_cast<int>(RegionKind::Line) == CALDERIX_REGION_LINE,
              "region kinds");
// Results reach the host as a flat float array with kRegionFields values per region. Position
// alone tells the fields apart, so order and count must agree on both sides.
static_assert(kRegionMin == CALDERIX_REGION_MIN && kRegionMax == CALDERIX_REGION_MAX &&
                  kRegionMean == CALDERIX_REGION_MEAN && kRegionPixels == CALDERIX_REGION_PIXELS &&
                  kRegionNanPixels == CALDERIX_REGION_NAN_PIXELS && kRegionMinX == CALDERIX_REGION_MIN_X &&
                  kRegionMinY == CALDERIX_REGION_MIN_Y && kRegionMaxX == CALDERIX_REGION_MAX_X &&
                  kRegionMaxY == CALDERIX_REGION_MAX_Y && kRegionOutside == CALDERIX_REGION_OUTSIDE &&
                  kRegionFields == CALDERIX_REGION_RESULT_COUNT,
              "region fields");
// alarmsFrom stores the host's condition number in the rule untranslated, which is right only
// while these values match.
static_assert(static_cast<int>(AlarmCondition::Above) == CALDERIX_ALARM_ABOVE &&
                  static_cast<int>(AlarmCondition::Below) == CALDERIX_ALARM_BELOW &&
                  static_cast<int>(AlarmCondition::Rise) == CALDERIX_ALARM_RISE,
              "alarm conditions");
// An alarm event carries its state as a cast of AlarmState, so the host compares these very
// numbers.
static_assert(static_cast<int>(AlarmState::Normal) == CALDERIX_ALARM_NORMAL &&
                  static_cast<int>(AlarmState::Raised) == CALDERIX_ALARM_RAISED &&
                  static_cast<int>(AlarmState::Acknowledged) == CALDERIX_ALARM_ACKNOWLEDGED &&
                  static_cast<int>(AlarmState::Cleared) == CALDERIX_ALARM_CLEARED,
              "alarm states");

namespace {

std::int32_t statusOf(RegionFault fault) noexcept {
    switch (fault) {
    case RegionFault::None: return CALDERIX_STREAM_OK;
    case RegionFault::NoPoints: return CALDERIX_STREAM_REGION_NO_POINTS;
    case RegionFault::NotFinite: return CALDERIX_STREAM_REGION_NOT_FINITE;
    case RegionFault::Crossing: return CALDERIX_STREAM_REGION_CROSSING;
    case RegionFault::BadSize: return CALDERIX_STREAM_REGION_BAD_SIZE;
    case RegionFault::BadShape: return CALDERIX_STREAM_REGION_BAD_SHAPE;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a newly added fault.
    return CALDERIX_STREAM_REGION_BAD_SHAPE;
}

// Writes the index only on a refusal of one entry; after success or a null array the caller's
// variable keeps its old value.
std::int32_t refuse(std::int32_t status, std::uint32_t index, std::uint32_t* refused) noexcept {
    if (refused != nullptr) {
        *refused = index;
    }
    return status;
}

}  // namespace

std::int32_t regionsFrom(std::uint32_t count, const std::int32_t* kinds, const std::int32_t* sensors,
                         const std::uint32_t* valueCounts, const double* values, std::vector<RegionDefinition>& out,
                         std::uint32_t* refused) {
    out.clear();
    if (count > 0 && (kinds == nullptr || sensors == nullptr || valueCounts == nullptr)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    // Summed in 64 bits, since 32-bit counts can add up past 32 bits. The sum serves only to tell
    // whether `values` is needed: it may be null when every count is 0.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        total += valueCounts[i];
    }
    if (total > 0 && values == nullptr) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    out.reserve(count);
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The regions' values lie end to end: counts of 2, 4 and 6 start at 0, 2 and 6. A region
        // without values gets null rather than a pointer to its neighbour's.
        const double* const own = valueCounts[i] > 0 ? values + at : nullptr;
        // Takes the raw numbers, so an unknown kind or sensor is refused before the casts below.
        const RegionFault fault = checkRegion(kinds[i], sensors[i], own, valueCounts[i]);
        if (fault != RegionFault::None) {
            // All or nothing: the regions accepted before the bad one go too.
            out.clear();
            return refuse(statusOf(fault), i, refused);
        }
        RegionDefinition region;
        region.kind = static_cast<RegionKind>(kinds[i]);
        region.sensor = static_cast<Sensor>(sensors[i]);
        region.values.assign(own, own + valueCounts[i]);
        out.push_back(std::move(region));
        at += valueCounts[i];
    }
    return CALDERIX_STREAM_OK;
}

std::int32_t alarmsFrom(std::size_t regions, std::uint32_t count, const std::uint32_t* regionIndices,
                        const std::int32_t* statistics, const std::int32_t* conditions, const double* limits,
                        const double* windows, const double* delays, const double* hysteresis,
                        std::vector<AlarmRule>& out, std::uint32_t* refused) {
    out.clear();
    if (count > 0 && (regionIndices == nullptr || statistics == nullptr || conditions == nullptr ||
                      limits == nullptr || delays == nullptr || hysteresis == nullptr)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    // Null arrays are refused before this point, so no room is taken for them.
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        AlarmRule rule;
        rule.region = regionIndices[i];
        rule.statistic = statistics[i];
        rule.condition = conditions[i];
        rule.limit = limits[i];
        // `windows` is the one array that may be null; each rule's window is then 0.
        rule.window = windows != nullptr ? windows[i] : 0.0;
        rule.delay = delays[i];
        rule.hysteresis = hysteresis[i];
        // Needs the whole rule filled in, and the number of regions to judge its region index by.
        const AlarmFault fault = checkAlarm(rule, regions);
        if (fault != AlarmFault::None) {
            out.clear();
            // Only a missing region has a status of its own; every other fault is reported as a
            // bad rule.
            return refuse(fault == AlarmFault::NoRegion ? CALDERIX_STREAM_ALARM_NO_REGION
                                                        : CALDERIX_STREAM_ALARM_BAD_RULE,
                          i, refused);
        }
        out.push_back(rule);
    }
    return CALDERIX_STREAM_OK;
}

// Returns string literals, so the pointer stays valid and is not to be freed. A value outside the
// enumerators gives an empty text, not null.
const char* alarmStateName(AlarmState state) noexcept {
    switch (state) {
    case AlarmState::Normal: return "normal";
    case AlarmState::Raised: return "raised";
    case AlarmState::Acknowledged: return "acknowledged";
    case AlarmState::Cleared: return "cleared";
    }
    return "";
}

}  // namespace calderix

extern "C" {

int32_t calderix_check_regions(uint32_t count, const int32_t* kinds, const int32_t* sensors,
                               const uint32_t* valueCounts, const double* values, uint32_t* refused) {
    // Memory failure becomes a status here, since an exception must not pass into a C caller.
    try {
        std::vector<calderix::RegionDefinition> regions;
        return calderix::regionsFrom(count, kinds, sensors, valueCounts, values, regions, refused);
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
}

// Takes just the number of regions, as the rules refer to them by index: with a regionCount of 2,
// the indices 0 and 1 exist. StreamState::setAlarms converts through the same alarmsFrom, with the
// count of the regions it has set.
int32_t calderix_check_alarms(uint32_t regionCount, uint32_t count, const uint32_t* regions,
                              const int32_t* statistics, const int32_t* conditions, const double* limits,
                              const double* windows, const double* delays, const double* hysteresis,
                              uint32_t* refused) {
    try {
        std::vector<calderix::AlarmRule> rules;
        return calderix::alarmsFrom(regionCount, count, regions, statistics, conditions, limits, windows, delays,
                                    hysteresis, rules, refused);
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
}

}  // extern "C"
