"""Regions of a sensor's map, their statistics and alarm rules on them.

The native library measures a camera's regions once per frame (``Camera(..., regions=[...])``,
``frame.regions``) and follows its alarm rules (``alarms=[...]``, events of kind ``"alarm"``);
:func:`measure` gives the same numbers for a map after the fact, with numpy.

Which pixels a region holds, in the map's pixel coordinates (column x of row y covers
[x, x + 1) x [y, y + 1)): a spot, the pixel that holds the point; a box (x, y, width, height), the
pixels whose centres lie in [x, x + width) x [y, y + height); a polygon, the pixels whose centres
lie inside it (a centre on a left or top side in, on a right or bottom side out); a line, the
pixels Bresenham's algorithm visits between the pixels of its two points (walked from the one that
comes first row by row, so the same either way).
Pixels outside the map are left out. Of pixels that tie for the minimum or maximum, the first row
by row, each row from the left, gives the position.
"""

from __future__ import annotations

import ctypes
import functools
import math
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from ._constants import (ALARM_ABOVE, ALARM_BELOW, ALARM_RISE, REGION_BOX, REGION_LINE, REGION_MAX, REGION_MAX_X,
                         REGION_MAX_Y, REGION_MEAN, REGION_MIN, REGION_MIN_X, REGION_MIN_Y, REGION_NAN_PIXELS,
                         REGION_OUTSIDE, REGION_PIXELS, REGION_POLYGON, REGION_RESULT_COUNT, REGION_SPOT, SENSOR_LEFT,
                         SENSOR_RIGHT, STREAM_OK)

_KINDS = {"spot": REGION_SPOT, "box": REGION_BOX, "polygon": REGION_POLYGON, "line": REGION_LINE}
_SENSORS = {"left": SENSOR_LEFT, "right": SENSOR_RIGHT}
_STATISTICS = {"min": REGION_MIN, "max": REGION_MAX, "mean": REGION_MEAN}
#: An alarm's states by the library's numbers, as alarm events name them.
ALARM_STATES = ("normal", "raised", "acknowledged", "cleared")


def _numbers(values, name: str) -> Tuple[float, ...]:
    try:
        return tuple(float(v) for v in values)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be numbers, not {values!r}") from None


def _points(points, name: str) -> Tuple[float, ...]:
    try:
        pairs = [tuple(point) for point in points]
    except TypeError:
        raise TypeError(f"{name} must be a sequence of (x, y) points, not {points!r}") from None
    if any(len(pair) != 2 for pair in pairs):
        raise TypeError(f"{name} must be a sequence of (x, y) points, not {points!r}")
    return _numbers([v for pair in pairs for v in pair], name)


class Region:
    """A region of one sensor's map: ``Region(name, sensor, spot=(x, y))``, ``box=(x, y, width,
    height)``, ``polygon=[(x, y), ...]`` or ``line=[(x0, y0), (x1, y1)]``, exactly one of them, in
    that sensor's pixel coordinates. A region the library refuses (coordinates not finite, a
    polygon whose sides cross, a box of no size) raises ValueError, with the library's text, when
    it is given to a :class:`calderix.Camera`."""

    __slots__ = ("name", "sensor", "kind", "values")

    def __init__(self, name: str, sensor: str = "left", *, spot: Optional[Sequence[float]] = None,
                 box: Optional[Sequence[float]] = None, polygon: Optional[Sequence[Sequence[float]]] = None,
                 line: Optional[Sequence[Sequence[float]]] = None) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError(f"a region's name must be a non-empty str, not {name!r}")
        if sensor not in _SENSORS:
            raise ValueError(f"sensor must be 'left' or 'right', not {sensor!r}")
        shapes = {kind: given for kind, given in (("spot", spot), ("box", box), ("polygon", polygon),
                                                  ("line", line)) if given is not None}
        if len(shapes) != 1:
            raise TypeError(f"region {name!r} needs exactly one of spot=, box=, polygon=, line=")
        (kind, given), = shapes.items()
        self.name = name
        self.sensor = sensor
        self.kind = kind
        self.values = _numbers(given, kind) if kind in ("spot", "box") else _points(given, kind)

    def __eq__(self, other) -> bool:
        if not isinstance(other, Region):
            return NotImplemented
        return (self.name, self.sensor, self.kind, self.values) == (other.name, other.sensor, other.kind,
                                                                    other.values)

    def __hash__(self) -> int:
        return hash((self.name, self.sensor, self.kind, self.values))

    def __repr__(self) -> str:
        values = self.values
        shape = values if self.kind in ("spot", "box") else [values[i:i + 2] for i in range(0, len(values), 2)]
        return f"Region({self.name!r}, {self.sensor!r}, {self.kind}={shape!r})"


class Alarm:
    """An alarm rule: ``Alarm(name, region, statistic, above=limit)`` (or ``below=limit``, or
    ``rise=degrees a second`` with ``window=seconds``), raised once the condition held ``delay``
    seconds (by the camera's time stamps) and clearing once the statistic came back ``hysteresis``
    past the limit. ``region`` is the name of one of the camera's regions (or the Region itself).

    Its states: normal, raised (once the condition held for the delay), acknowledged (raised and
    acknowledged by :meth:`Camera.acknowledge`), cleared (back past the limit before anyone
    acknowledged it: it waits for that). An acknowledged alarm that clears is normal again, and
    so is a cleared one that is acknowledged."""

    __slots__ = ("name", "region", "statistic", "condition", "limit", "window", "delay", "hysteresis")

    def __init__(self, name: str, region: Union[str, Region], statistic: str = "max", *,
                 above: Optional[float] = None, below: Optional[float] = None, rise: Optional[float] = None,
                 window: Optional[float] = None, delay: float = 0.0, hysteresis: float = 0.0) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError(f"an alarm's name must be a non-empty str, not {name!r}")
        if statistic not in _STATISTICS:
            raise ValueError(f"statistic must be 'min', 'max' or 'mean', not {statistic!r}")
        conditions = [(kind, limit) for kind, limit in (("above", above), ("below", below), ("rise", rise))
                      if limit is not None]
        if len(conditions) != 1:
            raise TypeError(f"alarm {name!r} needs exactly one of above=, below=, rise=")
        (condition, limit), = conditions
        if (window is not None) != (condition == "rise"):
            raise TypeError(f"alarm {name!r}: window= goes with rise=, and only with it")
        self.name = name
        self.region = region.name if isinstance(region, Region) else region
        self.statistic = statistic
        self.condition = condition
        self.limit, self.delay, self.hysteresis = _numbers((limit, delay, hysteresis), f"alarm {name!r}")
        self.window = 0.0 if window is None else float(window)

    def __repr__(self) -> str:
        window = f", window={self.window!r}" if self.condition == "rise" else ""
        return (f"Alarm({self.name!r}, {self.region!r}, {self.statistic!r}, {self.condition}={self.limit!r}{window}, "
                f"delay={self.delay!r}, hysteresis={self.hysteresis!r})")


class Statistics(NamedTuple):
    """One region's figures in one frame's map.

    ``min``, ``max``, ``mean``: of its pixels that are numbers (NaN when none is); ``pixels``: its
    pixels in the map, NaN ones among them; ``nan_pixels``: of which NaN; ``min_position``,
    ``max_position``: (x, y) of the minimum and the maximum, None when no pixel is a number;
    ``outside``: no pixel of the map is in the region (or the frame has no map of its sensor)."""

    min: float
    max: float
    mean: float
    pixels: int
    nan_pixels: int
    min_position: Optional[Tuple[int, int]]
    max_position: Optional[Tuple[int, int]]
    outside: bool


def statistics_from(fields: Sequence[float]) -> Statistics:
    """A region's CALDERIX_REGION_RESULT_COUNT fields as the library gives them."""
    def position(x: float, y: float) -> Optional[Tuple[int, int]]:
        return None if x < 0 else (int(x), int(y))

    return Statistics(float(fields[REGION_MIN]), float(fields[REGION_MAX]), float(fields[REGION_MEAN]),
                      int(fields[REGION_PIXELS]), int(fields[REGION_NAN_PIXELS]),
                      position(fields[REGION_MIN_X], fields[REGION_MIN_Y]),
                      position(fields[REGION_MAX_X], fields[REGION_MAX_Y]), fields[REGION_OUTSIDE] != 0)


def _ceil(value: float) -> int:
    return math.ceil(value)


def _clipped(start: float, end: float, size: int) -> Tuple[int, int]:
    a = min(max(start, 0), size)
    b = min(max(end, 0), size)
    return int(a), int(max(a, b))


