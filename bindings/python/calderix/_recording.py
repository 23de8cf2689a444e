"""Every frame of a camera into one HDF5 file, and such a file played back as a camera."""

from __future__ import annotations

import collections
import contextlib
import datetime
import functools
import math
import os
import re
import signal
import threading
import time
import warnings
import weakref
from pathlib import Path
from typing import Callable, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _blosc
from ._camera import Event, read_frames
from ._constants import IMAGE_MODE_BGRA, IMAGE_MODE_YUV
from ._errors import CalderixError, ClosedError, TimeoutError
from ._frame import SENSORS, Frame
from ._recording_regions import RegionReplay, RegionSeries, regions_of

#: The ``format`` attribute of a recording's file, and the version of its layout: 2 added the
#: ``connection`` of each frame, the ``outages`` group and the ``codec`` attributes.
FORMAT = "calderix-recording"
FORMAT_VERSION = 2

#: The codecs a recording's images may be compressed with, the default first. ``zstd+lz4``: the
#: maps in Zstandard, one stream per byte of the value across the frame (as small as gzip at level 4
#: in about a tenth of its time), the video in LZ4 bit-shuffled over its pixels, both as Blosc
#: buffers the recorder makes itself; ``zstd`` and ``lz4``: HDF5's Blosc filter with that compressor
#: for every image; ``gzip``, which every HDF5 reader has (MATLAB's h5read).
CODECS = ("zstd+lz4", "zstd", "lz4", "gzip")
DEFAULT_CODEC = "zstd+lz4"
# The level each codec takes unless told: gzip's 1 to 9, Blosc's 1 to 9 (0: stored as they are);
# zstd+lz4's maps take it as Zstandard's own level, its video as Blosc's.
_DEFAULT_LEVELS = {"zstd+lz4": 4, "zstd": 4, "lz4": 5, "gzip": 4}
# HDF5's registered number of the Blosc filter, and Blosc's numbers of its compressors and shuffles.
BLOSC_FILTER = 32001
_BLOSC_COMPRESSORS = {"lz4": 1, "zstd": 5}
_BLOSC_SHUFFLES = {"lz4": 2, "zstd": 1}  # bit shuffle for LZ4, byte shuffle for Zstandard: the smaller files
_SHUFFLE_NAMES = {1: "byte shuffle", 2: "bit shuffle"}

