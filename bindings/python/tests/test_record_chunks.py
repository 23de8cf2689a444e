"""The default codec's map chunks: calderix._chunks (C) makes the same bytes as calderix._blosc's own
Python, and HDF5's Blosc filter reads them back as they were."""

import mmap

import h5py
import numpy as np
import pytest

from calderix import _blosc, _chunks  # the python leg builds _chunks, and fails where it did not

RNG = np.random.default_rng(11)


def chunk_of(dtype, items, kind):
    dtype = np.dtype(dtype)
    if kind == "noise":  # no byte of it compresses: every stream is stored as it is
        return np.frombuffer(RNG.bytes(items * dtype.itemsize), dtype).copy()
    if kind == "constant":
        return np.full(items * dtype.itemsize, 7, np.uint8).view(dtype)
    if dtype.kind in "SV":
        return (np.arange(items * dtype.itemsize) // 5 % 7).astype(np.uint8).view(dtype)
    # A temperature map's kind: high bytes that compress, low bytes of noise.
    return RNG.normal(22.4, 0.05, items).astype(dtype) if dtype.kind == "f" else \
        (np.arange(items) * 3 + RNG.integers(0, 4, items)).astype(dtype)


# Around 128 items a chunk (below it a chunk is stored whole), items of 1, 2, 4 and 8 bytes (and 3
# and 16, the most Blosc's readers take), data that does not compress, that compresses entirely, and
# a map's, at the lowest, default and top level.
CASES = [(dtype, items, kind, level)
         for dtype in (np.uint8, np.uint16, "S3", np.float32, np.float64, "V16")
         for items in (127, 128, 129, 1000)
         for kind in ("noise", "constant", "map")
         for level in (1, 4, 9)]


@pytest.fixture(scope="module")
def encoders():
    native, pure = _blosc.encoder(), _blosc.encoder(native=False)
    assert (native.native, pure.native) == (True, False)
    return native, pure


def read_back(tmp_path, chunk, buffer):
    with h5py.File(tmp_path / "chunk.h5", "w") as file:
        images = file.create_dataset("left", chunk.shape, dtype=chunk.dtype, chunks=chunk.shape,
                                     compression=32001, compression_opts=(0, 0, 0, 0, 4, 1, 5))
        images.id.write_direct_chunk((0,) * chunk.ndim, buffer)
        return images[()]


@pytest.mark.parametrize("dtype, items, kind, level", CASES)
def test_the_c_chunks_are_the_pythons_and_the_filter_reads_them_back(tmp_path, encoders, dtype, items, kind, level):
    chunk = chunk_of(dtype, items, kind)
    native, pure = encoders
    made = bytes(native.zstd_streams(chunk, level))
    assert made == bytes(pure.zstd_streams(chunk, level))
    # Under 128 items, stored whole (Blosc's flag 0x02), else a stream per byte of the item (0x01).
    assert made[2] == (0x82 if items < 128 else 0x81)
    assert read_back(tmp_path, chunk, made).tobytes() == chunk.tobytes()


@pytest.mark.parametrize("level", [1, 4, 9])
def test_a_whole_map_and_its_part_are_the_same_bytes_either_way(tmp_path, encoders, level):
    native, pure = encoders
    whole = RNG.normal(22.4, 0.05, (252, 336)).astype(np.float32)
    # A part of a larger image, which the encoder makes contiguous first.
    for chunk in (whole, whole[10:150, 20:300]):
        made = bytes(native.zstd_streams(chunk, level))
        assert made == bytes(pure.zstd_streams(chunk, level))
        assert read_back(tmp_path, np.ascontiguousarray(chunk), made).tobytes() == chunk.tobytes()
    # The kept buffers and context give the same bytes again, after a chunk of another size and level.
    assert bytes(native.zstd_streams(whole, level)) == bytes(pure.zstd_streams(whole, level))


def test_the_c_encoder_refuses_what_would_write_past_its_buffers(encoders):
    native, _ = encoders
    compress, context = native._compress2, native._context
    chunk = np.zeros(200, np.float32)
    room = 20 + 4 * (4 + 200)
    small, fractions, items, null = "too small", "whole items", "1 to 16 bytes", "must not be null"
    refused = [
        (small, compress, context, chunk, 4, bytearray(room - 1), bytearray(800)),  # output one byte short
        (small, compress, context, chunk, 4, bytearray(room), bytearray(799)),  # scratch one byte short
        (fractions, compress, context, chunk[:127], 4, bytearray(room), bytearray(800)),  # under 128 items
        (fractions, compress, context, chunk.view(np.uint8)[:799], 4, bytearray(room), bytearray(800)),
        (items, compress, context, chunk, 0, bytearray(room), bytearray(800)),
        (items, compress, context, np.zeros(200 * 17, np.uint8), 17, bytearray(room * 5), bytearray(200 * 17)),
        (null, 0, context, chunk, 4, bytearray(room), bytearray(800)),
        (null, compress, 0, chunk, 4, bytearray(room), bytearray(800)),
    ]
    # More than a Blosc buffer's 2**31 - 1 bytes (pages never touched: it is refused before).
    with mmap.mmap(-1, 2 ** 31 - 20 - 16) as huge:
        refused.append(("more than a Blosc buffer holds", compress, context, huge, 4, bytearray(room), bytearray(800)))
        for said, *arguments in refused:
            with pytest.raises(ValueError, match=said):
                _chunks.zstd_streams(*arguments)
        del arguments, refused
    native._configure(4, 200)
    given = [bytearray(chunk.tobytes()), bytearray(room), bytearray(800)]
    made = _chunks.zstd_streams(compress, context, given[0], 4, given[1], given[2])
    assert 20 < made < room
    # Every buffer given back: one still held could not change its size.
    for buffer in given:
        buffer.append(0)
