"""A recording's regions and alarms: each region's statistics as a series of datasets beside the
frames', its definition and the alarm rules as attributes, and the alarm transitions as a table; and
the same read back, as frame.regions and alarm events.

The layout, for readers without this package:

- ``regions``, a group with a subgroup per region in the camera's order (the ``names``
  attribute; a subgroup is named after its region, with ``%`` and ``/`` written ``%25`` and
  ``%2F``). A region's attributes: ``name``, ``sensor``, ``kind`` and ``points``, the numbers that
  define it (spot: x, y; box: x, y, width, height; polygon and line: x, y of each point in turn),
  in the sensor's pixel coordinates. Its datasets, one row per frame, aligned with ``number``:
  ``min``, ``max``, ``mean``, ``pixels``, ``nan_pixels``, ``min_position``, ``max_position`` (x, y)
  and ``outside``.
- ``alarms``, a group with a subgroup per rule (named as the regions'), whose attributes are the
  rule: ``name``, ``region``, ``statistic``, ``condition``, ``limit``, ``window``, ``delay``,
  ``hysteresis``.
- ``alarm_transitions``, a table with a dataset per column and a row per transition, in the order
  they came: ``camera_time_us``, ``frame``, ``connection``, ``index``, ``alarm``, ``state``,
  ``value``.
"""

from __future__ import annotations

import collections
import math
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._camera import Event
from ._regions import ALARM_STATES, Alarm, Region, Statistics

_EPOCH = "1970-01-01T00:00:00Z"
# A region's series: name, type, what is written for a frame whose regions were not measured (it
# came before the camera had set them), its attributes (``unit`` True: the maps' unit).
_SERIES = (
    ("min", np.float32, math.nan, {"description": "the region's lowest temperature in each frame (NaN: no pixel "
                                                  "of it is a number)", "unit": True}),
    ("max", np.float32, math.nan, {"description": "the region's highest temperature in each frame (NaN: no pixel "
                                                  "of it is a number)", "unit": True}),
    ("mean", np.float32, math.nan, {"description": "the mean of the region's pixels that are numbers, in each frame "
                                                   "(NaN: none is)", "unit": True}),
    ("pixels", np.int64, -1, {"description": "the region's pixels in each frame's map, NaN ones among them; -1: the "
                                             "frame's regions were not measured (it came before the camera had them)",
                              "unit": "pixel"}),
    ("nan_pixels", np.int64, -1, {"description": "of the region's pixels, those that are NaN; -1: not measured",
                                  "unit": "pixel"}),
    ("min_position", np.int32, -1, {"description": "where the lowest temperature is, (x, y) in the sensor's map, the "
                                                   "first row by row; (-1, -1): no pixel is a number",
                                    "unit": "pixel", "columns": ["x", "y"]}),
    ("max_position", np.int32, -1, {"description": "where the highest temperature is, (x, y) in the sensor's map, the "
                                                   "first row by row; (-1, -1): no pixel is a number",
                                    "unit": "pixel", "columns": ["x", "y"]}),
    ("outside", np.uint8, 0, {"description": "1 when no pixel of the frame's map is in the region (or the frame has "
                                             "no map of its sensor), else 0"}),
)
# How many of the last frames' places a recorder keeps for the transitions that come late.
_RECENT = 4096
_POINTS = {
    "spot": "x, y of the point",
    "box": "x, y, width, height",
    "polygon": "x, y of each corner in turn",
    "line": "x, y of each end in turn",
}
# The transition table's columns: name, type (None: text), attributes.
_TRANSITIONS = (
    ("camera_time_us", np.int64, {"description": "the time stamp of the frame that moved the alarm (of the last "
                                                 "frame, for an acknowledgement), in microseconds on the camera's "
                                                 "clock", "unit": "us", "clock": "camera", "epoch": _EPOCH}),
    ("frame", np.int64, {"description": "the number of that frame in its connection (see number), as the event "
                                        "gives it: the transition came after it"}),
    ("connection", np.int64, {"description": "the connection of that frame (see connection)"}),
    ("index", np.int64, {"description": "the frames recorded before the transition: it came after frame index - 1 "
                                        "and before frame index"}),
    ("alarm", None, {"description": "the alarm's name (see the alarms group)"}),
    ("state", None, {"description": "the alarm's new state: " + ", ".join(ALARM_STATES)}),
    ("value", np.float64, {"description": "the alarm's statistic at that frame", "unit": True}),
)


