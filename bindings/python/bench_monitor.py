"""Benchmark of the site monitor: many simulated cameras in one monitor, each with regions and alarm
rules, publishing to a mosquitto of the benchmark's own (a free port of 127.0.0.1), with a
subscriber that counts what arrives. Not a test: it reports figures.

    CALDERIX_LIBRARY=build/native/lib/libCalderix.so python3 bindings/python/bench_monitor.py \\
        [--cameras 64] [--regions 8] [--alarms 4] [--seconds 20] [--publish-every 1]

For each camera: the frames the monitor processed against the frames due (25 a second over the
time from its first frame to the end), the frames the library dropped because the monitor fell
behind, and the messages; for the process: its CPU time per camera-second.
"""

from __future__ import annotations

import argparse
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "tests"))

from calderix._monitor import Monitor, camera_source  # noqa: E402
from calderix._site import AlarmRule, Broker, CameraSite, RegionRule, Site  # noqa: E402
from mqtt_broker import Broker as Mosquitto  # noqa: E402

# The subscriber, a process of its own so that it takes nothing of the monitor's interpreter: it
# counts what arrives, and once its standard input closes and nothing came for two seconds, prints
# the count.
SUBSCRIBER = """
import sys, threading, time
import paho.mqtt.client as mqtt
count, last = [0], [time.monotonic()]
client = mqtt.Client(client_id="calderix-bench-subscriber", clean_session=True)
def arrived(client, userdata, message):
    count[0] += 1
    last[0] = time.monotonic()
client.on_message = arrived
client.on_connect = lambda client, userdata, flags, rc: client.subscribe("bench/#", 1)
client.on_subscribe = lambda *a: print("subscribed", flush=True)
client.connect("127.0.0.1", int(sys.argv[1]), 30)
client.loop_start()
sys.stdin.read()
while time.monotonic() - last[0] < 2.0:
    time.sleep(0.1)
print(count[0], flush=True)
"""

RATE = 25.0  # the simulated camera's frames a second
WIDTH, HEIGHT = 336, 252  # its left sensor


def site(port: int, cameras: int, regions: int, alarms: int, publish_every: float) -> Site:
    # Boxes of a sixteenth of the left map each, on a 4 x 4 grid, row by row.
    w, h = WIDTH // 4, HEIGHT // 4
    boxes = [RegionRule(f"box{i}", "left", "box", (float((i % 4) * w), float((i // 4 % 4) * h), float(w), float(h)))
             for i in range(regions)]
    # Limits inside each box's range over the scene's loop (people walk through the second row, the
    # kettle's top stays near 59 degrees), so that the alarms are raised and cleared as it goes.
    limits = [(4, 30.0), (5, 35.0), (6, 40.0), (3, 59.5)]
    rules = [AlarmRule(f"hot{i}", boxes[limits[i % 4][0] % regions].name, "max", above=limits[i % 4][1], delay=0.2,
                       hysteresis=1.0) for i in range(alarms)]
    return Site(Broker("127.0.0.1", port, "bench", queue=100000), tuple(
        CameraSite(f"cam{n:03d}", f"cam{n:03d}.bench", "admin", "secret", tuple(boxes), tuple(rules))
        for n in range(cameras)), publish_every)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cameras", type=int, default=64)
    parser.add_argument("--regions", type=int, default=8)
    parser.add_argument("--alarms", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--publish-every", type=float, default=1.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        broker = Mosquitto(Path(folder)).start()
        subscriber = subprocess.Popen([sys.executable, "-c", SUBSCRIBER, str(broker.port)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert subscriber.stdout.readline() == "subscribed\n"
        firsts = {}  # camera -> when its first frame reached the library (time.time())

        def noting(camera):
            source = camera_source(camera)
            read = source.read

            def first_noted(*arguments, **options):
                frame = read(*arguments, **options)
                firsts.setdefault(camera.name, frame.received)
                return frame
            source.read = first_noted
            return source

        monitor = Monitor(site(broker.port, args.cameras, args.regions, args.alarms, args.publish_every),
                          sources=noting)
        usage = resource.getrusage(resource.RUSAGE_SELF)
        start = time.monotonic()
        monitor.start()
        time.sleep(args.seconds)
        end, now = time.monotonic(), time.time()
        # Frames due: 25 a second from the camera's first frame on.
        finished = [(w.camera.name, w.frames, int(w.source.dropped), w.measurements, w.transitions,
                     w.publisher.lost, int((now - firsts[w.camera.name]) * RATE) + 1 if w.camera.name in firsts else 0)
                    for w in monitor.workers]
        used = resource.getrusage(resource.RUSAGE_SELF)
        monitor.stop()
        received = int(subscriber.communicate("")[0])
        broker.stop()
    cpu = (used.ru_utime - usage.ru_utime) + (used.ru_stime - usage.ru_stime)
    due = sum(f[6] for f in finished)
    processed = sum(f[1] for f in finished)
    dropped = sum(f[2] for f in finished)
    slowest = min(finished, key=lambda f: f[1] / max(1, f[6]))
    measurements, transitions = sum(f[3] for f in finished), sum(f[4] for f in finished)
    print(f"{args.cameras} cameras x {args.regions} regions x {args.alarms} alarms, {args.seconds:g} s, "
          f"measurements every {args.publish_every:g} s")
    print(f"frames processed / due: {processed} / {due} ({100.0 * processed / max(1, due):.1f} %), "
          f"dropped by the library: {dropped}")
    print(f"slowest camera: {slowest[0]}, {slowest[1]} of {slowest[6]} frames, {slowest[2]} dropped")
    print(f"published: {measurements} measurements, {transitions} alarm transitions; messages lost: "
          f"{sum(f[5] for f in finished)}, messages the subscriber received (health and status too): {received}")
    print(f"CPU: {cpu:.1f} s over {end - start:.1f} s, {100.0 * cpu / (end - start) / args.cameras:.2f} % of a core "
          f"per camera")
    return 0


if __name__ == "__main__":
    sys.exit(main())
