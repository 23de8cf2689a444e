"""A camera: a CalderixStream of the native library, read into numpy arrays."""

from __future__ import annotations

import _thread
import ctypes
import functools
import itertools
import math
import operator
import os
import queue
import re
import threading
import time
import weakref
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np

from ._constants import (EVENT_DISCONNECTED, EVENT_RECONNECTED, EVENT_RECONNECTING, HEALTH_CONNECTIONS, HEALTH_COUNT,
                         HEALTH_FAILED_ATTEMPTS, HEALTH_FRAMES, HEALTH_GOOD_CONNECTIONS, HEALTH_LAST_FRAME_AGE_MS,
                         INFO_CONNECTION, SUPERVISION_BACKOFF_MAX_MS, SUPERVISION_BACKOFF_MS,
                         SUPERVISION_WATCHDOG_MS)
from ._constants import (EVENT_AUTHENTICATION_FAILED, EVENT_CONNECTION_ABORTED, EVENT_ENDED, EVENT_INFO_COUNT,
                         EVENT_INFO_FRAME, EVENT_INFO_KIND, EVENT_INFO_NUMBER, EVENT_NOTIFICATION, IMAGE_MODE_YUV, INFO_BUFFER_SIZE, INFO_CAMERA_TIME_US, INFO_COUNT, INFO_DROPPED,
                         INFO_HEIGHT, INFO_IMAGE_MODE, INFO_MAP0_HEIGHT, INFO_MAP0_SENSOR, INFO_MAP0_WIDTH,
                         INFO_MAP1_HEIGHT, INFO_MAP1_WIDTH, INFO_MAP_COUNT, INFO_NUMBER, INFO_RECEIVED_US, INFO_WIDTH,
                         LOG_NONE, LOG_STDOUT, RUN_AUTHENTICATION_FAILED, RUN_FAILED, RUN_OK, SENSOR_LEFT,
                         STREAM_AUTHENTICATION_FAILED, STREAM_BUFFER_TOO_SMALL, STREAM_CLOSED, STREAM_ENDED,
                         STREAM_INVALID_HANDLE, STREAM_NO_MEMORY, STREAM_OK, STREAM_TIMEOUT)
from ._errors import AuthenticationError, CalderixError, ClosedError, ConnectionFailedError, TimeoutError
from ._frame import Frame
from ._library import load_library
from ._regions import ALARM_STATES, Alarm, Measurements, Region, Statistics
from ._constants import EVENT_ALARM, EVENT_INFO_CAMERA_TIME_US, EVENT_INFO_STATE, EVENT_INFO_VALUE_BITS, INFO_REGIONS

#: The connection's results: stopped by close(), ended by an error, the login rejected.
RESULT_OK = RUN_OK
RESULT_FAILED = RUN_FAILED
RESULT_AUTHENTICATION_FAILED = RUN_AUTHENTICATION_FAILED

# What calderix_stream_result gives while the connection runs.
_RUNNING = -1
# The kinds of event, by the names Camera.events() gives them.
_EVENT_KINDS = {EVENT_NOTIFICATION: "notification", EVENT_AUTHENTICATION_FAILED: "authentication_failed",
                EVENT_CONNECTION_ABORTED: "connection_aborted", EVENT_ENDED: "ended",
                EVENT_DISCONNECTED: "disconnected", EVENT_RECONNECTING: "reconnecting",
                EVENT_RECONNECTED: "reconnected"}
# A reconnecting event's text, "attempt N in D ms": its delay.
_DELAY = re.compile(r"attempt \d+ in (\d+) ms")
# Room for an event's text; a longer one is cut to it.
_EVENT_TEXT_BYTES = 65536

# The longest a read waits inside the library at a time: Python handles Ctrl-C only between
# calls, so a read without limit waits in slices and a KeyboardInterrupt lands between them.
_SLICE_MS = 200

# The clock of a read's time limit (a test may put another in its place; so does the extension).
_clock = time.monotonic

Result = TypeVar("Result")


def _aside(function: Callable[[], Result]) -> Result:
    """Runs ``function`` on a thread of its own and waits for it.

    Python raises KeyboardInterrupt only on the main thread, so whatever runs there runs to its end:
    a caller interrupted while it waits gets KeyboardInterrupt at once, holding no lock, and the
    connection is opened or closed all the same, owned by its _Connection.
    """
    done: "queue.SimpleQueue[Tuple[bool, object]]" = queue.SimpleQueue()

    def run() -> None:
        try:
            outcome: Tuple[bool, object] = (True, function())
        except BaseException as error:  # noqa: B902 - handed to the caller
            outcome = (False, error)
        done.put(outcome)

    try:
        _thread.start_new_thread(run, ())
    except RuntimeError:  # no thread to be had (the interpreter is shutting down): run it here
        run()
    succeeded, value = done.get()
    if not succeeded:
        raise value  # type: ignore[misc]
    return value  # type: ignore[return-value]


