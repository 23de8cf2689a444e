"""calderix._speedups, the extension that does Camera.read's work in C: its own faults.

The package's reading tests run on both paths (scripts/test runs them again with
CALDERIX_PURE_PYTHON=1); these check what only the extension can get wrong: a loan given back
more or less than once, references it leaks, and reads that drift from the ctypes read, which is
the reference (Camera._read_in_python), run here side by side with it in one process."""

import ctypes
import gc
import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import calderix
from calderix import _camera
from test_borrowing import lender, releases  # noqa: F401 - releases: a fixture
from test_frames import LEFT, RIGHT, Scripted, bgra

speedups = _camera._speedups
OK, CLOSED = calderix._constants.STREAM_OK, calderix._constants.STREAM_CLOSED


def test_the_extension_is_there_when_the_tests_were_told_it_was_built():
    # scripts/test builds it and says so: a build that failed there fails here, not silently.
    if os.environ.get("CALDERIX_EXPECT_SPEEDUPS") == "1":
        assert speedups is not None, "calderix._speedups did not build, or did not import"
    if speedups is None:
        pytest.skip("calderix._speedups is not built: the package reads through ctypes")


def test_calderix_pure_python_leaves_the_extension_out(tmp_path):
    # What scripts/test's second run of the reading tests relies on.
    if speedups is None:
        pytest.skip("calderix._speedups is not built")
    found = {}
    for value in ("1", "0"):
        environment = dict(os.environ, CALDERIX_PURE_PYTHON=value)
        said = subprocess.run([sys.executable, "-c", "import calderix._camera as c; print(c._speedups is None)"],
                              env=environment, capture_output=True, text=True, check=True, cwd=tmp_path)
        found[value] = said.stdout.strip()
    assert found == {"1": "True", "0": "False"}


needs_speedups = pytest.mark.skipif(speedups is None, reason="calderix._speedups is not built")



def let_go_at_once(frame, cam):
    del frame


def released_then_collected(frame, cam):
    assert frame.release() is True


def arrays_kept_past_the_frame(frame, cam):
    kept = (frame.video,) + frame.maps
    del frame
    assert [a.shape for a in kept] == [(480, 640, 4), (252, 336), (120, 160)]
    return kept


def a_slice_kept(frame, cam):
    kept = frame.rgb[10:20, ::2]
    assert frame.release() is False
    del frame
    assert kept.shape == (10, 320, 3) and not kept.flags.writeable
    return kept


def arrays_in_a_cycle(frame, cam):
    cycle = [frame.video, frame.left, frame.right]
    cycle.append(cycle)
    frame.release()
    del frame, cycle  # garbage that only the collector finds
    gc.collect()


def kept_past_close(frame, cam):
    cam.close()
    kept = frame.left
    assert np.isfinite(kept).all()
    return kept


@needs_speedups
@pytest.mark.parametrize("way", [let_go_at_once, released_then_collected, arrays_kept_past_the_frame, a_slice_kept,
                                 arrays_in_a_cycle, kept_past_close])
def test_a_borrowed_frame_goes_back_once_however_it_goes(way, releases, baseline):
    loans = speedups.loans()
    with calderix.Camera("camera.local", "admin", "secret") as cam:
        frames = [cam.read(timeout=60)]
        loan = lender(frames[0].video)
        assert type(loan) is speedups.Loan and all(lender(m) is loan for m in frames[0].maps)
        assert frames[0]._given_back() is loan
        del loan
        kept = way(frames.pop(), cam)  # the one reference to the frame
        if kept is not None:
            assert releases.statuses == []
            del kept
        assert releases.statuses == [CLOSED if way is kept_past_close else OK]
        assert speedups.loans() == loans
        gc.collect()
        assert len(releases.statuses) == 1


def sizes_of_heaps(cam, copy, frames):
    for _ in range(frames):
        frame = cam.read(timeout=60, copy=copy)
        frame.video, frame.maps, frame.regions  # noqa: B018 - looked at, as a host does
        del frame
    gc.collect()


def assert_no_growth(cam, copy):
    """Three runs of 300 reads, after the first frames have taken their buffers: neither Python's
    objects nor its traced memory grow from one to the next. A leak grows at every run; memory that
    another thread of the process takes once (tracemalloc counts every thread) shows in one step
    only, so the smaller step is the one compared."""
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        traced = []
        for _ in range(3):
            sizes_of_heaps(cam, copy, 300)
            traced.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    assert len(gc.get_objects()) - objects < 100  # a frame's objects leaked would be 600 and more
    steps = [after - before for before, after in zip(traced, traced[1:])]
    assert min(steps) < 300 * 8, steps  # an object leaked a frame: 300 * 24 bytes and more a step


