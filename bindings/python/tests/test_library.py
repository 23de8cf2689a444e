"""Finding and loading the native library."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import calderix
from calderix import _library
from conftest import library_folder


def test_a_library_that_cannot_be_found_names_where_it_looked(monkeypatch, tmp_path):
    missing = tmp_path / calderix.LIBRARY_FILE
    with pytest.raises(calderix.LibraryNotFoundError) as raised:
        calderix.Camera("camera.local", "admin", "secret", library=missing)
    assert raised.value.places == [f"{missing} (the library argument)"]
    assert str(raised.value) == (f"{calderix.LIBRARY_FILE} was not found. Looked at:\n  {missing} (the library "
                                 f"argument)\nPass library=PATH, or set {calderix.LIBRARY_VARIABLE} to the library's "
                                 "path.")

    monkeypatch.delenv(calderix.LIBRARY_VARIABLE, raising=False)
    try:
        found = calderix.find_library()
    except calderix.LibraryNotFoundError as error:
        assert error.places[0] == f"${calderix.LIBRARY_VARIABLE} (not set)"
        assert any(place.endswith(calderix.LIBRARY_FILE) for place in error.places[1:])
        assert calderix.LIBRARY_VARIABLE in str(error)
    else:
        pytest.skip(f"a library is installed at {found}")


def test_without_a_path_given_it_looks_beside_the_package_then_where_an_install_puts_it(monkeypatch, tmp_path):
    monkeypatch.delenv(calderix.LIBRARY_VARIABLE, raising=False)
    prefixes = list(dict.fromkeys([sys.prefix, sys.base_prefix, "/usr/local", "/usr"]))
    folders = ["bin"] if os.name == "nt" else ["lib", "lib64"]
    assert _library._installed_places() == [Path(p) / f / calderix.LIBRARY_FILE for f in folders for p in prefixes]

    installed = tmp_path / "lib" / calderix.LIBRARY_FILE
    monkeypatch.setattr(_library, "_installed_places", lambda: [tmp_path / "missing", installed])
    monkeypatch.setattr(_library.ctypes.util, "find_library", lambda name: None)
    with pytest.raises(calderix.LibraryNotFoundError) as raised:
        calderix.find_library()
    beside = Path(calderix.__file__).resolve().parent / calderix.LIBRARY_FILE
    assert raised.value.places == [f"${calderix.LIBRARY_VARIABLE} (not set)", str(beside), str(tmp_path / "missing"),
                                   str(installed), "the system's library search path (ctypes.util.find_library)"]
    installed.parent.mkdir()
    installed.write_bytes(b"")
    assert calderix.find_library() == installed
    monkeypatch.setattr(_library.ctypes.util, "find_library", lambda name: f"lib{name}.so.0")
    installed.unlink()
    assert calderix.find_library() == Path("libCalderixStream.so.0")


def test_a_library_is_loaded_once_and_kept():
    assert calderix.load_library() is calderix.load_library(calderix.find_library())


def test_a_loader_that_does_not_say_what_is_missing_gets_the_sdk_named_when_it_is_not_beside(monkeypatch, tmp_path):
    library = tmp_path / calderix.LIBRARY_FILE
    library.write_bytes(b"")

    def windows_loader(path):
        raise OSError(f"Could not find module '{path}' (or one of its dependencies).")

    monkeypatch.setattr(_library.ctypes, "CDLL", windows_loader)
    with pytest.raises(calderix.LibraryNotFoundError) as raised:
        calderix.load_library(library)
    assert raised.value.places == [str(tmp_path / calderix.SDK_FILE)]
    (tmp_path / calderix.SDK_FILE).write_bytes(b"")
    with pytest.raises(calderix.CalderixError, match="could not be loaded: Could not find module") as raised:
        calderix.load_library(library)
    assert not isinstance(raised.value, calderix.LibraryNotFoundError)


@pytest.mark.parametrize("named", ["the stream library", "its folder", "the Connect library beside it",
                                   "a versioned Connect library beside it"])
def test_the_variable_may_name_the_library_its_folder_or_the_connect_library_beside_it(monkeypatch, named):
    folder = library_folder()
    path = {"the stream library": folder / calderix.LIBRARY_FILE,
            "its folder": folder,
            "the Connect library beside it": folder / ("Calderix.dll" if os.name == "nt" else "libCalderix.so"),
            "a versioned Connect library beside it": folder / "libCalderix.so.0"}[named]
    monkeypatch.setenv(calderix.LIBRARY_VARIABLE, str(path))
    assert calderix.find_library() == folder / calderix.LIBRARY_FILE
    assert calderix.find_library(path) == folder / calderix.LIBRARY_FILE


def test_a_connect_library_without_the_stream_library_beside_it_is_named_with_both(monkeypatch, tmp_path):
    connect = tmp_path / "libCalderix.so"
    connect.write_bytes(b"")
    monkeypatch.setenv(calderix.LIBRARY_VARIABLE, str(connect))
    with pytest.raises(calderix.LibraryNotFoundError) as raised:
        calderix.find_library()
    assert raised.value.places == [f"{tmp_path / calderix.LIBRARY_FILE} (${calderix.LIBRARY_VARIABLE} {connect})"]


def test_a_library_whose_sdk_is_missing_names_the_sdk(tmp_path):
    folder = library_folder()
    copy = tmp_path / calderix.LIBRARY_FILE
    # The build's libraries find the SDK through their run paths, the build's folder: blank them. The
    # Calderix library that CalderixStream links to comes along, under the names the loader asks for.
    def blanked(library: Path) -> bytes:
        return library.read_bytes().replace(str(folder).encode(), b"/" * len(str(folder).encode()))

    copy.write_bytes(blanked(folder / calderix.LIBRARY_FILE))
    for connect in folder.glob("libCalderix.so*"):
        (tmp_path / connect.name).write_bytes(blanked(connect))
    for other in folder.glob("libcalderix_sockets.so*"):
        shutil.copy(other, tmp_path)
    # In a process of its own: in this one the SDK is loaded already, and the loader would use it. The
    # copies have no run path of their own: the loader finds them beside each other through
    # LD_LIBRARY_PATH, as it finds the ones of an installed release through theirs.
    tried = subprocess.run([sys.executable, "-c", TRY_TO_LOAD, str(copy)], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=str(Path(calderix.__file__).resolve().parent.parent),
                                    LD_LIBRARY_PATH=str(tmp_path)))
    assert tried.returncode == 0, tried.stderr
    kinds, places, message = tried.stdout.split("\n", 2)
    assert kinds == "LibraryNotFoundError CalderixError FileNotFoundError"
    assert places == str([str(tmp_path / calderix.SDK_FILE)])
    assert message.startswith(f"{copy} needs the camera SDK {calderix.SDK_FILE}, which was not found: put it beside "
                              f"the library ({tmp_path / calderix.SDK_FILE}).\nThe loader said: ")


TRY_TO_LOAD = """
import sys, calderix
try:
    calderix.Camera("camera.local", "admin", "secret", library=sys.argv[1])
except calderix.CalderixError as error:
    print(type(error).__name__, *[c.__name__ for c in (calderix.CalderixError, FileNotFoundError)
                                  if isinstance(error, c)])
    print(error.places)
    print(error)
"""


def test_a_library_that_is_not_calderix_stream_is_refused():
    sdk = library_folder() / calderix.SDK_FILE
    with pytest.raises(calderix.CalderixError, match="is not a CalderixStream library this package can use"):
        calderix.load_library(sdk)


def test_a_file_that_is_no_library_at_all_says_what_the_loader_said(tmp_path):
    fake = tmp_path / calderix.LIBRARY_FILE
    fake.write_text("not a library")
    (tmp_path / calderix.SDK_FILE).write_text("")
    with pytest.raises(calderix.CalderixError) as raised:
        calderix.load_library(fake)
    assert not isinstance(raised.value, calderix.LibraryNotFoundError)
    assert str(raised.value).startswith(f"{fake} could not be loaded: ")
