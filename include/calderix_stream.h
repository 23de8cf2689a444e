/*
 * CalderixStream: everything a host needs beyond Connect, in two forms.
 *
 * The callback API (calderix_run) runs one connection on the calling
 * thread, like Connect, and hands the host one record per frame (its
 * number, the camera's time stamp, the image mode and buffer size, each
 * map labelled by sensor), the connection's events and its log, each call
 * with a context pointer of the host's.
 *
 * The polling API is for hosts that cannot pass a function to a C library
 * (MATLAB's loadlibrary, LabVIEW's Call Library Function node, VBA): a
 * stream runs a connection on a thread of its own and keeps its frames in a
 * queue of the host's chosen depth; the host polls it, and each read copies
 * one frame into buffers the host owns. Every argument is a plain C type:
 * integers, pointers to integers, floats and bytes, and the stream handle
 * (a pointer-sized integer to LabVIEW).
 *
 *   int32_t status;
 *   CalderixStream* stream = calderix_stream_start("192.168.1.20", "admin", "secret", 1, &status);
 *   int64_t info[CALDERIX_INFO_COUNT];
 *   status = calderix_stream_read_frame(stream, 1000, video, sizeof video, map0, 336 * 252,
 *                                       map1, 160 * 120, info, CALDERIX_INFO_COUNT);
 *   calderix_stream_close(stream);
 */
#ifndef CALDERIX_STREAM_H
#define CALDERIX_STREAM_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Define CALDERIX_BARE_DECLARATIONS before including this header for
 * declarations without the platform's export decoration, for tools that
 * read declarations rather than compile them (cffi's cdef after cpp -P,
 * other binding generators); a program compiled against the library leaves
 * it undefined. */
#if defined(CALDERIX_BARE_DECLARATIONS)
#  define CALDERIX_STREAM_API
#elif defined(_WIN32)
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

/* ------------------------------------------------------------------------
 * The callback API: one connection on the calling thread, every handler
 * called with the host's context, every fact of a frame in one record.
 *
 *   static void on_frame(void* context, const CalderixFrame* frame) { ... }
 *   static bool should_stop(void* context) { return ((struct my_camera*)context)->done; }
 *
 *   CalderixHandlers handlers = {0};
 *   handlers.size = sizeof handlers;
 *   handlers.onFrame = on_frame;
 *   handlers.shouldStop = should_stop;
 *   handlers.log = CALDERIX_LOG_NONE;
 *   int32_t result = calderix_run("192.168.1.20", "admin", "secret", &handlers, &camera);
 *
 * Records and settings start with their size in bytes. A host sets the
 * size of the settings it passes (sizeof, from the header it was built
 * with); Calderix reads only what both know, and sets the size of each
 * record it hands out, to which later versions only add fields at the end.
 * ---------------------------------------------------------------------- */

/* Which sensor a map comes from: the SDK's own selector numbers, so LEFT
 * is 1 and RIGHT is 0 (not the other way round). Compare with the names,
 * not with 0 and 1. */
#define CALDERIX_SENSOR_LEFT 1
#define CALDERIX_SENSOR_RIGHT 0

/* What a frame says of each of its sensors. */
#define CALDERIX_SENSOR_ABSENT 0           /* the frame carries no data of this sensor */
#define CALDERIX_SENSOR_MAP 1              /* its map is in the frame */
#define CALDERIX_SENSOR_NO_RADIOMETRY 2    /* present, but without advanced radiometry: no map */

/* The image modes as the SDK states them. */
#define CALDERIX_IMAGE_MODE_BGRA 0
#define CALDERIX_IMAGE_MODE_YUV 1

/* One temperature map. */
typedef struct CalderixMap {
    uint32_t size;              /* sizeof(CalderixMap) of the library */
    int32_t sensor;             /* CALDERIX_SENSOR_LEFT or CALDERIX_SENSOR_RIGHT */
    uint32_t width;
    uint32_t height;
    /* width * height absolute temperatures, row after row (column x of row
     * y at [y * width + x]), in the SDK's unit (degrees Celsius with the
     * simulated camera). */
    const float* temperatures;
} CalderixMap;

/* One video frame and everything the SDK said of it. Valid, with its maps
 * and pixels, only during the handler's call: copy what you keep. */
typedef struct CalderixFrame {
    uint32_t size;              /* sizeof(CalderixFrame) of the library */
    uint32_t number;            /* 1 for the connection's first frame; after 4294967295 comes 0 */
    int64_t cameraTimeUs;       /* the camera's time stamp: seconds * 1000000 + microseconds */
    int32_t recordTime;         /* the first field of the frame's record time */
    int64_t receivedUs;         /* when the frame reached Calderix: microseconds since 1970, UTC */
    int32_t imageMode;          /* as the SDK states it: CALDERIX_IMAGE_MODE_YUV (1) or another (BGRA) */
    uint64_t bufferSize;        /* the pixel buffer's size in bytes, as the SDK states it */
    uint32_t width;             /* 0 x 0 when the SDK reports a negative size */
    uint32_t height;
    const uint8_t* pixels;      /* bufferSize bytes; NULL when the SDK gives none */
    uint32_t mapCount;          /* 0 to 2 */
    const CalderixMap* maps[2]; /* the maps, left sensor before right; all valid together */
    int32_t left;               /* CALDERIX_SENSOR_ABSENT, _MAP or _NO_RADIOMETRY */
    int32_t right;
    /* Which connection the frame came on: 1 for the first; under
     * supervision one more for each connection made again, whose frame
     * numbers start at 1 anew (the same camera, not a new one). */
    uint32_t connection;
    /* The regions' statistics (see "Regions and alarms" below), measured in
     * this frame's maps: regionCount * CALDERIX_REGION_RESULT_COUNT floats,
     * region after region, each field at its CALDERIX_REGION_ index; NULL
     * and 0 without regions. */
    uint32_t regionCount;
    const float* regions;
} CalderixFrame;

