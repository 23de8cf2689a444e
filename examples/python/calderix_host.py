#!/usr/bin/python3
"""A Calderix host in Python, through ctypes.

    calderix_host.py LIBRARY [--frames N] [--host H] [--user U] [--password P]

LIBRARY is the path of libCalderix.so (or Calderix.dll). Each temperature map
arrives as a (height, width) float32 numpy array; it is copied inside the
callback, because the library reuses its buffer for the next map.
"""
import argparse
import ctypes
import sys

import numpy as np

TemperatureMapCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_float), ctypes.c_uint32, ctypes.c_uint32)
VideoFrameCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_uint32, ctypes.c_uint32)
StopRequestedCallback = ctypes.CFUNCTYPE(ctypes.c_bool)


def load(path):
    library = ctypes.CDLL(path)
    library.Connect.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                TemperatureMapCallback, VideoFrameCallback, StopRequestedCallback]
    library.Connect.restype = ctypes.c_int32
    return library


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--host", default="camera.local")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="")
    args = parser.parse_args()

    library = load(args.library)
    maps = []          # the latest map of each (width, height)
    frames = 0
    low, high = float("inf"), float("-inf")

    def on_map(temperatures, width, height):
        nonlocal low, high
        # A copy: the buffer is only valid during this call.
        celsius = np.ctypeslib.as_array(temperatures, shape=(height, width)).copy()
        low = min(low, float(celsius.min()))
        high = max(high, float(celsius.max()))
        maps.append(celsius)

    def on_frame(pixels, width, height):
        nonlocal frames
        frames += 1

    def should_stop():
        return frames >= args.frames

    # The ctypes wrappers must outlive the call: keep them in variables.
    map_callback = TemperatureMapCallback(on_map)
    frame_callback = VideoFrameCallback(on_frame)
    stop_callback = StopRequestedCallback(should_stop)
    result = library.Connect(args.host.encode(), args.user.encode(), args.password.encode(),
                             map_callback, frame_callback, stop_callback)

    shapes = sorted({m.shape for m in maps})
    print(f"result {result}: {frames} frames, {len(maps)} maps of shapes {shapes}, "
          f"{low:.1f} to {high:.1f} degC", file=sys.stderr)
    ok = result == 0 and frames >= args.frames and maps and all(m.dtype == np.float32 for m in maps)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
