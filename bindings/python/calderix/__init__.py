"""Live video frames and absolute temperature maps from a network thermal camera, as numpy arrays.

    import calderix
    with calderix.Camera("192.168.1.20", "admin", "secret") as cam:
        for frame in cam.stream(max_frames=100, timeout=5.0):
            frame.number, frame.camera_time     # the camera's count and clock
            frame.video, frame.rgb              # (h, w, 4) uint8 BGRA; an RGB view of it
            frame.left, frame.right             # (h, w) float32 maps of each sensor, or None
        cam.events()                            # notifications and the like since the last call

The native library (libCalderixStream.so, CalderixStream.dll) is found as :func:`find_library`
says. Every error is a :class:`CalderixError`.
"""

import os as _os
import sys as _sys

try:
    from ._camera import RESULT_AUTHENTICATION_FAILED, RESULT_FAILED, RESULT_OK, Camera, Event, Health
    from ._constants import IMAGE_MODE_BGRA, IMAGE_MODE_YUV
    from ._errors import (AuthenticationError, CalderixError, ClosedError, ConnectionFailedError, LibraryNotFoundError,
                          TimeoutError)
    from ._frame import Frame
    from ._regions import Alarm, Region, Statistics, measure
    from ._library import LIBRARY_FILE, LIBRARY_VARIABLE, SDK_FILE, find_library, load_library
    from ._recording import EndOfRecordingError, Recorder, Recording
    from ._view import LiveView
except KeyboardInterrupt:
    # Ctrl-C while the calderix command starts (it loads the package first, numpy with it): one
    # line and the usual status, as later on. Any other program gets its KeyboardInterrupt.
    if [_os.path.basename(a) for a in _sys.argv[:1]] in (["-m"], ["calderix"], ["calderix.exe"]):
        _sys.stderr.write("\ninterrupted\n")
        raise SystemExit(130) from None
    raise

__version__ = "0.1.0"

__all__ = [
    "Camera",
    "Event",
    "Health",
    "Frame",
    "Region",
    "Alarm",
    "Statistics",
    "measure",
    "Recorder",
    "Recording",
    "LiveView",
    "EndOfRecordingError",
    "CalderixError",
    "TimeoutError",
    "ConnectionFailedError",
    "AuthenticationError",
    "ClosedError",
    "LibraryNotFoundError",
    "find_library",
    "load_library",
    "LIBRARY_FILE",
    "LIBRARY_VARIABLE",
    "SDK_FILE",
    "RESULT_OK",
    "RESULT_FAILED",
    "RESULT_AUTHENTICATION_FAILED",
    "IMAGE_MODE_BGRA",
    "IMAGE_MODE_YUV",
]

# Tracebacks and reprs name the classes where users find them, not the private modules.
for _class in (Region, Alarm, Statistics):
    _class.__module__ = __name__
for _class in (Camera, Event, Health, Frame, CalderixError, TimeoutError, ConnectionFailedError, AuthenticationError,
               ClosedError, LibraryNotFoundError, Recorder, Recording, LiveView, EndOfRecordingError):
    _class.__module__ = __name__
del _class