/* The kinds of CalderixEvent. */
#define CALDERIX_EVENT_NOTIFICATION 1          /* number and text: the camera's notification */
#define CALDERIX_EVENT_AUTHENTICATION_FAILED 2 /* the camera rejected the login; the connection ends */
#define CALDERIX_EVENT_CONNECTION_ABORTED 3    /* the SDK reports the connection aborted */
#define CALDERIX_EVENT_ENDED 4                 /* the last event: number is the result, text the error's ("" after a normal end) */
/* Under supervision only (see "Keeping a camera connected" below): */
#define CALDERIX_EVENT_DISCONNECTED 5          /* a connection ended by a fault: number is the connection's, text the reason */
#define CALDERIX_EVENT_RECONNECTING 6          /* number is the attempt (1, 2, ... since the last good connection), text "attempt N in D ms" */
#define CALDERIX_EVENT_RECONNECTED 7           /* the first frame of a connection made again: number is the connection's, text "" */
/* With alarm rules (see "Regions and alarms" below): */
#define CALDERIX_EVENT_ALARM 8                 /* an alarm's transition: number is the rule's index, text its new state's name ("raised") */

typedef struct CalderixEvent {
    uint32_t size;              /* sizeof(CalderixEvent) of the library */
    int32_t kind;               /* CALDERIX_EVENT_... */
    int32_t number;
    const char* text;           /* never NULL; valid during the call */
    /* For CALDERIX_EVENT_ALARM (0 for the other kinds): the alarm's new
     * state (CALDERIX_ALARM_NORMAL ...), the statistic's value at the frame
     * that moved it (for an acknowledgement, at the last frame), that
     * frame's camera time stamp and number. */
    int32_t state;
    double value;
    int64_t cameraTimeUs;
    uint32_t frame;
} CalderixEvent;

/* Where a connection's log goes. */
#define CALDERIX_LOG_STDOUT 0       /* standard output, line for line as Connect writes it */
#define CALDERIX_LOG_HOST 1         /* the onLog handler, one call per line */
#define CALDERIX_LOG_NONE 2         /* nowhere */

/* calderix_run's results; the first two are Connect's (CALDERIX_RESULT_OK,
 * CALDERIX_RESULT_FAILED), with the same values and meanings. */
#define CALDERIX_RUN_OK 0                      /* shouldStop answered true */
#define CALDERIX_RUN_FAILED 1                  /* an error ended the connection: the end event's text says which */
#define CALDERIX_RUN_AUTHENTICATION_FAILED 2   /* the camera rejected the login */
#define CALDERIX_RUN_INVALID_ARGUMENT 3        /* a null text, handlers or shouldStop, a size too small, or supervision settings that cannot be */

/* The host's handlers for one connection. Every handler but shouldStop may
 * be NULL; each receives the context given to calderix_run. shouldStop runs
 * on the calling thread, after every pass of the loop. onFrame, onEvent and
 * onLog run where the camera client calls: on the calling thread with the
 * simulated camera, on the client's own thread with the vendor's, never two
 * of them at once for one connection; with the vendor's client they may
 * overlap a call of shouldStop. The last event (CALDERIX_EVENT_ENDED) comes
 * on the calling thread after everything else. */
typedef struct CalderixHandlers {
    uint32_t size;              /* sizeof(CalderixHandlers), set by the host */
    void (*onFrame)(void* context, const CalderixFrame* frame);
    void (*onEvent)(void* context, const CalderixEvent* event);
    void (*onLog)(void* context, const char* line);   /* a line without its line end */
    bool (*shouldStop)(void* context);                /* asked after every pass, as Connect asks */
    int32_t log;                /* CALDERIX_LOG_STDOUT, _HOST or _NONE */
    /* NULL (the default, and for hosts built before it): one connection, as
     * Connect runs it; otherwise the connection is kept up as the record
     * says (read during calderix_run's call only). */
    const struct CalderixSupervision* supervision;
    /* NULL (the default, and for hosts built before it): no regions and no
     * alarms; otherwise the record's regions are measured in every frame and
     * its alarm rules followed (read during calderix_run's call only). */
    const struct CalderixMeasurements* measurements;
} CalderixHandlers;

/* ------------------------------------------------------------------------
 * Keeping a camera connected: supervision, off unless asked for.
 *
 * A supervised connection that meets a fault is ended and made again:
 * on an error (the connection drops, its start fails), on the SDK's
 * "connection aborted", and when no frame came within the watchdog time.
 * The delay before each new attempt starts at backoffMs and doubles with
 * each failed attempt up to backoffMaxMs, less up to a quarter by chance
 * (so that many hosts do not all come back at once); a connection that
 * delivered a frame was good, and the delays start over after it. Each
 * fault shows as CALDERIX_EVENT_DISCONNECTED (its reason as text), then
 * CALDERIX_EVENT_RECONNECTING (the attempt and the delay), and the first
 * frame of the new connection is preceded by CALDERIX_EVENT_RECONNECTED;
 * frames carry their connection's number. A rejected login is not retried
 * unless retryLogin is set: it ends supervision with
 * CALDERIX_RUN_AUTHENTICATION_FAILED (a stream's
 * CALDERIX_STREAM_AUTHENTICATION_FAILED). Supervision ends when the host
 * stops (shouldStop, calderix_stream_close), also during a delay, which
 * ends early for it, with CALDERIX_RUN_OK.
 *
 * The watchdog is a time, not a count of passes: it is checked after
 * every pass of the connection's loop (with a camera that sends nothing,
 * the SDK's loop still returns), measured from the connection's start or
 * its last frame. Waits and the watchdog run on the system's steady clock;
 * the library's tests put a clock of their own in its place, which follows
 * the simulated camera's virtual clock, so that they run minutes of faults
 * in no time and the same on any machine.
 *
 * Every field 0 takes its default; fields past the host's size too.
 * ---------------------------------------------------------------------- */
