"""The site monitor: each camera of a site file read by a thread of its own, its regions'
statistics published at a set rate, its alarm transitions at once, its status kept on the broker.

A camera's worker reads frames and events from a *source*: a :class:`calderix.Camera` in the
monitor (supervised, with the site's regions and alarms), anything with the same ``read``,
``events`` and ``close`` in tests. Each camera has a connection to the broker of its own, so that
the broker's last will of that connection is its status topic's ``offline``.

Events and frames come from the library by two queues, events ahead. The worker puts them back in
the order they happened: an event carries the number of the frame it came after (frames count
from 1 on each connection of a supervised camera, so the connection counts too), and it is
published once that frame has been read, or as soon as no frame waits.
"""

from __future__ import annotations

import datetime
import json
import math
import os
import socket
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from ._errors import AuthenticationError, CalderixError, ClosedError, ConnectionFailedError, TimeoutError
from ._mqtt import Message, Publisher
from ._site import CameraSite, Site

# How long a read waits before the worker looks at the events that came without a frame.
_READ_SECONDS = 0.25
# The least time between two looks at a camera's events while frames come.
_EVENTS_SECONDS = 0.04
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)

ONLINE, OFFLINE = b"online", b"offline"


def topics(root: str, camera: str) -> Dict[str, str]:
    """A camera's topics: its status, its health, and the prefixes of its regions and alarms."""
    return {"status": f"{root}/{camera}/status", "health": f"{root}/{camera}/health",
            "region": f"{root}/{camera}/", "alarm": f"{root}/{camera}/alarm/"}


def _number(value: Any) -> Optional[float]:
    """A map's float32 value as JSON writes it: its shortest decimal (21.4, not 21.399999618530273),
    None for NaN."""
    if not math.isfinite(value):
        return None
    import numpy as np
    return float(repr(np.float32(value)))


def _time(camera_time_us: int) -> str:
    stamp = _EPOCH + datetime.timedelta(microseconds=int(camera_time_us))
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def payload(value: Dict[str, Any]) -> bytes:
    return json.dumps(value, separators=(",", ":"), allow_nan=False).encode("utf-8")


def _position(value: Any) -> Optional[List[int]]:
    return None if value is None else [int(value[0]), int(value[1])]


