// The callback API end to end: calderix_run of the built CalderixStream
// against the scripted simulated camera, on the test's thread.
#include "calderix.h"
#include "calderix_stream.h"
#if !defined(_WIN32)
#include "platform/socket_posix.h"
#endif
#include "connection_capture.h"
#include "simulator/sim_control.h"
#include "api/supervision.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using calderix::sim::FailPoint;
using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::Script;
using calderix::sim::SensorSpec;
using calderix::test::scripted;
using ::testing::ElementsAre;

// One map copied out of a frame while onFrame runs, so the tests can check it after calderix_run
// has returned without following the frame's own pointers. The temperatures are stored row by row.
struct SeenMap {
    std::int32_t sensor;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<float> temperatures;
};

struct SeenFrame {
    // A plain copy of the record, pointers included. The tests read only its plain values
    // afterwards; the maps and pixels behind its pointers are looked at through the two copies
    // below.
    CalderixFrame record;
    std::vector<SeenMap> maps;
    std::vector<std::uint8_t> video;
};

struct SeenEvent {
    std::int32_t kind;
    std::int32_t number;
    std::string text;
    // ElementsAre and the vector comparisons in the tests need this. All three fields count, so a
    // right kind with a wrong text still fails.
    bool operator==(const SeenEvent& other) const {
        return kind == other.kind && number == other.number && text == other.text;
    }
};

// GoogleTest finds this by argument lookup and prints a failed comparison as, for example, {kind,
// 42, "abc"} instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
    return os << "{" << e.kind << ", " << e.number << ", \"" << e.text << "\"}";
}

// One host's view of its connection, reached through the context.
struct Host {
    std::vector<SeenFrame> frames;
    std::vector<SeenEvent> events;
    std::vector<std::string> lines;
    // Raised by shouldStop before it does anything else, so a question answered with an exception
    // counts too. A value of 0 proves that the loop never asked.
    int stopQuestions = 0;
    // The number of the question that gets the first yes. The default of 1 stops the run the first
    // time it asks.
    int stopAfter = 1;
    // Takes effect only while keepsContents is true, because onFrame returns before the throw
    // otherwise.
    bool frameThrows = false;
    bool stopThrows = false;
    // When set, the stop's answer; and whether frames are kept whole.
    std::function<bool(const Host&)> stopWhen;
    // False keeps just the record of each frame. The tests on the live simulated camera turn it
    // off, since they check only connection and frame numbers.
    bool keepsContents = true;
};

// Copies what the frame points to before returning, then throws if the test wants a failing
// handler. The context is the Host that was passed to calderix_run.
void onFrame(void* context, const CalderixFrame* frame) {
    Host& host = *static_cast<Host*>(context);
    SeenFrame seen{*frame, {}, {}};
    if (!host.keepsContents) {
        host.frames.push_back(seen);
        return;
    }
    // A frame without maps has a mapCount of 0 and leaves seen.maps empty; maps[i] is read only
    // below that count.
    for (std::uint32_t i = 0; i < frame->mapCount; ++i) {
        const CalderixMap& m = *frame->maps[i];
        // The width is widened to size_t before the multiplication, so the element count is not
        // computed in 32 bits. A 3 by 2 map gives 6 floats.
        seen.maps.push_back({m.sensor, m.width, m.height,
                             std::vector<float>(m.temperatures, m.temperatures + std::size_t{m.width} * m.height)});
    }
    // A null pixels pointer leaves the video empty, whatever bufferSize says, so no range is ever
    // built from null.
    if (frame->pixels != nullptr) {
        seen.video.assign(frame->pixels, frame->pixels + frame->bufferSize);
    }
    // Stored before the throw below, so a test can count the frames whose handler failed as well.
    host.frames.push_back(seen);
    if (host.frameThrows) {
        throw std::runtime_error("host frame failed");
    }
}

// The text is copied into a std::string, so the event may go away once the handler returns. It has
// to be a null-terminated string; an event with nothing to say is expected to carry an empty one.
void onEvent(void* context, const CalderixEvent* event) {
    static_cast<Host*>(context)->events.push_back({event->kind, event->number, event->text});
}

// Each call adds one entry. The tests compare these entries with the output of linesOf, so a line
// is expected to come without its line break.
void onLog(void* context, const char* line) {
    static_cast<Host*>(context)->lines.emplace_back(line);
}

// Answers in a fixed order: count the question, throw if asked to, then let stopWhen decide, and
// only without a stopWhen compare the count with stopAfter.
bool shouldStop(void* context) {
    Host& host = *static_cast<Host*>(context);
    ++host.stopQuestions;
    if (host.stopThrows) {
        throw std::runtime_error("host stop failed");
    }
    if (host.stopWhen) {
        return host.stopWhen(host);
    }
    // With stopAfter at 2, the first question compares 1 with 2 and says no, and the second says
    // yes.
    return host.stopQuestions >= host.stopAfter;
}

// Builds a full set of handlers that all expect a Host as context. The braces zero every other
// field, so supervision stays null, which means a single connection unless a test sets it.
CalderixHandlers handlersWith(std::int32_t log) {
    CalderixHandlers handlers{};
    // calderix_run reads the handlers only as far as this size, so it has to be set; tests of
    // older or invalid callers overwrite it afterwards.
    handlers.size = sizeof handlers;
    handlers.onFrame = onFrame;
    handlers.onEvent = onEvent;
    handlers.onLog = onLog;
    handlers.shouldStop = shouldStop;
    handlers.log = log;
    return handlers;
}

