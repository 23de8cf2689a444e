"""Camera(supervise=True) against the simulated camera's faults, each kind through Python.

The camera and the library's supervision run on the simulator's virtual clock: a camera's wait
moves it at once, and so does each delay between attempts, up to the number of delays a case lets
pass; past them a delay stands until the camera closes. So the watchdog's seconds and the backoff's
take no time, and every case ends in a state that nothing more comes out of, which the test waits
for: its frames and events are then all there are.
"""

import ctypes
import threading
import time

import pytest

import calderix
from conftest import PATIENCE, wait_until

MS = ctypes.c_int64


class SupervisionClock(ctypes.Structure):
    _fields_ = [("nowMs", ctypes.CFUNCTYPE(MS, ctypes.c_void_p)),
                ("sleepMs", ctypes.CFUNCTYPE(None, ctypes.c_void_p, MS)),
                ("draw", ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)),
                ("context", ctypes.c_void_p)]


class VirtualTime:
    """The simulator's virtual clock, and the library's supervision on it, without jitter."""

    def __init__(self, sdk, native):
        self.sdk = sdk
        self.native = native
        self.lock = threading.Lock()
        self.delays = 0  # the delays still let pass
        sdk.calderix_sim_clock_seconds.restype = ctypes.c_double
        sdk.calderix_sim_advance_clock.argtypes = [ctypes.c_double]
        sdk.calderix_sim_use_virtual_clock.argtypes = [ctypes.c_int]
        sdk.calderix_sim_set_faults.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        native.calderix_supervision_use_clock.argtypes = [ctypes.POINTER(SupervisionClock)]
        native.calderix_supervision_use_clock.restype = None
        self.clock = SupervisionClock(SupervisionClock._fields_[0][1](self.now),
                                      SupervisionClock._fields_[1][1](self.sleep),
                                      SupervisionClock._fields_[2][1](lambda context: 0), None)

    def now(self, context):
        return round(self.sdk.calderix_sim_clock_seconds() * 1000)

    def sleep(self, context, ms):
        with self.lock:
            passes = self.delays > 0
            self.delays -= passes
        if passes:
            self.sdk.calderix_sim_advance_clock(ms / 1000)
        else:
            time.sleep(0.001)  # the delay stands: the library asks again, and whether to stop

    def plan(self, host, plan):
        """The camera's fault plan (None: the environment's, or a reserved host's own)."""
        message = ctypes.create_string_buffer(256)
        given = None if plan is None else plan.encode()
        assert self.sdk.calderix_sim_set_faults(host.encode(), given, message, len(message)) == 0, message.value


# The clocks' callbacks stay as long as the process: a stream the library still ran could call them.
_kept = []


@pytest.fixture
def virtual_time(sdk, baseline):
    found = VirtualTime(sdk, calderix.load_library())
    _kept.append(found)
    sdk.calderix_sim_use_virtual_clock(1)
    found.native.calderix_supervision_use_clock(ctypes.byref(found.clock))
    yield found
    # Every camera of the test is closed by now, and a close waits for its connection's thread: no
    # camera runs while the clocks change back.
    found.native.calderix_supervision_use_clock(None)
    sdk.calderix_sim_forget_cameras()
    sdk.calderix_sim_use_virtual_clock(0)


def disconnected(connection, reason, frame):
    return calderix.Event("disconnected", connection, reason, frame, 0.0)


def reconnecting(attempt, ms, frame):
    return calderix.Event("reconnecting", attempt, f"attempt {attempt} in {ms} ms", frame, ms / 1000)


def reconnected(connection):
    return calderix.Event("reconnected", connection, "", 0, 0.0)


def aborted(frame):
    return calderix.Event("connection_aborted", 0, "Connection aborted", frame, 0.0)


def rejected(frame):
    return calderix.Event("authentication_failed", 0, "Authentication failed", frame, 0.0)


def ended(result, reason, frame):
    return calderix.Event("ended", result, reason, frame, 0.0)