#define CALDERIX_SUPERVISION_WATCHDOG_MS 5000      /* the default watchdog time */
#define CALDERIX_SUPERVISION_BACKOFF_MS 500        /* the default first delay */
#define CALDERIX_SUPERVISION_BACKOFF_MAX_MS 30000  /* the default longest delay */

typedef struct CalderixSupervision {
    uint32_t size;              /* sizeof(CalderixSupervision), set by the host */
    int32_t watchdogMs;         /* no frame for this long ends a connection; 0: the default; negative: no watchdog */
    int32_t backoffMs;          /* the first delay; 0: the default; negative: invalid */
    int32_t backoffMaxMs;       /* the longest delay (at least backoffMs); 0: the default; negative: invalid */
    int32_t retryLogin;         /* nonzero: a rejected login is retried as any fault */
} CalderixSupervision;

/* ------------------------------------------------------------------------
 * Regions and alarms: statistics measured in each frame's maps, once, by
 * the library, and alarm rules on them; the same for both APIs.
 *
 * A region lies on one sensor's map (CALDERIX_SENSOR_LEFT or _RIGHT), in
 * that map's pixel coordinates: column x of row y covers [x, x + 1) x
 * [y, y + 1). Its values, doubles:
 *  - CALDERIX_REGION_SPOT, x, y: the pixel that holds the point;
 *  - CALDERIX_REGION_BOX, x, y, width, height: the pixels whose centres lie
 *    in [x, x + width) x [y, y + height) (whole numbers: columns x to
 *    x + width - 1, rows y to y + height - 1);
 *  - CALDERIX_REGION_POLYGON, x0, y0, x1, y1, ...: three corners or more,
 *    sides that neither cross nor touch; the pixels whose centres lie inside
 *    (a centre on a left or top side in, on a right or bottom side out);
 *  - CALDERIX_REGION_LINE, x0, y0, x1, y1: the pixels Bresenham's algorithm
 *    visits between the pixels of the two points, both included, walked
 *    from the one that comes first row by row (the same line either way).
 * Every coordinate is a finite number within +-1048576. Pixels outside the
 * map are left out; a region with none in the map is outside
 * (CALDERIX_REGION_OUTSIDE). Per region and frame, CALDERIX_REGION_RESULT_COUNT
 * floats: minimum, maximum and mean of the pixels that are numbers (NaN when
 * none is), the region's pixels in the map and how many of them are NaN,
 * the position of the minimum and of the maximum (-1 when none; where
 * pixels tie, the first row by row, each row from the left), and whether it
 * is outside.
 *
 * An alarm rule watches one statistic of one region (CALDERIX_REGION_MIN,
 * _MAX or _MEAN): CALDERIX_ALARM_ABOVE or _BELOW a limit, or
 * CALDERIX_ALARM_RISE, rising faster than the limit in degrees a second
 * over `window` seconds (from the last frame at least that old to this
 * one, by the camera's time stamps; no rate until such a frame came). The
 * condition must hold `delay` seconds before the alarm is raised, and the
 * statistic (or rate) must come back `hysteresis` past the limit before it
 * clears. Its states:
 *   NORMAL       -- the condition held for the delay --> RAISED
 *   RAISED       -- acknowledged ---------------------> ACKNOWLEDGED
 *   RAISED       -- it came back ---------------------> CLEARED (to be acknowledged)
 *   ACKNOWLEDGED -- it came back ---------------------> NORMAL
 *   CLEARED      -- acknowledged ---------------------> NORMAL
 *   CLEARED      -- the condition held for the delay --> RAISED
 * Each transition is a CALDERIX_EVENT_ALARM event, after the frame that
 * moved it and before the next. A frame in which the statistic is NaN
 * changes nothing. Under supervision a camera that drops keeps its alarms'
 * states: no frames, no statistics and no transitions come while it is
 * away (but acknowledgements); the time a condition held and a rise's
 * frames start again with the new connection.
 * ---------------------------------------------------------------------- */
#define CALDERIX_REGION_SPOT 1
#define CALDERIX_REGION_BOX 2
#define CALDERIX_REGION_POLYGON 3
#define CALDERIX_REGION_LINE 4

/* A region's fields in the results, by index. */
#define CALDERIX_REGION_MIN 0
#define CALDERIX_REGION_MAX 1
#define CALDERIX_REGION_MEAN 2
#define CALDERIX_REGION_PIXELS 3        /* the region's pixels in the map, NaN ones among them */
#define CALDERIX_REGION_NAN_PIXELS 4
#define CALDERIX_REGION_MIN_X 5
#define CALDERIX_REGION_MIN_Y 6
#define CALDERIX_REGION_MAX_X 7
#define CALDERIX_REGION_MAX_Y 8
#define CALDERIX_REGION_OUTSIDE 9       /* 0: in the map, or partly; 1: wholly outside; 2: the frame has no map of the sensor */
#define CALDERIX_REGION_RESULT_COUNT 10 /* the fields a region has */

/* An alarm rule's condition. */
#define CALDERIX_ALARM_ABOVE 1
#define CALDERIX_ALARM_BELOW 2
#define CALDERIX_ALARM_RISE 3
/* An alarm's states. */
#define CALDERIX_ALARM_NORMAL 0
#define CALDERIX_ALARM_RAISED 1
#define CALDERIX_ALARM_ACKNOWLEDGED 2
#define CALDERIX_ALARM_CLEARED 3

