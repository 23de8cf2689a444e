// Fault sweeps through Connect: every allocation made during a connection
// fails in turn, and the host's own functions throw. Every run must end with
// the result 1, the socket library started and cleaned up once each, and
// every object destroyed (LeakSanitizer and valgrind check the memory).
//
// The allocation sweep replaces the global operator new (counting_new.cpp),
// which reaches into the shared libraries on ELF systems only, so this
// program is not built for Windows.
#include "calderix.h"
#include "calderix_stream.h"
#include "platform/socket_posix.h"
#include "connection_capture.h"
#include "counting_new.h"
#include "simulator/sim_control.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using calderix::sim::FrameSpec;
using calderix::sim::Iteration;
using calderix::sim::Script;
using calderix::sim::SensorSpec;

std::function<void()> mapFault;
std::function<void()> videoFault;
int stopQuestions = 0;
int stopFault = 0;  // 1: a standard exception, 2: std::bad_alloc, 3: another type

void onMap(const float*, std::uint32_t, std::uint32_t) {
    if (mapFault) {
        mapFault();
    }
}
void onVideo(const unsigned char*, std::uint32_t, std::uint32_t) {
    if (videoFault) {
        videoFault();
    }
}
bool shouldStop() {
    ++stopQuestions;
    if (stopFault == 1) {
        throw std::runtime_error("stop failed");
    }
    if (stopFault == 2) {
        throw std::bad_alloc();
    }
    if (stopFault == 3) {
        throw 7;
    }
    return stopQuestions >= 2;
}