def _link(name: str) -> str:
    """A region's or alarm's name as an HDF5 link name: every name can be one."""
    link = name.replace("%", "%25").replace("/", "%2F")
    return "%2E" * len(link) if link in (".", "..") else link


def _label(dataset, axes) -> None:
    for axis, name in enumerate(axes):
        dataset.dims[axis].label = name
    dataset.attrs["dimensions"] = list(axes)


def _unit(value, unit: str):
    return unit if value is True else value


def regions_of(source, regions: Optional[Sequence[Region]], alarms: Optional[Sequence[Alarm]]
               ) -> Tuple[List[Region], List[Alarm]]:
    """The regions and rules a recorder keeps: those given, else its source's (a Camera's or a
    Recording's)."""
    regions = list(getattr(source, "regions", ()) if regions is None else regions)
    alarms = list(getattr(source, "alarms", ()) if alarms is None else alarms)
    for given, kind in ((regions, Region), (alarms, Alarm)):
        for item in given:
            if not isinstance(item, kind):
                raise TypeError(f"expected a calderix.{kind.__name__}, not {item!r}")
    names = [r.name for r in regions]
    for what, seen in (("region", names), ("alarm", [a.name for a in alarms])):
        twice = sorted({name for name in seen if seen.count(name) > 1})
        if twice:
            raise ValueError(f"two {what}s are named {twice[0]!r}")
    for alarm in alarms:
        if alarm.region not in names:
            raise ValueError(f"alarm {alarm.name!r} names no region of the recording: {alarm.region!r}")
    return regions, alarms


