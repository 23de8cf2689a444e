"""Ctrl-C at every point of a read: a KeyboardInterrupt raised before each bytecode in turn.

A trace function counts every line and bytecode that runs on the main thread below the scenario
(the package, and whatever Python code of the standard library or numpy it calls) and raises
KeyboardInterrupt at the k-th, for every k. Whatever it interrupts, the user must get the
KeyboardInterrupt (or the scenario's own end, when the point was in a finalizer, where Python
only prints what it raises), and once the camera is let go nothing of it may go on: no
connection, no thread of the package's, no lock that would keep one alive.
"""

import gc
import sys
import weakref

import pytest

import calderix
from conftest import wait_until


class Interrupt:
    """A trace function raising KeyboardInterrupt at the at-th event, 0 for none (to count them)."""

    def __init__(self, at):
        self.at = at
        self.events = 0
        self.where = "nowhere"

    def __call__(self, frame, event, arg):
        if frame.f_code.co_filename == __file__:
            return None
        frame.f_trace_opcodes = True
        return self.step

    def step(self, frame, event, arg):
        if event in ("line", "opcode"):
            self.events += 1
            if self.events == self.at:
                self.where = f"event {self.at}, {frame.f_code.co_filename}:{frame.f_lineno} ({frame.f_code.co_name}, {event} " \
                             f"{frame.f_lasti})"
                raise KeyboardInterrupt(self.where)
        return self.step


def stream_two_frames(cam):
    with cam:
        # A limit that only a fault reaches, however busy the machine.
        for _ in cam.stream(max_frames=2, timeout=60.0):
            pass


def wait_for_a_silent_camera(cam):
    with cam:
        cam.read(timeout=0.001)


def run(scenario, frames_per_second, simulator, trace):
    """What the scenario raised with trace on, and a reference to its camera."""
    simulator("interrupted.camera", frames_per_second=frames_per_second)
    cameras = [calderix.Camera("interrupted.camera", "admin", "secret")]
    kept = weakref.ref(cameras[0])
    sys.settrace(trace)
    try:
        # The scenario holds the only reference, as `with Camera(...) as cam:` would.
        scenario(cameras.pop())
    except BaseException as error:  # noqa: B902
        raised = type(error)
    else:
        raised = None
    finally:
        sys.settrace(None)
    return raised, kept


def ends_as(raised, ending):
    return raised is ending or (None not in (raised, ending) and issubclass(raised, ending))


# What the trace raises inside a finalizer Python prints as unraisable, and carries on.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("scenario, frames_per_second, ending", [(stream_two_frames, 1000.0, None),
                                                                 (wait_for_a_silent_camera, 0, TimeoutError)])
def test_ctrl_c_at_any_bytecode_leaves_nothing_running(scenario, frames_per_second, ending, simulator, baseline):
    counted = Interrupt(0)
    assert ends_as(run(scenario, frames_per_second, simulator, counted)[0], ending)
    assert counted.events > 100
    landed = interrupted = 0
    # Paths differ from run to run (a frame may already wait, or not; a busy machine makes a read
    # wait longer): go on until the point is past the scenario's end in 20 runs in a row.
    at = beyond = 0
    while beyond < 20:
        at += 1
        trace = Interrupt(at)
        raised, kept = run(scenario, frames_per_second, simulator, trace)
        fired = trace.where != "nowhere"
        beyond = 0 if fired else beyond + 1
        landed += fired
        assert raised is KeyboardInterrupt or ends_as(raised, ending), f"interrupted at {trace.where}: {raised}"
        interrupted += raised is KeyboardInterrupt
        if kept() is not None:
            gc.collect()  # a cycle through the traceback of what the trace raised
        assert kept() is None, f"interrupted at {trace.where}: the camera lives on"
        assert wait_until(lambda: baseline.new() == 0), \
            f"interrupted at {trace.where}: {baseline.new()} threads still run"
    assert landed > 100 and interrupted > landed // 2


def test_an_interrupted_close_leaves_a_camera_that_closes_and_opens(simulator, baseline):
    counted = Interrupt(0)
    cam = calderix.Camera("camera.local", "admin", "secret")
    cam.read()
    sys.settrace(counted)
    cam.close()
    sys.settrace(None)
    for at in range(1, counted.events + 1):
        assert cam.read().number == 1
        trace = Interrupt(at)
        sys.settrace(trace)
        try:
            cam.close()
        except KeyboardInterrupt:
            pass
        finally:
            sys.settrace(None)
        cam.close()
        assert not cam.running and cam.result == calderix.RESULT_OK, f"interrupted at {trace.where}"
        assert wait_until(lambda: baseline.new() == 0), f"interrupted at {trace.where}: the connection runs on"
