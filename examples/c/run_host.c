/*
 * A C host of the callback API: one connection on this thread, every
 * handler reached with the host's own context, whole frame records.
 *
 *   calderix-run-host [host] [user] [password] [frames]
 */
#include "calderix_stream.h"

#include <stdio.h>
#include <stdlib.h>

/* Runs one camera connection through calderix_run and exits with 0 only when it ended as planned.
   main fills a handler table and passes the address of its own struct camera as the context, so
   the handlers share that one struct without globals. Frames add to its counters, the stop handler
   compares them with the wanted number, and the ended event leaves its result there. main reads
   the totals after calderix_run has returned. */
struct camera {
    unsigned long wanted;
    unsigned long frames;
    unsigned long maps[2]; /* by sensor: left, right */
    int64_t firstCameraTimeUs;
    int64_t lastCameraTimeUs;
    int32_t endResult;
};

static void on_frame(void* context, const CalderixFrame* frame) {
    struct camera* cam = context;
    uint32_t i;
    if (cam->frames == 0) {
        cam->firstCameraTimeUs = frame->cameraTimeUs;
    }
    cam->lastCameraTimeUs = frame->cameraTimeUs;
    ++cam->frames;
    for (i = 0; i < frame->mapCount; ++i) {
        /* A map from a sensor other than the left counts in slot 1. */
        ++cam->maps[frame->maps[i]->sensor == CALDERIX_SENSOR_LEFT ? 0 : 1];
    }
    printf("frame %u: %ux%u, %llu bytes, %u maps\n", (unsigned)frame->number, (unsigned)frame->width,
           (unsigned)frame->height, (unsigned long long)frame->bufferSize, (unsigned)frame->mapCount);
}

static void on_event(void* context, const CalderixEvent* event) {
    struct camera* cam = context;
    if (event->kind == CALDERIX_EVENT_ENDED) {
        cam->endResult = event->number;
        if (event->text[0] != '\0') {
            fprintf(stderr, "ended: %s\n", event->text);
        }
    } else if (event->kind == CALDERIX_EVENT_NOTIFICATION) {
        fprintf(stderr, "camera says %d: %s\n", (int)event->number, event->text);
    }
}

static bool should_stop(void* context) {
    const struct camera* cam = context;
    return cam->frames >= cam->wanted;
}

int main(int argc, char** argv) {
    struct camera cam = {0};
    CalderixHandlers handlers = {0};
    int32_t result;
    handlers.size = sizeof handlers;
    cam.wanted = argc > 4 ? strtoul(argv[4], NULL, 10) : 10;
    /* Stays until an ended event replaces it; the exit test compares it with CALDERIX_RUN_OK. */
    cam.endResult = -1;
    handlers.onFrame = on_frame;
    handlers.onEvent = on_event;
    handlers.shouldStop = should_stop;
    handlers.log = CALDERIX_LOG_NONE;
    result = calderix_run(argc > 1 ? argv[1] : "camera.local", argc > 2 ? argv[2] : "admin",
                          argc > 3 ? argv[3] : "", &handlers, &cam);
    /* The time runs from the first frame to the last: 10 frames 40,000 µs apart span 360,000 µs,
       printed as 0.360 s. */
    fprintf(stderr, "%s camera; %s; %lu frames, %lu left and %lu right maps over %.3f s of camera time\n",
            calderix_sdk_is_simulated() ? "simulated" : "real", calderix_run_result_text(result), cam.frames,
            cam.maps[0], cam.maps[1], (double)(cam.lastCameraTimeUs - cam.firstCameraTimeUs) / 1e6);
    /* Both results and the exact count must agree; one frame too many also gives 1. */
    return result == CALDERIX_RUN_OK && cam.endResult == CALDERIX_RUN_OK && cam.frames == cam.wanted ? 0 : 1;
}
