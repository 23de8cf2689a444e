"""Frames of every shape the library can hand out, read through a scripted stand-in for its read.

The live simulated camera always sends the same sizes and both sensors; these frames come from
stand-ins for calderix_stream_read_frame, which follows its contract (sizes in info, status 2 while
a buffer is too small, the frame waiting meanwhile), and for calderix_stream_acquire_frame and
_release_frame (the frame lent from buffers of the stand-in's, each name given back counted), on a
real connection to a silent camera. Every test runs both reads: borrowed (the default) and copied."""

import ctypes
import datetime
import struct
import time
import zlib

import numpy as np
import pytest

import calderix

LEFT, RIGHT = 1, 0
# The base of a borrowed frame's arrays: the extension's loan, or the pure read's _Lent.
LOAN = calderix._camera._Lent if calderix._camera._speedups is None else calderix._camera._speedups.Loan


class Scripted:
    """calderix_stream_read_frame for a list of frames: (fields, video bytes, [(sensor, map)])."""

    def __init__(self, frames):
        self.frames = list(frames)
        self.filled = []  # the video buffer each frame was copied into
        self.waits = []  # each read's time limit
        self.timeouts_first = 0  # reads that find no frame before the frames come
        self.waiting = False  # whether a read that finds none waits its time, as the library does
        self.ending = None  # the status that reads give once the frames are out
        self.kept = []  # each lent frame's buffers, by its name less 1
        self.released = []  # the names given back, in order

    def none_yet(self, timeout_ms):
        """The status of a read that finds no frame, or None when one waits."""
        self.waits.append(timeout_ms)
        if self.timeouts_first > 0 or not self.frames:
            self.timeouts_first -= 1
            if self.ending is not None and not self.frames:
                return self.ending
            if self.waiting:
                time.sleep(timeout_ms / 1000)
            return 1
        return None

    @staticmethod
    def fields(info, info_count, fields, pixels, maps):
        values = [0] * calderix._constants.INFO_COUNT
        values[0], values[2], values[4], values[5] = fields["number"], fields.get("camera_us", 0), \
            fields.get("received_us", 0), fields.get("mode", 0)
        values[1] = fields.get("dropped", 0)
        values[6], values[7], values[8], values[9] = len(pixels), fields["width"], fields["height"], len(maps)
        values[10] = values[13] = -1
        for i, (sensor, m) in enumerate(maps):
            values[10 + 3 * i:13 + 3 * i] = [sensor, m.shape[1], m.shape[0]]
        for i in range(min(info_count, len(values))):
            info[i] = values[i]

    def __call__(self, handle, timeout_ms, video, video_capacity, map0, map0_capacity, map1, map1_capacity, info,
                 info_count):
        status = self.none_yet(timeout_ms)
        if status is not None:
            return status
        fields, pixels, maps = self.frames[0]
        self.fields(info, info_count, fields, pixels, maps)
        capacities = [map0_capacity, map1_capacity]
        if len(pixels) > video_capacity or any(m.size > capacities[i] for i, (_, m) in enumerate(maps)):
            return 2
        self.frames.pop(0)
        ctypes.memmove(video, pixels, len(pixels))
        for address, (_, m) in zip((map0, map1), maps):
            ctypes.memmove(address, np.ascontiguousarray(m, dtype=np.float32).ctypes.data, m.size * 4)
        self.filled.append(video)
        return 0

    def acquire(self, handle, timeout_ms, frame, video, map0, map1, info, info_count):
        status = self.none_yet(timeout_ms)
        if status is not None:
            return status
        fields, pixels, maps = self.frames.pop(0)
        self.fields((ctypes.c_int64 * info_count).from_address(info), info_count, fields, pixels, maps)
        # The stand-in's buffers outlive the test, whenever the package gives them back.
        parts = [ctypes.create_string_buffer(pixels, len(pixels)) if pixels else None]
        parts += [np.ascontiguousarray(m, dtype=np.float32) for _, m in maps]
        self.kept.append(parts)
        addresses = [ctypes.addressof(parts[0]) if pixels else None] + [m.ctypes.data for m in parts[1:]]
        addresses += [None] * (3 - len(addresses))
        for at, address in zip((video, map0, map1), addresses):
            ctypes.c_void_p.from_address(at).value = address
        ctypes.c_uint64.from_address(frame).value = len(self.kept)
        self.filled.append(addresses[0])
        return 0

    def release(self, handle, frame):
        self.released.append(frame)
        return 0