@functools.lru_cache(maxsize=256)
def _spans(kind: str, v: Tuple[float, ...], width: int, height: int) -> Tuple[Tuple[int, int, int], ...]:
    """The region's pixels in a width x height map, as the library finds them: (y, x0, x1) spans,
    row by row, each from the left, x1 excluded. The same arithmetic, in the same order, in
    doubles, so that every pixel on an edge falls as the library's does."""
    spans: List[Tuple[int, int, int]] = []
    if kind == "spot":
        x, y = math.floor(v[0]), math.floor(v[1])
        if 0 <= x < width and 0 <= y < height:
            spans.append((y, x, x + 1))
    elif kind == "box":
        x0, x1 = _clipped(_ceil(v[0] - 0.5), _ceil(v[0] + v[2] - 0.5), width)
        y0, y1 = _clipped(_ceil(v[1] - 0.5), _ceil(v[1] + v[3] - 0.5), height)
        if x1 > x0:
            spans.extend((y, x0, x1) for y in range(y0, y1))
    elif kind == "polygon":
        n = len(v) // 2
        ys = v[1::2]
        first, last = _clipped(math.floor(min(ys)), math.ceil(max(ys)), height)
        for y in range(first, last):
            cy = y + 0.5
            crossings = []
            for i in range(n):
                ax, ay = v[2 * i], v[2 * i + 1]
                j = (i + 1) % n
                bx, by = v[2 * j], v[2 * j + 1]
                if (ay > cy) != (by > cy):
                    crossings.append(ax + (cy - ay) * (bx - ax) / (by - ay))
            crossings.sort()
            for i in range(0, len(crossings) - 1, 2):
                x0, x1 = _clipped(_ceil(crossings[i] - 0.5), _ceil(crossings[i + 1] - 0.5), width)
                if x1 > x0:
                    spans.append((y, x0, x1))
    elif kind == "line":
        x, y = math.floor(v[0]), math.floor(v[1])
        x_end, y_end = math.floor(v[2]), math.floor(v[3])
        if (y_end, x_end) < (y, x):  # from the end that comes first row by row
            x, y, x_end, y_end = x_end, y_end, x, y
        dx, dy = abs(x_end - x), -abs(y_end - y)
        sx, sy = (1 if x < x_end else -1), (1 if y < y_end else -1)
        error = dx + dy
        pixels = []
        while True:
            if 0 <= x < width and 0 <= y < height:
                pixels.append((y, x))
            if x == x_end and y == y_end:
                break
            twice = 2 * error
            if twice >= dy:
                error += dy
                x += sx
            if twice <= dx:
                error += dx
                y += sy
        for y, x in sorted(pixels):
            if spans and spans[-1][0] == y and spans[-1][2] == x:
                spans[-1] = (y, spans[-1][1], x + 1)
            else:
                spans.append((y, x, x + 1))
    return tuple(spans)


_NO_NUMBER = float("nan")


def measure(map: np.ndarray, region: Region) -> Statistics:
    """The region's statistics in ``map`` (a ``(height, width)`` array of the region's sensor, a
    frame's ``left`` or ``right``), as the library measures them in each frame: the same minimum,
    maximum, positions and counts, and the same mean to float32 rounding. ``None`` for a map
    stands for a frame without the sensor's map (``outside`` is then True)."""
    if map is None:
        return Statistics(_NO_NUMBER, _NO_NUMBER, _NO_NUMBER, 0, 0, None, None, True)
    temperatures = np.asarray(map, dtype=np.float32)
    if temperatures.ndim != 2:
        raise ValueError(f"map must be a (height, width) array, not one of shape {temperatures.shape}")
    height, width = temperatures.shape
    spans = _spans(region.kind, region.values, width, height)
    if not spans:
        return Statistics(_NO_NUMBER, _NO_NUMBER, _NO_NUMBER, 0, 0, None, None, True)
    rows = np.concatenate([np.full(x1 - x0, y) for y, x0, x1 in spans])
    columns = np.concatenate([np.arange(x0, x1) for y, x0, x1 in spans])
    values = temperatures[rows, columns]
    numbers = ~np.isnan(values)
    count = int(numbers.sum())
    pixels, nans = int(values.size), int(values.size - count)
    if count == 0:
        return Statistics(_NO_NUMBER, _NO_NUMBER, _NO_NUMBER, pixels, nans, None, None, False)
    valid = values[numbers]
    low, high = valid.min(), valid.max()
    at_low, at_high = int(np.argmax(values == low)), int(np.argmax(values == high))
    mean = float(np.float32(valid.astype(np.float64).mean()))
    return Statistics(float(low), float(high), mean, pixels, nans, (int(columns[at_low]), int(rows[at_low])),
                      (int(columns[at_high]), int(rows[at_high])), False)


