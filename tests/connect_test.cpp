// Connect end to end: the exported function of the built library against the
// simulated camera, through the simulator's control surface.
#include "calderix.h"
#include "connection_capture.h"
#include "scoped_environment.h"
#include "simulator/sim_control.h"
#include "test_cases.h"

#if !defined(_WIN32)
#include "platform/socket_posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <locale>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using calderix::sim::FailKind;
using calderix::sim::FailPoint;
using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::Record;
using calderix::sim::Script;
using calderix::sim::SensorSpec;
using calderix::test::scripted;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the host functions saw on this thread. Connect runs the client on the
// calling thread, so a thread's host calls belong to its own connection.
struct HostView {
    std::string calls;  // 'T' per map, 'V' per frame
    std::vector<std::uint32_t> mapWidths;
    std::vector<std::uint32_t> mapHeights;
    // Both limits start far outside real temperatures, so the first value of a map replaces both.
    float minTemperature = 1e9f;
    float maxTemperature = -1e9f;
    std::uint32_t videoWidth = 0;
    std::uint32_t videoHeight = 0;
    int stopQuestions = 0;
    // The number of the question from which shouldStop answers true: with 2, the first answer is
    // false and the second true.
    int stopAfter = 1;
    bool stopThrows = false;
    bool stopCancels = false;
    // Runs inside the video callback, after the size is recorded. It is a plain function pointer,
    // so a lambda used here cannot capture anything.
    void (*videoHook)() = nullptr;
};
// One copy per thread, so a test has to reset and configure it on the very thread that calls
// Connect; settings made on another thread have no effect there.
thread_local HostView host;

void onMap(const float* temperatures, std::uint32_t width, std::uint32_t height) {
    host.calls += 'T';
    host.mapWidths.push_back(width);
    host.mapHeights.push_back(height);
    // The product is formed in std::size_t, so a large map cannot wrap around in 32 bits and be
    // read only in part.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        host.minTemperature = std::min(host.minTemperature, temperatures[i]);
        host.maxTemperature = std::max(host.maxTemperature, temperatures[i]);
    }
}

void onVideo(const unsigned char*, std::uint32_t width, std::uint32_t height) {
    host.calls += 'V';
    host.videoWidth = width;
    host.videoHeight = height;
    if (host.videoHook != nullptr) {
        host.videoHook();
    }
}

// Counts the question before anything else, so one that throws or cancels is counted too.
bool shouldStop() {
    ++host.stopQuestions;
    if (host.stopThrows) {
        throw std::runtime_error("host stop failed");
    }
#if !defined(_WIN32)
    if (host.stopCancels) {
        pthread_cancel(pthread_self());
        // With the default deferred cancellation, pthread_cancel only leaves a request; this call
        // is the point that acts on it, so the unwinding starts here, inside the host's callback.
        pthread_testcancel();
    }
#endif
    return host.stopQuestions >= host.stopAfter;
}

using Outcome = calderix::test::Connection;

// Runs one scripted connection and returns what was captured of it. It resets host first, so a
// test can read the counters of this run afterwards, but settings such as stopThrows made before
// the call would be lost; tests that need them call Connect themselves.
Outcome connect(Script script, int stopAfter = 1, const char* hostName = "camera.local", const char* user = "operator",
                const char* password = "s3cret") {
    host = HostView{};
    host.stopAfter = stopAfter;
    return calderix::test::captureConnection(std::move(script), [&] {
        return Connect(hostName, user, password, onMap, onVideo, shouldStop);
    });
}

// The frame most transcripts are written for. Its 4 by 2 pixels at 4 bytes each match "buffSize:
// 32", its time stamp {1, 2} appears as 1 * 1000000 + 2 = 1000002, and its two maps appear as
// "4+3" and "2+2".
FrameSpec dualSensorFrame() {
    FrameSpec frame;
    frame.width = 4;
    frame.height = 2;
    frame.timestamp = {1, 2};
    frame.recordTime = {7, 0};
    frame.left = SensorSpec{4, 3, true, {}};
    frame.right = SensorSpec{2, 2, true, {}};
    return frame;
}

// The lines before and after a connection's own output. They are not mirror images: the video sink
// logs only its deletion, the notification listener only its creation.
const std::string kCreation =
    "Creating dummy SinkAudio\n"
    "Creating AuthorizationHandler\n"
    "Creating NotificationListener\n";
const std::string kDeletion =
    "Deleting AuthorizationHandler\n"
    "Deleting dummy SinkAudio\n"
    "Deleting SinkVideo\n";

#if !defined(_WIN32)
// Marks the socket library's clean-up in the captured output, to show where
// it falls among the log lines.
const char* const kCleanupMark = "[WSACleanup]";
void markCleanup() {
    // Flushed at once so that the mark keeps its place among the log lines. It has no line end, so
    // the text around it joins up directly.
    std::cout << kCleanupMark << std::flush;
}

// Remembers the socket library's counters when created and reports the difference, so earlier
// tests do not matter. While it lives, a clean-up also leaves its mark in the output; it must
// therefore be created before the connection. Copying is ruled out because the destructor of a
// copy would remove the hook while the original still needs it.
struct SocketCounts {
    int startups = calderix::sockets_stub::startupCount();
    int cleanups = calderix::sockets_stub::cleanupCount();
    SocketCounts() { calderix::sockets_stub::onCleanup(markCleanup); }
    ~SocketCounts() { calderix::sockets_stub::onCleanup(nullptr); }
    SocketCounts(const SocketCounts&) = delete;
    SocketCounts& operator=(const SocketCounts&) = delete;
    int startedSince() const { return calderix::sockets_stub::startupCount() - startups; }
    int cleanedSince() const { return calderix::sockets_stub::cleanupCount() - cleanups; }
};

