/* The default codec's map chunks as Blosc buffers, in C: the same bytes as the pure path of
 * calderix/_blosc.py (Encoder.zstd_streams), which stays the reference and the fallback.
 *
 * Each byte of the item is gathered into a scratch stream as it is compressed, so the chunk is not
 * shuffled whole first, and the whole buffer is made with Python's lock let go. Zstandard is
 * called through the address of ZSTD_compress2 in the libzstd that _blosc.py loaded with ctypes,
 * with the context that module made and set: this module links to no codec library and loads
 * nothing. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

/* Blosc 1's header: format version 2, Zstandard's stream version 1; the flags: byte shuffle,
 * and Zstandard's format (4) in the top three bits. Then the one block's start, and per stream its
 * length and its bytes. */
enum { HEADER = 16, BLOCK_START = HEADER + 4 };
#define BLOSC_FORMAT 2
#define ZSTD_VERSION 1
#define ZSTD_FLAGS (0x01 | (4 << 5))

typedef size_t (*compress2_fn)(void *context, void *dst, size_t capacity, const void *src, size_t size);

static void put_int32(unsigned char *at, int32_t value) {
    uint32_t bits = (uint32_t)value;
    at[0] = (unsigned char)bits;
    at[1] = (unsigned char)(bits >> 8);
    at[2] = (unsigned char)(bits >> 16);
    at[3] = (unsigned char)(bits >> 24);
}

/* The items' bytes in `typesize` streams of `each`, one per byte of the item, in one pass over them. */
static void shuffle(unsigned char *streams, const unsigned char *items, size_t each, size_t typesize) {
    size_t i, byte;
    if (typesize == 4) {
        unsigned char *s0 = streams, *s1 = s0 + each, *s2 = s1 + each, *s3 = s2 + each;
        for (i = 0; i < each; ++i, items += 4) {
            s0[i] = items[0];
            s1[i] = items[1];
            s2[i] = items[2];
            s3[i] = items[3];
        }
        return;
    }
    for (i = 0; i < each; ++i, items += typesize)
        for (byte = 0; byte < typesize; ++byte) streams[byte * each + i] = items[byte];
}

/* Makes the buffer of `size` bytes of `typesize`-byte items; returns its length. */
static size_t encode(compress2_fn compress, void *context, const unsigned char *items, size_t size, size_t typesize,
                     unsigned char *out, unsigned char *scratch) {
    size_t each = size / typesize, position = BLOCK_START, byte;
    shuffle(scratch, items, each, typesize);
    for (byte = 0; byte < typesize; ++byte) {
        const unsigned char *stream = scratch + byte * each;
        size_t written;
        /* Room for one byte less than the stream: one as long is stored as it is (Blosc's readers
         * copy a stream of the block's length), and Zstandard's errors are numbers near 2**64. */
        written = compress(context, out + position + 4, each - 1, stream, each);
        if (written >= each) {
            memcpy(out + position + 4, stream, each);
            written = each;
        }
        put_int32(out + position, (int32_t)written);
        position += 4 + written;
    }
    out[0] = BLOSC_FORMAT;
    out[1] = ZSTD_VERSION;
    out[2] = ZSTD_FLAGS;
    out[3] = (unsigned char)typesize;
    put_int32(out + 4, (int32_t)size);
    put_int32(out + 8, (int32_t)size);
    put_int32(out + 12, (int32_t)position);
    put_int32(out + HEADER, BLOCK_START);
    return position;
}

PyDoc_STRVAR(zstd_streams_doc,
"zstd_streams(compress2, context, chunk, typesize, out, scratch) -> int\n\n"
"Writes the chunk's bytes (items of typesize bytes, at least 128 of them) into out as one Blosc\n"
"block, one Zstandard stream per byte of the item, compressed by ZSTD_compress2 (its address)\n"
"with the context at that address; returns the buffer's length. out holds at least\n"
"20 + typesize * (4 + items) bytes, scratch at least the chunk's.");

static PyObject *zstd_streams(PyObject *Py_UNUSED(module), PyObject *args) {
    unsigned long long compress, context;
    Py_ssize_t typesize;
    Py_buffer chunk, out, scratch;
    PyObject *result = NULL;
    size_t size, written;
    if (!PyArg_ParseTuple(args, "KKy*nw*w*", &compress, &context, &chunk, &typesize, &out, &scratch)) return NULL;
    size = (size_t)chunk.len;
    if (!compress || !context) {
        PyErr_SetString(PyExc_ValueError, "Zstandard's function and context must not be null");
    } else if (typesize < 1 || typesize > 16) {
        PyErr_Format(PyExc_ValueError, "items of 1 to 16 bytes, not %zd", typesize);
    } else if (size % (size_t)typesize || size / (size_t)typesize < 128) {
        PyErr_Format(PyExc_ValueError, "a chunk of at least 128 whole items of %zd bytes, not %zd bytes", typesize,
                     chunk.len);
    } else if (chunk.len > INT32_MAX - BLOCK_START - 4 * typesize) {
        PyErr_Format(PyExc_ValueError, "a chunk of %zd bytes is more than a Blosc buffer holds", chunk.len);
    } else if ((size_t)out.len < BLOCK_START + (size_t)typesize * 4 + size || (size_t)scratch.len < size) {
        PyErr_SetString(PyExc_ValueError, "the output or the scratch is too small for the chunk");
    } else {
        Py_BEGIN_ALLOW_THREADS
        written = encode((compress2_fn)(uintptr_t)compress, (void *)(uintptr_t)context, (const unsigned char *)chunk.buf,
                         size, (size_t)typesize, (unsigned char *)out.buf, (unsigned char *)scratch.buf);
        Py_END_ALLOW_THREADS
        result = PyLong_FromSize_t(written);
    }
    PyBuffer_Release(&chunk);
    PyBuffer_Release(&out);
    PyBuffer_Release(&scratch);
    return result;
}

static PyMethodDef methods[] = {
    {"zstd_streams", zstd_streams, METH_VARARGS, zstd_streams_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef chunks_module = {
    PyModuleDef_HEAD_INIT, "calderix._chunks",
    "The default codec's map chunks made in C, with Python's lock let go (see calderix._blosc).", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__chunks(void) { return PyModule_Create(&chunks_module); }
