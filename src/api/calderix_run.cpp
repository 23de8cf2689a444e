// The callback API: one connection on the calling thread, with the host's
// handlers and context.
#include "calderix_stream.h"

#include "api/measurements.h"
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
#include <memory>
#include <new>
#include <vector>

namespace calderix {
namespace {

// Runs one host call from start to end: RunControl receives what the connection delivers, passes
// it to the host's C handlers, and answers the driver when it asks whether to stop. calderix_run
// checks and copies the host's records, sets up measurements, runs one connection or a supervised
// series, and sends the end event last. For a frame, regions are measured first, then alarms
// judged on those results, then onFrame called, then alarm events sent. Two atomic flags, for a
// rejected login and for a handler that threw, link the handlers to the stop checks and to the
// final result.
class RunControl : public Delivery, public FrameHandler {
public:
    // Copies the handlers by value, so the host's record is not read again through this object.
    // The context is only stored and handed back to the handlers.
    RunControl(const CalderixHandlers& handlers, void* context, const SupervisionSettings& supervision) noexcept
        : handlers_(handlers), context_(context), watch_(supervision, supervisionClock()) {}

    // The regions and alarm rules, before the run. Throws std::bad_alloc.
    void measure(std::vector<RegionDefinition> regions, std::vector<AlarmRule> rules,
                 std::int32_t (*acknowledge)(void*, std::uint32_t)) {
        // Empty lists leave regions_ and alarms_ null, and frame() takes null as nothing to do.
        // The sizes are read before the vectors are moved away, so the order of the lines in both
        // blocks matters.
        if (!regions.empty()) {
            results_.resize(regions.size() * kRegionFields);
            regions_ = std::make_unique<RegionSet>(std::move(regions));
        }
        if (!rules.empty()) {
            // Room for two transitions per rule and frame: followAlarms adds at most one
            // acknowledgement for each rule, and the other half is for evaluate(). Three rules
            // reserve six.
            transitions_.reserve(2 * rules.size());
            alarms_ = std::make_unique<AlarmSet>(std::move(rules));
        }
        acknowledge_ = acknowledge;
    }
    // A connection's frames begin.
    void connectionBegins() noexcept {
        // Tells the alarms that a new connection starts. The supervised path calls this before
        // each runConnection, since the same AlarmSet serves all connections of the run.
        if (alarms_) {
            alarms_->connectionBegins();
        }
    }