class CameraWorker:
    """One camera of the site: reads its source, publishes through its publisher."""

    def __init__(self, camera: CameraSite, source, publisher: Publisher, root: str, publish_every: float) -> None:
        self.camera = camera
        self.source = source
        self.publisher = publisher
        self.topics = topics(root, camera.name)
        self.period_us = int(round(publish_every * 1e6))
        self.unit = camera.unit or ("degC" if getattr(source, "simulated", False) else "unknown")
        self.lock = threading.Lock()
        self.state = "connecting"  # online, offline, failed, stopped
        self.reason = ""
        self.frames = 0
        self.measurements = 0  # messages of region statistics
        self.transitions = 0  # alarm messages
        self.last_frame: Optional[Tuple[int, int]] = None  # (connection, number)
        self.latest: Dict[str, Dict[str, Any]] = {}  # region name -> the last statistics published
        self.alarms: Dict[str, Dict[str, Any]] = {}  # alarm name -> its last transition
        self._last_transitions: Dict[str, Message] = {}  # alarm name -> the message of it
        self._rules = {alarm.name: alarm for alarm in camera.alarms}
        self._next_due: Optional[int] = None
        self._last_time: Optional[int] = None
        self._pending: List[Tuple[Tuple[int, int], Any]] = []
        self._event_connection = 1
        self._events_due = 0.0
        self.events_every = _EVENTS_SECONDS  # seconds
        self._stopping = False
        self._thread: Optional[threading.Thread] = None

    # Publishing.

    def status_message(self) -> Message:
        return Message(self.topics["status"], ONLINE if self.state == "online" else OFFLINE, 1, True)

    def restated(self) -> List[Message]:
        """What each connection to the broker says first: the status (the broker may hold the last
        will's offline), then each alarm's last transition again, retained, for a broker that came
        back without its store; but not one still to be sent, which would come ahead of those
        before it."""
        with self.lock:
            last = list(self._last_transitions.values())
        return [self.status_message()] + [m for m in last if not self.publisher.holds(m)]

    def _set_state(self, state: str, reason: str = "") -> None:
        was_online = self.state == "online"
        with self.lock:
            self.state, self.reason = state, reason
        if was_online != (state == "online"):
            self.publisher.publish(self.status_message())

    def _measure(self, frame) -> None:
        regions = getattr(frame, "regions", None) or {}
        connection = getattr(frame, "connection", 1)
        rules = {region.name: region for region in self.camera.regions}
        for name, rule in rules.items():
            found = regions.get(name)
            if found is None:
                continue
            value = {"camera": self.camera.name, "region": name, "sensor": rule.sensor,
                     "min": _number(found.min), "max": _number(found.max), "mean": _number(found.mean),
                     "unit": self.unit, "pixels": int(found.pixels), "nan_pixels": int(found.nan_pixels),
                     "min_position": _position(found.min_position), "max_position": _position(found.max_position),
                     "outside": bool(found.outside), "frame": frame.number, "connection": connection,
                     "camera_time_us": frame.camera_time_us, "camera_time": _time(frame.camera_time_us)}
            self.publisher.publish(Message(self.topics["region"] + name, payload(value)))
            with self.lock:
                self.latest[name] = value
                self.measurements += 1
        health = {"camera": self.camera.name, "frames": self.frames, "dropped_frames": int(getattr(
            self.source, "dropped", 0)), "lost_messages": self.publisher.lost, "frame": frame.number,
            "connection": connection}
        self.publisher.publish(Message(self.topics["health"], payload(health)))

    def _due(self, camera_time_us: int) -> bool:
        """Whether a frame of this time starts the next period. The camera's clock sets the rate:
        the same frames give the same measurements however busy the machine is."""
        if self._next_due is None or (self._last_time is not None and camera_time_us < self._last_time):
            self._next_due = camera_time_us  # the first frame, or a camera whose clock went back
        self._last_time = camera_time_us
        if camera_time_us < self._next_due:
            return False
        self._next_due += self.period_us
        if self._next_due <= camera_time_us:
            self._next_due = camera_time_us + self.period_us  # frames missed for a period or more
        return True

    def _alarm(self, event, connection: int) -> None:
        rule = self._rules.get(event.text)
        value = {"camera": self.camera.name, "alarm": event.text,
                 "region": rule.region if rule else None, "statistic": rule.statistic if rule else None,
                 "state": event.state, "value": _number(event.value), "unit": self.unit, "frame": event.frame,
                 "connection": connection, "camera_time_us": event.camera_time_us,
                 "camera_time": _time(event.camera_time_us)}
        sent = Message(self.topics["alarm"] + event.text, payload(value), 1, True)
        self.publisher.publish(sent)
        with self.lock:
            self.alarms[event.text] = value
            self._last_transitions[event.text] = sent
            self.transitions += 1

    def _event(self, event, connection: int) -> None:
        if event.kind == "alarm":
            self._alarm(event, connection)
        elif event.kind == "disconnected":
            self._set_state("offline", f"disconnected: {event.text}")
        elif event.kind == "reconnecting":
            self._set_state("offline", f"reconnecting: {event.text}")

    # Putting events in their place among the frames.

    def _take_events(self) -> None:
        for event in self.source.events():
            if event.kind == "reconnected":
                self._event_connection = event.number
                key = (event.number, 0)
            elif event.kind == "disconnected":
                key = (event.number, event.frame)
            else:
                key = (self._event_connection, event.frame)
            self._pending.append((key, event))

    def _release(self, before: Optional[Tuple[int, int]], inclusive: bool = False) -> None:
        """Publishes, in order, the events that came before the frame ``before`` (or with it, when
        ``inclusive``); every event with None."""
        pending = self._pending
        count = 0
        for key, _ in pending:
            if before is not None and (key > before or (key == before and not inclusive)):
                break
            count += 1
        for key, event in pending[:count]:
            self._event(event, key[0])
        del pending[:count]

    # The thread.

    def start(self) -> "CameraWorker":
        self._thread = threading.Thread(target=self._run, name=f"calderix-monitor-{self.camera.name}", daemon=True)
        self._thread.start()
        return self

    def _run(self) -> None:
        try:
            self._loop()
        except Exception as error:  # noqa: BLE001 - the page and the summary say it, not a silent thread
            self._set_state("failed", f"{type(error).__name__}: {error}")

    def _loop(self) -> None:
        source = self.source
        while not self._stopping:
            try:
                # Borrowed, not copied: the monitor needs the frame's statistics, never its pixels.
                frame = source.read(timeout=_READ_SECONDS, copy=False)
            except TimeoutError:
                # No frame waits: every event that came is due.
                self._take_events()
                self._release(None)
                continue
            except ClosedError:
                break
            except (AuthenticationError, ConnectionFailedError) as error:
                self._take_events()
                self._release(None)
                self._set_state("failed", str(error))
                return
            except CalderixError as error:
                self._set_state("failed", str(error))
                return
            frame.release()
            self.frames += 1
            at = (getattr(frame, "connection", 1), frame.number)
            measured = self._due(frame.camera_time_us)
            now = time.monotonic()
            if measured or now >= self._events_due or (self.last_frame and self.last_frame[0] != at[0]):
                # At most once a frame's time, and before each measurement and a new connection's
                # first frame: a worker catching up reads frames faster than that, and asking costs
                # as much as reading a frame.
                self._events_due = now + self.events_every
                self._take_events()
            self._release(at)
            with self.lock:
                self.last_frame = at
            if self.state != "online":
                self._set_state("online")
            if measured:
                self._measure(frame)
            self._release(at, inclusive=True)
        self._take_events()
        self._release(None)

    def stop(self) -> None:
        """Stops reading (the source is closed) and waits for the thread."""
        self._stopping = True
        try:
            self.source.close()
        finally:
            if self._thread is not None:
                self._thread.join()
        with self.lock:
            if self.state != "failed":
                self.state, self.reason = "stopped", ""

    def snapshot(self) -> Dict[str, Any]:
        """What the page shows of the camera."""
        with self.lock:
            return {"name": self.camera.name, "host": self.camera.host, "state": self.state, "reason": self.reason,
                    "frames": self.frames, "last_frame": list(self.last_frame) if self.last_frame else None,
                    "dropped_frames": int(getattr(self.source, "dropped", 0)),
                    "broker": "connected" if self.publisher.connected else self.publisher.reason,
                    "lost_messages": self.publisher.lost, "waiting_messages": self.publisher.waiting(),
                    "regions": dict(self.latest), "alarms": dict(self.alarms)}

    def summary(self) -> str:
        with self.lock:
            unsent = self.publisher.waiting()
            return (f"{self.camera.name}: {self.frames} frames, {self.measurements} measurements and "
                    f"{self.transitions} alarm transitions published, {self.publisher.lost} messages lost, "
                    f"{unsent} unsent" + (f" ({self.reason})" if self.state == "failed" else ""))


