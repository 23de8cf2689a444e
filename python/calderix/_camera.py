"""A camera: Connect on a thread of its own, frames to the caller through a bounded queue."""

from __future__ import annotations

import collections
import os
import threading
import time
from typing import Deque, Iterator, List, Optional, Tuple, Union

import numpy as np

from ._library import (CalderixError, StopRequestedCallback, TemperatureMapCallback, VideoFrameCallback,
                       load_library)

#: Connect's result after a normal end, and when the connection failed.
RESULT_OK = 0
RESULT_FAILED = 1


class ConnectionFailedError(CalderixError):
    """Connect returned 1: the connection failed. Calderix's log (standard output) says why."""


class Frame:
    """One video frame and the temperature maps that came with it.

    ``number`` is the frame's place in the stream, 1 for the first frame the camera sent, so frames
    a slow consumer lost show as gaps. ``video`` is a ``(height, width, 4)`` uint8 array of BGRA
    pixels, and ``maps`` a tuple of ``(height, width)`` float32 arrays of absolute temperatures
    (degrees Celsius with the simulated camera; the vendor's SDK states its own unit), left sensor
    before right. All are copies that the caller owns.
    """

    __slots__ = ("number", "video", "maps")

    def __init__(self, number: int, video: np.ndarray, maps: Tuple[np.ndarray, ...]) -> None:
        self.number = number
        self.video = video
        self.maps = maps

    def __repr__(self) -> str:
        maps = ", ".join(f"{m.shape[1]}x{m.shape[0]}" for m in self.maps)
        return f"Frame(number={self.number}, video={self.video.shape[1]}x{self.video.shape[0]}, maps=[{maps}])"


def _text(value: Union[str, bytes, None], name: str) -> Optional[bytes]:
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")