// Left and right maps of different sizes and values, so that each is known.
FrameSpec twoSensorFrame() {
    FrameSpec frame;
    // The video is 4 by 2 pixels and the tests expect a buffer of 32 bytes, which makes 4 bytes
    // for each pixel. The maps below have sizes of their own.
    frame.width = 4;
    frame.height = 2;
    // Seconds and microseconds: the record's cameraTimeUs is expected to be 3 * 1000000 + 250 =
    // 3000250.
    frame.timestamp = {3, 250};
    frame.recordTime = {11, 0};
    // Each value tells its own position: the left map's last cell, x = 2 and y = 1, holds 100 + 2
    // + 10 = 112. The right map starts at 200, so swapped maps or a swapped row and column would
    // show.
    frame.left = SensorSpec{3, 2, true, [](std::uint32_t x, std::uint32_t y) { return 100.0f + static_cast<float>(x + 10 * y); }};
    frame.right = SensorSpec{2, 2, true, [](std::uint32_t x, std::uint32_t y) { return 200.0f + static_cast<float>(x + 10 * y); }};
    return frame;
}

// What a run returned together with the text it wrote to the captured output.
struct Outcome {
    std::int32_t result;
    std::string out;
};

// Runs one scripted connection and passes the Host as the context of every handler. The lambda
// holds the handlers, the Host and the password by reference, so they must live until
// captureConnection returns. The default password suits scripts that do not set one of their own.
Outcome run(Host& host, Script script, const CalderixHandlers& handlers, const char* password = "p") {
    const calderix::test::Connection c = calderix::test::captureConnection(
        std::move(script), [&] { return calderix_run("camera", "u", password, &handlers, &host); });
    return {c.result, c.out};
}

TEST(CallbackApi, EachFrameIsOneRecordWithItsMapsLabelledAndValidTogether) {
    Host host;
    // The first question is answered no, which lets the second scripted iteration deliver its
    // frame before the host stops.
    host.stopAfter = 2;
    const Outcome r = run(host, scripted({Iteration{{twoSensorFrame()}, 0, {}}, Iteration{{FrameSpec{}}, 0, {}}}),
                      handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    ASSERT_EQ(host.frames.size(), 2u);
    const SeenFrame& first = host.frames[0];
    EXPECT_EQ(first.record.size, sizeof(CalderixFrame));
    EXPECT_EQ(first.record.number, 1u);
    EXPECT_EQ(first.record.cameraTimeUs, 3000250);
    EXPECT_EQ(first.record.recordTime, 11);
    EXPECT_EQ(first.record.bufferSize, 32u);
    EXPECT_EQ(first.record.width, 4u);
    EXPECT_EQ(first.record.height, 2u);
    EXPECT_EQ(first.video.size(), 32u);
    // An ASSERT, because the lines below index the two maps and must not run if one is absent.
    ASSERT_EQ(first.maps.size(), 2u);
    EXPECT_EQ(first.maps[0].sensor, CALDERIX_SENSOR_LEFT);
    EXPECT_EQ(first.maps[0].width, 3u);
    // The left map read at the frame's end, after the right one was built.
    EXPECT_THAT(first.maps[0].temperatures, ElementsAre(100, 101, 102, 110, 111, 112));
    EXPECT_EQ(first.maps[1].sensor, CALDERIX_SENSOR_RIGHT);
    EXPECT_THAT(first.maps[1].temperatures, ElementsAre(200, 201, 210, 211));
    // The second frame is a default FrameSpec. Its number goes on from the first, while its maps
    // do not: the count is back at 0 and the left sensor is reported absent.
    EXPECT_EQ(host.frames[1].record.number, 2u);
    EXPECT_EQ(host.frames[1].record.mapCount, 0u);
    EXPECT_EQ(host.frames[1].record.left, CALDERIX_SENSOR_ABSENT);
}

TEST(CallbackApi, NotificationsAndTheEndAreEvents) {
    Host host;
    // The notifications cover a negative number and an empty text. Both must arrive unchanged and
    // in order, with the end event last.
    const Outcome r = run(host, scripted({Iteration{{}, 0, {{42, "abc"}, {-7, ""}}}}), handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    EXPECT_THAT(host.events, ElementsAre(SeenEvent{CALDERIX_EVENT_NOTIFICATION, 42, "abc"},
                                         SeenEvent{CALDERIX_EVENT_NOTIFICATION, -7, ""},
                                         SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_OK, ""}));
}

// The connection ends by itself: it does not run on with no frames until
// the host gives up.
TEST(CallbackApi, ARejectedLoginEndsTheConnectionWithItsOwnResult) {
    Host host;
    // So high that a yes from the host cannot be what ends the run; only the rejected login can.
    host.stopAfter = 1000000;
    Script script = scripted({Iteration{{twoSensorFrame()}, 0, {}}});
    script.expectedPassword = "right";
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_NONE), "wrong");
    EXPECT_EQ(r.result, CALDERIX_RUN_AUTHENTICATION_FAILED);
    // The rejection ends the run before the loop asks its first question, although an iteration
    // with a frame was scripted.
    EXPECT_EQ(host.stopQuestions, 0);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_THAT(host.events, ElementsAre(SeenEvent{CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed"},
                                         SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_AUTHENTICATION_FAILED,
                                                   "Authentication failed"}));
    // A rejected login still has to stop the client, not just return.
    EXPECT_THAT(calderix::sim::lastRecord().calls, ::testing::Contains("stop(false)"));
}

