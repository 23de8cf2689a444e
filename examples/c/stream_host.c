/*
 * A C host that polls CalderixStream instead of passing callbacks, as a
 * MATLAB, LabVIEW or VBA host does: open, read a number of frames into
 * buffers of its own (asking for the sizes first), close.
 *
 *   calderix-stream-host [host] [user] [password] [frames]
 */
#include "calderix_stream.h"

#include <stdio.h>
#include <stdlib.h>

/* Pulls frames one at a time through calderix_stream_read and prints a line for each. The loop
   begins with null buffers of capacity 0; when a read reports them too small, the loop makes new
   ones from the sizes that read gave and asks for the same frame again. Other failures leave the
   loop with their status, and every way out of it passes the same clean-up and summary. The exit
   code is 0 when the wanted number was read. */
int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "camera.local";
    const char* user = argc > 2 ? argv[2] : "admin";
    const char* password = argc > 3 ? argv[3] : "";
    unsigned long wanted = argc > 4 ? strtoul(argv[4], NULL, 10) : 10;
    unsigned long got = 0;
    uint8_t* video = NULL;
    float* map0 = NULL;
    float* map1 = NULL;
    uint32_t videoCapacity = 0, map0Capacity = 0, map1Capacity = 0;
    /* dropped starts at 0 because the summary prints it even if no read took place. */
    uint32_t width, height, map0Width, map0Height, map1Width, map1Height, mapCount, number, dropped = 0;
    int32_t status = CALDERIX_STREAM_OK;

    CalderixStream* stream = calderix_stream_open(host, user, password);
    if (stream == NULL) {
        fprintf(stderr, "open: %s\n", calderix_stream_status_text(calderix_stream_open_status()));
        return 1;
    }
    while (got < wanted) {
        status = calderix_stream_read(stream, 5000, video, videoCapacity, &width, &height, map0, map0Capacity,
                                      &map0Width, &map0Height, map1, map1Capacity, &map1Width, &map1Height,
                                      &mapCount, &number, &dropped);
        if (status == CALDERIX_STREAM_BUFFER_TOO_SMALL) {
            /* The frame waits: make room and read it again. */
            videoCapacity = width * height * 4;
            /* Map capacities count floats, not bytes: a 320 × 240 map needs 76,800, and the malloc
               below multiplies by sizeof(float). */
            map0Capacity = map0Width * map0Height;
            map1Capacity = map1Width * map1Height;
            free(video);
            free(map0);
            free(map1);
            /* At least one element is requested, as malloc(0) may return NULL and would pass for a
               lack of memory. */
            video = malloc(videoCapacity > 0 ? videoCapacity : 1);
            map0 = malloc((map0Capacity > 0 ? map0Capacity : 1) * sizeof(float));
            map1 = malloc((map1Capacity > 0 ? map1Capacity : 1) * sizeof(float));
            if (video == NULL || map0 == NULL || map1 == NULL) {
                /* Buffers that were obtained are freed after the loop; free ignores the NULL ones. */
                status = CALDERIX_STREAM_NO_MEMORY;
                break;
            }
            continue;
        }
        if (status != CALDERIX_STREAM_OK) {
            break;
        }
        ++got;
        printf("frame %u: %ux%u video, %u maps", (unsigned)number, (unsigned)width, (unsigned)height,
               (unsigned)mapCount);
        if (mapCount > 0) {
            printf(", first %ux%u starting at %.1f degC", (unsigned)map0Width, (unsigned)map0Height,
                   (double)map0[0]);
        }
        printf("\n");
    }
    calderix_stream_close(stream);
    free(video);
    free(map0);
    free(map1);
    fprintf(stderr, "%lu frames read, %u dropped; last status: %s\n", got, (unsigned)dropped,
            calderix_stream_status_text(status));
    return got == wanted ? 0 : 1;
}
