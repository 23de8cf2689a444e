/*
 * calderix._speedups: Camera.read's work of each frame, in C.
 *
 * The package reads frames through ctypes as well (calderix/_camera.py, Camera._read_in_python),
 * and that is the reference this follows step by step: the same calls of the library, the same
 * slices of a wait, the same decisions about a frame (its video's shape, which map is whose,
 * what its info fields mean) and the same errors, made by the same Python methods of the Camera
 * where a read fails. What this saves is the interpreter's work of each frame: after a wait of a
 * frame period the interpreter runs cold, and each Python step costs several times its warm figure.
 *
 * It links to no library of Calderix's: it calls the functions whose addresses the package's own
 * ctypes CDLL gives, so the library the user chose is the one called. A function of the CDLL
 * that is no ctypes function (a test's stand-in) is called as Python, with the arguments ctypes
 * would have passed it.
 *
 * A borrowed frame's arrays are read-only views of the library's buffer whose base is a Loan,
 * which gives the frame back (calderix_stream_release_frame) when it is deallocated: no Python
 * code runs when a frame goes, wherever it goes (any thread, the garbage collector, exit).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#ifndef Py_IS_TYPE /* before Python 3.9 */
#define Py_IS_TYPE(object, type) (Py_TYPE(object) == (type))
#endif
#ifndef Py_T_OBJECT_EX
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef int32_t (*AcquireFrame)(void* stream, int32_t timeoutMs, uint64_t* frame, const uint8_t** video,
                                const float** map0, const float** map1, int64_t* info, uint32_t infoCount);
typedef int32_t (*ReadFrame)(void* stream, int32_t timeoutMs, uint8_t* video, uint32_t videoCapacity, float* map0,
                             uint32_t map0Capacity, float* map1, uint32_t map1Capacity, int64_t* info,
                             uint32_t infoCount);
typedef int32_t (*ReleaseFrame)(void* stream, uint64_t frame);

/* Room for the info fields; configure() refuses a count above it. */
#define MOST_INFO 64

/* What configure() was given: the package's objects and numbers, each fact kept where it is
   written (calderix/_constants.py, calderix/_camera.py). */
static struct {
    int configured;
    PyObject* globals;        /* calderix._camera's namespace: _clock is looked up there at each read */
    PyTypeObject* frame_type; /* calderix.Frame */
    PyObject* no_bytes;       /* the read-only empty arrays that a borrowed frame's empty parts reshape */
    PyObject* no_floats;
    PyTypeObject* function_type; /* ctypes' CFuncPtr: the functions called at their address */
    PyObject* address_of;        /* a ctypes function -> its address */
    PyObject* info_at;           /* an address -> a ctypes int64 array there, for a stand-in read */
    long long ok, timeout, too_small;
    long long yuv, sensor_left;
    int slice_ms;
    int info_count;
    int number, dropped, camera_time_us, received_us, image_mode, buffer_size, width, height, map_count, map0_sensor,
        map0_width, map0_height, map1_width, map1_height, connection, regions;
} S;

static PyObject* empty_tuple;

/* Where a Frame keeps each field: the offsets of its slots, found once from their descriptors, so
   that a frame is filled without a look-up of each name. */
enum {
    F_NUMBER, F_CAMERA_TIME_US, F_RECEIVED, F_IMAGE_MODE, F_VIDEO, F_LEFT, F_RIGHT, F_MAPS, F_GIVEN_BACK, F_CONNECTION,
    F_UNIT, F_REGIONS, FRAME_FIELDS
};
static const char* const frame_field_names[FRAME_FIELDS] = {
    "number", "camera_time_us", "received", "image_mode", "video", "left", "right", "maps", "_given_back",
    "connection", "unit", "regions"};
static Py_ssize_t frame_slot[FRAME_FIELDS];

/* Sets a new frame's field, taking the value (NULL: an error made it, which this passes on). */
static int fill(PyObject* frame, int field, PyObject* value) {
    PyObject** at = (PyObject**)((char*)frame + frame_slot[field]);
    if (value == NULL) {
        return -1;
    }
    Py_XSETREF(*at, value);
    return 0;
}

static int fill_borrowed(PyObject* frame, int field, PyObject* value) {
    Py_INCREF(value);
    return fill(frame, field, value);
}

/* Names, interned once. */
static PyObject *s_connection, *s_handle, *s_native, *s_acquire, *s_read, *s_release, *s_clock, *s_open_handle,
    *s_ended, *s_timeout, *s_measured, *s_unsure, *s_unit, *s_sizes, *s_dropped, *s_last;

/* ---- The loan ---- */

typedef struct {
    PyObject_HEAD
    PyObject* weakrefs;
    void* stream;
    uint64_t name;     /* the frame's name, 0 until the library lends one (and once it is given back) */
    PyObject* release; /* calderix_stream_release_frame as the CDLL had it when the read began */
    uintptr_t release_at; /* its address, or 0 for a stand-in called as Python */
} Loan;

static Py_ssize_t loans_alive;

static void give_back(Loan* self) {
    uint64_t name = self->name;
    PyObject *type, *value, *traceback, *stream, *result;
    if (name == 0 || self->release == NULL) {
        return;
    }
    self->name = 0;
    if (self->release_at != 0) {
        /* Without the interpreter's lock, as ctypes calls it: the library may hold the stream's lock
           while a thread of its own waits for the interpreter (a host's callback). */
        ReleaseFrame release = (ReleaseFrame)self->release_at;
        void* stream = self->stream;
        Py_BEGIN_ALLOW_THREADS
        release(stream, name);
        Py_END_ALLOW_THREADS
        return;
    }
    PyErr_Fetch(&type, &value, &traceback);
    stream = PyLong_FromVoidPtr(self->stream);
    result = stream == NULL ? NULL
                            : PyObject_CallFunction(self->release, "OK", stream, (unsigned long long)name);
    Py_XDECREF(stream);
    if (result == NULL) {
        PyErr_WriteUnraisable(self->release);
    }
    Py_XDECREF(result);
    PyErr_Restore(type, value, traceback);
}