class RegionSeries:
    """The regions' part of a Recorder: its datasets, the rows not yet stored, the transitions.
    keep(), store() and transition() run on whichever thread writes the file, in order with the
    frames; later() and given() on record()'s, as it places the events it holds."""

    def __init__(self, file, regions: Sequence[Region], alarms: Sequence[Alarm], unit: str, scale) -> None:
        import h5py

        self.regions = list(regions)
        self.alarms = list(alarms)
        self._names = [r.name for r in self.regions]
        self._datasets: List[Dict[str, object]] = []
        group = file.create_group("regions")
        group.attrs["description"] = ("the camera's regions, a subgroup each with its definition as attributes and "
                                      "its statistics in every frame as datasets, one row per frame")
        group.attrs["names"] = self._names
        for region in self.regions:
            sub = group.create_group(_link(region.name))
            sub.attrs.update({"name": region.name, "sensor": region.sensor, "kind": region.kind,
                              "points": np.array(region.values, dtype=np.float64),
                              "description": f"a {region.kind} on the {region.sensor} sensor's map; points: "
                                             f"{_POINTS[region.kind]}, in its pixel coordinates",
                              "unit": "pixel"})
            made = {}
            for name, dtype, fill, explained in _SERIES:
                shape = (0, 2) if name.endswith("_position") else (0,)
                dataset = sub.create_dataset(name, shape, maxshape=(None,) + shape[1:], dtype=dtype,
                                             chunks=(1024,) + shape[1:], fillvalue=fill)
                dataset.attrs.update({key: _unit(value, unit) for key, value in explained.items()})
                _label(dataset, ("frame", "x, y") if len(shape) == 2 else ("frame",))
                dataset.dims[0].attach_scale(scale)
                made[name] = dataset
            self._datasets.append(made)
        self._rows: List[tuple] = []
        # The transitions not yet stored, and the place of the last one taken.
        self._transitions: List[tuple] = []
        self._last_index = 0
        self._table = None
        if self.alarms:
            rules = file.create_group("alarms")
            rules.attrs["description"] = ("the alarm rules followed, a subgroup each with the rule as attributes: "
                                          "limit in the maps' unit (for a rise, a second), window, delay in seconds, "
                                          "hysteresis in the maps' unit; their transitions in alarm_transitions")
            rules.attrs["names"] = [a.name for a in self.alarms]
            for alarm in self.alarms:
                sub = rules.create_group(_link(alarm.name))
                sub.attrs.update({"name": alarm.name, "region": alarm.region, "statistic": alarm.statistic,
                                  "condition": alarm.condition, "limit": alarm.limit, "window": alarm.window,
                                  "delay": alarm.delay, "hysteresis": alarm.hysteresis,
                                  "limit_unit": f"{unit}/s" if alarm.condition == "rise" else unit})
            self._table = file.create_group("alarm_transitions")
            self._table.attrs["description"] = ("every transition of the alarms, one row each in the order they came, "
                                                "a dataset per column")
            for name, dtype, explained in _TRANSITIONS:
                dataset = self._table.create_dataset(name, (0,), maxshape=(None,), chunks=(64,),
                                                     dtype=h5py.string_dtype() if dtype is None else dtype)
                dataset.attrs.update({key: _unit(value, unit) for key, value in explained.items()})
                _label(dataset, ("transition",))
        # The index of each of the last frames kept, by connection and number: a transition is placed
        # after the frame that moved it, when the recorder had that frame, however late it came.
        self._recent: "collections.OrderedDict[Tuple[int, int], int]" = collections.OrderedDict()
        # The connection the held events of record() come from: the first, until a "reconnected".
        self._events_connection = 1

    def keep(self, row: int, index: int, frame) -> None:
        """Keeps the frame's statistics as row ``row`` of those not yet stored (frame ``index`` of
        the file), in place of any row a write cut short left there."""
        self._recent[frame.connection, frame.number] = index
        if len(self._recent) > _RECENT:
            self._recent.popitem(last=False)
        measured = frame.regions
        values = []
        for name in self._names:
            found = measured.get(name)
            if found is None:
                values.append(None)
            else:
                values.append((found.min, found.max, found.mean, found.pixels, found.nan_pixels,
                               found.min_position or (-1, -1), found.max_position or (-1, -1), int(found.outside)))
        self._rows[row:] = [tuple(values)]

    def store(self, stored: int, count: int) -> None:
        """Writes the rows of frames ``stored`` to ``count`` - 1, and grows the series to ``count``."""
        # The rows stay until the next frame's takes their place, as the frames' own.
        rows = self._rows[:count - stored]
        for i, datasets in enumerate(self._datasets):
            for column, (name, _, fill, _) in enumerate(_SERIES):
                dataset = datasets[name]
                if dataset.shape[0] != count:
                    dataset.resize(count, axis=0)
                if rows:
                    unmeasured = (fill, fill) if name.endswith("_position") else fill
                    dataset[stored:count] = [unmeasured if row[i] is None else row[i][column] for row in rows]
        rows = self._transitions
        if rows:
            first = self._table["alarm"].shape[0]
            for column, (name, _, _) in enumerate(_TRANSITIONS):
                self._table[name].resize(first + len(rows), axis=0)
                self._table[name][first:] = [row[column] for row in rows]
            self._transitions = []

    def transition(self, event, connection: Optional[int], count: int) -> None:
        """Takes an alarm event of ``connection``, given after ``count`` frames were written: it
        belongs after its frame when that is among them."""
        if self._table is not None:
            connection = connection or 1
            found = self._recent.get((connection, event.frame))
            # Never before the one taken before it.
            index = max(self._last_index, count if found is None else found + 1)
            self._last_index = index
            self._transitions.append((event.camera_time_us, event.frame, connection, index, event.text,
                                      event.state, event.value))

    def later(self, event, frame) -> bool:
        """Whether a held event belongs after ``frame``, not yet written: an alarm's came after the
        frame that moved it."""
        return event.kind == "alarm" and (self._events_connection, event.frame) >= (frame.connection, frame.number)

    def given(self, event) -> None:
        """An event of record()'s held ones was given to note(): a "reconnected" says which
        connection the events after it come from."""
        if event.kind == "reconnected":
            self._events_connection = int(event.number)


