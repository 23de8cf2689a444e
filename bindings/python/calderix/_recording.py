"""Every frame of a camera into one HDF5 file, and such a file played back as a camera."""

from __future__ import annotations

import contextlib
import datetime
import os
import re
import signal
import threading
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, Optional, Union

import numpy as np

from ._camera import read_frames
from ._constants import IMAGE_MODE_BGRA, IMAGE_MODE_YUV
from ._errors import CalderixError, ClosedError, TimeoutError
from ._frame import SENSORS, Frame

#: The ``format`` attribute of a recording's file, and the version of its layout.
FORMAT = "calderix-recording"
FORMAT_VERSION = 1

# The per-frame datasets that are not images, with their types and the attributes that explain
# them to whoever opens the file (h5py, MATLAB, HDFView) without this package.
_EPOCH = "1970-01-01T00:00:00Z"
_SCALARS = (
    ("number", np.int64, {
        "description": "the frame's place in the connection, 1 for the first frame the camera sent: "
                       "a gap is frames dropped"}),
    ("camera_time_us", np.int64, {
        "description": "the camera's time stamp of the frame, in microseconds on the camera's own clock, "
                       "read as time since the epoch",
        "unit": "us", "clock": "camera", "epoch": _EPOCH}),
    ("received", np.float64, {
        "description": "when the frame reached the library, in seconds on the recording machine's clock "
                       "(Python's time.time()), since the epoch",
        "unit": "s", "clock": "host", "epoch": _EPOCH}),
    ("image_mode", np.int32, {
        "description": "the video's pixel format, as the camera's SDK numbers it: see values and names",
        "values": np.array([IMAGE_MODE_BGRA, IMAGE_MODE_YUV], dtype=np.int32), "names": ["BGRA", "YUV"]}),
)
# The axes of the images, after the frame's.
_IMAGE_AXES = {"left": ("height", "width"), "right": ("height", "width"), "video": ("height", "width", "channel")}
_IMAGE_DESCRIPTIONS = {
    "left": "the left sensor's temperature map of each frame",
    "right": "the right sensor's temperature map of each frame",
    "video": "the video of each frame, BGRA",
}
# How often the file is made whole on disk while it records.
_FLUSH_SECONDS = 1.0


class EndOfRecordingError(ClosedError, EOFError):
    """A read went past a recording's last frame. ``Recording.stream()`` ends there instead."""


def _h5py():
    try:
        import h5py
    except ImportError as error:
        raise CalderixError(f"recordings need h5py (Debian: python3-h5py), which did not import: {error}") from error
    return h5py


def _library_version(path: Optional[str]) -> str:
    """The version a shared library's file name carries (libCalderixStream.so.0.1.0), or ''."""
    if not path:
        return ""
    found = re.search(r"\.so\.(\d+(?:\.\d+)*)$", os.path.realpath(path))
    return found.group(1) if found else ""


def _library_name(path: Optional[str]) -> str:
    """The file name of the library a path leads to (libCalderixStream.so.0.1.0): not where it lay."""
    return os.path.basename(os.path.realpath(path)) if path else ""


def _label(dataset, axes) -> None:
    """Names each axis of a dataset: as HDF5 dimension labels, and in its ``dimensions`` attribute
    for readers that do not show labels."""
    for axis, name in enumerate(axes):
        dataset.dims[axis].label = name
    dataset.attrs["dimensions"] = list(axes)


