"""Recording to HDF5 and replaying through the camera's API: calderix.Recorder, calderix.Recording and
calderix record."""

import gc
import getpass
import math
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

import calderix
from conftest import PATIENCE, child_of_the_tests, wait_until

PACKAGE_PARENT = str(Path(calderix.__file__).resolve().parent.parent)
FRAME_FIELDS = ("number", "connection", "camera_time_us", "received", "image_mode")


def command_environment():
    environment = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    environment.pop("CALDERIX_PASSWORD", None)
    return environment


def start_command(*arguments, env_extra=None, **options):
    # SIGINT as a terminal sends it (see child_of_the_tests).
    options.setdefault("stdout", subprocess.DEVNULL)
    return subprocess.Popen([sys.executable, "-m", "calderix", *arguments], stderr=subprocess.PIPE,
                            env=dict(command_environment(), **(env_extra or {})), preexec_fn=child_of_the_tests,
                            **options)


def assert_same_frames(expected, got):
    assert len(got) == len(expected)
    for want, frame in zip(expected, got):
        for field in FRAME_FIELDS:
            assert getattr(frame, field) == getattr(want, field), (want.number, field)
            assert type(getattr(frame, field)) is type(getattr(want, field)), field
        for name in ("left", "right"):
            want_map, got_map = getattr(want, name), getattr(frame, name)
            if want_map is None:
                assert got_map is None, (want.number, name)
            else:
                assert got_map.dtype == np.float32 and got_map.shape == want_map.shape, (want.number, name)
                # Every float, bit for bit (NaN too).
                assert got_map.tobytes() == want_map.tobytes(), (want.number, name)
        assert frame.maps == tuple(m for m in (frame.left, frame.right) if m is not None)