def frames_of(*counts):
    """Frames as (connection, number): ``counts[i]`` of connection i + 1."""
    return [(c + 1, n) for c, count in enumerate(counts) for n in range(1, count + 1)]


DROPPED = "simulated fault drop#3: the connection dropped"
WATCHDOG = "No frame for 5000 ms"
RESTARTS = "simulated fault refuse#3+2: the camera restarts, the connection dropped"
REFUSES = "simulated fault refuse#3+2: the camera refuses connections while it restarts"
LOGIN = "Authentication failed"

# Each case: the host; its plan (None: a reserved host's own, or the environment's); the Camera's
# options; the delays that pass; the frames as (connection, number); the events but the camera's
# notifications; the health at the end; the error that ends the reads (None: they wait on).
CASES = {
    "drop": ("drop.camera", "drop#3", {}, 1, frames_of(3, 3),
             [disconnected(1, DROPPED, 3), reconnecting(1, 500, 3), reconnected(2),
              disconnected(2, DROPPED, 3), reconnecting(1, 500, 3)],
             (2, 2, 6, 0.04, 1), None),
    # Each connection aborts after its own three frames, and after a good one the delays start over.
    "abort": ("abort.camera", "abort#3", {}, 1, frames_of(3, 3),
              [aborted(3), disconnected(1, "Connection aborted", 3), reconnecting(1, 500, 3), reconnected(2),
               aborted(3), disconnected(2, "Connection aborted", 3), reconnecting(1, 500, 3)],
              (2, 2, 6, 0.04, 1), None),
    # A stall without any error: the watchdog ends the connection, and a new one gets frames.
    "stall": ("stall.camera", "stall#3+inf", {}, 1, frames_of(3, 3),
              [disconnected(1, WATCHDOG, 3), reconnecting(1, 500, 3), reconnected(2),
               disconnected(2, WATCHDOG, 3), reconnecting(1, 500, 3)],
              (2, 2, 6, 5.0, 1), None),
    "stall with a shorter watchdog": ("watched.camera", "stall#3+inf", {"watchdog": 1.5}, 0, frames_of(3),
                                      [disconnected(1, "No frame for 1500 ms", 3), reconnecting(1, 500, 3)],
                                      (1, 1, 3, 1.52, 1), None),
    # The camera restarts for 2 s: the attempts fail meanwhile, each waiting twice the one before,
    # up to the longest delay.
    "refuse": ("refuse.camera", "refuse#3+2", {"backoff": 0.25, "backoff_max": 0.5}, 5, frames_of(3, 0, 0, 0, 0, 3),
               [disconnected(1, RESTARTS, 3), reconnecting(1, 250, 3)]
               + [e for n in (2, 3, 4, 5) for e in (disconnected(n, REFUSES, 0), reconnecting(n, 500, 0))]
               + [reconnected(6), disconnected(6, RESTARTS, 3), reconnecting(1, 250, 3)],
               (6, 2, 6, 0.04, 1), None),
    # Late, uneven frames are no fault.
    "late": ("late.camera", "late@0+inf", {}, 0, frames_of(30), [], None, "running"),
    # A rejected login ends supervision at once: no delay passes, and none is asked for.
    "login": ("login.camera", "login#3", {}, 0, frames_of(3), [rejected(3), ended(2, LOGIN, 3)],
              (1, 1, 3, 0.04, 0), calderix.AuthenticationError),
    "login retried": ("retried.camera", "login#3", {"retry_login": True}, 1, frames_of(3, 3),
                      [rejected(3), disconnected(1, LOGIN, 3), reconnecting(1, 500, 3), reconnected(2),
                       rejected(3), disconnected(2, LOGIN, 3), reconnecting(1, 500, 3)],
                      (2, 2, 6, 0.04, 1), None),
    # The password stays changed: retried logins fail, with the delays growing.
    "login retried fails": ("changed.camera", "login@1", {"retry_login": True}, 1, frames_of(25),
                            [rejected(25), disconnected(1, LOGIN, 25), reconnecting(1, 500, 25), rejected(0),
                             disconnected(2, LOGIN, 0), reconnecting(2, 1000, 0)],
                            (2, 1, 25, 0.54, 2), None),
    # The reserved hosts, each with its plan.
    "fail.invalid": ("fail.invalid", None, {}, 1, frames_of(3, 3),
                     [disconnected(1, DROPPED.replace("#3", "#3 of fail.invalid"), 3), reconnecting(1, 500, 3),
                      reconnected(2), disconnected(2, DROPPED.replace("#3", "#3 of fail.invalid"), 3),
                      reconnecting(1, 500, 3)],
                     (2, 2, 6, 0.04, 1), None),
    "abort.invalid": ("abort.invalid", None, {}, 0, frames_of(3),
                      [aborted(3), disconnected(1, "Connection aborted", 3), reconnecting(1, 500, 3)],
                      (1, 1, 3, 0.04, 1), None),
    "silent.invalid": ("silent.invalid", None, {}, 1, [],
                       [disconnected(1, WATCHDOG, 0), reconnecting(1, 500, 0), disconnected(2, WATCHDOG, 0),
                        reconnecting(2, 1000, 0)],
                       (2, 0, 0, None, 2), None),
    "refuse.invalid": ("refuse.invalid", None, {}, 1, [],
                       [disconnected(1, REFUSES.replace("refuse#3+2", "refuse@0+inf of refuse.invalid"), 0),
                        reconnecting(1, 500, 0),
                        disconnected(2, REFUSES.replace("refuse#3+2", "refuse@0+inf of refuse.invalid"), 0),
                        reconnecting(2, 1000, 0)],
                       (2, 0, 0, None, 2), None),
    "reject.invalid": ("reject.invalid", None, {}, 0, [], [rejected(0), ended(2, LOGIN, 0)],
                       (1, 0, 0, None, 0), calderix.AuthenticationError),
    # Without supervision one fault ends the camera, as it always has.
    "drop unsupervised": ("unsupervised.camera", "drop#3", {"supervise": False}, 0, frames_of(3),
                          [ended(1, DROPPED, 3)], (1, 1, 3, 0.04, 0), calderix.ConnectionFailedError),
}


