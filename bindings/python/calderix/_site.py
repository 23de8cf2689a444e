"""A site file: the broker, the cameras, their regions and alarm rules, read from TOML into plain
records. Every error is a :class:`SiteError` whose message names the file and the key."""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

#: Names the monitor's own topics take under a camera's: no region may have one.
RESERVED_NAMES = ("status", "alarm", "health")
STATISTICS = ("min", "max", "mean")
SHAPES = ("spot", "box", "polygon", "line")
SENSORS = ("left", "right")


class SiteError(ValueError):
    """The site file cannot be used: the message says where and why."""


@dataclass(frozen=True)
class RegionRule:
    name: str
    sensor: str
    shape: str  # one of SHAPES
    points: Tuple[float, ...]  # spot: x, y; box: x, y, width, height; polygon and line: x0, y0, x1, y1, ...


@dataclass(frozen=True)
class AlarmRule:
    name: str
    region: str
    statistic: str
    above: Optional[float] = None
    below: Optional[float] = None
    rise: Optional[float] = None
    window: Optional[float] = None
    delay: float = 0.0
    hysteresis: float = 0.0


@dataclass(frozen=True)
class CameraSite:
    name: str
    host: str
    user: str
    password: str = field(repr=False)
    regions: Tuple[RegionRule, ...] = ()
    alarms: Tuple[AlarmRule, ...] = ()
    unit: Optional[str] = None
    watchdog: float = 5.0
    queue_size: int = 8


@dataclass(frozen=True)
class Broker:
    host: str = "127.0.0.1"
    port: int = 1883
    topic: str = "calderix"
    user: Optional[str] = None
    password: Optional[str] = field(default=None, repr=False)
    keepalive: float = 10.0
    queue: int = 10000
    client_id: Optional[str] = None


@dataclass(frozen=True)
class Site:
    broker: Broker
    cameras: Tuple[CameraSite, ...]
    publish_every: float = 1.0
    page_address: str = "127.0.0.1"
    page_port: int = 0


_TOPIC_NAME = re.compile(r"[^/+#\x00]+")


class _Table:
    """One TOML table as it is read: each key taken once, the rest refused by name."""

    def __init__(self, data: Any, where: str, file: str) -> None:
        self.where = where
        self.file = file
        if not isinstance(data, dict):
            raise self.error(f"must be a table, not {_kind(data)}")
        self.data: Dict[str, Any] = data
        self.taken = set()

    def error(self, text: str) -> SiteError:
        return SiteError(f"{self.file}: {self.where}{text}")

    def get(self, key: str, kind: str, default: Any = None, required: bool = False) -> Any:
        self.taken.add(key)
        if key not in self.data:
            if required:
                raise self.error(f"{key} is missing")
            return default
        value = self.data[key]
        if kind == "text":
            if not isinstance(value, str):
                raise self.error(f"{key} must be a text, not {_kind(value)}")
        elif kind == "number":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise self.error(f"{key} must be a number, not {_shown(value)}")
            value = float(value)
        elif kind == "whole":
            if isinstance(value, bool) or not isinstance(value, int):
                raise self.error(f"{key} must be a whole number, not {_shown(value)}")
        return value

    def name(self, key: str = "name") -> str:
        value = self.get(key, "text", required=True)
        if not _TOPIC_NAME.fullmatch(value):
            raise self.error(f"{key} {value!r} cannot be a topic's level: it needs a character and none of / + #")
        return value

    def done(self) -> None:
        unknown = [key for key in self.data if key not in self.taken]
        if unknown:
            raise self.error(f"unknown key {unknown[0]}")


def _kind(value: Any) -> str:
    return {bool: "true or false", int: "a whole number", float: "a number", str: "a text", list: "an array",
            dict: "a table"}.get(type(value), type(value).__name__)


def _shown(value: Any) -> str:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return repr(value)
    return _kind(value)


def _secret(table: _Table, what: str, environment: Mapping[str, str], folder: Path) -> Optional[str]:
    """The password a table names (password_env or password_file), never one written in it."""
    table.taken.add("password")
    if "password" in table.data:
        raise table.error(f"password does not belong in the site file: name the environment variable "
                          f"(password_env) or the file (password_file) that holds {what}")
    variable = table.get("password_env", "text")
    path = table.get("password_file", "text")
    if variable is not None and path is not None:
        raise table.error("password_env and password_file: give one of them, not both")
    if variable is not None:
        found = environment.get(variable)
        if found is None:
            raise table.error(f"password_env: the environment has no {variable}")
        return found
    if path is not None:
        file = folder / path
        try:
            text = file.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as error:
            why = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            raise table.error(f"password_file: cannot read {file}: {why}") from None
        # A file written by an editor or echo ends with a line end that is no part of the password.
        return text[:-2] if text.endswith("\r\n") else text[:-1] if text.endswith("\n") else text
    return None


