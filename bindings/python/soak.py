"""The soak through Python: many simulated cameras in one process, each a supervised
calderix.Camera failing every few seconds in one way, two of them recorded by calderix.Recorder.

    python3 soak.py [--cameras 16] [--seconds 600] [--every 5] [--depth 4] [--watchdog 1]
                    [--backoff 0.25] [--backoff-max 2] [--video] [--keep FOLDER] [--trace S]

The cameras and their faults are those of the C++ soak (bench/soak.cpp), set through the
simulator's C functions: camera i fails every 5 + 0.1 i seconds, the kinds in turn (drop, abort,
stall for 3 s, refuse for 1.5 s, late for 2 s), and one more camera's password changes at 3 s.
Each camera is read on a thread of its own, which borrows each frame and takes the camera's
events; two (the first drop camera and the first refuse camera) are read by a Recorder's
record() instead, which writes their maps (and with --video their video) into HDF5 files.

It prints, per kind of fault, the faults injected, how many recovered, the worst time from a
fault's end to the next frame with its bound (the longest delay announced before that frame and a
second), and the frames the cameras sent while connected against those the library received; for
the recorded cameras, the frames written against those received and read, and whether the file
opens with its outage table; and the process's resident memory, heap in use, threads and
descriptors at the start and the end. It exits 1 when one of them is not as it should be, as the
C++ soak does. $CALDERIX_LIBRARY names the library (scripts/soak --python sets it).
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import math
import os
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np

import calderix

KINDS = (("drop", 0.0), ("abort", 0.0), ("stall", 3.0), ("refuse", 1.5), ("late", 2.0))
RECORDED_KINDS = ("drop", "refuse")
RATE = 25.0
LOOKS = 9  # looks at the figures, a quarter of a second apart, whose medians are the start's and the end's


class Usage:
    """The process's resident memory and the heap's bytes in use (kB), threads and descriptors."""

    def __init__(self, rss: int, heap: int, threads: int, descriptors: int) -> None:
        self.rss, self.heap, self.threads, self.descriptors = rss, heap, threads, descriptors


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(ctypes.util.find_library("c"))
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _Mallinfo2


def usage() -> Usage:
    status = Path("/proc/self/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    heap = 0
    if _mallinfo2 is not None:
        info = _mallinfo2()
        heap = (info.uordblks + info.hblkhd) // 1024
    # Less the one that reads the folder.
    descriptors = len(os.listdir("/proc/self/fd")) - 1
    return Usage(int(fields["VmRSS"].split()[0]), heap, int(fields["Threads"]), descriptors)


def settled_usage() -> Usage:
    """The median of each figure over LOOKS looks: resident memory moves by a frame buffer or two
    from one moment to the next (a read that holds one, late frames the queue takes in), and one
    look would measure the moment, not growth. The start's and the end's are taken alike."""
    looks = []
    for i in range(LOOKS):
        if i:
            time.sleep(0.25)
        looks.append(usage())
    return Usage(*(int(np.median([getattr(u, name) for u in looks]))
                   for name in ("rss", "heap", "threads", "descriptors")))


class Simulator:
    """The simulated camera's C functions, in the SDK the library loaded."""

    def __init__(self, native) -> None:
        name = "EventStreamClientSDK.dll" if os.name == "nt" else "libEventStreamClientSDK.so"
        sdk = ctypes.CDLL(os.path.join(os.path.dirname(native._name), name))
        sdk.calderix_sim_set_faults.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        sdk.calderix_sim_clock_seconds.restype = ctypes.c_double
        sdk.calderix_sim_camera_counts.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double),
                                                   ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]
        self.sdk = sdk
        self.clock = sdk.calderix_sim_clock_seconds

    def set_faults(self, host: str, plan: str) -> None:
        message = ctypes.create_string_buffer(256)
        if self.sdk.calderix_sim_set_faults(host.encode(), plan.encode(), message, len(message)) != 0:
            raise SystemExit(f"{plan}: {message.value.decode()}")

    def counts(self, host: str):
        """When the host's first connection was, and the frames its connections sent; None before one."""
        origin, connections, sent = ctypes.c_double(), ctypes.c_uint64(), ctypes.c_uint64()
        if not self.sdk.calderix_sim_camera_counts(host.encode(), ctypes.byref(origin), ctypes.byref(connections),
                                                   ctypes.byref(sent)):
            return None
        return origin.value, sent.value


