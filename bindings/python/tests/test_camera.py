"""calderix against the simulated camera."""

import contextlib
import ctypes
import datetime
import functools
import gc
import queue
import signal
import sys
import threading
import time
import traceback
import types
import weakref
from pathlib import Path

import numpy as np
import pytest

import calderix
from conftest import wait_until


def test_frames_carry_their_number_times_video_and_maps_by_sensor(baseline):
    before = time.time()
    with calderix.Camera("camera.local", "admin", "secret") as cam:
        frames = list(cam.stream(max_frames=3, timeout=5.0))
    after = time.time()
    assert [f.number for f in frames] == [1, 2, 3]
    for frame in frames:
        assert frame.video.shape == (480, 640, 4) and frame.video.dtype == np.uint8
        assert frame.left.shape == (252, 336) and frame.right.shape == (120, 160)
        assert frame.maps == (frame.left, frame.right)
        for m in frame.maps:
            assert m.dtype == np.float32
            assert 15.0 < float(m.min()) < 25.0 and 40.0 < float(m.max()) < 120.0
        # The simulated camera stamps each frame with the wall clock as it sends it.
        assert before <= frame.camera_time_us / 1e6 <= frame.received <= after
        assert frame.camera_time.utcoffset() == datetime.timedelta(0)
        assert frame.camera_time.timestamp() == pytest.approx(frame.camera_time_us / 1e6, abs=1e-6)
        assert frame.camera_time.microsecond == frame.camera_time_us % 1000000
        # The RGB picture is the video's own bytes, its channels reversed.
        assert np.shares_memory(frame.rgb, frame.video) and not frame.rgb.flags.owndata
        assert np.array_equal(frame.rgb, frame.video[:, :, [2, 1, 0]])
    assert frames[0].camera_time < frames[1].camera_time < frames[2].camera_time
    # Each frame's arrays are its own.
    assert not np.shares_memory(frames[0].left, frames[1].left)
    assert not np.shares_memory(frames[0].video, frames[1].video)
    assert repr(frames[0]) == ("Frame(number=1, video=640x480, left=336x252, right=160x120, "
                               f"camera_time={frames[0].camera_time.isoformat()})")


class Stop(Exception):
    pass


def leave_the_with_block(cam):
    with cam:
        cam.read()


def break_out_of_the_loop(cam):
    for _ in cam.stream():
        break


def raise_in_the_loop(cam):
    with pytest.raises(Stop):
        for _ in cam.stream():
            raise Stop()


def interrupt_the_loop(cam):
    # What Ctrl-C raises in the consuming thread.
    with pytest.raises(KeyboardInterrupt):
        for _ in cam.stream():
            raise KeyboardInterrupt()


@pytest.mark.parametrize("stop", [leave_the_with_block, break_out_of_the_loop, raise_in_the_loop,
                                  interrupt_the_loop])
def test_every_way_of_stopping_ends_the_connection(stop, baseline):
    cam = calderix.Camera("camera.local", "admin", "secret")
    stop(cam)
    assert not cam.running
    assert cam.result == calderix.RESULT_OK
    assert wait_until(lambda: baseline.new() == 0)


def test_the_loop_goes_on_after_max_frames_until_the_block_ends(baseline):
    with calderix.Camera("camera.local", "admin", "secret") as cam:
        assert [f.number for f in cam.stream(max_frames=2)] == [1, 2]
        assert cam.running and cam.result is None
        assert list(cam.stream(max_frames=0)) == []
        assert cam.read().number == 3
    assert not cam.running
    with pytest.raises(ValueError, match="max_frames must not be negative, not -1"):
        cam.stream(max_frames=-1)


def test_a_slow_consumer_loses_the_oldest_frames_and_counts_them(simulator, baseline):
    simulator("slow.consumer", frames_per_second=20.0)
    with calderix.Camera("slow.consumer", "admin", "secret", queue_size=2) as cam:
        read = []
        for frame in cam.stream(max_frames=3, timeout=5.0):
            # Every frame before this one was either read or let go, and counted.
            assert frame.number - 1 == len(read) + cam.dropped
            read.append(frame.number)
            time.sleep(0.25)  # the consumer is busy with each frame while the camera sends five
        assert cam.dropped > 0 and max(b - a for a, b in zip(read, read[1:])) > 1
        # What waits after the stall: the newest queue_size frames, oldest first (one more when it
        # comes while they are read), and nothing was let go that was not counted.
        waiting = []
        with pytest.raises(calderix.TimeoutError):
            while True:
                waiting.append(cam.read(timeout=0).number)
    assert len(waiting) in (2, 3) and waiting == list(range(waiting[0], waiting[0] + len(waiting)))
    assert waiting[0] - 1 == len(read) + cam.dropped