class _Connection:
    """A camera's stream handle and what is known of its end.

    It never refers to its Camera, so that a Camera dropped without close() is collected, and the
    finalizer, which holds only this, closes the stream. ``open`` and ``close`` run through
    :func:`_aside`, each with a ticket taken when it was asked for: their threads may take the lock
    in another order, and an open asked for before a close then does nothing.
    """

    def __init__(self, native: ctypes.CDLL, host: bytes, user: bytes, password: bytearray, depth: int,
                 log: bool, memory_limit: Optional[int] = None,
                 supervision: Optional[Tuple[int, int, int, int]] = None) -> None:
        self.native = native
        self.host = host
        self.user = user
        # NUL-terminated, and overwritten with zeros by forget(): never held as bytes, which would
        # stay in memory, unchanged, until the memory is reused.
        self.password = password
        self.forgotten = False
        self.depth = depth
        self.log = LOG_STDOUT if log else LOG_NONE
        self.memory_limit = memory_limit
        # calderix_stream_begin_supervised's watchdog, backoff, longest backoff and login retry; None:
        # one connection, as calderix_stream_begin runs it.
        self.supervision = supervision
        self.health: Optional["Health"] = None  # the last connection's, once closed
        self.lock = threading.RLock()  # reentrant: a finalizer may run on a thread that holds it
        self.tickets = itertools.count(1)
        self.closed_at = 0  # the ticket of the latest close
        self.handle: Optional[int] = None
        self.result: Optional[int] = None  # the last connection's, once closed

    # The regions and alarm rules each stream of the camera measures and follows (None: none).
    measurements: Optional[Measurements] = None

    def outcome(self, handle: int) -> Optional[int]:
        """The native stream's result: -1 while it runs, None for a closed handle."""
        result = ctypes.c_int32(_RUNNING)
        if self.native.calderix_stream_result(handle, ctypes.byref(result)) != STREAM_OK:
            return None
        return result.value

    def health_of(self, handle: int) -> Optional["Health"]:
        """The native stream's health, None for a closed handle."""
        fields = (ctypes.c_int64 * HEALTH_COUNT)()
        if self.native.calderix_stream_health(handle, fields, HEALTH_COUNT) != STREAM_OK:
            return None
        age = fields[HEALTH_LAST_FRAME_AGE_MS]
        return Health(fields[HEALTH_CONNECTIONS], fields[HEALTH_GOOD_CONNECTIONS], fields[HEALTH_FRAMES],
                      None if age < 0 else age / 1000, fields[HEALTH_FAILED_ATTEMPTS])

    def error_text(self, handle: int) -> str:
        text = ctypes.create_string_buffer(1024)
        self.native.calderix_stream_error_text(handle, text, len(text))
        return text.value.decode("utf-8", "replace")

    def open(self, ticket: int) -> None:
        with self.lock:
            if ticket < self.closed_at or self.forgotten:
                return
            if self.handle is not None:
                if self.outcome(self.handle) == _RUNNING:
                    return
                self._let_go()
            # The library stores the handle before it returns: an interrupt here cannot lose it.
            handle = ctypes.c_void_p()
            # The library takes the password from the buffer itself (and copies it): no bytes made of it.
            password = (ctypes.c_char * len(self.password)).from_buffer(self.password)
            if self.supervision is None:
                status = self.native.calderix_stream_begin(self.host, self.user, password, self.depth, self.log,
                                                           ctypes.byref(handle))
            else:
                status = self.native.calderix_stream_begin_supervised(self.host, self.user, password, self.depth,
                                                                      self.log, *self.supervision,
                                                                      ctypes.byref(handle))
            if not handle.value:
                text = self.native.calderix_stream_status_text(status).decode("utf-8", "replace")
                raise CalderixError(f"the connection could not start: {text}")
            if self.memory_limit is not None:
                # Before any read: the handle is not stored yet.
                self.native.calderix_stream_set_memory_limit(handle.value, self.memory_limit)
            if self.measurements is not None:
                # At once, before the camera's first frame (checked already: it cannot be refused).
                status = self.measurements.apply(self.native, handle.value)
                if status != STREAM_OK:
                    self.native.calderix_stream_close(handle.value)
                    text = self.native.calderix_stream_status_text(status).decode("utf-8", "replace")
                    raise CalderixError(f"the regions could not be set: {text}")
            self.handle = handle.value

    def close(self, ticket: int) -> None:
        with self.lock:
            self.closed_at = max(self.closed_at, ticket)
            self._let_go()

    def forget(self) -> None:
        """Closes the connection and overwrites the password: nothing opens it again."""
        with self.lock:
            self.forgotten = True
            self._let_go()
            self.password[:] = bytes(len(self.password))

    def _let_go(self) -> None:
        handle = self.handle
        if handle is None:
            return
        result = self.outcome(handle)
        self.health = self.health_of(handle) or self.health
        # Closing a closed handle does nothing: the handle is let go only once it is closed.
        self.native.calderix_stream_close(handle)
        self.handle = None
        self.result = RESULT_OK if result == _RUNNING else result