class Notes:
    """What a camera's host saw, on the simulator's clock: when each frame was read and on which
    connection, and each event. Made room for, and written, before the first figures, so that
    memory that grows is not this program's."""

    def __init__(self, frames: int, events: int) -> None:
        self.frame_at = np.full(frames, math.nan)
        self.connection = np.full(frames, -1, dtype=np.int64)
        self.frames = 0
        self.event_at = np.full(events, math.nan)
        self.event_kind = np.full(events, -1, dtype=np.int8)
        self.event_delay = np.full(events, math.nan)
        self.event_number = np.full(events, -1, dtype=np.int64)
        self.events = 0
        self.full = False  # more came than there was room for: the figures would be short

    def frame(self, at: float, connection: int) -> None:
        if self.frames == len(self.frame_at):
            self.full = True
            return
        self.frame_at[self.frames] = at
        self.connection[self.frames] = connection
        self.frames += 1

    EVENT_KINDS = {"disconnected": 0, "reconnecting": 1, "reconnected": 2}

    def event(self, at: float, event) -> None:
        kind = self.EVENT_KINDS.get(event.kind)
        if kind is None:
            return
        if self.events == len(self.event_at):
            self.full = True
            return
        self.event_at[self.events] = at
        self.event_kind[self.events] = kind
        self.event_delay[self.events] = event.delay
        self.event_number[self.events] = event.number
        self.events += 1


class NotedCamera(calderix.Camera):
    """A Camera that notes what its reader (its own thread's loop, or a Recorder's record()) got."""

    def __init__(self, *args, clock, notes: Notes, **options) -> None:
        super().__init__(*args, **options)
        self.clock = clock
        self.notes = notes

    def read(self, timeout: Optional[float] = 5.0, *, copy: bool = False) -> calderix.Frame:
        frame = super().read(timeout, copy=copy)
        self.notes.frame(self.clock(), frame.connection)
        return frame

    def events(self) -> List[calderix.Event]:
        taken = super().events()
        if taken:
            at = self.clock()
            for event in taken:
                self.notes.event(at, event)
        return taken


class Soaked:
    """One camera of the soak: its plan, camera, reader and what came of it."""

    def __init__(self, index: int, kind: Optional[str], duration: float, period: float) -> None:
        self.host = f"python-soak-{index}.camera"
        self.kind, self.duration, self.period = kind, duration, period
        self.camera: Optional[NotedCamera] = None
        self.reader: Optional[threading.Thread] = None
        self.recorder: Optional[calderix.Recorder] = None
        self.path: Optional[Path] = None
        self.ended: Optional[BaseException] = None
        self.ended_at = math.nan
        self.record_failed: Optional[BaseException] = None


def read_on(soaked: Soaked, stop: threading.Event, clock) -> None:
    camera = soaked.camera
    while not stop.is_set():
        try:
            frame = camera.read(0.1)
        except calderix.TimeoutError:
            frame = None
        except calderix.CalderixError as error:
            soaked.ended, soaked.ended_at = error, clock()
            camera.events()
            return
        camera.events()
        if frame is not None:
            frame.release()


def record_on(soaked: Soaked) -> None:
    try:
        soaked.recorder.record(timeout=None)
    except calderix.ClosedError:
        pass
    except BaseException as error:  # noqa: B902 - told at the end, with the figures
        soaked.record_failed = error


