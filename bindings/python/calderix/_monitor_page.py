"""The monitor's page: every camera and every raised alarm, on one page that reloads itself, and
the same as JSON (``/status.json``) for scripts."""

from __future__ import annotations

import html
import json
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict

#: The alarm states a person is to see: raised, or raised and acknowledged.
ACTIVE = ("raised", "acknowledged")

_STYLE = """body{font:14px system-ui,sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;margin:.5em 0 1.5em}
td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left}th{background:#f2f2f2}.online{color:#176b1a}
.offline,.failed,.raised{color:#b00020;font-weight:bold}.acknowledged{color:#a15c00}"""


def _cell(value: Any, css: str = "") -> str:
    shown = "" if value is None else html.escape(str(value))
    return f'<td class="{css}">{shown}</td>' if css else f"<td>{shown}</td>"


def render(snapshot: Dict[str, Any]) -> str:
    """The page for a :meth:`Monitor.snapshot`."""
    rows, raised = [], []
    for camera in snapshot["cameras"]:
        frame = camera["last_frame"]
        rows.append("<tr>" + _cell(camera["name"]) + _cell(camera["host"]) + _cell(camera["state"], camera["state"])
                    + _cell(camera["reason"]) + _cell(camera["frames"]) + _cell(frame and frame[1])
                    + _cell(camera["dropped_frames"]) + _cell(camera["broker"]) + _cell(camera["waiting_messages"])
                    + _cell(camera["lost_messages"]) + "</tr>")
        for name, alarm in sorted(camera["alarms"].items()):
            if alarm["state"] in ACTIVE:
                raised.append("<tr>" + _cell(camera["name"]) + _cell(name) + _cell(alarm["region"])
                              + _cell(alarm["state"], alarm["state"]) + _cell(alarm["statistic"])
                              + _cell(alarm["value"]) + _cell(alarm["unit"]) + _cell(alarm["frame"])
                              + _cell(alarm["camera_time"]) + "</tr>")
    alarms = ("<table><tr><th>camera</th><th>alarm</th><th>region</th><th>state</th><th>statistic</th><th>value</th>"
              "<th>unit</th><th>frame</th><th>camera time</th></tr>" + "".join(raised) + "</table>"
              if raised else "<p>No alarm is raised.</p>")
    title = f"Calderix monitor: {len(snapshot['cameras'])} cameras"
    return (f'<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="refresh" content="2">'
            f"<title>{title}</title><style>{_STYLE}</style></head><body><h1>{title}</h1>"
            f"<p>Broker {html.escape(snapshot['broker'])}, topics under {html.escape(snapshot['topic'])}/, "
            f"measurements every {snapshot['publish_every']:g} s.</p>"
            f"<h2>Raised alarms</h2>{alarms}<h2>Cameras</h2><table><tr><th>camera</th><th>host</th><th>state</th>"
            "<th>why</th><th>frames</th><th>last frame</th><th>dropped frames</th><th>broker</th>"
            "<th>messages waiting</th><th>messages lost</th></tr>" + "".join(rows) + "</table></body></html>")


class _Handler(BaseHTTPRequestHandler):
    server: "_Server"

    def do_GET(self) -> None:  # noqa: N802 - the name http.server calls
        path = self.path.split("?", 1)[0]
        if path in ("/", "/index.html"):
            self._answer(render(self.server.monitor.snapshot()).encode("utf-8"), "text/html; charset=utf-8")
        elif path == "/status.json":
            self._answer(json.dumps(self.server.monitor.snapshot(), allow_nan=False).encode("utf-8"),
                         "application/json")
        else:
            self.send_error(HTTPStatus.NOT_FOUND)

    def _answer(self, body: bytes, kind: str) -> None:
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, monitor) -> None:
        self.monitor = monitor
        super().__init__(address, _Handler)


class MonitorPage:
    """Serves ``monitor``'s page on ``http://address:port/`` (port 0: a free one, see :attr:`url`)."""

    def __init__(self, monitor, address: str = "127.0.0.1", port: int = 0) -> None:
        self._server = _Server((address, port), monitor)
        self.port = self._server.server_address[1]
        shown = "127.0.0.1" if address in ("", "0.0.0.0") else address
        self.url = f"http://{shown}:{self.port}/"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="calderix-monitor-page", daemon=True)

    def start(self) -> "MonitorPage":
        self._thread.start()
        return self

    def close(self) -> None:
        if self._thread.is_alive():
            self._server.shutdown()
        self._server.server_close()
