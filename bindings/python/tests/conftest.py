"""The tests run against the simulated camera: $CALDERIX_LIBRARY names the native build's
libCalderixStream.so (or the libCalderix.so beside it), and the EventStreamClientSDK beside it
scripts the connections by host name."""

import ctypes
import faulthandler
import linecache
import os
import sys
import threading
import time
from pathlib import Path

import pytest


def library_folder() -> Path:
    library = os.environ.get("CALDERIX_LIBRARY")
    if not library:
        pytest.fail("set CALDERIX_LIBRARY to a libCalderixStream.so built with the simulated camera")
    path = Path(library)
    return path if path.is_dir() else path.parent


@pytest.fixture(scope="session")
def sdk():
    name = "EventStreamClientSDK.dll" if os.name == "nt" else "libEventStreamClientSDK.so"
    return ctypes.CDLL(str(library_folder() / name))


@pytest.fixture(scope="session")
def simulator(sdk):
    sdk.calderix_sim_script_host.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_int]

    def script(host, frames_per_second=25.0, fail_iteration=0):
        """The next connection to host: the live camera at frames_per_second (0: sends nothing),
        failing at its fail_iteration-th pass when that is above 0."""
        sdk.calderix_sim_script_host(host.encode(), frames_per_second, fail_iteration)

    return script


@pytest.fixture(scope="session")
def login_script(sdk):
    try:
        scripted = sdk.calderix_sim_script_host_login
    except AttributeError:
        pytest.fail("the simulated camera lacks calderix_sim_script_host_login(host, fps, user, password)")
    scripted.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p, ctypes.c_char_p]

    def script(host, user, password, frames_per_second=25.0):
        """The next connection to host: the live camera, accepting only this user and password."""
        scripted(host.encode(), frames_per_second, user.encode(), password.encode())

    return script


def threads() -> int:
    """The process's threads, the library's included: a connection runs on one of its own."""
    return len(os.listdir("/proc/self/task"))


def wait_until(condition, seconds=10.0) -> bool:
    """Whether condition() came true within the given time (asked every millisecond)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def waiting_in_read(thread: threading.Thread) -> bool:
    """Whether the thread waits in the library for a frame: its innermost Python frame is
    Camera.read's, at its call of the library's read."""
    frame = sys._current_frames().get(thread.ident)
    return (frame is not None and frame.f_code.co_name == "read"
            and "read_frame(" in linecache.getline(frame.f_code.co_filename, frame.f_lineno))


@pytest.fixture
def baseline():
    """The process's thread count before the test; every connection is to be gone at its end."""
    if not sys.platform.startswith("linux"):
        pytest.fail("these tests count the process's threads in /proc")
    before = threads()
    yield before
    assert wait_until(lambda: threads() <= before), f"{threads() - before} threads still run after the test"


@pytest.fixture(autouse=True)
def watchdog():
    # A test that hangs ends the run with every thread's stack instead of waiting for CI's limit.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