    // Set only when a rejected login is final. While supervision retries logins, the rejection
    // goes to the watch instead and this stays false.
    bool loginRejected() const noexcept { return loginRejected_.load(); }
    const char* error() const noexcept { return error_; }
    ConnectionWatch& watch() noexcept { return watch_; }
    // Whether the host ended supervision: it asked to stop, or one of its
    // handlers threw (which ends the connection, as without supervision).
    bool hostEnds() noexcept {
        // The flags come first, so a host whose handler has thrown is not called again just to
        // learn that the run is over.
        if (loginRejected_.load() || hostThrew_.load()) {
            return true;
        }
        // This method is noexcept, so an exception from shouldStop has to end here. Its text
        // becomes the run's error, and the answer is to stop.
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
    // Called by the supervisor between its other steps, so the exception is kept here rather than
    // passed on. The flag makes the next hostEnds() return true, and calderix_run then reports
    // FAILED.
    void supervisionEvent(std::int32_t kind, std::int32_t number, const char* text) {
        try {
            event(kind, number, text);
        } catch (...) {
            hostThrew_.store(true);
            fail("connection ended by an exception from onEvent");
        }
    }

    void ended(std::int32_t result) noexcept {
        // Only a failed run carries the stored error text. A rejected login has a fixed text, and
        // any other result has an empty one.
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
    // Evaluated left to right: a final login rejection stops the connection without asking the
    // host, and the watch is consulted only when the host wants to go on.
    bool shouldStop() override { return loginRejected_.load() || askHost() || watch_.shouldEnd(); }
    // Records the throw before passing it on, so that the run ends as failed even though the
    // exception itself is handled further out.
    bool askHost() {
        try {
            return handlers_.shouldStop(context_);
        } catch (...) {
            hostThrew_.store(true);
            throw;
        }
    }
    void failed(const char* text) noexcept override {
        // Under supervision an error belongs to one connection and goes to the watch, because a
        // later connection may still succeed. Once a handler has thrown, no other connection
        // follows, so the text becomes the run's own.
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
        // strncpy writes no terminator when the text fills the space, hence the explicit one. A
        // text of 2000 characters keeps its first 1023. Nothing is allocated, so this also works
        // after memory ran out.
        std::strncpy(error_, text, sizeof error_ - 1);
        error_[sizeof error_ - 1] = '\0';
    }

private:
    void authenticationFailed() override {
        // With retries on, the rejection must not set loginRejected_, since both shouldStop() and
        // hostEnds() would then end the whole run. The host gets the event in either case.
        if (watch_.settings().on && watch_.settings().retryLogin) {
            watch_.loginRejected();
        } else {
            loginRejected_.store(true);
        }
        hostEvent(CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed");
    }
    void connectionAborted() override {
        // The watch is told before the host, so the abort is recorded even when the host's handler
        // throws.
        watch_.aborted();
        hostEvent(CALDERIX_EVENT_CONNECTION_ABORTED, 0, "Connection aborted");
    }
    void notification(std::int32_t number, const char* text) override {
        hostEvent(CALDERIX_EVENT_NOTIFICATION, number, text);
    }
    // Single maps are ignored: measuring and the public frame both work from the whole FrameRecord
    // that frame() gets.
    void map(const MapRecord&) override {}
    // Handles one frame in a fixed order, since the alarms need this frame's region results and
    // the host sees a reconnection before the first frame that follows it.
    void frame(const FrameRecord& record) override {
        if (watch_.frameArrived()) {
            hostEvent(CALDERIX_EVENT_RECONNECTED, static_cast<std::int32_t>(watch_.connection()), "");
        }
        // Stays 0 without regions, which tells the alarms and the public frame that results_ holds
        // nothing to read.
        std::uint32_t regionCount = 0;
        if (regions_) {
            regions_->measure(record, results_.data());
            regionCount = static_cast<std::uint32_t>(regions_->size());
        }
        // A handler that threw during an earlier frame can leave transitions behind. They are
        // dropped here so they are not reported with this frame; the reserved room remains.
        transitions_.clear();
        if (alarms_) {
            followAlarms(record, regionCount);
        }
        if (handlers_.onFrame != nullptr) {
            // The public view lives only as long as this block, so the pointer given to onFrame is
            // valid during the call and not after it.
            const PublicFrame frame(record, watch_.connection(), regionCount, results_.data());
            try {
                handlers_.onFrame(context_, &frame.frame());
            } catch (const std::exception&) {
                // Logged, and the connection goes on: the frame's transitions
                // have happened all the same.
                alarmEvents();
                throw;
            } catch (...) {
                // Anything not derived from std::exception marks the run as failed, and the
                // frame's alarm events are not sent. A std::exception leaves the flag alone.
                hostThrew_.store(true);
                throw;
            }
        }
        alarmEvents();
    }
    // The acknowledgements the host gives, then the frame's own transitions.
    void followAlarms(const FrameRecord& record, std::uint32_t regionCount) {
        // Acknowledgements are taken before the new values are judged, so evaluate() already sees
        // the acknowledged state. The host is asked only about alarms that wait for it, by their
        // index in the rules.
        if (acknowledge_ != nullptr) {
            for (std::uint32_t i = 0; i < alarms_->size(); ++i) {
                if (!alarms_->waitsForAcknowledgement(i)) {
                    continue;
                }
                bool given = false;
                try {
                    given = acknowledge_(context_, i) != 0;
                } catch (...) {
                    hostThrew_.store(true);
                    throw;
                }
                AlarmTransition transition{};
                // A transition is recorded only if the host said yes and the alarm set accepted
                // it.
                if (given && alarms_->acknowledge(i, transition)) {
                    transitions_.push_back(transition);
                }
            }
        }
        alarms_->evaluate(results_.data(), regionCount, record.cameraTimeUs, record.number, transitions_);
    }
    void alarmEvents() {
        // Sends the transitions in the order they were recorded, acknowledgements first. Without
        // an onEvent handler they are just dropped.
        for (const AlarmTransition& transition : transitions_) {
            if (handlers_.onEvent == nullptr) {
                break;
            }
            // The event lives on the stack for one call. The number is the alarm's index, and the
            // state is given both as a name and as a code.
            const CalderixEvent event{sizeof(CalderixEvent),
                                      CALDERIX_EVENT_ALARM,
                                      static_cast<std::int32_t>(transition.alarm),
                                      alarmStateName(transition.state),
                                      static_cast<std::int32_t>(transition.state),
                                      transition.value,
                                      transition.cameraTimeUs,
                                      transition.frame};
            try {
                handlers_.onEvent(context_, &event);
            } catch (...) {
                hostThrew_.store(true);
                throw;
            }
        }
        transitions_.clear();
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
            // The four zeros are the fields that alarm events fill: state, value, camera time and
            // frame number.
            const CalderixEvent event{sizeof(CalderixEvent), kind, number, text, 0, 0.0, 0, 0};
            handlers_.onEvent(context_, &event);
        }
    }

    const CalderixHandlers handlers_;
    void* const context_;
    // Set on the client's thread, read on the calling thread.
    std::atomic<bool> loginRejected_{false};
    // Set when a handler throws; it ends supervision and turns the result into FAILED. One
    // exception is a std::exception from onFrame, which leaves it unset.
    std::atomic<bool> hostThrew_{false};
    ConnectionWatch watch_;
    char error_[1024] = "";
    // The connection's thread's.
    std::unique_ptr<RegionSet> regions_;
    // kRegionFields floats for each region, overwritten with every frame, so measuring needs no
    // new buffer per frame.
    std::vector<float> results_;
    std::unique_ptr<AlarmSet> alarms_;
    std::vector<AlarmTransition> transitions_;
    std::int32_t (*acknowledge_)(void*, std::uint32_t) = nullptr;
};

// The handlers as this library knows them: what the host's size covers,
// the rest at its default.
bool readHandlers(const CalderixHandlers* given, CalderixHandlers& handlers,
                  SupervisionSettings& supervision) noexcept {
    // Zero is each field's default: no handler, the log on standard output.
    handlers = CalderixHandlers{};
    // The record must reach at least to the end of shouldStop, the one handler a run cannot do
    // without. A shorter one is refused before any of its other fields is read.
    if (given == nullptr || given->size < offsetof(CalderixHandlers, shouldStop) + sizeof given->shouldStop) {
        return false;
    }
    // Copies the smaller of the two sizes: a shorter host record leaves the later fields zero, and
    // a longer one has its unknown tail ignored. The size is then set to this library's own.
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
    // A shorter record still passes the size check with a null shouldStop, so the pointer is
    // tested as well, and unknown log values are refused.
    return handlers.shouldStop != nullptr &&
           (handlers.log == CALDERIX_LOG_STDOUT || handlers.log == CALDERIX_LOG_HOST ||
            handlers.log == CALDERIX_LOG_NONE);
}

// The regions and alarm rules of the handlers' record, in the core's form:
// a status, CALDERIX_STREAM_OK when there is none. Throws std::bad_alloc.
std::int32_t readMeasurements(const CalderixMeasurements* given, std::vector<RegionDefinition>& regions,
                              std::vector<AlarmRule>& rules, std::int32_t (*&acknowledge)(void*, std::uint32_t)) {
    // Set first, so that a refusal leaves no stale function pointer with the caller.
    acknowledge = nullptr;
    if (given == nullptr) {
        return CALDERIX_STREAM_OK;
    }
    // Size first: what the host's size covers, the rest at its default.
    CalderixMeasurements record{};
    if (given->size < sizeof record.size) {
        return CALDERIX_RUN_INVALID_ARGUMENT;
    }
    std::memcpy(&record, given, std::min<std::size_t>(given->size, sizeof record));
    const std::int32_t status = regionsFrom(record.regionCount, record.regionKinds, record.regionSensors,
                                            record.regionValueCounts, record.regionValues, regions, nullptr);
    if (status != CALDERIX_STREAM_OK) {
        // The shared reader answers with a stream status. Only its invalid-argument code is
        // translated to the run's; other codes pass through unchanged.
        return status == CALDERIX_STREAM_INVALID_ARGUMENT ? CALDERIX_RUN_INVALID_ARGUMENT : status;
    }
    // Comes after the regions because the rules refer to them and are checked against how many
    // were accepted.
    const std::int32_t ruled =
        alarmsFrom(regions.size(), record.alarmCount, record.alarmRegions, record.alarmStatistics,
                   record.alarmConditions, record.alarmLimits, record.alarmWindows, record.alarmDelays,
                   record.alarmHysteresis, rules, nullptr);
    if (ruled != CALDERIX_STREAM_OK) {
        return ruled == CALDERIX_STREAM_INVALID_ARGUMENT ? CALDERIX_RUN_INVALID_ARGUMENT : ruled;
    }
    acknowledge = record.acknowledge;
    return CALDERIX_STREAM_OK;
}

// The default case is standard output: readHandlers has already refused values other than the
// three known ones.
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
    // A refused argument returns without an end event, as does a refused measurement record below.
    // From there on, every return is preceded by ended().
    if (host == nullptr || user == nullptr || password == nullptr ||
        !calderix::readHandlers(given, handlers, supervision)) {
        return CALDERIX_RUN_INVALID_ARGUMENT;
    }
    calderix::RunControl control(handlers, context, supervision);
    try {
        std::vector<calderix::RegionDefinition> regions;
        std::vector<calderix::AlarmRule> rules;
        std::int32_t (*acknowledge)(void*, uint32_t) = nullptr;
        const std::int32_t refused = calderix::readMeasurements(handlers.measurements, regions, rules, acknowledge);
        if (refused != CALDERIX_STREAM_OK) {
            return refused;
        }
        control.measure(std::move(regions), std::move(rules), acknowledge);
    } catch (const std::bad_alloc&) {
        // Nothing started, but the run was asked for: it ends as every run
        // that fails does, with its end event.
        control.fail("out of memory");
        control.ended(CALDERIX_RUN_FAILED);
        return CALDERIX_RUN_FAILED;
    }
    const calderix::Connection connection{host,    user,    password, &control,
                                          nullptr, nullptr, calderix::logFor(handlers, context)};
    std::int32_t result = CALDERIX_RUN_OK;
    // Under supervision the result of a single connection is dropped. The run stays OK unless a
    // handler threw or memory ran out.
    if (supervision.on) {
        try {
            calderix::supervise(
                control.watch(),
                [&] {
                    control.connectionBegins();
                    calderix::runConnection(connection, control);
                },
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
        // No supervisor starts the watch here, so it is begun by hand with number 1 before the
        // first frame asks it for its connection.
        control.watch().begin(1);
        result = calderix::runConnection(connection, control);
    }
    // Only an otherwise good result becomes an authentication failure, so a handler's exception or
    // another error takes precedence.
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