@pytest.fixture(params=[False, True], ids=["borrowed", "copied"])
def copy(request):
    """Whether the test's reads copy (Camera.read(copy=True)) or borrow."""
    return request.param


@pytest.fixture
def scripted(simulator, monkeypatch, copy):
    def camera(*frames):
        simulator("scripted.camera", frames_per_second=0)
        cam = calderix.Camera("scripted.camera", "admin", "secret")
        read = Scripted(frames)
        native = calderix.load_library()
        monkeypatch.setattr(native, "calderix_stream_read_frame", read)
        monkeypatch.setattr(native, "calderix_stream_acquire_frame", read.acquire)
        monkeypatch.setattr(native, "calderix_stream_release_frame", read.release)
        return cam, read

    return camera


def bgra(width, height, seed=0):
    return ((np.arange(width * height * 4) * 7 + seed) % 251).astype(np.uint8).tobytes()


def test_each_map_is_its_sensors_whichever_the_frame_carries(scripted, copy, baseline):
    left = np.arange(12, dtype=np.float32).reshape(3, 4) + 20
    right = np.arange(6, dtype=np.float32).reshape(2, 3) + 30
    cam, _ = scripted(({"number": 1, "width": 4, "height": 2}, bgra(4, 2), [(RIGHT, right)]),
                      ({"number": 2, "width": 4, "height": 2}, bgra(4, 2), [(LEFT, left)]),
                      ({"number": 3, "width": 4, "height": 2}, bgra(4, 2), [(LEFT, left), (RIGHT, right)]),
                      ({"number": 4, "width": 4, "height": 2}, bgra(4, 2), []))
    with cam:
        frames = [cam.read(timeout=5.0, copy=copy) for _ in range(4)]
    assert frames[0].left is None and np.array_equal(frames[0].right, right) and frames[0].maps == (frames[0].right,)
    assert np.array_equal(frames[1].left, left) and frames[1].right is None and frames[1].maps == (frames[1].left,)
    assert np.array_equal(frames[2].left, left) and np.array_equal(frames[2].right, right)
    assert frames[2].maps == (frames[2].left, frames[2].right)
    assert frames[3].left is None and frames[3].right is None and frames[3].maps == ()
    assert repr(frames[0]) == "Frame(number=1, video=4x2, right=3x2, camera_time=1970-01-01T00:00:00+00:00)"


def test_frames_that_change_size_get_arrays_of_their_own_size_filled_in_place(scripted, copy, baseline):
    small, large = bgra(4, 2, 1), bgra(8, 6, 2)
    left_small = np.full((2, 2), 21.5, dtype=np.float32)
    left_large = np.arange(30, dtype=np.float32).reshape(5, 6)
    cam, read = scripted(({"number": 1, "width": 4, "height": 2}, small, [(LEFT, left_small)]),
                         ({"number": 2, "width": 8, "height": 6}, large, [(LEFT, left_large)]),
                         ({"number": 3, "width": 4, "height": 2}, small, [(LEFT, left_small)]))
    with cam:
        frames = [cam.read(timeout=5.0, copy=copy) for _ in range(3)]
    assert [f.video.shape for f in frames] == [(2, 4, 4), (6, 8, 4), (2, 4, 4)]
    assert [f.left.shape for f in frames] == [(2, 2), (5, 6), (2, 2)]
    assert frames[0].video.tobytes() == small and frames[1].video.tobytes() == large
    assert frames[2].video.tobytes() == small
    assert np.array_equal(frames[1].left, left_large) and np.array_equal(frames[2].left, left_small)
    # The frame's array is the very buffer the library copied into, or lent: no second copy.
    assert [f.video.__array_interface__["data"][0] for f in frames] == read.filled
    for f in frames:
        if copy:
            assert f.video.base is not None and f.video.base.size >= f.video.size
        else:
            assert type(f.video.base) is LOAN and not f.video.flags.writeable