def test_two_cameras_at_once_each_stream_their_own_frames(baseline):
    results = {}

    def run(host):
        with calderix.Camera(host, "admin", "secret") as cam:
            results[host] = [f.number for f in cam.stream(max_frames=4, timeout=5.0)]

    workers = [threading.Thread(target=run, args=(host,)) for host in ("left.camera", "right.camera")]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == {"left.camera": [1, 2, 3, 4], "right.camera": [1, 2, 3, 4]}


class Schedule:
    """Trace functions that order two threads' steps through the package's code. With ``ahead``
    None they take one line each in turn, so that whatever one thread checks the other checks too
    before either acts on it; with a number, the second runs that many lines first, then waits while
    the first runs to its end. A thread that waits outside the package's Python code (in the
    library's read, or for an open or close on a thread of its own: see ``away``) gives up its turn
    while it waits."""

    def __init__(self, ahead):
        self.ahead = ahead
        self.turn = 0
        self.lines = [0, 0]
        self.done = [False, False]
        self.waiting = [False, False]
        self.threads = {}
        self.changed = threading.Condition()
        self.package = str(Path(calderix.__file__).resolve().parent)

    def free(self, other):
        return self.done[other] or self.waiting[other]

    def step_in_turn(self, me):
        self.changed.wait_for(lambda: self.turn == me or self.free(1 - me))
        self.turn = 1 - me

    def step_ahead(self, me):
        self.lines[me] += 1
        if me == 0 and self.lines[0] == 1:
            self.changed.wait_for(lambda: self.lines[1] > self.ahead or self.free(1))
        if me == 1 and self.lines[1] == self.ahead + 1:
            self.changed.wait_for(lambda: self.free(0))

    def tracer(self, me):
        self.threads[threading.get_ident()] = me

        def step(frame, event, arg):
            if event == "line":
                with self.changed:
                    (self.step_in_turn if self.ahead is None else self.step_ahead)(me)
                    self.changed.notify_all()
            return step

        return lambda frame, event, arg: step if frame.f_code.co_filename.startswith(self.package) else None

    @contextlib.contextmanager
    def away(self, thread_id):
        """Around a wait of a thread of the schedule's outside the package's Python code."""
        me = self.threads.get(thread_id)
        if me is None:
            yield
            return
        with self.changed:
            self.waiting[me] = True
            self.changed.notify_all()
        try:
            yield
        finally:
            with self.changed:
                self.waiting[me] = False

    def finished(self, me):
        with self.changed:
            self.done[me] = True
            self.changed.notify_all()


class AwayQueue(queue.SimpleQueue):
    """The queue on which a thread waits for its open or close to be done, telling the schedule."""

    schedule = None

    def get(self, *arguments):
        with self.schedule.away(threading.get_ident()):
            return super().get(*arguments)