def test_a_recorded_camera_replays_every_float_number_and_time_stamp(tmp_path, simulator, baseline):
    path = tmp_path / "live.h5"
    # The camera sends 20 frames and no more (its connection then fails): the queue holds them all,
    # however long the disk takes.
    simulator("record.local", 25.0, fail_iteration=21)
    with calderix.Camera("record.local", "admin", "secret", queue_size=50) as cam, \
            calderix.Recorder(path, cam, video=True) as recorder:
        kept = []
        for frame in cam.stream(max_frames=20):
            recorder.write(frame)
            kept.append(frame)
        dropped = cam.dropped
    assert dropped == 0 and recorder.dropped == 0 and recorder.frames == 20
    with calderix.Recording(path, pace=None) as recording:
        assert len(recording) == 20
        replayed = list(recording.stream())
    assert_same_frames(kept, replayed)
    for want, frame in zip(kept, replayed):
        assert frame.video.tobytes() == want.video.tobytes() and frame.video.shape == (480, 640, 4)
        assert np.array_equal(frame.rgb, want.rgb)
    attributes = recording.attrs
    assert attributes["format"] == "calderix-recording" and attributes["format_version"] == 2
    assert attributes["host"] == "record.local" and attributes["simulated"] is True
    assert attributes["unit"] == "degC" and recording.unit == "degC"
    assert attributes["calderix_version"] == calderix.__version__
    # The library's file and version, not the folder it lay in on the recording machine.
    assert attributes["library"] == "libCalderixStream.so.0.1.0" and attributes["library_version"] == "0.1.0"
    assert attributes["h5py_version"] == h5py.version.version and attributes["numpy_version"] == np.__version__
    assert (attributes["frames"], attributes["dropped"], attributes["ended"], attributes["video"]) == (20, 0, "stopped",
                                                                                                       True)
    assert (attributes["codec"], attributes["compression"]) == ("zstd+lz4", 4)
    with h5py.File(path, "r") as file:
        # Blosc's options: level, shuffle (1: byte, 2: bit), compressor (5: Zstandard, 1: LZ4); and
        # what each chunk's own Blosc header says: the maps in one Zstandard stream per byte of the
        # value, the video bit-shuffled over its 4-byte pixels.
        for name, shape, options, header in (
                ("left", (20, 252, 336), (4, 1, 5), ("zstd", "byte", 4)),
                ("right", (20, 120, 160), (4, 1, 5), ("zstd", "byte", 4)),
                ("video", (20, 480, 640, 4), (4, 2, 1), ("lz4", "bit", 4))):
            dataset = file[name]
            assert dataset.shape == shape and blosc_options(dataset) == options, name
            assert dataset.chunks == (1,) + shape[1:], name
            assert {blosc_header(dataset, i)[:3] for i in range(20)} == {header}, name
            assert said_by(dataset) == header, name
        # A map's chunk is one block; its noisy low bytes are stored as they are, its high bytes compressed.
        assert blosc_header(file["left"], 0)[3] == 1
        streams = stream_lengths(file["left"], 0)
        assert streams[:2] == [252 * 336] * 2 and all(size < 252 * 336 // 2 for size in streams[2:])
        assert file["left"].dtype == np.float32
        assert file["number"][()].tolist() == list(range(1, 21))
        assert file["connection"][()].tolist() == [1] * 20 and len(file["outages/start"]) == 0


def blosc_options(dataset):
    """The level, shuffle and compressor of a dataset's one filter, Blosc's (None: another)."""
    plist = dataset.id.get_create_plist()
    if plist.get_nfilters() != 1:
        return None
    number, _, values, _ = plist.get_filter(0)
    return tuple(values[4:7]) if number == 32001 else None


BLOSC_COMPRESSORS = {0: "blosclz", 1: "lz4", 2: "snappy", 3: "zlib", 4: "zstd"}


def blosc_header(dataset, index):
    """What the Blosc header of a frame's first chunk says: its compressor, shuffle ("byte", "bit" or
    "none"), item size and blocks."""
    _, data = dataset.id.read_direct_chunk((index,) + (0,) * (dataset.ndim - 1))
    _, _, flags, typesize, size, blocksize, total = struct.unpack("<BBBBiii", data[:16])
    assert total == len(data)
    shuffle = "byte" if flags & 0x01 else "bit" if flags & 0x04 else "none"
    return BLOSC_COMPRESSORS[flags >> 5], shuffle, typesize, -(-size // blocksize)


def stream_lengths(dataset, index):
    """The lengths of the streams of a one-block Blosc chunk split into one stream per byte of the item."""
    _, data = dataset.id.read_direct_chunk((index,) + (0,) * (dataset.ndim - 1))
    typesize = data[3]
    position = struct.unpack_from("<i", data, 16)[0]
    lengths = []
    for _ in range(typesize):
        lengths.append(struct.unpack_from("<i", data, position)[0])
        position += 4 + lengths[-1]
    assert position == len(data)
    return lengths


def said_by(dataset):
    """The compressor, shuffle and item size an image dataset's codec attribute names (the item
    size, unless it names another, the dataset's type's, as HDF5's filter takes it)."""
    codec = dataset.attrs["codec"]
    compressor = "zstd" if "with Zstandard" in codec else "lz4" if "with LZ4" in codec else None
    shuffle = "byte" if "byte shuffle" in codec else "bit" if "bit shuffle" in codec else "none"
    return compressor, shuffle, 4 if "4-byte pixel" in codec else dataset.dtype.itemsize


def frame(number, left=None, right=None, video=None, camera_time_us=None, received=None, image_mode=0, connection=1):
    if video is None:
        video = np.zeros((0, 0, 4), dtype=np.uint8)
    return calderix.Frame(number, 1_798_000_000_000_000 + 40_000 * number if camera_time_us is None else camera_time_us,
                          1_798_000_000.0 + number / 25 if received is None else received, image_mode, video,
                          left, right, connection=connection)


def temperatures(height, width, base):
    return (base + np.arange(height * width, dtype=np.float32).reshape(height, width) / 7).astype(np.float32)


# Frames a camera may send: one sensor, the other, none, sizes that grow and shrink, pixels that
# are not numbers, empty maps, a gap in the numbers, time stamps that need all 64 bits.
SHAPES = [
    frame(1, left=temperatures(3, 4, 20), right=temperatures(2, 2, 30)),
    frame(2, left=temperatures(3, 4, 21)),
    frame(3, right=temperatures(5, 6, 31)),
    frame(4),
    frame(5, left=temperatures(6, 8, 22), right=temperatures(1, 1, 32)),
    frame(6, left=np.array([[np.nan, -273.15], [np.inf, 1e-38]], dtype=np.float32)),
    # Maps wider only, then taller only, than every one before.
    frame(9, left=np.zeros((0, 0), dtype=np.float32), right=temperatures(2, 7, 33)),
    frame(11, left=temperatures(7, 4, 23), camera_time_us=2**62 + 1, received=1.0000000000000002e9),
]


def test_frames_of_every_shape_replay_exactly_and_gaps_count_as_dropped(tmp_path):
    path = tmp_path / "shapes.h5"
    with calderix.Recorder(path, host="scripted", simulated=False) as recorder:
        for each in SHAPES:
            recorder.write(each)
    assert (recorder.frames, recorder.dropped) == (8, 3)
    with calderix.Recording(path, pace=None) as recording:
        replayed = list(recording.stream())
        assert recording.dropped == 3 and recording.unit == "unknown" and recording.simulated is False
        # Random access gives the same frames.
        assert_same_frames([SHAPES[-1], SHAPES[2]], [recording.frame(-1), recording.frame(2)])
    assert_same_frames(SHAPES, replayed)
    # Without --video, a replayed frame has no pixels.
    assert all(f.video.shape == (0, 0, 4) and f.video.dtype == np.uint8 for f in replayed)


# What each dataset says of itself: its unit, its clock, and the names of its axes.
EXPLAINED = [
    ("number", {}, ("frame",)),
    ("camera_time_us", {"unit": "us", "clock": "camera", "epoch": "1970-01-01T00:00:00Z"}, ("frame",)),
    ("received", {"unit": "s", "clock": "host", "epoch": "1970-01-01T00:00:00Z"}, ("frame",)),
    ("image_mode", {"names": ["BGRA", "YUV"], "values": [calderix.IMAGE_MODE_BGRA, calderix.IMAGE_MODE_YUV]},
     ("frame",)),
    ("left", {"unit": "K"}, ("frame", "height", "width")),
    ("right", {"unit": "K"}, ("frame", "height", "width")),
    ("video", {"channels": "BGRA"}, ("frame", "height", "width", "channel")),
    ("left_size", {"unit": "pixel", "columns": ["height", "width"]}, ("frame", "height, width")),
    ("right_size", {"unit": "pixel", "columns": ["height", "width"]}, ("frame", "height, width")),
    ("video_size", {"unit": "pixel", "columns": ["height", "width"]}, ("frame", "height, width")),
]


@pytest.fixture(scope="module")
def explained_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("explained") / "explained.h5"
    video = np.zeros((2, 3, 4), dtype=np.uint8)
    with calderix.Recorder(path, host="cam", unit="K", video=True) as recorder:
        recorder.write(frame(1, right=temperatures(2, 2, 30)))
        recorder.write(frame(2, left=temperatures(3, 4, 20), video=video))
    with h5py.File(path, "r") as file:
        yield file


def plain(value):
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value.tolist()]
    return value.decode() if isinstance(value, bytes) else value


@pytest.mark.parametrize("name, attributes, axes", EXPLAINED)
def test_each_dataset_names_its_unit_clock_and_axes(explained_file, name, attributes, axes):
    dataset = explained_file[name]
    assert dataset.attrs["description"]
    for key, value in attributes.items():
        assert plain(dataset.attrs[key]) == value, key
    if "unit" not in attributes:
        assert "unit" not in dataset.attrs
    assert tuple(d.label for d in dataset.dims) == axes
    assert plain(dataset.attrs["dimensions"]) == list(axes)
    # The first axis of each is the frames, their numbers its scale.
    if name == "number":
        assert h5py.h5ds.is_scale(dataset.id) and plain(dataset.attrs["NAME"]) == "frame number"
    else:
        assert [scale.name for scale in dataset.dims[0].values()] == ["/number"]
        assert dataset.dims[0].keys() == ["frame number"]


def test_the_sizes_are_height_then_width(explained_file):
    assert explained_file["left_size"][()].tolist() == [[-1, -1], [3, 4]]
    assert explained_file["right_size"][()].tolist() == [[2, 2], [-1, -1]]


def test_a_given_unit_is_kept_and_a_recording_recorded_again_keeps_its_own(tmp_path):
    with calderix.Recorder(tmp_path / "a.h5", host="cam", unit="K") as recorder:
        recorder.write(SHAPES[0])
    with calderix.Recording(tmp_path / "a.h5", pace=None) as first, \
            calderix.Recorder(tmp_path / "b.h5", first) as again:
        assert again.record() == 1
    second = calderix.Recording(tmp_path / "b.h5", pace=None)
    assert (second.unit, second.host) == ("K", "cam")
    assert_same_frames([SHAPES[0]], list(second.stream()))


class Interrupting:
    """A frame whose right map, asked for, does what ``act`` does: a Ctrl-C in the middle of a write."""

    def __init__(self, whole, act):
        self._whole = whole
        self._act = act

    def __getattr__(self, name):
        return getattr(self._whole, name)

    @property
    def right(self):
        self._act()
        return self._whole.right


def raise_interrupt():
    raise KeyboardInterrupt()


def raise_disk_full():
    raise OSError(28, "No space left on device")


def test_a_write_cut_short_leaves_out_only_that_frame(tmp_path):
    path = tmp_path / "cut.h5"
    recorder = calderix.Recorder(path, video=True, queue_size=0)
    recorder.write(SHAPES[0])
    with pytest.raises(KeyboardInterrupt):
        # Its left map is in the file already when the interrupt comes.
        recorder.write(Interrupting(SHAPES[4], raise_interrupt))
    # The next frame takes the place the cut one left.
    recorder.write(SHAPES[1])
    recorder.close("interrupted")
    with h5py.File(path, "r") as file:
        frames = [name for name in file if name != "outages"]
        assert {name: file[name].shape[0] for name in frames} == dict.fromkeys(frames, 2)
        assert (file.attrs["frames"], file.attrs["ended"]) == (2, "interrupted")
    assert_same_frames([SHAPES[0], SHAPES[1]], list(calderix.Recording(path, pace=None).stream()))


def test_the_writers_error_is_raised_and_the_frames_before_it_kept(tmp_path):
    path = tmp_path / "full.h5"
    recorder = calderix.Recorder(path, video=True)
    recorder.write(SHAPES[0])
    recorder.write(Interrupting(SHAPES[4], raise_disk_full))
    # The writer stops at its error: what follows is not written, and the caller hears of it.
    assert wait_until(lambda: recorder._failure is not None)
    message = f"writing the recording {str(path)!r} failed: \\[Errno 28\\] No space left on device"
    for call in (lambda: recorder.write(SHAPES[1]), recorder.flush, recorder.close):
        with pytest.raises(calderix.CalderixError, match=message):
            call()
    assert recorder.closed
    recorder.close()
    assert_same_frames([SHAPES[0]], list(calderix.Recording(path, pace=None).stream()))


class Frames:
    """A source of the given frames (and events, given with the frame they precede), as a camera
    gives them; like a camera, closed, it opens again from the start."""

    host, simulated = "scripted", True

    def __init__(self, frames, events=None):
        self.frames = frames
        self.given_events = events or {}
        self.closed = False
        self.next = 0
        self.waiting = []

    def read(self, timeout=5.0):
        if self.closed:
            self.closed, self.next = False, 0
        if self.next >= len(self.frames):
            raise calderix.ClosedError("no more frames")
        self.waiting += self.given_events.get(self.next, [])
        self.next += 1
        return self.frames[self.next - 1]

    def events(self):
        taken, self.waiting = self.waiting, []
        return taken

    def close(self):
        self.closed = True


def interrupt_me():
    os.kill(os.getpid(), signal.SIGINT)


class Interrupted(Frames):
    """A source that is sent Ctrl-C before it gives the frame at ``at``."""

    def __init__(self, frames, at):
        super().__init__(frames)
        self.at = at

    def read(self, timeout=5.0):
        if self.next == self.at:
            interrupt_me()
        return super().read(timeout)


class Waiting(Frames):
    """A source whose read of the frame at ``at`` waits (a camera with no frame yet) until
    interrupted."""

    def __init__(self, frames, at):
        super().__init__(frames)
        self.at = at

    def read(self, timeout=5.0):
        if self.next == self.at:
            threading.Event().wait(PATIENCE)
        return super().read(timeout)


@pytest.mark.parametrize("source, queue_size, kept", [
    # While a frame is written on the reading thread: that frame is finished first.
    (Frames([SHAPES[0], Interrupting(SHAPES[4], interrupt_me), SHAPES[5]]), 0, [SHAPES[0], SHAPES[4]]),
    # While the writer's thread writes, the reading thread waiting for the next frame: every frame
    # handed over is written.
    (Waiting([SHAPES[0], Interrupting(SHAPES[4], interrupt_me), SHAPES[5]], 2), 50, [SHAPES[0], SHAPES[4]]),
    # While the source is read, before the first frame and between two: at once.
    (Interrupted(SHAPES[:3], 0), 0, []),
    (Interrupted(SHAPES[:3], 1), 0, [SHAPES[0]]),
    (Interrupted(SHAPES[:3], 1), 50, [SHAPES[0]]),
])
def test_ctrl_c_stops_a_recording_at_once_or_after_the_frame_being_written(tmp_path, source, queue_size, kept):
    path = tmp_path / "signal.h5"
    recorder = calderix.Recorder(path, source, queue_size=queue_size)
    with pytest.raises(KeyboardInterrupt):
        recorder.record()
    recorder.close()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert_same_frames(kept, list(calderix.Recording(path, pace=None).stream()))


def test_record_runs_on_any_thread(tmp_path):
    outcome = []
    recorder = calderix.Recorder(tmp_path / "thread.h5", Frames(SHAPES))
    worker = threading.Thread(target=lambda: outcome.append(recorder.record()))
    worker.start()
    worker.join(PATIENCE)
    recorder.close()
    assert outcome == [len(SHAPES)]


def test_a_closed_recorder_writes_nothing_and_lets_the_file_go(tmp_path):
    path = tmp_path / "closed.h5"
    recorder = calderix.Recorder(path)
    recorder.write(SHAPES[0])
    recorder.close()
    with pytest.raises(calderix.ClosedError, match="the recording .*closed.h5' is closed"):
        recorder.write(SHAPES[1])
    # Closed for good: the file can be written anew.
    calderix.Recorder(path).close()
    attributes = calderix.Recording(path).attrs
    assert (attributes["host"], attributes["simulated"], attributes["unit"]) == ("", False, "unknown")


# Every second on the caller's thread (here at once), and when asked with a writer thread.
@pytest.mark.parametrize("queue_size, seconds", [(0, 0.0), (50, 1000.0)])
def test_a_recording_is_whole_on_disk_while_it_records(tmp_path, monkeypatch, queue_size, seconds):
    import calderix._recording as recording

    monkeypatch.setattr(recording, "_FLUSH_SECONDS", seconds)
    path = tmp_path / "flushed.h5"
    recorder = calderix.Recorder(path, queue_size=queue_size)
    for each in SHAPES[:3]:
        recorder.write(each)
    if queue_size:
        recorder.flush()
    # Another process reads what is on disk, the recorder still open.
    shown = subprocess.run([sys.executable, "-c", "import h5py, sys; f = h5py.File(sys.argv[1], 'r'); "
                            "print(f.attrs['frames'], f['left'].shape[0], f['number'][()].tolist())", str(path)],
                           capture_output=True, text=True, env=dict(os.environ, HDF5_USE_FILE_LOCKING="FALSE"))
    recorder.close()
    assert shown.stdout == "3 3 [1, 2, 3]\n", shown.stderr


@pytest.mark.parametrize("arrivals, rate", [
    ([0.0, 0.04, 0.08, 0.12], None),                  # four frames: none yet
    ([0.0, 0.04, 0.08, 0.12, 0.16], 25.0),            # from the first to the last, not from the start
    ([5.0, 5.0, 5.0, 5.0, 5.0], None),                # no time between them: no rate
], ids=["four", "five", "no time"])
def test_the_rate_is_the_frames_own_from_the_first_to_the_last(tmp_path, arrivals, rate):
    frames = [frame(n + 1, received=1_798_000_000.0 + t) for n, t in enumerate(arrivals)]
    with calderix.Recorder(tmp_path / "r.h5", Frames(frames), queue_size=0) as recorder:
        recorder.record(frames=len(frames))
        if rate is None:
            assert math.isnan(recorder.rate)
        else:
            assert recorder.rate == pytest.approx(rate)


def test_record_stops_after_its_frames_or_seconds_and_shows_progress(tmp_path):
    shown = []
    source = Frames(SHAPES)
    # Written on the reading thread: the frames shown are those written, whatever the writer's pace.
    with calderix.Recorder(tmp_path / "n.h5", source, queue_size=0) as recorder:
        assert recorder.record(frames=3, progress=lambda r: shown.append(r.frames)) == 3
        assert math.isnan(recorder.rate)  # three frames give no rate yet
    # The first frame and the last are shown; those between, four times a second at most (three
    # frames take far less than a quarter of a second).
    assert shown == [1, 3]
    with calderix.Recorder(tmp_path / "s.h5", source) as recorder:
        # Each frame is written before the time is looked at: the first always.
        assert recorder.record(seconds=1e-9) == 1
    with pytest.raises(ValueError, match=r"record\(\) needs a source"):
        calderix.Recorder(tmp_path / "none.h5").record()


def recorded(tmp_path, gaps):
    """A recording whose frames arrived at the given offsets in seconds."""
    path = tmp_path / "paced.h5"
    with calderix.Recorder(path) as recorder:
        for i, offset in enumerate(gaps):
            recorder.write(frame(i + 1, left=temperatures(2, 2, i), received=1_798_000_000.0 + offset))
    return path


def test_a_source_that_stops_sending_ends_the_recording_after_the_timeout(tmp_path):
    # A recording played at its pace as a camera: its second frame is due in 1000 s.
    with calderix.Recording(recorded(tmp_path, [0.0, 1000.0])) as source, \
            calderix.Recorder(tmp_path / "again.h5", source) as recorder:
        with pytest.raises(calderix.TimeoutError, match=r"no frame from '' within 0.3 s"):
            recorder.record(timeout=0.3)
        recorder.flush()
        assert recorder.frames == 1


def test_the_recorded_pace_waits_for_each_frame_and_no_pace_does_not(tmp_path):
    path = recorded(tmp_path, [0.0, 0.15, 0.3, 1000.0])
    recording = calderix.Recording(path)
    started = time.monotonic()
    assert [f.number for f in recording.stream(max_frames=3)] == [1, 2, 3]
    # A lower bound only: a frame never comes before its time.
    assert time.monotonic() - started >= 0.3
    # The fourth is due in 1000 s: a live camera would have timed out, and so does the recording.
    with pytest.raises(calderix.TimeoutError, match=r"no frame from the recording .* within 0.01 s"):
        recording.read(timeout=0.01)
    twice = calderix.Recording(path, pace=2.0)
    started = time.monotonic()
    assert [f.number for f in twice.stream(max_frames=3)] == [1, 2, 3]
    assert time.monotonic() - started >= 0.15
    unpaced = calderix.Recording(path, pace=None)
    assert [f.number for f in unpaced.stream(timeout=0.01)] == [1, 2, 3, 4]
    with pytest.raises(ValueError, match="pace must be above 0"):
        calderix.Recording(path, pace=0)


def test_a_recording_ends_reopens_and_is_closed_from_another_thread(tmp_path):
    path = recorded(tmp_path, [0.0, 0.01, 1000.0])
    recording = calderix.Recording(path, pace=None)
    assert recording.running and recording.position == 0
    assert [f.number for f in (recording.frame(-3), recording.frame(2))] == [1, 3]
    for outside in (3, -4):
        with pytest.raises(IndexError, match=f"frame {outside} of a recording of 3"):
            recording.frame(outside)
    assert list(recording.stream(max_frames=0)) == []
    with pytest.raises(ValueError, match="max_frames must not be negative, not -1"):
        recording.stream(max_frames=-1)
    assert [f.number for f in recording.stream()] == [1, 2, 3]
    with pytest.raises(calderix.EndOfRecordingError, match=r"ended after its 3 frames") as ended:
        recording.read()
    assert isinstance(ended.value, calderix.ClosedError) and isinstance(ended.value, EOFError)
    assert not recording.running
    # Like a camera, a closed recording opens again: from its first frame.
    recording.close()
    assert recording.read().number == 1 and recording.running

    # Leaving a loop early closes it, as it closes a camera: the next read starts again.
    for _ in recording.stream():
        break
    assert not recording.running and recording.read().number == 1
    with recording:
        pass
    assert not recording.running

    paced = calderix.Recording(path)
    assert [f.number for f in paced.stream(max_frames=2)] == [1, 2]
    # Opened again, it keeps the pace from its new start.
    paced.close()
    again = time.monotonic()
    assert [f.number for f in paced.stream(max_frames=2)] == [1, 2]
    assert time.monotonic() - again >= 0.01
    # Frame 3 is due in 1000 s: a reader waits for it, within its timeout or beyond, until closed.
    for timeout in (None, 30.0):
        outcome = []
        waits = paced._waits
        reader = threading.Thread(target=lambda: outcome.append([f.number for f in paced.stream(timeout=timeout)]),
                                  daemon=True)
        reader.start()
        assert wait_until(lambda: paced._waits > waits)
        paced.close()
        reader.join(PATIENCE)
        assert not reader.is_alive() and outcome == [[]], timeout
        paced.open()
        assert [f.number for f in paced.stream(max_frames=2)] == [1, 2]


def open_files():
    # Other tests' recordings, dropped, may still wait to be collected.
    gc.collect()
    return h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE)


