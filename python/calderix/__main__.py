"""python -m calderix HOST USER PASSWORD [--frames N] [--save MAPS.npz] [--library PATH]

Streams from the camera and shows, on one line of standard error, the frames so far, their rate and
each sensor's lowest, mean and highest temperature, as calderix-demo does. Stops after N frames (or
on Ctrl-C); --save writes the last frame's maps (map0, map1, ...) and its number to one .npz file.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional

import numpy as np

from ._camera import Camera
from ._library import CalderixError


def figures(count: int, seconds: float, maps) -> str:
    line = f"\r{count:6d} frames  {count / seconds if seconds > 0 else 0.0:5.1f} fps"
    for m in maps:
        if m.size:
            line += (f"  |  {m.shape[1]}x{m.shape[0]}  min {float(m.min()):5.1f}  mean {float(m.mean()):5.1f}"
                     f"  max {float(m.max()):5.1f} C")
    return line


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m calderix", description=__doc__.splitlines()[2])
    parser.add_argument("host")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--frames", type=int, default=None, help="stop after N frames (default: on Ctrl-C)")
    parser.add_argument("--save", metavar="MAPS.npz", help="write the last frame's maps to this file")
    parser.add_argument("--library", help="the native library's path")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for a frame")
    args = parser.parse_args(argv)

    last = None
    count = 0
    start = time.monotonic()
    try:
        with Camera(args.host, args.user, args.password, library=args.library) as camera:
            for frame in camera.stream(max_frames=args.frames, timeout=args.timeout):
                count += 1
                last = frame
                sys.stderr.write(figures(count, time.monotonic() - start, frame.maps))
                sys.stderr.flush()
    except KeyboardInterrupt:
        pass
    except (CalderixError, TimeoutError) as error:
        sys.stderr.write(f"\n{error}\n")
        return 1
    sys.stderr.write("\n")
    if args.save and last is not None:
        arrays = {f"map{i}": m for i, m in enumerate(last.maps)}
        np.savez(args.save, number=np.array(last.number), **arrays)
        sys.stderr.write(f"maps of frame {last.number} in {args.save}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