class Measurements:
    """A camera's regions and alarm rules as the library takes them, checked by it: ValueError,
    with its text, for one it refuses."""

    def __init__(self, native: ctypes.CDLL, regions: Sequence[Region], alarms: Sequence[Alarm]) -> None:
        _declare(native)
        self.regions = list(regions)
        self.alarms = list(alarms)
        for given, kind in ((self.regions, Region), (self.alarms, Alarm)):
            for item in given:
                if not isinstance(item, kind):
                    raise TypeError(f"expected a calderix.{kind.__name__}, not {item!r}")
        names = [region.name for region in self.regions]
        alarm_names = [alarm.name for alarm in self.alarms]
        for what, seen in (("region", names), ("alarm", alarm_names)):
            twice = sorted({name for name in seen if seen.count(name) > 1})
            if twice:
                raise ValueError(f"two {what}s are named {twice[0]!r}")
        index = {name: i for i, name in enumerate(names)}
        for alarm in self.alarms:
            if alarm.region not in index:
                raise ValueError(f"alarm {alarm.name!r} names no region of the camera: {alarm.region!r}")
        self.names = names
        self.alarm_index = {name: i for i, name in enumerate(alarm_names)}
        count = len(self.regions)
        values = [v for region in self.regions for v in region.values]
        self._region_arrays = ((ctypes.c_int32 * count)(*(_KINDS[r.kind] for r in self.regions)),
                               (ctypes.c_int32 * count)(*(_SENSORS[r.sensor] for r in self.regions)),
                               (ctypes.c_uint32 * count)(*(len(r.values) for r in self.regions)),
                               (ctypes.c_double * len(values))(*values))
        alarms = self.alarms
        conditions = {"above": ALARM_ABOVE, "below": ALARM_BELOW, "rise": ALARM_RISE}
        n = len(alarms)
        self._alarm_arrays = ((ctypes.c_uint32 * n)(*(index[a.region] for a in alarms)),
                              (ctypes.c_int32 * n)(*(_STATISTICS[a.statistic] for a in alarms)),
                              (ctypes.c_int32 * n)(*(conditions[a.condition] for a in alarms)),
                              (ctypes.c_double * n)(*(a.limit for a in alarms)),
                              (ctypes.c_double * n)(*(a.window for a in alarms)),
                              (ctypes.c_double * n)(*(a.delay for a in alarms)),
                              (ctypes.c_double * n)(*(a.hysteresis for a in alarms)))
        refused = ctypes.c_uint32(0)
        status = native.calderix_check_regions(count, *self._region_arrays, ctypes.byref(refused))
        if status != STREAM_OK:
            raise ValueError(f"region {names[refused.value]!r}: {_text(native, status)}")
        status = native.calderix_check_alarms(count, n, *self._alarm_arrays, ctypes.byref(refused))
        if status != STREAM_OK:
            raise ValueError(f"alarm {alarm_names[refused.value]!r}: {_text(native, status)}")
        self._results = (ctypes.c_float * (count * REGION_RESULT_COUNT))()

    def apply(self, native: ctypes.CDLL, handle: int) -> int:
        """Sets the regions and rules on a stream; the library's status."""
        status = native.calderix_stream_set_regions(handle, len(self.regions), *self._region_arrays, None)
        if status == STREAM_OK and self.alarms:
            status = native.calderix_stream_set_alarms(handle, len(self.alarms), *self._alarm_arrays, None)
        return status

    def results(self, native: ctypes.CDLL, handle: int, regions: int) -> Dict[str, Statistics]:
        """The statistics of the frame the stream's last read returned, by region name."""
        if regions != len(self.regions):
            return {}  # measured before the regions were set
        count = ctypes.c_uint32(0)
        results = self._results
        if native.calderix_stream_read_regions(handle, results, len(results), ctypes.byref(count)) != STREAM_OK:
            return {}
        fields = np.ctypeslib.as_array(results).reshape(-1, REGION_RESULT_COUNT)
        return {name: statistics_from(fields[i]) for i, name in enumerate(self.names[:count.value])}


def _text(native: ctypes.CDLL, status: int) -> str:
    return native.calderix_stream_status_text(status).decode("utf-8", "replace")


_declared = set()


def _declare(native: ctypes.CDLL) -> None:
    """The regions' and alarms' functions of the library, declared once per library."""
    if id(native) in _declared:
        return
    c_int32, c_uint32, c_void_p = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
    p_int32, p_uint32 = ctypes.POINTER(c_int32), ctypes.POINTER(c_uint32)
    p_double = ctypes.POINTER(ctypes.c_double)
    regions = [c_uint32, p_int32, p_int32, p_uint32, p_double, p_uint32]
    alarms = [c_uint32, p_uint32, p_int32, p_int32, p_double, p_double, p_double, p_double, p_uint32]
    signatures = {
        "calderix_check_regions": (regions, c_int32),
        "calderix_check_alarms": ([c_uint32] + alarms, c_int32),
        "calderix_stream_set_regions": ([c_void_p] + regions, c_int32),
        "calderix_stream_set_alarms": ([c_void_p] + alarms, c_int32),
        "calderix_stream_acknowledge": ([c_void_p, c_uint32], c_int32),
        "calderix_stream_read_regions": ([c_void_p, ctypes.POINTER(ctypes.c_float), c_uint32, p_uint32], c_int32),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(native, name)
        function.argtypes = arguments
        function.restype = result
    _declared.add(id(native))
