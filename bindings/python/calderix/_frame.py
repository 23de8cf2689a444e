"""One frame as the camera sent it, and its picture for notebooks."""

from __future__ import annotations

import datetime
import struct
import zlib
from typing import Optional, Tuple

import numpy as np

#: The names of a frame's maps, by sensor, left before right (the order of ``maps``).
SENSORS = ("left", "right")

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class Frame:
    """One video frame and everything the camera said of it.

    - ``number``: the frame's place in the connection, 1 for the first frame the camera sent, so
      frames that a slow consumer lost show as gaps.
    - ``connection``: which connection the frame came on, 1 for the first; a supervised camera
      (``Camera(supervise=True)``) counts one more for each connection made again, whose frame
      numbers start at 1 anew: the same camera, not a new one.
    - ``camera_time_us``: the camera's time stamp, an int of microseconds; ``camera_time``, the same
      as a timezone-aware ``datetime`` in UTC, reading the camera's clock as time since 1970.
    - ``received``: when the frame reached the library, as ``time.time()`` gives time.
    - ``video``: the pixels, a ``(height, width, 4)`` uint8 array of BGRA; with another image mode
      (``image_mode``), the pixel buffer as the camera gave it, flat. ``rgb``: the BGRA video as
      ``(height, width, 3)`` RGB, a view of ``video`` (no copy), or None.
    - ``left``, ``right``: each sensor's ``(height, width)`` float32 map of absolute temperatures
      (degrees Celsius with the simulated camera; the vendor's SDK states its own unit), or None
      when the frame has none; ``maps``, the frame's maps as a tuple, left before right.
    - ``unit``: the maps' unit where it is known (``"degC"`` from the simulated camera), else None:
      the library does not pass the vendor's SDK's unit on.

    A frame that :meth:`Camera.read` borrowed (its default) views the library's own buffer: its
    arrays are read only, made without a copy, and the buffer goes back to the library when the
    last of them, and the frame, is collected, or at :meth:`release`. A frame read with
    ``copy=True`` owns its arrays, writable, filled by the library: nothing else refers to them.
    A borrowed frame stays valid after its camera is closed.
    """

    # ``regions``: each region's calderix.Statistics by name, as the library measured them in this
    # frame's maps ({} for a camera without regions).
    __slots__ = ("number", "camera_time_us", "received", "image_mode", "video", "left", "right", "maps",
                 "_given_back", "connection", "unit", "regions")

    def __init__(self, number: int, camera_time_us: int, received: float, image_mode: int, video: np.ndarray,
                 left: Optional[np.ndarray], right: Optional[np.ndarray], *, connection: int = 1,
                 unit: Optional[str] = None) -> None:
        self.number = number
        self.connection = connection
        self.unit = unit
        self.camera_time_us = camera_time_us
        self.received = received
        self.image_mode = image_mode
        self.video = video
        self.left = left
        self.right = right
        if left is None:
            self.maps: Tuple[np.ndarray, ...] = () if right is None else (right,)
        else:
            self.maps = (left,) if right is None else (left, right)
        # A borrowed frame's weakref to its loan, which gives the buffer back as it goes; None for a frame of its own.
        self._given_back = None
        self.regions: dict = {}

    def release(self) -> bool:
        """Lets go of the frame's arrays: ``video``, ``left`` and ``right`` are None afterwards and
        ``maps`` is empty. Returns whether the library has its buffer back.

        The rule: an array of the frame that is referenced elsewhere (``v = frame.video``, a slice
        of it, ``frame.rgb``) holds the buffer, and stays valid, until it is collected; release()
        gives the buffer back at once when none is, and else leaves that to the last of them. So no
        array ever shows memory the library has taken back. Safe from any thread, more than once,
        and for a frame read with ``copy=True`` (whose arrays are its own: True).
        """
        self.video = self.left = self.right = None
        self.maps = ()
        given_back = self._given_back
        return given_back is None or given_back() is None

    @property
    def camera_time(self) -> datetime.datetime:
        """The camera's time stamp as a timezone-aware datetime in UTC."""
        return _EPOCH + datetime.timedelta(microseconds=self.camera_time_us)

    @property
    def rgb(self) -> Optional[np.ndarray]:
        """The video as ``(height, width, 3)`` RGB: a view of ``video`` with its channels reversed."""
        if self.video is None or self.video.ndim != 3:
            return None
        return self.video[:, :, 2::-1]

    def __repr__(self) -> str:
        if self.video is None:
            return f"Frame(number={self.number}, released)"
        video = f"{self.video.shape[1]}x{self.video.shape[0]}" if self.video.ndim == 3 else f"{self.video.size} bytes"
        parts = [f"number={self.number}", f"video={video}"]
        for name in ("left", "right"):
            found = getattr(self, name)
            if found is not None:
                parts.append(f"{name}={found.shape[1]}x{found.shape[0]}")
        parts.append(f"camera_time={self.camera_time.isoformat()}")
        return f"Frame({', '.join(parts)})"

    def _repr_png_(self) -> Optional[bytes]:
        """The maps side by side in false colour, each scaled from its coldest to its hottest pixel,
        with its sensor's name and its colour scale labelled in :attr:`unit`, on a neutral grey;
        the video when the frame has no map."""
        if self.maps:
            from ._picture import frame_picture

            names = [name for name, found in zip(SENSORS, (self.left, self.right)) if found is not None]
            return png(frame_picture(names, self.maps, self.unit, false_colour))
        rgb = self.rgb
        return png(rgb) if rgb is not None and rgb.size else None


# From cold to hot: black, violet, red, orange, yellow, white.
_PALETTE = np.array([(0.0, 0, 0, 0), (0.2, 60, 0, 130), (0.45, 190, 20, 90), (0.7, 240, 120, 0),
                     (0.9, 255, 220, 40), (1.0, 255, 255, 255)])


def false_colour(temperatures: np.ndarray) -> np.ndarray:
    """An ``(h, w, 3)`` uint8 picture of a map, its coldest pixel black and its hottest white (a
    pixel without a temperature, NaN, as the coldest)."""
    values = np.asarray(temperatures, dtype=np.float64)
    finite = values[np.isfinite(values)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
    values = np.nan_to_num(values, nan=low, posinf=high, neginf=low)
    scaled = (values - low) / (high - low) if high > low else np.zeros_like(values)
    channels = [np.interp(scaled, _PALETTE[:, 0], _PALETTE[:, c]) for c in (1, 2, 3)]
    return np.rint(np.stack(channels, axis=-1)).astype(np.uint8)


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(rgb: np.ndarray) -> bytes:
    """An ``(h, w, 3)`` uint8 array as a PNG file: 8-bit RGB, no filter."""
    height, width = rgb.shape[:2]
    rows = np.zeros((height, 1 + width * 3), dtype=np.uint8)  # each row starts with its filter type, 0
    rows[:, 1:] = np.ascontiguousarray(rgb, dtype=np.uint8).reshape(height, width * 3)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(rows.tobytes()))
            + _chunk(b"IEND", b""))
