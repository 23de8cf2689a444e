"""What the calderix command and its view and record share: the password's variable and the
checks of numbers and paths on the command line."""

from __future__ import annotations

import argparse
import getpass
import os
from pathlib import Path
from typing import Any, Dict, Optional

from ._library import LIBRARY_VARIABLE

#: The environment variable the password is taken from when the command line has none.
PASSWORD_VARIABLE = "CALDERIX_PASSWORD"

#: Where each command takes the password and the library from.
PASSWORD_EPILOG = f"""\
The password: the PASSWORD argument, else ${PASSWORD_VARIABLE}, else a prompt on the terminal. A
password on the command line is visible to other users of the machine; prefer the other two.

The library: --library, else ${LIBRARY_VARIABLE}, else beside the package, else where cmake --install
puts it (see the README)."""


def password_of(parser: argparse.ArgumentParser, args: argparse.Namespace) -> str:
    """The PASSWORD argument, else $CALDERIX_PASSWORD, else what the user types at the prompt."""
    if args.password is not None:
        return args.password
    found = os.environ.get(PASSWORD_VARIABLE)
    if found is not None:
        return found
    try:
        return getpass.getpass(f"password for {args.user} at {args.host}: ")
    except EOFError:
        parser.error(f"no password: give it as the PASSWORD argument, in ${PASSWORD_VARIABLE}, or at the prompt")
        raise  # parser.error exits


def _frames(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


def _queue_size(text: str) -> int:
    value = _frames(text)
    if value > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"must be at most {0xFFFFFFFF}, not {value}")
    return value


def _unwritable(path: Path) -> Optional[str]:
    """Why ``path`` cannot be written, or None when it can."""
    if path.is_dir():
        return "it is a folder"
    if path.exists():
        return None if os.access(path, os.W_OK) else "it is not writable"
    folder = path.parent
    if not folder.is_dir():
        return f"there is no folder {folder}"
    return None if os.access(folder, os.W_OK | os.X_OK) else f"the folder {folder} is not writable"


def supervision_arguments(parser: argparse.ArgumentParser) -> None:
    """--no-supervise and --watchdog: a command that runs for long keeps its camera connected."""
    parser.add_argument("--no-supervise", dest="supervise", action="store_false",
                        help="end with the first connection's fault, as the library does by default (default: "
                             "reconnect after an error, an aborted connection or the watchdog, with growing "
                             "delays, until Ctrl-C or a rejected login)")
    parser.add_argument("--watchdog", type=_seconds, default=5.0, metavar="SECONDS",
                        help="with supervision, connect again when no frame came for this long (default: 5)")


def supervision_of(args: argparse.Namespace) -> Dict[str, Any]:
    """The Camera's arguments that --no-supervise and --watchdog give."""
    return {"supervise": args.supervise, "watchdog": args.watchdog}