static void loan_dealloc(Loan* self) {
    if (self->weakrefs != NULL) {
        PyObject_ClearWeakRefs((PyObject*)self);
    }
    give_back(self);
    Py_XDECREF(self->release);
    --loans_alive;
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static PyTypeObject LoanType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "calderix._speedups.Loan",
    .tp_basicsize = sizeof(Loan),
};

/* ---- The library's functions, as the CDLL has them ---- */

typedef struct {
    PyObject* object;  /* the CDLL's attribute (owned) */
    uintptr_t address; /* where to call it, or 0: call it as Python */
} Function;

/* The addresses of the ctypes functions seen, by identity: ctypes functions cannot be hashed. */
#define KNOWN_FUNCTIONS 16
static struct {
    PyObject* object;
    uintptr_t address;
} known[KNOWN_FUNCTIONS];
static int next_known;

static int resolve(PyObject* native, PyObject* name, Function* into) {
    PyObject *object = PyObject_GetAttr(native, name), *address;
    uintptr_t at;
    int i;
    into->object = object;
    into->address = 0;
    if (object == NULL) {
        return -1;
    }
    for (i = 0; i < KNOWN_FUNCTIONS; ++i) {
        if (known[i].object == object) {
            into->address = known[i].address;
            return 0;
        }
    }
    if (!PyObject_TypeCheck(object, S.function_type)) {
        return 0; /* a stand-in */
    }
    address = PyObject_CallFunctionObjArgs(S.address_of, object, NULL);
    if (address == NULL) {
        return -1;
    }
    at = (uintptr_t)PyLong_AsVoidPtr(address);
    Py_DECREF(address);
    if (at == 0) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "%U is a null function pointer", name);
        }
        return -1;
    }
    Py_XDECREF(known[next_known].object);
    Py_INCREF(object);
    known[next_known].object = object;
    known[next_known].address = at;
    next_known = (next_known + 1) % KNOWN_FUNCTIONS;
    into->address = at;
    return 0;
}

/* A stand-in's status: the int it returned. */
static int status_of(PyObject* result, long long* status) {
    if (result == NULL) {
        return -1;
    }
    *status = PyLong_AsLongLong(result);
    Py_DECREF(result);
    return *status == -1 && PyErr_Occurred() ? -1 : 0;
}

/* ---- Time: the package's clock, and the slices of a wait ---- */

static int clock_now(double* now) {
    PyObject *clock = PyDict_GetItemWithError(S.globals, s_clock), *value;
    if (clock == NULL) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "calderix._camera has no _clock");
        }
        return -1;
    }
    value = PyObject_CallObject(clock, NULL);
    if (value == NULL) {
        return -1;
    }
    *now = PyFloat_AsDouble(value);
    Py_DECREF(value);
    return *now == -1.0 && PyErr_Occurred() ? -1 : 0;
}

typedef struct {
    int limited;
    double deadline;
} Deadline;

static int deadline_of(PyObject* timeout, Deadline* into) {
    PyObject *now, *sum;
    into->limited = timeout != Py_None;
    if (!into->limited) {
        return 0;
    }
    {
        double at;
        if (clock_now(&at) < 0) {
            return -1;
        }
        now = PyFloat_FromDouble(at);
    }
    if (now == NULL) {
        return -1;
    }
    sum = PyNumber_Add(now, timeout);
    Py_DECREF(now);
    if (sum == NULL) {
        return -1;
    }
    into->deadline = PyFloat_AsDouble(sum);
    Py_DECREF(sum);
    return into->deadline == -1.0 && PyErr_Occurred() ? -1 : 0;
}

/* How long the next wait in the library may be: a slice, or what is left of the time (Camera._waited). */
static int waited(const Deadline* deadline, int32_t* wait) {
    double now, left;
    if (!deadline->limited) {
        *wait = S.slice_ms;
        return 0;
    }
    if (clock_now(&now) < 0) {
        return -1;
    }
    left = (deadline->deadline - now) * 1000.0;
    if (Py_IS_NAN(left)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        return -1;
    }
    if (Py_IS_INFINITY(left)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        return -1;
    }
    left = ceil(left);
    *wait = left <= 0 ? 0 : left >= S.slice_ms ? S.slice_ms : (int32_t)left;
    return 0;
}

static int past(const Deadline* deadline, int* over) {
    double now;
    *over = 0;
    if (!deadline->limited) {
        return 0;
    }
    if (clock_now(&now) < 0) {
        return -1;
    }
    *over = now >= deadline->deadline;
    return 0;
}

/* Raises what camera.<method>(arguments) returns, as `raise self._ended(status, handle)` does. */
static void raise_made(PyObject* camera, PyObject* method, PyObject* first, PyObject* second) {
    PyObject* error = PyObject_CallMethodObjArgs(camera, method, first, second, NULL);
    if (error != NULL) {
        PyErr_SetObject((PyObject*)Py_TYPE(error), error);
        Py_DECREF(error);
    }
}

static void raise_ended(PyObject* camera, long long status, PyObject* handle) {
    PyObject* code = PyLong_FromLongLong(status);
    if (code != NULL) {
        raise_made(camera, s_ended, code, handle);
        Py_DECREF(code);
    }
}

/* ---- A frame's shapes and fields ---- */

/* a * b as Python computes it: exact, in an int64 when it fits. */
static PyObject* product(int64_t a, int64_t b) {
    PyObject *x, *y, *p;
    if (a > -2147483648LL && a < 2147483648LL && b > -2147483648LL && b < 2147483648LL) {
        return PyLong_FromLongLong(a * b);
    }
    x = PyLong_FromLongLong(a);
    y = PyLong_FromLongLong(b);
    p = x != NULL && y != NULL ? PyNumber_Multiply(x, y) : NULL;
    Py_XDECREF(x);
    Py_XDECREF(y);
    return p;
}

