#!/usr/bin/python3
"""The CPU a frame of Camera.stream() costs, borrowing (its default) and with copy=True, as a ratio to
Connect with callbacks that copy the same bytes (the video and both maps) into buffers of the host's.

    bindings/python/bench_stream.py [--library build/native/lib/libCalderixStream.so] [--rounds 9] [--frames 300]

Both run against the live simulated camera at a high frame rate (its own work, replaying frames, is
in both), in one process, in alternating rounds: the ratio is the median of the rounds' ratios,
with the lowest and highest beside it. The CPU is the whole process's (every thread's), per frame
the camera sent. Connect's host is C, built here with the system's C compiler against the build's
libCalderix.so; the library's log goes to the null device in both, and the process keeps to the
last two processors it may use.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import calderix  # noqa: E402

COPYING_HOST = r"""
#include "calderix.h"
#include <string.h>

static unsigned char video[640 * 480 * 4];
static float maps[2][336 * 252];
static unsigned nextMap;
static unsigned long long frames, wanted;

static void onMap(const float* temperatures, uint32_t width, uint32_t height) {
    size_t n = (size_t)width * height;
    if (n <= 336 * 252) memcpy(maps[nextMap++ % 2], temperatures, n * sizeof(float));
}

static void onVideo(const unsigned char* pixels, uint32_t width, uint32_t height) {
    size_t n = (size_t)width * height * 4;
    if (pixels != NULL && n <= sizeof video) memcpy(video, pixels, n);
    nextMap = 0;
    ++frames;
}

static bool shouldStop(void) { return frames >= wanted; }

int32_t bench_connect(const char* host, unsigned long long n) {
    frames = 0;
    wanted = n;
    return Connect(host, "admin", "secret", onMap, onVideo, shouldStop);
}
"""


def build_copying_host(folder: Path, library: Path) -> ctypes.CDLL:
    source = folder / "copying_host.c"
    source.write_text(COPYING_HOST)
    shared = folder / "copying_host.so"
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", f"-I{HERE.parents[1] / 'include'}", str(source), "-o",
                    str(shared), f"-L{library.parent}", "-lCalderix", f"-Wl,-rpath,{library.parent}"], check=True)
    host = ctypes.CDLL(str(shared))
    host.bench_connect.argtypes = [ctypes.c_char_p, ctypes.c_ulonglong]
    host.bench_connect.restype = ctypes.c_int32
    return host


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="libCalderixStream.so (default: as the package finds it)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of each (default: 9)")
    parser.add_argument("--frames", type=int, default=300, help="frames a round (default: 300)")
    parser.add_argument("--fps", type=float, default=400.0, help="the simulated camera's rate (default: 400)")
    args = parser.parse_args()

    # Two processors for everything the process starts from here on (the stream's thread and the
    # reader, or Connect's one): the scheduler then moves nothing across the machine between rounds.
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) >= 2:
        os.sched_setaffinity(0, allowed[-2:])

    library = calderix.find_library(args.library)
    native = calderix.load_library(library)
    if not native.calderix_sdk_is_simulated():
        sys.exit("bench_stream.py needs the simulated camera")
    sdk = ctypes.CDLL(str(library.parent / calderix.SDK_FILE))
    sdk.calderix_sim_script_host.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_int]

    with tempfile.TemporaryDirectory() as folder:
        host = build_copying_host(Path(folder), library)

        def connect() -> int:
            sdk.calderix_sim_script_host(b"bench.camera", args.fps, 0)
            if host.bench_connect(b"bench.camera", args.frames) != 0:
                sys.exit("Connect failed")
            return args.frames

        def stream(copy: bool = False) -> int:
            sdk.calderix_sim_script_host(b"bench.camera", args.fps, 0)
            last = None
            with calderix.Camera("bench.camera", "admin", "secret", library=library) as cam:
                for last in cam.stream(max_frames=args.frames, copy=copy):
                    pass
            return last.number  # the frames the camera sent, read or dropped

        def stream_copying() -> int:
            return stream(copy=True)

        def cpu_per_frame(way) -> float:
            start = time.process_time()
            frames = way()
            return (time.process_time() - start) / frames

        # The library's log to the null device, for both.
        saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        try:
            connect(), stream(), stream_copying()  # warm: the scene is rendered once per process
            rounds = [(cpu_per_frame(connect), cpu_per_frame(stream), cpu_per_frame(stream_copying))
                      for _ in range(args.rounds)]
        finally:
            os.dup2(saved, 1)
            os.close(null)
            os.close(saved)

    ratios = sorted(s / c for c, s, _ in rounds)
    copying_ratios = sorted(s / c for c, _, s in rounds)
    connect_us = statistics.median(c for c, _, _ in rounds) * 1e6
    stream_us = statistics.median(s for _, s, _ in rounds) * 1e6
    copying_us = statistics.median(s for _, _, s in rounds) * 1e6
    print(f"CPU a frame, 640x480 BGRA with 336x252 and 160x120 maps from the simulated camera at {args.fps:g} fps,")
    print(f"median of {args.rounds} alternating rounds of {args.frames} frames:")
    print(f"  Connect, copying callbacks (C)   {connect_us:8.1f} us")
    print(f"  Camera.stream(), borrowing       {stream_us:8.1f} us")
    print(f"  ratio                            {statistics.median(ratios):8.2f}  ({ratios[0]:.2f} to {ratios[-1]:.2f})")
    print(f"  Camera.stream(copy=True)         {copying_us:8.1f} us")
    print(f"  ratio                            {statistics.median(copying_ratios):8.2f}  "
          f"({copying_ratios[0]:.2f} to {copying_ratios[-1]:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
