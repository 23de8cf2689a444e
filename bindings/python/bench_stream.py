#!/usr/bin/python3
"""The CPU a frame of Camera.read() costs, copying and borrowing, as a ratio to Connect with
callbacks that copy the same bytes (the video and both maps) into buffers of the host's.

    bindings/python/bench_stream.py [--library build/native/lib/libCalderixStream.so] [--rounds 9]
                                    [--frames 300] [--fps 0] [--summary FILE]

All three run against the live simulated camera (its own work, replaying frames, is in each), in
one process, in rounds that take turns (the order reversed every other round): each ratio is the
median of the rounds' ratios, with the interquartile range beside it. The CPU is the whole
process's (every thread's), per frame the camera sent, and so are the context switches (voluntary
and involuntary, from getrusage). A Camera's start, its first frames and its close are off the
clock, as the C++ bench's streams' are; Connect's row pays its connection's set-up. `--fps 0` (the default) sends the frames as fast as they are
taken, on the simulator's virtual clock; `--fps 25` paces them as a camera does. Connect's host is
C, built here with the system's C compiler against the build's libCalderix.so; the library's log
goes to the null device in all, and the process keeps to the last two processors it may use.
`--summary` writes the figures as scripts/bench_table.py reads them. Camera.read() is the package's
C extension (calderix._speedups, built in place with `setup.py build_ext --inplace` beside this
file) when it imports, else the ctypes read ($CALDERIX_PURE_PYTHON=1 asks for that); the first line
says which.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import calderix  # noqa: E402

# Frames a Camera reads before its round is timed, as the C++ bench's streams do: a connection of
# hours takes its buffers and starts its thread once. Connect's row pays its connection's set-up.
WARM_FRAMES = 4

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


def spread(values: list[float]) -> tuple[float, float, float, float, float]:
    """Median, quartiles (between order statistics, as the C++ harness takes them) and extremes."""
    ordered = sorted(values)

    def quantile(q: float) -> float:
        at = q * (len(ordered) - 1)
        below = int(at)
        above = min(below + 1, len(ordered) - 1)
        return ordered[below] + (ordered[above] - ordered[below]) * (at - below)

    return quantile(0.5), quantile(0.25), quantile(0.75), ordered[0], ordered[-1]


def shown(values: list[float], scale: float = 1.0, decimals: int = 3) -> str:
    median, low, high, _, _ = spread(values)
    return f"{median * scale:.{decimals}f} ({low * scale:.{decimals}f}-{high * scale:.{decimals}f})"


def switches() -> int:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="libCalderixStream.so (default: as the package finds it)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of each (default: 9)")
    parser.add_argument("--frames", type=int, default=300, help="frames a round (default: 300)")
    parser.add_argument("--fps", type=float, default=0.0,
                        help="the simulated camera's rate (default: 0, as fast as the frames are taken)")
    parser.add_argument("--summary", help="a file for the figures, as scripts/bench_table.py reads them")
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
    sdk.calderix_sim_use_virtual_clock.argtypes = [ctypes.c_int]
    paced = args.fps > 0
    # Unpaced: the camera's waits take no time on the virtual clock.
    sdk.calderix_sim_use_virtual_clock(0 if paced else 1)
    fps = args.fps if paced else 25.0

    with tempfile.TemporaryDirectory() as folder:
        host = build_copying_host(Path(folder), library)

        def connect() -> tuple[float, int, int]:
            sdk.calderix_sim_script_host(b"bench.camera", fps, 0)
            cpu, switched = time.process_time(), switches()
            if host.bench_connect(b"bench.camera", args.frames) != 0:
                sys.exit("Connect failed")
            return time.process_time() - cpu, switches() - switched, args.frames

        def reading(copy: bool):
            def read() -> tuple[float, int, int]:
                sdk.calderix_sim_script_host(b"bench.camera", fps, 0)
                with calderix.Camera("bench.camera", "admin", "secret", library=library) as cam:
                    # Off the clock, as the C rows' streams: the camera's start and its first
                    # frames, while the stream takes its buffers.
                    for _ in range(WARM_FRAMES):
                        first = cam.read(copy=copy).number
                    number = first
                    cpu, switched = time.process_time(), switches()
                    while number < first + args.frames:
                        frame = cam.read(copy=copy)
                        number = frame.number
                        frame.video, frame.left, frame.right  # a host looks at what it read
                        del frame
                    cpu, switched = time.process_time() - cpu, switches() - switched
                return cpu, switched, number - first  # the frames the camera sent, read or dropped
            return read

        ways = [("Connect, copying (C)", connect), ("Camera.read() (copy=True)", reading(True)),
                ("Camera.read(copy=False)", reading(False))]

        def measured(way) -> tuple[float, float]:
            cpu, switched, frames = way()
            return cpu / frames, switched / frames

        # The library's log to the null device, for all.
        saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        cpu = [[] for _ in ways]
        switched = [[] for _ in ways]
        try:
            for _, way in ways:  # warm: the scene is rendered once per process
                way()
            for round_ in range(args.rounds):
                order = range(len(ways)) if round_ % 2 == 0 else reversed(range(len(ways)))
                for i in order:
                    c, s = measured(ways[i][1])
                    cpu[i].append(c)
                    switched[i].append(s)
        finally:
            os.dup2(saved, 1)
            os.close(null)
            os.close(saved)

    ratios = [[w / c for w, c in zip(cpu[i], cpu[0])] for i in range(len(ways))]
    reader = "calderix._speedups" if calderix._camera._speedups is not None else "ctypes"
    print(f"Camera.read() through {reader}")
    print(f"CPU a frame, 640x480 BGRA with 336x252 and 160x120 maps from the simulated camera "
          f"{f'paced at {args.fps:g} fps' if paced else 'unpaced'},")
    print(f"{args.rounds} alternating rounds of {args.frames} frames; median (interquartile range):")
    print(f"  {'':<30} {'us a frame':<26} {'ratio to Connect':<22} switches a frame")
    for i, (name, _) in enumerate(ways):
        ratio = "1" if i == 0 else shown(ratios[i])
        print(f"  {name:<30} {shown(cpu[i], 1e6, 1):<26} {ratio:<22} {shown(switched[i], 1, 2)}")
    if args.summary:
        mode = "python paced" if paced else "python"
        keys = ["Connect", "read", "read borrowing"]
        with open(args.summary, "w") as summary:
            summary.write(f"toolchain\tPython {sys.version.split()[0]}\nrounds\t{args.rounds}\n"
                          f"round ms\t{args.frames / fps * 1000 if paced else 0:.0f}\n")
            for i, key in enumerate(keys):
                lines = [(f"{mode} {key} us", [v * 1e6 for v in cpu[i]]), (f"{mode} {key} switches", switched[i])]
                if i > 0:
                    lines.append((f"{mode} {key}/Connect", ratios[i]))
                for name, values in lines:
                    summary.write(name + "".join(f"\t{v:.6g}" for v in spread(values)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