def check_recording(soaked: Soaked, received: int, read: int, depth: int) -> List[str]:
    """The recorded camera's file: every frame read written, the frames received (by the close)
    but not read no more than the queue held at the close, and the file opens (calderix.Recording
    and h5py) with its outage table: one row for each connection that delivered frames and was
    lost (the attempts that failed after it are that outage's), and the frames' connections in
    order, one more after each outage that ended."""
    import h5py

    recorder = soaked.recorder
    notes = soaked.camera.notes
    kinds, numbers = notes.event_kind[:notes.events], notes.event_number[:notes.events]
    good = np.unique(notes.connection[:notes.frames])
    told = int(np.count_nonzero((kinds == Notes.EVENT_KINDS["disconnected"]) & np.isin(numbers, good)))
    wrong = []
    if soaked.record_failed is not None:
        wrong.append(f"record() failed: {soaked.record_failed!r}")
    if recorder.frames != read or recorder.lost or recorder.dropped:
        wrong.append(f"written {recorder.frames} of {read} read ({recorder.lost} lost, {recorder.dropped} dropped)")
    if not 0 <= received - read <= depth:
        wrong.append(f"{received - read} frames received were not read (the queue holds {depth})")
    try:
        with calderix.Recording(soaked.path, pace=None) as recording:
            replayed, outages = len(recording), recording.outages
        with h5py.File(soaked.path, "r") as file:
            connections = file["connection"][()]
            rows = len(file["outages/start"])
            reasons = file["outages/reason"].asstr()[()]
    except Exception as error:  # noqa: B902 - a file that does not open is the finding
        return wrong + [f"the file does not open: {error!r}"]
    if replayed != recorder.frames or len(connections) != recorder.frames:
        wrong.append(f"the file holds {replayed} frames, not {recorder.frames}")
    if rows != told or len(outages) != told or not all(reasons):
        wrong.append(f"the outage table has {rows} rows for {told} disconnections")
    if np.any(np.diff(connections) < 0) or len(np.unique(connections)) - 1 not in (told, told - 1):
        wrong.append("the frames' connections do not follow the outages")
    print(f"{soaked.host} ({soaked.kind}) recorded: {recorder.frames} frames written of {received} received "
          f"({read} read, {received - read} left in the queue at the close), {recorder.dropped} dropped; "
          f"the file opens with {rows} outages in its table ({told} lost connections told), frames of "
          f"{len(np.unique(connections))} connections, {soaked.path.stat().st_size / 1e6:.0f} MB",
          file=sys.stderr)
    return wrong


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cameras", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--every", type=float, default=5)
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--watchdog", type=float, default=1.0)
    parser.add_argument("--backoff", type=float, default=0.25)
    parser.add_argument("--backoff-max", type=float, default=2.0)
    parser.add_argument("--video", action="store_true", help="record the video too, not only the maps")
    parser.add_argument("--no-recorders", action="store_true",
                        help="read the two recorded cameras as the others are: what the recorders add to the figures")
    parser.add_argument("--keep", type=Path, help="write the recordings into this folder and leave them there")
    parser.add_argument("--trace", type=float, default=0, help="the figures every so many seconds meanwhile")
    o = parser.parse_args()
    if o.cameras < 1 or o.seconds <= 0 or o.every <= 0:
        parser.error("--cameras, --seconds and --every must be above 0")

    native = calderix.load_library()
    sim = Simulator(native)
    clock = sim.clock
    folder = o.keep or Path(tempfile.mkdtemp(prefix="calderix-soak-"))
    folder.mkdir(parents=True, exist_ok=True)

    # A camera's first frames before the figures: the simulator's loop of frames, rendered once per
    # process and kept, and the library's and h5py's first allocations are there before them.
    sim.set_faults("python-soak-warm.camera", "")
    with calderix.Camera("python-soak-warm.camera", "admin", "secret") as warm, \
            calderix.Recorder(folder / "warm.h5", warm, video=o.video) as recorder:
        recorder.record(frames=60)
    (folder / "warm.h5").unlink()

    frames_due = int(o.seconds * RATE * 1.2) + 1000
    events_due = int(o.seconds / o.every * 8) + 100
    soaked: List[Soaked] = []
    for i in range(o.cameras):
        kind, duration = KINDS[i % len(KINDS)]
        soaked.append(Soaked(i, kind, duration, o.every + 0.1 * i))
    login = Soaked(o.cameras, None, 0.0, min(3.0, o.seconds / 2))
    soaked.append(login)
    recorded = [] if o.no_recorders else [next(s for s in soaked if s.kind == kind) for kind in RECORDED_KINDS
                                          if any(s.kind == kind for s in soaked)]
    for s in soaked:
        if s.kind is None:
            plan = f"login@{s.period:g}"
        else:
            plan = f"{s.kind}/{s.period:g}" + (f"+{s.duration:g}" if s.duration else "") + f",seed={soaked.index(s) + 1}"
        sim.set_faults(s.host, plan)
        s.camera = NotedCamera(s.host, "admin", "secret", clock=clock, notes=Notes(frames_due, events_due),
                               queue_size=o.depth, supervise=True, watchdog=o.watchdog, backoff=o.backoff,
                               backoff_max=o.backoff_max)
    before = usage()
    stop = threading.Event()
    for s in soaked:
        s.camera.open()
        if s in recorded:
            s.path = folder / f"{s.host}.h5"
            s.recorder = calderix.Recorder(s.path, s.camera, video=o.video)
            s.reader = threading.Thread(target=record_on, args=(s,), name=f"recording {s.host}")
        else:
            s.reader = threading.Thread(target=read_on, args=(s, stop, clock), name=f"reading {s.host}")
        s.reader.start()
    started = clock()
    kinds = ", ".join(k if not d else f"{k}+{d:g} s" for k, d in KINDS)
    print(f"python soak: {o.cameras} cameras for {o.seconds:g} s, supervised Cameras of queue_size {o.depth} "
          f"(watchdog {o.watchdog:g} s, backoff {o.backoff:g} s to {o.backoff_max:g} s), a fault every {o.every:g} s "
          f"or so on each,\none kind a camera: {kinds}; one camera whose password changes at {login.period:g} s; "
          f"a Recorder on {', '.join(f'{s.host} ({s.kind})' for s in recorded) or 'none'}"
          f"{' with the video' if o.video else ''}", file=sys.stderr)

    warm_seconds = min(10.0, o.seconds / 4)
    time.sleep(warm_seconds)
    start = settled_usage()
    finish = time.monotonic() + o.seconds - warm_seconds - 2 * (LOOKS - 1) * 0.25
    while o.trace > 0 and time.monotonic() + o.trace < finish:
        time.sleep(o.trace)
        u = usage()
        print(f"{clock() - started:8.1f} s  RSS {u.rss:8d} kB  heap {u.heap:8d} kB  threads {u.threads:3d}  "
              f"descriptors {u.descriptors:3d}", file=sys.stderr)
    time.sleep(max(0.0, finish - time.monotonic()))
    end = settled_usage()
    stopped = clock()

    # The cameras still send: a count between two frames, the frames sent the same before and after
    # it, and none on its way into the library; failing that, the closest of a few tries.
    sent: Dict[str, int] = {}
    received: Dict[str, int] = {}
    origin: Dict[str, float] = {}
    for s in soaked:
        for _ in range(50):
            counted = sim.counts(s.host)
            frames = s.camera.health().frames
            again = sim.counts(s.host)
            if counted is None:
                break
            origin[s.host] = counted[0]
            if again[1] == counted[1] and (s.host not in sent or counted[1] - frames < sent[s.host] - received[s.host]):
                sent[s.host], received[s.host] = counted[1], frames
            if sent.get(s.host) == received.get(s.host):
                break
            time.sleep(0.003)
    stop.set()
    for s in soaked:
        if s.recorder is None:
            s.reader.join()
    for s in recorded:
        s.camera.close()  # which ends record()
        s.reader.join()
        s.recorder.close("stopped")
    dropped = {s.host: s.camera.dropped for s in soaked}
    for s in soaked:
        s.camera.close()
    after = usage()

    # Each fault: its end (a stall's, as far as a host can know it, when the watchdog may see it),
    # the first frame read after it on a later connection (for late frames: the next frame), and
    # the longest delay announced for that connection (the "reconnecting" events between the
    # faulted connection's "disconnected" and the new one's "reconnected": a recorder takes a new
    # connection's events after its first frame), which with a second bounds the recovery.
    margin = o.backoff_max + o.watchdog + 2
    results = {kind: dict(cameras=0, faults=0, recovered=0, reconnected=0, worst=0.0, over=-math.inf, bound=0.0,
                          sent=0, received=0, dropped=0) for kind, _ in KINDS}
    for s in soaked[:-1]:
        r = results[s.kind]
        n = s.camera.notes
        at_frames, connections = n.frame_at[:n.frames], n.connection[:n.frames]
        kinds_of, delays, numbers = n.event_kind[:n.events], n.event_delay[:n.events], n.event_number[:n.events]
        order = np.arange(n.events)
        r["cameras"] += 1
        r["sent"] += sent.get(s.host, 0)
        r["received"] += received.get(s.host, 0)
        r["dropped"] += dropped[s.host]
        r["reconnected"] += int(np.count_nonzero(kinds_of == Notes.EVENT_KINDS["reconnected"]))
        k = 0
        while s.host in origin:
            k += 1
            at = origin[s.host] + k * s.period
            fault_end = at + (min(s.duration, o.watchdog) if s.kind == "stall" else s.duration)
            if fault_end + margin > stopped:
                break
            r["faults"] += 1
            i = int(np.searchsorted(at_frames, at))
            faulted = connections[i - 1] if i > 0 else 0
            i = int(np.searchsorted(at_frames, fault_end))
            if s.kind != "late":
                while i < len(at_frames) and connections[i] <= faulted:
                    i += 1
            if i == len(at_frames) or at_frames[i] > at + s.period:
                continue  # no frame before the next fault: not recovered
            r["recovered"] += 1
            delay = 0.0
            if connections[i] > faulted:
                made = order[(kinds_of == Notes.EVENT_KINDS["reconnected"]) & (numbers == connections[i])]
                lost = order[(kinds_of == Notes.EVENT_KINDS["disconnected"]) & (numbers == faulted)]
                if len(made) and len(lost):
                    announced = (kinds_of == Notes.EVENT_KINDS["reconnecting"]) & (order > lost[0]) & (order < made[0])
                    delay = float(delays[announced].max()) if announced.any() else 0.0
            took = at_frames[i] - fault_end
            bound = delay + 1
            r["worst"] = max(r["worst"], took)
            if took - bound > r["over"]:
                r["over"], r["bound"] = took - bound, bound

    well = True
    print(f"\n{'kind':7} {'cameras':>7} {'faults':>7} {'recovered':>9} {'reconnected':>12} {'worst s':>10} "
          f"{'(bound s at the worst)':>22} {'sent':>8} {'received':>8}", file=sys.stderr)
    for kind, _ in KINDS:
        r = results[kind]
        wrong = []
        if r["recovered"] != r["faults"]:
            wrong.append("not every fault recovered")
        if r["over"] > 0:
            wrong.append("a recovery past its bound")
        if r["sent"] != r["received"] or r["dropped"]:
            wrong.append("frames lost")
        print(f"{kind:7} {r['cameras']:7d} {r['faults']:7d} {r['recovered']:9d} {r['reconnected']:12d} "
              f"{r['worst']:10.3f} {r['bound']:22.3f} {r['sent']:8d} {r['received']:8d}"
              + ("  FAILED: " + "; ".join(wrong) if wrong else ""), file=sys.stderr)
        well = well and not wrong
    read = sum(s.camera.notes.frames for s in soaked[:-1])
    print(f"frames the hosts read: {read}, let go by their queues: {sum(dropped.values())}", file=sys.stderr)
    login_ended = isinstance(login.ended, calderix.AuthenticationError)
    if login_ended:
        print(f"login: the password changed at {login.period:g} s; the camera's read raised AuthenticationError "
              f"{login.ended_at - origin[login.host] - login.period:.3f} s later", file=sys.stderr)
    else:
        print(f"login: the password changed at {login.period:g} s; the camera did not end as it should "
              f"({login.ended!r})", file=sys.stderr)
        well = False
    for s in soaked[:-1]:
        if s.ended is not None:
            print(f"{s.host}: the reads ended ({s.ended!r})", file=sys.stderr)
            well = False
    if any(s.camera.notes.full for s in soaked):
        print("FAILED: more frames or events came than the notes had room for", file=sys.stderr)
        well = False

    for s in recorded:
        # What the library received by the close, which the camera's health keeps after it.
        wrong = check_recording(s, s.camera.health().frames, s.camera.notes.frames, o.depth)
        for text in wrong:
            print(f"FAILED: {s.host}: {text}", file=sys.stderr)
        well = well and not wrong

    print(f"\n{'process':44} {'RSS kB':>10} {'malloc in use kB':>16} {'threads':>8} {'descriptors':>12}", file=sys.stderr)
    for when, u in (("before the cameras", before), (f"start ({warm_seconds:g} s in, median of {LOOKS} looks in 2 s)", start),
                    (f"end (median of {LOOKS} looks, before the close)", end), ("after the close", after)):
        print(f"{when:44} {u.rss:10d} {u.heap:16d} {u.threads:8d} {u.descriptors:12d}", file=sys.stderr)
    if end.threads != start.threads or end.descriptors != start.descriptors or after.threads != before.threads \
            or after.descriptors != before.descriptors:
        print("FAILED: threads or descriptors grew", file=sys.stderr)
        well = False
    if end.rss > start.rss * 1.05:
        print(f"FAILED: resident memory grew by {100 * (end.rss - start.rss) / start.rss:.1f} % while the cameras ran",
              file=sys.stderr)
        well = False
    if o.keep is None:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{'well' if well else 'NOT WELL'} after {stopped - started:.0f} s", file=sys.stderr)
    return 0 if well else 1


if __name__ == "__main__":
    sys.exit(main())
