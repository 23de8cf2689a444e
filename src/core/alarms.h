// Alarm rules on the regions' statistics, and their states from frame to
// frame, for every entry point alike.
//
// A rule watches one statistic (minimum, maximum or mean) of one region:
// above a limit, below it, or rising faster than a rate in degrees a second
// over a window of seconds (from the last frame at least `window` seconds
// older than this one; no rate until a frame that old has come). Time is the
// camera's time stamps. The condition must hold for `delay` seconds before
// the alarm is raised; the value must come back `hysteresis` past the limit
// (degrees, or degrees a second for a rise) before it clears.
//
// The states, and what moves them:
//   normal       -- the condition held for the delay --> raised
//   raised       -- acknowledged --------------------> acknowledged
//   raised       -- the value came back -------------> cleared (still to be acknowledged)
//   acknowledged -- the value came back -------------> normal
//   cleared      -- acknowledged --------------------> normal
//   cleared      -- the condition held for the delay --> raised
// A frame whose statistic is not a number (a region outside the map, every
// pixel NaN, no map of the sensor) changes nothing. A new connection of a
// supervised camera keeps every state; the time a condition has held and a
// rise's history start again with its frames, whose time stamps need not
// follow the old ones.
#ifndef CALDERIX_CORE_ALARMS_H
#define CALDERIX_CORE_ALARMS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace calderix {

// The values are the public header's (CALDERIX_ALARM_ABOVE ..., _NORMAL ...).
enum class AlarmCondition : std::int32_t { Above = 1, Below = 2, Rise = 3 };
enum class AlarmState : std::int32_t { Normal = 0, Raised = 1, Acknowledged = 2, Cleared = 3 };

// The longest window a rise is measured over, in seconds: it bounds the
// frames an alarm keeps.
constexpr double kAlarmWindowLimit = 3600.0;

struct AlarmRule {
    std::uint32_t region = 0;
    std::int32_t statistic = 0;  // the region's field: kRegionMin, kRegionMax or kRegionMean
    std::int32_t condition = 0;  // AlarmCondition
    double limit = 0;            // degrees, or degrees a second for a rise
    double window = 0;           // seconds, for a rise
    double delay = 0;            // seconds
    double hysteresis = 0;
};

enum class AlarmFault { None, NoRegion, BadRule };

// What is wrong with a rule among `regions` regions; AlarmFault::None when
// nothing is.
AlarmFault checkAlarm(const AlarmRule& rule, std::size_t regions) noexcept;

struct AlarmTransition {
    std::uint32_t alarm;         // the rule's index
    AlarmState state;            // the new state
    double value;                // the statistic at the frame that moved it (the last one, for an acknowledgement)
    std::int64_t cameraTimeUs;   // that frame's time stamp
    std::uint32_t frame;         // and its number
};

class AlarmSet {
public:
    // The rules must have been checked. Throws std::bad_alloc.
    explicit AlarmSet(std::vector<AlarmRule> rules);

    std::size_t size() const noexcept { return alarms_.size(); }
    AlarmState state(std::size_t alarm) const noexcept { return alarms_[alarm].state; }
    // Whether the alarm waits for a person: raised or cleared.
    bool waitsForAcknowledgement(std::size_t alarm) const noexcept;

    // One frame's results (kRegionFields floats a region): the transitions
    // it brings, appended to `out` in the rules' order. Throws std::bad_alloc.
    void evaluate(const float* results, std::size_t regions, std::int64_t cameraTimeUs, std::uint32_t frame,
                  std::vector<AlarmTransition>& out);
    // A person acknowledges the alarm: its transition, or false when it
    // waits for none (normal, acknowledged already) and nothing changes.
    bool acknowledge(std::size_t alarm, AlarmTransition& transition) noexcept;
    // A new connection's frames begin.
    void connectionBegins() noexcept;

private:
    struct Sample {
        std::int64_t timeUs;
        double value;
    };
    struct Alarm {
        AlarmRule rule;
        AlarmState state = AlarmState::Normal;
        bool holding = false;        // the condition holds, since `since`, not yet for the delay
        std::int64_t since = 0;
        std::deque<Sample> history;  // a rise's frames over its window
        double lastValue = 0;
        std::int64_t lastTimeUs = 0;
        std::uint32_t lastFrame = 0;
    };
    std::vector<Alarm> alarms_;
};

}  // namespace calderix

#endif
