"""The live view's regions and alarms: what the page is told of them, and what it may change.

The figures a page shows beside a region are the library's, as each frame brought them
(``frame.regions``), sent with the frame; neither the server nor the page measures anything. The
alarms' states follow the source's alarm events, in order; a page may replace a camera's regions
(drawn, moved or deleted there) and acknowledge an alarm, through the camera's own calls.
"""

from __future__ import annotations

import json
import math
import threading
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from ._errors import CalderixError, ClosedError
from ._regions import Alarm, Region

#: The shapes a region may have, as the command line, the file and the page name them.
SHAPES = ("box", "spot", "line", "polygon")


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
        # The JSON of status(), until what it shows changes (under _lock).
        self._text: Optional[str] = None
        self._reset_states()
        # Events taken while the regions changed, for the view's next batch.
        self._kept: list = []

    def _reset_states(self) -> None:
        self._states = {alarm.name: {"state": "normal", "value": None, "camera_time_us": 0, "frame": 0}
                        for alarm in self._alarms}
        self._text = None

    def _follow(self, events: Iterable) -> None:
        for event in events:
            if event.kind == "alarm":
                self._states[event.text] = {"state": event.state, "value": _number(event.value),
                                            "camera_time_us": event.camera_time_us, "frame": event.frame}
                self._text = None

    def take_events(self) -> list:
        """The source's events since the last call, their alarms' transitions followed."""
        with self._lock:
            kept, self._kept = self._kept, []  # followed already, or of rules gone
            fresh = self.source.events()
            self._follow(fresh)
            return kept + fresh

    def status_text(self) -> str:
        """The JSON of :meth:`status`, the same string until what it shows changes."""
        with self._lock:
            if self._text is None:
                self._text = json.dumps(self._status())
            return self._text

    def status(self) -> dict:
        """What the page shows: the regions' definitions, the alarms with their rules and states
        (in the rules' order), and whether the page may change them."""
        with self._lock:
            return self._status()

    def _status(self) -> dict:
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
            self.version += 1
            self._reset_states()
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
