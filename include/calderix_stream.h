/*
 * CalderixStream: Calderix for hosts that cannot pass a function to a C
 * library (MATLAB's loadlibrary, LabVIEW's Call Library Function node, VBA).
 *
 * A stream runs Calderix's Connect on a thread of its own and keeps the
 * newest frame in one slot; the host polls it with calderix_stream_read,
 * which copies that frame into buffers the host owns. Every argument is a
 * plain C type: integers, pointers to integers, floats and bytes, and the
 * stream handle, an opaque pointer (a pointer-sized integer to LabVIEW).
 *
 *   CalderixStream* stream = calderix_stream_open("192.168.1.20", "admin", "secret");
 *   uint32_t w, h, mw0, mh0, mw1, mh1, maps, number, dropped;
 *   int32_t status = calderix_stream_read(stream, 1000, video, sizeof video, &w, &h,
 *                                         map0, 336 * 252, &mw0, &mh0, map1, 160 * 120, &mw1, &mh1,
 *                                         &maps, &number, &dropped);
 *   calderix_stream_close(stream);
 */
#ifndef CALDERIX_STREAM_H
#define CALDERIX_STREAM_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(CALDERIX_STREAM_BUILDING)
#    define CALDERIX_STREAM_API __declspec(dllexport)
#  else
#    define CALDERIX_STREAM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define CALDERIX_STREAM_API __attribute__((visibility("default")))
#else
#  define CALDERIX_STREAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The statuses of calderix_stream_read and calderix_stream_open_status. */
#define CALDERIX_STREAM_OK 0               /* a frame was copied */
#define CALDERIX_STREAM_TIMEOUT 1          /* no new frame within the time given */
#define CALDERIX_STREAM_BUFFER_TOO_SMALL 2 /* the sizes are written; the frame waits for the next read */
#define CALDERIX_STREAM_ENDED 3            /* the connection has ended: calderix_stream_result says how */
#define CALDERIX_STREAM_CLOSED 4           /* calderix_stream_close was called */
#define CALDERIX_STREAM_INVALID_ARGUMENT 5 /* a null stream, text or size pointer, or a null buffer with room */
#define CALDERIX_STREAM_NO_MEMORY 6        /* memory ran out; the connection was stopped */
#define CALDERIX_STREAM_NO_THREAD 7        /* the stream's thread could not be started */
#define CALDERIX_STREAM_TOO_MANY 8         /* CALDERIX_STREAM_MAX streams are open already */

/* How many streams may be open at once in one process. */
#define CALDERIX_STREAM_MAX 64

/* An open stream; a pointer-sized handle for the host. */
typedef struct CalderixStream CalderixStream;

/*
 * Starts a connection to the camera at `host` with `user` and `password`
 * (as Connect takes them; copied, so they need not outlive the call) and
 * returns at once. Returns NULL only when nothing could be started:
 * calderix_stream_open_status then says why, on the calling thread.
 * A connection that fails later shows as CALDERIX_STREAM_ENDED.
 */
CALDERIX_STREAM_API CalderixStream* calderix_stream_open(const char* host, const char* user,
                                                         const char* password);

/* Why the calling thread's last calderix_stream_open returned NULL
 * (CALDERIX_STREAM_OK after one that succeeded). */
CALDERIX_STREAM_API int32_t calderix_stream_open_status(void);

/*
 * Waits up to `timeoutMs` milliseconds (0: not at all; negative: without
 * limit) for a frame newer than the last one this stream returned, and
 * copies the newest into the host's buffers:
 *  - `video`: the frame's BGRA pixels, 4 bytes a pixel, row after row;
 *    `videoCapacity` in bytes;
 *  - `map0`, `map1`: the frame's temperature maps in the order they came,
 *    left sensor before right when it has both, row after row;
 *    capacities in floats. `mapCount` says how many the frame has (0 to 2).
 * Every size (`videoWidth`, `videoHeight`, `map0Width`, ...) is written
 * whatever the status (0 when there is no frame), so a host can read with
 * small buffers, learn the sizes from CALDERIX_STREAM_BUFFER_TOO_SMALL and
 * read again: the frame waits. `frameNumber` is the frame's place in the
 * stream (1 for the camera's first frame) and `dropped` counts the frames
 * this stream received that no read returned, because a newer one came.
 * Every pointer but the buffers must be non-null; a buffer may be null when
 * its capacity is 0. A read waiting when calderix_stream_close is called
 * returns CALDERIX_STREAM_CLOSED at once.
 */
CALDERIX_STREAM_API int32_t calderix_stream_read(CalderixStream* stream, int32_t timeoutMs, uint8_t* video,
                                                 uint32_t videoCapacity, uint32_t* videoWidth,
                                                 uint32_t* videoHeight, float* map0, uint32_t map0Capacity,
                                                 uint32_t* map0Width, uint32_t* map0Height, float* map1,
                                                 uint32_t map1Capacity, uint32_t* map1Width,
                                                 uint32_t* map1Height, uint32_t* mapCount,
                                                 uint32_t* frameNumber, uint32_t* dropped);

/*
 * Connect's result once the connection has ended (0: stopped by close; 1:
 * it failed, its log says why), or -1 while it runs. Writes it to `result`
 * and returns CALDERIX_STREAM_OK, or CALDERIX_STREAM_INVALID_ARGUMENT.
 */
CALDERIX_STREAM_API int32_t calderix_stream_result(CalderixStream* stream, int32_t* result);

/*
 * Stops the connection, waits for its thread, and frees the stream. May be
 * called from another thread while a read waits. Does nothing with NULL.
 * The handle is invalid afterwards.
 */
CALDERIX_STREAM_API void calderix_stream_close(CalderixStream* stream);

/* A short English text for a status; never NULL. */
CALDERIX_STREAM_API const char* calderix_stream_status_text(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
