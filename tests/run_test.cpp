// The callback API end to end: calderix_run of the built CalderixStream
// against the scripted simulated camera, on the test's thread.
#include "calderix.h"
#include "calderix_stream.h"
#if !defined(_WIN32)
#include "platform/socket_posix.h"
#endif
#include "connection_capture.h"
#include "simulator/sim_control.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

struct SeenMap {
    std::int32_t sensor;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<float> temperatures;
};

struct SeenFrame {
    CalderixFrame record;
    std::vector<SeenMap> maps;
    std::vector<std::uint8_t> video;
};

struct SeenEvent {
    std::int32_t kind;
    std::int32_t number;
    std::string text;
    bool operator==(const SeenEvent& other) const {
        return kind == other.kind && number == other.number && text == other.text;
    }
};

std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
    return os << "{" << e.kind << ", " << e.number << ", \"" << e.text << "\"}";
}

// One host's view of its connection, reached through the context.
struct Host {
    std::vector<SeenFrame> frames;
    std::vector<SeenEvent> events;
    std::vector<std::string> lines;
    int stopQuestions = 0;
    int stopAfter = 1;
    bool frameThrows = false;
    bool stopThrows = false;
};

void onFrame(void* context, const CalderixFrame* frame) {
    Host& host = *static_cast<Host*>(context);
    SeenFrame seen{*frame, {}, {}};
    for (std::uint32_t i = 0; i < frame->mapCount; ++i) {
        const CalderixMap& m = *frame->maps[i];
        seen.maps.push_back({m.sensor, m.width, m.height,
                             std::vector<float>(m.temperatures, m.temperatures + std::size_t{m.width} * m.height)});
    }
    if (frame->pixels != nullptr) {
        seen.video.assign(frame->pixels, frame->pixels + frame->bufferSize);
    }
    host.frames.push_back(seen);
    if (host.frameThrows) {
        throw std::runtime_error("host frame failed");
    }
}

void onEvent(void* context, const CalderixEvent* event) {
    static_cast<Host*>(context)->events.push_back({event->kind, event->number, event->text});
}

void onLog(void* context, const char* line) {
    static_cast<Host*>(context)->lines.emplace_back(line);
}

bool shouldStop(void* context) {
    Host& host = *static_cast<Host*>(context);
    ++host.stopQuestions;
    if (host.stopThrows) {
        throw std::runtime_error("host stop failed");
    }
    return host.stopQuestions >= host.stopAfter;
}

CalderixHandlers handlersWith(std::int32_t log) {
    CalderixHandlers handlers{};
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
    frame.width = 4;
    frame.height = 2;
    frame.timestamp = {3, 250};
    frame.recordTime = {11, 0};
    frame.left = SensorSpec{3, 2, true, [](std::uint32_t x, std::uint32_t y) { return 100.0f + static_cast<float>(x + 10 * y); }};
    frame.right = SensorSpec{2, 2, true, [](std::uint32_t x, std::uint32_t y) { return 200.0f + static_cast<float>(x + 10 * y); }};
    return frame;
}

struct Outcome {
    std::int32_t result;
    std::string out;
};

Outcome run(Host& host, Script script, const CalderixHandlers& handlers, const char* password = "p") {
    const calderix::test::Connection c = calderix::test::captureConnection(
        std::move(script), [&] { return calderix_run("camera", "u", password, &handlers, &host); });
    return {c.result, c.out};
}

TEST(CallbackApi, EachFrameIsOneRecordWithItsMapsLabelledAndValidTogether) {
    Host host;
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
    ASSERT_EQ(first.maps.size(), 2u);
    EXPECT_EQ(first.maps[0].sensor, CALDERIX_SENSOR_LEFT);
    EXPECT_EQ(first.maps[0].width, 3u);
    // The left map read at the frame's end, after the right one was built.
    EXPECT_THAT(first.maps[0].temperatures, ElementsAre(100, 101, 102, 110, 111, 112));
    EXPECT_EQ(first.maps[1].sensor, CALDERIX_SENSOR_RIGHT);
    EXPECT_THAT(first.maps[1].temperatures, ElementsAre(200, 201, 210, 211));
    EXPECT_EQ(host.frames[1].record.number, 2u);
    EXPECT_EQ(host.frames[1].record.mapCount, 0u);
    EXPECT_EQ(host.frames[1].record.left, CALDERIX_SENSOR_ABSENT);
}

TEST(CallbackApi, NotificationsAndTheEndAreEvents) {
    Host host;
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
    host.stopAfter = 1000000;
    Script script = scripted({Iteration{{twoSensorFrame()}, 0, {}}});
    script.expectedPassword = "right";
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_NONE), "wrong");
    EXPECT_EQ(r.result, CALDERIX_RUN_AUTHENTICATION_FAILED);
    EXPECT_EQ(host.stopQuestions, 0);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_THAT(host.events, ElementsAre(SeenEvent{CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed"},
                                         SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_AUTHENTICATION_FAILED,
                                                   "Authentication failed"}));
    EXPECT_THAT(calderix::sim::lastRecord().calls, ::testing::Contains("stop(false)"));
}