@pytest.mark.parametrize("host, plan, options, delays, frames, events, health, ending", CASES.values(),
                         ids=CASES.keys())
def test_each_fault_ends_or_recovers_as_supervision_says(host, plan, options, delays, frames, events, health, ending,
                                                         virtual_time):
    virtual_time.plan(host, plan)
    virtual_time.delays = delays
    options = dict({"supervise": True, "queue_size": 64}, **options)
    seen, taken = [], []

    def take_events():
        taken.extend(tuple(e) for e in cam.events() if e.kind != "notification")
        return len(taken) >= len(events)

    with calderix.Camera(host, "operator", "s3cret", **options) as cam:
        for _ in frames:
            frame = cam.read(timeout=PATIENCE)
            seen.append((frame.connection, frame.number))
        if ending == "running":
            assert cam.running
            assert cam.health()[:2] == (1, 1) and cam.health().failed_attempts == 0
        elif ending is not None:
            with pytest.raises(ending):
                cam.read(timeout=PATIENCE)
        else:
            # Every delay has passed and the next stands: nothing more comes.
            assert wait_until(take_events), taken
            with pytest.raises(calderix.TimeoutError):
                cam.read(timeout=0)
        take_events()
        assert seen == frames
        assert taken == events
        found = cam.health()
    if health is None:
        return
    assert found == health  # the age of the last frame on the virtual clock, in whole milliseconds
    assert cam.health() == found  # kept after the close


