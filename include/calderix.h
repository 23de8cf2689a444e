/*
 * Calderix: live video frames and absolute temperature maps from a network
 * thermal camera, through one C function.
 *
 * Contract
 *  - Connect runs the whole connection on the calling thread and returns only
 *    when shouldStop answers true (result 0), or when the connection
 *    fails (result 1). Invalid arguments and a socket library that did not
 *    start are reported by one line on standard output; an error that ended
 *    the connection by its text, written with no line end. A login that the
 *    camera rejects is not a failure of the connection: the line
 *    "Authentication failed", no frames, and the result 0 once shouldStop
 *    answers true.
 *  - onTemperatureMap and onVideoFrame are called from inside Connect, on the
 *    thread the camera client uses (the calling thread with the bundled
 *    client), never two at once for one connection, and never after Connect
 *    has returned. Per video frame: zero, one or two temperature maps (left
 *    sensor before right), then exactly one video frame.
 *  - A temperature map is width * height floats, row after row (column x of
 *    row y at index y * width + x): absolute temperatures as the camera SDK's
 *    conversion gives them (degrees Celsius with the simulated camera; the
 *    vendor's SDK states its own unit). The array belongs to
 *    Calderix and is overwritten by the next map: copy what you keep before
 *    the callback returns.
 *  - A video frame's pixels (4 bytes per pixel, BGRA, unless the camera sends
 *    YUV) belong to the frame, which is destroyed right after the callback
 *    returns: copy what you keep.
 *  - host, user, password and shouldStop must not be NULL; either frame
 *    callback may be NULL and is then never called.
 *  - Several cameras: call Connect once per camera, each on its own thread.
 *    Progress is written as text lines on standard output.
 */
#ifndef CALDERIX_H
#define CALDERIX_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(CALDERIX_BUILDING)
#    define CALDERIX_API __declspec(dllexport)
#  else
#    define CALDERIX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define CALDERIX_API __attribute__((visibility("default")))
#else
#  define CALDERIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TemperatureMapCallback)(const float* temperatures, uint32_t width, uint32_t height);
typedef void (*VideoFrameCallback)(const unsigned char* pixels, uint32_t width, uint32_t height);
/* Asked after every pass of the connection loop; true ends the connection. */
typedef bool (*StopRequestedCallback)(void);

/*
 * Connects to the camera at `host` (a host name or address, optionally with
 * ":port"; inserted unchanged into http://<host>/control/eventstream.jpg, cut
 * at 255 characters) and delivers its frames until shouldStop answers true.
 * Returns 0 after a normal end and 1 on failure.
 */
CALDERIX_API int32_t Connect(const char* host, const char* user, const char* password,
                             TemperatureMapCallback onTemperatureMap,
                             VideoFrameCallback onVideoFrame, StopRequestedCallback shouldStop);

#ifdef __cplusplus
}
#endif

#endif