def camera_source(camera: CameraSite, library: Optional[str] = None):
    """The supervised :class:`calderix.Camera` a site's camera names, with its regions and alarms."""
    from . import _camera
    import calderix

    def coordinates(values):
        return [int(v) if float(v).is_integer() else v for v in values]

    regions = []
    for rule in camera.regions:
        points = coordinates(rule.points)
        pairs = [tuple(points[i:i + 2]) for i in range(0, len(points), 2)]
        shape = {"spot": tuple(points), "box": tuple(points), "polygon": pairs, "line": pairs}[rule.shape]
        regions.append(calderix.Region(rule.name, rule.sensor, **{rule.shape: shape}))
    alarms = [calderix.Alarm(a.name, a.region, a.statistic, above=a.above, below=a.below, rise=a.rise,
                             window=a.window, delay=a.delay, hysteresis=a.hysteresis) for a in camera.alarms]
    return _camera.Camera(camera.host, camera.user, camera.password, library=library, queue_size=camera.queue_size,
                          supervise=True, watchdog=camera.watchdog, regions=regions, alarms=alarms)


class Monitor:
    """A site's cameras on its broker: :meth:`start`, then :meth:`stop`.

    ``sources(camera)`` makes each camera's source (default: :func:`camera_source`).
    """

    def __init__(self, site: Site, *, sources: Optional[Callable[[CameraSite], Any]] = None,
                 publish_every: Optional[float] = None, library: Optional[str] = None,
                 reconnect_max: float = 5.0) -> None:
        self.site = site
        self.publish_every = publish_every or site.publish_every
        make = sources or (lambda camera: camera_source(camera, library))
        broker = site.broker
        prefix = broker.client_id or f"calderix-{socket.gethostname()}-{os.getpid()}"
        self.workers: List[CameraWorker] = []
        for camera in site.cameras:
            source = make(camera)
            status = topics(broker.topic, camera.name)["status"]
            holder: Dict[str, CameraWorker] = {}
            publisher = Publisher(broker.host, broker.port, f"{prefix}-{camera.name}",
                                  will=Message(status, OFFLINE, 1, True), capacity=broker.queue,
                                  keepalive=broker.keepalive, user=broker.user, password=broker.password,
                                  reconnect_max=reconnect_max,
                                  on_connect=lambda p, h=holder: p.publish_first(*h["worker"].restated()))
            worker = CameraWorker(camera, source, publisher, broker.topic, self.publish_every)
            holder["worker"] = worker
            self.workers.append(worker)

    def start(self) -> "Monitor":
        for worker in self.workers:
            worker.publisher.start()
        for worker in self.workers:
            worker.start()
        return self

    def stop(self, linger: float = 5.0) -> None:
        """Stops every camera, tells the broker each is offline and waits up to ``linger`` seconds
        for what is queued to go."""
        for worker in self.workers:
            worker.stop()
        farewells = [threading.Thread(target=w.publisher.stop, args=([Message(
            w.topics["status"], OFFLINE, 1, True)], linger)) for w in self.workers]
        for thread in farewells:
            thread.start()
        for thread in farewells:
            thread.join()

    def snapshot(self) -> Dict[str, Any]:
        broker = self.site.broker
        return {"broker": f"{broker.host}:{broker.port}", "topic": broker.topic, "publish_every": self.publish_every,
                "cameras": [worker.snapshot() for worker in self.workers]}

    def __enter__(self) -> "Monitor":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()