def test_files_are_let_go_when_done_with(tmp_path):
    before = open_files()
    recorder = calderix.Recorder(tmp_path / "a.h5")
    assert open_files() == before + 1
    recorder.close()
    assert open_files() == before
    recording = calderix.Recording(tmp_path / "a.h5")
    assert open_files() == before + 1
    recording.release()
    assert open_files() == before
    h5py.File(tmp_path / "b.h5", "w").close()
    with pytest.raises(calderix.CalderixError):
        calderix.Recording(tmp_path / "b.h5")
    assert open_files() == before
    # A recorder dropped without close() lets its file and its writer's thread go.
    dropped = calderix.Recorder(tmp_path / "dropped.h5")
    dropped.write(SHAPES[0])
    del dropped
    assert open_files() == before
    assert wait_until(lambda: "calderix recorder dropped.h5" not in [t.name for t in threading.enumerate()])


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_bytes(b"not HDF5"), "cannot be read as a recording"),
    (lambda p: h5py.File(p, "w").close(), "is not a Calderix recording"),
    (lambda p: None, "cannot be read as a recording"),
])
def test_a_file_that_is_no_recording_is_refused_and_let_go(tmp_path, make, message):
    path = tmp_path / "other.h5"
    make(path)
    with pytest.raises(calderix.CalderixError, match=message):
        calderix.Recording(path)
    h5py.File(path, "w").close()


