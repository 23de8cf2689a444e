#!/usr/bin/python3
"""What the live view's server costs a frame a page, and whether fast pages make its reader lose
camera frames.

    bindings/python/bench_view.py [--library build/native/lib/libCalderixStream.so] [--fps 100]
                                  [--pages 2] [--rounds 7] [--seconds 3] [--queue-size 1]
                                  [--protocol websocket|http] [--no-video]

A LiveView of the simulated camera at --fps, in this process, as `calderix view` makes it (a
camera queue of --queue-size). Each round has two halves of --seconds each: no page, then --pages
pages, each a process of its own that asks for the next frame (with its video, unless --no-video)
as soon as it has read the last one, faster than a browser that draws them: over the page's
WebSocket (/frames), or by an HTTP request a frame (/frame, --protocol http). The server's cost
of a frame a page is the process's CPU (every thread's) in the half with pages, less that of the
half without at the same number of camera frames, divided by the frames the pages received: the
median of the rounds with its interquartile range, in all and split into user and kernel time
(Linux splits a process's CPU between the two by its clock ticks: the split is rougher than the
sum). Lost frames are those the camera sent that the view's reader never read (the queue's drops, and
gaps in the frame numbers), in the halves with pages.
"""

from __future__ import annotations

import argparse
import ctypes
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import calderix  # noqa: E402

# A page that asks as fast as it reads: prints the frames it was given when stdin closes.
PAGE = r"""
import base64, http.client, json, os, socket, struct, sys, threading
port, protocol, video = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
# The frames counted from the line "go" on standard input to its end.
counting, done = threading.Event(), threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), counting.set(), sys.stdin.read(), done.set()),
                 daemon=True).start()
last = got = 0


def seq_of(body):
    (length,) = struct.unpack_from("<I", body)
    return json.loads(body[4:4 + length])["seq"]


if protocol == "http":
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not done.is_set():
        connection.request("GET", f"/frame?after={last}&video={int(video)}&wait=1")
        answer = connection.getresponse()
        body = answer.read()
        if answer.getheader("Content-Type") != "application/octet-stream":
            continue
        last = seq_of(body)
        got += counting.is_set()
else:
    page = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    page.sendall(f"GET /frames HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                 f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    reader = page.makefile("rb")
    while reader.readline() not in (b"\r\n", b""):
        pass
    while not done.is_set():
        # Written as the page writes it (JSON.stringify), which the server reads without JSON's decoder.
        ask = json.dumps({"after": last, "video": video}, separators=(",", ":")).encode()
        page.sendall(struct.pack("!BB", 0x81, 0x80 | len(ask)) + b"\0\0\0\0" + ask)  # a zero mask
        first, second = reader.read(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", reader.read(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", reader.read(8))
        body = reader.read(length)
        if first & 0x0F != 0x2:
            continue
        last = seq_of(body)
        got += counting.is_set()
print(got, flush=True)
"""


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def kernel_seconds() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_stime


def figure(values) -> str:
    """The median in milliseconds, with the interquartile range."""
    ms = [value * 1000 for value in values]
    low, middle, high = statistics.quantiles(ms, n=4, method="inclusive") if len(ms) > 1 else ms * 3
    return f"{middle:.3f} ms ({low:.3f}-{high:.3f})"


class Counting:
    """The camera, with the frame numbers its reader got."""

    def __init__(self, camera: calderix.Camera) -> None:
        self.camera = camera
        self.numbers = []

    def read(self, timeout=5.0, **options):
        frame = self.camera.read(timeout, **options)
        self.numbers.append(frame.number)
        return frame

    def __getattr__(self, name):
        return getattr(self.camera, name)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", help="libCalderixStream.so (default: as the package finds it)")
    parser.add_argument("--fps", type=float, default=100.0)
    parser.add_argument("--pages", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--queue-size", type=int, default=1)
    parser.add_argument("--protocol", choices=("websocket", "http"), default="websocket")
    parser.add_argument("--no-video", action="store_true")
    args = parser.parse_args()
    library = calderix.find_library(args.library)
    calderix.load_library(library)
    sdk = ctypes.CDLL(str(library.parent / calderix.SDK_FILE))
    sdk.calderix_sim_script_host.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_int]
    sdk.calderix_sim_script_host(b"bench.view", args.fps, 0)
    source = Counting(calderix.Camera("bench.view", "admin", "secret", library=library, queue_size=args.queue_size))
    costs, kernel_costs, user_costs, lost, sent_per_second, camera_per_second = [], [], [], 0, [], []
    with calderix.LiveView(source) as view:
        while len(source.numbers) < 10:
            time.sleep(0.01)

        def half(pages: int):
            clients = [subprocess.Popen([sys.executable, "-c", PAGE, str(view.port), args.protocol,
                                         "0" if args.no_video else "1"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True) for _ in range(pages)]
            if clients:
                time.sleep(0.5)  # the pages' interpreters start
            for client in clients:
                client.stdin.write("go\n")
                client.stdin.flush()
            frames, dropped, cpu, kernel = len(source.numbers), source.dropped, cpu_seconds(), kernel_seconds()
            time.sleep(args.seconds)
            for client in clients:
                client.stdin.close()
            numbers = source.numbers[frames:]
            cpu, kernel, dropped = cpu_seconds() - cpu, kernel_seconds() - kernel, source.dropped - dropped
            received = sum(int(client.stdout.read()) for client in clients)
            for client in clients:
                client.wait()
            gaps = sum(b - a - 1 for a, b in zip(numbers, numbers[1:]))
            return cpu, kernel, len(numbers), received, max(dropped, gaps)

        for _ in range(args.rounds):
            cpu0, kernel0, frames0, _, _ = half(0)
            cpu1, kernel1, frames1, received, missed = half(args.pages)
            costs.append((cpu1 - cpu0 * frames1 / frames0) / max(1, received))
            kernel_costs.append((kernel1 - kernel0 * frames1 / frames0) / max(1, received))
            user_costs.append(costs[-1] - kernel_costs[-1])
            lost += missed
            sent_per_second.append(received / args.seconds / args.pages)
            camera_per_second.append(frames1 / args.seconds)
    sent = "maps" if args.no_video else "video and maps"
    print(f"{args.pages} pages at {args.fps:g} fps over {args.protocol}, {sent}, queue {args.queue_size}, "
          f"{args.rounds} rounds of {args.seconds:g} s:")
    print(f"  server CPU per frame per page: {figure(costs)}; user {figure(user_costs)}, kernel {figure(kernel_costs)}")
    print(f"  frames the reader read: {statistics.median(camera_per_second):.1f} a second; each page received "
          f"{statistics.median(sent_per_second):.1f} a second")
    print(f"  camera frames the reader lost with the pages: {lost}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
