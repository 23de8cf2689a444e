// Runs one connection against the scripted simulated camera on this thread
// and keeps what it wrote to standard output.
#ifndef CALDERIX_TESTS_SUPPORT_CONNECTION_CAPTURE_H
#define CALDERIX_TESTS_SUPPORT_CONNECTION_CAPTURE_H

#include "simulator/sim_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace calderix {
namespace test {

struct Connection {
    std::int32_t result;
    std::string out;
    sim::Record record;
};

// `connect` calls Connect (and whatever a test wraps around it) and returns
// its result.
template <typename Call>
Connection captureConnection(sim::Script script, Call&& connect) {
    sim::scriptNextConnection(std::move(script));
    ::testing::internal::CaptureStdout();
    const std::int32_t result = connect();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {result, std::move(out), sim::lastRecord()};
}

}  // namespace test
}  // namespace calderix

#endif