// One source of an error that ends the run. The text is expected twice, in the end event and as
// the last log line, and kind matters only when the error comes from the client.
struct FailureCase : calderix::test::NamedCase {
    bool fromStop;
    const char* text;
    calderix::sim::FailKind kind = calderix::sim::FailKind::Standard;
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

// Runs the same checks for an error thrown by the client and one thrown by the host's shouldStop:
// both must leave calderix_run as a result and an event, not as an exception.
TEST_P(Failure, EndsWithTheErrorsText) {
    Host host;
    host.stopThrows = GetParam().fromStop;
    Script script = scripted({Iteration{}});
    // When the host's stop is the source, the script stays free of failures, so that only one
    // thing can end the run.
    if (!GetParam().fromStop) {
        script.failAt = FailPoint::RunIteration;
        script.failMessage = "camera gone";
        script.failKind = GetParam().kind;
    }
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_HOST));
    EXPECT_EQ(r.result, CALDERIX_RUN_FAILED);
    EXPECT_EQ(r.out, "");
    // back() on an empty vector is undefined, so the test stops here if no event came.
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), (SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, GetParam().text}));
    EXPECT_EQ(host.lines.back(), GetParam().text);
}

// The third case throws something that is not a std::exception. It has no what() to read, so a
// fixed text is expected in place of the script's message.
INSTANTIATE_TEST_SUITE_P(Sources, Failure,
                         ::testing::Values(FailureCase{"client", false, "camera gone"},
                                           FailureCase{"shouldStop", true, "host stop failed"},
                                           FailureCase{"notStandard", false, "connection ended by an unknown exception",
                                                       calderix::sim::FailKind::NonStandard}),
                         calderix::test::CaseName());

TEST(CallbackApi, AStandardExceptionFromTheFrameHandlerIsLoggedAndTheConnectionGoesOn) {
    Host host;
    host.frameThrows = true;
    // Two questions let the run reach the second frame. Since onFrame stores a frame before it
    // throws, a count of 2 shows that the first exception did not end the connection.
    host.stopAfter = 2;
    const Outcome r = run(host, scripted({Iteration{{FrameSpec{}}, 0, {}}, Iteration{{FrameSpec{}}, 0, {}}}),
                      handlersWith(CALDERIX_LOG_HOST));
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    EXPECT_EQ(host.frames.size(), 2u);
    EXPECT_THAT(host.lines, ::testing::Contains("host frame failed"));
}

// The vendor's client reports a rejected login on a thread of its own,
// while the calling thread runs the loop and asks whether to stop: the
// rejection reaches that loop (under ThreadSanitizer: without a race).
TEST(CallbackApi, ALoginRejectedOnTheClientsThreadEndsTheConnection) {
    Host host;
    host.stopAfter = 1000000;
    // With no iterations scripted, the rejection is the only thing that can end this run.
    Script script = scripted({});
    script.expectedPassword = "right";
    script.authenticatesOnItsThread = true;
    // The password is the default "p", which does not match "right". The number of stop questions
    // is not checked here, because the loop may ask before the other thread has reported the
    // rejection.
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_AUTHENTICATION_FAILED);
    EXPECT_EQ(host.events, (std::vector<SeenEvent>{
                               {CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed"},
                               {CALDERIX_EVENT_ENDED, CALDERIX_RUN_AUTHENTICATION_FAILED, "Authentication failed"}}));
}

// A log handler that throws, whatever it throws, loses its line and never
// the connection.
struct ThrowingLogCase : calderix::test::NamedCase {
    // A plain function pointer, so that lambdas without captures convert to it and can replace
    // onLog directly.
    void (*onLog)(void*, const char*);
};

class ThrowingLog : public ::testing::TestWithParam<ThrowingLogCase> {};

// The handler throws on every line it is given, yet the frame must still arrive and the run end
// normally. Nothing may turn up on standard output in place of the lost lines.
TEST_P(ThrowingLog, LosesTheLineAndTheConnectionGoesOn) {
    Host host;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_HOST);
    handlers.onLog = GetParam().onLog;
    const Outcome r = run(host, scripted({Iteration{{FrameSpec{}}, 0, {}}}), handlers);
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    EXPECT_EQ(host.frames.size(), 1u);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingLog,
    ::testing::Values(ThrowingLogCase{"standard", [](void*, const char*) { throw std::runtime_error("log full"); }},
                      ThrowingLogCase{"notStandard", [](void*, const char*) { throw 42; }}),
    calderix::test::CaseName());

// The end event comes when nothing is left to end: whatever its handler
// throws is dropped, and calderix_run returns the connection's result.
TEST(CallbackApi, AnExceptionOfAnyTypeFromTheEndEventIsDropped) {
    using OnEvent = void (*)(void*, const CalderixEvent*);
    // Both handlers throw at the end event only. The second throws an int, which a catch for
    // std::exception would let through.
    const OnEvent throwing[] = {
        [](void*, const CalderixEvent* event) {
            if (event->kind == CALDERIX_EVENT_ENDED) {
                throw std::runtime_error("host event failed");
            }
        },
        [](void*, const CalderixEvent* event) {
            if (event->kind == CALDERIX_EVENT_ENDED) {
                throw 42;
            }
        }};
    // The loop variable hides the namespace's onEvent, so these runs record no events; the frame
    // count shows that the connection worked.
    for (const OnEvent onEvent : throwing) {
        Host host;
        CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
        handlers.onEvent = onEvent;
        const Outcome r = run(host, scripted({Iteration{{FrameSpec{}}, 0, {}}}), handlers);
        EXPECT_EQ(r.result, CALDERIX_RUN_OK);
        EXPECT_EQ(host.frames.size(), 1u);
    }
}

// What Connect writes for a script, for comparison.
std::string connectTranscript(const Script& script) {
    // Connect takes its stop question as a function without a context, so the count has to be
    // static. It outlives the call and is therefore reset each time.
    static int stops;
    stops = 0;
    return calderix::test::captureConnection(script, [] {
               // Says yes at the first question, just as a default Host does. Both runs then do
               // the same work and their output can be compared line by line.
               return Connect("camera", "u", "p", nullptr, nullptr, [] { return ++stops >= 1; });
           }).out;
}