@needs_speedups
@pytest.mark.parametrize("copy, release", [(False, "the library's"), (True, "the library's"), (False, "a stand-in")])
def test_many_reads_leak_no_reference_and_no_object(copy, release, simulator, monkeypatch, baseline):
    simulator("leaking.camera", frames_per_second=2000.0)
    native = calderix.load_library()
    if release == "a stand-in":  # called as Python, with the arguments ctypes would pass it
        monkeypatch.setattr(native, "calderix_stream_release_frame", native.calderix_stream_release_frame.__call__)
    with calderix.Camera("leaking.camera", "admin", "secret") as cam:
        native = cam._native
        # What each read touches: a reference taken and not given back shows in its count.
        touched = [cam, cam._connection, native, native.calderix_stream_acquire_frame,
                   native.calderix_stream_read_frame, native.calderix_stream_release_frame, calderix.Frame,
                   _camera._NO_BYTES, _camera._NO_FLOATS, cam._unit, cam._measuring, _camera._clock]
        sizes_of_heaps(cam, copy, 50)  # the first frames take the buffers and fill the free lists
        counts = [sys.getrefcount(o) for o in touched]
        loans = speedups.loans()
        assert_no_growth(cam, copy)
        assert [sys.getrefcount(o) for o in touched] == counts
        assert speedups.loans() == loans  # each loan went, and gave its frame back as it went


class Alternating:
    """The library's reads for frames that alternate between two sizes without end (so that the
    camera's sizes change at each), keeping nothing of them."""

    SIZES = {1: (4, 2, (3, 5)), 2: (8, 6, (7, 9))}  # name: video width, height, the map's shape

    def __init__(self):
        self.count = 0
        self.parts = {name: (np.zeros(w * h * 4, np.uint8), np.zeros(shape, np.float32))
                      for name, (w, h, shape) in self.SIZES.items()}

    def fields(self, info, name, number):
        width, height, (rows, columns) = self.SIZES[name]
        values = [0] * calderix._constants.INFO_COUNT
        values[0], values[6], values[7], values[8], values[9] = number, width * height * 4, width, height, 1
        values[10:16] = [LEFT, columns, rows, -1, 0, 0]
        for i, value in enumerate(values):
            info[i] = value

    def acquire(self, handle, timeout_ms, frame, video, map0, map1, info, info_count):
        self.count += 1
        name = 1 + self.count % 2
        self.fields((ctypes.c_int64 * info_count).from_address(info), name, self.count)
        for at, part in zip((video, map0, map1), self.parts[name] + (None,)):
            ctypes.c_void_p.from_address(at).value = None if part is None else part.ctypes.data
        ctypes.c_uint64.from_address(frame).value = name
        return 0

    def read(self, handle, timeout_ms, video, video_capacity, map0, map0_capacity, map1, map1_capacity, info,
             info_count):
        name = 1 + (self.count + 1) % 2
        self.fields(info, name, self.count + 1)
        pixels, temperatures = self.parts[name]
        if pixels.size > video_capacity or temperatures.size > map0_capacity:
            return 2
        self.count += 1
        ctypes.memmove(video, pixels.ctypes.data, pixels.size)
        ctypes.memmove(map0, temperatures.ctypes.data, temperatures.nbytes)
        return 0

    @staticmethod
    def release(handle, name):
        return 0


@needs_speedups
@pytest.mark.parametrize("copy", [False, True], ids=["borrowed", "copied"])
def test_frames_that_change_size_leak_nothing(copy, simulator, monkeypatch, baseline):
    simulator("scripted.camera", frames_per_second=0)
    frames = Alternating()
    native = calderix.load_library()
    with calderix.Camera("scripted.camera", "admin", "secret") as cam:
        monkeypatch.setattr(native, "calderix_stream_read_frame", frames.read)
        monkeypatch.setattr(native, "calderix_stream_acquire_frame", frames.acquire)
        monkeypatch.setattr(native, "calderix_stream_release_frame", frames.release)
        sizes_of_heaps(cam, copy, 50)
        assert_no_growth(cam, copy)
        assert cam._sizes in ((32, 15, 0), (192, 63, 0)) and cam._last == frames.count


class Clock:
    """The package's clock (calderix._camera._clock) where time moves only as a scripted read waits;
    one that stops raises at its ``stops``-th look."""

    def __init__(self, stops=0):
        self.now = 1000.0
        self.stops = stops

    def __call__(self):
        self.stops -= 1
        if self.stops == 0:
            raise RuntimeError("the clock stopped")
        return self.now


class Waiting(Scripted):
    """The scripted read, waiting each timeout it is given on the clock (the library's wait)."""

    def __init__(self, frames, clock):
        super().__init__(frames)
        self.clock = clock

    def none_yet(self, timeout_ms):
        status = super().none_yet(timeout_ms)
        if status == 1:
            self.clock.now += timeout_ms / 1000
        return status

    def acquire(self, handle, timeout_ms, frame, video, map0, map1, info, info_count):
        status = super().acquire(handle, timeout_ms, frame, video, map0, map1, info, info_count)
        if status == 0 and self.unlent is not None:
            ctypes.c_void_p.from_address((map0, map1)[self.unlent]).value = None  # a map counted but not lent
        return status

    unlent = None  # which map the library counts but does not lend


