"""The public headers as a declaration parser reads them: cffi, in ABI mode, from the preprocessed
headers with CALDERIX_BARE_DECLARATIONS, then calling both libraries through what it read."""

import shutil
import subprocess
from pathlib import Path

import cffi
import pytest

from conftest import library_folder

INCLUDE = Path(__file__).resolve().parents[3] / "include"
HEADERS = ["calderix.h", "calderix_stream.h"]


def preprocessed(tmp_path: Path, header: str, bare: bool) -> str:
    # cffi knows the standard integer types and bool itself: empty standard headers stand in for the
    # system's, whose own extensions no declaration parser needs to read.
    system = tmp_path / "system"
    system.mkdir(exist_ok=True)
    for name in ("stdint.h", "stdbool.h"):
        (system / name).write_text("")
    compiler = shutil.which("cpp")
    assert compiler, "cpp is needed to preprocess the headers"
    command = [compiler, "-P", "-nostdinc", f"-I{system}", f"-I{INCLUDE}", str(INCLUDE / header)]
    if bare:
        command.insert(1, "-DCALDERIX_BARE_DECLARATIONS")
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("header", HEADERS)
def test_cffi_reads_the_bare_declarations(tmp_path, header):
    cffi.FFI().cdef(preprocessed(tmp_path, header, bare=True))


@pytest.mark.filterwarnings("ignore:String literal found")
@pytest.mark.parametrize("header", HEADERS)
def test_the_decoration_is_what_cffi_refuses(tmp_path, header):
    with pytest.raises(cffi.CDefError):
        cffi.FFI().cdef(preprocessed(tmp_path, header, bare=False))


def test_a_host_calls_both_libraries_through_the_declarations(tmp_path):
    ffi = cffi.FFI()
    ffi.cdef(preprocessed(tmp_path, "calderix.h", bare=True) + preprocessed(tmp_path, "calderix_stream.h", bare=True))
    folder = library_folder()
    stream = ffi.dlopen(str(folder / "libCalderixStream.so"))
    assert ffi.string(stream.calderix_stream_status_text(10)) == b"the camera rejected the login"
    assert stream.calderix_sdk_is_simulated() == 1
    connect = ffi.dlopen(str(folder / "libCalderix.so"))
    # A null password is refused at once, with the result the header gives.
    assert connect.Connect(b"camera.local", b"admin", ffi.NULL, ffi.NULL, ffi.NULL, ffi.NULL) == 1
