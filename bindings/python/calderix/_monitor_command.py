"""calderix monitor SITE.toml: the site monitor as a command."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from typing import List

from ._arguments import _seconds
from ._errors import CalderixError
from ._library import LIBRARY_VARIABLE

DESCRIPTION = """\
Runs the cameras a site file names, each supervised (reconnected when its connection fails), with
its regions and alarm rules, and publishes to an MQTT broker: each region's statistics every
--publish-every seconds of the camera's clock, each alarm transition at once (QoS 1, retained),
and each camera's status (online or offline, retained; the broker's last will says offline when
the monitor dies). While the broker is away, messages wait in a bounded queue (the broker's
queue key; when it is full the oldest measurements go first, counted as lost). A page on this
machine (printed on standard error) shows every camera and every raised alarm. The README's
"Site monitor" section describes the file, the topics and the payloads. Runs until Ctrl-C or
SIGTERM, and then says, per camera, what it published."""

EPILOG = f"""\
Passwords never go in the site file: each camera (and the broker) names an environment variable
(password_env) or a file (password_file) that holds its password.

The library: --library, else ${LIBRARY_VARIABLE}, else beside the package, else where cmake --install
puts it (see the README).

Exit status: 130 after Ctrl-C, 0 after SIGTERM (each a clean stop: every camera's status offline),
1 when the monitor could not start (no MQTT client, the page's port in use, no library), 2 for bad
arguments or a bad site file."""


def monitor_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("site", metavar="SITE.toml", help="the site file: the broker, the cameras, their regions "
                                                          "and alarms")
    parser.add_argument("--publish-every", type=_seconds, metavar="SECONDS",
                        help="seconds between a region's measurements (default: the file's monitor.publish_every, "
                             "else 1)")
    parser.add_argument("--page-port", type=int, metavar="PORT",
                        help="the port of the page, on the file's monitor.page_address (default: the file's "
                             "monitor.page_port, else a free one, printed)")
    parser.add_argument("--library", metavar="PATH",
                        help=f"the native library, its folder, or the libCalderix.so beside it (default: "
                             f"${LIBRARY_VARIABLE}, then the places the README names)")
    return parser


class _Terminated(Exception):
    pass


def _terminated(signum, frame) -> None:
    raise _Terminated()


def monitor(argv: List[str], prog: str) -> int:
    parser = monitor_parser(prog)
    args = parser.parse_args(argv)
    if args.page_port is not None and not 0 <= args.page_port <= 65535:
        parser.error(f"argument --page-port: must be from 0 to 65535, not {args.page_port}")
    try:
        import tomllib  # noqa: F401 - Python 3.11's; asked for here to say so before anything else
    except ImportError:
        sys.stderr.write(f"{prog}: the site file is read with tomllib, which needs Python 3.11 or later\n")
        return 1
    from ._mqtt import paho_client
    try:
        paho_client()
    except ImportError as error:
        sys.stderr.write(f"{prog}: {error}\n")
        return 1
    from ._monitor import Monitor
    from ._monitor_page import MonitorPage
    from ._site import SiteError, read_site

    try:
        site = read_site(args.site)
    except SiteError as error:
        sys.stderr.write(f"{prog}: {error}\n")
        return 2
    try:
        watcher = Monitor(site, publish_every=args.publish_every, library=args.library)
    except ValueError as error:  # regions or alarms the library refused
        sys.stderr.write(f"{prog}: {args.site}: {error}\n")
        return 2
    except CalderixError as error:
        sys.stderr.write(f"{prog}: {error}\n")
        return 1
    port = site.page_port if args.page_port is None else args.page_port
    try:
        page = MonitorPage(watcher, site.page_address, port)
    except OSError as error:
        sys.stderr.write(f"{prog}: the page cannot be served on {site.page_address}:{port}: {error.strerror}\n")
        return 1
    # SIGTERM (a service manager's stop) stops as Ctrl-C does; only the main thread may set it.
    on_main = threading.current_thread() is threading.main_thread()
    if on_main:
        signal.signal(signal.SIGTERM, _terminated)
    status = 130
    broker = site.broker
    try:
        watcher.start()
        page.start()
        sys.stderr.write(f"monitoring {len(site.cameras)} cameras of {args.site} on the broker {broker.host}:"
                         f"{broker.port} under {broker.topic}/, measurements every {watcher.publish_every:g} s; "
                         f"the page at {page.url} (Ctrl-C ends it)\n")
        sys.stderr.flush()
        _watch(watcher)
    except KeyboardInterrupt:
        sys.stderr.write("\ninterrupted\n")
    except _Terminated:
        sys.stderr.write("terminated\n")
        status = 0
    finally:
        if on_main:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
        watcher.stop()
        page.close()
    for worker in watcher.workers:
        sys.stderr.write(worker.summary() + "\n")
    sys.stderr.flush()
    return status


def _watch(watcher) -> None:
    """Says on standard error when a camera's state changes and when messages are lost."""
    shown = {worker.camera.name: ("connecting", "", 0) for worker in watcher.workers}
    stop = threading.Event()
    while not stop.wait(0.25):
        for worker in watcher.workers:
            with worker.lock:
                now = (worker.state, worker.reason, worker.publisher.lost)
            state, reason, lost = now
            before = shown[worker.camera.name]
            if (state, reason) != before[:2]:
                sys.stderr.write(f"{worker.camera.name}: {state}" + (f" ({reason})" if reason else "") + "\n")
            if lost != before[2]:
                sys.stderr.write(f"{worker.camera.name}: {lost} messages lost so far: the queue of "
                                 f"{worker.publisher.capacity} was full while the broker was away\n")
            shown[worker.camera.name] = now
        sys.stderr.flush()