struct FailureCase : calderix::test::NamedCase {
    bool fromStop;
    const char* text;
    calderix::sim::FailKind kind = calderix::sim::FailKind::Standard;
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsWithTheErrorsText) {
    Host host;
    host.stopThrows = GetParam().fromStop;
    Script script = scripted({Iteration{}});
    if (!GetParam().fromStop) {
        script.failAt = FailPoint::RunIteration;
        script.failMessage = "camera gone";
        script.failKind = GetParam().kind;
    }
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_HOST));
    EXPECT_EQ(r.result, CALDERIX_RUN_FAILED);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), (SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, GetParam().text}));
    EXPECT_EQ(host.lines.back(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Sources, Failure,
                         ::testing::Values(FailureCase{"client", false, "camera gone"},
                                           FailureCase{"shouldStop", true, "host stop failed"},
                                           FailureCase{"notStandard", false, "connection ended by an unknown exception",
                                                       calderix::sim::FailKind::NonStandard}),
                         calderix::test::CaseName());

TEST(CallbackApi, AStandardExceptionFromTheFrameHandlerIsLoggedAndTheConnectionGoesOn) {
    Host host;
    host.frameThrows = true;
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
    Script script = scripted({});
    script.expectedPassword = "right";
    script.authenticatesOnItsThread = true;
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_AUTHENTICATION_FAILED);
    EXPECT_EQ(host.events, (std::vector<SeenEvent>{
                               {CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed"},
                               {CALDERIX_EVENT_ENDED, CALDERIX_RUN_AUTHENTICATION_FAILED, "Authentication failed"}}));
}

// A log handler that throws, whatever it throws, loses its line and never
// the connection.
struct ThrowingLogCase : calderix::test::NamedCase {
    void (*onLog)(void*, const char*);
};

class ThrowingLog : public ::testing::TestWithParam<ThrowingLogCase> {};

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
    static int stops;
    stops = 0;
    return calderix::test::captureConnection(script, [] {
               return Connect("camera", "u", "p", nullptr, nullptr, [] { return ++stops >= 1; });
           }).out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct LogCase : calderix::test::NamedCase {
    std::int32_t log;
    bool toStdout;
    bool toHost;
};

class LogTarget : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogTarget, TakesConnectsLinesWhereTheHostChose) {
    const Script script = scripted({Iteration{{twoSensorFrame()}, 1, {{5, "hello"}}}});
    const std::string transcript = connectTranscript(script);
    ASSERT_THAT(transcript, ::testing::HasSubstr("listener got message: 5: hello\n"));
    Host host;
    const Outcome r = run(host, script, handlersWith(GetParam().log));
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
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
    handlers.size = offsetof(CalderixHandlers, log);
    Host host;
    const Outcome r = run(host, scripted({}), handlers);
    EXPECT_EQ(r.result, CALDERIX_RUN_OK);
    EXPECT_THAT(r.out, ::testing::StartsWith("Creating dummy SinkAudio\n"));
}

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
    calderix::test::startCapture();
    const std::int32_t result = calderix_run(c.nullHost ? nullptr : "camera", c.nullUser ? nullptr : "u",
                                             c.nullPassword ? nullptr : "p", c.nullHandlers ? nullptr : &handlers,
                                             &host);
    EXPECT_EQ(calderix::test::endCapture(), "");
    EXPECT_EQ(result, CALDERIX_RUN_INVALID_ARGUMENT);
    EXPECT_TRUE(host.events.empty());
}

constexpr std::uint32_t kFull = sizeof(CalderixHandlers);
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
    for (std::int32_t result = CALDERIX_RUN_OK; result <= CALDERIX_RUN_INVALID_ARGUMENT; ++result) {
        EXPECT_STRNE(calderix_run_result_text(result), "unknown result") << result;
    }
    EXPECT_STREQ(calderix_run_result_text(99), "unknown result");
    EXPECT_STREQ(calderix_run_result_text(-1), "unknown result");
}

// One text for one meaning, whichever function a code comes from; and the
// text of success says success, whatever call it ended.
struct TextCase : calderix::test::NamedCase {
    bool isStatus;
    std::int32_t code;
    const char* text;
};

class CodeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CodeText, SaysWhatTheCodeMeans) {
    const TextCase& c = GetParam();
    EXPECT_STREQ(c.isStatus ? calderix_stream_status_text(c.code) : calderix_run_result_text(c.code), c.text);
}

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
        TextCase{"statusUnknown", true, 11, "unknown status"},
        TextCase{"statusNegative", true, -1, "unknown status"}),
    calderix::test::CaseName());

// An error's text longer than the end event can carry is cut, not lost.
TEST(CallbackApi, ALongErrorTextIsCutToWhatTheEventCarries) {
    Host host;
    Script script = scripted({Iteration{}});
    script.failAt = FailPoint::RunIteration;
    script.failMessage = std::string(3000, 'e');
    const Outcome r = run(host, script, handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_FAILED);
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back().text, std::string(1023, 'e'));
}

#if !defined(_WIN32)
TEST(CallbackApi, ASocketLibraryThatDoesNotStartIsTheEndsText) {
    calderix::sockets_stub::failNextStartup(10091);
    Host host;
    const Outcome r = run(host, scripted({}), handlersWith(CALDERIX_LOG_NONE));
    EXPECT_EQ(r.result, CALDERIX_RUN_FAILED);
    EXPECT_THAT(host.events, ElementsAre(SeenEvent{CALDERIX_EVENT_ENDED, CALDERIX_RUN_FAILED, "WSAStartup failed: 10091"}));
}
#endif

}  // namespace
