"""The live view: a page on localhost that shows a camera's (or a recording's) frames as they come.

One thread reads the source and keeps only its newest frame. Each page asks for the frame after the
one it has, answered as soon as there is one, or after a while with nothing, so a slow page skips
to the newest frame and the reader never waits for a page: a page costs the camera nothing, open or
closed. The page asks over one WebSocket it keeps (``/frames``), a message a frame, so that a frame
costs the server no HTTP request, and one thread sends to every page, woken once a frame;
``/frame?after=SEQ`` answers the same question over plain HTTP, for scripts. The maps travel as their own float32 bytes and are coloured in the page, which reads
the temperature under the cursor from them.
"""

from __future__ import annotations

import base64
import collections
import datetime
import functools
import hashlib
import inspect
import ipaddress
import itertools
import json
import math
import os
import re
import selectors
import socket
import struct
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union
from urllib.parse import parse_qs, urlsplit

import numpy as np

from ._errors import AuthenticationError, CalderixError, ClosedError, ConnectionFailedError, TimeoutError
from ._frame import SENSORS, Frame
from ._view_regions import Desk, figures_of

_PAGE = Path(__file__).resolve().parent / "view"
_FILES = {"/": ("index.html", "text/html; charset=utf-8"), "/index.html": ("index.html", "text/html; charset=utf-8"),
          "/view.js": ("view.js", "text/javascript; charset=utf-8"), "/view.css": ("view.css", "text/css; charset=utf-8"),
          "/regions.js": ("regions.js", "text/javascript; charset=utf-8"),
          "/regions.css": ("regions.css", "text/css; charset=utf-8")}
# The status's keys: those that change from frame to frame, and the rest (the regions' besides).
_MOMENT = ("frames", "seq", "fps", "rate_frames", "dropped", "age")
_LASTING = ("kind", "name", "simulated", "unit", "state", "reason", "message", "stale", "plays")
# The longest a page's request for a frame waits when none comes, and the most it may ask for.
_WAIT_SECONDS, _MOST_WAIT_SECONDS = 10.0, 30.0
# The socket buffer asked for each page: a frame's answer, video and maps (1.6 MB at 640x480).
_SEND_BUFFER_BYTES = 4 << 20
# The congestion control of a page's connection over loopback, where nothing is lost and nothing
# needs pacing: Reno, which every Linux allows, sends a frame for less of the kernel's time than a
# system's paced default (BBR) does.
_LOOPBACK_CONGESTION = b"reno"
# A snapshot's body: the page's maps and its picture.
_MOST_SNAPSHOT_BYTES = 64 << 20
# A page's regions, or the alarm it acknowledges.
_MOST_REGIONS_BYTES = 1 << 20
# What a WebSocket's handshake proves it with (RFC 6455), and the most a page's message (its ask
# for a frame) may hold.
_WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
_MOST_ASK_BYTES = 4096
# What a page's socket is read in: an ask of the most bytes, with its head, in one read.
_READ_BYTES = 8192
# Whether a socket sends a list of buffers in one call (not on Windows).
_GATHERS = hasattr(socket.socket, "sendmsg")
# A page that takes nothing of its frame for this long is let go.
_STUCK_SECONDS = 60.0


def _padded(header: bytes) -> bytes:
    """The header after its 4-byte length, padded with spaces so that what follows starts at a
    multiple of 4 bytes (a Float32Array's alignment)."""
    return header + b" " * (-(4 + len(header)) % 4)


class _Published:
    """One frame as the reader left it, and its bytes for the pages, made once when first asked."""

    __slots__ = ("seq", "frame", "_bodies", "_lock")

    def __init__(self, seq: int, frame: Frame) -> None:
        self.seq = seq
        self.frame = frame
        self._bodies: Dict[bool, Tuple[List[memoryview], int]] = {}
        self._lock = threading.Lock()

    def body(self, with_video: bool) -> Tuple[List[memoryview], int]:
        """The frame's body as its parts, in order (its header, then views of the frame's own
        arrays: nothing copied), and their length in bytes. Every page that asks is sent these."""
        with self._lock:
            found = self._bodies.get(with_video)
            if found is None:
                found = self._bodies[with_video] = self._encode(with_video)
        return found

    def _encode(self, with_video: bool) -> Tuple[List[memoryview], int]:
        frame = self.frame
        arrays = [None if found is None else np.ascontiguousarray(found, dtype="<f4")
                  for found in (frame.left, frame.right)]
        video = frame.video
        arrays.append(np.ascontiguousarray(video) if with_video and video.ndim == 3 and video.size else None)
        layout = _layout(tuple(None if found is None else found.shape for found in arrays))
        # The header as json.dumps writes it, its layout's part made once for the frames of its shapes.
        header = _padded((
            f'{{"seq": {self.seq}, "number": {frame.number}, "connection": {getattr(frame, "connection", 1)}, '
            f'"camera_time_us": {frame.camera_time_us}, "received": {_json_number(frame.received)}, {layout}, '
            f'"regions": {json.dumps(figures_of(frame)) if getattr(frame, "regions", None) else "{}"}}}'
        ).encode("utf-8"))
        head = struct.pack("<I", len(header)) + header
        parts = [memoryview(head)] + [memoryview(found).cast("B") for found in arrays
                                      if found is not None and found.size]
        return parts, sum(part.nbytes for part in parts)