/* The regions and alarm rules of calderix_run, named by
 * CalderixHandlers.measurements; size first, fields past the host's size
 * at their default (none). Region i has regionKinds[i], regionSensors[i]
 * and regionValueCounts[i] values, taken one region after another from
 * regionValues; alarm i watches region alarmRegions[i] (an index) with
 * alarmStatistics[i] (CALDERIX_REGION_MIN, _MAX or _MEAN),
 * alarmConditions[i], alarmLimits[i], alarmWindows[i] (seconds, for
 * CALDERIX_ALARM_RISE; up to 3600), alarmDelays[i] and alarmHysteresis[i]
 * (0 or more). A record calderix_run refuses makes it return the status
 * that calderix_check_regions or calderix_check_alarms gives for it
 * (CALDERIX_STREAM_REGION_..., _ALARM_..., whose texts
 * calderix_run_result_text gives too), nothing started. */
typedef struct CalderixMeasurements {
    uint32_t size;              /* sizeof(CalderixMeasurements), set by the host */
    uint32_t regionCount;
    const int32_t* regionKinds;
    const int32_t* regionSensors;
    const uint32_t* regionValueCounts;
    const double* regionValues;
    uint32_t alarmCount;
    const uint32_t* alarmRegions;
    const int32_t* alarmStatistics;
    const int32_t* alarmConditions;
    const double* alarmLimits;
    const double* alarmWindows;
    const double* alarmDelays;
    const double* alarmHysteresis;
    /* Asked before each frame's alarms are followed, on the thread of
     * onFrame, of each alarm that waits for a person (RAISED or CLEARED):
     * nonzero acknowledges it. NULL: nothing is acknowledged. */
    int32_t (*acknowledge)(void* context, uint32_t alarm);
} CalderixMeasurements;

/* Checks regions as calderix_stream_set_regions takes them, setting
 * nothing: CALDERIX_STREAM_OK, or the first bad region's status, its index
 * written to `refused` (which may be NULL). */
CALDERIX_STREAM_API int32_t calderix_check_regions(uint32_t count, const int32_t* kinds, const int32_t* sensors,
                                                   const uint32_t* valueCounts, const double* values,
                                                   uint32_t* refused);
/* Checks alarm rules among `regionCount` regions as
 * calderix_stream_set_alarms takes them, setting nothing. */
CALDERIX_STREAM_API int32_t calderix_check_alarms(uint32_t regionCount, uint32_t count, const uint32_t* regions,
                                                  const int32_t* statistics, const int32_t* conditions,
                                                  const double* limits, const double* windows,
                                                  const double* delays, const double* hysteresis,
                                                  uint32_t* refused);

/*
 * Runs one connection to the camera at `host` on the calling thread, as
 * Connect does, until shouldStop answers true, the camera rejects the
 * login, or an error ends it; returns a CALDERIX_RUN_ result. The last
 * event is always CALDERIX_EVENT_ENDED (but after
 * CALDERIX_RUN_INVALID_ARGUMENT, when nothing started). A standard C++
 * exception from onFrame is logged and the connection goes on, as with
 * Connect's video function; an exception of any type from onLog loses
 * that line and the connection goes on; one from another handler ends it
 * (but one from onEvent for the last event, CALDERIX_EVENT_ENDED, which
 * comes when the connection is over, is dropped).
 */
CALDERIX_STREAM_API int32_t calderix_run(const char* host, const char* user, const char* password,
                                         const CalderixHandlers* handlers, void* context);

/* 1 when the camera SDK this library uses is Calderix's simulated camera,
 * 0 when it is another (the vendor's). */
CALDERIX_STREAM_API int32_t calderix_sdk_is_simulated(void);

/* A short English text for a CALDERIX_RUN_ result; never NULL. The
 * results and the polling API's statuses share one table of texts: where a
 * result and a status mean the same, they have the same text
 * (CALDERIX_RUN_AUTHENTICATION_FAILED 2 and CALDERIX_STREAM_AUTHENTICATION_FAILED
 * 10; CALDERIX_RUN_INVALID_ARGUMENT 3 and CALDERIX_STREAM_INVALID_ARGUMENT 5). A
 * stream's connection ends with a CALDERIX_RUN_ result (calderix_stream_result). */
CALDERIX_STREAM_API const char* calderix_run_result_text(int32_t result);

/* ------------------------------------------------------------------------
 * The polling API.
 * ---------------------------------------------------------------------- */


/* The statuses of the polling functions. */
#define CALDERIX_STREAM_OK 0               /* done: a frame was copied (an event read: an event was taken; other calls: they succeeded) */
#define CALDERIX_STREAM_TIMEOUT 1          /* no new frame (or event) within the time given */
#define CALDERIX_STREAM_BUFFER_TOO_SMALL 2 /* the sizes are written; the frame waits for the next read */
#define CALDERIX_STREAM_ENDED 3            /* the connection has ended: calderix_stream_result and _error_text say how */
#define CALDERIX_STREAM_CLOSED 4           /* calderix_stream_close was called while the read waited */
#define CALDERIX_STREAM_INVALID_ARGUMENT 5 /* a null text or size pointer, a null buffer with room, a depth of 0 */
#define CALDERIX_STREAM_NO_MEMORY 6        /* memory ran out; the connection was stopped */
#define CALDERIX_STREAM_NO_THREAD 7        /* the stream's thread could not be started */
#define CALDERIX_STREAM_TOO_MANY 8         /* no longer returned: streams are limited by memory only */
#define CALDERIX_STREAM_INVALID_HANDLE 9   /* not an open stream: NULL, closed already, or never opened */
#define CALDERIX_STREAM_AUTHENTICATION_FAILED 10 /* the camera rejected the login; the connection has ended */
/* Regions and alarm rules refused, nothing changed (calderix_run returns the same numbers): */
#define CALDERIX_STREAM_REGION_NO_POINTS 11    /* a region has no values */
#define CALDERIX_STREAM_REGION_NOT_FINITE 12   /* a region's coordinate is not a finite number within +-1048576 */
#define CALDERIX_STREAM_REGION_CROSSING 13     /* a polygon's sides cross or touch each other, or turn straight back (its corners on one line among them) */
#define CALDERIX_STREAM_REGION_BAD_SIZE 14     /* a box's width or height is not above 0 */
#define CALDERIX_STREAM_REGION_BAD_SHAPE 15    /* a region's kind or sensor is unknown, or its number of values does not fit its kind */
#define CALDERIX_STREAM_ALARM_NO_REGION 16     /* an alarm rule names a region that is not set */
#define CALDERIX_STREAM_ALARM_BAD_RULE 17      /* an alarm rule's statistic or condition is unknown, or a limit, window, delay or hysteresis is out of its range */
#define CALDERIX_STREAM_ALARM_NOT_WAITING 18   /* an acknowledgement of an alarm that waits for none (normal, or acknowledged already) */

