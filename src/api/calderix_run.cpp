// The callback API: one connection on the calling thread, with the host's
// handlers and context.
#include "calderix_stream.h"

#include "api/public_records.h"
#include "api/supervision.h"
#include "core/delivery.h"
#include "sdk/connection_driver.h"
#include "sdk/sdk_identity.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

namespace calderix {
namespace {

class RunControl : public Delivery, public FrameHandler {
public:
    RunControl(const CalderixHandlers& handlers, void* context, const SupervisionSettings& supervision) noexcept
        : handlers_(handlers), context_(context), watch_(supervision, supervisionClock()) {}

    bool loginRejected() const noexcept { return loginRejected_.load(); }
    const char* error() const noexcept { return error_; }
    ConnectionWatch& watch() noexcept { return watch_; }
    // Whether the host ended supervision: it asked to stop, or one of its
    // handlers threw (which ends the connection, as without supervision).
    bool hostEnds() noexcept {
        if (loginRejected_.load() || hostThrew_.load()) {
            return true;
        }
        try {
            return askHost();
        } catch (const std::exception& e) {
            hostThrew_.store(true);
            fail(e.what());
        } catch (...) {
            hostThrew_.store(true);
            fail("connection ended by an unknown exception");
        }
        return true;
    }
    // Every connection's result: FAILED after a handler threw, else OK.
    bool hostFailed() const noexcept { return hostThrew_.load(); }
    void supervisionEvent(std::int32_t kind, std::int32_t number, const char* text) {
        try {
            event(kind, number, text);
        } catch (...) {
            hostThrew_.store(true);
            fail("connection ended by an exception from onEvent");
        }
    }