def read_stderr(process):
    """Standard error of a command, read as it comes, on a thread of its own."""
    chunks = []

    def read():
        for chunk in iter(lambda: process.stderr.read1(4096), b""):
            chunks.append(chunk)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return lambda: b"".join(chunks).decode("utf-8", "replace"), thread


PROGRESS = re.compile(r"\r *(\d+) frames +(?:\d+\.\d|---) fps +\d+\.\d MB  (\d+) dropped")


@pytest.mark.parametrize("log", [False, True])
def test_the_command_records_n_frames_with_video(tmp_path, baseline, log):
    out = tmp_path / "five.h5"
    process = start_command("record", "camera.local", "admin", "secret", str(out), "--frames", "5", "--video",
                            *(["--log"] if log else []), stdout=subprocess.PIPE)
    logged = process.stdout.read()
    # The library's log, a few lines a frame, only when asked for.
    assert (b"received video frame #5 " in logged) == log and (logged == b"") != log
    shown, reader = read_stderr(process)
    assert process.wait(PATIENCE) == 0
    reader.join(PATIENCE)
    text = shown()
    head = f"recording camera.local, the simulated camera into {out}\n"
    assert text.startswith(head)
    assert re.fullmatch(re.escape(head) + rf"({PROGRESS.pattern})+\n5 frames in {re.escape(str(out))} "
                        r"\(\d+\.\d MB\), 0 dropped\n", text), text
    assert PROGRESS.findall(text)[-1] == ("5", "0")
    with h5py.File(out, "r") as file:
        assert file["video"].shape == (5, 480, 640, 4) and file["number"][()].tolist() == [1, 2, 3, 4, 5]
        assert file.attrs["ended"] == "stopped"


def test_the_command_cut_by_ctrl_c_leaves_a_file_of_whole_frames(tmp_path, baseline):
    out = tmp_path / "cut.h5"
    process = start_command("record", "camera.local", "admin", "secret", str(out))
    shown, reader = read_stderr(process)
    assert wait_until(lambda: any(int(n) >= 10 for n, _ in PROGRESS.findall(shown()))), shown()
    process.send_signal(signal.SIGINT)
    assert process.wait(PATIENCE) == 130
    reader.join(PATIENCE)
    # The camera does not wait for the disk: on a busy machine a frame may be dropped, and counted.
    ended = re.search(rf"\ninterrupted: (\d+) frames in {re.escape(str(out))} \(\d+\.\d MB\), (\d+) dropped\n$",
                      shown())
    assert ended, shown()
    written, dropped = int(ended.group(1)), int(ended.group(2))
    with calderix.Recording(out, pace=None) as recording:
        frames = list(recording.stream())
        assert recording.attrs["ended"] == "interrupted" and recording.attrs["frames"] == written
        assert recording.attrs["dropped"] == dropped == frames[-1].number - frames[0].number + 1 - written
    assert len(frames) == written >= 10
    assert [f.number for f in frames] == list(range(1, written + 1))
    for each in frames:
        assert each.left.shape == (252, 336) and each.right.shape == (120, 160)
        assert np.isfinite(each.left).all() and np.isfinite(each.right).all(), each.number