// The output without the clean-up mark, and with it where it was.
std::string withoutMark(std::string out) {
    // Takes out the first mark only. Output from a test that holds no SocketCounts has none and
    // comes back unchanged.
    const std::size_t at = out.find(kCleanupMark);
    if (at != std::string::npos) {
        out.erase(at, std::string(kCleanupMark).size());
    }
    return out;
}
#else
std::string withoutMark(std::string out) {
    return out;
}
#endif

TEST(Connect, NormalConnectionTranscript) {
    Iteration first;
    first.frames = {dualSensorFrame()};
    first.audioFrames = 1;
    first.notifications = {{5, "hello"}};
#if !defined(_WIN32)
    const SocketCounts sockets;
#endif
    // The host stops at the second question, so the empty second iteration runs as well, which
    // shows in the two runIteration calls below.
    const Outcome run = connect(scripted({first, Iteration{}}), 2);

    EXPECT_EQ(run.result, 0);
    const std::string transcript = kCreation +
                                   "received video frame #1 buffSize: 32 type: BGRA recordTime: 7 ts: 1000002\n"
                                   "  Got thermal raw data from left sensor \n"
                                   "4+3\n"
                                   "  Got thermal raw data from right sensor \n"
                                   "2+2\n"
                                   "listener got message: 5: hello\n" +
                                   kDeletion;
    EXPECT_EQ(withoutMark(run.out), transcript);
#if !defined(_WIN32)
    // A normal end cleans the socket library up before releasing the objects.
    EXPECT_THAT(run.out, HasSubstr(std::string("hello\n") + kCleanupMark + kDeletion));
#endif
    // Compares the whole sequence, so a setting made out of order, left out or made twice fails
    // here.
    EXPECT_THAT(run.record.calls,
                ElementsAre("create(imageMode=0)", "setUrl", "setSwitchC(false)", "setSwitchA(true)", "setValue(10)",
                            "setSwitchB(true)", "start", "runIteration", "runIteration", "stop(false)"));
    EXPECT_EQ(run.record.url, "http://camera.local/control/eventstream.jpg");
    EXPECT_EQ(run.record.user, "operator");
    EXPECT_EQ(run.record.password, "s3cret");
    // Both maps of a frame reach the host before its video.
    EXPECT_EQ(host.calls, "TTV");
    EXPECT_THAT(host.mapWidths, ElementsAre(4u, 2u));
    // A frame that Connect kept or forgot to release would leave these counts unequal.
    EXPECT_EQ(run.record.framesDestroyed, run.record.framesDelivered);
    // Every map asked for pixel by pixel, inside it, in degrees Celsius.
    EXPECT_EQ(run.record.strayTemperatureAsks, 0);
    EXPECT_EQ(run.record.audioDelivered, 1);
    EXPECT_EQ(run.record.audioDestroyed, 1);
#if !defined(_WIN32)
    EXPECT_EQ(sockets.startedSince(), 1);
    EXPECT_EQ(sockets.cleanedSince(), 1);
#endif
}

// The question comes after an iteration, not before it: a host that wants to stop at once still
// gets one iteration, and the client is still stopped in the regular way.
TEST(Connect, StopAtTheFirstQuestionStillRunsOneIteration) {
    const Outcome run = connect(scripted({Iteration{{dualSensorFrame()}, 0, {}}}), 1);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(host.stopQuestions, 1);
    EXPECT_THAT(run.record.calls,
                ElementsAre("create(imageMode=0)", "setUrl", "setSwitchC(false)", "setSwitchA(true)", "setValue(10)",
                            "setSwitchB(true)", "start", "runIteration", "stop(false)"));
    EXPECT_THAT(run.out, ::testing::EndsWith(kDeletion));
}

struct UrlCase : calderix::test::NamedCase {
    std::string hostName;
    std::string url;
};

class Url : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Url, IsBoundedTo255Characters) {
    const Outcome run = connect(scripted(), 1, GetParam().hostName.c_str());
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.record.url, GetParam().url);
    EXPECT_LE(run.record.url.size(), 255u);
}

const std::string kPath = "/control/eventstream.jpg";

INSTANTIATE_TEST_SUITE_P(
    Hosts, Url,
    ::testing::Values(UrlCase{"fits", std::string(224, 'h'), "http://" + std::string(224, 'h') + kPath},
                      UrlCase{"lastCharacterCut", std::string(225, 'h'),
                              "http://" + std::string(225, 'h') + "/control/eventstream.jp"},
                      UrlCase{"onlyHost", std::string(248, 'h'), "http://" + std::string(248, 'h')},
                      UrlCase{"hostCut", std::string(400, 'h'), "http://" + std::string(248, 'h')},
                      UrlCase{"empty", "", "http://" + kPath},
                      UrlCase{"percentSigns", "cam%s%n%d:8080", "http://cam%s%n%d:8080" + kPath}),
    calderix::test::CaseName());

struct CredentialCase : calderix::test::NamedCase {
    // The size the client states for its buffers, which the handler must not exceed.
    std::uint64_t size;
    std::string userBuffer;  // size bytes and one beyond, as the handler left them
};

class Credentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, AreCopiedIntoTheClientsBuffer) {
    Script script = scripted();
    script.credentialBufferSize = GetParam().size;
    // The password is empty, so its buffer must begin with a NUL whenever there is room for one
    // byte.
    const Outcome run = connect(script, 1, "camera", "operator", "");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.record.userBuffer, GetParam().userBuffer);
    if (GetParam().size > 0) {
        EXPECT_EQ(run.record.passwordBuffer.substr(0, 1), std::string(1, '\0'));
    }
}

// Bytes the handler left alone read 0x7f, and the record holds one byte more than the stated size.
// For size 12, "operator" and its NUL take 9 bytes, leaving 3 inside the buffer and 1 beyond: four
// in all. For size 8 the name loses its last letter to the NUL.
INSTANTIATE_TEST_SUITE_P(
    BufferSizes, Credentials,
    ::testing::Values(CredentialCase{"roomy", 12, std::string("operator") + '\0' + "\x7f\x7f\x7f\x7f"},
                      CredentialCase{"sizeEqualsLength", 8, std::string("operato") + '\0' + '\x7f'},
                      CredentialCase{"sizeOneMore", 9, std::string("operator") + '\0' + '\x7f'},
                      CredentialCase{"sizeOne", 1, std::string(1, '\0') + '\x7f'},
                      CredentialCase{"sizeZero", 0, std::string(1, '\x7f')}),
    calderix::test::CaseName());

TEST(Connect, CredentialsArriveCharacterForCharacter) {
    // Percent signs, a space and quotes would be changed by a copy that formats or quotes its
    // text.
    const Outcome run = connect(scripted(), 1, "camera", "ad%smin x", "p%n%d'\"!");
    EXPECT_EQ(run.record.user, "ad%smin x");
    EXPECT_EQ(run.record.password, "p%n%d'\"!");
}

// A refused login is an event the handler logs, not an exception, so Connect returns 0 although
// the scripted frame never reaches the host.
TEST(Connect, RejectedCredentialsDeliverNothing) {
    Script script = scripted({Iteration{{dualSensorFrame()}, 1, {}}});
    script.expectedUser = "admin";
    script.expectedPassword = "right";
    const Outcome run = connect(script, 1, "camera", "admin", "wrong");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, kCreation + "Authentication failed\n" + kDeletion);
    EXPECT_EQ(host.calls, "");
}

TEST(Connect, AudioFramesAreDestroyedExactlyOnce) {
    // Two iterations with 3 and 2 audio frames, so 5 must arrive and 5 must be destroyed.
    const Outcome run = connect(scripted({Iteration{{}, 3, {}}, Iteration{{}, 2, {}}}), 2);
    EXPECT_EQ(run.record.audioDelivered, 5);
    EXPECT_EQ(run.record.audioDestroyed, 5);
}

struct FailureCase : calderix::test::NamedCase {
    FailPoint point;
    // Client calls up to and including the failing one.
    std::vector<std::string> calls;
    // Decides whether a frame line is expected in the output: true for the points after the first
    // iteration, false for those during the setup.
    bool frameDelivered;  // the failure comes after the first iteration's frame
};

// The client calls before the first iteration, in the order Connect makes them; setupUpTo counts
// into this list.
const std::vector<std::string> kSetup = {"create(imageMode=0)", "setUrl", "setSwitchC(false)", "setSwitchA(true)",
                                         "setValue(10)", "setSwitchB(true)", "start"};