/* Whether a * b * c fits an int64 unchecked; when not, the product is no size the library gives. */
static int small(int64_t a, int64_t b) {
    return a > -1073741824LL && a < 1073741824LL && b > -1073741824LL && b < 1073741824LL;
}

typedef struct {
    int video_dims; /* 3: (height, width, 4); 1: (size,) */
    npy_intp video[3];
    int maps; /* 0, 1 or 2 */
    npy_intp map0[2], map1[2];
} Shapes;

/* Whether a camera's attribute holds this int already: a frame is read at 25 a second, and its
   sizes and the drops seldom change (written anew each time, as Camera._shapes does, they would cost
   a cold interpreter allocations and look-ups each frame). */
static int holds(PyObject* found, int64_t value) {
    long long held;
    if (!PyLong_CheckExact(found)) {
        return 0;
    }
    held = PyLong_AsLongLong(found);
    if (held == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return held == value;
}

static int note(PyObject* camera, PyObject* name, int64_t value) {
    PyObject *found = PyObject_GetAttr(camera, name), *number;
    int status;
    if (found != NULL && holds(found, value)) {
        Py_DECREF(found);
        return 0;
    }
    Py_XDECREF(found);
    PyErr_Clear();
    number = PyLong_FromLongLong(value);
    if (number == NULL) {
        return -1;
    }
    status = PyObject_SetAttr(camera, name, number);
    Py_DECREF(number);
    return status;
}

/* Camera._sizes: the bytes of video and pixels of each map of the last frame, as a tuple. */
static int note_sizes(PyObject* camera, int64_t size, int64_t width0, int64_t height0, int64_t width1,
                      int64_t height1) {
    PyObject *found = PyObject_GetAttr(camera, s_sizes), *sizes;
    int status, same;
    same = found != NULL && PyTuple_CheckExact(found) && PyTuple_GET_SIZE(found) == 3 &&
           holds(PyTuple_GET_ITEM(found, 0), size) && small(width0, height0) &&
           holds(PyTuple_GET_ITEM(found, 1), width0 * height0) && small(width1, height1) &&
           holds(PyTuple_GET_ITEM(found, 2), width1 * height1);
    Py_XDECREF(found);
    PyErr_Clear();
    if (same) {
        return 0;
    }
    sizes = PyTuple_New(3);
    if (sizes == NULL) {
        return -1;
    }
    PyTuple_SET_ITEM(sizes, 0, PyLong_FromLongLong(size));
    PyTuple_SET_ITEM(sizes, 1, product(width0, height0));
    PyTuple_SET_ITEM(sizes, 2, product(width1, height1));
    if (PyTuple_GET_ITEM(sizes, 0) == NULL || PyTuple_GET_ITEM(sizes, 1) == NULL || PyTuple_GET_ITEM(sizes, 2) == NULL) {
        Py_DECREF(sizes);
        return -1;
    }
    status = PyObject_SetAttr(camera, s_sizes, sizes);
    Py_DECREF(sizes);
    return status;
}

/* Camera._shapes: the shapes of a frame's video and maps as its info gives them; notes its number,
   the drops and its sizes (the next copying read's arrays). */
static int shapes_of(PyObject* camera, const int64_t* info, Shapes* into) {
    int64_t mode = info[S.image_mode], size = info[S.buffer_size], width = info[S.width], height = info[S.height];
    int64_t count = info[S.map_count];
    int64_t width0 = info[S.map0_width], height0 = info[S.map0_height], width1 = info[S.map1_width],
            height1 = info[S.map1_height];
    PyObject* number;
    int status;
    if (note_sizes(camera, size, width0, height0, width1, height1) < 0 || note(camera, s_dropped, info[S.dropped]) < 0) {
        return -1;
    }
    number = PyLong_FromLongLong(info[S.number]);
    if (number == NULL) {
        return -1;
    }
    status = PyObject_SetAttr(camera, s_last, number);
    Py_DECREF(number);
    if (status < 0) {
        return -1;
    }
    if (mode != S.yuv && small(width, height) && size == width * height * 4) {
        into->video_dims = 3;
        into->video[0] = (npy_intp)height;
        into->video[1] = (npy_intp)width;
        into->video[2] = 4;
    } else {
        into->video_dims = 1;
        into->video[0] = (npy_intp)size;
    }
    into->maps = count > 1 ? 2 : count > 0 ? 1 : 0;
    into->map0[0] = (npy_intp)height0;
    into->map0[1] = (npy_intp)width0;
    into->map1[0] = (npy_intp)height1;
    into->map1[1] = (npy_intp)width1;
    return 0;
}

/* A part of a lent frame: a read-only view of the library's memory whose base is the loan, or,
   with nothing of the library's to view, the package's empty array in its shape. */
static PyObject* lent(Loan* loan, const void* address, int dims, npy_intp* shape, int type, PyObject* empty) {
    PyArray_Dims newshape;
    PyObject* array;
    int i;
    for (i = 0; i < dims; ++i) {
        if (shape[i] == 0) {
            address = NULL;
        }
    }
    if (address == NULL) {
        newshape.ptr = shape;
        newshape.len = dims;
        return PyArray_Newshape((PyArrayObject*)empty, &newshape, NPY_CORDER);
    }
    array = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), dims, shape, NULL, (void*)address, 0,
                                 NULL);
    if (array == NULL) {
        return NULL;
    }
    Py_INCREF(loan);
    if (PyArray_SetBaseObject((PyArrayObject*)array, (PyObject*)loan) < 0) { /* the loan's reference is taken */
        Py_DECREF(array);
        return NULL;
    }
    return array;
}

