"""Finding and loading the native Calderix library."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Dict, List, Union

#: The file name of the native library on this platform.
LIBRARY_FILE = "Calderix.dll" if os.name == "nt" else "libCalderix.so"
#: The environment variable that names the library's path.
LIBRARY_VARIABLE = "CALDERIX_LIBRARY"

TemperatureMapCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_float), ctypes.c_uint32, ctypes.c_uint32)
VideoFrameCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_uint32, ctypes.c_uint32)
StopRequestedCallback = ctypes.CFUNCTYPE(ctypes.c_bool)


class CalderixError(Exception):
    """Something Calderix could not do."""


class LibraryNotFoundError(CalderixError, FileNotFoundError):
    """The native library is in none of the places looked at; ``places`` lists them."""

    def __init__(self, places: List[str]) -> None:
        self.places = places
        listed = "\n  ".join(places)
        super().__init__(
            f"{LIBRARY_FILE} was not found. Looked at:\n  {listed}\n"
            f"Pass library=PATH, or set {LIBRARY_VARIABLE} to the library's path."
        )


def _installed_places() -> List[Path]:
    """Where ``cmake --install`` puts the library, for this interpreter's prefixes and the usual ones."""
    folder = "bin" if os.name == "nt" else "lib"
    prefixes = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    places = [Path(prefix) / folder / LIBRARY_FILE for prefix in prefixes]
    if os.name != "nt":
        places += [Path(prefix) / "lib64" / LIBRARY_FILE for prefix in prefixes]
    return places


def find_library(library: Union[str, os.PathLike, None] = None) -> Path:
    """The path of the native library.

    ``library`` when given (it must exist), else ``$CALDERIX_LIBRARY`` when set (likewise), else
    the library beside this package, else where ``cmake --install`` puts it, else what the system's
    loader finds. Raises :class:`LibraryNotFoundError`, naming every place looked at, when there is
    none.
    """
    if library is not None:
        path = Path(library)
        if path.is_file():
            return path
        raise LibraryNotFoundError([f"{path} (the library argument)"])
    variable = os.environ.get(LIBRARY_VARIABLE)
    if variable:
        path = Path(variable)
        if path.is_file():
            return path
        raise LibraryNotFoundError([f"{path} (${LIBRARY_VARIABLE})"])

    looked = [f"${LIBRARY_VARIABLE} (not set)"]
    for path in [Path(__file__).resolve().parent / LIBRARY_FILE] + _installed_places():
        if path.is_file():
            return path
        looked.append(str(path))
    found = ctypes.util.find_library("Calderix")
    if found:
        return Path(found)
    looked.append("the system's library search path (ctypes.util.find_library)")
    raise LibraryNotFoundError(looked)


_loaded: Dict[str, ctypes.CDLL] = {}
_loading = threading.Lock()


def load_library(library: Union[str, os.PathLike, None] = None) -> ctypes.CDLL:
    """The native library, loaded once per path, with ``Connect`` declared."""
    path = str(find_library(library))
    with _loading:
        if path not in _loaded:
            native = ctypes.CDLL(path)
            native.Connect.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                       TemperatureMapCallback, VideoFrameCallback, StopRequestedCallback]
            native.Connect.restype = ctypes.c_int32
            _loaded[path] = native
        return _loaded[path]