@pytest.mark.parametrize("host, fail_iteration, frames_per_second, timeout, frames, error, ended", [
    ("failing.local", 8, 200.0, "5", 7, "the connection to 'failing.local' failed: simulated failure (result 1)",
     "failed: simulated failure"),
    ("silent.local", 0, 0.0, "0.2", 0, "no frame from 'silent.local' within 0.2 s",
     "failed: no frame from 'silent.local' within 0.2 s"),
])
def test_a_connection_that_ends_ends_the_command_with_the_frames_that_came(
        tmp_path, simulator, capsys, baseline, host, fail_iteration, frames_per_second, timeout, frames, error, ended):
    import calderix._commands as commands

    out = tmp_path / "ended.h5"
    simulator(host, frames_per_second, fail_iteration)
    assert commands.main("record", [host, "admin", "secret", str(out), "--frames", "100", "--timeout", timeout,
                                    "--no-supervise"], "calderix record") == 1
    shown = capsys.readouterr().err
    assert shown.endswith(f"\n{error}\nstopped: {frames} frames in {out} ({out.stat().st_size / 1e6:.1f} MB), "
                          f"0 dropped\n"), shown
    with calderix.Recording(out, pace=None) as recording:
        assert [f.number for f in recording.stream()] == list(range(1, frames + 1))
        assert recording.attrs["ended"] == ended


def test_the_command_keeps_its_camera_connected_unless_told_not_to(tmp_path, capsys, baseline):
    import calderix._commands as commands

    # fail.invalid drops every connection after 3 frames.
    out = tmp_path / "supervised.h5"
    assert commands.main("record", ["fail.invalid", "admin", "secret", str(out), "--frames", "7"],
                         "calderix record") == 0
    with calderix.Recording(out, pace=None) as recording:
        assert [f.number for f in recording.stream()] == [1, 2, 3, 1, 2, 3, 1]
    assert commands.main("record", ["fail.invalid", "admin", "secret", str(tmp_path / "unsupervised.h5"), "--frames",
                                    "7", "--no-supervise"], "calderix record") == 1
    assert "the connection dropped" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["view", "record"])
@pytest.mark.parametrize("options, supervise, watchdog", [
    ([], True, 5.0), (["--no-supervise"], False, 5.0), (["--watchdog", "0.5"], True, 0.5),
])
def test_view_and_record_build_a_supervised_camera_by_default(command, options, supervise, watchdog, tmp_path,
                                                              monkeypatch):
    import calderix._commands as commands

    built = {}

    class Built(Exception):
        pass

    def camera(*arguments, **options):
        built.update(options)
        raise Built

    monkeypatch.setattr(commands, "Camera", camera)
    with pytest.raises(Built):
        commands.main(command, ["HOST", "USER", "secret"] + ([str(tmp_path / "o.h5")] if command == "record" else [])
                      + options, "calderix " + command)
    assert (built["supervise"], built["watchdog"]) == (supervise, watchdog)


@pytest.mark.parametrize("arguments, message", [
    (["HOST", "USER", "PASSWORD", "OUT", "MORE"], "too many arguments: MORE"),
    (["HOST", "USER", "secret", "{existing}"], "{existing} exists: pass --overwrite to replace it"),
    (["HOST", "USER", "secret", "{missing}/out.h5"], "cannot write {missing}/out.h5: there is no folder {missing}"),
    (["HOST", "USER", "secret", "{tmp}"], "cannot write {tmp}: it is a folder"),
    (["HOST", "USER", "secret", "o.h5", "--frames", "-3"], "argument --frames: must be at least 1, not -3"),
    (["HOST", "USER", "secret", "o.h5", "--frames", "3", "--seconds", "1"],
     "argument --seconds: not allowed with argument --frames"),
    (["HOST", "USER", "secret", "o.h5", "--seconds", "0"], "argument --seconds: must be more than 0, not 0"),
    (["HOST", "USER", "secret", "o.h5", "--compression", "10"],
     "argument --compression: must be from 0 (none) to 9, not 10"),
    (["HOST", "USER", "secret", "o.h5", "--compression", "x"], "argument --compression: not a level: 'x'"),
])
def test_the_command_refuses_wrong_arguments_before_connecting(tmp_path, monkeypatch, capsys, arguments, message):
    import calderix._commands as commands

    existing = tmp_path / "existing.h5"
    existing.write_bytes(b"")
    names = {"existing": str(existing), "missing": str(tmp_path / "missing"), "tmp": str(tmp_path)}
    monkeypatch.setattr(commands, "Camera", None)  # connecting would fail the test
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exited:
        commands.main("record", [a.format(**names) for a in arguments], "calderix record")
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith(f"calderix record: error: {message.format(**names)}\n")


# Each codec and level: the maps' filters, the video's, and what the maps' and the video's codec
# attributes say.
DEFAULT_MAPS = ("Blosc (HDF5 filter 32001) with Zstandard at its own level {}, byte shuffle, one block a chunk and "
                "one Zstandard stream per byte of the value")
DEFAULT_VIDEO = ("Blosc (HDF5 filter 32001) with LZ4, level {}, bit shuffle over each 4-byte pixel (the buffers' "
                 "item size)")
CODEC_CASES = [
    (None, None, "zstd+lz4", 4, DEFAULT_MAPS.format(4), DEFAULT_VIDEO.format(4), (4, 1, 5), (4, 2, 1)),
    ("zstd+lz4", 9, "zstd+lz4", 9, DEFAULT_MAPS.format(9), DEFAULT_VIDEO.format(9), (9, 1, 5), (9, 2, 1)),
    ("zstd", None, "zstd", 4, "Blosc (HDF5 filter 32001) with Zstandard, level 4, byte shuffle",
     "Blosc (HDF5 filter 32001) with Zstandard, level 1", (4, 1, 5), (1, 0, 5)),
    ("zstd", 9, "zstd", 9, "Blosc (HDF5 filter 32001) with Zstandard, level 9, byte shuffle",
     "Blosc (HDF5 filter 32001) with Zstandard, level 1", (9, 1, 5), (1, 0, 5)),
    ("lz4", None, "lz4", 5, "Blosc (HDF5 filter 32001) with LZ4, level 5, bit shuffle",
     "Blosc (HDF5 filter 32001) with LZ4, level 5", (5, 2, 1), (5, 0, 1)),
    ("lz4", 1, "lz4", 1, "Blosc (HDF5 filter 32001) with LZ4, level 1, bit shuffle",
     "Blosc (HDF5 filter 32001) with LZ4, level 1", (1, 2, 1), (1, 0, 1)),
    ("gzip", None, "gzip", 4, "gzip (deflate, HDF5's own filter), level 4, with the shuffle filter",
     "gzip (deflate, HDF5's own filter), level 1", "gzip4", "gzip1"),
    ("gzip", 9, "gzip", 9, "gzip (deflate, HDF5's own filter), level 9, with the shuffle filter",
     "gzip (deflate, HDF5's own filter), level 1", "gzip9", "gzip1"),
    ("zstd+lz4", 0, "zstd+lz4", 0, "none: stored as they are", "none: stored as they are", "none", "none"),
    ("zstd", 0, "zstd", 0, "none: stored as they are", "none: stored as they are", "none", "none"),
    ("gzip", 0, "gzip", 0, "none: stored as they are", "none: stored as they are", "none", "none"),
]