Script busyScript() {
    FrameSpec frame;
    frame.left = SensorSpec{8, 6, true, {}};
    frame.right = SensorSpec{4, 3, true, {}};
    Iteration iteration;
    iteration.frames = {frame, frame};
    iteration.audioFrames = 2;
    iteration.notifications = {{1, "note"}};
    Script script;
    script.scripted = true;
    script.iterations = {iteration, iteration};
    return script;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct Outcome {
    std::int32_t result;
    std::string out;
    int startups;
    int cleanups;
    long allocations;
};

Outcome connectOnce(long failAllocation) {
    stopQuestions = 0;
    const int startups = calderix::sockets_stub::startupCount();
    const int cleanups = calderix::sockets_stub::cleanupCount();
    long allocations = 0;
    calderix::test::Connection run = calderix::test::captureConnection(busyScript(), [&] {
        calderix::counting_new::start(failAllocation);
        const std::int32_t result = Connect("camera", "operator", "secret", onMap, onVideo, shouldStop);
        allocations = calderix::counting_new::stop();
        return result;
    });
    return {run.result, std::move(run.out), calderix::sockets_stub::startupCount() - startups,
            calderix::sockets_stub::cleanupCount() - cleanups, allocations};
}

// The lifecycle lines in order: A and H for the creation of the audio sink
// and the authorization handler, h, a and v for the deletion of the handler,
// the audio sink and the video sink.
std::string lifecycle(const std::string& out) {
    static const std::vector<std::pair<std::string, char>> kLines = {
        {"Creating dummy SinkAudio\n", 'A'}, {"Creating AuthorizationHandler\n", 'H'},
        {"Deleting AuthorizationHandler\n", 'h'}, {"Deleting dummy SinkAudio\n", 'a'},
        {"Deleting SinkVideo\n", 'v'}};
    std::string events;
    for (std::size_t at = 0; at < out.size();) {
        bool matched = false;
        for (const auto& line : kLines) {
            if (out.compare(at, line.first.size(), line.first) == 0) {
                events += line.second;
                at += line.first.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            ++at;
        }
    }
    return events;
}

// Each object that announces its creation also announces its deletion, and
// the deletions come in the reverse order of the creations, the video sink
// (created first, silently) last.
void expectEverythingReleased(const std::string& out, const std::string& context) {
    const std::string events = lifecycle(out);
    std::string creations;
    std::string deletions;
    for (const char event : events) {
        (event >= 'A' && event <= 'Z' ? creations : deletions) += event;
    }
    std::string expected(creations.rbegin(), creations.rend());
    for (char& event : expected) {
        event = static_cast<char>(event - 'A' + 'a');
    }
    if (!deletions.empty() && deletions.back() == 'v') {
        expected += 'v';
    }
    EXPECT_EQ(events, creations + expected) << context;

    EXPECT_EQ(count(out, "Creating dummy SinkAudio"), count(out, "Deleting dummy SinkAudio")) << context;
    EXPECT_EQ(count(out, "Creating AuthorizationHandler"), count(out, "Deleting AuthorizationHandler")) << context;
    EXPECT_LE(count(out, "Deleting SinkVideo"), 1) << context;
    const calderix::sim::Record record = calderix::sim::lastRecord();
    EXPECT_EQ(record.framesDestroyed, record.framesDelivered) << context;
    EXPECT_EQ(record.audioDestroyed, record.audioDelivered) << context;
}

TEST(FaultSweep, EveryAllocationOfAConnectionFailingInTurn) {
    // The simulated camera makes its table entry for this thread once, at
    // the thread's first connection: that allocation is not the
    // connection's own.
    connectOnce(0);
    const Outcome clean = connectOnce(0);
    ASSERT_EQ(clean.result, 0);
    const long total = clean.allocations;
    ASSERT_GT(total, 10);

    for (long n = 1; n <= total; ++n) {
        const Outcome run = connectOnce(n);
        const std::string context = "allocation " + std::to_string(n) + " of " + std::to_string(total);
        EXPECT_EQ(run.result, 1) << context;
        EXPECT_EQ(run.startups, 1) << context;
        EXPECT_EQ(run.cleanups, 1) << context;
        EXPECT_NE(run.out.find(std::bad_alloc().what()), std::string::npos) << context;
        expectEverythingReleased(run.out, context);
    }
}

// calderix_run with a region and an alarm rule: each of its allocations
// failing in turn, those of reading the measurements included, gives the
// end event once and last, with the run's result. Memory that runs out
// while a frame is measured loses that frame, as the video function's
// exceptions do, and the run goes on; anywhere else the run fails.
struct RunOutcome {
    std::int32_t result;
    std::vector<std::int64_t> events;  // each event's kind, then its number
    std::string endText;               // the end event's text
    long allocations;
};

struct RunEvents {
    std::vector<std::int64_t> events;
    char endText[64] = "";
};

void recordEvent(void* context, const CalderixEvent* event) {
    auto& run = *static_cast<RunEvents*>(context);
    run.events.push_back(event->kind);
    run.events.push_back(event->number);
    if (event->kind == CALDERIX_EVENT_ENDED) {
        std::snprintf(run.endText, sizeof run.endText, "%s", event->text);
    }
}

bool stopAtOnce(void*) {
    return true;
}

RunOutcome runOnce(long failAllocation) {
    static const std::int32_t kinds[] = {CALDERIX_REGION_BOX};
    static const std::int32_t sensors[] = {CALDERIX_SENSOR_LEFT};
    static const std::uint32_t counts[] = {4};
    static const double values[] = {0, 0, 4, 3};
    static const std::uint32_t regions[] = {0};
    static const std::int32_t statistics[] = {CALDERIX_REGION_MAX};
    static const std::int32_t conditions[] = {CALDERIX_ALARM_ABOVE};
    static const double limits[] = {50};
    static const double zero[] = {0};
    CalderixMeasurements measurements{};
    measurements.size = sizeof measurements;
    measurements.regionCount = 1;
    measurements.regionKinds = kinds;
    measurements.regionSensors = sensors;
    measurements.regionValueCounts = counts;
    measurements.regionValues = values;
    measurements.alarmCount = 1;
    measurements.alarmRegions = regions;
    measurements.alarmStatistics = statistics;
    measurements.alarmConditions = conditions;
    measurements.alarmLimits = limits;
    measurements.alarmWindows = zero;
    measurements.alarmDelays = zero;
    measurements.alarmHysteresis = zero;
    CalderixHandlers handlers{};
    handlers.size = sizeof handlers;
    handlers.onEvent = recordEvent;
    handlers.shouldStop = stopAtOnce;
    handlers.log = CALDERIX_LOG_NONE;
    handlers.measurements = &measurements;
    RunEvents run;
    run.events.reserve(64);  // the host's own allocations stay out of the count
    calderix::sim::scriptNextConnectionTo("swept-run", busyScript());
    calderix::counting_new::start(failAllocation);
    const std::int32_t result = calderix_run("swept-run", "operator", "secret", &handlers, &run);
    const long allocations = calderix::counting_new::stop();
    return {result, std::move(run.events), run.endText, allocations};
}

TEST(FaultSweep, EveryAllocationOfAMeasuredRunFailingInTurnEndsIt) {
    runOnce(0);
    const RunOutcome clean = runOnce(0);
    ASSERT_EQ(clean.result, CALDERIX_RUN_OK);
    ASSERT_GE(clean.events.size(), 2u);
    ASSERT_EQ(clean.events[clean.events.size() - 2], CALDERIX_EVENT_ENDED);
    ASSERT_GT(clean.allocations, 5);

    for (long n = 1; n <= clean.allocations; ++n) {
        const RunOutcome run = runOnce(n);
        const std::string context = "allocation " + std::to_string(n) + " of " + std::to_string(clean.allocations);
        EXPECT_TRUE(run.result == CALDERIX_RUN_FAILED || run.result == CALDERIX_RUN_OK) << context;
        int ends = 0;
        for (std::size_t i = 0; i < run.events.size(); i += 2) {
            ends += run.events[i] == CALDERIX_EVENT_ENDED ? 1 : 0;
        }
        EXPECT_EQ(ends, 1) << context;
        ASSERT_GE(run.events.size(), 2u) << context;
        EXPECT_EQ(run.events[run.events.size() - 2], CALDERIX_EVENT_ENDED) << context;
        EXPECT_EQ(run.events.back(), run.result) << context;
        // A failed run says why; one that went on ended normally.
        EXPECT_EQ(run.endText.empty(), run.result == CALDERIX_RUN_OK) << context << ": " << run.endText;
    }
}

struct HostFault : calderix::test::NamedCase {
    bool inMap;
    bool standard;
    std::string text;
};

class HostFaults : public ::testing::TestWithParam<HostFault> {};

// A throwing temperature-map function ends the connection; a throwing video
// function is caught by the sink when the exception is a standard one.
TEST_P(HostFaults, EndTheConnectionCleanly) {
    const HostFault& c = GetParam();
    const auto fault = [standard = c.standard] {
        if (standard) {
            throw std::runtime_error("host failed");
        }
        throw 42;
    };
    (c.inMap ? mapFault : videoFault) = fault;
    const Outcome run = connectOnce(0);
    mapFault = nullptr;
    videoFault = nullptr;
    const bool caughtBySink = !c.inMap && c.standard;
    EXPECT_EQ(run.result, caughtBySink ? 0 : 1);
    EXPECT_EQ(run.startups, 1);
    EXPECT_EQ(run.cleanups, 1);
    EXPECT_NE(run.out.find(c.text), std::string::npos);
    expectEverythingReleased(run.out, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, HostFaults,
    ::testing::Values(HostFault{"mapStandard", true, true, "host failed"},
                      HostFault{"mapOther", true, false, "connection ended by an unknown exception"},
                      HostFault{"videoStandard", false, true, "host failedreceived video frame #2"},
                      HostFault{"videoOther", false, false, "connection ended by an unknown exception"}),
    calderix::test::CaseName());

class StopFaults : public ::testing::TestWithParam<int> {};

// The host's stop function throwing each kind of exception.
TEST_P(StopFaults, EndTheConnectionCleanly) {
    stopFault = GetParam();
    const Outcome run = connectOnce(0);
    stopFault = 0;
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.startups, 1);
    EXPECT_EQ(run.cleanups, 1);
    EXPECT_NE(run.out.find(GetParam() == 1   ? "stop failed"
                           : GetParam() == 2 ? std::bad_alloc().what()
                                             : "connection ended by an unknown exception"),
              std::string::npos);
    expectEverythingReleased(run.out, "shouldStop");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StopFaults, ::testing::Values(1, 2, 3));

}  // namespace
