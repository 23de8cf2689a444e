/*
 * A small C host: connects, counts what arrives, prints the temperature
 * range, and stops after a number of video frames.
 *
 *   calderix-c-host [host] [user] [password] [frames]
 */
#include "calderix.h"

#include <stdio.h>
#include <stdlib.h>

static unsigned long frames;
static unsigned long maps;
static unsigned long wanted = 10;
static float coldest = 1e30f;
static float hottest = -1e30f;

static void on_map(const float* temperatures, uint32_t width, uint32_t height) {
    size_t i;
    size_t n = (size_t)width * height;
    /* The array is only valid during this call: use or copy it here. */
    for (i = 0; i < n; ++i) {
        if (temperatures[i] < coldest) coldest = temperatures[i];
        if (temperatures[i] > hottest) hottest = temperatures[i];
    }
    ++maps;
}

static void on_frame(const unsigned char* pixels, uint32_t width, uint32_t height) {
    (void)pixels;
    (void)width;
    (void)height;
    ++frames;
}

static bool should_stop(void) {
    return frames >= wanted;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "camera.local";
    const char* user = argc > 2 ? argv[2] : "admin";
    const char* password = argc > 3 ? argv[3] : "";
    int32_t result;
    if (argc > 4) wanted = strtoul(argv[4], NULL, 10);

    result = Connect(host, user, password, on_map, on_frame, should_stop);
    fprintf(stderr, "result %d: %lu frames, %lu maps, %.1f to %.1f degC\n", (int)result, frames, maps,
            (double)coldest, (double)hottest);
    if (result != 0 || frames < wanted || maps == 0) {
        return 1;
    }
    return 0;
}
