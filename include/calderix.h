/*
 * Calderix: live video frames and absolute temperature maps from a network
 * thermal camera, through one C function.
 *
 * A host calls Connect with the camera's address, the credentials and three
 * functions of its own; Connect runs the connection on the calling thread and
 * calls the host for every temperature map and video frame until the host's
 * stop function answers true. The header is plain C (C99), so hosts in C,
 * C++, C#, Python and other languages can use it.
 */
#ifndef CALDERIX_H
#define CALDERIX_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/*
 * The version of Calderix this header belongs to. The build takes the
 * project's version from here.
 */
#define CALDERIX_VERSION_MAJOR 0
#define CALDERIX_VERSION_MINOR 1
#define CALDERIX_VERSION_PATCH 0

/* Connect's result after a normal end: shouldStop answered true. */
#define CALDERIX_RESULT_OK 0
/* Connect's result when the connection failed (see Connect). */
#define CALDERIX_RESULT_FAILED 1

/* Define CALDERIX_BARE_DECLARATIONS before including this header for
 * declarations without the platform's export decoration, for tools that
 * read declarations rather than compile them (cffi's cdef after cpp -P,
 * other binding generators); a program compiled against the library leaves
 * it undefined. */
#if defined(CALDERIX_BARE_DECLARATIONS)
#  define CALDERIX_API
#elif defined(_WIN32)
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

/*
 * Receives one temperature map.
 *
 * temperatures  width * height floats, row after row: column x of row y is
 *               temperatures[y * width + x]. Absolute temperatures as the
 *               camera SDK's conversion gives them (degrees Celsius with the
 *               simulated camera; the vendor's SDK states its own unit).
 * width, height the map's size in pixels.
 *
 * Lifetime: the array is Calderix's; the next map overwrites it (and a
 *   larger map may move it), so it is valid only until the function
 *   returns. Copy what you keep. A host that needs a frame's maps together,
 *   each labelled by its sensor, uses calderix_run (calderix_stream.h).
 * Thread: called inside Connect, on the camera client's thread (the thread
 *   that called Connect with the simulated camera), never two at once for one
 *   connection. Per video frame: zero, one or two maps (left sensor before
 *   right), then the frame's VideoFrameCallback.
 * A C++ exception thrown here ends the connection: Connect returns 1.
 */
typedef void (*TemperatureMapCallback)(const float* temperatures, uint32_t width, uint32_t height);

/*
 * Receives one video frame.
 *
 * pixels        the frame's pixels, row after row: BGRA, 4 bytes a pixel
 *               (Calderix asks the camera for BGRA), unless the camera sends
 *               YUV. The buffer's size is not passed.
 * width, height the frame's size in pixels.
 *
 * Lifetime: the pixels belong to the frame, which is destroyed as soon as the
 *   function returns. Copy what you keep.
 * Thread: as TemperatureMapCallback; called exactly once per frame, after
 *   the frame's maps, so each call ends one frame. A frame whose width or
 *   height the camera reports as negative describes no pixel buffer: the
 *   call is then onVideoFrame(NULL, 0, 0).
 * A standard C++ exception thrown here is caught: its text is written to
 *   standard output and the connection goes on; any other ends it.
 */
typedef void (*VideoFrameCallback)(const unsigned char* pixels, uint32_t width, uint32_t height);

/*
 * Asked after every pass of the connection loop, on the thread that called
 * Connect; true ends the connection. The first pass always runs before the
 * first question.
 */
typedef bool (*StopRequestedCallback)(void);

/*
 * Connects to the camera at `host` and delivers its frames until shouldStop
 * answers true.
 *
 * host          the camera's host name or address, optionally with ":port";
 *               inserted unchanged into http://<host>/control/eventstream.jpg,
 *               which is cut at 255 characters.
 * user          the user name the camera asks for.
 * password      the password; Calderix keeps it only while the connection
 *               runs and overwrites each copy it made before releasing it.
 * onTemperatureMap, onVideoFrame
 *               the host's frame functions; either may be NULL and is then
 *               never called.
 * shouldStop    the host's stop function.
 *
 * Returns CALDERIX_RESULT_OK (0) once shouldStop has answered true, and
 * CALDERIX_RESULT_FAILED (1) when:
 *  - host, user, password or shouldStop is NULL: the line
 *    "Connect: host, user, password and shouldStop must not be null", and
 *    nothing is started;
 *  - the socket library does not start: the line "WSAStartup failed: <code>";
 *  - an error ends the connection (the camera client, memory, a standard C++
 *    exception from a host function): its text, written with no line end.
 * A login that the camera rejects is not a failure of the connection: the
 * line "Authentication failed", no frames, and the result 0 once shouldStop
 * answers true (calderix_run ends such a connection by itself, with a
 * result of its own). No exception leaves Connect, with one exception of
 * the platform's own: a forced unwind (a cancelled thread) passes through,
 * with everything the connection made released on the way.
 *
 * Thread: runs the whole connection on the calling thread and returns only
 *   when it is over; the frame functions are never called after it returns.
 *   Several cameras: one Connect per camera, each on its own thread. What
 *   one connection or the host does (its threads, std::cout) does not
 *   change what another connection does.
 * Log: progress goes to standard output as text lines, each written whole
 *   and flushed at its line end, so the lines of several connections may
 *   alternate but never mix; numbers are plain decimal whatever a host did
 *   to std::cout. The text of an error that ends a connection has no line
 *   end; the next line of another connection (of Connect, or of
 *   CalderixStream in the same process) starts on a line of its own.
 *   The log is written through the C runtime's stdout, not std::cout: a
 *   host that redirects std::cout's buffer does not capture it. To take the
 *   log in code, or to turn it off, per connection, use calderix_run.
 */
CALDERIX_API int32_t Connect(const char* host, const char* user, const char* password,
                             TemperatureMapCallback onTemperatureMap,
                             VideoFrameCallback onVideoFrame, StopRequestedCallback shouldStop);

#ifdef __cplusplus
}
#endif

#endif
