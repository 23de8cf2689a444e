"""The calderix command's view and record: the live view in a browser, and recording to HDF5."""

from __future__ import annotations

import argparse
import errno
import math
import sys
import time
import warnings
import webbrowser
from pathlib import Path
from typing import List, Sequence

from ._arguments import PASSWORD_EPILOG, PASSWORD_VARIABLE, _frames, _queue_size, _seconds, _unwritable, password_of
from ._arguments import supervision_arguments, supervision_of
from ._camera import Camera
from ._errors import CalderixError, ConnectionFailedError
from ._library import LIBRARY_VARIABLE
from ._recording import CODECS
from ._recording_regions import REGION_FORM, alarm_argument, region_argument, regions_file

COMMANDS = ("view", "record", "monitor")

VIEW_DESCRIPTION = """\
Shows a camera live in the browser: serves a page on this machine (http://127.0.0.1:PORT/, printed on
standard error) with each sensor's map in false colour and its scale, the video, the frame rate, the
temperature under the cursor, the coldest and hottest pixels marked, the palette and range to choose,
and a snapshot button that saves the maps (.npz) and the view (.png) into the --snapshots folder.
Given a recording (a .h5 file that calderix record wrote) it plays that instead, from when the
first page opens, and again from its start when a page asks (Play again). Any number of browsers
may watch; the page says when the connection ends, and why, and while a supervised camera
reconnects, the attempt and its delay, with the last frame greyed out. Runs until Ctrl-C."""

VIEW_EPILOG = PASSWORD_EPILOG + """

Exit status: 130 after Ctrl-C (the usual end), 1 when the view could not start (the port in use,
a recording that cannot be read), 2 for bad arguments."""

RECORD_DESCRIPTION = """\
Records every frame of a camera into one HDF5 file: each sensor's maps as a (frames, height, width)
float32 dataset, chunked and compressed, the video with --video, and each frame's number, camera time
stamp and arrival time. Shows on standard error the frames so far, their rate, the file's size and
the frames dropped (lost because the disk did not keep up: none while it does). Stops after --frames
frames or --seconds seconds, or on Ctrl-C; the file then holds every frame received, as it does when
the connection fails."""

RECORD_EPILOG = PASSWORD_EPILOG + """

Exit status: 0 after the frames or seconds asked for, 1 when the connection failed or no frame came
in time (the file holds what came), 2 for bad arguments, 130 after Ctrl-C (the file holds what came)."""


def _rate(rate: float) -> str:
    """A rate for a progress line, "  ---" until there is one."""
    return "  ---" if math.isnan(rate) else f"{rate:5.1f}"


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be from 0 to 65535, not {value}")
    return value


def _level(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a level: {text!r}") from None
    if not 0 <= value <= 9:
        raise argparse.ArgumentTypeError(f"must be from 0 (none) to 9, not {value}")
    return value


def _camera_arguments(parser: argparse.ArgumentParser, queue_default: int, queue_help: str) -> None:
    parser.add_argument("--timeout", type=_seconds, default=5.0, metavar="SECONDS",
                        help="give up when no frame comes for this long (default: 5)")
    parser.add_argument("--queue-size", type=_queue_size, default=queue_default, metavar="N", help=queue_help)
    parser.add_argument("--library", metavar="PATH",
                        help=f"the native library, its folder, or the libCalderix.so beside it (default: "
                             f"${LIBRARY_VARIABLE}, then the places the README names)")
    parser.add_argument("--log", action="store_true",
                        help="the library's own log on standard output, a few lines a frame (default: none)")
    parser.add_argument("--unit", metavar="UNIT",
                        help="the maps' unit, as the camera's SDK states it (default: degC for the simulated "
                             "camera, else unknown: the library does not pass the SDK's unit on)")
    supervision_arguments(parser)


def view_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=prog, description=VIEW_DESCRIPTION, epilog=VIEW_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host", metavar="HOST|RECORDING.h5",
                        help="the camera's host name or address (192.168.1.20), or a recording to play")
    parser.add_argument("user", nargs="?", metavar="USER", help="the user name the camera knows")
    parser.add_argument("password", nargs="?", metavar="PASSWORD",
                        help=f"the user's password (else ${PASSWORD_VARIABLE}, else a prompt)")
    parser.add_argument("--port", type=_port, default=0, metavar="PORT",
                        help="the port to serve the page on, on 127.0.0.1 (default: a free one, printed)")
    parser.add_argument("--snapshots", default=".", metavar="FOLDER",
                        help="where the snapshot button saves the maps and the picture (default: here)")
    parser.add_argument("--open", action="store_true", help="open the page in this machine's browser")
    parser.add_argument("--pace", type=_seconds, default=1.0, metavar="X",
                        help="a recording: play at X times the recorded pace (default: 1)")
    _camera_arguments(parser, 1, "frames the library holds before it drops the oldest (default: 1, the newest only: "
                                 "a view wants the latest frame)")
    _region_arguments(parser, ", its figures beside it on the page", ", its state on the page",
                      "; the page draws, moves and deletes them too")
    return parser