/* Kept for hosts built against older headers; nothing limits the number of
 * streams but memory. */
#define CALDERIX_STREAM_MAX 64

/* The fields that calderix_stream_read_frame writes into `info`, by index. */
#define CALDERIX_INFO_NUMBER 0         /* the frame's number, 1 for the connection's first */
#define CALDERIX_INFO_DROPPED 1        /* frames this stream let go so far, unread */
#define CALDERIX_INFO_CAMERA_TIME_US 2 /* the camera's time stamp in microseconds */
#define CALDERIX_INFO_RECORD_TIME 3    /* the first field of the frame's record time */
#define CALDERIX_INFO_RECEIVED_US 4    /* arrival at Calderix, microseconds since 1970 UTC */
#define CALDERIX_INFO_IMAGE_MODE 5     /* CALDERIX_IMAGE_MODE_YUV (1) or another (BGRA) */
#define CALDERIX_INFO_BUFFER_SIZE 6    /* the pixel buffer's size as the SDK states it: the bytes of video (none without a pixel buffer) */
#define CALDERIX_INFO_WIDTH 7          /* the video's width and height (0 x 0 for a negative size) */
#define CALDERIX_INFO_HEIGHT 8
#define CALDERIX_INFO_MAP_COUNT 9      /* 0 to 2 */
#define CALDERIX_INFO_MAP0_SENSOR 10   /* CALDERIX_SENSOR_LEFT or _RIGHT; -1 without the map */
#define CALDERIX_INFO_MAP0_WIDTH 11
#define CALDERIX_INFO_MAP0_HEIGHT 12
#define CALDERIX_INFO_MAP1_SENSOR 13
#define CALDERIX_INFO_MAP1_WIDTH 14
#define CALDERIX_INFO_MAP1_HEIGHT 15
#define CALDERIX_INFO_LEFT 16          /* CALDERIX_SENSOR_ABSENT, _MAP or _NO_RADIOMETRY */
#define CALDERIX_INFO_RIGHT 17
#define CALDERIX_INFO_CONNECTION 18    /* the connection the frame came on, 1 for the first (see CalderixFrame's connection) */
#define CALDERIX_INFO_REGIONS 19       /* the regions measured in the frame (calderix_stream_read_regions gives their statistics); 0 for a frame before any were set */
#define CALDERIX_INFO_COUNT 20         /* the fields this header knows (18 before CALDERIX_INFO_CONNECTION, 19 before _REGIONS: older hosts ask for fewer, and get those) */

/* An open stream: a pointer-sized handle for the host, never dereferenced.
 * It names its stream by number and generation, so a handle that was
 * closed, or was never a stream, is refused with
 * CALDERIX_STREAM_INVALID_HANDLE rather than touching freed memory. */
typedef struct CalderixStream CalderixStream;

/*
 * Starts a connection to the camera at `host` with `user` and `password`
 * (as Connect takes them; copied, so they need not outlive the call) and
 * returns at once, with a stream that holds the newest frame only (as
 * calderix_stream_start with a depth of 1). Returns NULL only when nothing
 * could be started: calderix_stream_open_status then says why.
 * A connection that fails later shows as CALDERIX_STREAM_ENDED.
 */
CALDERIX_STREAM_API CalderixStream* calderix_stream_open(const char* host, const char* user,
                                                         const char* password);

/* The status of the process's last calderix_stream_open, on whichever
 * thread it ran (CALDERIX_STREAM_OK after one that succeeded). Opens on
 * several threads at once: calderix_stream_start returns each its own. */
CALDERIX_STREAM_API int32_t calderix_stream_open_status(void);

/*
 * Starts a connection as calderix_stream_open does, with a stream that
 * holds up to `depth` frames (1: the newest only, each new frame replacing
 * an unread one; more: a host that records every frame keeps up through a
 * stall of that many frames, and the oldest unread goes when the queue is
 * full). Writes the status to `*status` (which may be NULL): the handle, or
 * NULL with the reason.
 */
CALDERIX_STREAM_API CalderixStream* calderix_stream_start(const char* host, const char* user,
                                                          const char* password, uint32_t depth,
                                                          int32_t* status);

/*
 * The same start, for hosts that choose where the connection's log goes and
 * need the handle stored before the call returns: `log` is
 * CALDERIX_LOG_STDOUT (as Connect writes it) or CALDERIX_LOG_NONE; `*stream`
 * receives the handle, or NULL. Returns the status.
 */
CALDERIX_STREAM_API int32_t calderix_stream_begin(const char* host, const char* user, const char* password,
                                                  uint32_t depth, int32_t log, CalderixStream** stream);

/*
 * The same start, with the connection kept up (see "Keeping a camera
 * connected" above): `watchdogMs`, `backoffMs`, `backoffMaxMs` and
 * `retryLogin` as CalderixSupervision's fields (0: the default). A
 * rejected login that is not retried ends the stream with
 * CALDERIX_STREAM_AUTHENTICATION_FAILED; a close ends it with
 * CALDERIX_RUN_OK. The events (CALDERIX_EVENT_DISCONNECTED, _RECONNECTING,
 * _RECONNECTED) come through calderix_stream_read_event, whose
 * CALDERIX_EVENT_INFO_FRAME counts the frames of the event's connection
 * (0 before its first); calderix_stream_health tells how it goes.
 */
