"""Finding and loading the native CalderixStream library."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import sys
from pathlib import Path
from typing import Dict, List, Union

from ._errors import CalderixError, LibraryNotFoundError

_WINDOWS = os.name == "nt"
#: The file name of the native library the package runs on, on this platform.
LIBRARY_FILE = "CalderixStream.dll" if _WINDOWS else "libCalderixStream.so"
#: The camera SDK that the library loads from its own folder.
SDK_FILE = "EventStreamClientSDK.dll" if _WINDOWS else "libEventStreamClientSDK.so"
#: The environment variable that names the library's path.
LIBRARY_VARIABLE = "CALDERIX_LIBRARY"

# The Connect library (libCalderix.so, its versioned names, Calderix.dll): a path naming it means
# the CalderixStream library of the same build, beside it.
_CONNECT_LIBRARY = re.compile(r"(calderix\.dll|libcalderix\.so(\.\d+)*)", re.IGNORECASE)


def _meant(path: Path) -> Path:
    """The CalderixStream library a given path means: itself, the one in a folder, or the one beside
    a Connect library."""
    if path.is_dir():
        return path / LIBRARY_FILE
    if _CONNECT_LIBRARY.fullmatch(path.name):
        return path.parent / LIBRARY_FILE
    return path


def _given(path: Path, source: str) -> Path:
    meant = _meant(path)
    if meant.is_file():
        return meant
    described = f"{meant} ({source})" if meant == path else f"{meant} ({source} {path})"
    raise LibraryNotFoundError(_not_found_text([described]), [described])


def _not_found_text(places: List[str]) -> str:
    listed = "\n  ".join(places)
    return (f"{LIBRARY_FILE} was not found. Looked at:\n  {listed}\n"
            f"Pass library=PATH, or set {LIBRARY_VARIABLE} to the library's path.")


def _installed_places() -> List[Path]:
    """Where ``cmake --install`` puts the library, for this interpreter's prefixes and the usual ones."""
    folder = "bin" if _WINDOWS else "lib"
    prefixes: List[str] = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        if prefix not in prefixes:
            prefixes.append(prefix)
    places = [Path(prefix) / folder / LIBRARY_FILE for prefix in prefixes]
    if not _WINDOWS:
        places += [Path(prefix) / "lib64" / LIBRARY_FILE for prefix in prefixes]
    return places


def find_library(library: Union[str, os.PathLike, None] = None) -> Path:
    """The path of the native CalderixStream library.

    ``library`` when given, else ``$CALDERIX_LIBRARY`` when set, each of which may name the library,
    the folder that holds it, or the Connect library (``libCalderix.so``, ``Calderix.dll``) beside
    which it lies; else the library beside this package, else where ``cmake --install`` puts it,
    else what the system's loader finds. Raises :class:`LibraryNotFoundError`, naming every place
    looked at, when there is none.
    """
    if library is not None:
        return _given(Path(library), "the library argument")
    variable = os.environ.get(LIBRARY_VARIABLE)
    if variable:
        return _given(Path(variable), f"${LIBRARY_VARIABLE}")

    looked = [f"${LIBRARY_VARIABLE} (not set)"]
    for path in [Path(__file__).resolve().parent / LIBRARY_FILE] + _installed_places():
        if path.is_file():
            return path
        looked.append(str(path))
    found = ctypes.util.find_library("CalderixStream")
    if found:
        return Path(found)
    looked.append("the system's library search path (ctypes.util.find_library)")
    raise LibraryNotFoundError(_not_found_text(looked), looked)


def _load_failure(path: Path, error: OSError) -> CalderixError:
    """The library is there but did not load: say which library it needs is missing, when we can."""
    text = str(error)
    # The POSIX loader names the first library it could not find.
    missing = re.search(r"([^\s:]+): cannot open shared object file", text)
    name = missing.group(1) if missing else None
    if name is None and not (path.parent / SDK_FILE).is_file():
        name = SDK_FILE
    if name is None or name == path.name:
        return CalderixError(f"{path} could not be loaded: {text}")
    what = "the camera SDK" if name == SDK_FILE else "a library"
    beside = path.parent / name
    return LibraryNotFoundError(
        f"{path} needs {what} {name}, which was not found: put it beside the library ({beside}).\n"
        f"The loader said: {text}", [str(beside)])


def _declare(native: ctypes.CDLL) -> None:
    c_char_p, c_int32, c_uint32, c_void_p = ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
    # Buffers travel as addresses: numpy gives them as integers, at no cost.
    signatures = {
        "calderix_stream_begin": ([c_char_p, c_char_p, c_char_p, c_uint32, c_int32, ctypes.POINTER(c_void_p)],
                                  c_int32),
        "calderix_stream_begin_supervised": ([c_char_p, c_char_p, c_char_p, c_uint32, c_int32, c_int32, c_int32,
                                              c_int32, c_int32, ctypes.POINTER(c_void_p)], c_int32),
        "calderix_stream_health": ([c_void_p, ctypes.POINTER(ctypes.c_int64), c_uint32], c_int32),
        "calderix_stream_read_frame": ([c_void_p, c_int32, c_void_p, c_uint32, c_void_p, c_uint32, c_void_p,
                                        c_uint32, ctypes.POINTER(ctypes.c_int64), c_uint32], c_int32),
        "calderix_stream_error_text": ([c_void_p, c_char_p, c_uint32], c_int32),
        "calderix_stream_read_event": ([c_void_p, c_int32, ctypes.POINTER(ctypes.c_int64), c_uint32, c_char_p,
                                        c_uint32], c_int32),
        "calderix_stream_result": ([c_void_p, ctypes.POINTER(c_int32)], c_int32),
        # The borrowing read: the frame's name, its three pointers and its info, each written at an
        # address of the caller's.
        "calderix_stream_acquire_frame": ([c_void_p, c_int32, c_void_p, c_void_p, c_void_p, c_void_p, c_void_p,
                                           c_uint32], c_int32),
        "calderix_stream_release_frame": ([c_void_p, ctypes.c_uint64], c_int32),
        "calderix_stream_set_memory_limit": ([c_void_p, ctypes.c_uint64], c_int32),
        "calderix_stream_close": ([c_void_p], c_int32),
        "calderix_stream_status_text": ([c_int32], c_char_p),
        "calderix_sdk_is_simulated": ([], c_int32),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(native, name)
        function.argtypes = arguments
        function.restype = result


_loaded: Dict[str, ctypes.CDLL] = {}


def load_library(library: Union[str, os.PathLike, None] = None) -> ctypes.CDLL:
    """The native library, loaded once per path, with its functions declared."""
    path = find_library(library)
    native = _loaded.get(str(path))
    if native is None:
        try:
            native = ctypes.CDLL(str(path))
        except OSError as error:
            raise _load_failure(path, error) from error
        try:
            _declare(native)
        except AttributeError as error:
            raise CalderixError(f"{path} is not a CalderixStream library this package can use: {error}") from error
        # No lock, which a KeyboardInterrupt could leave held: two threads that load at once each
        # load it (the loader counts references), and both use the first that was kept.
        native = _loaded.setdefault(str(path), native)
    return native