class RegionReplay:
    """A recording's regions and alarms as a replay gives them back."""

    def __init__(self, file) -> None:
        group = file["regions"]
        self.regions: List[Region] = []
        self._series = []
        for name in group.attrs["names"]:
            name = str(name)
            sub = group[_link(name)]
            kind = str(sub.attrs["kind"])
            values = [float(v) for v in sub.attrs["points"]]
            shape = values if kind in ("spot", "box") else list(zip(values[::2], values[1::2]))
            self.regions.append(Region(name, str(sub.attrs["sensor"]), **{kind: shape}))
            self._series.append([sub[column][()] for column, _, _, _ in _SERIES])
        self.alarms: List[Alarm] = []
        self.transitions: List[Tuple[int, Event]] = []
        if "alarms" in file:
            rules = file["alarms"]
            for name in rules.attrs["names"]:
                a = rules[_link(str(name))].attrs
                condition = str(a["condition"])
                extra = {"window": float(a["window"])} if condition == "rise" else {}
                self.alarms.append(Alarm(str(a["name"]), str(a["region"]), str(a["statistic"]),
                                         **{condition: float(a["limit"])}, delay=float(a["delay"]),
                                         hysteresis=float(a["hysteresis"]), **extra))
            table = file["alarm_transitions"]
            columns = [table[name][()] for name, _, _ in _TRANSITIONS]
            for time_us, frame, _, index, alarm, state, value in zip(*columns):
                state = state.decode() if isinstance(state, bytes) else str(state)
                alarm = alarm.decode() if isinstance(alarm, bytes) else str(alarm)
                self.transitions.append((int(index), Event("alarm", ALARM_STATES.index(state), alarm, int(frame),
                                                           state=state, value=float(value),
                                                           camera_time_us=int(time_us))))
        self._given = 0

    def statistics(self, index: int) -> Dict[str, Statistics]:
        """frame.regions of the frame at ``index``, as the camera gave it: {} for a frame whose
        regions were not measured."""
        found = {}
        for region, (low, high, mean, pixels, nans, at_low, at_high, outside) in zip(self.regions, self._series):
            if pixels[index] < 0:
                continue
            found[region.name] = Statistics(float(low[index]), float(high[index]), float(mean[index]),
                                            int(pixels[index]), int(nans[index]), _position(at_low[index]),
                                            _position(at_high[index]), bool(outside[index]))
        return found

    def events_through(self, read: int) -> List[Event]:
        """The transitions that came after the first ``read`` frames and were not given yet."""
        given = []
        while self._given < len(self.transitions) and self.transitions[self._given][0] <= read:
            given.append(self.transitions[self._given][1])
            self._given += 1
        return given

    def rewind(self) -> None:
        self._given = 0


def _position(pair) -> Optional[Tuple[int, int]]:
    x, y = int(pair[0]), int(pair[1])
    return None if x < 0 else (x, y)


# The command line's form of a region and of an alarm rule (calderix record --region, --alarm).
REGION_FORM = "NAME:SENSOR:SHAPE=NUMBERS"
ALARM_FORM = "NAME:REGION:STATISTIC:CONDITION=LIMIT[:window=S][:delay=S][:hysteresis=D]"
_SHAPE_NUMBERS = {"spot": (2, "x, y"), "box": (4, "x, y, width, height"), "line": (4, "x0, y0, x1, y1")}


def _numbers_of(text: str, what: str) -> List[float]:
    try:
        return [float(v) for v in text.split(",")]
    except ValueError:
        raise ValueError(f"{what} takes numbers separated by commas, not {text!r}") from None


def region_argument(text: str) -> Region:
    """A --region: ``NAME:SENSOR:SHAPE=NUMBERS``, such as ``door:left:box=250,30,50,50``."""
    parts = text.split(":")
    if len(parts) != 3 or "=" not in parts[2] or not parts[0]:
        raise ValueError(f"expected {REGION_FORM}, such as door:left:box=250,30,50,50, not {text!r}")
    name, sensor, shape = parts
    if sensor not in ("left", "right"):
        raise ValueError(f"region {name!r}: the sensor must be left or right, not {sensor!r}")
    kind, _, given = shape.partition("=")
    if kind not in ("spot", "box", "polygon", "line"):
        raise ValueError(f"region {name!r}: the shape must be spot, box, polygon or line, not {kind!r}")
    values = _numbers_of(given, f"region {name!r}: a {kind}")
    if kind == "polygon":
        if len(values) % 2 or len(values) // 2 < 3:
            raise ValueError(f"region {name!r}: a polygon takes x, y of 3 or more corners, not {len(values)} numbers")
        return Region(name, sensor, polygon=list(zip(values[::2], values[1::2])))
    count, meaning = _SHAPE_NUMBERS[kind]
    if len(values) != count:
        raise ValueError(f"region {name!r}: a {kind} takes {count} numbers ({meaning}), not {len(values)}")
    if kind == "line":
        return Region(name, sensor, line=[values[:2], values[2:]])
    return Region(name, sensor, **{kind: values})