class Event(NamedTuple):
    """One event of a camera's connection, as :meth:`Camera.events` gives it; a tuple, so immutable.

    - ``kind``: ``"notification"`` (the camera's own), ``"authentication_failed"`` (the camera
      rejected the login), ``"connection_aborted"`` (the SDK reports the connection aborted) or
      ``"ended"``, the connection's last event; and of a supervised camera (``supervise=True``)
      ``"disconnected"`` (a fault ended a connection), ``"reconnecting"`` (the next attempt is
      due after ``delay``) and ``"reconnected"`` (the first frame of a connection made again
      follows).
    - ``number``: the notification's number; for ``"ended"`` the connection's result
      (RESULT_OK, RESULT_FAILED, RESULT_AUTHENTICATION_FAILED); for ``"disconnected"`` and
      ``"reconnected"`` the connection's number (:attr:`Frame.connection`); for
      ``"reconnecting"`` the attempt, 1 for the first since the last good connection; else 0.
    - ``text``: the notification's text; for ``"ended"`` the reason, as a ConnectionFailedError
      gives it ("" after a normal end); for ``"disconnected"`` the fault; for ``"reconnecting"``
      ``"attempt N in D ms"``.
    - ``frame``: the :attr:`Frame.number` of the last frame that came before the event (0: none
      had), so that events and frames can be put in order: it came after that frame and before
      the next. Frames count from 1 on each connection, so with supervision this is a number of
      the event's connection (0 for ``"reconnected"``: its frames follow).
    - ``delay``: for ``"reconnecting"``, the seconds until the attempt; else 0.0.
    - ``kind`` ``"alarm"``: an alarm's transition; ``text`` is the alarm's name, ``number`` its new
      state's number, ``state`` its name (``"normal"``, ``"raised"``, ``"acknowledged"``,
      ``"cleared"``), ``value`` the statistic at the frame that moved it (the last frame's, for an
      acknowledgement) and ``camera_time_us`` that frame's time stamp. Other kinds leave them at
      their defaults.
    """

    kind: str
    number: int
    text: str
    frame: int
    delay: float = 0.0
    state: str = ""
    value: float = math.nan
    camera_time_us: int = 0


class Health(NamedTuple):
    """How a camera's connections go, as :meth:`Camera.health` gives it; supervised or not.

    - ``connections``: the connections begun, the one now running among them (its number, as
      :attr:`Frame.connection` gives it); ``good_connections``: of which delivered a frame.
    - ``frames``: the frames received on every connection, read or not.
    - ``last_frame_age``: seconds since the last frame came, None before the first.
    - ``failed_attempts``: the attempts that failed since the last good connection, 0 while it is
      good: how long an outage has lasted, in attempts.
    """

    connections: int
    good_connections: int
    frames: int
    last_frame_age: Optional[float]
    failed_attempts: int


def _close_when_collected(connection: _Connection) -> None:
    _aside(connection.forget)


def _text(value: Union[str, bytes], name: str) -> bytes:
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, bytes):
        raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{name} must not contain a NUL character")
    return value


def _secret(value: Union[str, bytes]) -> bytearray:
    """The password as the library takes it, UTF-8 and NUL-terminated, in a buffer that can be
    overwritten. It is made at its full size at once: a buffer that grows leaves its old bytes in
    freed memory. (What a str's encoding makes on the way, Python frees as it frees the str.)"""
    text = _text(value, "password")
    buffer = bytearray(len(text) + 1)
    buffer[:len(text)] = text
    return buffer


def _milliseconds(seconds: float, name: str) -> int:
    """Seconds as the library's supervision settings take them: whole milliseconds, from 1 (0 would
    mean the library's default) to the most an int32_t holds."""
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not 0.001 <= seconds <= 2147483.647:
        raise ValueError(f"{name} must be a number of seconds from 0.001 to 2147483.647, not {seconds!r}")
    return round(seconds * 1000)


def _address(array: np.ndarray) -> int:
    return array.ctypes.data


class _Lending(ctypes.Structure):
    """Where calderix_stream_acquire_frame writes: the frame's name (0 until one is lent), its
    pointers and its info."""

    _fields_ = [("frame", ctypes.c_uint64), ("video", ctypes.c_void_p), ("map0", ctypes.c_void_p),
                ("map1", ctypes.c_void_p), ("info", ctypes.c_int64 * INFO_COUNT)]


_OFFSETS = tuple(getattr(_Lending, name).offset for name in ("frame", "video", "map0", "map1", "info"))


class _Loan:
    """One frame the library lent: it goes back when this is collected.

    The arrays of a borrowed frame are views of the library's buffer whose base (through a
    :class:`_Lent` each) is this, so that it lives exactly as long as the last of them.

    When it goes, no Python code runs: a Python function there (a ``__del__``, a
    ``weakref.finalize``) would be a frame that Ctrl-C can land in, where Python can only print the
    KeyboardInterrupt as unraisable, with a traceback that holds what it interrupted. Every step is
    one of CPython's own, in C: the loan's weakref (:class:`_Out`) calls ``_out.pop``, which drops
    the frame's :class:`_Anchor`, whose own weakref (:class:`_Giver`) calls the library's release
    through a ``functools.partial`` that holds the stream's handle, and ctypes takes the frame's name
    from the giver's ``_as_parameter_``: the ``c_uint64`` the library wrote it into. The loan's
    weakref is kept in ``_out`` rather than by the loan, because the garbage collector calls no
    callback of a weakref that is garbage itself (a loan in a reference cycle, a traceback's, say);
    kept there, its callback runs however the loan goes. All of it exists before the library lends
    anything: once the read returns, an interrupt anywhere still leaves the frame to be given back.
    It holds no lock, so it may go on any thread, in the garbage collector, or at exit.
    """

    __slots__ = ("__weakref__",)


class _Out(weakref.ref):
    """A loan's weakref, a key of ``_out`` until the loan goes (its callback is ``_out.pop``); a
    frame's ``_given_back``, as the extension's frames have a weakref to their loan."""

    __slots__ = ()


class _Anchor:
    """What gives a lent frame back when it goes (through its :class:`_Giver`): ``_out``'s value
    for its loan, so that it goes as the loan goes."""

    __slots__ = ("giver", "__weakref__")


class _Giver(weakref.ref):
    """An anchor's weakref whose callback is the library's release of the frame, given this as the
    frame's name: ctypes converts it through ``_as_parameter_``, the ``c_uint64`` the library wrote
    the name into (0, which names no frame, until one is lent)."""

    __slots__ = ("_as_parameter_",)