def _json_number(value) -> str:
    """A number as json.dumps writes it (a float as its repr), without an encoder made for it."""
    return float.__repr__(value) if type(value) is float and math.isfinite(value) else json.dumps(value)


@functools.lru_cache(maxsize=64)
def _layout(shapes: tuple) -> str:
    """The places of a frame's maps and video in its body, as the JSON of the header's "maps" and
    "video", by the shapes of its left and right maps and its video (None: not sent); made once
    for the frames of a source, whose sizes stay."""
    maps = []
    offset = 0
    for name, shape in zip(SENSORS, shapes):
        if shape is not None:
            maps.append({"sensor": name, "width": int(shape[1]), "height": int(shape[0]), "offset": offset})
            offset += 4 * shape[0] * shape[1]
    video = None if shapes[2] is None else \
        {"width": int(shapes[2][1]), "height": int(shapes[2][0]), "offset": offset, "format": "bgra"}
    return json.dumps({"maps": maps, "video": video})[1:-1]


class LiveView:
    """Serves the live view of ``source`` (a :class:`Camera` or a :class:`Recording`) on
    ``http://address:port/`` (port 0: a free one; see :attr:`url`).

    :meth:`start` opens the source and begins; :meth:`close` stops the server and closes the source.
    The page shows the end of the source (a failed connection, a recording's end) with its reason,
    and keeps the last frame. Snapshots from the page go into the folder ``snapshots``.

    A supervised camera (``Camera(supervise=True)``) that loses its connection is shown
    reconnecting, with the attempt and its delay, the last frame greyed out while it is stale,
    and its frames again when it is back, on the same page. With ``wait_for_page=True`` a
    recording plays from when the first page asks for a frame, not from :meth:`start`; a page may
    play it again from its start after its end (:meth:`replay`).
    """

    def __init__(self, source, *, port: int = 0, address: str = "127.0.0.1",
                 snapshots: Union[str, os.PathLike] = ".", unit: Optional[str] = None,
                 name: Optional[str] = None, read_timeout: float = 1.0, wait_for_page: bool = False) -> None:
        self.source = source
        self.snapshots = Path(snapshots)
        self.simulated = bool(source.simulated)
        self.unit = unit or getattr(source, "unit", None) or ("degC" if self.simulated else "unknown")
        self.kind = "recording" if hasattr(source, "attrs") else "camera"
        self.name = name or (str(getattr(source, "path", "")) if self.kind == "recording" else
                             str(getattr(source, "host", "")))
        self._read_timeout = read_timeout
        # A camera lends its frames (read(copy=False)): no allocation and no copy of a frame's size
        # for each read, which would hold the reader up while pages are being sent frames.
        self._lends = "copy" in inspect.signature(source.read).parameters
        self._changed = threading.Condition()
        self._latest: Optional[_Published] = None
        self._state = "connecting"
        self._reason = ""
        self._frames = 0
        # The frames of this play of a recording, and the plays begun.
        self._played = 0
        self._plays = 0
        self._wait_for_page = wait_for_page and self.kind == "recording"
        if self._wait_for_page:
            self._state = "ready"
        # A supervised camera's outage, from its "disconnected" event to its next frame: the
        # connection lost, why, the attempt to connect again and when it is due (monotonic).
        self._outage: Optional[dict] = None
        self._takes_events = callable(getattr(source, "events", None))
        # The regions and alarms: their figures come with each frame, their states with the events.
        self.desk = Desk(source)
        self._since = time.monotonic()
        self._times: "collections.deque[int]" = collections.deque(maxlen=50)
        self._stopping = False
        # For tests: the waits for a frame that pages' requests began (under _changed).
        self._page_waits = 0
        # What the status trailer had that changes rarely, and its JSON (under _changed).
        self._trailer_key: tuple = ((), None)
        self._trailer_rest = ""
        self._reader: Optional[threading.Thread] = None
        # The pages' WebSockets and their sender.
        self.pages = _Pages(self)
        self._server = _Server((address, port), _Handler, self)
        self.port = self._server.server_address[1]
        shown = "127.0.0.1" if address in ("", "0.0.0.0") else address
        self.url = f"http://{shown}:{self.port}/"
        self._serving: Optional[threading.Thread] = None

    # The reader.

    def start(self) -> "LiveView":
        """Starts reading the source (a recording that waits for a page: when one asks) and
        serving the page. Returns the view."""
        if self._serving is None:
            self._serving = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                             name="calderix-view-server", daemon=True)
            if not self._wait_for_page:
                self._begin()
            self._serving.start()
        return self

    def _begin(self) -> None:
        with self._changed:
            self._plays += 1
        self._reader = threading.Thread(target=self._read, name="calderix-view-reader", daemon=True)
        self._reader.start()

    def page_asks(self) -> None:
        """A page asked for a frame: a recording that waits for one begins to play."""
        with self._changed:
            if self._state != "ready" or self._stopping:
                return
            self._state = "connecting"
        self._begin()

    def replay(self) -> bool:
        """Plays the recording again from its first frame, once it has ended; whether it does."""
        with self._changed:
            if self.kind != "recording" or self._state != "ended" or self._stopping:
                return False
            self._state, self._reason = "connecting", ""
            self._played = 0
            self._times.clear()
        if self._reader is not None:
            self._reader.join()  # it returned at the end
        self.source.close()  # the next read opens it again, at its first frame
        self._begin()
        return True

    def _read(self) -> None:
        source = self.source
        while not self._stopping:
            try:
                frame = source.read(timeout=self._read_timeout, copy=False) if self._lends else \
                    source.read(timeout=self._read_timeout)
            except TimeoutError:
                self._take_events()
                with self._changed:
                    if self._outage is None:
                        self._set_state("waiting", "")
                continue
            except AuthenticationError as error:
                self._set_state("failed", f"the camera at {self.name} rejected the login: {error.reason}")
                return
            except ConnectionFailedError as error:
                self._set_state("failed", f"the connection to {self.name} failed: {error.reason} "
                                          f"(result {error.result})")
                return
            except ClosedError as error:
                if not self._stopping:
                    # EndOfRecordingError is also an EOFError.
                    self._set_state("ended", f"the recording ended after its {self._played} frames"
                                    if isinstance(error, EOFError) else f"{self.name} was closed")
                return
            except CalderixError as error:
                self._set_state("failed", str(error))
                return
            except Exception as error:  # noqa: BLE001 - the page says it, instead of a silent thread
                self._set_state("failed", f"{type(error).__name__}: {error}")
                return
            connection = getattr(frame, "connection", 1)
            with self._changed:
                if self._latest is not None and getattr(self._latest.frame, "connection", 1) != connection:
                    self._times.clear()  # a new connection's rate, not one across the outage
                self._frames += 1
                self._played += 1
                self._since = time.monotonic()
                self._times.append(frame.camera_time_us)
                self._latest = _Published(self._frames, frame)
                if self._outage is not None and connection > self._outage["connection"]:
                    self._outage = None
                if self._outage is None:
                    self._state = "streaming"
                    self._reason = ""
                self._changed.notify_all()
            self._take_events()
            # Last, just before the next read lets the interpreter go: the pages' sender, woken,
            # then finds it free instead of waiting for this thread.
            self.pages.wake()

    def _take_events(self) -> None:
        """Follows a supervised camera's outages through its events, in order with its frames: an
        event of a connection older than the newest frame's is over already."""
        if not self._takes_events:
            return
        events = self.desk.take_events()
        if not events:
            return
        now = time.monotonic()
        with self._changed:
            newest = getattr(self._latest.frame, "connection", 1) if self._latest is not None else 0
            for event in events:
                if event.kind == "disconnected" and event.number >= newest:
                    self._outage = {"connection": event.number, "reason": event.text, "attempt": 0, "due": None}
                    self._state, self._reason = "reconnecting", event.text
                elif event.kind == "reconnecting" and self._outage is not None:
                    self._outage["attempt"] = event.number
                    self._outage["due"] = now + getattr(event, "delay", 0.0)
                elif event.kind == "reconnected" and self._outage is not None:
                    self._outage["attempt"], self._outage["due"] = 0, None
                    self._outage["reconnected"] = True
            self._changed.notify_all()

    def _set_state(self, state: str, reason: str) -> None:
        with self._changed:
            self._state, self._reason = state, reason
            self._changed.notify_all()
        self.pages.wake()

    # What the page is told.

    def _rate(self) -> float:
        times = self._times
        if len(times) < 2 or times[-1] <= times[0]:
            return 0.0
        return (len(times) - 1) * 1e6 / (times[-1] - times[0])

    def _message(self) -> str:
        name = self.name
        state = self._state
        if state == "ready":
            return f"The recording {name} plays when a page opens"
        if state == "connecting":
            return f"Opening the recording {name}" if self.kind == "recording" else f"Connecting to {name}"
        if state == "reconnecting":
            outage = self._outage or {}
            reason = outage.get("reason") or "the connection was lost"
            if outage.get("reconnected"):
                return f"Reconnected to {name}, waiting for its first frame (the connection was lost: {reason})"
            attempt, due = outage.get("attempt", 0), outage.get("due")
            if not attempt:
                return f"Reconnecting to {name}: {reason}"
            left = math.ceil(due - time.monotonic()) if due is not None else 0
            when = f", in {left} s" if left > 0 else ""
            return f"Reconnecting to {name} (attempt {attempt}{when}): {reason}"
        if state == "streaming":
            return f"Playing the recording {name}" if self.kind == "recording" else f"Live from {name}"
        if state == "waiting":
            return f"No frame from {name} for {time.monotonic() - self._since:.0f} s"
        if state == "ended":
            return f"Ended: {self._reason}"
        return f"Failed: {self._reason}"

    def _shown(self) -> Tuple[tuple, tuple]:
        """The status's values (under _changed): those that change from frame to frame, in
        _MOMENT's order, and the rest, in _LASTING's."""
        latest = self._latest
        moment = (self._frames, latest.seq if latest else 0, round(self._rate(), 2), len(self._times),
                  int(getattr(self.source, "dropped", 0)),
                  None if latest is None else round(time.monotonic() - self._since, 3))
        lasting = (self.kind, self.name, self.simulated, self.unit, self._state, self._reason, self._message(),
                   latest is not None and self._state in ("waiting", "reconnecting", "failed"), self._plays)
        return moment, lasting

    def status(self) -> dict:
        """What the page shows of the source: state (ready: a recording waiting for a page,
        connecting, streaming, waiting, reconnecting, ended, failed), its message and reason, the
        frames, their rate by the camera's clock and the frames it comes from (those of the
        current connection, the newest 50), the drops, the age of the last frame in seconds, and
        whether that frame is stale (no newer one comes: the camera is silent, reconnecting or
        failed)."""
        with self._changed:
            moment, lasting = self._shown()
            return {**dict(zip(_LASTING, lasting)), **dict(zip(_MOMENT, moment)), **self.desk.status()}

    def status_trailer(self) -> bytes:
        """The status as a frame's answer ends with it: the JSON of :meth:`status`, then that
        JSON's length. What changes rarely is written again only when it changed."""
        with self._changed:
            moment, lasting = self._shown()
            regions = self.desk.status_text()
            if lasting != self._trailer_key[0] or regions is not self._trailer_key[1]:
                self._trailer_key = lasting, regions
                self._trailer_rest = f"{json.dumps(dict(zip(_LASTING, lasting)))[1:-1]}, {regions[1:-1]}"
            rest = self._trailer_rest
        frames, seq, fps, rate_frames, dropped, age = moment
        text = (f'{{"frames": {frames}, "seq": {seq}, "fps": {_json_number(fps)}, "rate_frames": {rate_frames}, '
                f'"dropped": {dropped}, "age": {_json_number(age)}, {rest}}}').encode("utf-8")
        return text + struct.pack("<I", len(text))

    def wait_frame(self, after: int, seconds: float) -> Tuple[Optional[_Published], dict]:
        """The newest frame once it is newer than ``after``, or None when none came in ``seconds``
        or the source ended."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while True:
                latest = self._latest
                if latest is not None and latest.seq > after:
                    break
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._stopping or self._state in ("ended", "failed"):
                    latest = None
                    break
                self._page_waits += 1
                self._changed.wait(remaining)
        return latest, self.status()

    # Snapshots.

    def save_snapshot(self, body: bytes) -> Dict[str, str]:
        """Writes the maps and the picture a page sent as one .npz and one .png file in the
        snapshot folder; returns their paths."""
        header, maps, picture = _snapshot_parts(body)
        number = int(header["number"])
        taken = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        stem = f"calderix-{number:06d}-{taken}"
        self.snapshots.mkdir(parents=True, exist_ok=True)
        for suffix in itertools.count():
            base = self.snapshots / (stem + (f"-{suffix}" if suffix else ""))
            if not base.with_suffix(".npz").exists() and not base.with_suffix(".png").exists():
                break
        arrays = dict(maps)
        np.savez(base.with_suffix(".npz"), number=np.int64(number), camera_time_us=np.int64(header["camera_time_us"]),
                 received=np.float64(header["received"]), **arrays)
        base.with_suffix(".png").write_bytes(picture)
        return {"npz": str(base.with_suffix(".npz")), "png": str(base.with_suffix(".png"))}

    # Ending.

    def close(self) -> None:
        """Stops serving and reading, and closes the source."""
        with self._changed:
            self._stopping = True
            self._changed.notify_all()
        if self._serving is not None:
            self._server.shutdown()
        self._server.server_close()
        self._server.close_connections()
        self.pages.close()
        self.source.close()
        if self._reader is not None:
            self._reader.join()
            # A read that began as the source closed may have opened it again.
            self.source.close()

    def __enter__(self) -> "LiveView":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.close()


class _Refused(ValueError):
    """A snapshot that says what it holds, wrongly."""


def _snapshot_parts(body: bytes) -> Tuple[dict, List[Tuple[str, np.ndarray]], bytes]:
    """The header, the maps and the PNG of a snapshot's body, each checked against the others."""
    if len(body) < 4:
        raise ValueError("the snapshot is empty")
    (length,) = struct.unpack_from("<I", body)
    if 4 + length > len(body):
        raise ValueError("the snapshot's header runs past its end")
    try:
        header = json.loads(body[4:4 + length].decode("utf-8"))
        start = 4 + length
        maps = []
        for entry in header["maps"]:
            sensor, width, height, offset = entry["sensor"], int(entry["width"]), int(entry["height"]), \
                int(entry["offset"])
            if sensor not in SENSORS or any(n < 0 for n in (width, height, offset)):
                raise ValueError(f"a map that is no sensor's: {entry}")
            end = start + offset + width * height * 4
            if end > len(body):
                raise _Refused(f"the {sensor} map runs past the snapshot's end")
            data = np.frombuffer(body, dtype="<f4", count=width * height, offset=start + offset)
            maps.append((sensor, data.reshape(height, width).astype(np.float32)))
        png = header["png"]
        png_start, png_length = start + int(png["offset"]), int(png["length"])
        picture = body[png_start:png_start + png_length]
        int(header["number"]), int(header["camera_time_us"]), float(header["received"])
    except _Refused:
        raise
    except (KeyError, TypeError, ValueError, UnicodeDecodeError) as error:
        raise ValueError(f"the snapshot is not one the page makes: {error}") from None
    if len(picture) != png_length or not picture.startswith(b"\x89PNG\r\n\x1a\n"):
        raise ValueError("the snapshot's picture is not a PNG file")
    return header, maps, picture


