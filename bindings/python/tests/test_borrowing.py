"""The borrowing read against the simulated camera: frames that view the library's buffer and give
it back when their last array goes, counted at the library's calderix_stream_release_frame."""

import ctypes
import gc
import sys
import threading

import numpy as np
import pytest

import calderix
from conftest import Calls

# The bytes of one frame of the live simulated camera: its video and both maps.
FRAME_BYTES = 640 * 480 * 4 + (336 * 252 + 160 * 120) * 4


class Releases(Calls):
    """calderix_stream_release_frame, counted, with the status of each call."""

    def __init__(self, function):
        super().__init__(function)
        self.statuses = []

    def __call__(self, *arguments):
        status = super().__call__(*arguments)
        self.statuses.append(status)
        return status


# calderix_stream_release_frame's type: the counted release is a C function, as the library's is,
# which the extension calls at its address and ctypes through its argument types.
RELEASE = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64)


@pytest.fixture
def releases(monkeypatch):
    """The library's release, counted: a C function, which the extension calls at its address."""
    native = calderix.load_library()
    counted = Releases(native.calderix_stream_release_frame)
    monkeypatch.setattr(native, "calderix_stream_release_frame", RELEASE(counted))
    return counted


def lender(array):
    """The object at the end of an array's chain of bases."""
    while isinstance(array, np.ndarray) and array.base is not None:
        array = array.base
    return array


def loan_of(array):
    """The loan of the frame a borrowed array views: the extension's Loan, or the _Lent's loan."""
    found = lender(array)
    speedups = calderix._camera._speedups
    if speedups is not None:
        assert type(found) is speedups.Loan
        return found
    assert isinstance(found, calderix._camera._Lent)
    return found.loan


@pytest.mark.parametrize("copy", [False, True])
def test_a_borrowed_frame_views_the_librarys_buffer_and_a_copied_one_owns_its_arrays(copy, baseline):
    with calderix.Camera("camera.local", "admin", "secret") as cam:
        frame = cam.read(copy=copy)
    loans = set()
    for array in (frame.video,) + frame.maps:
        found = lender(array)
        if copy:
            # Arrays of the frame's own, writable, made by numpy.
            assert isinstance(found, np.ndarray) and found.flags.owndata and array.flags.writeable
        else:
            # No copy: a read-only view whose base chain ends in the package's loan of the frame.
            assert not array.flags.owndata and not array.flags.writeable
            loans.add(id(loan_of(array)))
    assert len(loans) == (0 if copy else 1)  # one loan for the frame's three arrays
    assert frame.video.shape == (480, 640, 4) and [m.shape for m in frame.maps] == [(252, 336), (120, 160)]


def test_the_buffer_goes_back_when_the_last_array_dies(releases, baseline):
    with calderix.Camera("camera.local", "admin", "secret") as cam:
        frame = cam.read(copy=False)
        kept = frame.right[10:20]  # a view of a view
        del frame
        assert releases.statuses == []
        del kept
        assert releases.statuses == [calderix._constants.STREAM_OK]
        copied = cam.read(copy=True)
        del copied
        assert len(releases.statuses) == 1  # nothing of the library's to give back


def test_with_room_for_one_frame_a_read_waits_until_the_last_array_goes(releases, baseline):
    with calderix.Camera("camera.local", "admin", "secret", memory_limit=FRAME_BYTES) as cam:
        first = cam.read(timeout=60, copy=False)
        video = first.video
        snapshot = video.copy()
        del first
        # Every buffer the stream may have is held: the frames that come meanwhile are let go.
        with pytest.raises(calderix.TimeoutError):
            cam.read(timeout=0.5, copy=False)
        assert np.array_equal(video, snapshot)
        del video
        second = cam.read(timeout=60, copy=False)
        assert cam.dropped > 0 and second.number > 1


def test_release_gives_the_buffer_back_at_once_or_when_the_arrays_kept_go(releases, baseline):
    with calderix.Camera("camera.local", "admin", "secret", memory_limit=FRAME_BYTES) as cam:
        frame = cam.read(timeout=60, copy=False)
        assert frame.release() is True and len(releases.statuses) == 1
        assert frame.video is None and frame.left is None and frame.right is None and frame.maps == ()
        assert frame.rgb is None and frame._repr_png_() is None
        assert repr(frame) == f"Frame(number={frame.number}, released)"
        assert frame.release() is True and len(releases.statuses) == 1  # once only

        frame = cam.read(timeout=60, copy=False)  # the buffer came back: the next frame has it
        rgb = frame.rgb
        assert frame.release() is False and releases.statuses == [calderix._constants.STREAM_OK]
        assert rgb.shape == (480, 640, 3) and rgb.any()  # what escaped stays valid
        with pytest.raises(calderix.TimeoutError):
            cam.read(timeout=0.5, copy=False)
        del rgb
        assert len(releases.statuses) == 2
        assert cam.read(timeout=60, copy=False).release() is True
        assert cam.read(timeout=60, copy=True).release() is True
    assert releases.statuses == [calderix._constants.STREAM_OK] * 3