CALDERIX_STREAM_API int32_t calderix_stream_begin_supervised(const char* host, const char* user,
                                                             const char* password, uint32_t depth, int32_t log,
                                                             int32_t watchdogMs, int32_t backoffMs,
                                                             int32_t backoffMaxMs, int32_t retryLogin,
                                                             CalderixStream** stream);

/* The fields that calderix_stream_health writes into `health`, by index. */
#define CALDERIX_HEALTH_CONNECTIONS 0       /* connections begun, the one now among them: its number */
#define CALDERIX_HEALTH_GOOD_CONNECTIONS 1  /* of which delivered a frame */
#define CALDERIX_HEALTH_FRAMES 2            /* frames received on every connection */
#define CALDERIX_HEALTH_LAST_FRAME_AGE_MS 3 /* milliseconds since the last frame; -1 before the first */
#define CALDERIX_HEALTH_FAILED_ATTEMPTS 4   /* failed attempts since the last good connection (0 while it is good) */
#define CALDERIX_HEALTH_COUNT 5             /* the fields this header knows */

/*
 * How the stream's connections go, supervised or not: writes
 * min(count, CALDERIX_HEALTH_COUNT) fields (CALDERIX_HEALTH_...) into
 * `health` (NULL when count is 0). Returns CALDERIX_STREAM_OK, or
 * CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_ARGUMENT.
 */
CALDERIX_STREAM_API int32_t calderix_stream_health(CalderixStream* stream, int64_t* health, uint32_t count);

/*
 * Waits up to `timeoutMs` milliseconds (0: not at all; negative: without
 * limit) for the oldest frame this stream holds unread, and copies it into
 * the host's buffers: `video` receives the pixel buffer as the SDK gave it
 * (CALDERIX_INFO_BUFFER_SIZE bytes: BGRA, 4 bytes a pixel, or YUV as the
 * image mode says; none for a frame without a pixel buffer, whose size the
 * SDK gives as negative: CALDERIX_INFO_WIDTH and _HEIGHT are then 0, and
 * no room for video is needed), `videoCapacity` in bytes; `map0`, `map1` the maps, left
 * sensor before right (CALDERIX_INFO_MAP0_SENSOR says whose), capacities in
 * floats. `info` receives min(infoCount, CALDERIX_INFO_COUNT) fields
 * (CALDERIX_INFO_...), whatever the status (zeros without a frame; the
 * sizes with CALDERIX_STREAM_BUFFER_TOO_SMALL, the frame then waiting for
 * the next read). A buffer may be NULL when its capacity is 0; `info` may
 * be NULL when infoCount is 0. A read that waits when the stream is closed
 * returns CALDERIX_STREAM_CLOSED. Any number of threads may read one
 * stream at once: each frame goes to one read only, the reads that wait
 * taking the frames in the order they began to wait.
 */
CALDERIX_STREAM_API int32_t calderix_stream_read_frame(CalderixStream* stream, int32_t timeoutMs,
                                                       uint8_t* video, uint32_t videoCapacity, float* map0,
                                                       uint32_t map0Capacity, float* map1,
                                                       uint32_t map1Capacity, int64_t* info,
                                                       uint32_t infoCount);

/*
 * Why the connection ended, as text: the error's ("" while it runs and
 * after a normal end), into `text` of `capacity` bytes, cut to fit and
 * always NUL-terminated when capacity > 0. Returns CALDERIX_STREAM_OK, or
 * CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_ARGUMENT.
 */
CALDERIX_STREAM_API int32_t calderix_stream_error_text(CalderixStream* stream, char* text, uint32_t capacity);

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
 * this stream received that no read returned, because a newer one came
 * (the older unread frames this read skips among them).
 * Every pointer but the buffers must be non-null; a buffer may be null when
 * its capacity is 0. A read waiting when calderix_stream_close is called
 * returns CALDERIX_STREAM_CLOSED at once. The video is the pixel buffer as
 * the SDK gave it (its size: videoWidth * videoHeight * 4 for BGRA); a host
 * that needs the buffer's size, the time stamps or the sensors uses
 * calderix_stream_read_frame.
 */
CALDERIX_STREAM_API int32_t calderix_stream_read(CalderixStream* stream, int32_t timeoutMs, uint8_t* video,
                                                 uint32_t videoCapacity, uint32_t* videoWidth,
                                                 uint32_t* videoHeight, float* map0, uint32_t map0Capacity,
                                                 uint32_t* map0Width, uint32_t* map0Height, float* map1,
                                                 uint32_t map1Capacity, uint32_t* map1Width,
                                                 uint32_t* map1Height, uint32_t* mapCount,
                                                 uint32_t* frameNumber, uint32_t* dropped);

/*
 * The connection's result once it has ended (CALDERIX_RUN_OK: stopped by
 * close; CALDERIX_RUN_FAILED: an error, calderix_stream_error_text says
 * which; CALDERIX_RUN_AUTHENTICATION_FAILED), or -1 while it runs. Writes
 * it to `result` and returns CALDERIX_STREAM_OK, or
 * CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_ARGUMENT.
 */
CALDERIX_STREAM_API int32_t calderix_stream_result(CalderixStream* stream, int32_t* result);

/*
 * Stops the connection, waits for its thread, and frees the stream (but the
 * frames the host has borrowed, which go when they come back). May be
 * called from another thread while reads wait: they return
 * CALDERIX_STREAM_CLOSED. Closes on several threads at once wait together;
 * calderix_stream_close_many closes many streams from one thread as fast. The handle is invalid afterwards: every function
 * given it returns CALDERIX_STREAM_INVALID_HANDLE, closing it again too.
 * Returns CALDERIX_STREAM_OK or CALDERIX_STREAM_INVALID_HANDLE.
 */