# Exceptions in a thread the package starts fail the test too.
@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("ahead", [None] + list(range(1, 13)))
def test_first_reads_from_two_threads_at_once_share_one_connection(ahead, library_reads, monkeypatch, baseline):
    cam = calderix.Camera("camera.local", "admin", "secret")
    schedule = Schedule(ahead)
    library_reads.around = schedule.away
    monkeypatch.setattr(AwayQueue, "schedule", schedule)
    monkeypatch.setattr(calderix._camera, "queue", types.SimpleNamespace(SimpleQueue=AwayQueue))
    numbers = []

    def first_read(me):
        sys.settrace(schedule.tracer(me))
        try:
            numbers.append(cam.read(timeout=None).number)
        finally:
            sys.settrace(None)
            schedule.finished(me)

    readers = [threading.Thread(target=first_read, args=(me,)) for me in (0, 1)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    # One connection, on one thread of the library's: its frames were shared out, each read once
    # (the first may have gone while a thread waited its turn).
    assert wait_until(lambda: baseline.new() == 1)
    assert len(set(numbers)) == 2
    cam.close()
    assert not cam.running


def test_a_closed_camera_opens_again_with_a_new_connection(baseline):
    cam = calderix.Camera("camera.local", "admin", "secret")
    with cam:
        assert cam.read().number == 1
    assert cam.result == calderix.RESULT_OK
    with cam:
        assert cam.running and cam.result is None
        assert cam.read().number == 1
    cam.close()  # closing twice does nothing
    assert cam.read().number == 1  # a read opens it too
    assert cam.open() is cam and cam.read().number == 2  # open() leaves a running connection alone
    cam.close()


def test_a_camera_dropped_without_close_stops_its_connection(baseline):
    cam = calderix.Camera("camera.local", "admin", "secret")
    assert cam.read().number == 1
    assert baseline.new() > 0
    collected = weakref.ref(cam)
    del cam
    gc.collect()
    assert collected() is None
    assert wait_until(lambda: baseline.new() == 0)


def test_closing_from_another_thread_ends_a_waiting_loop_and_a_read(simulator, library_reads, baseline):
    simulator("silent.camera", frames_per_second=0)
    cam = calderix.Camera("silent.camera", "admin", "secret").open()
    ended = []
    consumer = threading.Thread(target=lambda: ended.append(list(cam.stream(timeout=None))))
    consumer.start()
    assert library_reads.wait(consumer)
    cam.close()
    consumer.join()
    assert ended == [[]]

    simulator("silent.camera", frames_per_second=0)
    cam.open()
    reader = threading.current_thread()
    closer = threading.Thread(target=lambda: library_reads.wait(reader) and cam.close())
    closer.start()
    try:
        with pytest.raises(calderix.ClosedError, match="'silent.camera' was closed while the read waited"):
            cam.read(timeout=None)
    finally:
        closer.join()
    assert not cam.running


def test_a_camera_that_sends_nothing_times_out(simulator, baseline):
    simulator("silent.camera", frames_per_second=0)
    with calderix.Camera("silent.camera", "admin", "secret") as cam:
        # One hierarchy: every error of the package is a CalderixError.
        with pytest.raises(calderix.CalderixError, match="no frame from 'silent.camera' within 0.2 s") as raised:
            cam.read(timeout=0.2)
    assert isinstance(raised.value, TimeoutError)  # the built-in kind too
    assert traceback.format_exception_only(raised.type, raised.value)[0].startswith("calderix.TimeoutError: ")


def test_a_failed_connection_says_why_and_with_what_result(simulator, baseline):
    simulator("failing.camera", frames_per_second=100.0, fail_iteration=2)
    with calderix.Camera("failing.camera", "admin", "secret") as cam:
        with pytest.raises(calderix.ConnectionFailedError) as raised:
            for _ in cam.stream(timeout=5.0):
                pass
        assert not cam.running
    assert str(raised.value) == "the connection to 'failing.camera' failed: simulated failure (result 1)"
    assert (raised.value.reason, raised.value.result) == ("simulated failure", calderix.RESULT_FAILED)
    assert cam.result == calderix.RESULT_FAILED

    # Read by read(), the ended connection stays open until close(), and says so.
    simulator("failing.camera", frames_per_second=100.0, fail_iteration=2)
    with calderix.Camera("failing.camera", "admin", "secret") as cam:
        with pytest.raises(calderix.ConnectionFailedError):
            while True:
                cam.read()
        assert not cam.running and cam.result == calderix.RESULT_FAILED
        with pytest.raises(calderix.ConnectionFailedError, match="simulated failure"):
            cam.read()  # and again: it has ended


ANNOUNCEMENT = "Calderix simulated camera: the frames are synthetic, no real camera is connected"


def test_events_come_with_the_frame_each_followed_and_the_end_last(simulator, baseline):
    # The live camera announces itself, then notifies after every hundredth frame.
    simulator("eventful.camera", frames_per_second=1000.0, fail_iteration=201)
    cam = calderix.Camera("eventful.camera", "admin", "secret", queue_size=1)
    assert cam.events() == []  # not open yet
    with cam:
        with pytest.raises(calderix.ConnectionFailedError):
            while True:
                cam.read()
        events = cam.events()
        assert events == [
            calderix.Event("notification", 0, ANNOUNCEMENT, 0),
            calderix.Event("notification", 1, "motion detected in zone 1", 100),
            calderix.Event("notification", 2, "motion detected in zone 1", 200),
            calderix.Event("ended", calderix.RESULT_FAILED, "simulated failure", 200),
        ]
        assert (events[-1].kind, events[-1].number, events[-1].text, events[-1].frame) == (
            "ended", 1, "simulated failure", 200)
        with pytest.raises(AttributeError):
            events[0].number = 5
        assert cam.events() == []  # each is taken once
    assert cam.events() == []


def test_a_rejected_login_and_a_silent_camera_as_events(simulator, login_script, baseline):
    login_script("guarded.camera", "admin", "right")
    with calderix.Camera("guarded.camera", "admin", "wrong") as cam:
        with pytest.raises(calderix.AuthenticationError):
            cam.read(timeout=10.0)
        assert cam.events() == [
            calderix.Event("authentication_failed", 0, "Authentication failed", 0),
            calderix.Event("notification", 0, ANNOUNCEMENT, 0),
            calderix.Event("ended", calderix.RESULT_AUTHENTICATION_FAILED, "Authentication failed", 0),
        ]

    # No event, no wait.
    simulator("silent.camera", frames_per_second=0)
    with calderix.Camera("silent.camera", "admin", "secret") as cam:
        assert cam.events() == []


def test_a_rejected_login_is_an_authentication_error_at_once(login_script, baseline):
    login_script("guarded.camera", "admin", "right")
    with calderix.Camera("guarded.camera", "admin", "wrong") as cam:
        with pytest.raises(calderix.AuthenticationError) as raised:
            cam.read(timeout=10.0)
        assert cam.result == calderix.RESULT_AUTHENTICATION_FAILED
    assert isinstance(raised.value, calderix.ConnectionFailedError)
    assert str(raised.value) == "the camera at 'guarded.camera' rejected the login: Authentication failed"
    assert raised.value.result == calderix.RESULT_AUTHENTICATION_FAILED

    login_script("guarded.camera", "admin", "right")
    with calderix.Camera("guarded.camera", "admin", "right") as cam:
        assert cam.read(timeout=10.0).number == 1


def held_by(root, kinds):
    """Every object of the given kinds that ``root`` reaches through the attributes of the package's
    objects and through containers, partials and finalizers: what the object itself holds."""
    seen, found, todo = set(), [], [root]
    while todo:
        item = todo.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, kinds):
            found.append(item)
        if isinstance(item, dict):
            todo += list(item.keys()) + list(item.values())
        elif isinstance(item, (tuple, list, set, frozenset)):
            todo += list(item)
        elif isinstance(item, functools.partial):
            todo += [item.func, item.args, item.keywords]
        elif isinstance(item, weakref.finalize):
            todo.append(item.peek())
        elif type(item).__module__.startswith("calderix"):
            todo += list(getattr(item, "__dict__", {}).values())
            todo += [getattr(item, name) for name in getattr(type(item), "__slots__", ()) if hasattr(item, name)]
    return found