// Splits at line breaks and drops them: "a\nb\n" gives two entries, with no empty one at the end.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A log target with the places where Connect's text is expected. A target that is not expected to
// get it must get nothing at all.
struct LogCase : calderix::test::NamedCase {
    std::int32_t log;
    bool toStdout;
    bool toHost;
};

class LogTarget : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogTarget, TakesConnectsLinesWhereTheHostChose) {
    const Script script = scripted({Iteration{{twoSensorFrame()}, 1, {{5, "hello"}}}});
    const std::string transcript = connectTranscript(script);
    // Checked first, so that the comparisons below cannot pass merely because the transcript is
    // empty.
    ASSERT_THAT(transcript, ::testing::HasSubstr("listener got message: 5: hello\n"));
    Host host;
    const Outcome r = run(host, script, handlersWith(GetParam().log));
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    // The whole text has to match, so a line that only one of the two functions writes fails this
    // test.
    EXPECT_EQ(r.out, GetParam().toStdout ? transcript : "");
    EXPECT_EQ(host.lines, GetParam().toHost ? linesOf(transcript) : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Targets, LogTarget,
                         ::testing::Values(LogCase{"stdout", CALDERIX_LOG_STDOUT, true, false},
                                           LogCase{"host", CALDERIX_LOG_HOST, false, true},
                                           LogCase{"none", CALDERIX_LOG_NONE, false, false}),
                         calderix::test::CaseName());

// A host built against a header whose handlers end before `log`: the field
// it does not know is at its default, whatever follows its record.
TEST(CallbackApi, HandlersOfAnOlderSizeLeaveTheNewerFieldsAtTheirDefault) {
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    // The record now ends just before log. The CALDERIX_LOG_NONE that is still stored there must
    // be ignored, and the output checked below shows that the default is standard output.
    handlers.size = offsetof(CalderixHandlers, log);
    Host host;
    const Outcome r = run(host, scripted({}), handlers);
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    EXPECT_THAT(r.out, ::testing::StartsWith("Creating dummy SinkAudio\n"));
}

// Each case spoils exactly one argument or field and leaves the others valid, so a refusal can
// have only that cause.
struct InvalidCase : calderix::test::NamedCase {
    bool nullHost, nullUser, nullPassword, nullHandlers, nullStop;
    std::uint32_t size;
    std::int32_t log;
};

class Invalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(Invalid, IsRefusedBeforeAnythingStarts) {
    const InvalidCase& c = GetParam();
    CalderixHandlers handlers = handlersWith(c.log);
    handlers.size = c.size;
    if (c.nullStop) {
        handlers.shouldStop = nullptr;
    }
    Host host;
    // Captured by hand instead of through run, because run always passes a host, a user and
    // handlers, and no script is needed when nothing may start.
    calderix::test::startCapture();
    const std::int32_t result = calderix_run(c.nullHost ? nullptr : "camera", c.nullUser ? nullptr : "u",
                                             c.nullPassword ? nullptr : "p", c.nullHandlers ? nullptr : &handlers,
                                             &host);
    // A refusal leaves no trace: no output and no event, not even the end event. The caller learns
    // of it from the result alone.
    EXPECT_EQ(calderix::test::endCapture(), "");
    EXPECT_EQ(result, CALDERIX_RUN_INVALID_ARGUMENT);
    EXPECT_TRUE(host.events.empty());
}

constexpr std::uint32_t kFull = sizeof(CalderixHandlers);
// A size equal to the field's offset ends the record just before shouldStop. The pointer is set in
// memory but lies outside the record, so the call must be refused as if it were null.
constexpr std::uint32_t kWithoutStop = offsetof(CalderixHandlers, shouldStop);

INSTANTIATE_TEST_SUITE_P(
    Cases, Invalid,
    ::testing::Values(InvalidCase{"host", true, false, false, false, false, kFull, CALDERIX_LOG_NONE},
                      InvalidCase{"user", false, true, false, false, false, kFull, CALDERIX_LOG_NONE},
                      InvalidCase{"password", false, false, true, false, false, kFull, CALDERIX_LOG_NONE},
                      InvalidCase{"handlers", false, false, false, true, false, kFull, CALDERIX_LOG_NONE},
                      InvalidCase{"shouldStop", false, false, false, false, true, kFull, CALDERIX_LOG_NONE},
                      InvalidCase{"sizeWithoutStop", false, false, false, false, false, kWithoutStop,
                                  CALDERIX_LOG_NONE},
                      InvalidCase{"logTarget", false, false, false, false, false, kFull, 3}),
    calderix::test::CaseName());

TEST(CallbackApi, TheSimulatedSdkSaysSo) {
    EXPECT_EQ(calderix_sdk_is_simulated(), 1);
}

TEST(CallbackApi, EveryResultHasItsText) {
    // Relies on the result codes being consecutive, from OK up to INVALID_ARGUMENT. A code added
    // after the last one needs a new upper bound here, or it goes unchecked.
    for (std::int32_t result = CALDERIX_RUN_OK; result <= CALDERIX_RUN_INVALID_ARGUMENT; ++result) {
        EXPECT_STRNE(calderix_run_result_text(result), "unknown result") << result;
    }
    // Codes above and below the range get the fallback text, so the function may be given any
    // number.
    EXPECT_STREQ(calderix_run_result_text(99), "unknown result");
    EXPECT_STREQ(calderix_run_result_text(-1), "unknown result");
}

// One text for one meaning, whichever function a code comes from; and the
// text of success says success, whatever call it ended.
struct TextCase : calderix::test::NamedCase {
    // Chooses the function that is asked. Stream statuses and run results are separate sets of
    // codes, so the number alone does not say which text is meant.
    bool isStatus;
    std::int32_t code;
    const char* text;
};

class CodeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CodeText, SaysWhatTheCodeMeans) {
    const TextCase& c = GetParam();
    EXPECT_STREQ(c.isStatus ? calderix_stream_status_text(c.code) : calderix_run_result_text(c.code), c.text);
}