class _Server(ThreadingHTTPServer):
    # A page's thread ends with its connection, or with the view (close_connections).
    daemon_threads = True

    def __init__(self, address, handler, view: LiveView) -> None:
        self.view = view
        self.connections: "set[socket.socket]" = set()
        self.connections_lock = threading.Lock()
        super().__init__(address, handler)

    def close_connections(self) -> None:
        """Ends the pages' connections, kept open between their requests."""
        with self.connections_lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def _send_all(connection: socket.socket, parts: List[Union[bytes, memoryview]]) -> None:
    """Sends the parts in order, gathered into as few system calls as the socket's buffer allows."""
    views = [memoryview(part).cast("B") for part in parts if len(part)]
    if not hasattr(connection, "sendmsg"):  # Windows
        for view in views:
            connection.sendall(view)
        return
    while views:
        sent = connection.sendmsg(views)
        while views and sent >= len(views[0]):
            sent -= len(views[0])
            views.pop(0)
        if sent:
            views[0] = views[0][sent:]


def _with_status(latest: _Published, with_video: bool, trailer: bytes) -> Tuple[List[memoryview], int]:
    """A frame's answer to a page: the frame's body, then the status in a trailer of its own (it
    changes between frames, see LiveView.status_trailer), the trailer's length last. Its parts and
    their length in bytes."""
    parts, length = latest.body(with_video)
    return parts + [memoryview(trailer)], length + len(trailer)