/* A copying read's array in the frame's shape: its first elements (_fitted). */
static PyObject* fitted(PyObject* array, int dims, npy_intp* shape) {
    PyArray_Dims newshape;
    PyObject *part, *fit;
    int64_t count = 1;
    int fits = 1, i;
    for (i = 0; i < dims; ++i) {
        if (!small(count, shape[i])) {
            fits = 0; /* then the count is no array's size: the slice below is all of it */
            break;
        }
        count *= shape[i];
    }
    newshape.ptr = shape;
    newshape.len = dims;
    if (fits && count == PyArray_SIZE((PyArrayObject*)array)) {
        return PyArray_Newshape((PyArrayObject*)array, &newshape, NPY_CORDER);
    }
    part = PySequence_GetSlice(array, 0, fits ? (Py_ssize_t)count : PY_SSIZE_T_MAX);
    if (part == NULL) {
        return NULL;
    }
    fit = PyArray_Newshape((PyArrayObject*)part, &newshape, NPY_CORDER);
    Py_DECREF(part);
    return fit;
}

/* Camera._measured's answer where it is known without Python: {} for a frame without regions,
   unless set_regions left frames whose results cannot be told apart. Without the lock
   Camera._measured takes: were set_regions under way on another thread, this read's look is as
   one made just before that began, which a read through ctypes may make as well (the frame has
   no regions' results either way, and the frames after it are counted as set_regions says). */
static PyObject* measured(PyObject* camera, const int64_t* info) {
    PyObject *unsure, *fields, *found;
    int truth, i;
    if (info[S.regions] == 0) {
        unsure = PyObject_GetAttr(camera, s_unsure);
        if (unsure == NULL) {
            return NULL;
        }
        truth = PyObject_IsTrue(unsure);
        Py_DECREF(unsure);
        if (truth < 0) {
            return NULL;
        }
        if (!truth) {
            return PyDict_New();
        }
    }
    fields = PyTuple_New(S.info_count);
    if (fields == NULL) {
        return NULL;
    }
    for (i = 0; i < S.info_count; ++i) {
        PyObject* field = PyLong_FromLongLong(info[i]);
        if (field == NULL) {
            Py_DECREF(fields);
            return NULL;
        }
        PyTuple_SET_ITEM(fields, i, field);
    }
    found = PyObject_CallMethodObjArgs(camera, s_measured, fields, NULL);
    Py_DECREF(fields);
    return found;
}

/* Camera._frame: the Frame, its maps by sensor, its fields from the info, its regions. Takes the
   three arrays (map0 and map1 may be None). */
static PyObject* frame_of(PyObject* camera, const int64_t* info, PyObject* video, PyObject* map0, PyObject* map1) {
    PyObject *left = Py_None, *right = Py_None, *frame = NULL, *maps;
    if (map0 != Py_None) {
        if (info[S.map0_sensor] == S.sensor_left) {
            left = map0;
        } else {
            right = map0;
        }
        if (map1 != Py_None) {
            right = map1;
        }
    }
    if (left == Py_None) {
        maps = right == Py_None ? PyTuple_New(0) : PyTuple_Pack(1, right);
    } else {
        maps = right == Py_None ? PyTuple_Pack(1, left) : PyTuple_Pack(2, left, right);
    }
    if (maps == NULL) {
        goto done;
    }
    frame = S.frame_type->tp_new(S.frame_type, empty_tuple, NULL);
    if (frame == NULL) {
        Py_DECREF(maps);
        goto done;
    }
    if (fill(frame, F_NUMBER, PyLong_FromLongLong(info[S.number])) < 0 ||
        fill(frame, F_CONNECTION, PyLong_FromLongLong(info[S.connection])) < 0 ||
        fill(frame, F_UNIT, PyObject_GetAttr(camera, s_unit)) < 0 ||
        fill(frame, F_CAMERA_TIME_US, PyLong_FromLongLong(info[S.camera_time_us])) < 0 ||
        fill(frame, F_RECEIVED, PyFloat_FromDouble((double)info[S.received_us] / 1e6)) < 0 ||
        fill(frame, F_IMAGE_MODE, PyLong_FromLongLong(info[S.image_mode])) < 0 ||
        fill_borrowed(frame, F_VIDEO, video) < 0 || fill_borrowed(frame, F_LEFT, left) < 0 ||
        fill_borrowed(frame, F_RIGHT, right) < 0 || fill(frame, F_MAPS, maps) < 0 ||
        fill_borrowed(frame, F_GIVEN_BACK, Py_None) < 0 || fill(frame, F_REGIONS, measured(camera, info)) < 0) {
        Py_CLEAR(frame);
    }
done:
    Py_DECREF(video);
    Py_DECREF(map0);
    Py_DECREF(map1);
    return frame;
}

/* ---- The reads ---- */

typedef struct {
    PyObject* camera;
    PyObject* native;
    PyObject* handle; /* the stream's handle as the connection holds it, an int */
    void* stream;
    PyObject* timeout;
    Deadline deadline;
} Read;

/* After a read that found no frame (and no room to make): raises what the read raises then, or
   returns 0 to wait again. */
static int not_yet(const Read* read, long long status) {
    int over;
    if (status != S.timeout) {
        raise_ended(read->camera, status, read->handle);
        return -1;
    }
    if (past(&read->deadline, &over) < 0) {
        return -1;
    }
    if (over) {
        raise_made(read->camera, s_timeout, read->timeout, NULL);
        return -1;
    }
    return 0;
}

