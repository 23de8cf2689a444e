"""Live video frames and absolute temperature maps from a network thermal camera, as numpy arrays.

    import calderix
    with calderix.Camera("192.168.1.20", "admin", "secret") as cam:
        for frame in cam.stream(max_frames=100, timeout=5.0):
            frame.number, frame.video          # (h, w, 4) uint8, a copy
            frame.maps                          # tuple of (h, w) float32 arrays, left before right

The native library (libCalderix.so, Calderix.dll) is found as :func:`find_library` says.
"""

from ._camera import RESULT_FAILED, RESULT_OK, Camera, ConnectionFailedError, Frame
from ._library import (LIBRARY_FILE, LIBRARY_VARIABLE, CalderixError, LibraryNotFoundError, find_library,
                       load_library)

__version__ = "0.1.0"

__all__ = [
    "Camera",
    "Frame",
    "CalderixError",
    "ConnectionFailedError",
    "LibraryNotFoundError",
    "find_library",
    "load_library",
    "LIBRARY_FILE",
    "LIBRARY_VARIABLE",
    "RESULT_OK",
    "RESULT_FAILED",
]
