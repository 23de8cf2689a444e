#!/usr/bin/python3
"""CalderixStream from Python with ctypes alone: no callbacks, buffers of our own.

    stream_polling.py LIBRARY [--frames N] [--host H] [--user U] [--password P]

LIBRARY is the path of libCalderixStream.so (or CalderixStream.dll). This is
the sequence the README's MATLAB and LabVIEW sections show: open, read with
small buffers to learn the sizes, read into buffers of those sizes, close.
"""
import argparse
import ctypes
import sys

OK, TIMEOUT, BUFFER_TOO_SMALL, ENDED = 0, 1, 2, 3

u32 = ctypes.c_uint32
u32p = ctypes.POINTER(ctypes.c_uint32)


def load(path):
    lib = ctypes.CDLL(path)
    lib.calderix_stream_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.calderix_stream_open.restype = ctypes.c_void_p
    lib.calderix_stream_open_status.restype = ctypes.c_int32
    lib.calderix_stream_read.argtypes = [ctypes.c_void_p, ctypes.c_int32,
                                         ctypes.POINTER(ctypes.c_uint8), u32, u32p, u32p,
                                         ctypes.POINTER(ctypes.c_float), u32, u32p, u32p,
                                         ctypes.POINTER(ctypes.c_float), u32, u32p, u32p,
                                         u32p, u32p, u32p]
    lib.calderix_stream_read.restype = ctypes.c_int32
    lib.calderix_stream_result.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)]
    lib.calderix_stream_close.argtypes = [ctypes.c_void_p]
    lib.calderix_stream_status_text.argtypes = [ctypes.c_int32]
    lib.calderix_stream_status_text.restype = ctypes.c_char_p
    return lib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--host", default="camera.local")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="")
    args = parser.parse_args()

    lib = load(args.library)
    stream = lib.calderix_stream_open(args.host.encode(), args.user.encode(), args.password.encode())
    if not stream:
        print("open:", lib.calderix_stream_status_text(lib.calderix_stream_open_status()).decode())
        return 1

    sizes = [u32() for _ in range(9)]  # video w, h; map0 w, h; map1 w, h; maps, number, dropped
    video = (ctypes.c_uint8 * 0)()
    map0 = (ctypes.c_float * 0)()
    map1 = (ctypes.c_float * 0)()
    got = 0
    status = OK
    try:
        while got < args.frames:
            status = lib.calderix_stream_read(
                stream, 5000,
                video, len(video), ctypes.byref(sizes[0]), ctypes.byref(sizes[1]),
                map0, len(map0), ctypes.byref(sizes[2]), ctypes.byref(sizes[3]),
                map1, len(map1), ctypes.byref(sizes[4]), ctypes.byref(sizes[5]),
                ctypes.byref(sizes[6]), ctypes.byref(sizes[7]), ctypes.byref(sizes[8]))
            w, h, w0, h0, w1, h1, maps, number, dropped = (s.value for s in sizes)
            if status == BUFFER_TOO_SMALL:
                # The frame waits while we make room.
                video = (ctypes.c_uint8 * (w * h * 4))()
                map0 = (ctypes.c_float * (w0 * h0))()
                map1 = (ctypes.c_float * (w1 * h1))()
                continue
            if status != OK:
                break
            got += 1
            hottest = max(map0[: w0 * h0]) if maps > 0 else float("nan")
            print(f"frame {number}: {w}x{h} video, {maps} maps, hottest {hottest:.1f} degC, {dropped} dropped")
    finally:
        lib.calderix_stream_close(stream)
    print(f"{got} frames; last status: {lib.calderix_stream_status_text(status).decode()}", file=sys.stderr)
    return 0 if got == args.frames else 1


if __name__ == "__main__":
    sys.exit(main())