class Recorder:
    """Writes frames into one HDF5 file, as they come.

    The file holds, per sensor, a ``(frames, height, width)`` float32 dataset (``left``, ``right``,
    chunked by frame and compressed with gzip and the shuffle filter) with each frame's own map size
    in ``left_size``/``right_size`` (``(-1, -1)`` for a frame without that sensor's map, whose row is
    NaN); with ``video=True`` the BGRA video as ``video`` ``(frames, height, width, 4)`` uint8 and
    ``video_size`` (video in another image mode is not kept: its frames have none); and per frame ``number``, ``camera_time_us``, ``received`` and ``image_mode``.
    Each dataset explains itself in its attributes: ``description``, ``unit`` (``us`` for
    ``camera_time_us``, ``s`` for ``received``, the maps' unit for the maps, ``pixel`` for the sizes),
    ``clock`` (``camera`` or ``host``) and ``epoch`` for the time stamps, ``names`` and ``values`` for
    ``image_mode``, ``columns`` (``height``, ``width``) for the sizes, and ``dimensions``, the names of
    its axes, which are also its HDF5 dimension labels; ``number`` is the dimension scale of every
    dataset's first axis, the frames.
    The file's attributes say what recorded it (``calderix_version``, ``library`` (the library's file
    name, not its folder), ``library_version``,
    ``h5py_version``, ``hdf5_version``, ``numpy_version``), from where (``host``, ``simulated``), in
    which ``unit`` (``"degC"`` for the simulated camera; for a real one, ``unit`` as given, else
    ``"unknown"``: the vendor's SDK states its unit, the library does not pass it on), and, kept up
    to date, ``frames``, ``dropped`` and ``ended`` (why the recording stopped).

    ``source`` (a :class:`Camera` or a :class:`Recording`) gives the host, whether it is simulated,
    and the frames :meth:`record` reads; :meth:`write` takes frames from anywhere. The file is made
    whole on disk every second and at :meth:`close`, which keeps every frame written even when the
    write was cut short (a frame half written is left out). ``dropped`` counts the frames missing
    between those written, by their numbers.
    """

    def __init__(self, path: Union[str, os.PathLike], source=None, *, video: bool = False,
                 unit: Optional[str] = None, host: Optional[str] = None, simulated: Optional[bool] = None,
                 compression: int = 4, overwrite: bool = True) -> None:
        h5py = _h5py()
        if not 0 <= compression <= 9:
            raise ValueError(f"compression must be a gzip level from 0 to 9, not {compression}")
        self.path = Path(path)
        self.source = source
        self.video = bool(video)
        self._compression = compression
        if host is None:
            host = getattr(source, "host", "")
        if simulated is None:
            simulated = bool(getattr(source, "simulated", False))
        if unit is None:
            unit = getattr(source, "unit", None) or ("degC" if simulated else "unknown")
        self.host, self.simulated, self.unit = host, bool(simulated), unit
        self._file = h5py.File(self.path, "w" if overwrite else "w-")
        self._datasets: Dict[str, object] = {}
        self._count = 0
        self._dropped = 0
        self._last_number: Optional[int] = None
        self._started = time.monotonic()
        self._flushed = self._started
        self.ended = ""
        from . import __version__
        library = getattr(getattr(source, "_native", None), "_name", None) or getattr(source, "library", "")
        attributes = {
            "format": FORMAT, "format_version": FORMAT_VERSION, "calderix_version": __version__,
            "library": _library_name(library), "library_version": _library_version(library) if library else "",
            "h5py_version": h5py.version.version, "hdf5_version": h5py.version.hdf5_version,
            "numpy_version": np.__version__, "host": self.host, "simulated": self.simulated, "unit": self.unit,
            "video": self.video, "created": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "frames": 0, "dropped": 0, "ended": "",
        }
        self._file.attrs.update(attributes)
        for name, dtype, explained in _SCALARS:
            dataset = self._file.create_dataset(name, (0,), maxshape=(None,), dtype=dtype, chunks=(1024,))
            dataset.attrs.update(explained)
            _label(dataset, ("frame",))
            self._datasets[name] = dataset
        # The frames' numbers are the scale of every dataset's first axis.
        self._datasets["number"].make_scale("frame number")
        for name, _, _ in _SCALARS[1:]:
            self._datasets[name].dims[0].attach_scale(self._datasets["number"])

    @property
    def frames(self) -> int:
        """The frames written whole."""
        return self._count

    @property
    def dropped(self) -> int:
        """Frames missing between those written: the gaps in their numbers."""
        return self._dropped

    @property
    def closed(self) -> bool:
        return self._file is None

    @property
    def size(self) -> int:
        """The file's size in bytes, as HDF5 will leave it on disk."""
        return self._file.id.get_filesize() if self._file is not None else self.path.stat().st_size

    @property
    def rate(self) -> float:
        """Frames written per second since the recorder was made."""
        seconds = time.monotonic() - self._started
        return self._count / seconds if seconds > 0 else 0.0

    def _images(self, name: str, shape, dtype, level: int, fill):
        """The dataset of one kind of image, made at its first image (earlier frames have none)."""
        found = self._datasets.get(name)
        if found is None:
            found = self._file.create_dataset(
                name, (self._count,) + shape, maxshape=(None,) * (1 + len(shape)), dtype=dtype,
                chunks=(1,) + tuple(max(1, d) for d in shape), compression="gzip" if level else None, compression_opts=level or None,
                shuffle=dtype == np.float32, fillvalue=fill)
            found.attrs["description"] = (f"{_IMAGE_DESCRIPTIONS[name]}: frame i's image fills [i, :height, :width], "
                                          f"its size in {name}_size; the rest, and frames without one, are "
                                          f"{'NaN' if dtype == np.float32 else 0}")
            if dtype == np.float32:
                found.attrs["unit"] = self.unit
            else:
                found.attrs["channels"] = "BGRA"
            _label(found, ("frame",) + _IMAGE_AXES[name])
            found.dims[0].attach_scale(self._datasets["number"])
            self._datasets[name] = found
            sizes = self._file.create_dataset(
                name + "_size", (self._count, 2), maxshape=(None, 2), dtype=np.int32, chunks=(1024, 2), fillvalue=-1)
            sizes.attrs.update({
                "description": f"the size of each frame's {name} image, (height, width) in pixels; "
                               f"(-1, -1) for a frame without one",
                "unit": "pixel", "columns": ["height", "width"]})
            _label(sizes, ("frame", "height, width"))
            sizes.dims[0].attach_scale(self._datasets["number"])
            self._datasets[name + "_size"] = sizes
        return found

    def _put_image(self, name: str, image: Optional[np.ndarray], dtype, level: int, fill) -> None:
        n = self._count
        if image is None:
            # The frame's row stays unwritten: NaN or zeros, sized (-1, -1).
            if name not in self._datasets:
                return
        else:
            height, width = image.shape[:2]
            images = self._images(name, image.shape, dtype, level, fill)
            grown = (n + 1, max(images.shape[1], height), max(images.shape[2], width)) + images.shape[3:]
            if grown != images.shape:
                images.resize(grown)
            if image.size:
                images[n, :height, :width] = image
        sizes = self._datasets[name + "_size"]
        sizes.resize(n + 1, axis=0)
        sizes[n] = image.shape[:2] if image is not None else (-1, -1)

    def write(self, frame: Frame) -> None:
        """Adds one frame to the file."""
        if self._file is None:
            raise ClosedError(f"the recording {str(self.path)!r} is closed")
        for name in SENSORS:
            self._put_image(name, getattr(frame, name), np.float32, self._compression, np.nan)
        if self.video:
            video = frame.video if frame.video.ndim == 3 else None
            self._put_image("video", video, np.uint8, min(self._compression, 1), 0)
        n = self._count
        values = (frame.number, frame.camera_time_us, frame.received, frame.image_mode)
        for (name, _, _), value in zip(_SCALARS, values):
            dataset = self._datasets[name]
            dataset.resize(n + 1, axis=0)
            dataset[n] = value
        # The frame counts once every part of it is in: a write cut short is trimmed away at close.
        self._count = n + 1
        if self._last_number is not None and frame.number > self._last_number + 1:
            self._dropped += frame.number - self._last_number - 1
        self._last_number = frame.number
        if time.monotonic() - self._flushed >= _FLUSH_SECONDS:
            self.flush()

    def flush(self) -> None:
        """Makes the file whole on disk with every frame written so far."""
        if self._file is None:
            return
        self._trim()
        self._file.attrs["frames"] = self._count
        self._file.attrs["dropped"] = self._dropped
        self._file.flush()
        self._flushed = time.monotonic()

    def _trim(self) -> None:
        for dataset in self._datasets.values():
            if dataset.shape[0] != self._count:
                dataset.resize(self._count, axis=0)

    def close(self, ended: Optional[str] = None) -> None:
        """Writes what is left and closes the file; ``ended`` says why the recording stopped."""
        if self._file is None:
            return
        if ended is not None:
            self.ended = ended
        self._file.attrs["ended"] = self.ended
        self.flush()
        self._file.close()
        self._file = None

    def record(self, frames: Optional[int] = None, seconds: Optional[float] = None, timeout: Optional[float] = 5.0,
               progress: Optional[Callable[["Recorder"], None]] = None) -> int:
        """Reads the source's frames and writes each, until ``frames`` are written, ``seconds`` have
        passed since the first, or the source ends (a recording's end; a camera's connection
        failure raises its error). Returns the frames written.

        On the main thread, Ctrl-C waits for the frame being written, then raises KeyboardInterrupt
        as usual; ``progress(recorder)`` is called about four times a second and at the end.
        """
        if self.source is None:
            raise ValueError("record() needs a source: Recorder(path, camera)")
        written = 0
        started: Optional[float] = None
        shown = 0.0
        with _InterruptAfterWrite() as interrupt:
            try:
                for frame in self.source.stream(timeout=timeout):
                    if started is None:
                        started = time.monotonic()
                    with interrupt.writing():
                        self.write(frame)
                    written += 1
                    now = time.monotonic()
                    if progress is not None and now - shown >= 0.25:
                        shown = now
                        progress(self)
                    if (frames is not None and written >= frames) or (seconds is not None and now - started >= seconds):
                        break
            finally:
                if progress is not None:
                    progress(self)
        return written

    def __enter__(self) -> "Recorder":
        return self

    def __exit__(self, kind, error, trace) -> None:
        if self.ended:
            reason = self.ended
        elif kind is None:
            reason = "stopped"
        elif issubclass(kind, KeyboardInterrupt):
            reason = "interrupted"
        else:
            reason = f"failed: {error}"
        self.close(reason)

    def __repr__(self) -> str:
        state = "closed" if self._file is None else "open"
        return f"<calderix.Recorder {str(self.path)!r}: {state}, {self._count} frames, {self._dropped} dropped>"