def _points(table: _Table, shape: str) -> Tuple[float, ...]:
    value = table.data[shape]

    def numbers(item: Any, count: int, what: str) -> List[float]:
        if (not isinstance(item, list) or len(item) != count
                or any(isinstance(n, bool) or not isinstance(n, (int, float)) for n in item)):
            raise table.error(f"{shape} must be {what}")
        if not all(math.isfinite(n) for n in item):
            raise table.error(f"{shape} must be finite numbers")
        return [float(n) for n in item]

    if shape == "spot":
        return tuple(numbers(value, 2, "[x, y]"))
    if shape == "box":
        x, y, width, height = numbers(value, 4, "[x, y, width, height]")
        if width <= 0 or height <= 0:
            raise table.error("box must have a width and a height above 0")
        return x, y, width, height
    least, what = (3, "[[x, y], [x, y], [x, y], ...]") if shape == "polygon" else (2, "[[x, y], [x, y]]")
    if not isinstance(value, list) or len(value) < least or (shape == "line" and len(value) != 2):
        raise table.error(f"{shape} must be {what}")
    return tuple(n for point in value for n in numbers(point, 2, what))


def _region(data: Any, camera: str, number: int, file: str) -> RegionRule:
    table = _Table(data, f"{camera}region {number}: ", file)
    name = table.name()
    table.where = f"{camera}region {name!r}: "
    if name in RESERVED_NAMES:
        raise table.error(f"name {name!r} is the monitor's own topic: choose another")
    sensor = table.get("sensor", "text", "left")
    if sensor not in SENSORS:
        raise table.error(f"sensor must be left or right, not {sensor!r}")
    given = [shape for shape in SHAPES if shape in table.data]
    table.taken.update(SHAPES)
    if len(given) != 1:
        raise table.error(f"give one shape of spot, box, polygon and line, not {len(given)}"
                          + (f" ({', '.join(given)})" if given else ""))
    points = _points(table, given[0])
    table.done()
    return RegionRule(name, sensor, given[0], points)


def _alarm(data: Any, camera: str, number: int, file: str, regions: Tuple[RegionRule, ...]) -> AlarmRule:
    table = _Table(data, f"{camera}alarm {number}: ", file)
    name = table.name()
    table.where = f"{camera}alarm {name!r}: "
    region = table.get("region", "text", required=True)
    if region not in [r.name for r in regions]:
        known = ", ".join(r.name for r in regions) or "it has none"
        raise table.error(f"region {region!r} is not one of the camera's regions ({known})")
    statistic = table.get("statistic", "text", "max")
    if statistic not in STATISTICS:
        raise table.error(f"statistic must be min, max or mean, not {statistic!r}")
    above, below, rise = (table.get(key, "number") for key in ("above", "below", "rise"))
    given = [key for key, value in (("above", above), ("below", below), ("rise", rise)) if value is not None]
    if len(given) != 1:
        raise table.error(f"give one condition of above, below and rise, not {len(given)}"
                          + (f" ({', '.join(given)})" if given else ""))
    window = table.get("window", "number")
    if rise is not None and window is None:
        raise table.error("rise needs a window (seconds over which the rise is measured)")
    if rise is None and window is not None:
        raise table.error("window belongs only to a rise")
    if window is not None and window <= 0:
        raise table.error(f"window must be above 0 seconds, not {window!r}")
    delay = table.get("delay", "number", 0.0)
    hysteresis = table.get("hysteresis", "number", 0.0)
    for key, value in (("delay", delay), ("hysteresis", hysteresis)):
        if value < 0:
            raise table.error(f"{key} must not be negative, not {value!r}")
    table.done()
    return AlarmRule(name, region, statistic, above, below, rise, window, delay, hysteresis)


def _list(table: _Table, key: str, header: str) -> List[Any]:
    value = table.get(key, "list", [])
    if not isinstance(value, list):
        raise table.error(f"{key} must be an array of tables ([[{header}]]), not {_kind(value)}")
    return value