CALDERIX_STREAM_API int32_t calderix_stream_close(CalderixStream* stream);

/*
 * Closes `count` streams (`streams` may be NULL when count is 0) as
 * calderix_stream_close closes one, but asks every one to stop before it
 * waits for any, so that closing many takes about as long as closing one.
 * Writes each handle's status to `statuses[i]` (which may be NULL):
 * CALDERIX_STREAM_OK or CALDERIX_STREAM_INVALID_HANDLE (a handle given
 * twice is closed once). Returns CALDERIX_STREAM_OK when every handle was an
 * open stream, CALDERIX_STREAM_INVALID_HANDLE when one was not (the others
 * are closed all the same), CALDERIX_STREAM_INVALID_ARGUMENT.
 */
CALDERIX_STREAM_API int32_t calderix_stream_close_many(CalderixStream* const* streams, uint32_t count,
                                                       int32_t* statuses);

/*
 * A borrowing read, for hosts that can read the library's memory (C, C++,
 * ctypes, MATLAB's libpointer): no copy into the host's buffers.
 *
 *   uint64_t frame;
 *   const uint8_t* video;
 *   const float* map0;
 *   const float* map1;
 *   int64_t info[CALDERIX_INFO_COUNT];
 *   if (calderix_stream_acquire_frame(stream, 1000, &frame, &video, &map0, &map1,
 *                                     info, CALDERIX_INFO_COUNT) == CALDERIX_STREAM_OK) {
 *       ... use the frame ...
 *       calderix_stream_release_frame(stream, frame);
 *   }
 *
 * Waits up to `timeoutMs` milliseconds (0: not at all; negative: without
 * limit) for the oldest frame the stream holds unread, as
 * calderix_stream_read_frame does, and lends it: `*frame` receives its name
 * (never 0; 0 without a frame), `*video` its pixel buffer
 * (CALDERIX_INFO_BUFFER_SIZE bytes; NULL without a pixel buffer), `*map0`
 * and `*map1` its maps (left sensor before right, as
 * calderix_stream_read_frame gives them; NULL without the map), `info` its
 * min(infoCount, CALDERIX_INFO_COUNT) fields (zeros without a frame).
 * `video`, `map0` and `map1` may be NULL; `info` when infoCount is 0. The
 * memory stays the frame's, read only and never moved or used for another
 * frame, until calderix_stream_release_frame gives it back: a host may hold
 * any number of frames, and the stream takes new buffers for the frames
 * that come meanwhile (within calderix_stream_set_memory_limit). Any
 * number of threads may acquire and release at once.
 *
 * Returns CALDERIX_STREAM_OK with a frame; CALDERIX_STREAM_TIMEOUT,
 * CALDERIX_STREAM_ENDED, CALDERIX_STREAM_CLOSED (closed while it waited),
 * CALDERIX_STREAM_AUTHENTICATION_FAILED, CALDERIX_STREAM_NO_MEMORY as
 * calderix_stream_read_frame does; CALDERIX_STREAM_INVALID_HANDLE,
 * CALDERIX_STREAM_INVALID_ARGUMENT (a NULL `frame`).
 */
CALDERIX_STREAM_API int32_t calderix_stream_acquire_frame(CalderixStream* stream, int32_t timeoutMs,
                                                          uint64_t* frame, const uint8_t** video,
                                                          const float** map0, const float** map1,
                                                          int64_t* info, uint32_t infoCount);

/*
 * Gives back a frame calderix_stream_acquire_frame lent from `stream`; its
 * pointers are invalid afterwards. Returns CALDERIX_STREAM_OK;
 * CALDERIX_STREAM_CLOSED when the stream was closed since (the frame is
 * freed all the same: a close does not wait for the frames the host holds,
 * which go when they come back, or with the process); or
 * CALDERIX_STREAM_INVALID_HANDLE, touching nothing, for a frame that is not
 * one `stream` lent and the host holds: given back already, never lent, or
 * lent by another stream.
 */
CALDERIX_STREAM_API int32_t calderix_stream_release_frame(CalderixStream* stream, uint64_t frame);

/*
 * The most bytes of frame buffers (video and maps) the stream may hold,
 * the frames the host holds among them; 0, the default, for no limit but
 * what its depth and the frames held need. Past the limit, a frame that
 * comes when every buffer is held by the host is let go, and counted in
 * CALDERIX_INFO_DROPPED; the queue's oldest unread frame gives its buffer
 * to a new frame first. Returns CALDERIX_STREAM_OK or
 * CALDERIX_STREAM_INVALID_HANDLE.
 */
CALDERIX_STREAM_API int32_t calderix_stream_set_memory_limit(CalderixStream* stream, uint64_t bytes);

/* A short English text for a status; never NULL. */
CALDERIX_STREAM_API const char* calderix_stream_status_text(int32_t status);

/* The fields that calderix_stream_read_event writes into `event`, by index. */
#define CALDERIX_EVENT_INFO_KIND 0        /* CALDERIX_EVENT_... */
#define CALDERIX_EVENT_INFO_NUMBER 1      /* the notification's number; the result for CALDERIX_EVENT_ENDED; else 0 */
#define CALDERIX_EVENT_INFO_FRAME 2       /* frames that had reached the stream before the event: it came after that frame and before the next */
#define CALDERIX_EVENT_INFO_TEXT_LENGTH 3 /* the text's whole length in bytes, without its NUL */
/* For CALDERIX_EVENT_ALARM (0 for the other kinds), as CalderixEvent's fields: */
#define CALDERIX_EVENT_INFO_STATE 4       /* the alarm's new state, CALDERIX_ALARM_... */
#define CALDERIX_EVENT_INFO_CAMERA_TIME_US 5
#define CALDERIX_EVENT_INFO_VALUE_BITS 6  /* the value, a double's 64 bits as they lie (C: memcpy; MATLAB: typecast(v, 'double')) */
#define CALDERIX_EVENT_INFO_COUNT 7       /* the fields this header knows (4 before the alarms') */