static PyObject* borrowed(const Read* read) {
    Function acquire = {NULL, 0}, release = {NULL, 0};
    Loan* loan = NULL;
    PyObject *frame = NULL, *video, *map0, *map1;
    const uint8_t* video_at = NULL;
    const float *map0_at = NULL, *map1_at = NULL;
    int64_t info[MOST_INFO];
    long long status;
    Shapes shapes;

    /* The loan and what gives the frame back exist before the library lends anything. */
    if (resolve(read->native, s_release, &release) < 0 || resolve(read->native, s_acquire, &acquire) < 0) {
        goto done;
    }
    loan = PyObject_New(Loan, &LoanType);
    if (loan == NULL) {
        goto done;
    }
    ++loans_alive;
    loan->weakrefs = NULL;
    loan->stream = read->stream;
    loan->name = 0;
    loan->release = release.object;
    loan->release_at = release.address;
    release.object = NULL;
    memset(info, 0, sizeof info);
    for (;;) {
        int32_t wait;
        if (waited(&read->deadline, &wait) < 0) {
            goto done;
        }
        if (acquire.address != 0) {
            int32_t called;
            Py_BEGIN_ALLOW_THREADS
            called = ((AcquireFrame)acquire.address)(read->stream, wait, &loan->name, &video_at, &map0_at, &map1_at,
                                                     info, (uint32_t)S.info_count);
            Py_END_ALLOW_THREADS
            status = called;
        } else if (status_of(PyObject_CallFunction(acquire.object, "OiNNNNNi", read->handle, (int)wait,
                                                   PyLong_FromVoidPtr(&loan->name), PyLong_FromVoidPtr(&video_at),
                                                   PyLong_FromVoidPtr(&map0_at), PyLong_FromVoidPtr(&map1_at),
                                                   PyLong_FromVoidPtr(info), S.info_count),
                             &status) < 0) {
            goto done;
        }
        if (status == S.ok) {
            break;
        }
        loan->name = 0; /* nothing lent: the loan gives nothing back */
        if (PyErr_CheckSignals() < 0 || not_yet(read, status) < 0) {
            goto done;
        }
    }
    if (shapes_of(read->camera, info, &shapes) < 0) {
        goto done;
    }
    video = lent(loan, video_at, shapes.video_dims, shapes.video, NPY_UINT8, S.no_bytes);
    if (video == NULL) {
        goto done;
    }
    map0 = shapes.maps > 0 ? lent(loan, map0_at, 2, shapes.map0, NPY_FLOAT32, S.no_floats) : (Py_INCREF(Py_None), Py_None);
    if (map0 == NULL) {
        Py_DECREF(video);
        goto done;
    }
    map1 = shapes.maps > 1 ? lent(loan, map1_at, 2, shapes.map1, NPY_FLOAT32, S.no_floats) : (Py_INCREF(Py_None), Py_None);
    if (map1 == NULL) {
        Py_DECREF(video);
        Py_DECREF(map0);
        goto done;
    }
    frame = frame_of(read->camera, info, video, map0, map1);
    if (frame != NULL && fill(frame, F_GIVEN_BACK, PyWeakref_NewRef((PyObject*)loan, NULL)) < 0) {
        Py_CLEAR(frame);
    }
done:
    Py_XDECREF((PyObject*)loan);
    Py_XDECREF(acquire.object);
    Py_XDECREF(release.object);
    return frame;
}

/* np.empty(count, dtype) */
static PyObject* empty_of(PyObject* count, int type) {
    npy_intp n = (npy_intp)PyLong_AsSsize_t(count);
    if (n == -1 && PyErr_Occurred()) {
        return NULL;
    }
    return PyArray_SimpleNew(1, &n, type);
}

static int replace(PyObject** array, PyObject* count, int type) {
    PyObject* made;
    if (count == NULL) {
        return -1;
    }
    made = empty_of(count, type);
    Py_DECREF(count);
    if (made == NULL) {
        return -1;
    }
    Py_SETREF(*array, made);
    return 0;
}

static PyObject* address_of_array(PyObject* array) {
    return PyLong_FromVoidPtr(PyArray_DATA((PyArrayObject*)array));
}

static PyObject* copied(const Read* read) {
    Function read_frame = {NULL, 0};
    PyObject *sizes = NULL, *video = NULL, *map0 = NULL, *map1 = NULL, *frame = NULL;
    int64_t info[MOST_INFO];
    long long status;
    Shapes shapes;

    if (resolve(read->native, s_read, &read_frame) < 0) {
        goto done;
    }
    sizes = PyObject_GetAttr(read->camera, s_sizes);
    if (sizes == NULL) {
        goto done;
    }
    if (!PyTuple_Check(sizes) || PyTuple_GET_SIZE(sizes) != 3) {
        PyErr_SetString(PyExc_TypeError, "Camera._sizes must be a tuple of three sizes");
        goto done;
    }
    video = empty_of(PyTuple_GET_ITEM(sizes, 0), NPY_UINT8);
    map0 = video == NULL ? NULL : empty_of(PyTuple_GET_ITEM(sizes, 1), NPY_FLOAT32);
    map1 = map0 == NULL ? NULL : empty_of(PyTuple_GET_ITEM(sizes, 2), NPY_FLOAT32);
    if (map1 == NULL) {
        goto done;
    }
    memset(info, 0, sizeof info);
    for (;;) {
        int32_t wait;
        if (waited(&read->deadline, &wait) < 0) {
            goto done;
        }
        if (read_frame.address != 0) {
            PyArrayObject *v = (PyArrayObject*)video, *m0 = (PyArrayObject*)map0, *m1 = (PyArrayObject*)map1;
            int32_t called;
            Py_BEGIN_ALLOW_THREADS
            called = ((ReadFrame)read_frame.address)(read->stream, wait, (uint8_t*)PyArray_DATA(v), (uint32_t)PyArray_SIZE(v),
                                                     (float*)PyArray_DATA(m0), (uint32_t)PyArray_SIZE(m0),
                                                     (float*)PyArray_DATA(m1), (uint32_t)PyArray_SIZE(m1), info,
                                                     (uint32_t)S.info_count);
            Py_END_ALLOW_THREADS
            status = called;
        } else if (status_of(PyObject_CallFunction(read_frame.object, "OiNnNnNnNi", read->handle, (int)wait,
                                                   address_of_array(video), PyArray_SIZE((PyArrayObject*)video),
                                                   address_of_array(map0), PyArray_SIZE((PyArrayObject*)map0),
                                                   address_of_array(map1), PyArray_SIZE((PyArrayObject*)map1),
                                                   PyObject_CallFunction(S.info_at, "N", PyLong_FromVoidPtr(info)),
                                                   S.info_count),
                             &status) < 0) {
            goto done;
        }
        if (status == S.ok) {
            break;
        }
        if (PyErr_CheckSignals() < 0) {
            goto done;
        }
        if (status == S.too_small) {
            /* The frame waits in the library while we make room. */
            if (replace(&video, PyLong_FromLongLong(info[S.buffer_size]), NPY_UINT8) < 0 ||
                replace(&map0, product(info[S.map0_width], info[S.map0_height]), NPY_FLOAT32) < 0 ||
                replace(&map1, product(info[S.map1_width], info[S.map1_height]), NPY_FLOAT32) < 0) {
                goto done;
            }
        } else if (not_yet(read, status) < 0) {
            goto done;
        }
    }
    if (shapes_of(read->camera, info, &shapes) < 0) {
        goto done;
    }
    {
        PyObject *video_fit, *map0_fit, *map1_fit;
        video_fit = fitted(video, shapes.video_dims, shapes.video);
        if (video_fit == NULL) {
            goto done;
        }
        map0_fit = shapes.maps > 0 ? fitted(map0, 2, shapes.map0) : (Py_INCREF(Py_None), Py_None);
        if (map0_fit == NULL) {
            Py_DECREF(video_fit);
            goto done;
        }
        map1_fit = shapes.maps > 1 ? fitted(map1, 2, shapes.map1) : (Py_INCREF(Py_None), Py_None);
        if (map1_fit == NULL) {
            Py_DECREF(video_fit);
            Py_DECREF(map0_fit);
            goto done;
        }
        frame = frame_of(read->camera, info, video_fit, map0_fit, map1_fit);
    }
done:
    Py_XDECREF(sizes);
    Py_XDECREF(video);
    Py_XDECREF(map0);
    Py_XDECREF(map1);
    Py_XDECREF(read_frame.object);
    return frame;
}

