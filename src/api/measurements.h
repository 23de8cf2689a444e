// Regions and alarm rules in their public form, plain arrays, turned into
// the core's; shared by the callback API and the streams.
#ifndef CALDERIX_API_MEASUREMENTS_H
#define CALDERIX_API_MEASUREMENTS_H

#include "calderix_stream.h"
#include "core/alarms.h"
#include "core/regions.h"

#include <cstdint>
#include <vector>

namespace calderix {

// The regions the arrays give, or the status of the first bad one with its
// index in `*refused` (when not null). Throws std::bad_alloc.
std::int32_t regionsFrom(std::uint32_t count, const std::int32_t* kinds, const std::int32_t* sensors,
                         const std::uint32_t* valueCounts, const double* values, std::vector<RegionDefinition>& out,
                         std::uint32_t* refused);

// The same for alarm rules among `regions` regions.
std::int32_t alarmsFrom(std::size_t regions, std::uint32_t count, const std::uint32_t* regionIndices,
                        const std::int32_t* statistics, const std::int32_t* conditions, const double* limits,
                        const double* windows, const double* delays, const double* hysteresis,
                        std::vector<AlarmRule>& out, std::uint32_t* refused);

// The text of an alarm's transition event: its new state's name.
const char* alarmStateName(AlarmState state) noexcept;

}  // namespace calderix

#endif