// The first count setup calls followed by more: setupUpTo(3) ends with "setSwitchC(false)". count
// may be at most 7, the length of kSetup, since the range is not checked.
std::vector<std::string> setupUpTo(std::size_t count, std::vector<std::string> more = {}) {
    std::vector<std::string> calls(kSetup.begin(), kSetup.begin() + static_cast<std::ptrdiff_t>(count));
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

class Failure : public ::testing::TestWithParam<std::tuple<FailureCase, FailKind>> {};

// Every failure point with every kind of exception: the objects are released
// client first, their deletion lines come before the exception's text, the
// socket library is cleaned up once, and the result is 1.
TEST_P(Failure, ReleasesEverythingWritesTheTextAndReturnsOne) {
    const FailureCase& c = std::get<0>(GetParam());
    const FailKind kind = std::get<1>(GetParam());
    Script script = scripted({Iteration{{dualSensorFrame()}, 0, {}}, Iteration{}});
    script.failAt = c.point;
    script.failKind = kind;
    script.failMessage = "camera said no";
    // Counted from 1, so a RunIteration failure strikes after the first iteration has delivered
    // its frame.
    script.failIteration = 2;
#if !defined(_WIN32)
    const SocketCounts sockets;
#endif
    // Five questions leave room for the failure in iteration 2. When stop is the failing call, all
    // five iterations run first, as the expected calls show.
    const Outcome run = connect(script, 5);

    EXPECT_EQ(run.result, 1);
    // The text of std::bad_alloc differs between standard libraries, so it is taken from the
    // exception itself. An exception not derived from std::exception has no text to show, so a
    // fixed sentence stands for it.
    const std::string text = kind == FailKind::Standard   ? "camera said no"
                             : kind == FailKind::BadAlloc ? std::bad_alloc().what()
                                                          : "connection ended by an unknown exception";
    // Holds for a failing factory too: the callback objects exist before the client is created.
    EXPECT_THAT(run.out, ::testing::StartsWith(kCreation));
#if !defined(_WIN32)
    // After an exception the clean-up comes last, after the releases and the text.
    EXPECT_THAT(run.out, ::testing::EndsWith(kDeletion + text + kCleanupMark));
#else
    EXPECT_THAT(run.out, ::testing::EndsWith(kDeletion + text));
#endif
    EXPECT_EQ(run.out.find("received video frame") != std::string::npos, c.frameDelivered);
    EXPECT_EQ(run.record.calls, c.calls);
    EXPECT_EQ(run.record.framesDestroyed, run.record.framesDelivered);
#if !defined(_WIN32)
    EXPECT_EQ(sockets.startedSince(), 1);
    EXPECT_EQ(sockets.cleanedSince(), 1);
#endif
}

// Nine points with three kinds of exception make 27 connections. The calls expected for each point
// include the failing one, so setUrl, the second call, is setupUpTo(2).
INSTANTIATE_TEST_SUITE_P(
    PointsAndKinds, Failure,
    ::testing::Combine(
        ::testing::Values(FailureCase{"factory", FailPoint::Factory, setupUpTo(1), false},
                          FailureCase{"setUrl", FailPoint::SetUrl, setupUpTo(2), false},
                          FailureCase{"setSwitchC", FailPoint::SetSwitchC, setupUpTo(3), false},
                          FailureCase{"setSwitchA", FailPoint::SetSwitchA, setupUpTo(4), false},
                          FailureCase{"setValue", FailPoint::SetValue, setupUpTo(5), false},
                          FailureCase{"setSwitchB", FailPoint::SetSwitchB, setupUpTo(6), false},
                          FailureCase{"start", FailPoint::Start, setupUpTo(7), false},
                          FailureCase{"secondRunIteration", FailPoint::RunIteration,
                                      setupUpTo(7, {"runIteration", "runIteration"}), true},
                          FailureCase{"stop", FailPoint::Stop,
                                      setupUpTo(7, {"runIteration", "runIteration", "runIteration", "runIteration",
                                                    "runIteration", "stop(false)"}),
                                      true}),
        ::testing::Values(FailKind::Standard, FailKind::BadAlloc, FailKind::NonStandard)),
    [](const ::testing::TestParamInfo<std::tuple<FailureCase, FailKind>>& caseInfo) {
        // Gives names such as factory_badAlloc. They have to be unique within the suite and use
        // only letters, digits and underscores.
        const FailKind kind = std::get<1>(caseInfo.param);
        return std::string(std::get<0>(caseInfo.param).name) +
               (kind == FailKind::Standard ? "_standard" : kind == FailKind::BadAlloc ? "_badAlloc" : "_nonStandard");
    });

TEST(Connect, AThrowingStopQuestionEndsTheConnection) {
    // Does by hand what connect() does, because connect() would reset host and with it stopThrows.
    host = HostView{};
    calderix::sim::scriptNextConnection(scripted({Iteration{}}));
    host.stopThrows = true;
#if !defined(_WIN32)
    const SocketCounts sockets;
#endif
    calderix::test::startCapture();
    const std::int32_t result = Connect("camera", "u", "p", onMap, onVideo, shouldStop);
    const std::string out = calderix::test::endCapture();
    EXPECT_EQ(result, 1);
#if !defined(_WIN32)
    // The socket library is cleaned up last, after the releases and the text.
    EXPECT_EQ(out, kCreation + kDeletion + "host stop failed" + kCleanupMark);
    EXPECT_EQ(sockets.cleanedSince(), 1);
#else
    EXPECT_EQ(out, kCreation + kDeletion + "host stop failed");
#endif
    // The exception leaves the loop before the regular stop, so the client is released without
    // that call.
    EXPECT_THAT(calderix::sim::lastRecord().calls, ::testing::Not(::testing::Contains("stop(false)")));
}

struct NullCase : calderix::test::NamedCase {
    // One flag per pointer that Connect insists on. The two frame callbacks are missing here
    // because they may be null.
    bool hostNull, userNull, passwordNull, stopNull;
};

class NullArguments : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullArguments, AreRefusedBeforeAnythingStarts) {
    const NullCase& c = GetParam();
#if !defined(_WIN32)
    const SocketCounts sockets;
#endif
    calderix::test::startCapture();
    // No script is set up, as the arguments are refused before the socket library or a client is
    // touched; the one line of output names all four required arguments whichever is null.
    const std::int32_t result = Connect(c.hostNull ? nullptr : "camera", c.userNull ? nullptr : "u",
                                        c.passwordNull ? nullptr : "p", onMap, onVideo,
                                        c.stopNull ? nullptr : shouldStop);
    EXPECT_EQ(calderix::test::endCapture(),
              "Connect: host, user, password and shouldStop must not be null\n");
    EXPECT_EQ(result, 1);
#if !defined(_WIN32)
    EXPECT_EQ(sockets.startedSince(), 0);
    EXPECT_EQ(sockets.cleanedSince(), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Each, NullArguments,
                         ::testing::Values(NullCase{"host", true, false, false, false},
                                           NullCase{"user", false, true, false, false},
                                           NullCase{"password", false, false, true, false},
                                           NullCase{"shouldStop", false, false, false, true}),
                         calderix::test::CaseName());

TEST(Connect, NullFrameCallbacksAreAllowed) {
    host = HostView{};
    calderix::sim::scriptNextConnection(scripted({Iteration{{dualSensorFrame()}, 0, {}}}));
    calderix::test::startCapture();
    const std::int32_t result = Connect("camera", "u", "p", nullptr, nullptr, shouldStop);
    const std::string out = calderix::test::endCapture();
    EXPECT_EQ(result, 0);
    // The map is still processed and logged without a callback to receive it, and the frame is
    // still released.
    EXPECT_THAT(out, HasSubstr("4+3\n"));
    EXPECT_EQ(calderix::sim::lastRecord().framesDestroyed, 1);
}

#if !defined(_WIN32)
struct StartupCase : calderix::test::NamedCase {
    int code;
    const char* line;
};

class StartupFailure : public ::testing::TestWithParam<StartupCase> {};

// The failed start counts as one attempt but gets no clean-up, since only a successful start has
// something to undo. Not even the creation lines appear, and the host is never asked whether to
// stop.
TEST_P(StartupFailure, WritesTheCodeInSignedDecimalAndCreatesNothing) {
    const SocketCounts sockets;
    calderix::sockets_stub::failNextStartup(GetParam().code);
    const Outcome run = connect(scripted());
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.out, GetParam().line);
    EXPECT_EQ(sockets.startedSince(), 1);
    EXPECT_EQ(sockets.cleanedSince(), 0);
    EXPECT_EQ(host.stopQuestions, 0);
}