PyDoc_STRVAR(read_doc, "read(camera, timeout, copy) -> Frame\n\n"
                       "Camera.read(timeout, copy=copy), done in C: see Camera._read_in_python, which it follows.");

/* The read itself, for the camera, its timeout and whether it copies. */
static PyObject* read_camera(PyObject* camera, PyObject* timeout, PyObject* copying) {
    Read read;
    PyObject *connection, *frame = NULL;
    int copy;
    if (!S.configured) {
        PyErr_SetString(PyExc_RuntimeError, "calderix._speedups is not configured");
        return NULL;
    }
    read.camera = camera;
    read.timeout = timeout;
    connection = PyObject_GetAttr(read.camera, s_connection);
    if (connection == NULL) {
        return NULL;
    }
    read.handle = PyObject_GetAttr(connection, s_handle);
    Py_DECREF(connection);
    if (read.handle == Py_None) {
        Py_DECREF(read.handle);
        read.handle = PyObject_CallMethodObjArgs(read.camera, s_open_handle, NULL);
    }
    if (read.handle == NULL) {
        return NULL;
    }
    read.native = NULL;
    read.stream = PyLong_AsVoidPtr(read.handle);
    if ((read.stream == NULL && PyErr_Occurred()) || deadline_of(read.timeout, &read.deadline) < 0) {
        goto done;
    }
    copy = PyObject_IsTrue(copying);
    if (copy < 0) {
        goto done;
    }
    read.native = PyObject_GetAttr(read.camera, s_native);
    if (read.native == NULL) {
        goto done;
    }
    frame = copy ? copied(&read) : borrowed(&read);
done:
    Py_XDECREF(read.native);
    Py_DECREF(read.handle);
    return frame;
}

static PyObject* speedups_read(PyObject* module, PyObject* const* args, Py_ssize_t count) {
    (void)module;
    if (count != 3) {
        PyErr_Format(PyExc_TypeError, "read() takes 3 arguments (%zd given)", count);
        return NULL;
    }
    return read_camera(args[0], args[1], args[2]);
}

/* Camera.read as a method of the class, made by method(): its defaults are the Python read's, and
   its arguments are taken as Python takes them for it (read(self, timeout=..., *, copy=...)). */
static PyObject *default_timeout, *default_copy;

static PyObject* camera_read(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    PyObject *timeout = count > 0 ? args[0] : NULL, *copy = NULL;
    Py_ssize_t i, keywords = names == NULL ? 0 : PyTuple_GET_SIZE(names);
    if (count > 1) {
        PyErr_Format(PyExc_TypeError, "Camera.read() takes from 1 to 2 positional arguments but %zd were given",
                     count + 1);
        return NULL;
    }
    for (i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        int is_timeout = PyUnicode_CompareWithASCIIString(name, "timeout") == 0;
        if (is_timeout && timeout != NULL) {
            PyErr_SetString(PyExc_TypeError, "Camera.read() got multiple values for argument 'timeout'");
            return NULL;
        }
        if (is_timeout) {
            timeout = args[count + i];
        } else if (PyUnicode_CompareWithASCIIString(name, "copy") == 0) {
            copy = args[count + i];
        } else {
            PyErr_Format(PyExc_TypeError, "Camera.read() got an unexpected keyword argument '%U'", name);
            return NULL;
        }
    }
    return read_camera(self, timeout == NULL ? default_timeout : timeout, copy == NULL ? default_copy : copy);
}

static PyMethodDef camera_read_definition = {"read", (PyCFunction)(void (*)(void))camera_read,
                                             METH_FASTCALL | METH_KEYWORDS, NULL};

PyDoc_STRVAR(method_doc, "method(cls, read) -> method descriptor\n\n"
                         "Camera.read done in C, as a method of cls with the docstring and defaults of the\n"
                         "Python function read(self, timeout=..., *, copy=...). Made once.");