@pytest.mark.parametrize("password", ["pässwörd of the test", b"password of the test"])
def test_the_password_is_held_in_a_buffer_that_is_wiped_when_the_camera_goes(password, login_script, baseline):
    secret = password.encode() if isinstance(password, str) else password
    cam = calderix.Camera("guarded.camera", "admin", password)
    # The camera that takes only this password takes it, and again after a close.
    for _ in range(2):
        login_script("guarded.camera", "admin", secret.decode())
        assert cam.read(timeout=10.0).number == 1
        cam.close()
    held = held_by(cam, (bytes, str, bytearray, ctypes.Array))
    assert [text for text in held if isinstance(text, (bytes, str)) and
            (secret in text if isinstance(text, bytes) else secret.decode() in text)] == []
    buffers = [buffer for buffer in held if isinstance(buffer, (bytearray, ctypes.Array)) and secret in bytes(buffer)]
    assert buffers
    del cam, held
    gc.collect()
    assert [bytes(buffer) for buffer in buffers] == [bytes(len(buffer)) for buffer in buffers]


def test_a_camera_whose_finalizer_ran_keeps_no_password_and_opens_nothing(baseline):
    # At exit Python runs the finalizer of a camera that a thread may still hold.
    cam = calderix.Camera("camera.local", "admin", "secret")
    assert cam.read().number == 1
    buffers = [buffer for buffer in held_by(cam, bytearray) if b"secret" in buffer]
    cam._finalizer()
    assert not cam.running and [bytes(buffer) for buffer in buffers] == [bytes(len(buffers[0]))]
    with pytest.raises(calderix.ClosedError, match="was closed while it opened"):
        cam.read()


def test_a_camera_without_its_library_leaves_no_password_in_its_error(tmp_path):
    with pytest.raises(calderix.LibraryNotFoundError) as raised:
        calderix.Camera("camera.local", "admin", "secret of the test", library=tmp_path / "none")
    # The error's traceback keeps what the camera had made so far, as a log of it would.
    made = [value for trace in raised.traceback for value in trace.frame.f_locals.values()]
    buffers = [buffer for buffer in held_by(made, bytearray) if len(buffer) == len("secret of the test") + 1]
    assert buffers and [bytes(buffer) for buffer in buffers] == [bytes(len(buffers[0]))] * len(buffers)