class Camera:
    """A network thermal camera, through Calderix.

    ``Connect`` runs on a thread of the camera's own from :meth:`open` (or entering a ``with``
    block) to :meth:`close` (or leaving it). Frames wait in a queue of at most ``queue_size``; when
    it is full the oldest is dropped and counted in :attr:`dropped`, so a slow consumer never holds
    the camera up and memory stays bounded. ``library`` is the native library's path; by default it
    is found as :func:`calderix.find_library` says. ``None`` as host, user or password reaches
    ``Connect`` as NULL, which it refuses (:class:`ConnectionFailedError`).
    """

    def __init__(self, host: Union[str, bytes, None], user: Union[str, bytes, None],
                 password: Union[str, bytes, None], *, library: Union[str, os.PathLike, None] = None,
                 queue_size: int = 4, stop_timeout: float = 10.0) -> None:
        if queue_size < 1:
            raise ValueError("queue_size must be at least 1")
        self._native = load_library(library)
        self.host = host
        self._arguments = (_text(host, "host"), _text(user, "user"), _text(password, "password"))
        self._queue_size = queue_size
        self._stop_timeout = stop_timeout
        self._queue: Deque[Frame] = collections.deque()
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._result: Optional[int] = None
        self._failure: Optional[BaseException] = None
        self._dropped = 0
        self._received = 0
        self._maps: List[np.ndarray] = []
        # Kept for the whole connection: ctypes frees a callback with its object.
        self._callbacks = (TemperatureMapCallback(self._on_map), VideoFrameCallback(self._on_video),
                           StopRequestedCallback(self._should_stop))

    # The connection's thread and the library's callbacks.

    def _run(self) -> None:
        try:
            result = self._native.Connect(*self._arguments, *self._callbacks)
        except BaseException as error:  # noqa: B902
            self._fail(error)
            result = RESULT_FAILED
        with self._changed:
            self._result = result
            self._changed.notify_all()

    def _fail(self, error: BaseException) -> None:
        # An exception must not reach ctypes, which would print and lose it: keep it for the
        # consumer and end the connection.
        with self._changed:
            if self._failure is None:
                self._failure = error
            self._changed.notify_all()
        self._stop.set()

    def _on_map(self, temperatures, width: int, height: int) -> None:
        try:
            if not temperatures or width * height == 0:
                self._maps.append(np.empty((height, width) if temperatures else (0, 0), dtype=np.float32))
            else:
                self._maps.append(np.ctypeslib.as_array(temperatures, shape=(height, width)).copy())
        except BaseException as error:  # noqa: B902 - nothing may cross into the library
            self._fail(error)

    def _on_video(self, pixels, width: int, height: int) -> None:
        try:
            self._received += 1
            if not pixels or width * height == 0:
                video = np.empty((height, width, 4) if pixels else (0, 0, 4), dtype=np.uint8)
            else:
                video = np.ctypeslib.as_array(pixels, shape=(height, width, 4)).copy()
            frame = Frame(self._received, video, tuple(self._maps[-2:]))
            self._maps = []
            with self._changed:
                if len(self._queue) >= self._queue_size:
                    self._queue.popleft()
                    self._dropped += 1
                self._queue.append(frame)
                self._changed.notify_all()
        except BaseException as error:  # noqa: B902
            self._fail(error)

    def _should_stop(self) -> bool:
        try:
            return self._stop.is_set()
        except BaseException as error:  # noqa: B902
            self._fail(error)
            return True

    # The caller's side.

    @property
    def running(self) -> bool:
        """Whether the connection's thread runs."""
        return self._thread is not None and self._thread.is_alive()

    @property
    def dropped(self) -> int:
        """Frames the queue let go because the consumer was slower than the camera."""
        with self._changed:
            return self._dropped

    @property
    def pending(self) -> int:
        """Frames waiting in the queue."""
        with self._changed:
            return len(self._queue)

    @property
    def result(self) -> Optional[int]:
        """Connect's result once the connection has ended (0 or 1), else None."""
        with self._changed:
            return self._result

    def open(self) -> "Camera":
        """Starts the connection, unless it runs already. Returns the camera."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name=f"calderix {self.host}", daemon=True)
            self._thread.start()
        return self

    def close(self) -> None:
        """Stops the connection and waits for its thread (at most ``stop_timeout`` seconds)."""
        self._stop.set()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(self._stop_timeout)
            if thread.is_alive():
                raise CalderixError(f"the connection to {self.host!r} did not stop within {self._stop_timeout} s")

    def read(self, timeout: Optional[float] = 5.0) -> Frame:
        """The oldest frame in the queue, waiting up to ``timeout`` seconds (None: without limit).

        Raises :class:`TimeoutError` when no frame came in time, :class:`ConnectionFailedError`
        when Connect returned 1, :class:`CalderixError` when the connection ended otherwise, and
        re-raises an exception that the library's callbacks met.
        """
        self.open()
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._changed:
            while not self._queue:
                if self._failure is not None:
                    raise CalderixError("receiving a frame failed") from self._failure
                if self._result is not None:
                    if self._result == RESULT_FAILED:
                        raise ConnectionFailedError(
                            f"the connection to {self.host!r} failed (Connect returned 1); "
                            "Calderix's log on standard output says why")
                    raise CalderixError(f"the connection to {self.host!r} has ended")
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError(f"no frame from {self.host!r} within {timeout} s")
                self._changed.wait(remaining)
            return self._queue.popleft()

    def stream(self, max_frames: Optional[int] = None, timeout: Optional[float] = 5.0) -> Iterator[Frame]:
        """Frames as they come, ``max_frames`` of them (None: until the connection ends).

        Each waits up to ``timeout`` seconds (see :meth:`read`). Leaving the loop early (``break``,
        an exception in its body, Ctrl-C) stops the connection and joins its thread; after
        ``max_frames`` the connection goes on until :meth:`close` or the ``with`` block ends.
        """
        delivered = 0
        finished = False
        try:
            while max_frames is None or delivered < max_frames:
                frame = self.read(timeout)
                delivered += 1
                yield frame
            finished = True
        finally:
            if not finished:
                self.close()

    def __enter__(self) -> "Camera":
        return self.open()

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"Camera({self.host!r}, {state}, {self._received} frames, {self.dropped} dropped)"