def filters(dataset):
    found = blosc_options(dataset)
    if found is not None:
        return found
    if dataset.compression == "gzip":
        return f"gzip{dataset.compression_opts}"
    return "none" if dataset.compression is None else dataset.compression


@pytest.mark.parametrize("codec, level, used, used_level, said, said_of_video, maps, video", CODEC_CASES)
def test_each_codec_and_level_is_applied_and_stored_in_the_file(tmp_path, codec, level, used, used_level, said,
                                                                  said_of_video, maps, video):
    path = tmp_path / "codec.h5"
    left = temperatures(30, 40, 20)
    pixels = (np.arange(30 * 40 * 4) % 251).astype(np.uint8).reshape(30, 40, 4)
    with calderix.Recorder(path, codec=codec, compression=level, video=True) as recorder:
        assert (recorder.codec, recorder.compression) == (used, used_level)
        recorder.write(frame(1, left=left, video=pixels))
    with h5py.File(path, "r") as file:
        assert (file.attrs["codec"], file.attrs["compression"]) == (used, used_level)
        assert (filters(file["left"]), filters(file["video"])) == (maps, video)
        # gzip shuffles the maps' bytes with HDF5's filter; the video's single bytes are not shuffled.
        assert file["left"].shuffle == (used == "gzip" and used_level > 0) and not file["video"].shuffle
        assert (file["left"].attrs["codec"], file["video"].attrs["codec"]) == (said, said_of_video)
        # A Blosc chunk holds what its dataset's attribute says.
        for name in ("left", "video"):
            if isinstance(filters(file[name]), tuple):
                assert blosc_header(file[name], 0)[:3] == said_by(file[name]), name
    with calderix.Recording(path, pace=None) as recording:
        got = recording.read()
    assert got.left.tobytes() == left.tobytes()
    assert got.video.tobytes() == pixels.tobytes()


def test_the_default_codec_writes_images_of_other_sizes_chunk_by_chunk_filled_as_the_filter_fills(tmp_path):
    path = tmp_path / "sizes.h5"
    # The first image sets the chunk; a larger one spans four chunks, a smaller one part of one; a
    # map of float64 is stored as float32, as h5py stores it.
    lefts = [temperatures(40, 50, 20).astype(np.float64), temperatures(70, 90, 21), temperatures(10, 20, 22),
             temperatures(1, 2, 23)]
    videos = [(np.arange(h * w * 4) % 253).astype(np.uint8).reshape(h, w, 4) for h, w in ((40, 50), (70, 90), (9, 7))]
    with calderix.Recorder(path, video=True) as recorder:
        for number, (left, video) in enumerate(zip(lefts, videos + [None]), 1):
            recorder.write(frame(number, left=left, video=video))
    with h5py.File(path, "r") as file:
        maps, pixels = file["left"], file["video"]
        assert maps.shape == (4, 70, 90) and maps.chunks == (1, 40, 50) and pixels.chunks == (1, 40, 50, 4)
        for index, left in enumerate(lefts):
            whole = np.full((70, 90), np.nan, np.float32)
            whole[:left.shape[0], :left.shape[1]] = left
            assert maps[index].tobytes() == whole.tobytes(), index
        for index, video in enumerate(videos):
            whole = np.zeros((70, 90, 4), np.uint8)
            whole[:video.shape[0], :video.shape[1]] = video
            assert np.array_equal(pixels[index], whole), index
        assert not pixels[3].any()
        # Chunks of the one block and its four streams, the far chunk of the large frame too.
        assert blosc_header(maps, 1) == ("zstd", "byte", 4, 1) and len(stream_lengths(maps, 1)) == 4
        _, far = maps.id.read_direct_chunk((1, 40, 50))
        assert struct.unpack("<BBBBiii", far[:16])[2:5] == (0x81, 4, 40 * 50 * 4)
    with calderix.Recording(path, pace=None) as recording:
        for left, got in zip(lefts, recording.stream()):
            assert got.left.tobytes() == left.astype(np.float32).tobytes()


def test_the_default_codecs_maps_take_the_level_asked_for_whatever_came_before():
    """The Zstandard context keeps its settings between chunks: a chunk of another level or size
    must not be compressed with the last one's."""
    from calderix import _blosc
    encoder = _blosc.encoder()
    noisy = np.random.default_rng(7).normal(22.4, 0.05, (252, 336)).astype(np.float32)
    small = temperatures(40, 50, 20)

    def streams(chunk, level):
        return bytes(encoder.zstd_streams(chunk, level))

    first = streams(noisy, 1)
    strongest = streams(noisy, 9)
    assert len(strongest) < len(first)
    # The same level again after another, and after a chunk of another size, gives the same bytes.
    assert streams(noisy, 1) == first
    smallest = streams(small, 9)
    assert streams(noisy, 9) == strongest and streams(small, 9) == smallest
    assert len(streams(small, 1)) > len(smallest)
    # As an encoder of its own compresses them.
    assert bytes(_blosc.encoder().zstd_streams(small, 9)) == smallest
    assert bytes(_blosc.encoder().zstd_streams(noisy, 1)) == first


def test_without_the_blosc_filter_the_default_is_gzip_and_a_named_codec_is_refused(tmp_path, monkeypatch):
    import calderix._recording as recording

    with calderix.Recorder(tmp_path / "zstd.h5", codec="zstd") as recorder:
        recorder.write(SHAPES[0])
    available = h5py.h5z.filter_avail
    monkeypatch.setattr(recording, "_filter_available", lambda number: number != 32001 and available(number))
    monkeypatch.setitem(sys.modules, "hdf5plugin", None)
    needs = ("needs HDF5's Blosc filter (number 32001), which this process's HDF5 cannot find (Debian: "
             "python3-hdf5plugin and hdf5-filter-plugin-blosc-serial; elsewhere: hdf5plugin)")
    with pytest.warns(RuntimeWarning, match=re.escape(f"recording with gzip, not zstd+lz4: zstd+lz4 {needs}")):
        recorder = calderix.Recorder(tmp_path / "fallback.h5")
    with recorder:
        assert recorder.codec == "gzip" and recorder.compression == 4
        recorder.write(SHAPES[0])
    assert calderix.Recording(tmp_path / "fallback.h5").attrs["codec"] == "gzip"
    for codec in ("zstd+lz4", "zstd", "lz4"):
        with pytest.raises(calderix.CalderixError, match=re.escape(f"the {codec} codec {needs}; codec='gzip' needs "
                                                                   "no plugin")):
            calderix.Recorder(tmp_path / f"{codec}.h5", codec=codec)
    # A recording that needs the filter says so when opened, not at its first frame.
    with pytest.raises(calderix.CalderixError, match=re.escape(f"{str(tmp_path / 'zstd.h5')!r} cannot be read here: "
                                                               f"its left images need HDF5's Blosc filter")):
        calderix.Recording(tmp_path / "zstd.h5")


def test_without_zstandards_and_bloscs_libraries_the_default_is_zstd_and_zstd_lz4_is_refused(tmp_path, monkeypatch):
    import calderix._blosc as blosc

    monkeypatch.setattr(blosc, "encoder", lambda: None)
    needs = ("needs Zstandard's and Blosc's own libraries (libzstd, libblosc; Debian: libzstd1 and libblosc1, which "
             "hdf5-filter-plugin-blosc-serial brings), which this process cannot load")
    with pytest.warns(RuntimeWarning, match=re.escape(f"recording with zstd, not zstd+lz4: zstd+lz4 {needs}")):
        recorder = calderix.Recorder(tmp_path / "fallback.h5", video=True)
    with recorder:
        assert recorder.codec == "zstd" and recorder.compression == 4
        recorder.write(frame(1, left=temperatures(30, 40, 20)))
    with h5py.File(tmp_path / "fallback.h5", "r") as file:
        assert file.attrs["codec"] == "zstd" and blosc_options(file["left"]) == (4, 1, 5)
    with pytest.raises(calderix.CalderixError, match=re.escape(f"the zstd+lz4 codec {needs}; codec='zstd' needs only "
                                                               "the filter")):
        calderix.Recorder(tmp_path / "named.h5", codec="zstd+lz4")