static PyObject* speedups_method(PyObject* module, PyObject* const* args, Py_ssize_t count) {
    PyObject *defaults, *keyword_defaults, *doc, *text;
    const char* said;
    char* kept;
    Py_ssize_t size;
    (void)module;
    if (count != 2 || !PyType_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "method() takes a class and its Python read");
        return NULL;
    }
    if (camera_read_definition.ml_doc != NULL) {
        PyErr_SetString(PyExc_RuntimeError, "calderix._speedups.method() was called already");
        return NULL;
    }
    defaults = PyObject_GetAttrString(args[1], "__defaults__");
    keyword_defaults = defaults == NULL ? NULL : PyObject_GetAttrString(args[1], "__kwdefaults__");
    doc = keyword_defaults == NULL ? NULL : PyObject_GetAttrString(args[1], "__doc__");
    if (doc == NULL || !PyTuple_Check(defaults) || PyTuple_GET_SIZE(defaults) != 1 || !PyDict_Check(keyword_defaults) ||
        PyDict_GetItemString(keyword_defaults, "copy") == NULL || !PyUnicode_Check(doc)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "method(): read must be read(self, timeout=..., *, copy=...) with a docstring");
        }
        Py_XDECREF(defaults);
        Py_XDECREF(keyword_defaults);
        Py_XDECREF(doc);
        return NULL;
    }
    Py_XSETREF(default_timeout, PyTuple_GET_ITEM(defaults, 0));
    Py_INCREF(default_timeout);
    Py_XSETREF(default_copy, PyDict_GetItemString(keyword_defaults, "copy"));
    Py_INCREF(default_copy);
    /* The signature that help() and inspect show, then the docstring; kept as long as the process. */
    text = PyUnicode_FromFormat("read($self, /, timeout=%R, *, copy=%R)\n--\n\n%U", default_timeout, default_copy, doc);
    Py_DECREF(defaults);
    Py_DECREF(keyword_defaults);
    Py_DECREF(doc);
    said = text == NULL ? NULL : PyUnicode_AsUTF8AndSize(text, &size);
    kept = said == NULL ? NULL : (char*)PyMem_RawMalloc((size_t)size + 1);
    if (kept == NULL) {
        Py_XDECREF(text);
        return said == NULL ? NULL : PyErr_NoMemory();
    }
    memcpy(kept, said, (size_t)size + 1);
    Py_DECREF(text);
    camera_read_definition.ml_doc = kept;
    return PyDescr_NewMethod((PyTypeObject*)args[0], &camera_read_definition);
}

/* ---- Setting up ---- */

static PyObject* setting(PyObject* settings, const char* name) {
    PyObject* found = PyDict_GetItemString(settings, name);
    if (found == NULL) {
        PyErr_Format(PyExc_KeyError, "calderix._speedups.configure: no setting %s", name);
    }
    return found;
}

static int object_setting(PyObject* settings, const char* name, PyObject** into) {
    PyObject* found = setting(settings, name);
    if (found == NULL) {
        return -1;
    }
    Py_INCREF(found);
    Py_XSETREF(*into, found);
    return 0;
}

static int number_setting(PyObject* settings, const char* name, long long* into) {
    PyObject* found = setting(settings, name);
    if (found == NULL) {
        return -1;
    }
    *into = PyLong_AsLongLong(found);
    return *into == -1 && PyErr_Occurred() ? -1 : 0;
}

static int index_setting(PyObject* settings, const char* name, int* into) {
    long long value;
    if (number_setting(settings, name, &value) < 0) {
        return -1;
    }
    if (value < 0 || value >= MOST_INFO) {
        PyErr_Format(PyExc_ValueError, "calderix._speedups.configure: %s is %lld, beyond the room for %d fields",
                     name, value, MOST_INFO);
        return -1;
    }
    *into = (int)value;
    return 0;
}

PyDoc_STRVAR(configure_doc, "configure(settings: dict) -> None\n\n"
                            "The package's objects and numbers that read() uses, given once by calderix._camera.");

