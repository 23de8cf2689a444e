// The callback API: one connection on the calling thread, with the host's
// handlers and context.
#include "calderix_stream.h"

#include "api/public_records.h"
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
    RunControl(const CalderixHandlers& handlers, void* context) noexcept : handlers_(handlers), context_(context) {}

    bool loginRejected() const noexcept { return loginRejected_.load(); }
    const char* error() const noexcept { return error_; }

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
    bool shouldStop() override { return loginRejected_.load() || handlers_.shouldStop(context_); }
    void failed(const char* text) noexcept override {
        std::strncpy(error_, text, sizeof error_ - 1);
        error_[sizeof error_ - 1] = '\0';
    }
    void authenticationFailed() override {
        loginRejected_.store(true);
        event(CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed");
    }
    void connectionAborted() override { event(CALDERIX_EVENT_CONNECTION_ABORTED, 0, "Connection aborted"); }
    void notification(std::int32_t number, const char* text) override {
        event(CALDERIX_EVENT_NOTIFICATION, number, text);
    }
    void map(const MapRecord&) override {}
    void frame(const FrameRecord& record) override {
        if (handlers_.onFrame != nullptr) {
            const PublicFrame frame(record);
            handlers_.onFrame(context_, &frame.frame());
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
    char error_[1024] = "";
};

// The handlers as this library knows them: what the host's size covers,
// the rest at its default.
bool readHandlers(const CalderixHandlers* given, CalderixHandlers& handlers) noexcept {
    // Zero is each field's default: no handler, the log on standard output.
    handlers = CalderixHandlers{};
    if (given == nullptr || given->size < offsetof(CalderixHandlers, shouldStop) + sizeof given->shouldStop) {
        return false;
    }
    std::memcpy(&handlers, given, std::min<std::size_t>(given->size, sizeof handlers));
    handlers.size = sizeof handlers;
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
    if (host == nullptr || user == nullptr || password == nullptr || !calderix::readHandlers(given, handlers)) {
        return CALDERIX_RUN_INVALID_ARGUMENT;
    }
    calderix::RunControl control(handlers, context);
    const calderix::Connection connection{host,    user,    password, &control,
                                          nullptr, nullptr, calderix::logFor(handlers, context)};
    std::int32_t result = calderix::runConnection(connection, control);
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