class _InterruptAfterWrite:
    """Holds a Ctrl-C that lands while a frame is written until the frame is whole.

    Entered around a loop, it takes SIGINT (on the main thread, when SIGINT has Python's usual
    handler; elsewhere it does nothing); :meth:`writing` then marks each write.
    """

    def __init__(self) -> None:
        self._writing = False
        self._pending = False
        self._previous = None

    def _handler(self, number, frame) -> None:
        if not self._writing:
            raise KeyboardInterrupt()
        self._pending = True

    def __enter__(self) -> "_InterruptAfterWrite":
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._handler)
        return self

    def __exit__(self, *exc_info) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        self._writing = True
        try:
            yield
        finally:
            self._writing = False
        if self._pending:
            raise KeyboardInterrupt()


class Recording:
    """A recording made by :class:`Recorder`, read as a camera is: :meth:`read` and :meth:`stream`
    give the same :class:`Frame` objects, so code written for a live camera runs on it unchanged.

    ``pace``: 1.0 (the default) gives each frame when it arrived in the recording, counted from the
    first read (by the frames' ``received`` times); 2.0 twice as fast; None as fast as the consumer
    reads. A consumer slower than the pace gets every frame all the same, late. The end of the
    recording ends :meth:`stream`; :meth:`read` then raises :class:`EndOfRecordingError`. Like a
    camera, a closed recording opens again, from its first frame; ``frame(i)`` reads any one.
    """

    def __init__(self, path: Union[str, os.PathLike], *, pace: Optional[float] = 1.0) -> None:
        h5py = _h5py()
        if pace is not None and not pace > 0:
            raise ValueError(f"pace must be above 0 (or None: as fast as read), not {pace}")
        self.path = Path(path)
        self.pace = pace
        try:
            self._file = h5py.File(self.path, "r")
        except OSError as error:
            raise CalderixError(f"{str(self.path)!r} cannot be read as a recording: {error}") from error
        attributes = self._file.attrs
        if attributes.get("format") != FORMAT:
            self._file.close()
            raise CalderixError(f"{str(self.path)!r} is not a Calderix recording (no format attribute "
                                f"{FORMAT!r})")
        self.attrs = {key: (value.item() if isinstance(value, np.generic) else value)
                      for key, value in attributes.items()}
        self.host = str(self.attrs["host"])
        self.simulated = bool(self.attrs["simulated"])
        self.unit = str(self.attrs["unit"])
        # The recorded drops: the frames this recording lacks.
        self.dropped = int(self.attrs["dropped"])
        self.number = self._file["number"][()]
        self.camera_time_us = self._file["camera_time_us"][()]
        self.received = self._file["received"][()]
        self._image_mode = self._file["image_mode"][()]
        self._images = {}
        for name in SENSORS + ("video",):
            if name in self._file:
                self._images[name] = (self._file[name], self._file[name + "_size"][()])
        self._position = 0
        self._anchor: Optional[float] = None
        self._opened = True
        self._closed = threading.Event()
        # For tests: the reads that began to wait for their frame's time (or for their timeout).
        self._waits = 0

    def __len__(self) -> int:
        return len(self.number)

    @property
    def running(self) -> bool:
        """Whether frames are left to read."""
        return self._opened and self._position < len(self)

    @property
    def position(self) -> int:
        """The index of the frame the next read gives."""
        return self._position

    def frame(self, index: int) -> Frame:
        """The frame at ``index`` (0 for the first), read from the file."""
        count = len(self)
        if not -count <= index < count:
            raise IndexError(f"frame {index} of a recording of {count}")
        index %= count
        images = {}
        for name, (dataset, sizes) in self._images.items():
            height, width = (int(v) for v in sizes[index])
            if height >= 0:
                images[name] = dataset[index, :height, :width]
        video = images.get("video")
        if video is None:
            video = np.zeros((0, 0, 4), dtype=np.uint8)
        return Frame(int(self.number[index]), int(self.camera_time_us[index]), float(self.received[index]),
                     int(self._image_mode[index]), video, images.get("left"), images.get("right"))

    def open(self) -> "Recording":
        """Starts again from the first frame when the recording was closed. Returns it."""
        if not self._opened:
            self._position = 0
            self._anchor = None
            self._closed.clear()
            self._opened = True
        return self

    def close(self) -> None:
        """Ends the replay; a read that waits for its frame's time raises ClosedError."""
        self._opened = False
        self._closed.set()

    def release(self) -> None:
        """Closes the file itself: the recording cannot be read after this."""
        self.close()
        self._file.close()

    def read(self, timeout: Optional[float] = 5.0) -> Frame:
        """The next frame, at the recording's pace (see the class); opens a closed recording.

        Raises :class:`EndOfRecordingError` past the last frame, :class:`calderix.TimeoutError` when
        the next frame is due later than ``timeout``, and :class:`calderix.ClosedError` when
        another thread closed the recording meanwhile.
        """
        self.open()
        index = self._position
        if index >= len(self):
            raise EndOfRecordingError(f"the recording {str(self.path)!r} ended after its {len(self)} frames")
        if self.pace is not None:
            now = time.monotonic()
            if self._anchor is None:
                self._anchor = now - (self.received[index] - self.received[0]) / self.pace
            wait = self._anchor + (self.received[index] - self.received[0]) / self.pace - now
            if timeout is not None and wait > timeout:
                if self._wait_closed(timeout):
                    raise ClosedError(f"the recording {str(self.path)!r} was closed while the read waited")
                raise TimeoutError(f"no frame from the recording {str(self.path)!r} within {timeout} s")
            if wait > 0 and self._wait_closed(wait):
                raise ClosedError(f"the recording {str(self.path)!r} was closed while the read waited")
        frame = self.frame(index)
        self._position = index + 1
        return frame

    def _wait_closed(self, seconds: float) -> bool:
        """Whether the recording was closed within ``seconds``."""
        self._waits += 1
        return self._closed.wait(seconds)

    def stream(self, max_frames: Optional[int] = None, timeout: Optional[float] = 5.0) -> Iterator[Frame]:
        """The frames in order, ``max_frames`` of them (None: to the end), as :meth:`read` gives them.
        Leaving the loop early closes the recording, as it closes a camera."""
        if max_frames is not None and max_frames < 0:
            raise ValueError(f"max_frames must not be negative, not {max_frames}")
        return self._frames(max_frames, timeout)

    def _frames(self, max_frames: Optional[int], timeout: Optional[float]) -> Iterator[Frame]:
        return read_frames(self, max_frames, timeout)

    def __enter__(self) -> "Recording":
        return self.open()

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self) -> None:
        file = getattr(self, "_file", None)
        if file is not None:
            try:
                file.close()
            except Exception:  # noqa: BLE001 - the interpreter may be shutting down
                pass

    def __repr__(self) -> str:
        kind = "simulated camera" if self.simulated else "camera"
        return (f"<calderix.Recording {str(self.path)!r}: {len(self)} frames of the {kind} {self.host!r}, "
                f"at frame {self._position}>")