@pytest.mark.parametrize("arguments, error, text", [
    ((None, "admin", "secret"), TypeError, "host must be str or bytes, not NoneType"),
    (("camera.local", 7, "secret"), TypeError, "user must be str or bytes, not int"),
    (("camera.local", "admin", b"se\0cret"), ValueError, "password must not contain a NUL character"),
])
def test_arguments_the_library_cannot_take_are_refused_at_once(arguments, error, text):
    with pytest.raises(error, match=text):
        calderix.Camera(*arguments)


@pytest.mark.parametrize("size", [0, -1, 1.5])
def test_a_queue_needs_room_for_a_frame(size):
    with pytest.raises((ValueError, TypeError)):
        calderix.Camera("camera.local", "admin", "secret", queue_size=size)


def test_bytes_arguments_reach_the_camera_and_the_camera_says_it_is_simulated(baseline):
    with calderix.Camera(b"camera.local", b"admin", b"secret") as cam:
        assert cam.simulated is True
        assert repr(cam) == "<calderix.Camera 'camera.local': simulated camera, running, last frame 0, 0 dropped>"
        cam.read()
        assert repr(cam) == "<calderix.Camera 'camera.local': simulated camera, running, last frame 1, 0 dropped>"
    assert repr(cam) == "<calderix.Camera 'camera.local': simulated camera, closed, last frame 1, 0 dropped>"


@pytest.mark.parametrize("name", ["Camera", "Frame", "Event", "Health", "CalderixError", "TimeoutError",
                                  "ConnectionFailedError", "AuthenticationError", "ClosedError", "LibraryNotFoundError"])
def test_public_classes_are_shown_where_users_find_them(name):
    cls = getattr(calderix, name)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"calderix.{name}"
    if issubclass(cls, BaseException):
        assert issubclass(cls, calderix.CalderixError)


def test_a_read_without_limit_gives_way_to_ctrl_c(simulator, library_reads, baseline):
    simulator("silent.camera", frames_per_second=0)
    main = threading.main_thread()
    assert threading.current_thread() is main

    def interrupt_once_waiting():
        # Once the main thread waits in the library again, after a first wait that came to nothing,
        # a signal arrives as Ctrl-C's does.
        if library_reads.wait(main, calls=2):
            signal.pthread_kill(main.ident, signal.SIGINT)
        else:
            cam.close()  # the read ends, and the test fails

    with calderix.Camera("silent.camera", "admin", "secret") as cam:
        sender = threading.Thread(target=interrupt_once_waiting)
        sender.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                cam.read(timeout=None)
        finally:
            sender.join()


def test_a_connection_that_cannot_start_says_why(monkeypatch, baseline):
    def no_thread(host, user, password, depth, log, stream):
        stream._obj.value = None
        return calderix._constants.STREAM_NO_THREAD

    monkeypatch.setattr(calderix.load_library(), "calderix_stream_begin", no_thread)
    cam = calderix.Camera("camera.local", "admin", "secret")
    for attempt in (cam.open, cam.read):
        with pytest.raises(calderix.CalderixError,
                           match="^the connection could not start: the stream's thread could not be started$"):
            attempt()
        assert not cam.running and cam.result is None


def test_without_a_thread_to_spare_the_camera_opens_and_closes_on_the_callers(monkeypatch, baseline):
    def none_left(function, arguments):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(calderix._camera._thread, "start_new_thread", none_left)
    with calderix.Camera("camera.local", "admin", "secret", queue_size=1) as cam:
        # The connection's first frame, or (on a busy machine) a later one that replaced it.
        assert cam.read().number == 1 + cam.dropped
    assert not cam.running and cam.result == calderix.RESULT_OK


def test_a_read_whose_open_a_close_overtook_says_so(monkeypatch, baseline):
    cam = calderix.Camera("camera.local", "admin", "secret")
    monkeypatch.setattr(cam._connection, "open", lambda ticket: None)  # as when a later close ran first
    with pytest.raises(calderix.ClosedError, match="^the camera at 'camera.local' was closed while it opened$"):
        cam.read()


@pytest.mark.parametrize("log", [False, True])
def test_the_library_log_reaches_standard_output_only_when_asked(capfd, log):
    with calderix.Camera("log.local", "admin", "", queue_size=2, log=log) as cam:
        cam.read(timeout=10)
    out = capfd.readouterr().out
    assert ("received video frame #1 " in out) == log
    assert ("Creating dummy SinkAudio" in out) == log