def test_a_yuv_frame_keeps_its_buffer_as_the_camera_gave_it(scripted, copy, baseline):
    pixels = bytes(range(64)) * 2  # 8 x 8 at 2 bytes a pixel
    cam, _ = scripted(({"number": 1, "width": 8, "height": 8, "mode": calderix.IMAGE_MODE_YUV}, pixels, []))
    with cam:
        frame = cam.read(timeout=5.0, copy=copy)
    assert frame.image_mode == calderix.IMAGE_MODE_YUV
    assert frame.video.shape == (128,) and frame.video.tobytes() == pixels
    assert frame.rgb is None and frame._repr_png_() is None
    assert repr(frame).startswith("Frame(number=1, video=128 bytes, camera_time=")


def test_a_frame_without_size_or_pixels_still_carries_its_maps(scripted, copy, baseline):
    left = np.array([[25.0]], dtype=np.float32)
    cam, _ = scripted(({"number": 1, "width": 0, "height": 0}, b"", [(LEFT, left)]))
    with cam:
        frame = cam.read(timeout=5.0, copy=copy)
    assert frame.video.shape == (0, 0, 4) and frame.rgb.shape == (0, 0, 3)
    assert np.array_equal(frame.left, left)


@pytest.mark.parametrize("camera_us, text", [(0, "1970-01-01T00:00:00+00:00"),
                                             (-1, "1969-12-31T23:59:59.999999+00:00"),
                                             (1798166210075956, "2026-12-25T02:36:50.075956+00:00")])
def test_the_cameras_clock_reads_as_time_since_1970_in_utc(scripted, copy, baseline, camera_us, text):
    cam, _ = scripted(({"number": 7, "width": 1, "height": 1, "camera_us": camera_us,
                        "received_us": 1798166210075999, "dropped": 3}, bgra(1, 1), []))
    with cam:
        frame = cam.read(timeout=5.0, copy=copy)
        assert cam.dropped == 3
    assert frame.camera_time_us == camera_us and frame.camera_time.isoformat() == text
    assert frame.received == 1798166210.075999
    assert frame.number == 7