def _camera(data: Any, index: int, file: str, environment: Mapping[str, str], folder: Path) -> CameraSite:
    table = _Table(data, f"camera {index}: ", file)
    name = table.name()
    table.where = f"camera {name!r}: "
    host = table.get("host", "text", required=True)
    user = table.get("user", "text", required=True)
    password = _secret(table, "the camera's password", environment, folder)
    if password is None:
        raise table.error("no password: name the environment variable (password_env) or the file (password_file) "
                          "that holds it")
    unit = table.get("unit", "text")
    watchdog = table.get("watchdog", "number", 5.0)
    if watchdog <= 0:
        raise table.error(f"watchdog must be above 0 seconds, not {watchdog!r}")
    queue_size = table.get("queue_size", "whole", 8)
    if not 1 <= queue_size <= 0xFFFFFFFF:
        raise table.error(f"queue_size must be from 1 to 4294967295, not {queue_size}")
    regions: List[RegionRule] = []
    for number, item in enumerate(_list(table, "region", "camera.region"), 1):
        region = _region(item, table.where, number, file)
        if region.name in [r.name for r in regions]:
            raise table.error(f"region {region.name!r} is named twice")
        regions.append(region)
    alarms: List[AlarmRule] = []
    for number, item in enumerate(_list(table, "alarm", "camera.alarm"), 1):
        alarm = _alarm(item, table.where, number, file, tuple(regions))
        if alarm.name in [a.name for a in alarms]:
            raise table.error(f"alarm {alarm.name!r} is named twice")
        alarms.append(alarm)
    table.done()
    return CameraSite(name, host, user, password, tuple(regions), tuple(alarms), unit, watchdog, queue_size)


def _broker(data: Any, file: str, environment: Mapping[str, str], folder: Path) -> Broker:
    table = _Table(data, "broker: ", file)
    host = table.get("host", "text", "127.0.0.1")
    port = table.get("port", "whole", 1883)
    if not 1 <= port <= 65535:
        raise table.error(f"port must be from 1 to 65535, not {port}")
    topic = table.get("topic", "text", "calderix")
    if not all(_TOPIC_NAME.fullmatch(level) for level in topic.split("/")):
        raise table.error(f"topic {topic!r} must be levels of at least a character each, without + or #, "
                          f"between single slashes")
    user = table.get("user", "text")
    password = _secret(table, "the broker's password", environment, folder)
    keepalive = table.get("keepalive", "whole", 10)
    if not 1 <= keepalive <= 65535:
        raise table.error(f"keepalive must be from 1 to 65535 seconds, not {keepalive}")
    queue = table.get("queue", "whole", 10000)
    if queue < 1:
        raise table.error(f"queue must be at least 1 message, not {queue}")
    client_id = table.get("client_id", "text")
    table.done()
    return Broker(host, port, topic, user, password, float(keepalive), queue, client_id)


def parse_site(text: str, file: str = "site.toml", environment: Optional[Mapping[str, str]] = None,
               folder: Union[str, os.PathLike, None] = None) -> Site:
    """The site that TOML text describes; ``file`` names it in messages, ``folder`` is where a
    relative password_file is found (the site file's folder)."""
    import tomllib

    environment = os.environ if environment is None else environment
    folder = Path(folder) if folder is not None else Path(".")
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise SiteError(f"{file}: not TOML: {error}") from None
    top = _Table(data, "", file)
    broker = _broker(top.get("broker", "table", {}), file, environment, folder)
    monitor = _Table(top.get("monitor", "table", {}), "monitor: ", file)
    publish_every = monitor.get("publish_every", "number", 1.0)
    if publish_every <= 0:
        raise monitor.error(f"publish_every must be above 0 seconds, not {publish_every!r}")
    page_address = monitor.get("page_address", "text", "127.0.0.1")
    page_port = monitor.get("page_port", "whole", 0)
    if not 0 <= page_port <= 65535:
        raise monitor.error(f"page_port must be from 0 (a free one) to 65535, not {page_port}")
    monitor.done()
    items = _list(top, "camera", "camera")
    if not items:
        raise top.error("no camera: name at least one in a [[camera]] table")
    cameras: List[CameraSite] = []
    for index, item in enumerate(items, 1):
        camera = _camera(item, index, file, environment, folder)
        if camera.name in [c.name for c in cameras]:
            raise SiteError(f"{file}: camera {camera.name!r} is named twice")
        cameras.append(camera)
    top.done()
    return Site(broker, tuple(cameras), publish_every, page_address, page_port)


def read_site(path: Union[str, os.PathLike], environment: Optional[Mapping[str, str]] = None) -> Site:
    """The site file at ``path``."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        why = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise SiteError(f"{path}: cannot read it: {why}") from None
    return parse_site(text, str(path), environment, path.parent)
