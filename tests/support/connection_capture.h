// Runs one connection against the scripted simulated camera on this thread
// and keeps what it wrote to standard output.
#ifndef CALDERIX_TESTS_SUPPORT_CONNECTION_CAPTURE_H
#define CALDERIX_TESTS_SUPPORT_CONNECTION_CAPTURE_H

#include "simulator/sim_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace calderix {
namespace test {

struct Connection {
    std::int32_t result;
    std::string out;
    sim::Record record;
};

// Captures standard output around connections. A connection whose last
// text has no line end (the text of the error that ended it) leaves the line
// open, and the next connection to write starts a new line first: that
// line end belongs to the capture after, and is checked and taken off here,
// so that each capture holds one connection's output exactly.
inline bool& lineLeftOpen() {
    static bool open = false;
    return open;
}

inline void startCapture() {
    ::testing::internal::CaptureStdout();
}

inline std::string endCapture() {
    std::string out = ::testing::internal::GetCapturedStdout();
    if (lineLeftOpen() && !out.empty()) {
        EXPECT_EQ(out.front(), '\n') << "a line left open was continued: " << out;
        out.erase(0, 1);
    }
    if (!out.empty()) {
        lineLeftOpen() = out.back() != '\n';
    }
    return out;
}

// The scripted camera: exactly `iterations`, delivered without waiting.
inline sim::Script scripted(std::vector<sim::Iteration> iterations = {}) {
    sim::Script script;
    script.scripted = true;
    script.iterations = std::move(iterations);
    return script;
}

// `connect` calls Connect (and whatever a test wraps around it) and returns
// its result.
template <typename Call>
Connection captureConnection(sim::Script script, Call&& connect) {
    sim::scriptNextConnection(std::move(script));
    startCapture();
    const std::int32_t result = connect();
    std::string out = endCapture();
    return {result, std::move(out), sim::lastRecord()};
}

}  // namespace test
}  // namespace calderix

#endif