# Every loan out, with its anchor.
_out: "dict[_Out, _Anchor]" = {}


def _lend(native: ctypes.CDLL, handle: int, name: ctypes.c_uint64) -> Tuple[_Loan, _Out]:
    """A loan of the frame the library will name in ``name``, and its weakref."""
    anchor = _Anchor()
    anchor.giver = _Giver(anchor, functools.partial(native.calderix_stream_release_frame, handle))
    anchor.giver._as_parameter_ = name
    loan = _Loan()
    out = _Out(loan, _out.pop)
    _out[out] = anchor
    return loan, out


def _nothing_lent(out: _Out) -> None:
    """After a read that lent nothing: the loan calls no release when it goes (one of frame 0
    would touch nothing, but would still be a call)."""
    anchor = _out.get(out)
    if anchor is not None:
        anchor.giver = None


class _Lent:
    """A part of a lent frame as numpy takes it (``__array_interface__``): read only, at the
    library's address, holding the loan."""

    __slots__ = ("loan", "__array_interface__")

    def __init__(self, loan: _Loan, address: int, shape: Tuple[int, ...], typestr: str) -> None:
        self.loan = loan
        self.__array_interface__ = {"data": (address, True), "shape": shape, "typestr": typestr, "version": 3}


def _lent(loan: _Loan, address: Optional[int], shape: Tuple[int, ...], typestr: str, empty: np.ndarray) -> np.ndarray:
    if not address or 0 in shape:
        return empty.reshape(shape)  # nothing of the library's to view
    return np.asarray(_Lent(loan, address, shape, typestr))


# What a borrowed frame's empty parts are: read only, as the lent ones.
_NO_BYTES = np.empty(0, dtype=np.uint8)
_NO_BYTES.flags.writeable = False
_NO_FLOATS = np.empty(0, dtype=np.float32)
_NO_FLOATS.flags.writeable = False
_FLOAT = np.dtype(np.float32).str


def _fitted(array: np.ndarray, shape: Tuple[int, ...]) -> np.ndarray:
    """The first elements of a copying read's array, in the frame's shape."""
    count = math.prod(shape)
    return (array if array.size == count else array[:count]).reshape(shape)


def read_frames(source, max_frames: Optional[int], timeout: Optional[float], **options) -> Iterator[Frame]:
    """``source.read(timeout, **options)`` up to ``max_frames`` times (None: until it is closed); a
    loop left early closes the source. The generator of Camera.stream() and Recording.stream().
    While it waits for the consumer it holds no frame: a borrowed frame lives as long as the
    consumer keeps it."""
    finished = False
    try:
        delivered = 0
        while max_frames is None or delivered < max_frames:
            try:
                read = [source.read(timeout, **options)]
            except ClosedError:
                finished = True
                return
            delivered += 1
            yield read.pop()
        finished = True
    finally:
        if not finished:
            source.close()


