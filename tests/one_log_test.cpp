// Both libraries in one process share one log: Connect (Calderix) and
// calderix_run (CalderixStream) write standard output as one writer, so a
// line one of them leaves open is ended before the other's next line, and no
// line end is written that neither meant.
#include "calderix.h"
#include "calderix_stream.h"
#include "simulator/sim_control.h"
#include "test_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using calderix::sim::FailPoint;
using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::Script;

// One frame without sensors, then the end: by the host's stop, or by the
// client's error with `failure` as its text.
Script oneFrame(const char* failure) {
    Script script;
    script.scripted = true;
    script.iterations = {Iteration{{FrameSpec{}}, 0, {}}};
    if (failure != nullptr) {
        script.failAt = FailPoint::RunIteration;
        script.failMessage = failure;
    }
    return script;
}

bool stopAtOnce() {
    return true;
}

bool stopAtOnceWithContext(void*) {
    return true;
}

std::int32_t viaConnect(const char* failure) {
    calderix::sim::scriptNextConnection(oneFrame(failure));
    return Connect("camera", "u", "p", nullptr, nullptr, stopAtOnce);
}

std::int32_t viaRun(const char* failure) {
    calderix::sim::scriptNextConnection(oneFrame(failure));
    CalderixHandlers handlers{};
    handlers.size = sizeof handlers;
    handlers.shouldStop = stopAtOnceWithContext;
    handlers.log = CALDERIX_LOG_STDOUT;
    return calderix_run("camera", "u", "p", &handlers, nullptr);
}

// What one connection of either library writes for the script: one that
// ends normally, and one that fails before its frame (its failure text, with
// no line end, follows).
const char* const kTranscript =
    "Creating dummy SinkAudio\n"
    "Creating AuthorizationHandler\n"
    "Creating NotificationListener\n"
    "received video frame #1 buffSize: 32 type: BGRA recordTime: 0 ts: 0\n"
    "Deleting AuthorizationHandler\n"
    "Deleting dummy SinkAudio\n"
    "Deleting SinkVideo\n";
const char* const kFailedTranscript =
    "Creating dummy SinkAudio\n"
    "Creating AuthorizationHandler\n"
    "Creating NotificationListener\n"
    "Deleting AuthorizationHandler\n"
    "Deleting dummy SinkAudio\n"
    "Deleting SinkVideo\n";

struct Step {
    bool connect;            // Connect, else calderix_run
    const char* failure;     // null: a normal end
};

struct SequenceCase : calderix::test::NamedCase {
    std::vector<Step> steps;
};

class OneLog : public ::testing::TestWithParam<SequenceCase> {};

// Each connection starts on a line of its own after another's failure, and
// every line end is one a connection wrote: the output is the connections'
// transcripts, each failure text ended by the next connection's first line.
TEST_P(OneLog, EndsAFailureTextBeforeTheOtherLibrarysLineAndAddsNoEmptyLine) {
    ::testing::internal::CaptureStdout();
    for (const Step& step : GetParam().steps) {
        const std::int32_t result = step.connect ? viaConnect(step.failure) : viaRun(step.failure);
        EXPECT_EQ(result, step.failure != nullptr ? 1 : 0);
    }
    // A line end that ends the last failure text: the next test's output
    // would start with it otherwise.
    viaConnect(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!out.empty() && out.front() == '\n') {
        out.erase(0, 1);
    }
    // Each failure text but at the end is followed by the line end that the
    // next connection writes before its first line.
    std::string withEnds;
    for (const Step& step : GetParam().steps) {
        withEnds += step.failure != nullptr ? kFailedTranscript : kTranscript;
        if (step.failure != nullptr) {
            withEnds += step.failure;
            withEnds += '\n';
        }
    }
    withEnds += kTranscript;
    EXPECT_EQ(out, withEnds);
    EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, OneLog,
    ::testing::Values(
        SequenceCase{"connectFailsThenRun", {{true, "simulated failure"}, {false, nullptr}}},
        SequenceCase{"runFailsThenConnect", {{false, "camera gone"}, {true, nullptr}}},
        SequenceCase{"connectFailsThenConnect", {{true, "simulated failure"}, {true, nullptr}}},
        SequenceCase{"runFailsThenRun", {{false, "camera gone"}, {false, nullptr}}},
        SequenceCase{"eachFailsInTurn",
                     {{true, "first"}, {false, "second"}, {true, "third"}, {false, nullptr}, {true, nullptr}}}),
    calderix::test::CaseName());

// Connections of both libraries on several threads at once, half of them
// failing: every line is a whole line of one of them or a whole failure
// text, and none is empty.
TEST(OneLogUnderConcurrency, EveryLineIsWholeAndNoneIsEmpty) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < kRounds; ++round) {
                const bool fails = (round + t) % 2 == 0;
                const char* const failure = fails ? (t % 2 == 0 ? "connect failed" : "run failed") : nullptr;
                if (t % 2 == 0) {
                    viaConnect(failure);
                } else {
                    viaRun(failure);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    viaConnect(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!out.empty() && out.front() == '\n') {
        out.erase(0, 1);
    }

    std::map<std::string, int> expected;
    constexpr int kFailures = kThreads * kRounds / 2;
    for (const auto& [text, count] : {std::pair<const char*, int>{kTranscript, kThreads * kRounds - kFailures + 1},
                                      std::pair<const char*, int>{kFailedTranscript, kFailures}}) {
        std::istringstream transcript(text);
        for (std::string line; std::getline(transcript, line);) {
            expected[line] += count;
        }
    }
    expected["connect failed"] = kThreads / 2 * kRounds / 2;
    expected["run failed"] = kThreads / 2 * kRounds / 2;
    std::map<std::string, int> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        ++seen[line];
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace
