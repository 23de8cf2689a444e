"""What recording costs, and whether many recorders keep up: against the simulated camera.

    python3 bench_record.py cpu [--rounds 7] [--frames 100] [--long 400] [--fps 100] [--codec C ...]
        The CPU a frame of calderix.Recorder per codec, with and without the video: alternating
        rounds of a camera read alone and the same camera read and recorded, in one process; the
        recorder's cost is the difference, CPU of every thread (the camera's included, which the
        difference takes out). Two figures a row, each the median of the rounds with its
        quartiles: "steady", the cost of one more frame, as a recording of hours has it: the
        difference between a round of --long frames and one of --frames (both recorded whole,
        made, written, flushed every second and closed as any recording), over the frames between,
        so that the file's making and closing, which both rounds have once, are off the clock;
        and "round", a round of --frames with its file's making and closing spread over its
        frames. Then the file's size a frame, and the maps' own bytes a frame (their datasets'
        storage, the sizes' included) against gzip's at its default level. The camera sends --fps
        frames a second (100: faster than a camera, the rounds take less time; 25: paced as a
        camera is); --codec (repeatable) measures only those codecs, and gzip.

    python3 bench_record.py fleet [--recorders 16] [--seconds 30] [--codec zstd+lz4] [--no-video]
        That many recorders at once, each in a process of its own as `calderix record` runs, each
        against a simulated camera at 25 frames a second: per recorder, the frames written against
        the frames due (those the camera sent while it recorded, by their numbers), the frames
        dropped and the CPU a frame.

$CALDERIX_LIBRARY names the native build's library, as for the tests; the files go into a
temporary folder that is removed at the end.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h5py

import calderix

RATE = 25.0


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def script(host: str, frames_per_second: float) -> None:
    """The next connection to host: the simulated live camera at that rate."""
    native = calderix.load_library()
    sdk = ctypes.CDLL(os.path.join(os.path.dirname(native._name), "libEventStreamClientSDK.so"))
    sdk.calderix_sim_script_host.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_int]
    sdk.calderix_sim_script_host(host.encode(), frames_per_second, 0)


def one_round(folder: Path, frames: int, codec, video: bool, fps: float = 100.0):
    """The CPU of reading ``frames`` frames, and (with a codec) recording them; the file's size."""
    host = "bench.local"
    script(host, fps)
    path = folder / "round.h5"
    camera = calderix.Camera(host, "admin", "secret", queue_size=frames + 10)
    started = cpu()
    with camera:
        if codec is None:
            for _ in camera.stream(max_frames=frames):
                pass
            size = 0
        else:
            # The camera runs faster than some codecs write: the writer's queue holds the whole round.
            recorder = calderix.Recorder(path, camera, video=video, codec=codec, queue_size=frames + 10)
            recorder.record(frames=frames)
            recorder.close("stopped")
            if recorder.frames != frames:
                raise SystemExit(f"the round wrote {recorder.frames} frames, not {frames}")
            size = path.stat().st_size
    if codec is None:
        return cpu() - started, size, 0
    used = cpu() - started
    with h5py.File(path, "r") as file:
        maps = sum(file[name].id.get_storage_size() for name in ("left", "right", "left_size", "right_size"))
    return used, size, maps


def cpu_rows(rounds: int, frames: int, long: int, fps: float, codecs) -> None:
    if long <= frames:
        raise SystemExit(f"--long ({long}) must be more frames than --frames ({frames})")
    codecs = [codec for codec in calderix.CODECS if not codecs or codec in codecs or codec == "gzip"]
    cases = [(codec, video) for video in (False, True) for codec in codecs]
    with tempfile.TemporaryDirectory(prefix="calderix-bench-") as folder:
        folder = Path(folder)
        one_round(folder, 20, None, False)  # warm: the library loaded, the first connection made
        costs = {case: [] for case in cases}
        steady = {case: [] for case in cases}
        sizes = {case: 0 for case in cases}
        maps = {case: 0 for case in cases}
        bases = []
        for turn in range(rounds):
            for case in cases:
                # Short and long in turn, the first of them changing from one round to the next.
                used = {}
                for length in (frames, long) if turn % 2 == 0 else (long, frames):
                    base, _, _ = one_round(folder, length, None, False, fps)
                    spent, size, kept = one_round(folder, length, *case, fps)
                    used[length] = spent - base
                    if length == frames:
                        bases.append(base / frames)
                        sizes[case] = size / frames
                        maps[case] = kept / frames
                costs[case].append(used[frames] / frames)
                steady[case].append((used[long] - used[frames]) / (long - frames))
    print(f"recorder CPU a frame, median of {rounds} rounds at {fps:g} fps (camera read alone: "
          f"{statistics.median(bases) * 1e3:.2f} ms a frame, taken out); steady: a round of {long} frames less one "
          f"of {frames}, over the {long - frames} frames between; round: a round of {frames}, its file's making "
          f"and closing included")
    print(f"{'codec':9s} {'video':5s} {'steady ms':>9s} {'(quartiles)':>15s} {'round ms':>9s} {'(quartiles)':>15s} "
          f"{'kB a frame':>10s} {'maps kB':>8s} {'/ gzip':>7s}")

    def figure(values):
        quartiles = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
        return f"{statistics.median(values) * 1e3:9.2f} {quartiles[0] * 1e3:7.2f}-{quartiles[2] * 1e3:<7.2f}"

    for case in cases:
        codec, video = case
        print(f"{codec:9s} {'yes' if video else 'no':5s} {figure(steady[case])} {figure(costs[case])} "
              f"{sizes[case] / 1e3:10.1f} {maps[case] / 1e3:8.2f} {maps[case] / maps['gzip', video]:7.4f}")


def worker(host: str, path: str, seconds: float, codec: str, video: bool) -> None:
    """One recorder, as `calderix record` runs it; prints its figures as JSON."""
    script(host, RATE)
    started = cpu()
    with calderix.Camera(host, "admin", "secret", queue_size=50) as camera:
        recorder = calderix.Recorder(path, camera, video=video, codec=codec)
        last = []
        recorder.record(seconds=seconds, progress=lambda r: None)
        recorder.close("stopped")
        dropped_by_queue = camera.dropped
    with calderix.Recording(path, pace=None) as recording:
        numbers = recording.number.tolist()
        last = numbers[-1] if numbers else 0
    print(json.dumps({"written": recorder.frames, "due": last, "dropped": recorder.dropped, "lost": recorder.lost,
                      "queue_dropped": dropped_by_queue, "cpu": cpu() - started, "bytes": os.path.getsize(path)}))


def fleet(recorders: int, seconds: float, codec: str, video: bool) -> int:
    with tempfile.TemporaryDirectory(prefix="calderix-fleet-") as folder:
        started = time.monotonic()
        processes = [subprocess.Popen([sys.executable, __file__, "worker", f"cam{i}.local",
                                       os.path.join(folder, f"cam{i}.h5"), str(seconds), codec, str(int(video))],
                                      stdout=subprocess.PIPE, text=True) for i in range(recorders)]
        results = []
        for process in processes:
            out, _ = process.communicate()
            if process.returncode != 0:
                raise SystemExit(f"a recorder failed (status {process.returncode})")
            results.append(json.loads(out.strip().splitlines()[-1]))
        wall = time.monotonic() - started
    print(f"{recorders} recorders, {codec}{' with video' if video else ''}, {seconds:g} s each at {RATE:g} fps, "
          f"{os.cpu_count()} processors, load average before the end {os.getloadavg()[0]:.1f}")
    print(f"{'camera':8s} {'written':>8s} {'due':>6s} {'dropped':>8s} {'lost':>5s} {'ms a frame':>10s} {'kB a frame':>10s}")
    short = 0
    for i, result in enumerate(results):
        short += result["due"] - result["written"]
        print(f"cam{i:<5d} {result['written']:8d} {result['due']:6d} {result['dropped']:8d} {result['lost']:5d} "
              f"{result['cpu'] / max(1, result['written']) * 1e3:10.2f} "
              f"{result['bytes'] / max(1, result['written']) / 1e3:10.1f}")
    written = sum(r["written"] for r in results)
    due = sum(r["due"] for r in results)
    print(f"all     {written:8d} {due:6d}: {due - written} frames not written, in {wall:.1f} s")
    return 1 if short else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    rows = commands.add_parser("cpu")
    rows.add_argument("--rounds", type=int, default=7)
    rows.add_argument("--frames", type=int, default=100)
    rows.add_argument("--long", type=int, default=400)
    rows.add_argument("--fps", type=float, default=100.0)
    rows.add_argument("--codec", action="append", choices=calderix.CODECS, default=[])
    many = commands.add_parser("fleet")
    many.add_argument("--recorders", type=int, default=16)
    many.add_argument("--seconds", type=float, default=30.0)
    many.add_argument("--codec", choices=calderix.CODECS, default=calderix.CODECS[0])  # the default codec
    many.add_argument("--no-video", action="store_true")
    one = commands.add_parser("worker")
    for name in ("host", "path", "seconds", "codec", "video"):
        one.add_argument(name)
    args = parser.parse_args()
    if args.command == "cpu":
        cpu_rows(args.rounds, args.frames, args.long, args.fps, args.codec)
        return 0
    if args.command == "fleet":
        return fleet(args.recorders, args.seconds, args.codec, not args.no_video)
    worker(args.host, args.path, float(args.seconds), args.codec, args.video == "1")
    return 0


if __name__ == "__main__":
    sys.exit(main())