// The login and invalid-argument texts appear once as a status and once as a result, and must be
// the same in both. Changing one of them in the library means changing both rows.
INSTANTIATE_TEST_SUITE_P(
    Codes, CodeText,
    ::testing::Values(
        TextCase{"statusOk", true, CALDERIX_STREAM_OK, "done: the call succeeded (a read: a frame or an event was copied)"},
        TextCase{"statusLogin", true, CALDERIX_STREAM_AUTHENTICATION_FAILED, "the camera rejected the login"},
        TextCase{"resultLogin", false, CALDERIX_RUN_AUTHENTICATION_FAILED, "the camera rejected the login"},
        TextCase{"statusInvalid", true, CALDERIX_STREAM_INVALID_ARGUMENT, "an argument is null or invalid"},
        TextCase{"resultInvalid", false, CALDERIX_RUN_INVALID_ARGUMENT, "an argument is null or invalid"},
        TextCase{"resultOk", false, CALDERIX_RUN_OK, "the connection ended as asked"},
        TextCase{"resultFailed", false, CALDERIX_RUN_FAILED, "an error ended the connection"},
        TextCase{"statusTimeout", true, CALDERIX_STREAM_TIMEOUT, "no new frame (or event) came in the time given"},
        TextCase{"statusTooMany", true, CALDERIX_STREAM_TOO_MANY,
                 "too many streams are open (no longer returned: streams are limited by memory only)"},
        TextCase{"statusUnknown", true, 99, "unknown status"},
        TextCase{"statusNegative", true, -1, "unknown status"}),
    calderix::test::CaseName());

// An error's text longer than the end event can carry is cut, not lost.
TEST(CallbackApi, ALongErrorTextIsCutToWhatTheEventCarries) {
    Host host;
    Script script = scripted({Iteration{}});
    script.failAt = FailPoint::RunIteration;
    // Of the 3000 letters, 1023 are expected to arrive; with the terminating null that makes 1024
    // bytes. The run's result is not affected by the cut.
    script.failMessage = std::string(3000, 'e');
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_FAILED);
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back().text, std::string(1023, 'e'));
}

#if !defined(_WIN32)
TEST(CallbackApi, ASocketLibraryThatDoesNotStartIsTheEndsText) {
    // Set before the run, since it makes the next startup fail. The number is arbitrary to the
    // test except that it must come back in the end event's text.
    calderix::sockets_stub::failNextStartup(10091);
    Host host;
    const Outcome r = run(host, scripted({}), handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_FAILED);
    EXPECT_THAT(host.events, ElementsAre(SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, "WSAStartup failed: 10091"}));
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Keeping a camera connected: the live simulated camera with a fault plan,
// on the simulator's virtual clock, which supervision's clock follows.