def _trailer(status: dict) -> bytes:
    """A status as the trailer of a frame's answer: its JSON, then that JSON's length."""
    text = json.dumps(status).encode("utf-8")
    return text + struct.pack("<I", len(text))


def _message_head(opcode: int, length: int) -> bytes:
    """A WebSocket message's head as a server sends it: whole (one frame), unmasked."""
    if length < 126:
        return struct.pack("!BB", 0x80 | opcode, length)
    if length < 1 << 16:
        return struct.pack("!BBH", 0x80 | opcode, 126, length)
    return struct.pack("!BBQ", 0x80 | opcode, 127, length)


class _Closed(Exception):
    """A page's WebSocket ended: the page closed it, went away, or broke the protocol."""


# A page's ask as the page writes it (JavaScript's JSON.stringify of its after and video), read
# without the JSON decoder; any other is JSON's to read.
_PAGE_ASK = re.compile(r'\{"after":(0|[1-9][0-9]{0,14}),"video":(true|false)\}')


def _parsed_ask(text: str) -> Tuple[int, bool, float]:
    """A page's ask, ``{"after": SEQ, "video": true, "wait": SECONDS}`` (each may be left out):
    the frame it has, whether it wants the video, how long it waits for a newer frame."""
    found = _PAGE_ASK.fullmatch(text)
    if found is not None:
        return int(found[1]), found[2] == "true", _WAIT_SECONDS
    asked = json.loads(text)
    wait = float(asked.get("wait", _WAIT_SECONDS))
    if not math.isfinite(wait):
        raise ValueError(wait)
    return int(asked.get("after", 0)), bool(asked.get("video", True)), min(max(wait, 0.0), _MOST_WAIT_SECONDS)


