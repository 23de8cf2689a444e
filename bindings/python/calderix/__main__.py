"""The calderix command (also python -m calderix): live figures from a camera, as calderix-demo shows."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Optional, Sequence

try:
    import numpy as np

    from ._arguments import (PASSWORD_EPILOG, PASSWORD_VARIABLE, _frames, _queue_size, _seconds, _unwritable,
                             password_of)
    from ._camera import Camera
    from ._errors import CalderixError
    from ._frame import SENSORS
    from ._library import LIBRARY_VARIABLE
except KeyboardInterrupt:
    # Ctrl-C while the command starts: as later on (the package's own start says the same).
    sys.stderr.write("\ninterrupted\n")
    raise SystemExit(130) from None

COMMANDS = """\
commands:
  calderix [stream] HOST USER [PASSWORD]       live figures on standard error (this help)
  calderix view HOST USER [PASSWORD]           the live view in a browser (or: view RECORDING.h5)
  calderix record HOST USER [PASSWORD] OUT.h5  every frame into an HDF5 file
  calderix monitor SITE.toml                   a site's cameras, regions and alarms on an MQTT broker
Each has its --help. A camera whose host is named view, record, monitor or stream:
calderix stream view USER, or calderix -- view USER."""

DESCRIPTION = COMMANDS + """

Streams from a network thermal camera and shows, on one line of standard error, the frames so far,
their rate and each sensor's lowest, mean and highest temperature. Stops after --frames frames, or
on Ctrl-C."""

EPILOG = PASSWORD_EPILOG + """

Exit status: 0 after the frames asked for, 1 when the connection failed or no frame came in time,
2 for bad arguments, 130 after Ctrl-C."""


#: The commands that _commands runs.
_COMMANDS = ("view", "record", "monitor")

#: The command's own name, for a host that another command's name would hide.
STREAM = "stream"


def saved_name(name: str) -> Path:
    """The file numpy writes for ``name``: it adds .npz when the name lacks it."""
    return Path(name if name.endswith(".npz") else name + ".npz")


def parser(prog: str = "calderix") -> argparse.ArgumentParser:
    result = argparse.ArgumentParser(prog=prog, description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    result.add_argument("host", help="the camera's host name or address, as Connect takes it (192.168.1.20)")
    result.add_argument("user", help="the user name the camera knows")
    result.add_argument("password", nargs="?", help=f"the user's password (else ${PASSWORD_VARIABLE}, else a prompt)")
    result.add_argument("--frames", type=_frames, metavar="N", help="stop after N frames (default: run until Ctrl-C)")
    result.add_argument("--save", metavar="MAPS.npz",
                        help="write the last frame's maps to this file (left, right and number, as the view's "
                             "snapshots name them; also map0 and map1, the same maps left before right, for older "
                             "readers); checked before connecting")
    result.add_argument("--timeout", type=_seconds, default=5.0, metavar="SECONDS",
                        help="give up when no frame comes for this long (default: 5)")
    result.add_argument("--queue-size", type=_queue_size, default=4, metavar="N",
                        help="frames the library holds for a slow consumer before it drops the oldest (default: 4)")
    result.add_argument("--library", metavar="PATH",
                        help=f"the native library, its folder, or the libCalderix.so beside it (default: "
                             f"${LIBRARY_VARIABLE}, then the places the README names)")
    return result


def figures(count: int, seconds: float, frame) -> str:
    line = f"\r{count:6d} frames  {count / seconds if seconds > 0 else 0.0:5.1f} fps"
    for name in ("left", "right"):
        m = getattr(frame, name)
        if m is not None and m.size:
            line += (f"  |  {name} {m.shape[1]}x{m.shape[0]}  min {float(m.min()):5.1f}"
                     f"  mean {float(m.mean()):5.1f}  max {float(m.max()):5.1f} C")
    return line


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    if prog is None:
        prog = "python -m calderix" if Path(sys.argv[0]).name == "__main__.py" else "calderix"
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv and argv[0] in _COMMANDS:
            from . import _commands
            return _commands.main(argv[0], argv[1:], f"{prog} {argv[0]}")
        if argv and argv[0] == STREAM:
            # calderix stream HOST ...: the same as calderix HOST ..., for any host name.
            prog, argv = f"{prog} {STREAM}", argv[1:]
        arguments = parser(prog)
        args = arguments.parse_args(argv)
        if args.save is not None:
            why = _unwritable(saved_name(args.save))
            if why is not None:
                arguments.error(f"argument --save: cannot write {saved_name(args.save)}: {why}")
        return _run(args, password_of(arguments, args))
    except KeyboardInterrupt:
        sys.stderr.write("\ninterrupted\n")
        return 130


def _run(args: argparse.Namespace, password: str) -> int:
    last = None
    count = 0
    try:
        with Camera(args.host, args.user, password, library=args.library, queue_size=args.queue_size) as camera:
            simulated = ", the simulated camera" if camera.simulated else ""
            sys.stderr.write(f"streaming from {args.host}{simulated}\n")
            start = time.monotonic()
            for frame in camera.stream(max_frames=args.frames, timeout=args.timeout):
                count += 1
                last = frame
                sys.stderr.write(figures(count, time.monotonic() - start, frame))
                sys.stderr.flush()
    except CalderixError as error:
        sys.stderr.write(f"\n{error}\n")
        return 1
    sys.stderr.write("\n")
    if args.save is not None and last is not None:
        arrays = {name: getattr(last, name) for name in SENSORS if getattr(last, name) is not None}
        # The names older readers know: the same arrays, stored once more.
        arrays.update({f"map{i}": m for i, m in enumerate(last.maps)})
        np.savez(args.save, number=np.array(last.number), **arrays)
        sys.stderr.write(f"maps of frame {last.number} in {saved_name(args.save)}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