def alarm_argument(text: str) -> Alarm:
    """An --alarm: ``NAME:REGION:STATISTIC:CONDITION=LIMIT`` and the settings that follow, such as
    ``door-hot:door:max:above=50:delay=1:hysteresis=2``."""
    parts = text.split(":")
    if len(parts) < 4 or not parts[0] or not parts[1]:
        raise ValueError(f"expected {ALARM_FORM}, such as door-hot:door:max:above=50:delay=1, not {text!r}")
    name, region, statistic = parts[:3]
    if statistic not in ("min", "max", "mean"):
        raise ValueError(f"alarm {name!r}: the statistic must be min, max or mean, not {statistic!r}")
    settings: Dict[str, float] = {}
    for part in parts[3:]:
        key, equals, value = part.partition("=")
        if key not in ("above", "below", "rise", "window", "delay", "hysteresis") or not equals:
            raise ValueError(f"alarm {name!r}: expected above=, below=, rise=, window=, delay= or hysteresis=, "
                             f"not {part!r}")
        if key in settings:
            raise ValueError(f"alarm {name!r}: {key}= is given twice")
        try:
            settings[key] = float(value)
        except ValueError:
            raise ValueError(f"alarm {name!r}: {key}= must be a number, not {value!r}") from None
    conditions = [key for key in ("above", "below", "rise") if key in settings]
    if len(conditions) != 1:
        raise ValueError(f"alarm {name!r}: give one condition, above=, below= or rise=")
    if ("window" in settings) != (conditions[0] == "rise"):
        raise ValueError(f"alarm {name!r}: window= goes with rise=, and rise= needs it")
    return Alarm(name, region, statistic, **settings)


def regions_file(path: str) -> Tuple[List[Region], List[Alarm]]:
    """The regions and alarm rules of a TOML file: ``[[region]]`` tables (name, sensor, and one of
    spot, box, polygon, line) and ``[[alarm]]`` tables (name, region, statistic, one of above,
    below, rise with window, and delay, hysteresis), as calderix monitor's site file gives them."""
    import tomllib

    try:
        with open(path, "rb") as file:
            found = tomllib.load(file)
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{path} is not TOML: {error}") from None
    unknown = sorted(set(found) - {"region", "alarm"})
    if unknown:
        raise ValueError(f"{path}: expected [[region]] and [[alarm]] tables, not {unknown[0]!r}")
    regions, alarms = [], []
    for kind, made, keys in (("region", regions, ("name", "sensor", "spot", "box", "polygon", "line")),
                             ("alarm", alarms, ("name", "region", "statistic", "above", "below", "rise", "window",
                                                "delay", "hysteresis"))):
        tables = found.get(kind, [])
        if not isinstance(tables, list):
            raise ValueError(f"{path}: {kind} must be an array of tables, [[{kind}]]")
        for number, table in enumerate(tables, 1):
            where = f"{path}: [[{kind}]] {number}"
            wrong = sorted(set(table) - set(keys))
            if wrong:
                raise ValueError(f"{where}: unknown key {wrong[0]!r}")
            missing = [key for key in ("name", "region")[:1 if kind == "region" else 2] if key not in table]
            if missing:
                raise ValueError(f"{where}: no {missing[0]}")
            try:
                made.append(Region(**table) if kind == "region" else Alarm(**table))
            except (TypeError, ValueError) as error:
                raise ValueError(f"{where}: {error}") from None
    return regions, alarms