# The per-frame datasets that are not images, with their types and the attributes that explain
# them to whoever opens the file (h5py, MATLAB, HDFView) without this package.
_EPOCH = "1970-01-01T00:00:00Z"
_SCALARS = (
    ("number", np.int64, {
        "description": "the frame's place in its connection, 1 for the first frame the camera sent on it: "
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
    ("connection", np.int64, {
        "description": "the connection the frame came on, 1 for the first: a supervised camera that "
                       "reconnects counts on, and its frames' numbers start at 1 again; see outages"}),
)
# The outage table: one row per time the connection was lost, in the order they began.
_OUTAGE_COLUMNS = (
    ("start", np.float64, {
        "description": "the received time of the last frame before the outage (when none came before it: when "
                       "the recorder learned of it), in seconds on the recording machine's clock (Python's "
                       "time.time()), since the epoch",
        "unit": "s", "clock": "host", "epoch": _EPOCH}),
    ("end", np.float64, {
        "description": "when the first frame after the outage reached the library (its received time), in "
                       "seconds on the recording machine's clock since the epoch; NaN: no frame came after it "
                       "(the recording ended, or was killed, during the outage)",
        "unit": "s", "clock": "host", "epoch": _EPOCH}),
    ("reason", None, {"description": "why the connection was lost, as the library said it"}),
    ("connection", np.int64, {"description": "the connection that was lost (see the frames' connection)"}),
    ("frame", np.int64, {
        "description": "the index of the first frame after the outage: frames 0 to frame - 1 came before it"}),
    ("attempts", np.int64, {"description": "the attempts to connect again that the outage took (0: not known)"}),
)
# The axes of the images, after the frame's.
_IMAGE_AXES = {"left": ("height", "width"), "right": ("height", "width"), "video": ("height", "width", "channel")}
_IMAGE_DESCRIPTIONS = {
    "left": "the left sensor's temperature map of each frame",
    "right": "the right sensor's temperature map of each frame",
    "video": "the video of each frame, BGRA",
}
# The per-frame values the writer keeps until a flush stores them, in the order of its rows.
_ROW_COLUMNS = ("number", "camera_time_us", "received", "image_mode", "connection", "left_size", "right_size",
                "video_size")
# How often the file is made whole on disk while it records.
_FLUSH_SECONDS = 1.0
# Frames written before the recorder gives a rate.
_RATE_FRAMES = 5
# How long record() waits for a frame at a time: events (an outage) are taken at least this often.
_POLL_SECONDS = 0.25
# How many frames the per-frame datasets grow by at once: fewer resizes than one per frame.
_GROWTH = 256
# The file's metadata cache, fixed, in the bytes HDF5 counts (the metadata's on disk). HDF5 keeps
# the metadata it wrote, the chunk index's B-tree nodes among it (a node for about every 32 frames
# of each image dataset, 3 kB on disk and some 12 kB in memory), and its default cache starts at
# 2 MB and may grow to 32 MB: a recorder's memory grew with its file, 0.7 MB every 1,000 frames of
# maps, for hours. A writer that appends needs only the nodes it appends to and the datasets'
# headers. The cache is no part of the file, whose format stays the one HDF5 1.8 reads.
_METADATA_CACHE_BYTES = 128 * 1024
# Each dataset's chunk cache. The per-frame values (and the outages, the regions' statistics) are
# appended a chunk at a time, and HDF5's default of 1 MB a dataset kept the last 128 chunks each
# wrote; a chunk of images, larger than the cache, goes to the file as it is written (no slower).
_CHUNK_CACHE_BYTES = 32 * 1024


class EndOfRecordingError(ClosedError, EOFError):
    """A read went past a recording's last frame. ``Recording.stream()`` ends there instead."""


class Outage(NamedTuple):
    """One time a recording's camera connection was lost, as :attr:`Recording.outages` gives it:
    ``start`` (the received time of the last frame before it) and ``end`` (of the first frame
    after it; NaN when none came) in seconds since the epoch on the recording machine's clock, ``reason`` as the library said it, ``connection`` the
    connection lost, ``frame`` the index of the first frame after it, ``attempts`` the attempts to
    reconnect it took (0: not known)."""

    start: float
    end: float
    reason: str
    connection: int
    frame: int
    attempts: int


def _h5py():
    try:
        import h5py
    except ImportError as error:
        raise CalderixError(f"recordings need h5py (Debian: python3-h5py), which did not import: {error}") from error
    return h5py


def _plugins() -> None:
    """Makes the HDF5 filters that hdf5plugin carries (a pip install's own builds) known to h5py; on
    Debian the filters are in HDF5's own plugin folder, which h5py finds without it."""
    try:
        import hdf5plugin  # noqa: F401
    except ImportError:
        pass


def _filter_available(number: int) -> bool:
    """Whether this process's HDF5 can apply the filter of that number."""
    return bool(_h5py().h5z.filter_avail(number))


_MISSING_BLOSC = ("HDF5's Blosc filter (number 32001), which this process's HDF5 cannot find (Debian: "
                  "python3-hdf5plugin and hdf5-filter-plugin-blosc-serial; elsewhere: hdf5plugin)")


_MISSING_LIBRARIES = ("Zstandard's and Blosc's own libraries (libzstd, libblosc; Debian: libzstd1 and libblosc1, "
                      "which hdf5-filter-plugin-blosc-serial brings), which this process cannot load")


def _codec_of(codec: Optional[str]) -> str:
    """The codec to record with: the default, unless what it needs is missing, when the next that
    can does with a warning (zstd without the libraries the default's own buffers need, gzip without
    the Blosc filter); a codec asked for by name is had or refused."""
    if codec is not None and codec not in CODECS:
        raise ValueError(f"codec must be one of {', '.join(CODECS)}, not {codec!r}")
    wanted = DEFAULT_CODEC if codec is None else codec
    if wanted == "gzip":
        return wanted
    _plugins()
    if not _filter_available(BLOSC_FILTER):
        if codec is not None:
            raise CalderixError(f"the {codec} codec needs {_MISSING_BLOSC}; codec='gzip' needs no plugin")
        warnings.warn(f"recording with gzip, not {DEFAULT_CODEC}: {DEFAULT_CODEC} needs {_MISSING_BLOSC}",
                      RuntimeWarning, stacklevel=3)
        return "gzip"
    if wanted == "zstd+lz4" and _blosc.encoder() is None:
        if codec is not None:
            raise CalderixError(f"the {codec} codec needs {_MISSING_LIBRARIES}; codec='zstd' needs only the filter")
        warnings.warn(f"recording with zstd, not {DEFAULT_CODEC}: {DEFAULT_CODEC} needs {_MISSING_LIBRARIES}",
                      RuntimeWarning, stacklevel=3)
        return "zstd"
    return wanted


def _compression(codec: str, level: int, itemsize: int, video: bool) -> Tuple[Dict[str, object], str]:
    """The dataset options of one kind of image, and the words that say what they do."""
    if level == 0:
        return {}, "none: stored as they are"
    if codec == "gzip":
        shuffle = itemsize > 1
        return ({"compression": "gzip", "compression_opts": level, "shuffle": shuffle},
                f"gzip (deflate, HDF5's own filter), level {level}" + (", with the shuffle filter" if shuffle else ""))
    if codec == "zstd+lz4":
        # The filter's own options say the same compressor and shuffle as the recorder's buffers.
        if video:
            return ({"compression": BLOSC_FILTER, "compression_opts": (0, 0, 0, 0, level, 2, _BLOSC_COMPRESSORS["lz4"])},
                    f"Blosc (HDF5 filter {BLOSC_FILTER}) with LZ4, level {level}, bit shuffle over each 4-byte "
                    f"pixel (the buffers' item size)")
        return ({"compression": BLOSC_FILTER,
                 "compression_opts": (0, 0, 0, 0, level, 1, _BLOSC_COMPRESSORS["zstd"])},
                f"Blosc (HDF5 filter {BLOSC_FILTER}) with Zstandard at its own level {level}, byte shuffle, one "
                f"block a chunk and one Zstandard stream per byte of the value")
    shuffle = _BLOSC_SHUFFLES[codec] if itemsize > 1 else 0
    options = (0, 0, 0, 0, level, shuffle, _BLOSC_COMPRESSORS[codec])
    name = {"zstd": "Zstandard", "lz4": "LZ4"}[codec]
    return ({"compression": BLOSC_FILTER, "compression_opts": options},
            f"Blosc (HDF5 filter {BLOSC_FILTER}) with {name}, level {level}"
            + (f", {_SHUFFLE_NAMES[shuffle]}" if shuffle else ""))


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


def _fix_metadata_cache(file) -> None:
    """Fixes the open file's metadata cache at _METADATA_CACHE_BYTES: its least and its most, so
    HDF5's adaptive resizing has no room."""
    config = file.id.get_mdc_config()
    # A cache larger than its most is made that size at once.
    config.min_size = config.max_size = _METADATA_CACHE_BYTES
    file.id.set_mdc_config(config)


def _write_chunk(dataset, offset: Tuple[int, ...], buffer) -> None:
    """Writes one chunk's bytes as they are, holding h5py's lock of HDF5, which every other h5py
    call takes and write_direct_chunk does not (h5py 3.7). Without it, this write (holding Python's
    lock, waiting for HDF5's) and another thread's write of strings (holding HDF5's, its conversion
    waiting for Python's) wait for each other for ever: two recorders in one process did."""
    with _phil():
        dataset.id.write_direct_chunk(offset, buffer)


@functools.lru_cache(maxsize=None)
def _phil():
    """h5py's lock of HDF5."""
    return _h5py()._objects.phil


# What the writer thread is given besides frames.
_FLUSH, _STOP = "flush", "stop"


class Recorder:
    """Writes frames into one HDF5 file, as they come.

    The file holds, per sensor, a ``(frames, height, width)`` float32 dataset (``left``, ``right``,
    chunked by frame and compressed with ``codec``) with each frame's own map size in
    ``left_size``/``right_size`` (``(-1, -1)`` for a frame without that sensor's map, whose row is
    NaN); with ``video=True`` the BGRA video as ``video`` ``(frames, height, width, 4)`` uint8 and
    ``video_size`` (video in another image mode is not kept: its frames have none); per frame
    ``number``, ``camera_time_us``, ``received``, ``image_mode`` and ``connection``; and the group
    ``outages``, a table of the times the connection was lost (see :class:`Outage`), one dataset per
    column. A camera with regions (``Camera(regions=..., alarms=...)``, else ``regions=`` and
    ``alarms=`` here) adds the group ``regions`` (a subgroup per region: its definition as
    attributes, its statistics in each frame as datasets ``min``, ``max``, ``mean``, ``pixels``,
    ``nan_pixels``, ``min_position``, ``max_position``, ``outside``), the group ``alarms`` (a
    subgroup per rule, the rule as attributes) and the table ``alarm_transitions`` (every transition
    the camera's events told, in order: see calderix._recording_regions); one without adds nothing.
    Each dataset explains itself in its attributes: ``description``, ``unit`` (``us`` for
    ``camera_time_us``, ``s`` for ``received``, the maps' unit for the maps, ``pixel`` for the sizes),
    ``clock`` (``camera`` or ``host``) and ``epoch`` for the time stamps, ``names`` and ``values`` for
    ``image_mode``, ``columns`` (``height``, ``width``) for the sizes, ``codec`` for the images, and
    ``dimensions``, the names of its axes, which are also its HDF5 dimension labels; ``number`` is
    the dimension scale of every dataset's first axis, the frames.
    The file's attributes say what recorded it (``calderix_version``, ``library`` (the library's file
    name, not its folder), ``library_version``,
    ``h5py_version``, ``hdf5_version``, ``numpy_version``), from where (``host``, ``simulated``), in
    which ``unit`` (``"degC"`` for the simulated camera; for a real one, ``unit`` as given, else
    ``"unknown"``: the vendor's SDK states its unit, the library does not pass it on), how
    (``codec``, ``compression``: its level), and, kept up to date, ``frames``, ``dropped``, ``lost``,
    ``outages`` and ``ended`` (why the recording stopped).

    ``codec``: ``"zstd+lz4"`` (the default: the maps byte-shuffled over the whole frame, one
    Zstandard stream per byte of the value, as small as gzip at level 4 in about a tenth of its CPU;
    the video in LZ4, bit-shuffled over its 4-byte pixels; both as Blosc buffers the recorder makes
    itself and writes as HDF5 chunks, which HDF5's Blosc filter reads as its own), ``"zstd"``
    (Blosc with Zstandard and byte shuffle, through the filter), ``"lz4"`` (Blosc with LZ4 and bit
    shuffle, through the filter) or ``"gzip"`` (HDF5's own deflate with the shuffle filter: for
    readers with no filter plugins, such as MATLAB's h5read); ``compression`` its level, 1 to 9, or
    0 to store the images as they are (None: 4 for zstd+lz4, zstd and gzip, 5 for lz4): Blosc's
    level for zstd and lz4 and for zstd+lz4's video, Zstandard's own for zstd+lz4's maps; the video
    takes at most level 1 of zstd and gzip. Every image dataset says its codec in its ``codec``
    attribute, the file its ``codec`` and ``compression``. Blosc needs its HDF5 filter (Debian:
    ``python3-hdf5plugin``, which brings it): without it the default falls back to gzip with a
    ``RuntimeWarning``; zstd+lz4 also needs Zstandard's and Blosc's own libraries (libzstd,
    libblosc, which the filter is built on), without which the default falls back to zstd with a
    ``RuntimeWarning``; a codec asked for by name and not to be had raises :class:`CalderixError`.
    Reading needs only the filter, whatever the codec.

    Frames are written on a thread of the recorder's own: :meth:`write` hands the frame over and
    returns, so a slow disk holds up neither the caller nor the camera's queue. At most
    ``queue_size`` frames wait for the writer; a frame that finds them all waiting is let go and
    counted in :attr:`lost` (and in :attr:`dropped`). ``queue_size=0`` writes on the caller's thread
    instead. An error of the writer (a full disk) is raised by the next :meth:`write`, and by
    :meth:`close`.

    ``source`` (a :class:`Camera` or a :class:`Recording`) gives the host, whether it is simulated,
    and the frames :meth:`record` reads; :meth:`write` takes frames from anywhere, and :meth:`note`
    the camera's events, which tell the outages of a supervised camera. The file is made whole on
    disk every second, when an outage begins (and then left alone until frames come again, so a
    process killed during an outage leaves every frame written before it), and at :meth:`close`,
    which writes every frame handed over and keeps every frame written even when the write was cut
    short (a frame half written is left out). ``dropped`` counts the frames missing between those
    written, by their numbers on each connection, and those the writer let go.

    A recorder's memory does not grow with its file: HDF5's caches of the file are fixed (128 kB of
    its metadata, 32 kB of chunks a dataset); the file's format stays the one HDF5 1.8 reads (as
    do MATLAB's older releases).
    """

    def __init__(self, path: Union[str, os.PathLike], source=None, *, video: bool = False,
                 unit: Optional[str] = None, host: Optional[str] = None, simulated: Optional[bool] = None,
                 codec: Optional[str] = None, compression: Optional[int] = None, overwrite: bool = True,
                 queue_size: int = 50, regions=None, alarms=None) -> None:
        h5py = _h5py()
        regions, alarms = regions_of(source, regions, alarms)
        codec = _codec_of(codec)
        if compression is None:
            compression = _DEFAULT_LEVELS[codec]
        if not 0 <= compression <= 9:
            raise ValueError(f"compression must be a level from 0 to 9, not {compression}")
        if queue_size < 0:
            raise ValueError(f"queue_size must not be negative, not {queue_size}")
        self.path = Path(path)
        self.source = source
        self.video = bool(video)
        self.codec = codec
        self.compression = compression
        # The default codec's own Blosc buffers (None: the filter compresses what h5py writes).
        self._encoder = _blosc.encoder() if codec == "zstd+lz4" and compression else None
        self.queue_size = queue_size
        if host is None:
            host = getattr(source, "host", "")
        if simulated is None:
            simulated = bool(getattr(source, "simulated", False))
        if unit is None:
            unit = getattr(source, "unit", None) or ("degC" if simulated else "unknown")
        self.host, self.simulated, self.unit = host, bool(simulated), unit
        self._file = h5py.File(self.path, "w" if overwrite else "w-", rdcc_nbytes=_CHUNK_CACHE_BYTES)
        _fix_metadata_cache(self._file)
        self._datasets: Dict[str, object] = {}
        self._chunks: Dict[str, Tuple[int, ...]] = {}  # an image dataset's chunk, after the frame's axis
        # Each image dataset's shape, kept here as it is changed: asking HDF5 costs a frame's writer
        # more than the rest of its Python.
        self._shapes: Dict[str, Tuple[int, ...]] = {}
        # Frames written whole, and the per-frame values of those not yet in their datasets.
        self._count = 0
        self._first_received = math.nan
        self._stored = 0
        self._rows: List[tuple] = []
        # Counted by write(), on the caller's thread: the gaps in the numbers, the frames let go.
        self._gaps = 0
        self._lost = 0
        self._last: Optional[Tuple[int, int]] = None
        # The outages: rows as lists, the open one's index, and how many rows are in the file.
        self._outages: List[list] = []
        self._open_outage: Optional[int] = None
        # The row of each lost connection's outage, and the row "reconnecting" events count for.
        self._outage_of: Dict[int, int] = {}
        self._attempts_of: Optional[int] = None
        self._outages_changed: Optional[int] = None  # the first row changed since the last flush
        self._connection: Optional[int] = None
        self._last_received: Optional[float] = None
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
            "video": self.video, "codec": self.codec, "compression": self.compression,
            "created": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "frames": 0, "dropped": 0, "lost": 0, "outages": 0, "ended": "",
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
        group = self._file.create_group("outages")
        group.attrs["description"] = ("the times the camera's connection was lost, one row per outage in the order "
                                      "they began, a dataset per column")
        for name, dtype, explained in _OUTAGE_COLUMNS:
            dataset = group.create_dataset(name, (0,), maxshape=(None,), chunks=(64,),
                                           dtype=h5py.string_dtype() if dtype is None else dtype)
            dataset.attrs.update(explained)
            _label(dataset, ("outage",))
        # Only a camera with regions adds their datasets: the file of one without is as before.
        self._regions = RegionSeries(self._file, regions, alarms, self.unit, self._datasets["number"]) if regions \
            else None
        # The source's events not yet given to note(): frames and events wait in the library apart,
        # so that events taken after a read may belong after frames not yet read (by the next
        # record(), or given at close()).
        self._held: Deque[Event] = collections.deque()
        self._failure: Optional[BaseException] = None
        self._queue: Deque[Tuple[str, object]] = collections.deque()
        self._waiting = 0  # frames in the queue
        self._changed = threading.Condition()
        self._done = 0  # items the writer finished, for flush()
        self._given = 0  # items handed to the writer
        self._writer: Optional[threading.Thread] = None
        if queue_size:
            # The thread holds the recorder only while it writes: one dropped without close() ends it.
            self._writer = threading.Thread(target=_write_on, args=(weakref.ref(self), self._changed, self._queue),
                                            name=f"calderix recorder {self.path.name}", daemon=True)
            self._writer.start()
            self._stop_when_collected = weakref.finalize(self, _stop_writer, self._changed, self._queue)

    @property
    def reconnecting(self) -> bool:
        """Whether an outage is open: the connection was lost, and no frame came since; the file on
        disk holds every frame before it."""
        return self._open_outage is not None

    @property
    def frames(self) -> int:
        """The frames written whole."""
        return self._count

    @property
    def dropped(self) -> int:
        """Frames missing: the gaps in the numbers of the frames handed over, on each connection,
        and the frames the writer let go (:attr:`lost`)."""
        return self._gaps + self._lost

    @property
    def lost(self) -> int:
        """Frames handed to :meth:`write` that the writer let go: its queue was full."""
        return self._lost

    @property
    def outages(self) -> List[Outage]:
        """The outages so far (see :class:`Outage`); the open one's ``end`` is NaN."""
        with self._changed:
            return [Outage(*row) for row in self._outages]

    @property
    def closed(self) -> bool:
        return self._file is None

    @property
    def size(self) -> int:
        """The file's size in bytes, as HDF5 will leave it on disk."""
        file = self._file
        if file is not None:
            try:
                return file.id.get_filesize()
            except (ValueError, RuntimeError):  # closed meanwhile
                pass
        return self.path.stat().st_size

    @property
    def rate(self) -> float:
        """The written frames' own rate, frames a second by their arrival times from the first to
        the last; NaN until a few have been written (from one frame, or from the recorder's start,
        which includes connecting, a rate would say nothing)."""
        count, first, last = self._count, self._first_received, self._last_received
        if count < _RATE_FRAMES or not last > first:
            return math.nan
        return (count - 1) / (last - first)

    def _images(self, name: str, shape, dtype, fill):
        """The dataset of one kind of image, made at its first image (earlier frames have none)."""
        found = self._datasets.get(name)
        if found is None:
            level = min(self.compression, 1) if name == "video" and self.codec in ("zstd", "gzip") else self.compression
            options, codec = _compression(self.codec, level, np.dtype(dtype).itemsize, name == "video")
            found = self._file.create_dataset(
                name, (self._stored,) + shape, maxshape=(None,) * (1 + len(shape)), dtype=dtype,
                chunks=(1,) + tuple(max(1, d) for d in shape), fillvalue=fill, **options)
            found.attrs["description"] = (f"{_IMAGE_DESCRIPTIONS[name]}: frame i's image fills [i, :height, :width], "
                                          f"its size in {name}_size; the rest, and frames without one, are "
                                          f"{'NaN' if dtype == np.float32 else 0}")
            found.attrs["codec"] = codec
            if dtype == np.float32:
                found.attrs["unit"] = self.unit
            else:
                found.attrs["channels"] = "BGRA"
            _label(found, ("frame",) + _IMAGE_AXES[name])
            found.dims[0].attach_scale(self._datasets["number"])
            self._datasets[name] = found
            self._chunks[name] = found.chunks[1:]
            self._shapes[name] = found.shape
            sizes = self._file.create_dataset(
                name + "_size", (self._stored, 2), maxshape=(None, 2), dtype=np.int32, chunks=(1024, 2), fillvalue=-1)
            sizes.attrs.update({
                "description": f"the size of each frame's {name} image, (height, width) in pixels; "
                               f"(-1, -1) for a frame without one",
                "unit": "pixel", "columns": ["height", "width"]})
            _label(sizes, ("frame", "height, width"))
            sizes.dims[0].attach_scale(self._datasets["number"])
            self._datasets[name + "_size"] = sizes
        return found

    def _put_image(self, name: str, image: Optional[np.ndarray], dtype, fill) -> Optional[Tuple[int, int]]:
        """Writes the frame's image of that kind; returns its size, None when there is no dataset."""
        n = self._count
        if image is None:
            # The frame's row stays unwritten: NaN or zeros, sized (-1, -1).
            return (-1, -1) if name in self._datasets else None
        height, width = image.shape[:2]
        images = self._images(name, image.shape, dtype, fill)
        shape = self._shapes[name]
        if shape[0] <= n or height > shape[1] or width > shape[2]:
            grown = (shape[0] if shape[0] > n else n + _GROWTH, max(shape[1], height), max(shape[2], width)) + shape[3:]
            images.resize(grown)
            self._shapes[name] = grown
        if image.size:
            if self._encoder is None:
                images[n, :height, :width] = image
            else:
                self._put_chunks(images, self._chunks[name], n, image, dtype, fill)
        return height, width

    def _put_chunks(self, images, chunk, n: int, image: np.ndarray, dtype, fill) -> None:
        """Writes frame ``n``'s image as Blosc buffers of the recorder's own, chunk by chunk (``chunk``:
        a chunk's shape after the frame's axis): the one chunk of an image of the first image's
        size, as it comes; the rest filled as a write through the filter leaves them."""
        image = np.asarray(image, dtype)
        if image.shape == chunk:
            # The first image's size, as a camera's images come: one chunk.
            _write_chunk(images, (n,) + (0,) * len(chunk), self._encoded(image))
            return
        height, width = image.shape[:2]
        for top in range(0, height, chunk[0]):
            for left in range(0, width, chunk[1]):
                part = image[top:top + chunk[0], left:left + chunk[1]]
                if part.shape != chunk:
                    whole = np.full(chunk, fill, dtype)
                    whole[:part.shape[0], :part.shape[1]] = part
                    part = whole
                _write_chunk(images, (n, top, left) + (0,) * (len(chunk) - 2), self._encoded(part))

    def _encoded(self, chunk: np.ndarray):
        """One chunk as the recorder's own Blosc buffer: a video's (height, width, 4) pixels
        bit-shuffled over each pixel, a map's floats as Zstandard streams."""
        if chunk.ndim == 3:
            return self._encoder.lz4_bits(chunk, chunk.shape[2], self.compression)
        return self._encoder.zstd_streams(chunk, self.compression)

    def _write(self, frame: Frame) -> None:
        """Writes one frame into the file, on whichever thread writes."""
        sizes = {}
        for name in SENSORS:
            sizes[name] = self._put_image(name, getattr(frame, name), np.float32, np.nan)
        if self.video:
            video = frame.video if frame.video.ndim == 3 else None
            sizes["video"] = self._put_image("video", video, np.uint8, 0)
        connection = frame.connection
        # The first frame after an outage ends it; a change of connection without one (its events
        # not given) is an outage too, from the last frame to this one.
        if self._open_outage is None and self._connection is not None and connection != self._connection:
            with self._changed:
                self._outages.append([self._last_received, math.nan, "", self._connection, self._count, 0])
            self._open_outage = len(self._outages) - 1
            self._outage_changed(self._open_outage)
            self._outage_of[self._connection] = self._open_outage
        if self._open_outage is not None:
            with self._changed:
                self._outages[self._open_outage][1] = frame.received
                self._outages[self._open_outage][4] = self._count
            self._outage_changed(self._open_outage)
            self._open_outage = None
        # In place of any row a write cut short left: the frame counts once every part of it is in.
        if self._regions is not None:
            self._regions.keep(self._count - self._stored, self._count, frame)
        self._rows[self._count - self._stored:] = [(frame.number, frame.camera_time_us, frame.received, frame.image_mode,
                                                    connection, sizes.get("left"), sizes.get("right"),
                                                    sizes.get("video"))]
        if self._count == 0:
            self._first_received = frame.received
        self._count += 1
        self._connection = connection
        self._last_received = frame.received
        if time.monotonic() - self._flushed >= _FLUSH_SECONDS:
            self._flush()

    def _note(self, event, at: float) -> None:
        """Takes one event of the camera's, on whichever thread writes: a "disconnected" begins an
        outage, and the file is made whole at once; a "reconnecting" counts an attempt."""
        if event.kind == "disconnected":
            known = self._outage_of.get(int(event.number))
            if known is not None:
                # Its frames' change of connection came first (the events given late): the reason now.
                with self._changed:
                    self._outages[known][2] = event.text
                self._outage_changed(known)
                self._attempts_of = known
            elif self._open_outage is None:
                start = at if self._last_received is None else self._last_received
                with self._changed:
                    self._outages.append([start, math.nan, event.text, int(event.number), self._count, 0])
                opened = len(self._outages) - 1
                self._outage_changed(opened)
                self._flush()
                # Only now: whoever sees the recorder reconnecting knows the file whole on disk.
                self._open_outage = self._attempts_of = opened
        elif event.kind == "reconnecting" and self._attempts_of is not None:
            with self._changed:
                row = self._outages[self._attempts_of]
                row[5] = max(row[5], int(event.number))
            self._outage_changed(self._attempts_of)
        elif event.kind == "reconnected":
            self._attempts_of = None
        elif event.kind == "alarm" and self._regions is not None:
            self._regions.transition(event, self._connection, self._count)

    def _outage_changed(self, row: int) -> None:
        first = self._outages_changed
        self._outages_changed = row if first is None else min(first, row)

    def _account(self, frame: Frame) -> None:
        """Counts the frames missing before this one on its connection (the caller's thread)."""
        key = (frame.connection, frame.number)
        last = self._last
        if last is not None and key[0] == last[0]:
            self._gaps += max(0, key[1] - last[1] - 1)
        self._last = key

    def _check(self) -> None:
        if self._file is None:
            raise ClosedError(f"the recording {str(self.path)!r} is closed")
        if self._failure is not None:
            raise CalderixError(f"writing the recording {str(self.path)!r} failed: {self._failure}") from self._failure

    def write(self, frame: Frame) -> bool:
        """Hands one frame to the writer (or, with ``queue_size=0``, writes it). Returns False when
        the writer's queue was full and the frame was let go (counted in :attr:`lost`)."""
        self._check()
        self._account(frame)
        if self._writer is None:
            self._write(frame)
            return True
        with self._changed:
            if self._waiting >= self.queue_size:
                self._lost += 1
                return False
            self._waiting += 1
            self._queue.append(("frame", frame))
            self._given += 1
            self._changed.notify_all()
        return True

    def note(self, event) -> None:
        """Takes one of the camera's events (:class:`calderix.Event`, as :meth:`Camera.events` gives
        them) in order with the frames written: a ``"disconnected"`` begins an outage (the file is
        made whole at once), the next frame ends it, and ``"reconnecting"`` counts its attempts.
        Other events are let be. :meth:`record` gives every event of its source."""
        self._check()
        at = time.time()
        if self._writer is None:
            self._note(event, at)
            return
        with self._changed:
            # Never let go: an event is a few bytes, and an outage's row must not be lost.
            self._queue.append(("event", (event, at)))
            self._given += 1
            self._changed.notify_all()

    def _handle(self, kind: str, item) -> None:
        """Does one thing the writer thread was given."""
        if kind == "frame":
            with self._changed:
                self._waiting -= 1
        try:
            if self._failure is None:
                if kind == "frame":
                    self._write(item)
                elif kind == "event":
                    self._note(*item)
                elif kind == _FLUSH:
                    self._flush()
        except BaseException as error:  # noqa: BLE001 - given to the caller by write() and close()
            self._failure = error
        with self._changed:
            self._done += 1
            self._changed.notify_all()

    def _wait_for_writer(self, kind: str) -> None:
        """Hands the writer ``kind`` and waits until it has done it and everything before."""
        with self._changed:
            self._queue.append((kind, None))
            self._given += 1
            given = self._given
            self._changed.notify_all()
            self._changed.wait_for(lambda: self._done >= given)

    def flush(self) -> None:
        """Makes the file whole on disk with every frame handed over so far."""
        if self._file is None:
            return
        if self._writer is not None and self._writer.is_alive():
            self._wait_for_writer(_FLUSH)
        else:
            self._flush()
        self._check()

    def _flush(self) -> None:
        count = self._count
        for name, dataset in self._datasets.items():
            if dataset.shape[0] != count:
                dataset.resize(count, axis=0)
                if name in self._shapes:
                    self._shapes[name] = (count,) + self._shapes[name][1:]
        rows = self._rows[:count - self._stored]
        if rows:
            for column, name in enumerate(_ROW_COLUMNS):
                if name in self._datasets:
                    values = [row[column] for row in rows]
                    if name.endswith("_size"):
                        # None: the frame came before the first such image, and had none.
                        values = [(-1, -1) if value is None else value for value in values]
                    self._datasets[name][self._stored:count] = values
        if self._regions is not None:
            self._regions.store(self._stored, count)
        # The rows stay until the next frame's takes their place.
        self._stored = count
        first = self._outages_changed
        with self._changed:
            rows = [list(row) for row in self._outages[first:]] if first is not None else []
            outages = len(self._outages)
        if rows:
            group = self._file["outages"]
            for column, (name, _, _) in enumerate(_OUTAGE_COLUMNS):
                dataset = group[name]
                if dataset.shape[0] != outages:
                    dataset.resize(outages, axis=0)
                dataset[first:] = [row[column] for row in rows]
        self._outages_changed = None
        self._file.attrs["frames"] = count
        self._file.attrs["dropped"] = self.dropped
        self._file.attrs["lost"] = self._lost
        self._file.attrs["outages"] = outages
        self._file.flush()
        self._flushed = time.monotonic()

    def close(self, ended: Optional[str] = None) -> None:
        """Writes every frame handed over, then closes the file; ``ended`` says why the recording
        stopped. Raises the writer's error, if it met one, once the file is closed."""
        if self._file is None:
            return
        if ended is not None:
            self.ended = ended
        while self._held and self._failure is None:
            # They came after every frame written.
            self.note(self._held.popleft())
        if self._writer is not None and self._writer.is_alive():
            _stop_writer(self._changed, self._queue)
            # The writer ends after everything handed to it.
            self._writer.join()
        failure = self._failure
        try:
            self._file.attrs["ended"] = self.ended
            self._flush()
        finally:
            self._file.close()
            self._file = None
        if failure is not None:
            raise CalderixError(f"writing the recording {str(self.path)!r} failed: {failure}") from failure

    def record(self, frames: Optional[int] = None, seconds: Optional[float] = None, timeout: Optional[float] = 5.0,
               progress: Optional[Callable[["Recorder"], None]] = None) -> int:
        """Reads the source's frames and hands each to the writer, until ``frames`` are read,
        ``seconds`` have passed since the first, or the source ends (a recording's end; a camera's
        connection failure raises its error). Returns the frames read: each handed to the writer,
        or let go and counted in :attr:`lost`.

        The source's events (:meth:`Camera.events`) are taken with a new connection's first frame,
        while no frame comes, and four times a second, and given to :meth:`note` in their places
        among the frames, so a supervised camera's outages are in the file. A supervised
        camera (``supervise=True``) is waited for across its outages however long they last;
        otherwise no frame within ``timeout`` raises :class:`calderix.TimeoutError`.

        On the main thread, Ctrl-C raises KeyboardInterrupt as usual (with ``queue_size=0``, after
        the frame being written); ``progress(recorder)`` is called about four times a second and at
        the end.
        """
        if self.source is None:
            raise ValueError("record() needs a source: Recorder(path, camera)")
        source = self.source
        events = getattr(source, "events", None)
        supervised = bool(getattr(source, "supervise", False))
        written = 0
        started: Optional[float] = None
        shown = 0.0
        waited_since = time.monotonic()
        poll = _POLL_SECONDS if timeout is None else min(timeout, _POLL_SECONDS)
        ended = False
        held = self._held
        taken = -math.inf
        connection = None
        with _InterruptAfterWrite() as interrupt:
            try:
                while True:
                    try:
                        frame = source.read(poll)
                    except TimeoutError:
                        frame = None
                    except ClosedError:
                        ended = True
                        if events is not None:
                            held.extend(events())
                            self._take(held, None)
                        break
                    if events is not None and (frame is None or frame.connection != connection
                                               or time.monotonic() - taken >= _POLL_SECONDS):
                        # While frames come on one connection, four times a second: each look costs
                        # a twentieth of a frame's writing. A new connection's first frame follows
                        # the events of the outage before it: they are taken with it.
                        held.extend(events())
                        taken = time.monotonic()
                    if frame is not None:
                        connection = frame.connection
                    if held:
                        # Those that came before the frame, in order with it; with no frame, all.
                        self._take(held, frame)
                    if frame is None:
                        now = time.monotonic()
                        if not supervised and timeout is not None and now - waited_since >= timeout:
                            raise TimeoutError(f"no frame from {getattr(source, 'host', 'the source')!r} "
                                               f"within {timeout} s")
                    else:
                        if started is None:
                            started = time.monotonic()
                        with interrupt.writing():
                            self.write(frame)
                        del frame
                        written += 1
                        now = waited_since = time.monotonic()
                    if progress is not None and now - shown >= 0.25:
                        shown = now
                        progress(self)
                    if (frames is not None and written >= frames) or (
                            seconds is not None and started is not None and now - started >= seconds):
                        break
            finally:
                # As a loop over the source's stream() that is left early closes the source.
                if not ended:
                    source.close()
                if progress is not None:
                    progress(self)
        return written

    def _take(self, held: Deque[Event], frame: Optional[Frame]) -> None:
        """Gives note() the held events that came before ``frame``, all of them with no frame. A
        "disconnected" event came after frame ``event.frame`` of connection ``event.number``; the
        events after it (its "reconnecting" and "reconnected") wait with it, in order. An "alarm"
        came after the frame ``event.frame`` that moved it."""
        while held:
            event = held[0]
            if (frame is not None and event.kind == "disconnected"
                    and (event.number, event.frame) >= (frame.connection, frame.number)):
                return
            if frame is not None and self._regions is not None and self._regions.later(event, frame):
                return
            held.popleft()
            if self._regions is not None:
                self._regions.given(event)
            self.note(event)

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
        return (f"<calderix.Recorder {str(self.path)!r}: {state}, {self.codec}, {self._count} frames, "
                f"{self.dropped} dropped>")


def _write_on(recorder: "weakref.ref[Recorder]", changed: threading.Condition, queue: Deque) -> None:
    """The writer thread: what it is given, in order, until told to stop or the recorder is gone."""
    while True:
        with changed:
            changed.wait_for(lambda: queue)
            kind, item = queue.popleft()
        found = recorder()
        if found is None or kind == _STOP:
            return
        found._handle(kind, item)
        # A borrowed frame's buffer goes back to the library now, not when the next item comes.
        del found, item


def _stop_writer(changed: threading.Condition, queue: Deque) -> None:
    with changed:
        queue.append((_STOP, None))
        changed.notify_all()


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

    The outages of the camera's connection are in :attr:`outages` (see :class:`Outage`), and the
    replay gives them as a supervised camera does, through :meth:`events`: when the read of the
    first frame after an outage begins (or the read past the last frame, for an outage the
    recording ended in), a ``"disconnected"`` event (number: the connection lost, text: the
    reason, frame: the number of the last frame before it) and, with a frame after it, a
    ``"reconnected"`` (number: the new connection, frame: 0, its frames follow) wait there. At its pace the replay waits out
    the outage's length, as the frames' received times say.

    A recording of a camera with regions gives each frame's ``frame.regions`` as the camera gave
    it, its :attr:`regions` and :attr:`alarms`, and each alarm transition as the same
    :class:`calderix.Event` (kind ``"alarm"``) from :meth:`events`, once the frame that moved it
    was read.

    A recording whose images need an HDF5 filter this process's HDF5 lacks (Blosc, for the zstd+lz4, zstd
    and lz4 codecs) is refused at once, with the package to install.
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
        try:
            self._read_datasets()
        except BaseException:
            self._file.close()
            raise
        self._position = 0
        self._anchor: Optional[float] = None
        self._opened = True
        self._events: List[Event] = []
        # The outages whose events the replay gave: the index of the next.
        self._outage_given = 0
        self._closed = threading.Event()
        # For tests: the reads that began to wait for their frame's time (or for their timeout).
        self._waits = 0

    def _read_datasets(self) -> None:
        file = self._file
        self.number = file["number"][()]
        self.camera_time_us = file["camera_time_us"][()]
        self.received = file["received"][()]
        self._image_mode = file["image_mode"][()]
        # Recordings of the first layout have one connection.
        self.connection = file["connection"][()] if "connection" in file else np.ones(len(self.number), np.int64)
        self._images = {}
        for name in SENSORS + ("video",):
            if name in file:
                self._images[name] = (file[name], file[name + "_size"][()])
                _check_filters(self.path, name, file[name])
        # The regions and alarms of a camera that had them; None for one without, and older files.
        self._regions = RegionReplay(file) if "regions" in file else None
        self.outages: List[Outage] = []
        if "outages" in file:
            group = file["outages"]
            columns = [group[name][()] for name, _, _ in _OUTAGE_COLUMNS]
            for row in zip(*columns):
                start, end, reason, connection, index, attempts = row
                self.outages.append(Outage(float(start), float(end), reason.decode() if isinstance(reason, bytes)
                                           else str(reason), int(connection), int(index), int(attempts)))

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
        found = _frame(int(self.number[index]), int(self.camera_time_us[index]), float(self.received[index]),
                       int(self._image_mode[index]), video, images.get("left"), images.get("right"),
                       int(self.connection[index]))
        if self._regions is not None:
            found.regions = self._regions.statistics(index)
        return found

    @property
    def regions(self) -> list:
        """The camera's regions, as recorded (``frame.regions`` has their statistics); [] when it had none."""
        return [] if self._regions is None else list(self._regions.regions)

    @property
    def alarms(self) -> list:
        """The camera's alarm rules, as recorded; their transitions come from :meth:`events`."""
        return [] if self._regions is None else list(self._regions.alarms)

    def open(self) -> "Recording":
        """Starts again from the first frame when the recording was closed. Returns it."""
        if not self._opened:
            self._position = 0
            self._anchor = None
            self._events = []
            self._outage_given = 0
            if self._regions is not None:
                self._regions.rewind()
            self._closed.clear()
            self._opened = True
        return self

    def events(self) -> List[Event]:
        """The events of the outages the replay has come to since the last call, oldest first (see
        the class): as :meth:`Camera.events` gives a supervised camera's."""
        taken, self._events = self._events, []
        return taken

    def _outage_events(self, index: int) -> None:
        """Makes the events of the outages before frame ``index`` ready for :meth:`events`."""
        while self._outage_given < len(self.outages) and self.outages[self._outage_given].frame <= index:
            outage = self.outages[self._outage_given]
            before = int(self.number[outage.frame - 1]) if outage.frame > 0 else 0
            self._events.append(Event("disconnected", outage.connection, outage.reason, before))
            if outage.frame < len(self):
                self._events.append(Event("reconnected", int(self.connection[outage.frame]), "", 0))
            self._outage_given += 1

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
        self._outage_events(index)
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
        if self._regions is not None:
            # After the frame that moved them, as the camera gives them.
            self._events.extend(self._regions.events_through(self._position))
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


def _frame(number: int, camera_time_us: int, received: float, image_mode: int, video: np.ndarray,
           left: Optional[np.ndarray], right: Optional[np.ndarray], connection: int) -> Frame:
    return Frame(number, camera_time_us, received, image_mode, video, left, right, connection=connection)


def _check_filters(path: Path, name: str, dataset) -> None:
    """Refuses, with what to install, a dataset that needs a filter this process's HDF5 lacks."""
    _plugins()
    plist = dataset.id.get_create_plist()
    for i in range(plist.get_nfilters()):
        number = plist.get_filter(i)[0]
        if not _filter_available(number):
            needs = _MISSING_BLOSC if number == BLOSC_FILTER else f"HDF5 filter {number}, which this process's HDF5 lacks"
            raise CalderixError(f"{str(path)!r} cannot be read here: its {name} images need {needs}")
