// The live camera's fault plans inside the simulator: times in nanoseconds of
// a camera's clock, the times each fault comes, and the reserved hosts.
#ifndef CALDERIX_SIMULATOR_FAULT_PLAN_H
#define CALDERIX_SIMULATOR_FAULT_PLAN_H

#include "sim_control.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace calderix {
namespace sim {

using Nanos = std::int64_t;
constexpr Nanos kForever = std::numeric_limits<Nanos>::max();
// The longest time a plan may name: just below 1,000,000,000 s.
constexpr Nanos kLongest = 1000000000LL * 1000000000LL - 1;

// Seconds as nanoseconds, rounded; infinity and anything beyond what
// nanoseconds hold is kForever, anything below 0 is 0.
Nanos nanosOf(double seconds);
// a + b, kForever when it would overflow; both at least 0.
Nanos later(Nanos a, Nanos b);

// SplitMix64: the same numbers from the same state on every platform.
std::uint64_t nextRandom(std::uint64_t& state);

// std::invalid_argument, naming `entry` (the fault as its plan wrote it), for
// a fault that cannot be: a time outside 0 to kLongest, a period not above
// 0, a duration where the kind takes none, none where it needs one.
void checkFault(const Fault& fault, const std::string& entry);

// The times, from the camera's first connection, at which a timed fault
// comes, in order; a fault counted in frames has none.
class Schedule {
public:
    // `entry`: the fault's place in its plan, so that each random fault of
    // a plan draws its own times.
    Schedule(const Fault& fault, std::uint64_t seed, std::size_t entry);
    Nanos next() const { return next_; }
    void advance();

private:
    FaultTiming timing_;
    Nanos step_;
    Nanos next_;
    std::uint64_t random_;
};

// The plan of a reserved host (reject.invalid, fail.invalid, ...), which
// misbehaves without being told; none for any other name.
std::optional<FaultPlan> reservedPlan(const std::string& host);

}  // namespace sim
}  // namespace calderix

#endif