def outcome(read, cam, copy, timeout, frames, clock):
    """What one read through ``read`` gave: the error's type and text or the frame's fields, the
    waits it asked the library for, and what the camera noted."""
    try:
        frame = read(cam, timeout, copy)
    except Exception as error:  # noqa: B902 - compared between the two reads
        got = (type(error), str(error))
    else:
        got = (frame.number, frame.connection, frame.camera_time_us, frame.received, frame.image_mode, frame.unit,
               frame.video.shape, frame.video.tobytes(), frame.video.flags.writeable,
               [None if m is None else (m.shape, m.tobytes()) for m in (frame.left, frame.right)],
               len(frame.maps), frame.regions, frame.release())
    return got, frames.waits[:], (cam._sizes, cam._dropped, cam._last), round(clock.now - 1000.0, 6)


def in_python(cam, timeout, copy):
    return cam._read_in_python(timeout, copy)


def in_c(cam, timeout, copy):
    return speedups.read(cam, timeout, copy)


left = np.arange(12, dtype=np.float32).reshape(3, 4) + 20
right = np.arange(6, dtype=np.float32).reshape(2, 3) - 30
CASES = {
    # (timeout, reads that find no frame first, the frame, then the status reads end with; the
    # clock's look that raises, which map is counted but not lent)
    "a frame at once": (5.0, 0, ({"number": 9, "width": 4, "height": 2, "camera_us": -7, "received_us": 1798166210075999,
                                  "dropped": 2}, bgra(4, 2), [(LEFT, left), (RIGHT, right)]), None),
    "right only": (5.0, 0, ({"number": 1, "width": 4, "height": 2}, bgra(4, 2), [(RIGHT, right)]), None),
    "yuv": (5.0, 0, ({"number": 1, "width": 8, "height": 8, "mode": 1}, bytes(range(128)), [(LEFT, left)]), None),
    "a size that is no bgra": (5.0, 0, ({"number": 1, "width": 4, "height": 2}, bgra(4, 1), []), None),
    "no pixels": (5.0, 0, ({"number": 1, "width": 0, "height": 0}, b"", [(LEFT, left)]), None),
    "slices without limit": (None, 4, ({"number": 1, "width": 1, "height": 1}, bgra(1, 1), []), None),
    "slices to the limit": (0.5, 1000, None, None),
    "a limit that ends between milliseconds": (0.2505, 1000, None, None),
    "a frame in the last slice": (0.5, 2, ({"number": 3, "width": 1, "height": 1}, bgra(1, 1), []), None),
    "no wait": (0, 1000, None, None),
    "a limit already past": (-1.0, 1000, None, None),
    "a limit of an int": (1, 1000, None, None),
    "an infinite limit": (float("inf"), 1000, None, None),
    "no limit at all": (float("nan"), 1000, None, None),
    "a limit of the wrong type": ("5", 0, None, None),
    "ended": (5.0, 0, None, 3),
    "closed": (5.0, 0, None, 4),
    "no memory": (5.0, 0, None, 6),
    "an unknown status": (5.0, 0, None, 77),
    "a clock that stops before the wait": (5.0, 0, None, 4, 2),
    "a clock that stops after it": (0.5, 1000, None, None, 3),
    "a map counted but not lent": (5.0, 0, ({"number": 1, "width": 4, "height": 2}, bgra(4, 2), [(LEFT, left)]), None,
                                   0, 0),
    "a second map counted but not lent": (5.0, 0, ({"number": 1, "width": 4, "height": 2}, bgra(4, 2),
                                                   [(LEFT, left), (RIGHT, right)]), None, 0, 1),
}


@needs_speedups
@pytest.mark.parametrize("copy", [False, True], ids=["borrowed", "copied"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_read_in_c_gives_what_the_read_through_ctypes_gives(case, copy, simulator, monkeypatch, baseline):
    timeout, none_first, frame, ending, stops, unlent = (CASES[case] + (0, None))[:6]
    native = calderix.load_library()
    found = []
    for read in (in_python, in_c):
        clock = Clock(stops)
        monkeypatch.setattr(_camera, "_clock", clock)
        simulator("scripted.camera", frames_per_second=0)
        cam = calderix.Camera("scripted.camera", "admin", "secret")
        frames = Waiting([frame] if frame else [], clock)
        frames.timeouts_first, frames.ending, frames.unlent = none_first, ending, unlent
        with monkeypatch.context() as patched, cam:
            patched.setattr(native, "calderix_stream_read_frame", frames)
            patched.setattr(native, "calderix_stream_acquire_frame", frames.acquire)
            patched.setattr(native, "calderix_stream_release_frame", frames.release)
            patched.setattr(native, "calderix_stream_result", lambda handle, into: 9)  # a stream closed meanwhile
            found.append(outcome(read, cam, copy, timeout, frames, clock))
        # The names given back (the read through ctypes gives its giver, whose parameter is the name;
        # a read it left by an error gives back frame 0, which names no frame).
        names = [name._as_parameter_.value if hasattr(name, "_as_parameter_") else name for name in frames.released]
        assert [name for name in names if name] == ([1] if frame and not copy else [])
    assert found[1] == found[0]
    assert max(found[0][1], default=0) <= _camera._SLICE_MS