    void ended(std::int32_t result) noexcept {
        const char* const text = result == CALDERIX_RUN_FAILED                 ? error_
                                 : result == CALDERIX_RUN_AUTHENTICATION_FAILED ? "Authentication failed"
                                                                                 : "";
        try {
            event(CALDERIX_EVENT_ENDED, result, text);
        } catch (...) {
            // The connection is over; nothing is left to end, whatever the
            // host threw.
        }
    }

private:
    bool shouldStop() override { return loginRejected_.load() || askHost() || watch_.shouldEnd(); }
    bool askHost() {
        try {
            return handlers_.shouldStop(context_);
        } catch (...) {
            hostThrew_.store(true);
            throw;
        }
    }
    void failed(const char* text) noexcept override {
        if (watch_.settings().on && !hostThrew_.load()) {
            // The reason of this connection's end, not the run's.
            watch_.failed(text);
            return;
        }
        fail(text);
    }

public:
    // The text the run ends with.
    void fail(const char* text) noexcept {
        std::strncpy(error_, text, sizeof error_ - 1);
        error_[sizeof error_ - 1] = '\0';
    }

private:
    void authenticationFailed() override {
        if (watch_.settings().on && watch_.settings().retryLogin) {
            watch_.loginRejected();
        } else {
            loginRejected_.store(true);
        }
        hostEvent(CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed");
    }
    void connectionAborted() override {
        watch_.aborted();
        hostEvent(CALDERIX_EVENT_CONNECTION_ABORTED, 0, "Connection aborted");
    }
    void notification(std::int32_t number, const char* text) override {
        hostEvent(CALDERIX_EVENT_NOTIFICATION, number, text);
    }
    void map(const MapRecord&) override {}
    void frame(const FrameRecord& record) override {
        if (watch_.frameArrived()) {
            hostEvent(CALDERIX_EVENT_RECONNECTED, static_cast<std::int32_t>(watch_.connection()), "");
        }
        if (handlers_.onFrame != nullptr) {
            const PublicFrame frame(record, watch_.connection());
            try {
                handlers_.onFrame(context_, &frame.frame());
            } catch (const std::exception&) {
                // Logged, and the connection goes on.
                throw;
            } catch (...) {
                hostThrew_.store(true);
                throw;
            }
        }
    }
    // An event from within the connection: one the host's handler throws
    // ends it, supervised or not.
    void hostEvent(std::int32_t kind, std::int32_t number, const char* text) {
        try {
            event(kind, number, text);
        } catch (...) {
            hostThrew_.store(true);
            throw;
        }
    }
    bool keepsMapsTogether() const noexcept override { return true; }

    void event(std::int32_t kind, std::int32_t number, const char* text) {
        if (handlers_.onEvent != nullptr) {
            const CalderixEvent event{sizeof(CalderixEvent), kind, number, text};
            handlers_.onEvent(context_, &event);
        }
    }

    const CalderixHandlers handlers_;
    void* const context_;
    // Set on the client's thread, read on the calling thread.
    std::atomic<bool> loginRejected_{false};
    std::atomic<bool> hostThrew_{false};
    ConnectionWatch watch_;
    char error_[1024] = "";
};

// The handlers as this library knows them: what the host's size covers,
// the rest at its default.
bool readHandlers(const CalderixHandlers* given, CalderixHandlers& handlers,
                  SupervisionSettings& supervision) noexcept {
    // Zero is each field's default: no handler, the log on standard output.
    handlers = CalderixHandlers{};
    if (given == nullptr || given->size < offsetof(CalderixHandlers, shouldStop) + sizeof given->shouldStop) {
        return false;
    }
    std::memcpy(&handlers, given, std::min<std::size_t>(given->size, sizeof handlers));
    handlers.size = sizeof handlers;
    if (handlers.supervision != nullptr) {
        // Size first, as the handlers: what the host's size covers, the
        // rest at its default.
        CalderixSupervision record{};
        if (handlers.supervision->size < sizeof record.size) {
            return false;
        }
        std::memcpy(&record, handlers.supervision, std::min<std::size_t>(handlers.supervision->size, sizeof record));
        if (!supervisionFrom(record.watchdogMs, record.backoffMs, record.backoffMaxMs, record.retryLogin, supervision)) {
            return false;
        }
    }
    return handlers.shouldStop != nullptr &&
           (handlers.log == CALDERIX_LOG_STDOUT || handlers.log == CALDERIX_LOG_HOST ||
            handlers.log == CALDERIX_LOG_NONE);
}

Log logFor(const CalderixHandlers& handlers, void* context) noexcept {
    switch (handlers.log) {
    case CALDERIX_LOG_HOST: return Log(Log::Target::Host, handlers.onLog, context);
    case CALDERIX_LOG_NONE: return Log(Log::Target::None, nullptr, nullptr);
    default: return Log();
    }
}

}  // namespace
}  // namespace calderix

extern "C" {

int32_t calderix_run(const char* host, const char* user, const char* password, const CalderixHandlers* given,
                     void* context) {
    CalderixHandlers handlers;
    calderix::SupervisionSettings supervision;
    if (host == nullptr || user == nullptr || password == nullptr ||
        !calderix::readHandlers(given, handlers, supervision)) {
        return CALDERIX_RUN_INVALID_ARGUMENT;
    }
    calderix::RunControl control(handlers, context, supervision);
    const calderix::Connection connection{host,    user,    password, &control,
                                          nullptr, nullptr, calderix::logFor(handlers, context)};
    std::int32_t result = CALDERIX_RUN_OK;
    if (supervision.on) {
        try {
            calderix::supervise(
                control.watch(), [&] { calderix::runConnection(connection, control); },
                [&] { return control.hostEnds(); },
                [&](std::int32_t kind, std::int32_t number, const char* text) {
                    control.supervisionEvent(kind, number, text);
                });
        } catch (const std::bad_alloc&) {
            control.fail("out of memory");
            result = CALDERIX_RUN_FAILED;
        }
        if (control.hostFailed()) {
            result = CALDERIX_RUN_FAILED;
        }
    } else {
        control.watch().begin(1);
        result = calderix::runConnection(connection, control);
    }
    if (result == CALDERIX_RUN_OK && control.loginRejected()) {
        result = CALDERIX_RUN_AUTHENTICATION_FAILED;
    }
    control.ended(result);
    return result;
}

int32_t calderix_sdk_is_simulated(void) {
    return calderix::sdkIsSimulated() ? 1 : 0;
}

}  // extern "C"