class _Page:
    """A page's WebSocket (RFC 6455) after its handshake, as the pages' sender keeps it, never
    waiting on it: what came of the page's messages, its ask not yet answered, what is still to
    be sent to it."""

    __slots__ = ("socket", "buffer", "received", "message", "ask", "sent", "deadline", "prefetch", "out", "stuck",
                 "reading", "events")

    def __init__(self, connection: socket.socket) -> None:
        self.socket = connection
        self.buffer = memoryview(bytearray(_READ_BYTES))
        self.received = bytearray()
        self.message = bytearray()  # a text message that comes in pieces
        self.ask: Optional[Tuple[int, bool, float]] = None
        # The seq of the last frame sent to the page, and when it is told that none newer came.
        self.sent = 0
        self.deadline: Optional[float] = None
        # Sent a frame, and its next ask not read yet: it is read when a newer frame comes.
        self.prefetch = False
        self.out: List[memoryview] = []
        # Since when what waits to be sent goes nowhere.
        self.stuck: Optional[float] = None
        # Whether its socket is watched for what it sends, and what the selector watches.
        self.reading = True
        self.events = 0

    def take(self) -> None:
        """Reads what the page has sent, up to its next ask. A read that fills less than the
        buffer took all there was: the selector tells of what comes after it."""
        buffer = self.buffer
        while True:
            try:
                got = self.socket.recv_into(buffer)
            except (BlockingIOError, InterruptedError):
                break
            if not got:
                raise _Closed()
            self.received += buffer[:got]
            if got < len(buffer):
                break
        self._parse()

    def _parse(self) -> None:
        data = self.received
        while len(data) >= 2:
            first, second = data[0], data[1]
            opcode, length, start = first & 0x0F, second & 0x7F, 2
            if not second & 0x80:  # a page masks what it sends
                self.close(1002)
            if length == 126:
                if len(data) < 4:
                    return
                (length,), start = struct.unpack_from("!H", data, 2), 4
            elif length == 127:
                if len(data) < 10:
                    return
                (length,), start = struct.unpack_from("!Q", data, 2), 10
            if length + len(self.message) > _MOST_ASK_BYTES:
                self.close(1009)
            if len(data) < start + 4 + length or (opcode in (0x0, 0x1) and self.ask is not None):
                return  # the rest is still to come, or the next ask waits until this one is answered
            mask = int.from_bytes(bytes(data[start:start + 4]) * (length // 4 + 1), "little")
            payload = (int.from_bytes(data[start + 4:start + 4 + length], "little") ^ mask & ((1 << 8 * length) - 1)
                       ).to_bytes(length, "little")
            del data[:start + 4 + length]
            if opcode == 0x8:
                self.close(1000)
            elif opcode == 0x9:
                self.send(0xA, [payload], length)
            elif opcode == 0xA:
                pass
            elif opcode not in (0x0, 0x1) or (opcode == 0x0) != bool(self.message):
                self.close(1003 if opcode == 0x2 else 1002)
            else:
                self.message += payload
                if first & 0x80:
                    try:
                        text = self.message.decode("utf-8")
                    except UnicodeDecodeError:
                        self.close(1007)
                    self.message = bytearray()
                    try:
                        self.ask = _parsed_ask(text)
                    except (AttributeError, TypeError, ValueError):
                        self.close(1003)

    def send(self, opcode: int, parts: List[Union[bytes, memoryview]], length: int) -> None:
        """Queues a message, whole, after what is queued, and sends as much as the socket takes."""
        self.out += [memoryview(part).cast("B") for part in [_message_head(opcode, length)] + parts if len(part)]
        self.flush()

    def send_message(self, parts: List[memoryview]) -> None:
        """Queues a message made for every page (its head among its parts, each a view of bytes,
        none empty), and sends as much as the socket takes."""
        self.out += parts
        self.flush()

    def flush(self) -> None:
        """Sends what is queued as far as the socket's buffer takes it, without waiting."""
        out = self.out
        while out:
            try:
                sent = self.socket.sendmsg(out) if _GATHERS else self.socket.send(out[0])
            except (BlockingIOError, InterruptedError):
                if self.stuck is None:
                    self.stuck = time.monotonic()
                return
            self.stuck = None
            while out and sent >= len(out[0]):
                sent -= len(out.pop(0))
            if sent:
                out[0] = out[0][sent:]
        self.stuck = None

    def close(self, code: int) -> None:
        """Tells the page why it is let go, when nothing else is being sent to it, and ends."""
        if not self.out:
            try:
                self.send(0x8, [struct.pack("!H", code)], 2)
            except OSError:
                pass
        raise _Closed()


class _Wake:
    """What wakes the pages' sender from its wait on the pages' sockets: an eventfd where there is
    one (a counter, the cheapest to set and to clear), else a pair of sockets. Set any number of
    times, it wakes the sender once; cleared, not until it is set again."""

    def __init__(self) -> None:
        if hasattr(os, "eventfd"):
            self._fd = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
            self._sockets = None
        else:
            self._sockets = socket.socketpair()
            for end in self._sockets:
                end.setblocking(False)
            self._fd = self._sockets[0].fileno()

    def fileno(self) -> int:
        return self._fd

    def set(self) -> None:
        try:
            if self._sockets is None:
                os.eventfd_write(self._fd, 1)
            else:
                self._sockets[1].send(b"\0")
        except BlockingIOError:
            pass  # its buffer is full of wakes: one is pending

    def clear(self) -> None:
        try:
            if self._sockets is None:
                os.eventfd_read(self._fd)
            else:
                self._sockets[0].recv(4096)  # what is left (more than 4096 wakes) wakes once more
        except BlockingIOError:
            pass

    def close(self) -> None:
        if self._sockets is None:
            os.close(self._fd)
        else:
            for end in self._sockets:
                end.close()


class _Pages:
    """The pages' WebSockets, served by one thread of their own that never waits on a page: a new
    frame wakes it once, and it sends that frame to every page whose ask it answers, one after the
    other, each in one system call, instead of a thread a page woken for each frame and each ask.

    A page asks for the next frame as soon as it has read the last, so its ask is there by the
    time the next frame is: a page's socket is only read when that frame comes (or its wait is
    over), not as the ask arrives. The wait for a newer frame counts from the last answer."""

    def __init__(self, view: "LiveView") -> None:
        self.view = view
        self._lock = threading.Lock()
        self._joining: List[_Page] = []
        # The pages being served, read by wake() without the lock: a stale count costs one wake
        # for nothing, or a page that joins this moment its answer at the next frame.
        self._served = 0
        self._closing = False
        self._thread: Optional[threading.Thread] = None
        self._selector = selectors.DefaultSelector()
        self._wake = _Wake()
        self._selector.register(self._wake.fileno(), selectors.EVENT_READ)

    def add(self, connection: socket.socket) -> None:
        """Serves the page on this socket (its handshake done) from now on."""
        connection.setblocking(False)
        with self._lock:
            if self._closing:
                connection.close()
                return
            self._joining.append(_Page(connection))
            self._served += 1
            if self._thread is None:
                self._thread = threading.Thread(target=self._serve, name="calderix-view-pages", daemon=True)
                self._thread.start()
        self.wake()

    def wake(self) -> None:
        """A new frame, or the source's end: the sender looks at every page again."""
        if not self._served:
            return  # no page: a frame costs the reader nothing here
        with self._lock:
            if not self._closing:
                self._wake.set()

    def close(self) -> None:
        """Ends every page's socket and the sender; a second close does nothing."""
        with self._lock:
            if self._closing:
                return
            self._closing = True
            thread = self._thread
            self._wake.set()
        if thread is not None:
            thread.join()
        self._selector.close()
        with self._lock:  # no wake() is past its look at _closing
            self._wake.close()

    def _serve(self) -> None:
        pages: List[_Page] = []
        while True:
            with self._lock:
                closing, joining, self._joining = self._closing, self._joining, []
            pages += joining
            if closing:
                for page in pages:
                    self._drop(page)
                return
            for page in self._answer(pages):
                self._drop(page)
                pages.remove(page)
            now = time.monotonic()
            due = [page.deadline for page in pages if page.deadline is not None and not page.out] + \
                [page.stuck + _STUCK_SECONDS for page in pages if page.stuck is not None]
            for key, events in self._selector.select(max(0.0, min(due) - now) if due else None):
                if key.data is None:
                    self._wake.clear()
                    continue
                page = key.data
                try:
                    if events & selectors.EVENT_WRITE:
                        page.flush()
                    if events & selectors.EVENT_READ:
                        page.take()
                except (_Closed, OSError):
                    page.out.clear()
                    page.deadline = -math.inf  # dropped in the next pass

    def _answer(self, pages: List[_Page]) -> List[_Page]:
        """Answers every ask that can be answered now; the pages that ended."""
        view = self.view
        with view._changed:
            latest = view._latest
            over = view._stopping or view._state in ("ended", "failed")
        now = time.monotonic()
        status = trailer = None
        # The answer with the newest frame, with and without its video, made for the first page
        # it goes to in this pass and sent as it is to the others.
        messages: Dict[bool, List[memoryview]] = {}
        ended = []
        for page in pages:
            try:
                if page.deadline == -math.inf or (page.stuck is not None and now - page.stuck > _STUCK_SECONDS):
                    raise _Closed()
                if page.out:
                    continue
                newer = latest is not None and latest.seq > page.sent
                due = page.deadline is not None and now >= page.deadline
                if page.prefetch and (newer or due or over):
                    # Its ask is there by now, as a rule; if not (a paused page), it is watched for.
                    page.prefetch = False
                    page.take()
                    if page.ask is None:
                        page.deadline = None
                if page.ask is not None:
                    view.page_asks()
                    after, with_video, wait = page.ask
                    if latest is not None and latest.seq > max(after, page.sent):
                        message = messages.get(with_video)
                        if message is None:
                            trailer = trailer or view.status_trailer()
                            parts, length = _with_status(latest, with_video, trailer)
                            message = messages[with_video] = \
                                [memoryview(_message_head(0x2, length))] + [memoryview(part) for part in parts]
                        page.ask = None
                        page.sent = latest.seq
                        page.deadline = now + wait
                        page.prefetch = True
                        page.send_message(message)
                    elif over or due:
                        status = status or view.status()
                        page.ask = None
                        page.deadline = None
                        text = json.dumps({"frame": None, "status": status}).encode("utf-8")
                        page.send(0x1, [text], len(text))
                    elif page.deadline is None:
                        page.deadline = now + wait
                # Nothing more is read of a page while its ask waits, nor until the next frame
                # once it was sent one.
                page.reading = page.ask is None and not page.prefetch
                self._watch(page)
            except (_Closed, OSError):
                ended.append(page)
        return ended

    def _watch(self, page: _Page) -> None:
        events = (selectors.EVENT_READ if page.reading else 0) | (selectors.EVENT_WRITE if page.out else 0)
        if events == page.events:
            return
        if not events:
            self._selector.unregister(page.socket)
        elif not page.events:
            self._selector.register(page.socket, events, page)
        else:
            self._selector.modify(page.socket, events, page)
        page.events = events

    def _drop(self, page: _Page) -> None:
        with self._lock:
            self._served -= 1
        if page.events:
            self._selector.unregister(page.socket)
            page.events = 0
        try:
            page.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        page.socket.close()


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.1"
    server_version = "calderix-view"
    # A page that neither asks nor reads for this long is let go.
    timeout = 60
    # A frame's last part (its status trailer) is small: it goes at once, not after an
    # acknowledgement of the parts before it.
    disable_nagle_algorithm = True

    def setup(self) -> None:
        super().setup()
        try:
            # Room for a whole frame: its answer goes in one call, not in pieces as the page reads.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, _SEND_BUFFER_BYTES)
        except OSError:
            pass
        if hasattr(socket, "TCP_CONGESTION") and _is_loopback(self.client_address[0]):
            try:
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, _LOOPBACK_CONGESTION)
            except OSError:
                pass  # the system's own, then
        with self.server.connections_lock:
            self.server.connections.add(self.connection)

    def finish(self) -> None:
        with self.server.connections_lock:
            self.server.connections.discard(self.connection)
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, format: str, *args) -> None:  # noqa: A002 - the base class's name
        pass

    def handle(self) -> None:
        try:
            super().handle()
        except (ConnectionError, TimeoutError, OSError):
            # A page that went away while it was answered: nothing to do.
            pass

    def _send(self, status: int, body: Union[bytes, List[Union[bytes, memoryview]]], kind: str,
              length: Optional[int] = None) -> None:
        """Sends an answer whose body is bytes, or parts of ``length`` bytes in all, each sent as it
        is (a frame's views of its arrays are never joined into one copy), with the head in the
        same system call as the body."""
        self.log_request(status)
        head = (f"{self.protocol_version} {status} {HTTPStatus(status).phrase}\r\n"
                f"Server: {self.version_string()}\r\nDate: {self.date_time_string()}\r\n"
                f"Content-Type: {kind}\r\nContent-Length: {len(body) if length is None else length}\r\n"
                "Cache-Control: no-store\r\n\r\n").encode("latin-1")
        parts = [head]
        if self.command != "HEAD":
            parts += [body] if isinstance(body, bytes) else body
        _send_all(self.connection, parts)

    def _json(self, status: int, value) -> None:
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def _from_this_page(self) -> bool:
        """Whether the request names this server as its host (against DNS rebinding) and, when it
        says where it comes from, comes from this server's own page."""
        port = self.server.view.port
        host = self.headers.get("Host", "")
        if host not in {f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}",
                        f"{self.server.server_address[0]}:{port}"}:
            return False
        origin = self.headers.get("Origin")
        return origin is None or origin == f"http://{host}"

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if not self._from_this_page():
            self._json(HTTPStatus.FORBIDDEN, {"error": "not this view's host"})
            return
        parts = urlsplit(self.path)
        view = self.server.view
        if parts.path in _FILES:
            name, kind = _FILES[parts.path]
            self._send(HTTPStatus.OK, (_PAGE / name).read_bytes(), kind)
        elif parts.path == "/status":
            self._json(HTTPStatus.OK, view.status())
        elif parts.path == "/frame":
            query = parse_qs(parts.query)
            try:
                after = int(query.get("after", ["0"])[0])
                wait = min(max(float(query.get("wait", [str(_WAIT_SECONDS)])[0]), 0.0), _MOST_WAIT_SECONDS)
            except ValueError:
                self._json(HTTPStatus.BAD_REQUEST, {"error": "after is a frame's seq, wait a number of seconds"})
                return
            with_video = query.get("video", ["1"])[0] != "0"
            view.page_asks()
            latest, status = view.wait_frame(after, wait)
            if latest is None:
                self._json(HTTPStatus.OK, {"frame": None, "status": status})
                return
            parts, length = _with_status(latest, with_video, _trailer(status))
            self._send(HTTPStatus.OK, parts, "application/octet-stream", length)
        elif parts.path == "/frames":
            self._frames_socket()
        else:
            self._json(HTTPStatus.NOT_FOUND, {"error": f"no {parts.path} here"})

    do_HEAD = do_GET

    def _frames_socket(self) -> None:
        """The page's WebSocket for frames, handed to the pages' sender once open: each of the
        page's messages (``{"after": SEQ, "video": true, "wait": SECONDS}``, as ``/frame`` takes
        them) asks for the newest frame after the one it has and after the last this socket sent
        it, and is answered by one message: that frame's answer as ``/frame`` gives it, or its JSON
        when none came in the wait. The page asks again only when it has read the answer, so a slow
        page skips frames instead of queueing them in the socket."""
        key = self.headers.get("Sec-WebSocket-Key", "")
        if self.command != "GET" or self.headers.get("Upgrade", "").lower() != "websocket" \
                or self.headers.get("Sec-WebSocket-Version") != "13" or not key:
            self._json(HTTPStatus.BAD_REQUEST, {"error": "/frames is a WebSocket (version 13)"})
            return
        accept = base64.b64encode(hashlib.sha1(key.encode("latin-1") + _WEBSOCKET_GUID).digest()).decode("ascii")
        self.log_request(HTTPStatus.SWITCHING_PROTOCOLS)
        self.connection.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode("latin-1"))
        self.close_connection = True
        # The socket is the sender's from here: this request's thread ends, and the server's
        # closing of its request closes nothing of it.
        self.server.view.pages.add(socket.socket(fileno=self.connection.detach()))

    def _regions_request(self, path: str) -> None:
        """A page's change of the regions, or its acknowledgement of an alarm: JSON both ways,
        with the view's status after it."""
        if not self._from_this_page() or self.headers.get("X-Calderix-Regions") != "1":
            self._json(HTTPStatus.FORBIDDEN, {"error": "regions change from this view's page"})
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            length = -1
        if not 0 < length <= _MOST_REGIONS_BYTES:
            self.close_connection = True
            self._json(HTTPStatus.BAD_REQUEST, {"error": f"a request of {length} bytes"})
            return
        try:
            asked = json.loads(self.rfile.read(length).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self._json(HTTPStatus.BAD_REQUEST, {"error": "not JSON"})
            return
        view = self.server.view
        code, answer = (view.desk.change if path == "/regions" else view.desk.acknowledge)(
            asked if isinstance(asked, dict) else {})
        answer["status"] = view.status()
        self._json(code, answer)

    def do_POST(self) -> None:  # noqa: N802 - the base class's name
        # A custom header: a page of another site cannot send it without asking first (CORS),
        # and this server never says yes.
        path = urlsplit(self.path).path
        if path in ("/regions", "/acknowledge"):
            self._regions_request(path)
            return
        if path == "/replay" and self._from_this_page() and self.headers.get("X-Calderix-Replay") == "1":
            if self.server.view.replay():
                self._json(HTTPStatus.OK, {"replaying": True})
            else:
                self._json(HTTPStatus.CONFLICT, {"error": "only a recording that has ended plays again"})
            return
        if not self._from_this_page() or self.headers.get("X-Calderix-Snapshot") != "1":
            self._json(HTTPStatus.FORBIDDEN, {"error": "snapshots come from this view's page"})
            return
        if path != "/snapshot":
            self._json(HTTPStatus.NOT_FOUND, {"error": f"no {self.path} here"})
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self._json(HTTPStatus.LENGTH_REQUIRED, {"error": "a snapshot states its length"})
            return
        if not 0 < length <= _MOST_SNAPSHOT_BYTES:
            self.close_connection = True
            self._json(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, {"error": f"a snapshot of {length} bytes"})
            return
        body = self.rfile.read(length)
        try:
            saved = self.server.view.save_snapshot(body)
        except ValueError as error:
            self._json(HTTPStatus.BAD_REQUEST, {"error": str(error)})
        except OSError as error:
            self._json(HTTPStatus.INTERNAL_SERVER_ERROR, {"error": f"the snapshot could not be written: {error}"})
        else:
            self._json(HTTPStatus.OK, saved)