namespace {

// Turns the simulator's seconds into whole milliseconds. The cast cuts off fractions, so 0.5 is
// added first to round: 1.9999 s gives 2000.4 and then 2000, where the cast alone would give 1999.
std::int64_t virtualNowMs(void*) {
    return static_cast<std::int64_t>(calderix::sim::clockSeconds() * 1000.0 + 0.5);
}
// Moves the simulated time forward instead of waiting, so a delay of 500 ms adds 0.5 s to the
// virtual clock and costs the test no real time.
void virtualSleep(void*, std::int64_t ms) {
    calderix::sim::advanceClock(static_cast<double>(ms) / 1000.0);
}
// Adds nothing to the delays, which lets the tests expect exact texts such as "attempt 1 in 500
// ms".
std::uint32_t noJitter(void*) {
    return 0;
}

// Puts the simulator and supervision on the same virtual clock for one test. The frames, the
// watchdog and the delays between attempts then follow one time, and the events come out the same
// on each run.
class Supervised : public ::testing::Test {
protected:
    void SetUp() override {
        // The live camera, whatever script an earlier test left unused on
        // this thread.
        calderix::sim::scriptNextConnection(Script{});
        calderix::sim::useVirtualClock(true);
        const CalderixSupervisionClock clock{virtualNowMs, virtualSleep, noJitter, nullptr};
        calderix_supervision_use_clock(&clock);
    }
    // GoogleTest runs this after a failed assertion too, so the replaced clock, the cameras and
    // the virtual time do not leak into the next test.
    void TearDown() override {
        calderix_supervision_use_clock(nullptr);
        calderix::sim::forgetCameras();
        calderix::sim::useVirtualClock(false);
    }
};

// The live camera sends notifications that the tests do not predict. Leaving them out, in
// unchanged order, allows an exact comparison of the rest.
std::vector<SeenEvent> withoutNotifications(const std::vector<SeenEvent>& events) {
    std::vector<SeenEvent> kept;
    for (const SeenEvent& e : events) {
        if (e.kind != CALDERIX_EVENT_NOTIFICATION) {
            kept.push_back(e);
        }
    }
    return kept;
}

struct RunCase : calderix::test::NamedCase {
    const char* plan;
    bool supervised;
    bool retryLogin;
    // Includes the end event, unlike the list in SettingsCase.
    std::vector<SeenEvent> events;  // but notifications
    // The connection whose first frame shows recovery, and the host stops;
    // 0: the run ends by itself; -1: the host stops when the camera's clock
    // is far past the fault; -2: when the events have come.
    std::int64_t backOn;
    std::int32_t result;
};

class RunFault : public Supervised, public ::testing::WithParamInterface<RunCase> {};

// Runs one fault plan with or without supervision and compares all events but the notifications.
// The stop rule is chosen by backOn, because a recovered or silent connection would otherwise go
// on without end.
TEST_P(RunFault, EndsOrRecoversAsSupervisionSays) {
    const RunCase& c = GetParam();
    // Fault plans are stored by host name, so each case gets a camera of its own.
    const std::string host = std::string("supervised-") + c.name;
    calderix::sim::setFaultPlan(host, calderix::sim::parseFaultPlan(c.plan));
    // Zeroed settings stand for the defaults: the table expects a watchdog of 5000 ms and a first
    // delay of 500 ms although neither is set here.
    CalderixSupervision supervision{};
    supervision.size = sizeof supervision;
    supervision.retryLogin = c.retryLogin ? 1 : 0;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    handlers.supervision = c.supervised ? &supervision : nullptr;
    Host seen;
    seen.keepsContents = false;
    // The events before the end.
    const std::size_t count = c.events.size() - 1;
    // The end event cannot have come while the host is still being asked, so count is one less
    // than the expected events. The case is held by reference and outlives the run.
    seen.stopWhen = [&c, count](const Host& h) {
        if (c.backOn > 0) {
            // The check for empty comes first because back() needs a frame. In the "drop" case the
            // answer turns to yes with the first frame of connection 2.
            return !h.frames.empty() && h.frames.back().record.connection == static_cast<std::uint32_t>(c.backOn);
        }
        if (c.backOn == -1) {
            return calderix::sim::clockSeconds() >= 30;
        }
        // A backOn of 0 ends up here and always says no, so such a run has to end by itself.
        // "loginRetried" never gets a frame and stops once its 6 events before the end have come.
        return c.backOn == -2 && withoutNotifications(h.events).size() >= count;
    };
    const std::int32_t result = calderix_run(host.c_str(), "operator", "s3cret", &handlers, &seen);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(withoutNotifications(seen.events), c.events);
    if (c.backOn > 0) {
        ASSERT_FALSE(seen.frames.empty());
        EXPECT_EQ(seen.frames.back().record.number, 1u) << "a connection made again counts its frames from 1";
        EXPECT_EQ(seen.frames.back().record.size, sizeof(CalderixFrame));
        EXPECT_EQ(seen.frames.front().record.connection, 1u);
    }
}

constexpr std::int32_t kDisconnected = CALDERIX_EVENT_DISCONNECTED;
constexpr std::int32_t kReconnecting = CALDERIX_EVENT_RECONNECTING;
constexpr std::int32_t kReconnected = CALDERIX_EVENT_RECONNECTED;
constexpr std::int32_t kAborted = CALDERIX_EVENT_CONNECTION_ABORTED;
constexpr std::int32_t kLogin = CALDERIX_EVENT_AUTHENTICATION_FAILED;
constexpr std::int32_t kEnded = CALDERIX_EVENT_ENDED;

// Each failed attempt doubles the delay: 500, 1000, then 2000 ms. In "refuse", connection 1 drops,
// 2 and 3 are refused and 4 succeeds, hence a backOn of 4. A disconnect carries the number of the
// connection that was lost, and a reconnect the number of the new one. The unsupervised rows show
// the same faults without any retry.
INSTANTIATE_TEST_SUITE_P(
    Faults, RunFault,
    ::testing::Values(
        RunCase{"drop", "drop#3", true, false,
                {{kDisconnected, 1, "simulated fault drop#3: the connection dropped"},
                 {kReconnecting, 1, "attempt 1 in 500 ms"},
                 {kReconnected, 2, ""},
                 {kEnded, CALDERIX_RUN_OK, ""}},
                2, CALDERIX_RUN_OK},
        RunCase{"abort", "abort#3", true, false,
                {{kAborted, 0, "Connection aborted"},
                 {kDisconnected, 1, "Connection aborted"},
                 {kReconnecting, 1, "attempt 1 in 500 ms"},
                 {kReconnected, 2, ""},
                 {kEnded, CALDERIX_RUN_OK, ""}},
                2, CALDERIX_RUN_OK},
        RunCase{"stall", "stall#3+inf", true, false,
                {{kDisconnected, 1, "No frame for 5000 ms"},
                 {kReconnecting, 1, "attempt 1 in 500 ms"},
                 {kReconnected, 2, ""},
                 {kEnded, CALDERIX_RUN_OK, ""}},
                2, CALDERIX_RUN_OK},
        RunCase{"refuse", "refuse#3+2", true, false,
                {{kDisconnected, 1, "simulated fault refuse#3+2: the camera restarts, the connection dropped"},
                 {kReconnecting, 1, "attempt 1 in 500 ms"},
                 {kDisconnected, 2, "simulated fault refuse#3+2: the camera refuses connections while it restarts"},
                 {kReconnecting, 2, "attempt 2 in 1000 ms"},
                 {kDisconnected, 3, "simulated fault refuse#3+2: the camera refuses connections while it restarts"},
                 {kReconnecting, 3, "attempt 3 in 2000 ms"},
                 {kReconnected, 4, ""},
                 {kEnded, CALDERIX_RUN_OK, ""}},
                4, CALDERIX_RUN_OK},
        RunCase{"login", "login#3", true, false,
                {{kLogin, 0, "Authentication failed"},
                 {kEnded, CALDERIX_RUN_AUTHENTICATION_FAILED, "Authentication failed"}},
                0, CALDERIX_RUN_AUTHENTICATION_FAILED},
        RunCase{"loginRetried", "login@1", true, true,
                {{kLogin, 0, "Authentication failed"},
                 {kDisconnected, 1, "Authentication failed"},
                 {kReconnecting, 1, "attempt 1 in 500 ms"},
                 {kLogin, 0, "Authentication failed"},
                 {kDisconnected, 2, "Authentication failed"},
                 {kReconnecting, 2, "attempt 2 in 1000 ms"},
                 {kEnded, CALDERIX_RUN_OK, ""}},
                -2, CALDERIX_RUN_OK},
        RunCase{"dropUnsupervised", "drop#3", false, false,
                {{kEnded, CALDERIX_RUN_FAILED, "simulated fault drop#3: the connection dropped"}},
                0, CALDERIX_RUN_FAILED},
        RunCase{"refuseUnsupervised", "refuse#3+2", false, false,
                {{kEnded, CALDERIX_RUN_FAILED,
                  "simulated fault refuse#3+2: the camera restarts, the connection dropped"}},
                0, CALDERIX_RUN_FAILED},
        RunCase{"loginUnsupervised", "login#3", false, false,
                {{kLogin, 0, "Authentication failed"},
                 {kEnded, CALDERIX_RUN_AUTHENTICATION_FAILED, "Authentication failed"}},
                0, CALDERIX_RUN_AUTHENTICATION_FAILED},
        RunCase{"abortUnsupervised", "abort#3", false, false,
                {{kAborted, 0, "Connection aborted"}, {kEnded, CALDERIX_RUN_OK, ""}}, -1, CALDERIX_RUN_OK},
        RunCase{"stallUnsupervised", "stall#3+inf", false, false, {{kEnded, CALDERIX_RUN_OK, ""}}, -1,
                CALDERIX_RUN_OK}),
    calderix::test::CaseName());

// Without supervision the stall and the abort leave the one connection
// silent: three frames, all of connection 1.
TEST_F(Supervised, UnsupervisedSilenceKeepsTheOneConnection) {
    calderix::sim::setFaultPlan("supervised-silent", calderix::sim::parseFaultPlan("stall#3+inf"));
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    Host seen;
    seen.keepsContents = false;
    // No frame comes after the third to trigger a stop, so the host goes by the clock, well past
    // the 5000 ms after which a watchdog would have acted.
    seen.stopWhen = [](const Host&) { return calderix::sim::clockSeconds() >= 30; };
    EXPECT_EQ(calderix_run("supervised-silent", "operator", "s3cret", &handlers, &seen), CALDERIX_RUN_OK);
    ASSERT_EQ(seen.frames.size(), 3u);
    EXPECT_EQ(seen.frames.back().record.connection, 1u);
    EXPECT_EQ(seen.frames.back().record.number, 3u);
}

// A clock that stands still: the delay never ends but for the host's stop.
std::atomic<int> standingSleeps{0};
// With the time fixed at 1000, a delay of 500 ms would end at 1500, which is never reached.
std::int64_t standingNow(void*) {
    return 1000;
}
// Counts the call and returns at once. The count is all that changes during the delay, and the
// host's stop goes by it.
void standingSleep(void*, std::int64_t) {
    ++standingSleeps;
}

TEST_F(Supervised, TheHostsStopEndsTheDelayBetweenAttempts) {
    const CalderixSupervisionClock standing{standingNow, standingSleep, noJitter, nullptr};
    // Replaces the clock that SetUp installed; TearDown takes this one out again.
    calderix_supervision_use_clock(&standing);
    standingSleeps = 0;
    calderix::sim::setFaultPlan("supervised-delay", calderix::sim::parseFaultPlan("drop#1"));
    CalderixSupervision supervision{};
    supervision.size = sizeof supervision;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    handlers.supervision = &supervision;
    Host seen;
    seen.keepsContents = false;
    seen.stopWhen = [](const Host&) { return standingSleeps.load() >= 3; };
    EXPECT_EQ(calderix_run("supervised-delay", "operator", "s3cret", &handlers, &seen), CALDERIX_RUN_OK);
    // Exactly 3 shows that the host is asked between the sleeps of one delay and that no further
    // sleep follows its yes.
    EXPECT_EQ(standingSleeps.load(), 3);
    // No reconnected event: the announced attempt is never made, and a stop during the delay
    // counts as a normal end.
    EXPECT_EQ(withoutNotifications(seen.events),
              (std::vector<SeenEvent>{{kDisconnected, 1, "simulated fault drop#1: the connection dropped"},
                                      {kReconnecting, 1, "attempt 1 in 500 ms"},
                                      {kEnded, CALDERIX_RUN_OK, ""}}));
}

// Settings of an older size: the fields past it take their defaults; a
// watchdog of its own, a first delay and a cap.
struct SettingsCase : calderix::test::NamedCase {
    const char* plan;
    // How much of the record the library may read. The test fills in the other settings
    // regardless, so a value past this size must have no effect.
    std::uint32_t size;
    std::int32_t watchdogMs, backoffMs, backoffMaxMs;
    // Without the end event, which the test removes from what it has seen before comparing.
    std::vector<SeenEvent> events;
};

class SupervisionSettings : public Supervised, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SupervisionSettings, AreReadAsFarAsTheHostsSize) {
    const SettingsCase& c = GetParam();
    const std::string host = std::string("settings-") + c.name;
    calderix::sim::setFaultPlan(host, calderix::sim::parseFaultPlan(c.plan));
    CalderixSupervision supervision{};
    supervision.size = c.size;
    supervision.watchdogMs = c.watchdogMs;
    supervision.backoffMs = c.backoffMs;
    supervision.backoffMaxMs = c.backoffMaxMs;
    supervision.retryLogin = 1;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    handlers.supervision = &supervision;
    Host seen;
    seen.keepsContents = false;
    const std::size_t count = c.events.size();
    // The list has no end event, so its full length is the number to wait for, with nothing to
    // subtract.
    seen.stopWhen = [count](const Host& h) { return withoutNotifications(h.events).size() >= count; };
    EXPECT_EQ(calderix_run(host.c_str(), "operator", "s3cret", &handlers, &seen), CALDERIX_RUN_OK);
    std::vector<SeenEvent> events = withoutNotifications(seen.events);
    ASSERT_FALSE(events.empty());
    events.pop_back();  // the end
    EXPECT_EQ(events, c.events);
}