def _checked(parse):
    """An argument's type that says what is wrong with it, as argparse shows an ArgumentTypeError."""
    def checked(text: str):
        try:
            return parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    checked.__name__ = parse.__name__
    return checked


def _region_arguments(parser: argparse.ArgumentParser, measured: str, followed: str, more: str = "") -> None:
    """--region, --alarm and --regions, as both commands take them."""
    parser.add_argument("--region", type=_checked(region_argument), action="append", default=[], metavar=REGION_FORM,
                        help=f"measure a region in every frame{measured}: SENSOR left or right, SHAPE spot=X,Y, "
                             "box=X,Y,WIDTH,HEIGHT, polygon=X,Y,X,Y,X,Y,... or line=X,Y,X,Y in the sensor's pixels "
                             f"(such as door:left:box=250,30,50,50); again for more{more}")
    parser.add_argument("--alarm", type=_checked(alarm_argument), action="append", default=[], metavar="RULE",
                        help=f"follow an alarm rule on a region{followed}: "
                             "NAME:REGION:STATISTIC:CONDITION=LIMIT, then :window=S, :delay=S and :hysteresis=D as "
                             "needed; STATISTIC min, max or mean; CONDITION above, below or rise (degrees a second, "
                             "with window=S); such as hot:door:max:above=50:delay=1; again for more")
    parser.add_argument("--regions", type=_checked(regions_file), metavar="FILE.toml",
                        help="regions and alarm rules from a TOML file: arrays of tables named region and alarm, "
                             "with the keys of the region and alarm tables of calderix monitor's cameras (before "
                             "those of --region and --alarm)")


def record_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=prog, description=RECORD_DESCRIPTION, epilog=RECORD_EPILOG,
                                     usage=f"{prog} [-h] [--frames N | --seconds S] [options] HOST USER [PASSWORD] "
                                           "OUT.h5",
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host", metavar="HOST", help="the camera's host name or address, as Connect takes it")
    parser.add_argument("user", metavar="USER", help="the user name the camera knows")
    parser.add_argument("rest", nargs="+", metavar="[PASSWORD] OUT.h5",
                        help=f"the user's password (else ${PASSWORD_VARIABLE}, else a prompt), then the file to write")
    until = parser.add_mutually_exclusive_group()
    until.add_argument("--frames", type=_frames, metavar="N", help="stop after N frames")
    until.add_argument("--seconds", type=_seconds, metavar="S",
                       help="stop S seconds after the first frame (default, without either: run until Ctrl-C)")
    parser.add_argument("--video", action="store_true", help="also record the video (BGRA, about 1.2 MB a frame "
                                                             "before compression at 640x480)")
    parser.add_argument("--codec", choices=CODECS, default=None,
                        help="how the images are compressed: zstd+lz4 (Blosc: the maps in Zstandard, as small as "
                             "gzip in about a tenth of its time, the video in LZ4), zstd (Blosc with Zstandard for "
                             "every image), lz4 (Blosc with LZ4: files about 8 percent larger) or gzip (for readers "
                             "without HDF5 filter plugins, such as MATLAB's h5read) (default: zstd+lz4; zstd, with a "
                             "warning, where libzstd or libblosc cannot be loaded; gzip, with a warning, where the "
                             "Blosc filter is missing)")
    parser.add_argument("--compression", type=_level, default=None, metavar="LEVEL",
                        help="the codec's level, 0 (none) to 9 (default: 4, 5 for lz4; zstd+lz4's maps take it as "
                             "Zstandard's own level; the video takes at most 1 of zstd and gzip)")
    parser.add_argument("--overwrite", action="store_true", help="replace OUT.h5 when it exists (default: refuse)")
    _region_arguments(parser, " and record its statistics", " and record its transitions")
    _camera_arguments(parser, 50, "frames the library holds while the disk catches up, before it drops the oldest "
                                  "(default: 50, two seconds at 25 fps)")
    return parser


def _is_recording(text: str) -> bool:
    return text.lower().endswith((".h5", ".hdf5")) or Path(text).is_file()


def main(command: str, argv: Sequence[str], prog: str) -> int:
    """Runs ``calderix view`` or ``calderix record`` with the arguments after the command's name."""
    try:
        if command == "view":
            return _view(list(argv), prog)
        if command == "monitor":
            from ._monitor_command import monitor
            return monitor(list(argv), prog)
        return _record(list(argv), prog)
    except KeyboardInterrupt:
        sys.stderr.write("\ninterrupted\n")
        return 130


