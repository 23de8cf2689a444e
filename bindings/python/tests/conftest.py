"""The tests run against the simulated camera: $CALDERIX_LIBRARY names the native build's
libCalderixStream.so (or the libCalderix.so beside it), and the EventStreamClientSDK beside it
scripts the connections by host name."""

import collections
import ctypes
import faulthandler
import functools
import os
import signal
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


# PR_SET_PDEATHSIG: the signal the kernel sends a process when its parent ends (execve keeps it).
PR_SET_PDEATHSIG = 1
# Looked up here, not in a child between fork and exec, where only what is async-signal-safe may run.
_prctl = ctypes.CDLL(None, use_errno=True).prctl if sys.platform.startswith("linux") else None


def child_of_the_tests() -> None:
    """Run in each child the tests start (preexec_fn), before its program: SIGKILL when the tests'
    process ends, however it ends (kill -9 too, where no cleanup of Python's runs); a process group
    of its own, which its children share; and SIGINT as a terminal sends it, not ignored as a shell
    that started the tests in the background may have left it."""
    parent = os.getppid()
    if _prctl is None or _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
        os._exit(126)  # no such tie to be had, or the tests ended before it was made
    os.setpgid(0, 0)
    signal.signal(signal.SIGINT, signal.SIG_DFL)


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


class Threads:
    """The process's threads (the library's included: a connection runs on one of its own) when a
    test began. new() counts those started since that still run: a thread of an earlier test that
    ends meanwhile, however late, is none of them."""

    def __init__(self) -> None:
        self.before = set(os.listdir("/proc/self/task"))

    def new(self) -> int:
        return len(set(os.listdir("/proc/self/task")) - self.before)


# The longest a test waits for a condition before it calls it failed: long enough for a machine
# that is busy with other work, since only a fault makes a test wait that long.
PATIENCE = 60.0


def wait_until(condition, seconds=PATIENCE) -> bool:
    """Whether condition() came true within the given time (asked every millisecond)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


class Calls:
    """Stands in for a function of the native library and counts, by thread, the calls that reached
    it: a thread that made a call of the library's read is in a read, or about to be, without a
    look at its stack. ``around(thread_id)``, when set, is a context manager entered around each call."""

    def __init__(self, function) -> None:
        self.function = function
        self.changed = threading.Condition()
        self.calls = collections.Counter()
        self.around = None

    def __call__(self, *arguments):
        return self.call(self.function, *arguments)

    def also(self, function):
        """``function``, its calls counted here with this one's."""
        return functools.partial(self.call, function)

    def call(self, function, *arguments):
        with self.changed:
            self.calls[threading.get_ident()] += 1
            self.changed.notify_all()
        if self.around is None:
            return function(*arguments)
        with self.around(threading.get_ident()):
            return function(*arguments)

    def wait(self, thread: threading.Thread, calls: int = 1) -> bool:
        """Whether the thread made ``calls`` calls (within PATIENCE)."""
        with self.changed:
            return self.changed.wait_for(lambda: self.calls[thread.ident] >= calls, PATIENCE)


@pytest.fixture
def library_reads(monkeypatch):
    """The library's reads, calderix_stream_acquire_frame (a borrowing read's, the default) and
    calderix_stream_read_frame (a copying read's), counted together (see Calls), for every camera
    of the test."""
    import calderix

    native = calderix.load_library()
    reads = Calls(native.calderix_stream_acquire_frame)
    monkeypatch.setattr(native, "calderix_stream_read_frame", reads.also(native.calderix_stream_read_frame))
    monkeypatch.setattr(native, "calderix_stream_acquire_frame", reads)
    return reads


@pytest.fixture
def baseline():
    """The process's threads before the test (see Threads); every connection is to be gone at its end."""
    if not sys.platform.startswith("linux"):
        pytest.fail("these tests count the process's threads in /proc")
    found = Threads()
    yield found
    assert wait_until(lambda: found.new() == 0), f"{found.new()} threads still run after the test"


_terminal = {}


def pytest_configure(config):
    # The terminal's standard error, taken while pytest does not capture it (as its own faulthandler
    # plugin takes it): what a hung test prints there is seen, not lost with the test's output.
    _terminal["stderr"] = open(os.dup(2), "w")
    # Ctrl-C as at a terminal: the tests that send the process SIGINT need Python's handler, which
    # a shell that starts a program in the background leaves out (the signal ignored).
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def watchdog():
    # A test that hangs ends the run with every thread's stack instead of waiting for CI's limit
    # (a busy machine may take a few times as long as an idle one: only a hang takes this long).
    faulthandler.dump_traceback_later(300, exit=True, file=_terminal.get("stderr", sys.stderr))
    yield
    faulthandler.cancel_dump_traceback_later()