// In "own" the second delay would double from 300 to 600 ms, but the cap holds it at 500.
// "onlyTheWatchdog" ends before backoffMs: the 200 ms count, while 300 and 500 are ignored and the
// defaults give 500 and 1000. "onlyTheSize" falls back to the 5000 ms watchdog as well.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SupervisionSettings,
    ::testing::Values(
        SettingsCase{"own", "stall#0+inf", sizeof(CalderixSupervision), 200, 300, 500,
                     {{kDisconnected, 1, "No frame for 200 ms"},
                      {kReconnecting, 1, "attempt 1 in 300 ms"},
                      {kDisconnected, 2, "No frame for 200 ms"},
                      {kReconnecting, 2, "attempt 2 in 500 ms"}}},
        SettingsCase{"onlyTheWatchdog", "stall#0+inf", offsetof(CalderixSupervision, backoffMs), 200, 300, 500,
                     {{kDisconnected, 1, "No frame for 200 ms"},
                      {kReconnecting, 1, "attempt 1 in 500 ms"},
                      {kDisconnected, 2, "No frame for 200 ms"},
                      {kReconnecting, 2, "attempt 2 in 1000 ms"}}},
        SettingsCase{"onlyTheSize", "stall#0+inf", sizeof(std::uint32_t), 200, 300, 500,
                     {{kDisconnected, 1, "No frame for 5000 ms"},
                      {kReconnecting, 1, "attempt 1 in 500 ms"}}},
        // No watchdog: the silence goes on until the connection drops.
        SettingsCase{"noWatchdog", "stall#0+inf,drop@20", sizeof(CalderixSupervision), -1, 300, 500,
                     {{kDisconnected, 1, "simulated fault drop@20: the connection dropped"},
                      {kReconnecting, 1, "attempt 1 in 300 ms"}}}),
    calderix::test::CaseName());

