/*
 * Turns a host's numbers into supervision settings, works out the delay before the next attempt,
 * and judges when a running connection has to end. The supervise() loop calls begin() before a
 * connection and reads delivered() and reason() after it. In between, the connection's threads
 * report frames and faults into atomics, which shouldEnd() checks. The reason text needs a mutex
 * because it is a string. The process-wide clock has a mutex of its own and is handed out as a
 * copy.
 */
#include "supervision.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <random>
#include <thread>

namespace calderix {
namespace {

std::int64_t steadyNow(void*) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In slices, so that a stop is seen within one.
void steadySleep(void*, std::int64_t ms) {
    constexpr std::int64_t slice = 20;
    // A wait of 500 ms sleeps 20 here and ConnectionWatch::wait() calls again; one of 7 ms sleeps
    // 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < slice ? ms : slice));
}

std::uint32_t steadyDraw(void*) {
    // One generator a thread, so drawing needs no lock.
    thread_local std::minstd_rand dice(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    return static_cast<std::uint32_t>(dice());
}

// Guards chosenClock as a whole: a half-replaced one would pair a function with another clock's
// context.
std::mutex clockMutex;
CalderixSupervisionClock chosenClock{steadyNow, steadySleep, steadyDraw, nullptr};

}  // namespace

bool supervisionFrom(std::int32_t watchdogMs, std::int32_t backoffMs, std::int32_t backoffMaxMs,
                     std::int32_t retryLogin, SupervisionSettings& settings) noexcept {
    // Refused before `settings` is touched, so the caller's values survive a false.
    if (backoffMs < 0 || backoffMaxMs < 0) {
        return false;
    }
    settings = SupervisionSettings{};
    settings.on = true;
    if (watchdogMs != 0) {
        settings.watchdogMs = watchdogMs < 0 ? 0 : watchdogMs;
    }
    if (backoffMs != 0) {
        settings.backoffMs = backoffMs;
    }
    if (backoffMaxMs != 0) {
        settings.backoffMaxMs = backoffMaxMs;
    }
    // A first delay of 60000 with the default longest of 30000 raises the longest to 60000.
    if (settings.backoffMaxMs < settings.backoffMs) {
        settings.backoffMaxMs = settings.backoffMs;
    }
    settings.retryLogin = retryLogin != 0;
    return true;
}

CalderixSupervisionClock supervisionClock() noexcept {
    const std::lock_guard<std::mutex> lock(clockMutex);
    return chosenClock;
}

std::int64_t backoffDelay(const SupervisionSettings& settings, std::uint32_t attempt, std::uint32_t draw) noexcept {
    std::int64_t base = settings.backoffMs;
    // Stops doubling at the cap, so a high attempt number cannot overflow. With the defaults
    // attempt 3 gives 2000, and attempt 7 reaches 32000, cut to 30000 below.
    for (std::uint32_t i = 1; i < attempt && base < settings.backoffMaxMs; ++i) {
        base *= 2;
    }
    if (base > settings.backoffMaxMs) {
        base = settings.backoffMaxMs;
    }
    // Up to a quarter less, in thousandths of that quarter.
    return base - base / 4 * static_cast<std::int64_t>(draw % 1001) / 1000;
}

std::string reconnectingText(std::uint32_t attempt, std::int64_t delayMs) {
    return "attempt " + std::to_string(attempt) + " in " + std::to_string(delayMs) + " ms";
}

void ConnectionWatch::begin(std::uint32_t number) noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reason_.clear();
        reasonSet_ = false;
    }
    delivered_.store(false);
    aborted_.store(false);
    loginRejected_.store(false);
    // The watchdog counts from here until a first frame comes. The frame count and last frame time
    // are kept across connections.
    watchedSinceMs_.store(now());
    connection_.store(number);
}

bool ConnectionWatch::frameArrived() noexcept {
    const std::int64_t at = now();
    lastFrameMs_.store(at);
    watchedSinceMs_.store(at);
    frames_.fetch_add(1);
    // exchange() lets one caller a connection through, so a good connection is counted once.
    if (delivered_.exchange(true)) {
        return false;
    }
    goodConnections_.fetch_add(1);
    failedInRow_.store(0);
    return connection_.load() > 1;
}

void ConnectionWatch::reasonIs(const char* text) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (reasonSet_) {
        return;
    }
    // Set before the copy: if memory runs out the reason stays empty, and a later one still does
    // not replace it.
    reasonSet_ = true;
    try {
        reason_ = text;
    } catch (const std::exception&) {
        reason_.clear();
    }
}

bool ConnectionWatch::shouldEnd() noexcept {
    if (!settings_.on) {
        return false;
    }
    // The order decides which text is given when several faults hold, unless failed() has already
    // set one.
    if (loginRejected_.load()) {
        reasonIs("Authentication failed");
        return true;
    }
    if (aborted_.load()) {
        reasonIs("Connection aborted");
        return true;
    }
    if (settings_.watchdogMs > 0 && now() - watchedSinceMs_.load() >= settings_.watchdogMs) {
        char text[64];
        std::snprintf(text, sizeof text, "No frame for %lld ms", static_cast<long long>(settings_.watchdogMs));
        reasonIs(text);
        return true;
    }
    return false;
}

std::string ConnectionWatch::reason() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

void ConnectionWatch::health(std::int64_t* fields, std::uint32_t count) const noexcept {
    const std::int64_t last = lastFrameMs_.load();
    // The fields are loaded one after another, so a frame arriving meanwhile may show in some of
    // them and not in others.
    const std::int64_t all[CALDERIX_HEALTH_COUNT] = {
        static_cast<std::int64_t>(connection_.load()),
        static_cast<std::int64_t>(goodConnections_.load()),
        static_cast<std::int64_t>(frames_.load()),
        last < 0 ? -1 : now() - last,
        static_cast<std::int64_t>(failedInRow_.load()),
    };
    for (std::uint32_t i = 0; i < count && i < CALDERIX_HEALTH_COUNT; ++i) {
        fields[i] = all[i];
    }
}

}  // namespace calderix

// The struct is copied but what `context` points to is not, so that must outlive its use. A
// ConnectionWatch already built keeps its own copy of the earlier clock.
extern "C" void calderix_supervision_use_clock(const CalderixSupervisionClock* clock) {
    const std::lock_guard<std::mutex> lock(calderix::clockMutex);
    calderix::chosenClock = clock != nullptr ? *clock
                                             : CalderixSupervisionClock{calderix::steadyNow, calderix::steadySleep,
                                                                        calderix::steadyDraw, nullptr};
}
