/*
 * Checks alarm rules and moves each alarm through its states as frames come in. checkAlarm() has
 * to pass a rule before an AlarmSet is built from it, because evaluate() uses the rule's statistic
 * as an array index unchecked. evaluate() picks the statistic, turns it into a rate for a rise,
 * compares it with the limit and appends a transition when the state changes. acknowledge() moves
 * the same states from the person's side, using the last values evaluate() stored. There is no
 * lock here, so callers must keep these calls from overlapping.
 */
#include "core/alarms.h"

#include "core/regions.h"

#include <cmath>
#include <utility>

namespace calderix {
namespace {

bool finiteAtLeastZero(double value) noexcept {
    return std::isfinite(value) && value >= 0;
}

}  // namespace

AlarmFault checkAlarm(const AlarmRule& rule, std::size_t regions) noexcept {
    if (rule.region >= regions) {
        return AlarmFault::NoRegion;
    }
    // evaluate() adds this number to the region's offset in the results, so another value would
    // read a different field or past the end.
    const bool statistic = rule.statistic == static_cast<std::int32_t>(kRegionMin) ||
                           rule.statistic == static_cast<std::int32_t>(kRegionMax) ||
                           rule.statistic == static_cast<std::int32_t>(kRegionMean);
    const bool condition = rule.condition >= static_cast<std::int32_t>(AlarmCondition::Above) &&
                           rule.condition <= static_cast<std::int32_t>(AlarmCondition::Rise);
    if (!statistic || !condition || !std::isfinite(rule.limit) || !finiteAtLeastZero(rule.delay) ||
        !finiteAtLeastZero(rule.hysteresis)) {
        return AlarmFault::BadRule;
    }
    // Written as a negated range so that a NaN window is refused too. Other conditions ignore the
    // window.
    if (rule.condition == static_cast<std::int32_t>(AlarmCondition::Rise) &&
        !(rule.window > 0 && rule.window <= kAlarmWindowLimit)) {
        return AlarmFault::BadRule;
    }
    return AlarmFault::None;
}

AlarmSet::AlarmSet(std::vector<AlarmRule> rules) {
    alarms_.reserve(rules.size());
    for (const AlarmRule& rule : rules) {
        Alarm alarm;
        alarm.rule = rule;
        alarms_.push_back(std::move(alarm));
    }
}

bool AlarmSet::waitsForAcknowledgement(std::size_t alarm) const noexcept {
    const AlarmState state = alarms_[alarm].state;
    return state == AlarmState::Raised || state == AlarmState::Cleared;
}

void AlarmSet::evaluate(const float* results, std::size_t regions, std::int64_t cameraTimeUs, std::uint32_t frame,
                        std::vector<AlarmTransition>& out) {
    for (std::size_t i = 0; i < alarms_.size(); ++i) {
        Alarm& alarm = alarms_[i];
        const AlarmRule& rule = alarm.rule;
        // The alarm keeps its state and its running delay when the results hold fewer regions than
        // its rule names.
        if (rule.region >= regions) {
            continue;
        }
        const double value =
            results[std::size_t{rule.region} * kRegionFields + static_cast<std::size_t>(rule.statistic)];
        if (std::isnan(value)) {
            continue;
        }
        // Stored after the NaN check, so an acknowledgement reports the last real value.
        alarm.lastValue = value;
        alarm.lastTimeUs = cameraTimeUs;
        alarm.lastFrame = frame;
        double measured = value;
        const auto condition = static_cast<AlarmCondition>(rule.condition);
        if (condition == AlarmCondition::Rise) {
            std::deque<Sample>& history = alarm.history;
            // An equal time stamp clears the history as well, which keeps its times strictly
            // rising.
            if (!history.empty() && history.back().timeUs >= cameraTimeUs) {
                history.clear();  // the camera's clock went back: start again
            }
            history.push_back(Sample{cameraTimeUs, value});
            // With a window of 2 s and frames at 0, 1, 2 and 3 s, the frame at 3 s drops 0 and
            // measures from 1.
            const double windowUs = rule.window * 1e6;
            // Keep the newest frame at least a window old, and those after it.
            while (history.size() >= 2 &&
                   static_cast<double>(cameraTimeUs - history[1].timeUs) >= windowUs) {
                history.pop_front();
            }
            const Sample& oldest = history.front();
            const double span = static_cast<double>(cameraTimeUs - oldest.timeUs);
            if (span < windowUs) {
                continue;  // no frame a window old yet
            }
            // Divided by the real span, not the window: 3 degrees over 2.5 s is 1.2 a second.
            measured = (value - oldest.value) / (span / 1e6);
        }
        // Above 80 with a hysteresis of 2 holds over 80 and is back at 78 or less; between them a
        // raised alarm stays raised. For Below the margin is added instead.
        const bool holds = condition == AlarmCondition::Below ? measured < rule.limit : measured > rule.limit;
        const bool back = condition == AlarmCondition::Below ? measured >= rule.limit + rule.hysteresis
                                                              : measured <= rule.limit - rule.hysteresis;
        AlarmState next = alarm.state;
        switch (alarm.state) {
        case AlarmState::Normal:
        // A cleared alarm can be raised again without having been acknowledged.
        case AlarmState::Cleared:
            if (!holds) {
                alarm.holding = false;
                break;
            }
            // A time before `since` means the camera's clock went back, so the delay starts over.
            if (!alarm.holding || cameraTimeUs < alarm.since) {
                alarm.holding = true;
                alarm.since = cameraTimeUs;
            }
            // With a delay of 2 s, a condition first seen at 10 s raises at 12 s if no frame
            // between breaks it. A delay of 0 raises on the first frame.
            if (static_cast<double>(cameraTimeUs - alarm.since) >= rule.delay * 1e6) {
                alarm.holding = false;
                next = AlarmState::Raised;
            }
            break;
        case AlarmState::Raised:
            if (back) {
                next = AlarmState::Cleared;
            }
            break;
        case AlarmState::Acknowledged:
            if (back) {
                next = AlarmState::Normal;
            }
            break;
        }
        // An alarm gives at most one transition a frame. It carries the statistic itself, even for
        // a rise, not the rate.
        if (next != alarm.state) {
            alarm.state = next;
            out.push_back(AlarmTransition{static_cast<std::uint32_t>(i), next, value, cameraTimeUs, frame});
        }
    }
}

// The index is not checked. Going from cleared to normal leaves `holding` alone, so a delay
// already running goes on.
bool AlarmSet::acknowledge(std::size_t index, AlarmTransition& transition) noexcept {
    Alarm& alarm = alarms_[index];
    if (alarm.state == AlarmState::Raised) {
        alarm.state = AlarmState::Acknowledged;
    } else if (alarm.state == AlarmState::Cleared) {
        alarm.state = AlarmState::Normal;
    } else {
        return false;
    }
    transition = AlarmTransition{static_cast<std::uint32_t>(index), alarm.state, alarm.lastValue, alarm.lastTimeUs,
                                 alarm.lastFrame};
    return true;
}

// Without this, old time stamps would be compared with those of a new connection, giving false
// delays and rates.
void AlarmSet::connectionBegins() noexcept {
    for (Alarm& alarm : alarms_) {
        alarm.holding = false;
        alarm.history.clear();
    }
}

}  // namespace calderix