def test_frames_kept_across_close_stay_valid_and_go_back_after(releases, baseline):
    cam = calderix.Camera("camera.local", "admin", "secret", queue_size=8)
    with cam:
        frames = [cam.read(timeout=60, copy=False) for _ in range(3)]
        snapshots = [[a.copy() for a in (f.video,) + f.maps] for f in frames]
    assert not cam.running and releases.statuses == []
    for frame, snapshot in zip(frames, snapshots):
        assert all(np.array_equal(a, b) for a, b in zip((frame.video,) + frame.maps, snapshot))
    frames.pop().release()
    del frames
    gc.collect()
    # The stream was closed since: the library frees each all the same.
    assert releases.statuses == [calderix._constants.STREAM_CLOSED] * 3
    with cam:  # the camera opens again, on a new stream
        assert cam.read(timeout=60, copy=False).release() and releases.statuses[-1] == calderix._constants.STREAM_OK


def test_a_stream_consumer_that_keeps_every_frame_loses_none(releases, baseline):
    # A queue deeper than the frames kept: only holding them could lose one.
    with calderix.Camera("camera.local", "admin", "secret", queue_size=64) as cam:
        kept = []
        for frame in cam.stream(max_frames=12, timeout=60, copy=False):
            kept.append((frame, [a.copy() for a in (frame.video,) + frame.maps]))
        assert [f.number for f, _ in kept] == list(range(1, 13)) and cam.dropped == 0
        for frame, snapshot in kept:  # none was built over another
            assert all(np.array_equal(a, b) for a, b in zip((frame.video,) + frame.maps, snapshot))
        assert releases.statuses == []
        del frame  # the loop's variable holds the last
        kept.clear()
        assert releases.statuses == [calderix._constants.STREAM_OK] * 12


@pytest.mark.parametrize("let_go", ["release", "del"])
def test_a_stream_loop_holds_no_frame_the_consumer_let_go(let_go, releases, baseline):
    # Room for one frame: each read needs the one before it given back.
    with calderix.Camera("camera.local", "admin", "secret", memory_limit=FRAME_BYTES) as cam:
        numbers = []
        for frame in cam.stream(max_frames=3, timeout=60, copy=False):
            numbers.append(frame.number)
            if let_go == "release":
                assert frame.release()
            else:
                del frame
    assert len(numbers) == 3 and numbers == sorted(set(numbers))
    assert releases.statuses == [calderix._constants.STREAM_OK] * 3


def test_threads_reading_one_camera_each_borrow_frames_of_their_own(releases, baseline):
    read = {}
    with calderix.Camera("camera.local", "admin", "secret", queue_size=64) as cam:
        def reader(me):
            read[me] = [cam.read(timeout=60, copy=False) for _ in range(5)]

        threads = [threading.Thread(target=reader, args=(me,)) for me in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        frames = [f for me in range(4) for f in read[me]]
        assert len({f.number for f in frames}) == 20
        loans = {id(loan_of(f.video)) for f in frames}
        assert len(loans) == 20
        assert releases.statuses == []
        # Given back from threads other than the ones that read them.
        givers = [threading.Thread(target=read.pop(me).clear) for me in range(4)]
        for giver in givers:
            giver.start()
        for giver in givers:
            giver.join()
        del frames
        assert releases.statuses == [calderix._constants.STREAM_OK] * 20


def test_the_buffer_goes_back_without_any_python_code_running(baseline):
    # Python code there would be a place for Ctrl-C to land where Python can only print it.
    with calderix.Camera("camera.local", "admin", "secret", memory_limit=FRAME_BYTES) as cam:
        frame = cam.read(timeout=60)
        given_back = frame._given_back
        calls = []
        sys.setprofile(lambda code, event, argument: calls.append((event, code.f_code.co_name)))
        del frame
        sys.setprofile(None)
        assert [event for event, _ in calls if event == "call"] == [], calls
        assert given_back() is None
        cam.read(timeout=60)  # the one buffer there may be came back


def test_a_loan_that_only_the_garbage_collector_finds_goes_back(baseline):
    with calderix.Camera("camera.local", "admin", "secret", memory_limit=FRAME_BYTES) as cam:
        frame = cam.read(timeout=60)
        cycle = [loan_of(frame.video)]
        cycle.append(cycle)
        del frame, cycle  # the loan now lives in a reference cycle alone, garbage to the collector
        gc.collect()
        assert cam.read(timeout=60).release()


@pytest.mark.parametrize("frames_per_second, fail_iteration, error", [(0.0, 0, calderix.TimeoutError),
                                                                      (200.0, 3, calderix.ConnectionFailedError)])
def test_a_read_that_lends_nothing_gives_nothing_back(frames_per_second, fail_iteration, error, simulator, releases,
                                                      baseline):
    simulator("lending.camera", frames_per_second, fail_iteration)
    read = 0
    with calderix.Camera("lending.camera", "admin", "secret") as cam:
        with pytest.raises(error):
            while True:
                cam.read(timeout=0.2 if frames_per_second == 0 else 60)
                read += 1
        gc.collect()
        # The frames read, each given back as it went; none for the read that failed.
        assert releases.statuses == [calderix._constants.STREAM_OK] * read