def test_a_long_recordings_caches_stay_small_and_its_file_stays_one_hdf5_1_8_reads(tmp_path):
    # HDF5 keeps the chunk index's nodes it wrote (a node for some 32 frames of each image
    # dataset) in a cache that may grow to 32 MB, and each per-frame dataset's last chunks: a
    # recorder's memory grew with its file.
    path = tmp_path / "long.h5"
    left, right = temperatures(2, 3, 20), temperatures(1, 2, 30)
    with calderix.Recorder(path, host="scripted", queue_size=0) as recorder:
        for number in range(1, 3001):
            recorder.write(frame(number, left=left, right=right))
        recorder.flush()
        file = recorder._file
        assert file.id.get_mdc_size()[2] <= 256 * 1024
        for name in ("number", "received", "left_size"):
            assert file[name].id.get_access_plist().get_chunk_cache()[1] <= 64 * 1024, name
    with open(path, "rb") as raw:
        start = raw.read(9)
    # Superblock version 0: the format of HDF5 1.8 (and MATLAB's older h5read) reads.
    assert start == b"\x89HDF\r\n\x1a\n\x00"
    with calderix.Recording(path, pace=None) as recording:
        assert len(recording) == 3000 and recording.frame(-1).left.tobytes() == left.tobytes()


# A recorder writing its own chunks on one thread while another writes strings into another file.
RECORDER_BESIDE_STRINGS = """
import sys, threading, time
import h5py, numpy as np
import calderix

path, frames = sys.argv[1], int(sys.argv[2])
left, video = np.full((2, 3), 20, np.float32), np.zeros((0, 0, 4), np.uint8)
reasons = h5py.File(path + ".strings.h5", "w").create_dataset("reason", (1,), dtype=h5py.string_dtype())

def record():
    with calderix.Recorder(path, host="scripted", codec="zstd+lz4", queue_size=0) as recorder:
        for number in range(1, frames + 1):
            recorder.write(calderix.Frame(number, number, number / 25, 0, video, left, None))

writer = threading.Thread(target=record)
writer.start()
while writer.is_alive():
    reasons[0] = "lost the connection"
    time.sleep(0)  # lets the writer have h5py's lock between two writes
print("written")
"""


def test_a_recorders_chunks_and_another_threads_strings_do_not_wait_for_each_other(tmp_path):
    # Without h5py's lock around the recorder's own chunks, nearly every run of the child waits for ever.
    child = subprocess.Popen([sys.executable, "-c", RECORDER_BESIDE_STRINGS, str(tmp_path / "chunks.h5"), "1500"],
                             env=command_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=child_of_the_tests)
    try:
        out, err = child.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the recorder and the other thread's writes waited for each other")
    assert (child.returncode, out) == (0, b"written\n"), err.decode()


def test_the_recorder_takes_levels_0_to_9_and_replaces_a_file_only_when_told(tmp_path):
    for level in (0, 9):
        with calderix.Recorder(tmp_path / f"{level}.h5", compression=level) as recorder:
            recorder.write(SHAPES[0])
        with h5py.File(tmp_path / f"{level}.h5", "r") as file:
            # No video unless asked for.
            assert "video" not in file and file.attrs["video"] == False  # noqa: E712 - numpy's bool
    for level in (-1, 10):
        with pytest.raises(ValueError, match=f"compression must be a level from 0 to 9, not {level}"):
            calderix.Recorder(tmp_path / "bad.h5", compression=level)
    with pytest.raises(ValueError, match="codec must be one of zstd\\+lz4, zstd, lz4, gzip, not 'bz2'"):
        calderix.Recorder(tmp_path / "bad.h5", codec="bz2")
    assert not (tmp_path / "bad.h5").exists()
    with pytest.raises(FileExistsError):
        calderix.Recorder(tmp_path / "0.h5", overwrite=False)
    calderix.Recorder(tmp_path / "0.h5").close()
    assert len(calderix.Recording(tmp_path / "0.h5")) == 0


def test_without_h5py_recordings_say_which_package_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "h5py", None)
    for make in (calderix.Recorder, calderix.Recording):
        with pytest.raises(calderix.CalderixError, match=r"recordings need h5py \(Debian: python3-h5py\)"):
            make(tmp_path / "x.h5")


@pytest.mark.parametrize("command, usage, needed", [
    ("view", "usage: python -m calderix view [-h] [--port PORT]", ["Ctrl-C", "130 after Ctrl-C", ".npz", ".png"]),
    ("record", "usage: python -m calderix record [-h] [--frames N | --seconds S] [options] HOST USER [PASSWORD] OUT.h5",
     ["130 after Ctrl-C", "the file holds what came"]),
])
def test_each_command_explains_every_argument(command, usage, needed):
    import calderix._commands as commands

    shown = subprocess.run([sys.executable, "-m", "calderix", command, "--help"], capture_output=True, text=True,
                           env=command_environment(), check=True).stdout
    assert shown.startswith(usage), shown
    made = {"view": commands.view_parser, "record": commands.record_parser}[command]("calderix " + command)
    for action in made._actions:
        assert action.help, f"{action.dest} is not explained"
        assert " ".join(action.help.split()) in " ".join(shown.split()), action.dest
    for each in needed + ["CALDERIX_PASSWORD", "CALDERIX_LIBRARY", "2 for bad arguments"]:
        assert each in " ".join(shown.split())
    # The command without one names both.
    assert "calderix view" in subprocess.run([sys.executable, "-m", "calderix", "--help"], capture_output=True,
                                             text=True, env=command_environment(), check=True).stdout


@pytest.mark.parametrize("command, option, text, value", [
    ("view", "--port", "0", 0), ("view", "--port", "65535", 65535), ("view", "--port", "65536", None),
    ("view", "--port", "-1", None), ("record", "--compression", "0", 0), ("record", "--compression", "9", 9),
    ("record", "--compression", "-1", None), ("view", "--pace", "0.5", 0.5), ("view", "--pace", "0", None),
    ("view", "--watchdog", "0.25", 0.25), ("record", "--watchdog", "0", None),
])
def test_the_commands_take_their_numbers_up_to_each_end(command, option, text, value, capsys):
    import calderix._commands as commands

    made = commands.view_parser("v") if command == "view" else commands.record_parser("r")
    arguments = ["HOST", "USER", "OUT.h5", option, text]
    if value is None:
        with pytest.raises(SystemExit):
            made.parse_args(arguments)
        assert f"argument {option}: must be" in capsys.readouterr().err
    else:
        assert getattr(made.parse_args(arguments), option[2:]) == value


def test_without_a_password_anywhere_the_command_says_where_to_give_it(tmp_path, monkeypatch, capsys):
    import calderix._commands as commands

    def no_terminal(prompt):
        raise EOFError()

    monkeypatch.delenv("CALDERIX_PASSWORD", raising=False)
    monkeypatch.setattr(getpass, "getpass", no_terminal)
    monkeypatch.setattr(commands, "Camera", None)
    with pytest.raises(SystemExit) as exited:
        commands.main("record", ["HOST", "USER", str(tmp_path / "out.h5")], "calderix record")
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith("calderix record: error: no password: give it as the PASSWORD argument, "
                                            "in $CALDERIX_PASSWORD, or at the prompt\n")