// Covers both signs and the lowest int, which an unsigned conversion or a negation would get
// wrong.
INSTANTIATE_TEST_SUITE_P(Codes, StartupFailure,
                         ::testing::Values(StartupCase{"positive", 10091, "WSAStartup failed: 10091\n"},
                                           StartupCase{"negative", -5, "WSAStartup failed: -5\n"},
                                           StartupCase{"lowest", -2147483647 - 1, "WSAStartup failed: -2147483648\n"}),
                         calderix::test::CaseName());

// A cancelled thread unwinds through Connect: the owners are released on the
// way, nothing is written for it, and the socket library is left as it is.
void* cancelledConnection(void*) {
    // host belongs to the thread, so it has to be prepared here and not in the test that starts
    // the thread.
    host = HostView{};
    host.stopCancels = true;
    calderix::sim::scriptNextConnection(scripted({Iteration{{dualSensorFrame()}, 0, {}}}));
    Connect("camera", "u", "p", onMap, onVideo, shouldStop);
    // Reached only if Connect returns; the test would then join with a null result instead of
    // PTHREAD_CANCELED.
    return nullptr;
}

TEST(Connect, AThreadCancelledInsideConnectUnwindsThroughIt) {
    calderix::test::startCapture();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, cancelledConnection, nullptr), 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    const std::string out = calderix::test::endCapture();
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // The frame is logged because the iteration runs before the question that cancels. The
    // deletion lines show that the owners were released during the unwinding, and no error text
    // follows them.
    EXPECT_EQ(out, kCreation +
                       "received video frame #1 buffSize: 32 type: BGRA recordTime: 7 ts: 1000002\n"
                       "  Got thermal raw data from left sensor \n4+3\n"
                       "  Got thermal raw data from right sensor \n2+2\n" +
                       kDeletion);
}

// Each line end flushes: from inside the host's video call, every line written
// before it can already be read at the other end of a pipe.
int logPipe = -1;
std::string readSoFar;
// Appends whatever the pipe holds at this moment. The read end is non-blocking, so an empty pipe
// makes read return -1 and ends the loop; a blocking read would hang inside the video callback, as
// the writer waits for that same callback.
void readThePipe() {
    char chunk[4096];
    for (ssize_t n; (n = read(logPipe, chunk, sizeof chunk)) > 0;) {
        readSoFar.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST(Log, EveryLineIsReadableAsSoonAsItIsWritten) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    logPipe = ends[0];
    readSoFar.clear();
    // Empties the stdio buffer first; text left over from before would otherwise go into the pipe
    // and spoil the comparison.
    std::fflush(stdout);
    const int savedStdout = dup(1);
    // Replaces descriptor 1 itself, so output is caught below the C and C++ streams. savedStdout
    // keeps the old target for the way back.
    dup2(ends[1], 1);

    host = HostView{};
    host.videoHook = readThePipe;
    calderix::sim::scriptNextConnection(scripted({Iteration{{dualSensorFrame()}, 0, {}}}));
    const std::int32_t result = Connect("camera", "u", "p", onMap, onVideo, shouldStop);
    // A copy of what the hook had read by the time of the video call, taken before the rest is
    // added to readSoFar.
    const std::string duringTheCall = readSoFar;

    // Must come before standard output is put back, so that anything still buffered goes into the
    // pipe and not to the real output.
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    readThePipe();
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(result, 0);
    // The frame's own lines are already there because the video callback comes after the logging
    // of the frame and its maps.
    EXPECT_EQ(duringTheCall, kCreation +
                                 "received video frame #1 buffSize: 32 type: BGRA recordTime: 7 ts: 1000002\n"
                                 "  Got thermal raw data from left sensor \n4+3\n"
                                 "  Got thermal raw data from right sensor \n2+2\n");
    EXPECT_EQ(readSoFar, duringTheCall + kDeletion);
}
#endif

// Digits grouped in threes with a comma, as some locales do.
class GroupedDigits : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ','; }
    // The group size is the character's value, hence "\3" and not "3". 1228800 becomes 1,228,800.
    std::string do_grouping() const override { return "\3"; }
};

// Never writes: a stream over it fails at once.
class RefusingBuffer : public std::streambuf {
protected:
    // The buffer has no room of its own, so each character written arrives here and is refused,
    // which sets badbit in the stream.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// What a C++ host does to std::cout stays out of the library's log and
// results. Each test leaves std::cout as it found it.
class HostStdout : public ::testing::Test {
protected:
    // Runs after the test body, when a RefusingBuffer declared there is already destroyed. The
    // exception mask goes first so that the later steps cannot throw, and the old buffer must be
    // back before imbue, which passes the locale on to the current buffer.
    void TearDown() override {
        std::cout.exceptions(std::ios::goodbit);
        std::cout.clear();
        std::cout.rdbuf(savedBuffer);
        std::cout.imbue(std::locale::classic());
        std::cout << std::dec << std::noshowbase;
    }