class Camera:
    """A network thermal camera, through Calderix.

    The connection runs in the native library from :meth:`open` (or entering a ``with`` block, or
    the first read) to :meth:`close` (or leaving the block); a closed camera opens again. Frames
    wait in the library, at most ``queue_size`` of them: when the queue is full the oldest goes and
    :attr:`dropped` counts it, so a slow consumer never holds the camera up and memory stays
    bounded. ``library`` names the native library (see :func:`calderix.find_library`). The
    library's own log (a line per frame, as ``Connect`` writes it) goes to standard output only
    with ``log=True``; errors reach Python as exceptions either way.

    Reads wait inside the library without the interpreter's lock, so other Python threads run. By
    default a frame borrows the library's own copy of it (see :meth:`read` and
    :meth:`Frame.release`): no copy, no allocation of its size; with ``read(copy=True)`` (and
    ``stream(copy=True)``) the library copies each frame into arrays that belong to the frame. A
    frame held keeps its buffer and the library takes new ones meanwhile, so a consumer that keeps
    every frame loses none for it, up to ``memory_limit`` bytes of frame buffers (None: no limit;
    past it a frame that finds every buffer held is let go and counted in :attr:`dropped`).
    Borrowed frames stay valid after :meth:`close`.
    A Camera dropped without :meth:`close` closes its connection when it is collected.

    The connection's events (the camera's notifications, a rejected login, an aborted connection,
    and last how it ended) wait in the library apart from the frames, the newest 256 of them, until
    :meth:`events` takes them: a list of :class:`calderix.Event`, each with the number of the frame
    it came after. A consumer that reads only frames loses nothing by never asking.

    With ``supervise=True`` the library keeps the camera connected: a connection that fails (an
    error, the SDK's "connection aborted", or no frame for ``watchdog`` seconds; None: no watchdog)
    is ended and made again, after ``backoff`` seconds, doubling with each attempt that fails up to
    ``backoff_max`` (less up to a quarter by chance), and from ``backoff`` again after a connection
    that delivered a frame. Reads meanwhile wait, or time out, as for a camera that sends nothing;
    :meth:`events` tells of each fault (``"disconnected"``, ``"reconnecting"``, ``"reconnected"``),
    :attr:`Frame.connection` which connection a frame came on, and :meth:`health` how it goes. A
    rejected login ends supervision at once (:class:`calderix.AuthenticationError`), as without
    it: an account that a camera locks after failed logins is not tried again unless
    ``retry_login=True``. Supervision ends at :meth:`close`, also during a delay.

    The camera keeps its copy of the password, which reopening needs, in a buffer of its own (never
    as ``bytes``) and overwrites it with zeros when it is collected, as the library overwrites its
    own copies; the str or bytes given stay the caller's.
    """

    def __init__(self, host: Union[str, bytes], user: Union[str, bytes], password: Union[str, bytes], *,
                 library: Union[str, os.PathLike, None] = None, queue_size: int = 4, log: bool = False,
                 memory_limit: Optional[int] = None, supervise: bool = False,
                 watchdog: Optional[float] = SUPERVISION_WATCHDOG_MS / 1000,
                 backoff: float = SUPERVISION_BACKOFF_MS / 1000, backoff_max: float = SUPERVISION_BACKOFF_MAX_MS / 1000,
                 retry_login: bool = False, regions: Sequence[Region] = (), alarms: Sequence[Alarm] = ()) -> None:
        queue_size = operator.index(queue_size)
        if not 1 <= queue_size <= 0xFFFFFFFF:
            raise ValueError(f"queue_size must be at least 1, not {queue_size}")
        if memory_limit is not None:
            memory_limit = operator.index(memory_limit)
            if not 1 <= memory_limit <= 0xFFFFFFFFFFFFFFFF:
                raise ValueError(f"memory_limit must be a number of bytes above 0, or None, not {memory_limit}")
        watchdog_ms = -1 if watchdog is None else _milliseconds(watchdog, "watchdog")
        backoff_ms, backoff_max_ms = _milliseconds(backoff, "backoff"), _milliseconds(backoff_max, "backoff_max")
        if backoff_max_ms < backoff_ms:
            raise ValueError(f"backoff_max must be at least backoff ({backoff}), not {backoff_max}")
        supervision = (watchdog_ms, backoff_ms, backoff_max_ms, int(bool(retry_login))) if supervise else None
        host_text, user_text = _text(host, "host"), _text(user, "user")
        secret = _secret(password)
        try:
            self._native = load_library(library)
            measurements = Measurements(self._native, regions, alarms) if regions or alarms else None
        except BaseException:
            secret[:] = bytes(len(secret))
            raise
        self.host = host if isinstance(host, str) else host.decode("utf-8", "replace")
        self.queue_size = queue_size
        self.memory_limit = memory_limit
        self.supervise = bool(supervise)
        self._connection = _Connection(self._native, host_text, user_text, secret, queue_size, bool(log),
                                       memory_limit, supervision)
        self._connection.measurements = measurements
        self._finalizer = weakref.finalize(self, _close_when_collected, self._connection)
        # The sizes of the last frame (bytes of video, pixels of each map): the next frame's arrays.
        self._sizes = (0, 0, 0)
        # The maps' unit: the simulated camera's; the library does not pass the vendor SDK's on.
        self._unit = "degC" if self._native.calderix_sdk_is_simulated() else None
        self._dropped = 0
        self._last = 0
        # Events taken from the library early, when the alarm rules changed (see set_regions), and the
        # reads whose regions' results cannot be told from those of the regions before; events and
        # results are named with the rules they came from under this lock.
        self._pending: List[Event] = []
        self._unsure = 0
        self._measuring = threading.Lock()

    @property
    def simulated(self) -> bool:
        """Whether the library talks to Calderix's simulated camera rather than a real one."""
        return bool(self._native.calderix_sdk_is_simulated())

    @property
    def running(self) -> bool:
        """Whether the connection runs: opened, not closed, and not ended by an error."""
        handle = self._connection.handle
        return handle is not None and self._connection.outcome(handle) == _RUNNING

    @property
    def result(self) -> Optional[int]:
        """How the last connection ended (RESULT_OK after close(), RESULT_FAILED,
        RESULT_AUTHENTICATION_FAILED); None while it runs and before the first."""
        connection = self._connection
        handle = connection.handle
        if handle is not None:
            result = connection.outcome(handle)
            if result is not None:
                return None if result == _RUNNING else result
        return connection.result

    @property
    def dropped(self) -> int:
        """Frames the queue let go, unread, because the consumer was slower than the camera."""
        return self._dropped

    def health(self) -> Health:
        """How the connections go (see :class:`calderix.Health`): of the one running, else of the
        last one, whose figures stay after :meth:`close`; zeros before the first."""
        connection = self._connection
        handle = connection.handle
        found = None if handle is None else connection.health_of(handle)
        return found or connection.health or Health(0, 0, 0, None, 0)

    def events(self) -> List[Event]:
        """The connection's events that came since the last call, oldest first, without waiting;
        [] before the camera opens and after :meth:`close`, which lets go of those not yet taken.

        The events of a connection that ended on its own wait until the camera closes or opens
        again: the last is the ``"ended"`` event, with the result and the reason. At most 256 wait
        (besides the end): when more came, the oldest went. A text longer than 64 KiB is cut.
        """
        with self._measuring:
            handle = self._connection.handle
            taken, self._pending = self._pending, []
            if handle is None:
                return []
            return taken + self._taken_events(handle, self._connection.measurements)

    def _taken_events(self, handle: int, measurements: Optional[Measurements]) -> List[Event]:
        fields = (ctypes.c_int64 * EVENT_INFO_COUNT)()
        text = ctypes.create_string_buffer(_EVENT_TEXT_BYTES)
        read_event = self._native.calderix_stream_read_event
        taken = []
        while read_event(handle, 0, fields, EVENT_INFO_COUNT, text, len(text)) == STREAM_OK:
            kind = fields[EVENT_INFO_KIND]
            if kind == EVENT_ALARM:
                taken.append(self._alarm_event(fields, measurements))
                continue
            said = text.value.decode("utf-8", "replace")
            delay = _DELAY.fullmatch(said) if kind == EVENT_RECONNECTING else None
            taken.append(Event(_EVENT_KINDS.get(kind, str(kind)), fields[EVENT_INFO_NUMBER], said,
                               fields[EVENT_INFO_FRAME], int(delay.group(1)) / 1000 if delay else 0.0))
        return taken

    @staticmethod
    def _alarm_event(fields, measurements: Measurements) -> Event:
        state = fields[EVENT_INFO_STATE]
        value = ctypes.c_int64(fields[EVENT_INFO_VALUE_BITS])
        alarms = measurements.alarms  # an alarm event comes only with rules
        return Event("alarm", state, alarms[fields[EVENT_INFO_NUMBER]].name, fields[EVENT_INFO_FRAME],
                     state=ALARM_STATES[state], value=ctypes.c_double.from_buffer(value).value,
                     camera_time_us=fields[EVENT_INFO_CAMERA_TIME_US])

    @property
    def regions(self) -> List[Region]:
        """The regions measured in every frame (``frame.regions``)."""
        measurements = self._connection.measurements
        return [] if measurements is None else list(measurements.regions)

    @property
    def alarms(self) -> List[Alarm]:
        """The alarm rules followed; their transitions are events of kind ``"alarm"``."""
        measurements = self._connection.measurements
        return [] if measurements is None else list(measurements.alarms)

    def set_regions(self, regions: Sequence[Region], alarms: Sequence[Alarm] = ()) -> None:
        """Replaces the regions measured and the alarm rules followed (none: ``[]``), open or not.
        A region or rule the library refuses raises ValueError with its text, and nothing changes.

        An open camera measures the new regions from the next frame it receives: ``frame.regions``
        is ``{}`` for the frames already on their way (at most ``queue_size`` + 1 reads), never the
        old figures under the new names. Every alarm starts normal again, as the library's rules
        do when they are set, without an event of its own; the events of the old rules that had not
        been taken yet still come from :meth:`events`, first, named as those rules named them.
        """
        measurements = Measurements(self._native, regions, alarms) if regions or alarms else None
        connection = self._connection
        with connection.lock, self._measuring:  # not while the camera opens or closes
            handle = connection.handle
            if handle is not None:
                given = measurements or Measurements(self._native, (), ())
                status = given.apply_regions(self._native, handle)
                if status == STREAM_OK:
                    # The old rules went with the old regions, and until the new ones are set no event
                    # comes: those waiting are the old rules', named by them.
                    self._pending += self._taken_events(handle, connection.measurements)
                    status = given.apply_alarms(self._native, handle)
                if status != STREAM_OK:  # checked already: only a closed handle or no memory
                    text = self._native.calderix_stream_status_text(status).decode("utf-8", "replace")
                    raise CalderixError(f"the regions could not be set: {text}")
                # Measured in the old regions: the frames in the queue, and one the library may be
                # measuring as they changed. Reads meanwhile wait for the lock.
                self._unsure = self.queue_size + 1
            connection.measurements = measurements

    def acknowledge(self, alarm: str) -> bool:
        """A person acknowledges the alarm named ``alarm``: a raised one becomes acknowledged, a
        cleared one normal, and the transition comes as an event. False when it waits for no
        acknowledgement (normal, or acknowledged already), and nothing changes. Raises KeyError for
        a name that is no alarm of the camera, ClosedError when the camera is not open."""
        with self._measuring:  # the index of the rules set, not of those set_regions replaces
            measurements = self._connection.measurements
            index = None if measurements is None else measurements.alarm_index.get(alarm)
            if index is None:
                raise KeyError(f"the camera at {self.host!r} has no alarm named {alarm!r}")
            handle = self._connection.handle
            if handle is None:
                raise ClosedError(f"the camera at {self.host!r} is not open")
            status = self._native.calderix_stream_acknowledge(handle, index)
        if status == STREAM_INVALID_HANDLE:
            raise ClosedError(f"the camera at {self.host!r} was closed")
        return status == STREAM_OK

    def _measured(self, info) -> Dict[str, Statistics]:
        """The regions' statistics of the frame just read."""
        with self._measuring:
            if self._unsure:
                self._unsure -= 1
                return {}
            measurements = self._connection.measurements
            if not info[INFO_REGIONS] or measurements is None:
                return {}  # a camera without regions, a frame before they were set, or after they went
            # A handle closed meanwhile by another thread reads nothing.
            return measurements.results(self._native, self._connection.handle, info[INFO_REGIONS])

    def open(self) -> "Camera":
        """Starts the connection, unless it runs already; safe from several threads at once.
        Returns the camera."""
        connection = self._connection
        _aside(functools.partial(connection.open, next(connection.tickets)))
        return self

    def close(self) -> None:
        """Stops the connection and waits for the library to let it go. Does nothing when closed."""
        connection = self._connection
        _aside(functools.partial(connection.close, next(connection.tickets)))

    def read(self, timeout: Optional[float] = 5.0, *, copy: bool = False) -> Frame:
        """The oldest frame waiting, within ``timeout`` seconds (None: without limit); opens the
        connection when it is not open.

        By default the frame borrows the library's own copy of it: its arrays are read-only views
        of the library's buffer, made without a copy, and the buffer goes back to the library when
        the last of them (and the frame) is collected, or at :meth:`Frame.release`. A frame kept
        keeps its buffer; the library takes new buffers for the frames that come meanwhile (up to
        ``memory_limit``). With ``copy=True`` the library copies the frame into arrays that belong
        to the frame, writable, tied to nothing of the library's: for a consumer that writes into
        them, or keeps many frames beyond a memory limit.

        Raises :class:`calderix.TimeoutError` when no frame came in time,
        :class:`calderix.AuthenticationError` when the camera rejected the login,
        :class:`calderix.ConnectionFailedError` when an error ended the connection, and
        :class:`calderix.ClosedError` when another thread closed the camera meanwhile.
        """
        return self._read_in_python(timeout, copy)

    def _read_in_python(self, timeout: Optional[float], copy: bool) -> Frame:
        """read() through ctypes: without the extension, and the reference it follows (with the
        extension, Camera.read is the extension's, with this one's docstring and defaults)."""
        handle = self._connection.handle
        if handle is None:
            handle = self._open_handle()
        deadline = None if timeout is None else _clock() + timeout
        if copy:
            return self._copied(handle, deadline, timeout)
        return self._borrowed(handle, deadline, timeout)

    def _open_handle(self) -> int:
        """The stream's handle after opening the camera for a read."""
        self.open()
        handle = self._connection.handle
        if handle is None:
            raise ClosedError(f"the camera at {self.host!r} was closed while it opened")
        return handle

    def _waited(self, deadline: Optional[float]) -> int:
        """How long the next wait in the library may be, in milliseconds."""
        if deadline is None:
            return _SLICE_MS
        return min(_SLICE_MS, max(0, math.ceil((deadline - _clock()) * 1000)))

    def _timed_out(self, deadline: Optional[float], timeout: Optional[float]) -> None:
        if deadline is not None and _clock() >= deadline:
            raise self._timeout(timeout)

    def _timeout(self, timeout: Optional[float]) -> TimeoutError:
        return TimeoutError(f"no frame from {self.host!r} within {timeout} s")

    def _borrowed(self, handle: int, deadline: Optional[float], timeout: Optional[float]) -> Frame:
        native = self._native
        lending = _Lending()
        # The loan and what gives the frame back exist before the library lends anything.
        loan, out = _lend(native, handle, ctypes.c_uint64.from_buffer(lending))
        base = ctypes.addressof(lending)
        frame_at, video_at, map0_at, map1_at, info_at = (base + offset for offset in _OFFSETS)
        acquire = native.calderix_stream_acquire_frame
        while True:
            status = acquire(handle, self._waited(deadline), frame_at, video_at, map0_at, map1_at,
                             info_at, INFO_COUNT)
            if status == STREAM_OK:
                break
            # Nothing lent: disarmed before each raise rather than in an except clause, where a
            # Ctrl-C landing in the clause's cleanup left the camera referenced after the read
            # (test_interrupt.py found it); and the error is no local of this frame, which would
            # make a cycle of them through its traceback, the loan in it till the collector came.
            if status != STREAM_TIMEOUT:
                _nothing_lent(out)
                raise self._ended(status, handle)
            if deadline is not None and _clock() >= deadline:
                _nothing_lent(out)
                raise self._timeout(timeout)
        info = lending.info
        video_shape, map0_shape, map1_shape = self._shapes(info)
        video = _lent(loan, lending.video, video_shape, "|u1", _NO_BYTES)
        map0 = None if map0_shape is None else _lent(loan, lending.map0, map0_shape, _FLOAT, _NO_FLOATS)
        map1 = None if map1_shape is None else _lent(loan, lending.map1, map1_shape, _FLOAT, _NO_FLOATS)
        frame = self._frame(info, video, map0, map1)
        frame._given_back = out
        return frame

    def _copied(self, handle: int, deadline: Optional[float], timeout: Optional[float]) -> Frame:
        video_bytes, map0_pixels, map1_pixels = self._sizes
        video = np.empty(video_bytes, dtype=np.uint8)
        map0 = np.empty(map0_pixels, dtype=np.float32)
        map1 = np.empty(map1_pixels, dtype=np.float32)
        info = (ctypes.c_int64 * INFO_COUNT)()
        read_frame = self._native.calderix_stream_read_frame
        while True:
            status = read_frame(handle, self._waited(deadline), _address(video), video.size, _address(map0),
                                map0.size, _address(map1), map1.size, info, INFO_COUNT)
            if status == STREAM_OK:
                break
            if status == STREAM_TIMEOUT:
                self._timed_out(deadline, timeout)
            elif status == STREAM_BUFFER_TOO_SMALL:
                # The frame waits in the library while we make room.
                video = np.empty(info[INFO_BUFFER_SIZE], dtype=np.uint8)
                map0 = np.empty(info[INFO_MAP0_WIDTH] * info[INFO_MAP0_HEIGHT], dtype=np.float32)
                map1 = np.empty(info[INFO_MAP1_WIDTH] * info[INFO_MAP1_HEIGHT], dtype=np.float32)
            else:
                raise self._ended(status, handle)
        video_shape, map0_shape, map1_shape = self._shapes(info)
        return self._frame(info, _fitted(video, video_shape), None if map0_shape is None else _fitted(map0, map0_shape),
                           None if map1_shape is None else _fitted(map1, map1_shape))

    def _shapes(self, info) -> Tuple[Tuple[int, ...], Optional[Tuple[int, int]], Optional[Tuple[int, int]]]:
        """The shapes of a frame's video and maps (None for a map it lacks), as its info gives them;
        notes its number, the drops and its sizes (the next copying read's arrays)."""
        mode, size, width, height = info[INFO_IMAGE_MODE], info[INFO_BUFFER_SIZE], info[INFO_WIDTH], info[INFO_HEIGHT]
        count = info[INFO_MAP_COUNT]
        width0, height0, width1, height1 = (info[INFO_MAP0_WIDTH], info[INFO_MAP0_HEIGHT], info[INFO_MAP1_WIDTH],
                                            info[INFO_MAP1_HEIGHT])
        self._sizes = (size, width0 * height0, width1 * height1)
        self._dropped = info[INFO_DROPPED]
        self._last = info[INFO_NUMBER]
        video = (height, width, 4) if mode != IMAGE_MODE_YUV and size == width * height * 4 else (size,)
        return video, (height0, width0) if count > 0 else None, (height1, width1) if count > 1 else None

    def _frame(self, info, video: np.ndarray, map0: Optional[np.ndarray], map1: Optional[np.ndarray]) -> Frame:
        left = right = None
        if map0 is not None:
            if info[INFO_MAP0_SENSOR] == SENSOR_LEFT:
                left = map0
            else:
                right = map0
            if map1 is not None:  # the left sensor's map comes first
                right = map1
        frame = Frame(info[INFO_NUMBER], info[INFO_CAMERA_TIME_US], info[INFO_RECEIVED_US] / 1e6,
                      info[INFO_IMAGE_MODE], video, left, right, connection=info[INFO_CONNECTION], unit=self._unit)
        frame.regions = self._measured(info)
        return frame

    def _ended(self, status: int, handle: int) -> CalderixError:
        connection = self._connection
        if status in (STREAM_ENDED, STREAM_AUTHENTICATION_FAILED):
            result = connection.outcome(handle)
            reason = connection.error_text(handle)
            if result not in (None, RESULT_OK):
                if status == STREAM_AUTHENTICATION_FAILED:
                    return AuthenticationError(f"the camera at {self.host!r} rejected the login: {reason}",
                                               reason, result)
                return ConnectionFailedError(f"the connection to {self.host!r} failed: {reason} (result {result})",
                                             reason, result)
        if status in (STREAM_ENDED, STREAM_CLOSED, STREAM_INVALID_HANDLE):
            return ClosedError(f"the camera at {self.host!r} was closed while the read waited")
        if status == STREAM_NO_MEMORY:
            return CalderixError(f"memory ran out receiving from {self.host!r}; the connection was stopped")
        text = self._native.calderix_stream_status_text(status).decode("utf-8", "replace")
        return CalderixError(f"reading from {self.host!r} failed: {text} (status {status})")

    def stream(self, max_frames: Optional[int] = None, timeout: Optional[float] = 5.0, *,
               copy: bool = False) -> Iterator[Frame]:
        """Frames as they come, ``max_frames`` of them (None: until the connection ends).

        Each waits up to ``timeout`` seconds and borrows or copies as ``copy`` says (see
        :meth:`read`). The loop holds no frame of its own: one the consumer lets go goes back to the
        library, and a consumer that keeps every frame (in a list, say) loses none for it, as the
        library takes a new buffer for each frame while the old ones are held, up to
        ``memory_limit``. Leaving the loop early (``break``, an exception in its body, Ctrl-C)
        closes the camera; after ``max_frames`` the connection goes on until :meth:`close` or the
        ``with`` block ends. Closing the camera from another thread ends the loop.
        """
        if max_frames is not None and max_frames < 0:
            raise ValueError(f"max_frames must not be negative, not {max_frames}")
        return self._frames(max_frames, timeout, copy)

    def _frames(self, max_frames: Optional[int], timeout: Optional[float], copy: bool) -> Iterator[Frame]:
        return read_frames(self, max_frames, timeout, copy=copy)

    def __enter__(self) -> "Camera":
        return self.open()

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        kind = "simulated camera" if self.simulated else "camera"
        state = "running" if self.running else "closed"
        return f"<calderix.Camera {self.host!r}: {kind}, {state}, last frame {self._last}, {self._dropped} dropped>"


