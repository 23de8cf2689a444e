"""The tests run against the simulated camera: $CALDERIX_LIBRARY names a libCalderix.so built with
it, and its EventStreamClientSDK beside it scripts the connections by host name."""

import ctypes
import os
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def simulator():
    library = os.environ.get("CALDERIX_LIBRARY")
    if not library:
        pytest.fail("set CALDERIX_LIBRARY to a libCalderix.so built with the simulated camera")
    sdk = Path(library).parent / ("EventStreamClientSDK.dll" if os.name == "nt" else "libEventStreamClientSDK.so")
    native = ctypes.CDLL(str(sdk))
    native.calderix_sim_script_host.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_int]

    def script(host, frames_per_second=25.0, fail_iteration=0):
        """The next connection to host: the live camera at frames_per_second (0: sends nothing),
        failing at its fail_iteration-th pass when that is above 0."""
        native.calderix_sim_script_host(host.encode(), frames_per_second, fail_iteration)

    return script