    // Numbers of four digits and more, some negative, so that grouping, hexadecimal output or a
    // base prefix would show in the log. The time stamp {1234, 567} appears as 1234 * 1000000 +
    // 567 = 1234000567.
    Outcome largeFrame() {
        FrameSpec frame = dualSensorFrame();
        frame.bufferSize = 1228800;
        frame.timestamp = {1234, 567};
        frame.recordTime = {-4321, 0};
        return connect(scripted({Iteration{{frame}, 0, {{-12345, "note"}}}}));
    }

    const std::string transcript = kCreation +
                                   "received video frame #1 buffSize: 1228800 type: BGRA recordTime: -4321 ts: 1234000567\n"
                                   "  Got thermal raw data from left sensor \n4+3\n"
                                   "  Got thermal raw data from right sensor \n2+2\n"
                                   "listener got message: -12345: note\n" +
                                   kDeletion;
    // Taken when the fixture is built, before the test body can exchange the buffer.
    std::streambuf* const savedBuffer = std::cout.rdbuf();
};

TEST_F(HostStdout, ItsBaseShowbaseAndLocaleLeaveTheNumbersPlain) {
    // If the log followed these settings, 1228800 would come out as 0x12c000.
    std::cout << std::hex << std::showbase;
    // The locale takes ownership of the facet and deletes it, so there is no matching delete.
    std::cout.imbue(std::locale(std::locale::classic(), new GroupedDigits));
    const Outcome run = largeFrame();
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(withoutMark(run.out), transcript);
}

TEST_F(HostStdout, AFailingStreamWithItsExceptionMaskSetChangesNoResult) {
    RefusingBuffer refusing;
    std::cout.rdbuf(&refusing);
    // From here on, a failed write through std::cout throws. The log must still come out whole and
    // the result stay 0.
    std::cout.exceptions(std::ios::badbit | std::ios::failbit);
    const Outcome run = largeFrame();
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(withoutMark(run.out), transcript);
}

// Sixteen connections at once write one log: every line in it is whole.
TEST(Log, LinesOfConcurrentConnectionsNeverMix) {
    constexpr int kThreads = 16;
    constexpr int kFrames = 40;
    calderix::test::startCapture();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            Iteration iteration;
            iteration.frames = std::vector<FrameSpec>(kFrames, dualSensorFrame());
            iteration.notifications = {{5, "hello"}};
            // The default stopAfter of 1 ends each connection after its one iteration, which holds
            // all 40 frames.
            host = HostView{};
            calderix::sim::scriptNextConnection(scripted({iteration}));
            Connect("camera", "u", "p", nullptr, nullptr, shouldStop);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string out = calderix::test::endCapture();

    // The complete lines other than the frame lines, without their ends; the two sensor lines end
    // in a space. Two lines run together match none of them.
    const std::set<std::string> fixed = {"Creating dummy SinkAudio", "Creating AuthorizationHandler",
                                         "Creating NotificationListener", "Deleting AuthorizationHandler",
                                         "Deleting dummy SinkAudio", "Deleting SinkVideo",
                                         "  Got thermal raw data from left sensor ",
                                         "  Got thermal raw data from right sensor ", "4+3", "2+2",
                                         "listener got message: 5: hello"};
    const std::string framePrefix = "received video frame #";
    const std::string frameSuffix = " buffSize: 32 type: BGRA recordTime: 7 ts: 1000002";
    int lines = 0;
    int frameLines = 0;
    int broken = 0;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) {
        ++lines;
        // A frame line is the prefix, digits, and the suffix, with nothing else. The size test
        // asks for at least one digit. For frame 12 the digits stand at 22 and 23, and the first
        // character that is no digit, at 24, must be where the suffix begins.
        const bool isFrame = line.size() > framePrefix.size() + frameSuffix.size() &&
                             line.compare(0, framePrefix.size(), framePrefix) == 0 &&
                             line.compare(line.size() - frameSuffix.size(), frameSuffix.size(), frameSuffix) == 0 &&
                             line.find_first_not_of("0123456789", framePrefix.size()) ==
                                 line.size() - frameSuffix.size();
        frameLines += isFrame ? 1 : 0;
        if (!isFrame && fixed.count(line) == 0) {
            ++broken;
            ADD_FAILURE() << "broken line: " << line;
            // Gives up at the sixth broken line to keep the report short; the counts below then
            // fail as well.
            if (broken > 5) {
                break;
            }
        }
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(frameLines, kThreads * kFrames);
    // A connection has 3 creation lines, 1 notification and 3 deletion lines, 7 together, and 5
    // lines per frame: its own and two for each sensor. With 40 frames that is 207, and 3312 for
    // 16 threads.
    EXPECT_EQ(lines, kThreads * (7 + 5 * kFrames));
    // std::getline also accepts a last line without an end, so the end is checked separately.
    EXPECT_EQ(out.back(), '\n');
}

// A connection's error text has no line end, and its own next text carries
// on from it, as ever; but the first line another connection writes after
// it starts on a line of its own.
TEST(Log, AnOpenLineIsContinuedOnlyByItsOwnConnection) {
    host = HostView{};
    // The exception from the video callback does not end the connection: its text is logged and
    // the second frame still arrives.
    host.videoHook = [] { throw std::runtime_error("host video failed"); };
    Script failing = scripted({Iteration{{FrameSpec{}}, 0, {}}, Iteration{{FrameSpec{}}, 0, {}}});
    failing.failAt = FailPoint::RunIteration;
    // One more than the two iterations with frames, so both callback failures are logged before
    // the client's own.
    failing.failIteration = 3;
    failing.failMessage = "camera gone";
    calderix::test::startCapture();
    calderix::sim::scriptNextConnection(failing);
    host.stopAfter = 5;
    EXPECT_EQ(Connect("camera", "u", "p", onMap, onVideo, shouldStop), 1);
    // Also removes the throwing hook and brings stopAfter back to 1 for the second connection.
    host = HostView{};
    calderix::sim::scriptNextConnection(scripted());
    EXPECT_EQ(Connect("camera", "u", "p", onMap, onVideo, shouldStop), 0);
    const std::string out = calderix::test::endCapture();
    const std::string frame = "received video frame #";
    const std::string line = " buffSize: 32 type: BGRA recordTime: 0 ts: 0\n";
    // Within the first connection, "host video failed" runs straight into the next frame line and
    // later into the deletion lines. The line end after "camera gone" is written only when the
    // second connection begins, although both run on the same thread.
    EXPECT_EQ(out, kCreation + frame + "1" + line + "host video failed" + frame + "2" + line + "host video failed" +
                       kDeletion + "camera gone\n" + kCreation + kDeletion);
}

TEST(Connect, SeveralConnectionsOnSeveralThreadsSeeOnlyTheirOwnFrames) {
    constexpr int kThreads = 4;
    constexpr int kIterations = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    calderix::test::startCapture();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            // A different width for each thread, from 10 to 13, so a frame delivered to the wrong
            // connection is recognised by its size.
            const auto width = static_cast<std::uint32_t>(10 + t);
            Iteration iteration;
            FrameSpec frame;
            frame.width = 10 + t;
            frame.left = SensorSpec{width, 3, true, {}};
            iteration.frames = {frame, frame};
            Script script = scripted(std::vector<Iteration>(kIterations, iteration));
            host = HostView{};
            // Lets all 20 iterations run. Each has two frames with only a left map, so 40 maps are
            // expected.
            host.stopAfter = kIterations;
            calderix::sim::scriptNextConnection(script);
            const std::int32_t result = Connect("camera", "u", "p", onMap, onVideo, shouldStop);
            const Record record = calderix::sim::lastRecord();
            const bool ok = result == 0 && host.mapWidths.size() == 2u * kIterations &&
                            std::all_of(host.mapWidths.begin(), host.mapWidths.end(),
                                        [width](std::uint32_t w) { return w == width; }) &&
                            host.videoWidth == width && record.framesDelivered == 2 * kIterations;
            // The threads only add to an atomic counter; the check itself is made on the main
            // thread after they are joined.
            if (!ok) {
                ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Ends the capture and drops the text, as only the frames matter here.
    calderix::test::endCapture();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Connect, TheLiveCameraDeliversPlausibleDualSensorFrames) {
    // An empty Script in place of scripted() brings in the simulator's live picture. Three
    // iterations give three frames, each with a left map of 336 by 252 and a right one of 160 by
    // 120.
    const Outcome run = connect(Script{}, 3);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(host.calls, "TTVTTVTTV");
    EXPECT_THAT(host.mapWidths, ElementsAre(336u, 160u, 336u, 160u, 336u, 160u));
    EXPECT_THAT(host.mapHeights, ElementsAre(252u, 120u, 252u, 120u, 252u, 120u));
    EXPECT_EQ(host.videoWidth, 640u);
    EXPECT_EQ(host.videoHeight, 480u);
    // The ranges are wide because the picture is generated; they catch values in another unit or
    // scale, such as kelvin.
    EXPECT_GT(host.minTemperature, 15.0f);
    EXPECT_LT(host.minTemperature, 25.0f);
    EXPECT_GT(host.maxTemperature, 40.0f);
    EXPECT_LT(host.maxTemperature, 120.0f);
    // 640 by 480 pixels at 4 bytes are 1228800.
    EXPECT_THAT(run.out, HasSubstr("buffSize: 1228800 type: BGRA"));
}

// The simulated camera's faults as Connect meets them: the reserved hosts
// and a plan in the environment give the results and the log that such
// faults give, on the virtual clock (live frames at 25 a second, so every
// 0.04 s of the plan is one frame).
struct NetworkFaultCase : calderix::test::NamedCase {
    const char* hostName;
    // The fault plan the simulator reads from its environment variable; without a value the host
    // name alone decides the behaviour.
    std::optional<std::string> plan;  // CALDERIX_SIM_FAULTS
    int stopAfter;
    std::int32_t result;
    std::string log;  // each time stamp written as T, the socket clean-up left out
};

class NetworkFault : public ::testing::TestWithParam<NetworkFaultCase> {
protected:
    // The simulator remembers cameras between connections, so both the clock and that memory are
    // set up anew before a test and put back after it. Otherwise a restart begun in one case could
    // refuse the connection of the next.
    void SetUp() override {
        calderix::sim::useVirtualClock(true);
        calderix::sim::forgetCameras();
    }
    void TearDown() override {
        calderix::sim::forgetCameras();
        calderix::sim::useVirtualClock(false);
    }
};

TEST_P(NetworkFault, GivesConnectTheResultAndLogOfThatFault) {
    const NetworkFaultCase& c = GetParam();
    // Has to stand before the connection, and stays in place until the end of the test.
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, c.plan);
    const Outcome run = connect(Script{}, c.stopAfter, c.hostName, "admin", "secret");
    EXPECT_EQ(run.result, c.result);
    // Only the time stamps are replaced, as they depend on the clock; frame numbers and record
    // times are still compared.
    EXPECT_EQ(std::regex_replace(withoutMark(run.out), std::regex(" ts: [0-9]+\n"), " ts: T\n"), c.log);
}

const std::string kAnnouncement =
    "listener got message: 0: Calderix simulated camera: the frames are synthetic, no real camera is connected\n";

// The log of the frames from first to last, both included, five lines each. The record time of a
// live frame equals its number.
std::string liveFrames(int first, int last) {
    std::string lines;
    for (int number = first; number <= last; ++number) {
        lines += "received video frame #" + std::to_string(number) + " buffSize: 1228800 type: BGRA recordTime: " +
                 std::to_string(number) +
                 " ts: T\n"
                 "  Got thermal raw data from left sensor \n"
                 "336+252\n"
                 "  Got thermal raw data from right sensor \n"
                 "160+120\n";
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkFault,
    ::testing::Values(
        NetworkFaultCase{{"ordinaryHost"}, "camera.local", std::nullopt, 2, 0,
                         kCreation + kAnnouncement + liveFrames(1, 2) + kDeletion},
        NetworkFaultCase{{"rejectHost"}, "reject.invalid", std::nullopt, 3, 0,
                         kCreation + "Authentication failed\n" + kAnnouncement + kDeletion},
        NetworkFaultCase{{"failHost"}, "fail.invalid", std::nullopt, 10, 1,
                         kCreation + kAnnouncement + liveFrames(1, 3) + kDeletion +
                             "simulated fault drop#3 of fail.invalid: the connection dropped"},
        NetworkFaultCase{{"silentHost"}, "silent.invalid", std::nullopt, 3, 0, kCreation + kAnnouncement + kDeletion},
        NetworkFaultCase{{"abortHost"}, "abort.invalid", std::nullopt, 6, 0,
                         kCreation + kAnnouncement + liveFrames(1, 3) + "Connection aborted\n" + kDeletion},
        NetworkFaultCase{{"refuseHost"}, "refuse.invalid", std::nullopt, 3, 1,
                         kCreation + kDeletion +
                             "simulated fault refuse@0+inf of refuse.invalid: the camera refuses connections while "
                             "it restarts"},
        NetworkFaultCase{{"lateHost"}, "late.invalid", std::nullopt, 2, 0,
                         kCreation + kAnnouncement + liveFrames(1, 2) + kDeletion},
        NetworkFaultCase{{"drop"}, "camera.local", "drop@0.08", 10, 1,
                         kCreation + kAnnouncement + liveFrames(1, 2) + kDeletion +
                             "simulated fault drop@0.08: the connection dropped"},
        NetworkFaultCase{{"abort"}, "camera.local", "abort#1", 3, 0,
                         kCreation + kAnnouncement + liveFrames(1, 1) + "Connection aborted\n" + kDeletion},
        NetworkFaultCase{{"stall"}, "camera.local", "stall@0.04+0.08", 5, 0,
                         kCreation + kAnnouncement + liveFrames(1, 3) + kDeletion},
        NetworkFaultCase{{"login"}, "camera.local", "login@0.04", 4, 0,
                         kCreation + kAnnouncement + liveFrames(1, 1) + "Authentication failed\n" + kDeletion},
        NetworkFaultCase{{"refuse"}, "camera.local", "refuse@0.04+3", 4, 1,
                         kCreation + kAnnouncement + liveFrames(1, 1) + kDeletion +
                             "simulated fault refuse@0.04+3: the camera restarts, the connection dropped"},
        NetworkFaultCase{{"malformed"}, "camera.local", "drop/4,stall@10", 3, 1,
                         kCreation + kDeletion +
                             "CALDERIX_SIM_FAULTS: \"stall@10\": a stall needs a duration (stall@10+D)"}),
    calderix::test::CaseName());

// A restart refuses the reconnections until it ends, on the host's clock.
TEST_F(NetworkFault, AReconnectionDuringARestartIsRefusedUntilItEnds) {
    const calderix::test::ScopedEnvironment plan(calderix::sim::kFaultsVariable, "refuse@0.04+3");
    // The restart begins at 0.04 s, so this connection gets one frame and is then dropped; that
    // also leaves the camera in its restart for the next one.
    EXPECT_EQ(connect(Script{}, 4, "camera.local").result, 1);
    // The clock still stands within the 3 seconds, so there is neither an announcement nor a
    // frame, and the text speaks of refused connections rather than a dropped one.
    const Outcome refused = connect(Script{}, 4, "camera.local");
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(withoutMark(refused.out),
              kCreation + kDeletion + "simulated fault refuse@0.04+3: the camera refuses connections while it restarts");
    // Moves the virtual clock past the end of the restart without any real waiting.
    calderix::sim::advanceClock(3);
    // The plan is still set, but its one restart is over and does not start again; the frame
    // numbers begin at 1 for the new connection.
    const Outcome back = connect(Script{}, 2, "camera.local");
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(std::regex_replace(back.out, std::regex(" ts: [0-9]+\n"), " ts: T\n"),
              kCreation + kAnnouncement + liveFrames(1, 2) + kDeletion);
}

}  // namespace