// Handlers of the size before `supervision`: one connection, as before,
// whatever follows the record.
TEST_F(Supervised, HandlersWithoutTheSupervisionFieldRunOneConnection) {
    calderix::sim::setFaultPlan("supervised-old", calderix::sim::parseFaultPlan("drop#3"));
    CalderixSupervision supervision{};
    supervision.size = sizeof supervision;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    handlers.supervision = &supervision;
    // The pointer is set to valid settings, but the record ends just before it. If it were read
    // all the same, the drop would lead to a new attempt instead of a failed run.
    handlers.size = offsetof(CalderixHandlers, supervision);
    Host seen;
    seen.keepsContents = false;
    // High enough for the planned drop to come before the host says yes.
    seen.stopAfter = 1000;
    EXPECT_EQ(calderix_run("supervised-old", "operator", "s3cret", &handlers, &seen), CALDERIX_RUN_FAILED);
    EXPECT_EQ(withoutNotifications(seen.events),
              (std::vector<SeenEvent>{{kEnded, CALDERIX_RUN_FAILED, "simulated fault drop#3: the connection dropped"}}));
}

struct BadSupervision : calderix::test::NamedCase {
    std::uint32_t size;
    std::int32_t backoffMs, backoffMaxMs;
};

// Does without the virtual clock of Supervised, because the settings are refused before any
// connection or delay begins.
class BadSupervisionSettings : public ::testing::TestWithParam<BadSupervision> {};

TEST_P(BadSupervisionSettings, AreRefusedBeforeAnythingStarts) {
    CalderixSupervision supervision{};
    supervision.size = GetParam().size;
    supervision.backoffMs = GetParam().backoffMs;
    supervision.backoffMaxMs = GetParam().backoffMaxMs;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    handlers.supervision = &supervision;
    Host seen;
    EXPECT_EQ(calderix_run("camera", "u", "p", &handlers, &seen), CALDERIX_RUN_INVALID_ARGUMENT);
    // A refused call sends no end event either, just as with invalid handlers.
    EXPECT_TRUE(seen.events.empty());
}

// Zero is accepted for the delays and means the default; a negative one is refused. The watchdog
// differs, since -1 there turns it off. A size of 0 does not even cover the size field itself.
INSTANTIATE_TEST_SUITE_P(Cases, BadSupervisionSettings,
                         ::testing::Values(BadSupervision{"sizeZero", 0, 0, 0},
                                           BadSupervision{"negativeBackoff", sizeof(CalderixSupervision), -1, 0},
                                           BadSupervision{"negativeCap", sizeof(CalderixSupervision), 0, -5}),
                         calderix::test::CaseName());

// A handler that throws ends a supervised run as it ends one connection.
TEST_F(Supervised, AStopThatThrowsEndsSupervision) {
    // An empty plan has no fault, so the exception from shouldStop is the only thing that can end
    // this run.
    calderix::sim::setFaultPlan("supervised-throws", calderix::sim::parseFaultPlan(""));
    CalderixSupervision supervision{};
    supervision.size = sizeof supervision;
    CalderixHandlers handlers = handlersWith(CALDERIX_LOG_NONE);
    handlers.supervision = &supervision;
    Host seen;
    seen.keepsContents = false;
    seen.stopThrows = true;
    EXPECT_EQ(calderix_run("supervised-throws", "operator", "s3cret", &handlers, &seen), CALDERIX_RUN_FAILED);
    // Neither a disconnect nor an attempt is reported: an error from the host ends the run at
    // once, while a fault of the camera would be retried.
    EXPECT_EQ(withoutNotifications(seen.events),
              (std::vector<SeenEvent>{{kEnded, CALDERIX_RUN_FAILED, "host stop failed"}}));
}

}  // namespace