def test_viewing_a_file_that_is_no_recording_says_so(tmp_path, capsys):
    import calderix._commands as commands

    path = tmp_path / "other.h5"
    h5py.File(path, "w").close()
    assert commands.main("view", [str(path)], "calderix view") == 1
    assert capsys.readouterr().err == f"calderix view: {str(path)!r} is not a Calderix recording (no format " \
                                      "attribute 'calderix-recording')\n"


def test_a_camera_or_file_that_cannot_be_had_ends_the_command_plainly(tmp_path, monkeypatch, capsys):
    import calderix._commands as commands

    out = str(tmp_path / "out.h5")
    missing = tmp_path / "nothing" / "libCalderixStream.so"
    assert commands.main("record", ["camera.local", "admin", "secret", out, "--library", str(missing)],
                         "calderix record") == 1
    assert capsys.readouterr().err == (f"calderix record: {calderix.LIBRARY_FILE} was not found. Looked at:\n"
                                       f"  {missing} (the library argument)\n"
                                       f"Pass library=PATH, or set {calderix.LIBRARY_VARIABLE} to the library's path.\n")
    monkeypatch.setitem(sys.modules, "h5py", None)
    assert commands.main("record", ["camera.local", "admin", "secret", out], "calderix record") == 1
    shown = capsys.readouterr().err
    assert shown.startswith("calderix record: recordings need h5py (Debian: python3-h5py), which did not import: ")
    assert shown.endswith("\n") and shown.count("\n") == 1


class Held:
    """A frame whose left map, asked for by the writer, waits until ``go`` is set: a disk that stalls."""

    def __init__(self, whole):
        self._whole = whole
        self.asked = threading.Event()
        self.go = threading.Event()

    def __getattr__(self, name):
        return getattr(self._whole, name)

    @property
    def left(self):
        self.asked.set()
        assert self.go.wait(PATIENCE)
        return self._whole.left


class AfterHeld(Frames):
    """Gives its first frame, then the others once the writer is held on it."""

    def read(self, timeout=5.0):
        if self.next == 1:
            assert self.frames[0].asked.wait(PATIENCE)
        return super().read(timeout)


def test_a_stalled_writer_holds_up_no_read_and_the_frames_it_cannot_take_are_counted(tmp_path):
    path = tmp_path / "stalled.h5"
    held = Held(SHAPES[0])
    source = AfterHeld([held] + SHAPES[1:6])
    recorder = calderix.Recorder(path, source, queue_size=2)
    # Every frame is read while the writer stands still: two wait for it, three are let go.
    assert recorder.record() == 6
    assert (recorder.frames, recorder.lost, recorder.dropped) == (0, 3, 3)
    # A frame handed to a full queue says so.
    assert recorder.write(SHAPES[6]) is False and recorder.lost == 4
    held.go.set()
    assert wait_until(lambda: recorder.frames == 3)
    assert recorder.write(SHAPES[7]) is True
    recorder.close("stopped")
    # The writer's thread is gone once close() returns.
    assert [t.name for t in threading.enumerate() if t.name.startswith("calderix recorder")] == []
    # Numbers 9 and 11 follow 6: three frames the camera dropped, besides those the writer let go.
    assert (recorder.frames, recorder.lost, recorder.dropped) == (4, 4, 7)
    with calderix.Recording(path, pace=None) as recording:
        assert (recording.attrs["frames"], recording.attrs["lost"], recording.attrs["dropped"]) == (4, 4, 7)
        assert_same_frames(SHAPES[:3] + SHAPES[7:], list(recording.stream()))


def event(kind, number, text="", after=0):
    return calderix.Event(kind, number, text, after)


# Three connections: the first lost with its events (two attempts to reconnect), the second's end
# seen only in the third's frames, the third lost at the end with no frame after it. Numbers start
# again on each connection; a gap within one (frame 3 of the second) is a frame dropped.
OUTAGE_FRAMES = [frame(n, left=temperatures(2, 2, n), received=1_798_000_000.0 + t, connection=c)
                 for n, t, c in ((1, 0.0, 1), (2, 0.04, 1), (3, 0.08, 1), (1, 5.0, 2), (2, 5.04, 2), (4, 5.12, 2),
                                 (1, 9.0, 3))]
FIRST_OUTAGE = [event("disconnected", 1, "simulated fault drop@0.1: the connection dropped", 3),
                event("reconnecting", 1), event("reconnecting", 2), event("reconnected", 2)]
LAST_OUTAGE = [event("disconnected", 3, "No frame for 5000 ms", 1), event("reconnecting", 1)]


# The events wait in the camera apart from the frames: a read may find them with the frame after
# them (in time), with an earlier frame (before the frames they follow), or only with a later frame.
@pytest.mark.parametrize("given_with", [3, 1, 4], ids=["in time", "early", "late"])
@pytest.mark.parametrize("queue_size", [0, 50])
def test_outages_are_kept_with_each_frames_connection_and_replayed_as_events(tmp_path, queue_size, given_with):
    path = tmp_path / "outages.h5"
    recorder = calderix.Recorder(path, Frames(OUTAGE_FRAMES, {given_with: FIRST_OUTAGE}), queue_size=queue_size)
    assert recorder.record() == 7
    for each in LAST_OUTAGE:
        recorder.note(each)
    recorder.flush()
    assert recorder.reconnecting and len(recorder.outages) == 3
    recorder.close("stopped")
    assert (recorder.frames, recorder.dropped) == (7, 1)
    recording = calderix.Recording(path, pace=None)
    first, second, last = recording.outages
    assert first == calderix.Outage(1_798_000_000.08, 1_798_000_005.0, FIRST_OUTAGE[0].text, 1, 3, 2)
    assert second == calderix.Outage(1_798_000_005.12, 1_798_000_009.0, "", 2, 6, 0)
    assert math.isnan(last.end) and last[:1] + last[2:] == (1_798_000_009.0, "No frame for 5000 ms", 3, 7, 1)
    assert recording.attrs["outages"] == 3 and recording.attrs["dropped"] == 1
    with h5py.File(path, "r") as file:
        assert file["connection"][()].tolist() == [1, 1, 1, 2, 2, 2, 3]
        assert file["number"][()].tolist() == [1, 2, 3, 1, 2, 4, 1]
        outages = file["outages"]
        assert outages["reason"].asstr()[()].tolist() == [first.reason, "", last.reason]
        for name, unit in (("start", "s"), ("end", "s")):
            assert (outages[name].attrs["unit"], outages[name].attrs["clock"]) == (unit, "host")
    # The replay tells each outage as the camera did, before the first frame after it.
    seen = []
    for each in recording.stream():
        seen += [(e.kind, e.number, e.text, e.frame) for e in recording.events()]
        seen.append(("frame", each.connection, "", each.number))
    with pytest.raises(calderix.EndOfRecordingError):
        recording.read()
    seen += [(e.kind, e.number, e.text, e.frame) for e in recording.events()]
    frames = [("frame", c, "", n) for n, c in ((1, 1), (2, 1), (3, 1), (1, 2), (2, 2), (4, 2), (1, 3))]
    assert seen == frames[:3] + [("disconnected", 1, first.reason, 3), ("reconnected", 2, "", 0)] + frames[3:6] + [
        ("disconnected", 2, "", 4), ("reconnected", 3, "", 0)] + frames[6:] + [("disconnected", 3, last.reason, 1)]