def _view(argv: List[str], prog: str) -> int:
    from ._view import LiveView

    parser = view_parser(prog)
    args = parser.parse_args(argv)
    recording = args.user is None and _is_recording(args.host)
    if not recording and args.user is None:
        parser.error(f"give the camera's USER (and PASSWORD), or a recording's .h5 file: {args.host!r} is neither")
    if recording and not Path(args.host).is_file():
        parser.error(f"there is no recording {args.host}")
    why = _unwritable(Path(args.snapshots) / "x") if Path(args.snapshots).is_dir() else (
        None if not Path(args.snapshots).exists() else "it is not a folder")
    if why is not None:
        parser.error(f"argument --snapshots: cannot write into {args.snapshots}: {why}")
    if recording and (args.region or args.alarm or args.regions):
        parser.error("regions and alarms are a camera's: a recording's were measured as it was made")
    regions, alarms = args.regions or ([], [])
    regions, alarms = regions + args.region, alarms + args.alarm
    try:
        if recording:
            from ._recording import Recording
            source = Recording(args.host, pace=args.pace)
        else:
            try:
                source = Camera(args.host, args.user, password_of(parser, args), library=args.library,
                                queue_size=args.queue_size, log=args.log, regions=regions, alarms=alarms,
                                **supervision_of(args))
            except ValueError as error:  # a region or rule the library refuses, before connecting
                parser.error(str(error))
        # A recording plays from when a page opens, not from the command's start, and again from a page.
        view = LiveView(source, port=args.port, snapshots=args.snapshots, unit=args.unit,
                        read_timeout=min(args.timeout, 1.0), wait_for_page=recording)
    except OSError as error:
        taken = error.errno == errno.EADDRINUSE
        sys.stderr.write(f"{prog}: port {args.port} is in use\n" if taken else f"{prog}: {error}\n")
        return 1
    except CalderixError as error:
        sys.stderr.write(f"{prog}: {error}\n")
        return 1
    what = f"the recording {args.host}" if recording else args.host
    simulated = ", the simulated camera" if view.simulated else ""
    with view:
        sys.stderr.write(f"live view of {what}{simulated} at {view.url} (Ctrl-C ends it)\n")
        sys.stderr.flush()
        if args.open:
            webbrowser.open(view.url)
        shown = ""
        while True:
            time.sleep(0.25)
            status = view.status()
            if status["state"] in ("ended", "failed") and status["message"] != shown:
                shown = status["message"]
                sys.stderr.write(f"{shown}; the page keeps the last frame (Ctrl-C ends the view)\n")
                sys.stderr.flush()


def _progress(recorder) -> None:
    line = (f"\r{recorder.frames:6d} frames  {_rate(recorder.rate)} fps  {recorder.size / 1e6:8.1f} MB  "
            f"{recorder.dropped} dropped")
    outages = len(recorder.outages)
    if outages:
        # Padded: the line is written over in place, and "reconnecting" comes and goes.
        line += f"  {outages} outage{'s' if outages > 1 else ''}{', reconnecting' if recorder.reconnecting else ''}"
        line = line.ljust(80)
    sys.stderr.write(line)
    sys.stderr.flush()


def _record(argv: List[str], prog: str) -> int:
    from ._recording import Recorder

    parser = record_parser(prog)
    args = parser.parse_args(argv)
    if len(args.rest) > 2:
        parser.error(f"too many arguments: {' '.join(args.rest[2:])}")
    args.password = args.rest[0] if len(args.rest) == 2 else None
    out = Path(args.rest[-1])
    if out.exists() and not args.overwrite and not out.is_dir():
        parser.error(f"{out} exists: pass --overwrite to replace it")
    why = _unwritable(out)
    if why is not None:
        parser.error(f"cannot write {out}: {why}")
    regions, alarms = args.regions or ([], [])
    regions, alarms = regions + args.region, alarms + args.alarm
    password = password_of(parser, args)
    try:
        try:
            camera = Camera(args.host, args.user, password, library=args.library, queue_size=args.queue_size,
                            log=args.log, regions=regions, alarms=alarms, **supervision_of(args))
        except ValueError as error:
            # A region or rule the library refuses, or two of one name.
            parser.error(str(error))
        # The file first: what it needs (h5py, a writable place) is known before connecting.
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always", RuntimeWarning)
            recorder = Recorder(out, camera, video=args.video, unit=args.unit, codec=args.codec,
                                compression=args.compression)
        for warning in warned:
            sys.stderr.write(f"{prog}: {warning.message}\n")
    except (CalderixError, OSError) as error:
        sys.stderr.write(f"{prog}: {error}\n")
        return 1
    status = 0
    try:
        with camera:
            simulated = ", the simulated camera" if camera.simulated else ""
            sys.stderr.write(f"recording {args.host}{simulated} into {out}\n")
            try:
                recorder.record(frames=args.frames, seconds=args.seconds, timeout=args.timeout, progress=_progress)
            except KeyboardInterrupt:
                recorder.close("interrupted")
                status = 130
            except ConnectionFailedError as error:
                recorder.close(f"failed: {error.reason}")
                sys.stderr.write(f"\n{error}")
                status = 1
            else:
                recorder.close("stopped")
    except CalderixError as error:
        recorder.close(f"failed: {error}")
        sys.stderr.write(f"\n{error}")
        status = 1
    finally:
        recorder.close()
    ended = {130: "interrupted: ", 1: "stopped: "}.get(status, "")
    outages = len(recorder.outages)
    across = f", across {outages} outage{'s' if outages > 1 else ''}" if outages else ""
    sys.stderr.write(f"\n{ended}{recorder.frames} frames in {out} ({recorder.size / 1e6:.1f} MB), "
                     f"{recorder.dropped} dropped{across}\n")
    return status