static PyObject* speedups_configure(PyObject* module, PyObject* settings) {
    long long slice_ms, info_count;
    PyObject *frame_type = NULL, *function_type = NULL;
    (void)module;
    if (!PyDict_Check(settings)) {
        PyErr_SetString(PyExc_TypeError, "configure() takes a dict");
        return NULL;
    }
    S.configured = 0;
    if (object_setting(settings, "globals", &S.globals) < 0 || object_setting(settings, "Frame", &frame_type) < 0 ||
        object_setting(settings, "no_bytes", &S.no_bytes) < 0 || object_setting(settings, "no_floats", &S.no_floats) < 0 ||
        object_setting(settings, "function_type", &function_type) < 0 ||
        object_setting(settings, "address_of", &S.address_of) < 0 || object_setting(settings, "info_at", &S.info_at) < 0 ||
        number_setting(settings, "STREAM_OK", &S.ok) < 0 || number_setting(settings, "STREAM_TIMEOUT", &S.timeout) < 0 ||
        number_setting(settings, "STREAM_BUFFER_TOO_SMALL", &S.too_small) < 0 ||
        number_setting(settings, "IMAGE_MODE_YUV", &S.yuv) < 0 ||
        number_setting(settings, "SENSOR_LEFT", &S.sensor_left) < 0 ||
        number_setting(settings, "SLICE_MS", &slice_ms) < 0 || number_setting(settings, "INFO_COUNT", &info_count) < 0 ||
        index_setting(settings, "INFO_NUMBER", &S.number) < 0 || index_setting(settings, "INFO_DROPPED", &S.dropped) < 0 ||
        index_setting(settings, "INFO_CAMERA_TIME_US", &S.camera_time_us) < 0 ||
        index_setting(settings, "INFO_RECEIVED_US", &S.received_us) < 0 ||
        index_setting(settings, "INFO_IMAGE_MODE", &S.image_mode) < 0 ||
        index_setting(settings, "INFO_BUFFER_SIZE", &S.buffer_size) < 0 ||
        index_setting(settings, "INFO_WIDTH", &S.width) < 0 || index_setting(settings, "INFO_HEIGHT", &S.height) < 0 ||
        index_setting(settings, "INFO_MAP_COUNT", &S.map_count) < 0 ||
        index_setting(settings, "INFO_MAP0_SENSOR", &S.map0_sensor) < 0 ||
        index_setting(settings, "INFO_MAP0_WIDTH", &S.map0_width) < 0 ||
        index_setting(settings, "INFO_MAP0_HEIGHT", &S.map0_height) < 0 ||
        index_setting(settings, "INFO_MAP1_WIDTH", &S.map1_width) < 0 ||
        index_setting(settings, "INFO_MAP1_HEIGHT", &S.map1_height) < 0 ||
        index_setting(settings, "INFO_CONNECTION", &S.connection) < 0 ||
        index_setting(settings, "INFO_REGIONS", &S.regions) < 0) {
        Py_XDECREF(frame_type);
        Py_XDECREF(function_type);
        return NULL;
    }
    if (!PyDict_Check(S.globals) || !PyType_Check(frame_type) || !PyType_Check(function_type) ||
        !PyArray_Check(S.no_bytes) || !PyArray_Check(S.no_floats)) {
        PyErr_SetString(PyExc_TypeError, "calderix._speedups.configure: a setting of the wrong type");
        Py_DECREF(frame_type);
        Py_DECREF(function_type);
        return NULL;
    }
    if (info_count < 1 || info_count > MOST_INFO || slice_ms < 0 || slice_ms > 0x7FFFFFFF) {
        PyErr_SetString(PyExc_ValueError, "calderix._speedups.configure: INFO_COUNT or SLICE_MS out of range");
        Py_DECREF(frame_type);
        Py_DECREF(function_type);
        return NULL;
    }
    {
        int field;
        for (field = 0; field < FRAME_FIELDS; ++field) {
            PyObject* descriptor = PyObject_GetAttrString(frame_type, frame_field_names[field]);
            int usable = descriptor != NULL && Py_IS_TYPE(descriptor, &PyMemberDescr_Type) &&
                         ((PyMemberDescrObject*)descriptor)->d_member->type == Py_T_OBJECT_EX &&
                         !(((PyMemberDescrObject*)descriptor)->d_member->flags & READONLY);
            if (usable) {
                frame_slot[field] = ((PyMemberDescrObject*)descriptor)->d_member->offset;
            }
            Py_XDECREF(descriptor);
            if (!usable) {
                if (!PyErr_Occurred()) {
                    PyErr_Format(PyExc_TypeError, "calderix._speedups.configure: Frame.%s is no slot",
                                 frame_field_names[field]);
                }
                Py_DECREF(frame_type);
                Py_DECREF(function_type);
                return NULL;
            }
        }
    }
    Py_XSETREF(S.frame_type, (PyTypeObject*)frame_type);
    Py_XSETREF(S.function_type, (PyTypeObject*)function_type);
    S.slice_ms = (int)slice_ms;
    S.info_count = (int)info_count;
    S.configured = 1;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(loans_doc, "loans() -> int\n\nThe loans alive: frames lent, or about to be, not yet given back.");

static PyObject* speedups_loans(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    return PyLong_FromSsize_t(loans_alive);
}

static PyMethodDef methods[] = {
    {"read", (PyCFunction)(void (*)(void))speedups_read, METH_FASTCALL, read_doc},
    {"configure", speedups_configure, METH_O, configure_doc},
    {"loans", speedups_loans, METH_NOARGS, loans_doc},
    {"method", (PyCFunction)(void (*)(void))speedups_method, METH_FASTCALL, method_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    .m_name = "calderix._speedups",
    .m_doc = "Camera.read's work of each frame in C (the package reads through ctypes without it).",
    .m_size = -1,
    .m_methods = methods,
};

static int intern(PyObject** into, const char* text) {
    *into = PyUnicode_InternFromString(text);
    return *into == NULL ? -1 : 0;
}

PyMODINIT_FUNC PyInit__speedups(void) {
    PyObject* module;
    import_array();
    LoanType.tp_dealloc = (destructor)loan_dealloc;
    LoanType.tp_flags = Py_TPFLAGS_DEFAULT;
    LoanType.tp_weaklistoffset = offsetof(Loan, weakrefs);
    LoanType.tp_doc = "One frame the library lent: the base of its arrays, which gives it back when it goes.";
    if (PyType_Ready(&LoanType) < 0) {
        return NULL;
    }
    empty_tuple = PyTuple_New(0);
    if (empty_tuple == NULL || intern(&s_connection, "_connection") < 0 || intern(&s_handle, "handle") < 0 ||
        intern(&s_native, "_native") < 0 || intern(&s_acquire, "calderix_stream_acquire_frame") < 0 ||
        intern(&s_read, "calderix_stream_read_frame") < 0 || intern(&s_release, "calderix_stream_release_frame") < 0 ||
        intern(&s_clock, "_clock") < 0 || intern(&s_open_handle, "_open_handle") < 0 || intern(&s_ended, "_ended") < 0 ||
        intern(&s_timeout, "_timeout") < 0 || intern(&s_measured, "_measured") < 0 || intern(&s_unsure, "_unsure") < 0 ||
        intern(&s_unit, "_unit") < 0 ||
        intern(&s_sizes, "_sizes") < 0 || intern(&s_dropped, "_dropped") < 0 || intern(&s_last, "_last") < 0) {
        return NULL;
    }
    module = PyModule_Create(&module_definition);
    if (module == NULL) {
        return NULL;
    }
    Py_INCREF(&LoanType);
    if (PyModule_AddObject(module, "Loan", (PyObject*)&LoanType) < 0) {
        Py_DECREF(&LoanType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
