"""The live view's regions and alarms: what the page is told of them, and what it may change.

The figures a page shows beside a region are the library's, as each frame brought them
(``frame.regions``), sent with the frame; neither the server nor the page measures anything. The
alarms' states follow the source's alarm events, in order; a page may replace a camera's regions
(drawn, moved or deleted there) and acknowledge an alarm, through the camera's own calls.
"""

from __future__ import annotations

import math
import threading
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from ._errors import CalderixError, ClosedError
from ._regions import Alarm, Region

#: The shapes a region may have, as the command line, the file and the page name them.
SHAPES = ("box", "spot", "line", "polygon")
_STATISTICS = ("min", "max", "mean")
_CONDITIONS = ("above", "below", "rise")


def _number(value: float) -> Optional[float]:
    """A number as JSON can hold it: NaN (no pixel that is a number) as null."""
    return None if math.isnan(value) else value


def figures_of(frame) -> Dict[str, dict]:
    """Each region's statistics in ``frame`` as the library gave them, by name, for the page."""
    return {name: {"min": _number(s.min), "max": _number(s.max), "mean": _number(s.mean), "pixels": s.pixels,
                   "nan_pixels": s.nan_pixels, "min_position": s.min_position, "max_position": s.max_position,
                   "outside": s.outside}
            for name, s in getattr(frame, "regions", {}).items()}


def _definition(region: Region) -> dict:
    return {"name": region.name, "sensor": region.sensor, "kind": region.kind, "values": list(region.values)}


def region_from(kind: str, name: str, sensor: str, values: Sequence[float]) -> Region:
    """A Region of ``kind`` from its numbers, flat, as the command line and the page give them."""
    if kind not in SHAPES:
        raise ValueError(f"region {name!r}: a shape is one of {', '.join(SHAPES)}, not {kind!r}")
    wanted = {"box": 4, "spot": 2, "line": 4}.get(kind)
    if wanted is not None and len(values) != wanted:
        raise ValueError(f"region {name!r}: a {kind} has {wanted} numbers, not {len(values)}")
    if kind == "polygon" and (len(values) % 2 or len(values) < 6):
        raise ValueError(f"region {name!r}: a polygon has three corners or more, an x and a y each, "
                         f"not {len(values)} numbers")
    shape = values if kind in ("box", "spot") else list(zip(values[0::2], values[1::2]))
    return Region(name, sensor, **{kind: shape})


class Desk:
    """A view's regions and alarms: the definitions and rules, the alarms' states as their events
    left them, and the changes pages ask for. ``take_events`` is the only way the view takes the
    source's events, so that a change of the rules falls between two of its batches."""

    def __init__(self, source) -> None:
        self.source = source
        self.editable = callable(getattr(source, "set_regions", None))
        self.version = 0
        self._lock = threading.Lock()
        self._regions: List[Region] = list(getattr(source, "regions", None) or [])
        self._alarms: List[Alarm] = list(getattr(source, "alarms", None) or [])
        self._states: Dict[str, dict] = {}
        self._reset_states()
        # Events taken while the regions changed, for the view's next batch.
        self._kept: list = []

    def _reset_states(self) -> None:
        self._states = {alarm.name: {"state": "normal", "value": None, "camera_time_us": 0, "frame": 0}
                        for alarm in self._alarms}

    def _follow(self, events: Iterable) -> None:
        for event in events:
            if event.kind == "alarm":
                self._states[event.text] = {"state": event.state, "value": _number(event.value),
                                            "camera_time_us": event.camera_time_us, "frame": event.frame}

    def take_events(self) -> list:
        """The source's events since the last call, their alarms' transitions followed."""
        with self._lock:
            kept, self._kept = self._kept, []  # followed already, or of rules gone
            fresh = self.source.events()
            self._follow(fresh)
            return kept + fresh

    def status(self) -> dict:
        """What the page shows: the regions' definitions, the alarms with their rules and states
        (in the rules' order), and whether the page may change them."""
        with self._lock:
            rules = {alarm.name: alarm for alarm in self._alarms}
            alarms = []
            for name, state in self._states.items():
                rule = rules.get(name)
                entry = {"name": name, **state}
                if rule is not None:
                    entry.update(region=rule.region, statistic=rule.statistic, condition=rule.condition,
                                 limit=rule.limit, window=rule.window, delay=rule.delay, hysteresis=rule.hysteresis)
                alarms.append(entry)
            return {"regions": [_definition(region) for region in self._regions], "alarms": alarms,
                    "regions_version": self.version, "regions_editable": self.editable}

    def change(self, asked: dict) -> Tuple[int, dict]:
        """Replaces the regions with those a page sent (``{"version": N, "regions": [{name, sensor,
        kind, values}, ...]}``, N the version it last saw); the alarm rules whose regions remain
        stay. An HTTP status and the answer."""
        if not self.editable:
            return 409, {"error": "only a camera's regions change: a recording's were measured as it was made"}
        try:
            given = asked["regions"]
            regions = [region_from(str(r["kind"]), str(r["name"]), str(r["sensor"]), r["values"]) for r in given]
            version = int(asked["version"])
        except (KeyError, TypeError, ValueError) as error:
            return 400, {"error": f"not regions as the page sends them: {error}"}
        with self._lock:
            if version != self.version:
                return 409, {"error": "another page changed the regions meanwhile", "regions_version": self.version}
            names = {region.name for region in regions}
            alarms = [alarm for alarm in self._alarms if alarm.region in names]
            # The events of the old rules first, named by them; then every alarm starts normal.
            early = self.source.events()
            self._follow(early)
            self._kept += early
            try:
                self.source.set_regions(regions, alarms)
            except (ValueError, TypeError) as error:
                return 400, {"error": str(error)}
            except ClosedError as error:
                return 409, {"error": str(error)}
            except CalderixError as error:
                return 500, {"error": str(error)}
            self._kept += self.source.events()  # the old rules' last, which the new states replace
            self._regions, self._alarms = regions, alarms
            self._reset_states()
            self.version += 1
        return 200, {"regions_version": self.version}

    def acknowledge(self, asked: dict) -> Tuple[int, dict]:
        """A person acknowledges the alarm ``asked["alarm"]``; its new state comes as its event."""
        acknowledge = getattr(self.source, "acknowledge", None)
        if not callable(acknowledge):
            return 409, {"error": "only a camera's alarms are acknowledged"}
        name = asked.get("alarm") if isinstance(asked, dict) else None
        if not isinstance(name, str):
            return 400, {"error": "name the alarm to acknowledge"}
        try:
            done = acknowledge(name)
        except KeyError:
            return 404, {"error": f"no alarm named {name!r}"}
        except ClosedError as error:
            return 409, {"error": str(error)}
        if not done:
            return 409, {"error": f"the alarm {name!r} waits for no acknowledgement"}
        return 200, {"acknowledged": name}


# The command line's and the file's regions and alarm rules: the forms calderix record takes
# (its parsers, as they are on the recording's side, so that both commands read them alike).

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
        if len(values) < 6 or len(values) % 2:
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