def test_a_plan_from_the_environment_reaches_a_supervised_camera(virtual_time, monkeypatch):
    monkeypatch.setenv("CALDERIX_SIM_FAULTS", "drop#2")
    virtual_time.plan("environment.camera", None)
    virtual_time.delays = 1
    with calderix.Camera("environment.camera", "operator", "s3cret", supervise=True, queue_size=64) as cam:
        read = [(f.connection, f.number) for f in cam.stream(max_frames=4, timeout=PATIENCE)]
        assert read == frames_of(2, 2)
        assert [e.kind for e in cam.events() if e.kind != "notification"][:3] == \
            ["disconnected", "reconnecting", "reconnected"]


def test_without_a_watchdog_a_stalled_camera_stays_connected(virtual_time):
    virtual_time.plan("unwatched.camera", "stall#3+inf")
    with calderix.Camera("unwatched.camera", "operator", "s3cret", supervise=True, watchdog=None) as cam:
        assert [cam.read(timeout=PATIENCE).number for _ in range(3)] == [1, 2, 3]
        # The stalled camera's waits move the clock far past any watchdog.
        assert wait_until(lambda: virtual_time.sdk.calderix_sim_clock_seconds() > 60)
        assert [e for e in cam.events() if e.kind != "notification"] == []
        assert cam.health()._replace(last_frame_age=None) == (1, 1, 3, None, 0)
        assert cam.health().last_frame_age > 55


def test_a_close_ends_supervision_during_a_delay(virtual_time, baseline):
    virtual_time.plan("waiting.camera", "refuse@0+inf")
    kinds = []
    with calderix.Camera("waiting.camera", "operator", "s3cret", supervise=True) as cam:
        # No delay passes: the first stands until the close.
        assert wait_until(lambda: kinds.extend(e.kind for e in cam.events()) or "reconnecting" in kinds)
    assert cam.result == calderix.RESULT_OK
    assert cam.health() == (1, 0, 0, None, 1)


def test_health_before_the_first_connection_and_unsupervised(baseline):
    cam = calderix.Camera("camera.local", "admin", "secret")
    assert cam.health() == calderix.Health(0, 0, 0, None, 0)
    with cam:
        frame = cam.read()
        assert frame.connection == 1
        found = cam.health()
    assert found.connections == 1 and found.good_connections == 1 and found.frames >= 1
    assert found.last_frame_age >= 0 and found.failed_attempts == 0


@pytest.mark.parametrize("options, message", [
    ({"watchdog": 0}, "watchdog must be a number of seconds from 0.001 to 2147483.647, not 0"),
    ({"watchdog": 0.0009}, "watchdog must be .* not 0.0009"),
    ({"watchdog": -1.0}, "watchdog must be .* not -1.0"),
    ({"watchdog": "5"}, "watchdog must be .* not '5'"),
    ({"backoff": 0}, "backoff must be .* not 0"),
    ({"backoff_max": 2147483.648}, "backoff_max must be .* not 2147483.648"),
    ({"backoff": 2.0, "backoff_max": 1.0}, r"backoff_max must be at least backoff \(2.0\), not 1.0"),
])
def test_supervision_settings_that_cannot_be_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        calderix.Camera("camera.local", "admin", "secret", supervise=True, **options)


def test_events_default_to_no_delay():
    assert calderix.Event("notification", 0, "hello", 0).delay == 0.0
    # Both the supervision's field and the alarms' are appended, in this order.
    assert calderix.Event._fields == ("kind", "number", "text", "frame", "delay", "state", "value", "camera_time_us")


def test_supervision_settings_reach_the_library_in_whole_milliseconds(monkeypatch):
    native = calderix.load_library()
    given = []
    begin = native.calderix_stream_begin_supervised
    monkeypatch.setattr(native, "calderix_stream_begin_supervised", lambda *arguments: given.append(arguments[5:9])
                        or begin(*arguments))
    for options, settings in (({"watchdog": 0.001, "backoff_max": 2147483.647}, (1, 500, 2147483647, 0)),
                              ({"watchdog": None, "backoff": 0.0015, "retry_login": True}, (-1, 2, 30000, 1))):
        with calderix.Camera("camera.local", "admin", "secret", supervise=True, **options):
            pass
        assert given.pop() == settings