/* The unread events a stream keeps besides the last, CALDERIX_EVENT_ENDED. */
#define CALDERIX_EVENT_QUEUE_DEPTH 256

/*
 * Waits up to `timeoutMs` milliseconds (0: not at all; negative: without
 * limit) for the oldest event of the stream's connection that no read has
 * taken, and takes it: the events of calderix_run, in the order they came
 * (CALDERIX_EVENT_NOTIFICATION, _AUTHENTICATION_FAILED, _CONNECTION_ABORTED),
 * and last CALDERIX_EVENT_ENDED once the connection has ended, its number
 * the result as calderix_stream_result gives it and its text the error's
 * as calderix_stream_error_text gives it ("" after a normal end,
 * "Authentication failed" after a rejected login). `event` receives
 * min(eventCount, CALDERIX_EVENT_INFO_COUNT) fields (CALDERIX_EVENT_INFO_...),
 * zeros without an event; `text` the event's text, cut to fit and always
 * NUL-terminated when textCapacity > 0 ("" without an event);
 * CALDERIX_EVENT_INFO_TEXT_LENGTH says how much room the whole text needs.
 * `event` may be NULL when eventCount is 0, `text` when textCapacity is 0.
 *
 * Returns CALDERIX_STREAM_OK with an event; CALDERIX_STREAM_TIMEOUT when
 * none came in time; CALDERIX_STREAM_ENDED once CALDERIX_EVENT_ENDED has
 * been read; CALDERIX_STREAM_CLOSED for a read that waited when the stream
 * was closed; CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_ARGUMENT.
 *
 * Event reads and frame reads are independent of each other: a host that
 * reads only frames never reads an event, and a stream keeps at most
 * CALDERIX_EVENT_QUEUE_DEPTH unread events, the oldest going when one more
 * comes (never the end). CALDERIX_EVENT_INFO_FRAME puts an event among the
 * frames: an event with FRAME n came after the frame whose
 * CALDERIX_INFO_NUMBER is n (0: before the first) and before the next.
 */
CALDERIX_STREAM_API int32_t calderix_stream_read_event(CalderixStream* stream, int32_t timeoutMs, int64_t* event,
                                                       uint32_t eventCount, char* text, uint32_t textCapacity);

/*
 * The stream's regions (see "Regions and alarms" above), as plain arrays:
 * region i is kinds[i] on sensors[i] with valueCounts[i] values, taken one
 * region after another from `values`. They replace the regions set before,
 * from the next frame on (a frame already on its way is measured as it
 * began), and the alarm rules go with them: set the rules after. A region
 * refused leaves everything as it was: the status of the first bad one
 * (CALDERIX_STREAM_REGION_...), its index written to `refused` (which may
 * be NULL). count 0 removes every region. Returns CALDERIX_STREAM_OK, a
 * region's status, CALDERIX_STREAM_INVALID_HANDLE,
 * CALDERIX_STREAM_INVALID_ARGUMENT (a NULL array with count above 0),
 * CALDERIX_STREAM_NO_MEMORY.
 */
CALDERIX_STREAM_API int32_t calderix_stream_set_regions(CalderixStream* stream, uint32_t count, const int32_t* kinds,
                                                        const int32_t* sensors, const uint32_t* valueCounts,
                                                        const double* values, uint32_t* refused);

/*
 * The stream's alarm rules, as CalderixMeasurements's alarm arrays say,
 * each naming one of the regions set: they replace the rules set before,
 * every alarm starting NORMAL, from the next frame on. A rule refused
 * leaves everything as it was (CALDERIX_STREAM_ALARM_NO_REGION,
 * _ALARM_BAD_RULE; its index in `refused`). `windows` may be NULL when no
 * rule is a rise. Returns as calderix_stream_set_regions does.
 */
CALDERIX_STREAM_API int32_t calderix_stream_set_alarms(CalderixStream* stream, uint32_t count,
                                                       const uint32_t* regions, const int32_t* statistics,
                                                       const int32_t* conditions, const double* limits,
                                                       const double* windows, const double* delays,
                                                       const double* hysteresis, uint32_t* refused);

/*
 * A person acknowledges alarm `alarm` (its index): a RAISED alarm becomes
 * ACKNOWLEDGED, a CLEARED one NORMAL, and the transition is an event after
 * the last frame that reached the stream. Returns CALDERIX_STREAM_OK,
 * CALDERIX_STREAM_ALARM_NOT_WAITING (nothing changes),
 * CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_ARGUMENT (no such
 * alarm).
 */
CALDERIX_STREAM_API int32_t calderix_stream_acknowledge(CalderixStream* stream, uint32_t alarm);

/*
 * The regions' statistics of the frame the stream's last read (any of
 * calderix_stream_read_frame, _read, _acquire_frame) returned:
 * `*count` receives its number of regions (its CALDERIX_INFO_REGIONS), and
 * `results` count * CALDERIX_REGION_RESULT_COUNT floats, region after
 * region, when `capacity` (in floats) holds them. Returns
 * CALDERIX_STREAM_OK (0 regions before the first read),
 * CALDERIX_STREAM_BUFFER_TOO_SMALL (`*count` written, nothing else),
 * CALDERIX_STREAM_INVALID_HANDLE, CALDERIX_STREAM_INVALID_ARGUMENT (a NULL
 * count, or a NULL buffer with a capacity). Each read replaces what the
 * last one left: with several threads reading one stream, they are the
 * statistics of the frame any of them read last.
 */
CALDERIX_STREAM_API int32_t calderix_stream_read_regions(CalderixStream* stream, float* results, uint32_t capacity,
                                                         uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