def chunks(data):
    """The PNG's chunks, each checked against its CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    found, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body)
        found.append((kind, body))
        at += 12 + length
    return found


def pixels_of(data):
    found = chunks(data)
    assert [kind for kind, _ in found] == [b"IHDR", b"IDAT", b"IEND"] and found[2][1] == b""
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", found[0][1])
    assert (depth, colour, compression, filtering, interlace) == (8, 2, 0, 0, 0)
    rows = np.frombuffer(zlib.decompress(found[1][1]), dtype=np.uint8).reshape(height, 1 + width * 3)
    assert not rows[:, 0].any()  # no row filter
    return rows[:, 1:].reshape(height, width, 3)


def test_the_lettering_draws_each_glyph_with_a_blank_column_after_it():
    from calderix._picture import lettering

    drawn = ["".join("#" if inked else "." for inked in row) for row in lettering("1-?", scale=1)]
    assert drawn == ["..#.........#####.",
                     ".##.........#...#.",
                     "..#.........#...#.",
                     "..#...#####.#...#.",
                     "..#.........#...#.",
                     "..#.........#...#.",
                     ".###........#####."]  # a character the font lacks: a box
    assert lettering("1", scale=2).shape == (14, 12)


def found_at(picture, text):
    """Where ``text`` is written in the picture, in the package's lettering, ink on the ground
    exactly: the (row, column) of each place."""
    from calderix._picture import INK, lettering

    mask = lettering(text)
    ink = (picture == INK).all(axis=2)
    height, width = mask.shape
    # Windows of the right amount of ink first (an integral image), then each compared whole.
    total = np.pad(ink.cumsum(0).cumsum(1), ((1, 0), (1, 0)))
    amounts = total[height:, width:] - total[:-height, width:] - total[height:, :-width] + total[:-height, :-width]
    return [(y, x) for y, x in zip(*np.nonzero(amounts == mask.sum()))
            if np.array_equal(ink[y:y + height, x:x + width], mask)]


# A map of one temperature is drawn without dividing by zero.
@pytest.mark.filterwarnings("error")
def test_a_frame_shows_its_maps_side_by_side_with_names_and_labelled_scales(scripted, copy, baseline):
    from calderix._picture import GROUND, MARGIN

    left = np.array([[20.0, 30.0], [25.0, 40.0]], dtype=np.float32)
    right = np.array([[12.0, np.nan, 14.0]], dtype=np.float32)
    constant = np.full((2, 3), 7.0, dtype=np.float32)
    cam, _ = scripted(({"number": 1, "width": 2, "height": 1}, bgra(2, 1), [(LEFT, left), (RIGHT, right)]),
                      ({"number": 2, "width": 3, "height": 2}, bgra(3, 2, 5), []),
                      ({"number": 3, "width": 1, "height": 1}, bgra(1, 1), [(LEFT, constant)]))
    with cam:
        with_maps, without, flat = (cam.read(timeout=5.0, copy=copy) for _ in range(3))
    picture = pixels_of(with_maps._repr_png_())
    # Each map under its name, each scale's ends labelled with the map's coldest and hottest
    # temperature (the missing one left out) and the unit between them, on one line.
    places = {text: found_at(picture, text) for text in ("left 2x2", "20.0", "40.0", "right 3x1", "12.0", "14.0")}
    assert all(len(at) == 1 for at in places.values()), places
    units = sorted(found_at(picture, "degC"), key=lambda at: at[1])
    assert [y for y, _ in units] == [places["20.0"][0][0], places["12.0"][0][0]]
    assert places["20.0"][0][1] < units[0][1] < places["40.0"][0][1] < places["12.0"][0][1] < units[1][1] \
        < places["14.0"][0][1]
    (left_title, left_x), = places["left 2x2"]
    (right_title, right_x), = places["right 3x1"]
    assert left_title == right_title and left_x < right_x
    assert places["20.0"][0][0] == places["40.0"][0][0] > left_title + 2
    assert places["12.0"][0][0] == places["14.0"][0][0]
    assert left_x <= places["20.0"][0][1] < places["40.0"][0][1] < right_x <= places["12.0"][0][1]

    # The labels of a narrow map's scale keep a margin between them, and the picture one around it.
    (_, low), (_, high) = places["20.0"][0], places["40.0"][0]
    assert units[0][1] - (low + 48) == high - (units[0][1] + 48) == MARGIN  # 4 letters of 12 pixels each
    content = np.nonzero((picture != GROUND).any(axis=2))
    assert [content[0].min(), content[1].min()] == [MARGIN, MARGIN]
    assert [content[0].max(), content[1].max()] == [picture.shape[0] - 1 - MARGIN, picture.shape[1] - 1 - MARGIN]

    top = left_title + 14 + MARGIN  # the maps, below their names
    drawn = picture[top:top + 2, left_x:left_x + 2]
    assert drawn[0, 0].tolist() == [0, 0, 0] and drawn[1, 1].tolist() == [255, 255, 255]  # coldest, hottest
    brightness = drawn.astype(int).sum(axis=2)
    assert brightness[0, 0] < brightness[1, 0] < brightness[0, 1] < brightness[1, 1]  # 20 < 25 < 30 < 40
    drawn = picture[top, right_x:right_x + 3]
    assert drawn[0].tolist() == [0, 0, 0] and drawn[2].tolist() == [255, 255, 255]
    # Around the maps, below the shorter one and where a temperature is missing: the ground, a
    # grey that no temperature is drawn in, not the palette's cold end.
    palette = calderix._frame.false_colour(np.linspace(0.0, 1.0, 1001)[np.newaxis, :])[0].astype(int)
    ground = np.array(GROUND)
    assert np.abs(palette - ground).sum(axis=1).min() > 60
    for part in (picture[top:top + 2, left_x + 2:right_x], picture[top + 1:top + 2, right_x:right_x + 3],
                 picture[top:top + 1, right_x + 1], picture[:MARGIN], picture[:, :MARGIN]):
        assert (part.reshape(-1, 3) == ground).all()
    # Each scale runs the palette from its cold end to its hot end, under its map.
    scale = picture[top + 2 + MARGIN + 1, left_x:right_x - MARGIN]
    assert scale[0].tolist() == [0, 0, 0] and scale[-1].tolist() == [255, 255, 255]
    assert (np.diff(scale.astype(int).sum(axis=1)) >= 0).all()
    # Without maps, the video itself; a map of one temperature, all of the cold end.
    assert np.array_equal(pixels_of(without._repr_png_()), without.rgb)
    picture = pixels_of(flat._repr_png_())
    assert len(found_at(picture, "7.0")) == 2 and len(found_at(picture, "left 3x2")) == 1
    (title, x), = found_at(picture, "left 3x2")
    assert not picture[title + 14 + MARGIN:title + 14 + MARGIN + 2, x:x + 3].any()
    # A unit the library cannot know is said to be unknown.
    flat.unit = None
    assert len(found_at(pixels_of(flat._repr_png_()), "unit unknown")) == 1


def test_a_read_waits_in_the_library_200_ms_at_a_time(scripted, copy, baseline):
    cam, read = scripted(({"number": 1, "width": 1, "height": 1}, bgra(1, 1), []))
    read.timeouts_first = 3
    with cam:
        assert cam.read(timeout=None, copy=copy).number == 1
        # Three without a frame, (a copy:) one that learns its sizes, one that reads it.
        assert read.waits == [200] * (5 if copy else 4)
        read.waits.clear()
        read.timeouts_first, read.waiting = 1000, True
        with pytest.raises(calderix.TimeoutError):
            cam.read(timeout=0.25, copy=copy)
    assert read.waits[0] == 200 and 0 < read.waits[1] <= 50 and len(read.waits) == 2


@pytest.mark.parametrize("status, result, text, error, message", [
    (3, 1, b"simulated failure", calderix.ConnectionFailedError,
     "the connection to 'scripted.camera' failed: simulated failure (result 1)"),
    (10, 2, b"Authentication failed", calderix.AuthenticationError,
     "the camera at 'scripted.camera' rejected the login: Authentication failed"),
    (3, 0, b"", calderix.ClosedError, "the camera at 'scripted.camera' was closed while the read waited"),
    (3, None, b"", calderix.ClosedError, "the camera at 'scripted.camera' was closed while the read waited"),
    (4, None, b"", calderix.ClosedError, "the camera at 'scripted.camera' was closed while the read waited"),
    (9, None, b"", calderix.ClosedError, "the camera at 'scripted.camera' was closed while the read waited"),
    (6, None, b"", calderix.CalderixError,
     "memory ran out receiving from 'scripted.camera'; the connection was stopped"),
    (5, None, b"", calderix.CalderixError,
     "reading from 'scripted.camera' failed: an argument is null or invalid (status 5)"),
])
def test_each_way_a_stream_ends_is_an_error_of_its_own(status, result, text, error, message, scripted, copy, monkeypatch,
                                                        baseline):
    cam, read = scripted()
    read.ending = status
    native = calderix.load_library()

    def ended(handle, into):
        if result is None:
            return 9  # the handle was closed meanwhile
        into._obj.value = result
        return 0

    def error_text(handle, buffer, capacity):
        ctypes.memmove(buffer, text + b"\0", len(text) + 1)
        return 0

    with cam:
        monkeypatch.setattr(native, "calderix_stream_result", ended)
        monkeypatch.setattr(native, "calderix_stream_error_text", error_text)
        with pytest.raises(error) as raised:
            cam.read(timeout=5.0, copy=copy)
        monkeypatch.undo()
    assert type(raised.value) is error and str(raised.value) == message


def test_a_loop_that_another_thread_ended_by_closing_leaves_the_camera_alone(scripted, copy, monkeypatch, baseline):
    cam, read = scripted(({"number": 1, "width": 1, "height": 1}, bgra(1, 1), []))
    read.ending = 4  # then the camera is closed, as by another thread
    closed = []
    with cam:
        monkeypatch.setattr(cam, "close", lambda: closed.append(True))
        assert [f.number for f in cam.stream(timeout=5.0, copy=copy)] == [1]
        assert closed == []  # another thread may have opened it again since
        monkeypatch.undo()
