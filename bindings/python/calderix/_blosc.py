"""Blosc buffers made by the recorder itself, for HDF5's direct chunk writes.

HDF5's Blosc filter compresses a chunk with one compressor and one level for every byte of it, and
takes the item's size from the dataset's type. The recorder's default codec wants what the filter
cannot say: a float map's bytes shuffled into one stream per byte of the value across the whole
chunk, each stream compressed with Zstandard at its own level (the low bytes of a noisy map do
not compress, and Zstandard gives them up at once), and the BGRA video bit-shuffled over its
4-byte pixels. Both are ordinary Blosc 1 buffers: HDF5's Blosc filter, which reads everything it
needs from the buffer's own header, decompresses them as it decompresses its own.

The libraries are Zstandard's and Blosc's own (libzstd, libblosc), the ones the filter plugin is
built on; :func:`encoder` gives None where they cannot be loaded, and the recorder then lets
the filter compress. Where the package's C module calderix._chunks was built, it makes the maps'
buffers (the same bytes, shuffled as they are compressed and with Python's lock let go), through
the function of the libzstd loaded here; the Python below is the fallback and the reference.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import struct
import threading
import weakref
from typing import Dict, Optional, Tuple

import numpy as np

try:
    from . import _chunks
except ImportError:  # not built (a wheel carries only the pure path)
    _chunks = None

# Blosc 1's header: format version 2; the flags' bits: byte shuffle, a stored copy, bit shuffle, and
# the compressor's format in the top three bits (Zstandard's is 4, its stream version 1).
_BLOSC_FORMAT = 2
_ZSTD_FORMAT, _ZSTD_VERSION = 4, 1
_BYTE_SHUFFLE, _STORED = 0x01, 0x02
_HEADER = struct.Struct("<BBBBiii")
_INT = struct.Struct("<i")
# A block's streams, one per byte of the item, are each at least this long, or Blosc's readers take
# the block as one stream: smaller chunks are stored as they are.
_MIN_STREAM = 128
_BIT_SHUFFLE = 2  # blosc_compress_ctx's shuffle argument

# Zstandard's two tables for a stream are kept to 2**_TABLE_LOG entries each. Its level 4 takes 2**17
# for a 336 x 252 map's streams: 1 MB, a processor's second-level cache here, which the video's
# compression empties between one frame's maps and the next's. Measured on the simulated camera with
# the video (alternating rounds): the recorder's CPU a frame down by about 4 %, the maps' bytes up by
# 55 a frame, 0.02 %; tables of 2**15 cost four times the bytes, more than the maps have to spare
# against gzip's.
_TABLE_LOG = 16
# Zstandard's parameters, as ZSTD_CCtx_setParameter numbers them and ZSTD_getCParams gives them.
_LEVEL, _HASH_LOG, _CHAIN_LOG = 100, 102, 103
_RESET_PARAMETERS = 2


class _Parameters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint) for name in ("window_log", "chain_log", "hash_log", "search_log", "min_match",
                                                    "target_length")] + [("strategy", ctypes.c_int)]


_lock = threading.Lock()
_libraries: Optional[tuple] = None
_loaded = False


def _load() -> Optional[tuple]:
    """libzstd and libblosc with the functions used declared, or None where either is missing."""
    global _libraries, _loaded
    with _lock:
        if _loaded:
            return _libraries
        _loaded = True
        try:
            zstd = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
            blosc = ctypes.CDLL(ctypes.util.find_library("blosc") or "libblosc.so.1")
            zstd.ZSTD_createCCtx.restype = ctypes.c_void_p
            zstd.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
            zstd.ZSTD_compressCCtx.restype = ctypes.c_size_t
            zstd.ZSTD_compressCCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                               ctypes.c_size_t, ctypes.c_int]
            zstd.ZSTD_compress2.restype = ctypes.c_size_t
            zstd.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                            ctypes.c_size_t]
            zstd.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
            zstd.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            zstd.ZSTD_CCtx_reset.restype = ctypes.c_size_t
            zstd.ZSTD_CCtx_reset.argtypes = [ctypes.c_void_p, ctypes.c_int]
            zstd.ZSTD_getCParams.restype = _Parameters
            zstd.ZSTD_getCParams.argtypes = [ctypes.c_int, ctypes.c_ulonglong, ctypes.c_size_t]
            blosc.blosc_compress_ctx.restype = ctypes.c_int
            blosc.blosc_compress_ctx.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t,
                                                 ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                                 ctypes.c_size_t, ctypes.c_int]
        except (OSError, AttributeError):
            return None
        _libraries = (zstd, blosc)
        return _libraries


class Encoder:
    """Makes Blosc buffers of chunks, on one thread at a time (a Zstandard context of its own). A
    buffer given is valid until the next one of the same size: the memory is kept, not made anew
    (and page-faulted in) for every frame."""

    def __init__(self, zstd, blosc, native: bool = True) -> None:
        self._zstd, self._blosc = zstd, blosc
        self._context = zstd.ZSTD_createCCtx()
        if not self._context:
            raise MemoryError("Zstandard could not make a compression context")
        weakref.finalize(self, zstd.ZSTD_freeCCtx, self._context)
        # The maps' buffers made by calderix._chunks where it was built (the same bytes, with
        # Python's lock let go); this module's own code is the fallback and the reference.
        self.native = native and _chunks is not None
        self._compress2 = ctypes.cast(zstd.ZSTD_compress2, ctypes.c_void_p).value
        self._scratch: Dict[int, bytearray] = {}
        self._outputs: Dict[Tuple[str, int], Tuple[bytearray, int]] = {}
        self._plans: Dict[Tuple[int, int], tuple] = {}
        self._configured: Optional[Tuple[int, int]] = None  # the level and stream length the context has

    def _configure(self, level: int, each: int) -> None:
        """Sets the context's level, and its tables' sizes for streams of ``each`` bytes."""
        if self._configured == (level, each):
            return
        zstd, context = self._zstd, self._context
        zstd.ZSTD_CCtx_reset(context, _RESET_PARAMETERS)
        zstd.ZSTD_CCtx_setParameter(context, _LEVEL, level)
        chosen = zstd.ZSTD_getCParams(level, each, 0)
        # Only made smaller: a level's smaller tables are its own choice.
        if chosen.hash_log > _TABLE_LOG:
            zstd.ZSTD_CCtx_setParameter(context, _HASH_LOG, _TABLE_LOG)
        if chosen.chain_log > _TABLE_LOG:
            zstd.ZSTD_CCtx_setParameter(context, _CHAIN_LOG, _TABLE_LOG)
        self._configured = (level, each)

    def _output(self, kind: str, size: int) -> Tuple[bytearray, int]:
        """The kept output of that kind and size, and its address."""
        found = self._outputs.get((kind, size))
        if found is None:
            out = bytearray(size)
            found = self._outputs[kind, size] = (out, ctypes.addressof((ctypes.c_char * size).from_buffer(out)))
        return found

    def zstd_streams(self, chunk: np.ndarray, level: int) -> memoryview:
        """The chunk (of items of at most 16 bytes: Blosc's readers split no larger ones) as one
        Blosc block, byte-shuffled, each byte of the item a Zstandard stream of ``level`` (one that
        does not get smaller is stored as it is)."""
        chunk = np.ascontiguousarray(chunk)
        typesize = chunk.dtype.itemsize
        size = chunk.nbytes
        if size < _MIN_STREAM * typesize:
            out = bytearray(_HEADER.size + size)
            _HEADER.pack_into(out, 0, _BLOSC_FORMAT, _ZSTD_VERSION, _STORED | (_ZSTD_FORMAT << 5), typesize, size,
                              size, len(out))
            out[_HEADER.size:] = chunk.tobytes()
            return memoryview(out)
        each = size // typesize
        if self.native:
            self._configure(level, each)
            scratch = self._scratch.get(size)
            if scratch is None:
                scratch = self._scratch[size] = bytearray(size)
            out = self._output("zstd", _HEADER.size + 4 + typesize * (4 + each))[0]
            return memoryview(out)[:_chunks.zstd_streams(self._compress2, self._context, chunk, typesize, out, scratch)]
        raw = chunk.reshape(-1).view(np.uint8)
        plan = self._plans.get((typesize, each))
        if plan is None:
            plan = self._plans[typesize, each] = self._plan(typesize, each)
        streams, sources, out, base = plan
        np.copyto(streams, raw.reshape(each, typesize).T)
        self._configure(level, each)
        compress, context = self._zstd.ZSTD_compress2, self._context
        # Header, the one block's start, then per stream its length and its bytes.
        position = _HEADER.size + 4
        for start in sources:
            # Room for one byte less than the stream: a stream as long as that is stored as it is
            # (Blosc's readers copy a stream of the block's length), and Zstandard's errors are
            # numbers near 2**64.
            written = compress(context, base + position + 4, each - 1, start, each)
            if written >= each:
                ctypes.memmove(base + position + 4, start, each)
                written = each
            _INT.pack_into(out, position, written)
            position += 4 + written
        # Blosc's readers unshuffle only items of more than one byte.
        _HEADER.pack_into(out, 0, _BLOSC_FORMAT, _ZSTD_VERSION, _BYTE_SHUFFLE | (_ZSTD_FORMAT << 5), typesize, size,
                          size, position)
        _INT.pack_into(out, _HEADER.size, _HEADER.size + 4)
        return memoryview(out)[:position]

    def _plan(self, typesize: int, each: int) -> tuple:
        """What a chunk of ``typesize``-byte items, ``each`` of them, is made with: the shuffled
        streams, each stream's address, the output and its address."""
        streams = np.empty((typesize, each), np.uint8)
        source = streams.ctypes.data
        out, base = self._output("zstd", _HEADER.size + 4 + typesize * (4 + each))
        return streams, [source + j * each for j in range(typesize)], out, base

    def lz4_bits(self, chunk: np.ndarray, typesize: int, level: int) -> memoryview:
        """The chunk through Blosc's own LZ4 at ``level``, bit-shuffled over items of ``typesize``
        bytes (a BGRA pixel's 4, where the dataset's type says 1)."""
        chunk = np.ascontiguousarray(chunk)
        size = chunk.nbytes
        out, base = self._output("lz4", size + _HEADER.size)
        written = self._blosc.blosc_compress_ctx(level, _BIT_SHUFFLE, typesize, size, chunk.ctypes.data, base,
                                                 len(out), b"lz4", 0, 1)
        if written <= 0:
            raise RuntimeError(f"Blosc could not compress a chunk of {size} bytes (status {written})")
        return memoryview(out)[:written]


def encoder(native: bool = True) -> Optional[Encoder]:
    """An encoder, or None where Zstandard's or Blosc's library cannot be loaded; ``native=False``:
    one that makes every buffer in Python, whether calderix._chunks was built or not."""
    libraries = _load()
    return None if libraries is None else Encoder(*libraries, native=native)
