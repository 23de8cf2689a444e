// The texts of every code the library returns, in one table: the polling
// API's statuses and calderix_run's results. Where a result means what a
// status means (a rejected login, an invalid argument), both name one row.
#include "calderix.h"
#include "calderix_stream.h"

#include <cstdint>

namespace {

// Lets calderix_run_result_text explain what Connect returned as well, without rows of its own for
// Connect's results.
static_assert(CALDERIX_RESULT_OK == CALDERIX_RUN_OK && CALDERIX_RESULT_FAILED == CALDERIX_RUN_FAILED,
              "Connect's results are calderix_run's first two");

// One text with the number it has in each of the two sets of codes. A -1 marks a set in which the
// text has no number.
struct Code {
    std::int32_t status;  // CALDERIX_STREAM_..., or -1
    std::int32_t result;  // CALDERIX_RUN_..., or -1
    const char* text;
};

// Each lookup searches its own column from the top and takes the first match, so within a column a
// number should stand once; a second row with it would never be reached. Across the columns the
// same number may carry different meanings, which is why a status must not be looked up as a
// result.
constexpr Code kCodes[] = {
    {CALDERIX_STREAM_OK, -1, "done: the call succeeded (a read: a frame or an event was copied)"},
    {-1, CALDERIX_RUN_OK, "the connection ended as asked"},
    {CALDERIX_STREAM_TIMEOUT, -1, "no new frame (or event) came in the time given"},
    {CALDERIX_STREAM_BUFFER_TOO_SMALL, -1, "a buffer is too small for the frame; the sizes say what it needs"},
    {CALDERIX_STREAM_ENDED, -1, "the connection has ended"},
    {-1, CALDERIX_RUN_FAILED, "an error ended the connection"},
    {CALDERIX_STREAM_CLOSED, -1, "the stream was closed"},
    {CALDERIX_STREAM_INVALID_ARGUMENT, CALDERIX_RUN_INVALID_ARGUMENT, "an argument is null or invalid"},
    {CALDERIX_STREAM_NO_MEMORY, -1, "memory ran out"},
    {CALDERIX_STREAM_NO_THREAD, -1, "the stream's thread could not be started"},
    {CALDERIX_STREAM_TOO_MANY, -1, "too many streams are open (no longer returned: streams are limited by memory only)"},
    {CALDERIX_STREAM_INVALID_HANDLE, -1, "the handle is not an open stream"},
    {CALDERIX_STREAM_AUTHENTICATION_FAILED, CALDERIX_RUN_AUTHENTICATION_FAILED, "the camera rejected the login"},
    // calderix_run refuses its regions and alarm rules with the same numbers.
    {CALDERIX_STREAM_REGION_NO_POINTS, CALDERIX_STREAM_REGION_NO_POINTS, "a region has no points"},
    {CALDERIX_STREAM_REGION_NOT_FINITE, CALDERIX_STREAM_REGION_NOT_FINITE,
     "a region's coordinate is not a finite number within +-1048576"},
    {CALDERIX_STREAM_REGION_CROSSING, CALDERIX_STREAM_REGION_CROSSING, "a polygon's sides cross or touch each other"},
    {CALDERIX_STREAM_REGION_BAD_SIZE, CALDERIX_STREAM_REGION_BAD_SIZE, "a box's width or height is not above 0"},
    {CALDERIX_STREAM_REGION_BAD_SHAPE, CALDERIX_STREAM_REGION_BAD_SHAPE,
     "a region's kind or sensor is unknown, or its number of values does not fit its kind"},
    {CALDERIX_STREAM_ALARM_NO_REGION, CALDERIX_STREAM_ALARM_NO_REGION, "an alarm rule names a region that is not set"},
    {CALDERIX_STREAM_ALARM_BAD_RULE, CALDERIX_STREAM_ALARM_BAD_RULE,
     "an alarm rule's statistic or condition is unknown, or its limit, window, delay or hysteresis is out of range"},
    {CALDERIX_STREAM_ALARM_NOT_WAITING, -1, "the alarm waits for no acknowledgement"},
};

}  // namespace

extern "C" {

// Returns a literal for every input, never null; the caller must not free it.
const char* calderix_stream_status_text(int32_t status) {
    for (const Code& code : kCodes) {
        // The test for a negative status keeps the -1 marker from matching. Without it, a status
        // of -1 would find the second row and read "the connection ended as asked".
        if (code.status == status && status >= 0) {
            return code.text;
        }
    }
    return "unknown status";
}

const char* calderix_run_result_text(int32_t result) {
    for (const Code& code : kCodes) {
        // The same guard for the other column: a result of -1 would otherwise match the first row,
        // whose text is about a status.
        if (code.result == result && result >= 0) {
            return code.text;
        }
    }
    return "unknown result";
}

}  // extern "C"