def _configured_speedups():
    """The extension module that reads in C (calderix._speedups), set up; None without it: not
    built (an install without a compiler), or $CALDERIX_PURE_PYTHON set (not to 0)."""
    if os.environ.get("CALDERIX_PURE_PYTHON", "0") not in ("", "0"):
        return None
    try:
        from . import _speedups as speedups
    except ImportError:
        return None
    from . import _constants

    settings = {name: getattr(_constants, name) for name in dir(_constants) if name.startswith(("INFO_", "STREAM_"))}
    settings.update(globals=globals(), Frame=Frame, no_bytes=_NO_BYTES, no_floats=_NO_FLOATS,
                    function_type=ctypes._CFuncPtr, address_of=lambda f: ctypes.cast(f, ctypes.c_void_p).value,
                    info_at=(ctypes.c_int64 * INFO_COUNT).from_address, IMAGE_MODE_YUV=IMAGE_MODE_YUV,
                    SENSOR_LEFT=SENSOR_LEFT, SLICE_MS=_SLICE_MS)
    speedups.configure(settings)
    return speedups


#: The extension module that reads, or None: Camera.read then reads through ctypes.
_speedups = _configured_speedups()
if _speedups is not None:
    # A method of the class in C: no frame of Python's own between the caller and the read.
    Camera.read = _speedups.method(Camera, Camera.read)  # type: ignore[method-assign]
