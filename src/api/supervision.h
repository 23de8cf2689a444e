// Supervision: a connection kept up by ending it on a fault and making it
// again after a delay that grows with each failed attempt. Shared by the
// callback API and the streams; each runs its connections through
// supervise() and reports what the connection says to a ConnectionWatch.
#ifndef CALDERIX_API_SUPERVISION_H
#define CALDERIX_API_SUPERVISION_H

#include "calderix_stream.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

extern "C" {

// The clock supervision waits and watches on, replaceable for the whole
// process: its tests give it one that follows the simulated camera's
// virtual clock, so that a watchdog of seconds and delays of seconds take
// no time and come out the same on any machine. `nowMs` is a monotonic
// time in milliseconds, `sleepMs` waits (or moves the time) up to that
// long: it may return sooner, and the wait asks whether to stop between its
// calls; `draw` gives the random bits of the jitter. Each supervised connection
// takes the clock set when it starts. NULL: the system's steady clock.
typedef struct CalderixSupervisionClock {
    int64_t (*nowMs)(void* context);
    void (*sleepMs)(void* context, int64_t ms);
    uint32_t (*draw)(void* context);
    void* context;
} CalderixSupervisionClock;

CALDERIX_STREAM_API void calderix_supervision_use_clock(const CalderixSupervisionClock* clock);

}  // extern "C"

namespace calderix {

struct SupervisionSettings {
    bool on = false;
    std::int64_t watchdogMs = 5000;    // 0 or less: no watchdog
    std::int64_t backoffMs = 500;      // the first delay
    std::int64_t backoffMaxMs = 30000; // the longest
    bool retryLogin = false;
};

// The settings a host gave, in the public form: 0 takes the default, a
// negative watchdog turns it off. False for values that cannot be.
bool supervisionFrom(std::int32_t watchdogMs, std::int32_t backoffMs, std::int32_t backoffMaxMs,
                     std::int32_t retryLogin, SupervisionSettings& settings) noexcept;

// The clock now set (a copy).
CalderixSupervisionClock supervisionClock() noexcept;

// The delay before failed attempt `attempt` (1 for the first): backoffMs
// doubling with each, capped at backoffMaxMs, less up to a quarter by
// chance (`draw`).
std::int64_t backoffDelay(const SupervisionSettings& settings, std::uint32_t attempt, std::uint32_t draw) noexcept;

// The text of a CALDERIX_EVENT_RECONNECTING event: "attempt N in D ms".
std::string reconnectingText(std::uint32_t attempt, std::int64_t delayMs);

// What one supervised run knows of its connections, filled in from the
// threads the connection calls on; readable at any time.
class ConnectionWatch {
public:
    ConnectionWatch(const SupervisionSettings& settings, const CalderixSupervisionClock& clock) noexcept
        : settings_(settings), clock_(clock) {}

    const SupervisionSettings& settings() const noexcept { return settings_; }
    std::int64_t now() const noexcept { return clock_.nowMs(clock_.context); }

    // Connection `number` begins (1 for the first).
    void begin(std::uint32_t number) noexcept;
    // A frame came: true when it is the first of a connection after the
    // first one (the connection is back).
    bool frameArrived() noexcept;
    void aborted() noexcept { aborted_.store(true); }
    void loginRejected() noexcept { loginRejected_.store(true); }
    // The connection's error; the first reason of a connection stands.
    void failed(const char* text) noexcept { reasonIs(text); }
    // Whether supervision ends the connection now (aborted, a login to
    // retry, no frame within the watchdog time); sets the reason.
    bool shouldEnd() noexcept;
    std::string reason();
    bool delivered() const noexcept { return delivered_.load(); }
    std::uint32_t connection() const noexcept { return connection_.load(); }
    void failedInRow(std::uint32_t count) noexcept { failedInRow_.store(count); }
    // The health fields, CALDERIX_HEALTH_..., min(count, CALDERIX_HEALTH_COUNT) of them.
    void health(std::int64_t* fields, std::uint32_t count) const noexcept;

    // Waits `ms` on the clock, until `stop()` answers true, asked between
    // the clock's sleeps:
    // false then, true after the whole wait.
    template <typename Stop>
    bool wait(std::int64_t ms, Stop&& stop) {
        const std::int64_t end = now() + ms;
        for (;;) {
            if (stop()) {
                return false;
            }
            const std::int64_t at = now();
            if (at >= end) {
                return true;
            }
            clock_.sleepMs(clock_.context, end - at);
        }
    }

    std::uint32_t draw() const noexcept { return clock_.draw(clock_.context); }

private:
    void reasonIs(const char* text) noexcept;

    const SupervisionSettings settings_;
    const CalderixSupervisionClock clock_;
    std::atomic<std::uint32_t> connection_{0};
    std::atomic<std::uint32_t> goodConnections_{0};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::int64_t> lastFrameMs_{-1};  // -1: none yet
    std::atomic<std::int64_t> watchedSinceMs_{0};  // the last frame's time, or the connection's start
    std::atomic<std::uint32_t> failedInRow_{0};
    std::atomic<bool> delivered_{false};
    std::atomic<bool> aborted_{false};
    std::atomic<bool> loginRejected_{false};
    std::mutex mutex_;
    std::string reason_;
    bool reasonSet_ = false;
};

// Runs connection after connection: `runOnce()` runs one; when it ends and
// `stop()` does not answer true, a CALDERIX_EVENT_DISCONNECTED with its
// reason and a CALDERIX_EVENT_RECONNECTING with the attempt and the delay
// go to `event(kind, number, text)`, and after the delay the next begins.
// Returns when stop() answers true.
template <typename RunOnce, typename Stop, typename Event>
void supervise(ConnectionWatch& watch, RunOnce&& runOnce, Stop&& stop, Event&& event) {
    std::uint32_t failedInRow = 0;
    for (std::uint32_t number = 1;; ++number) {
        watch.begin(number);
        runOnce();
        if (stop()) {
            return;
        }
        // A connection that delivered a frame was good: the delays start over.
        failedInRow = watch.delivered() ? 1 : failedInRow + 1;
        watch.failedInRow(failedInRow);
        const std::int64_t delay = backoffDelay(watch.settings(), failedInRow, watch.draw());
        const std::string reason = watch.reason();
        event(CALDERIX_EVENT_DISCONNECTED, static_cast<std::int32_t>(number), reason.c_str());
        const std::string text = reconnectingText(failedInRow, delay);
        event(CALDERIX_EVENT_RECONNECTING, static_cast<std::int32_t>(failedInRow), text.c_str());
        if (!watch.wait(delay, stop)) {
            return;
        }
    }
}

}  // namespace calderix

#endif
