"""Recording a camera's regions and alarms, and replaying them: each region's series against the frames'
statistics and calderix.measure on the recorded maps, every alarm transition in order, a recording
without regions as before, and calderix record's --region, --alarm and --regions."""

import math

import h5py
import numpy as np
import pytest

import calderix
import calderix._commands as commands
import calderix._recording_regions
from test_regions import REGIONS, assert_same, hot_spot  # noqa: F401 - hot_spot is a fixture

# The regions of the statistics test: every kind, clipped, wholly outside, on NaN pixels, and a name
# that is no HDF5 link name as it stands.
RECORDED = REGIONS + [calderix.Region("door/50%", "right", box=(150, 110, 30, 30))]
SERIES = ("min", "max", "mean", "pixels", "nan_pixels", "min_position", "max_position", "outside")


def row_of(statistics):
    """A region's values in a frame as the recorder stores them."""
    if statistics is None:  # not measured
        return (math.nan, math.nan, math.nan, -1, -1, (-1, -1), (-1, -1), 0)
    s = statistics
    return (s.min, s.max, s.mean, s.pixels, s.nan_pixels, s.min_position or (-1, -1), s.max_position or (-1, -1),
            int(s.outside))


def same(a, b) -> bool:
    """Equal, NaN equal to NaN."""
    return repr(a) == repr(b)


@pytest.mark.parametrize("queue_size", [0, 50])
def test_each_regions_series_is_what_the_frames_gave_and_replays_as_frame_regions(tmp_path, hot_spot, baseline,
                                                                                  queue_size):
    hot_spot("record-regions.local", 40, 30, 6, float("nan"))
    path = tmp_path / "regions.h5"
    frames = []
    with calderix.Camera("record-regions.local", "admin", "secret", regions=RECORDED, queue_size=32) as cam, \
            calderix.Recorder(path, cam, queue_size=queue_size) as recorder:
        for frame in cam.stream(max_frames=8):
            recorder.write(frame)
            frames.append(frame)
        # A frame measured before the camera had its regions has none.
        unmeasured = calderix.Frame(9, frame.camera_time_us + 40000, frame.received + 0.04, frame.image_mode,
                                    frame.video, frame.left, frame.right)
        recorder.write(unmeasured)
        frames.append(unmeasured)
    assert sum(bool(f.regions) for f in frames) >= 6
    with h5py.File(path) as file:
        group = file["regions"]
        assert list(group.attrs["names"]) == [r.name for r in RECORDED]
        assert sorted(group) == sorted([r.name for r in RECORDED[:-1]] + ["door%2F50%25"])
        door = group["door%2F50%25"]
        assert (door.attrs["name"], door.attrs["sensor"], door.attrs["kind"], list(door.attrs["points"])) == (
            "door/50%", "right", "box", [150.0, 110.0, 30.0, 30.0])
        assert list(group["triangle"].attrs["points"]) == [10, 10, 200, 40, 90, 230]
        for name, unit, axes in [(name, "degC", ["frame"]) for name in ("min", "max", "mean")] + [
                ("pixels", "pixel", ["frame"]), ("max_position", "pixel", ["frame", "x, y"])]:
            assert (door[name].attrs["unit"], list(door[name].attrs["dimensions"])) == (unit, axes), name
        assert door["max"].dims[0][0] == file["number"]
        assert door["min_position"].attrs["columns"].tolist() == ["x", "y"]
        for region in RECORDED:
            stored = group[region.name.replace("%", "%25").replace("/", "%2F")]
            columns = [stored[name][()] for name in SERIES]
            assert all(len(c) == len(frames) for c in columns)
            for i, frame in enumerate(frames):
                got = tuple(c[i].item() if c[i].ndim == 0 else tuple(c[i].tolist()) for c in columns)
                assert same(got, row_of(frame.regions.get(region.name))), (region.name, i)
        assert "alarms" not in file and "alarm_transitions" not in file
    with calderix.Recording(path, pace=None) as recording:
        assert recording.regions == RECORDED and recording.alarms == []
        replayed = list(recording.stream())
    assert len(replayed) == len(frames)
    for want, got in zip(frames, replayed):
        assert same(got.regions, want.regions), want.number
        for region in RECORDED if got.regions else ():
            assert_same(got.regions[region.name], calderix.measure(getattr(got, region.sensor), region))
    assert replayed[-1].regions == {}
    seen = replayed[-2].regions
    assert seen["clipped"].pixels == 36 * 32 and seen["outside"].outside and seen["some-nan"].nan_pixels == 16


class Watched:
    """A camera whose events the test sees as the recorder takes them; it acknowledges "hot" once raised."""

    def __init__(self, camera):
        self.camera = camera
        self.seen = []

    def __getattr__(self, name):
        return getattr(self.camera, name)

    def events(self):
        taken = self.camera.events()
        self.seen.extend(taken)
        for event in taken:
            if (event.kind, event.text, event.state) == ("alarm", "hot", "raised"):
                self.camera.acknowledge("hot")
        return taken


def test_every_alarm_transition_is_stored_in_order_after_its_frame_and_replayed_as_the_same_events(
        tmp_path, hot_spot, baseline):
    # 200 degrees from frame 20 to 49: "hot" raised after its delay and acknowledged (the second
    # that follows leaves time for it on a busy machine), "cold" cleared and raised again, "rising"
    # raised and cleared.
    hot_spot("record-alarms.local", 100, 100, 6, 200.0, first=20, last=50)
    regions = [calderix.Region("around", box=(98, 98, 10, 10)), calderix.Region("inside", box=(101, 101, 3, 3))]
    alarms = [calderix.Alarm("hot", "around", "max", above=150.0, delay=0.2, hysteresis=5.0),
              calderix.Alarm("cold", "inside", "min", below=150.0),
              calderix.Alarm("rising", "around", "max", rise=100.0, window=0.2)]
    path = tmp_path / "alarms.h5"
    with calderix.Camera("record-alarms.local", "admin", "secret", regions=regions, alarms=alarms,
                         queue_size=256) as cam:
        watched = Watched(cam)
        with calderix.Recorder(path, watched, queue_size=256) as recorder:
            recorder.record(frames=75)
    transitions = [e for e in watched.seen if e.kind == "alarm"]
    states = [(e.text, e.state) for e in transitions]
    for moved in [("hot", "raised"), ("hot", "acknowledged"), ("hot", "normal"), ("cold", "cleared"),
                  ("rising", "raised"), ("rising", "cleared")]:
        assert moved in states, states
    assert states.count(("cold", "raised")) == 2, states
    with h5py.File(path) as file:
        rule = file["alarms/rising"].attrs
        assert (rule["name"], rule["region"], rule["statistic"], rule["condition"], rule["limit"], rule["window"],
                rule["delay"], rule["hysteresis"], rule["limit_unit"]) == (
            "rising", "around", "max", "rise", 100.0, 0.2, 0.0, 0.0, "degC/s")
        assert list(file["alarms"].attrs["names"]) == ["hot", "cold", "rising"]
        table = {name: file["alarm_transitions"][name][()] for name in file["alarm_transitions"]}
        assert file["alarm_transitions/camera_time_us"].attrs["unit"] == "us"
        assert file["alarm_transitions/value"].attrs["unit"] == "degC"
        number, camera_time_us = file["number"][()], file["camera_time_us"][()]
        maxima = file["regions/around/max"][()]
    assert list(number) == list(range(1, 76)), "none dropped: every transition's frame is in the file"
    rows = list(zip(table["camera_time_us"], table["frame"], table["connection"], table["index"],
                    [a.decode() for a in table["alarm"]], [s.decode() for s in table["state"]], table["value"]))
    assert [(t, f, c, a, s, v) for t, f, c, _, a, s, v in rows] == [
        (e.camera_time_us, e.frame, 1, e.text, e.state, e.value) for e in transitions]
    for (t, frame, _, index, alarm, state, value) in rows:
        # After the frame that moved it, however late the recorder took the event.
        assert number[index - 1] == frame, (alarm, state)
        if state != "acknowledged":
            assert camera_time_us[index - 1] == t
    hot = rows[states.index(("hot", "raised"))]
    assert hot[6] == maxima[hot[3] - 1] == 200.0
    with calderix.Recording(path, pace=None) as recording:
        assert [repr(a) for a in recording.alarms] == [repr(a) for a in alarms]
        replayed, places = [], []
        for frame in recording.stream():
            for event in recording.events():
                replayed.append(event)
                places.append(frame.number)
    assert replayed == transitions
    assert places == [e.frame for e in transitions]


def alarm(state, frame):
    return calderix.Event("alarm", ("normal", "raised", "acknowledged", "cleared").index(state), "a", frame,
                          state=state, value=float(frame), camera_time_us=frame * 40000)


class Scripted:
    """A source of frames (connection, number), each with the regions' statistics of its map, that
    gives the events of ``events`` at the looks after the reads their keys name: record() looks after
    the first frame, a new connection's first, and the last (0)."""

    host, simulated = "scripted.local", True

    def __init__(self, frames, events):
        # The spot at (0, 0): its positions are the map's first pixel.
        self.regions = [calderix.Region("r", spot=(0, 0))]
        self.alarms = [calderix.Alarm("a", "r", above=1.0)]
        self.frames, self.due = list(frames), dict(events)
        self.given = []

    def read(self, timeout=None):
        if len(self.given) == len(self.frames):
            raise calderix.ClosedError("no more")
        connection, number = self.frames[len(self.given)]
        frame = calderix.Frame(number, number * 40000, 1.0 + len(self.given), 1, np.zeros((0, 0, 4), np.uint8),
                               np.full((2, 2), float(number), np.float32), None, connection=connection)
        frame.regions = {"r": calderix.measure(frame.left, self.regions[0])}
        self.given.append(frame)
        return frame

    def events(self):
        return self.due.pop(len(self.given) % len(self.frames), [])

    def close(self):
        pass


ONE = [(1, n) for n in range(1, 7)]
TWO = [(1, 1), (1, 2), (1, 3), (2, 1), (2, 2), (2, 3)]
OUTAGE = [calderix.Event("disconnected", 1, "gone", 3), calderix.Event("reconnected", 2, "", 0)]


@pytest.mark.parametrize("frames, events, indices, recent", [
    # Taken before their frames were read, and after the last: each after the frame that moved it.
    (ONE, {1: [alarm("raised", 2), alarm("cleared", 4)]}, [2, 4], None),
    (ONE, {0: [alarm("raised", 2), alarm("cleared", 4)]}, [2, 4], None),
    # After a reconnect, early: frame 2 of the second connection, not of the first.
    (TWO, {1: [alarm("raised", 2)] + OUTAGE + [alarm("cleared", 2)]}, [2, 5], None),
    # A frame the recorder no longer knows: after the frames written, and never before the one before it.
    (ONE, {0: [alarm("raised", 2), alarm("cleared", 5)]}, [6, 6], 3),
    (ONE, {0: [alarm("raised", 4)]}, [4], 3),
    # Before the first frame (an acknowledgement): given with it.
    (ONE, {1: [alarm("acknowledged", 0)]}, [0], None),
])
def test_a_transition_taken_before_or_after_its_frame_is_placed_after_it(tmp_path, monkeypatch, frames, events,
                                                                         indices, recent):
    if recent is not None:
        monkeypatch.setattr(calderix._recording_regions, "_RECENT", recent)
    path = tmp_path / "placed.h5"
    source = Scripted(frames, events)
    with calderix.Recorder(path, source, queue_size=0) as recorder:
        assert recorder.record() == len(frames)
    with h5py.File(path) as file:
        assert list(file["alarm_transitions/index"][()]) == indices
        assert list(file["alarm_transitions/connection"][()]) == [frames[i - 1][0] for i in indices]
    with calderix.Recording(path, pace=None) as recording:
        replayed = [(frame, [e for e in recording.events() if e.kind == "alarm"]) for frame in recording.stream()]
    with recording:  # opened again: from the first frame, and the first transition
        assert [[e for e in recording.events() if e.kind == "alarm"] for _ in recording.stream()] == [
            e for _, e in replayed]
    assert [len(e) for _, e in replayed] == [sum(max(i, 1) == n for i in indices) for n in range(1, len(frames) + 1)]
    assert [f.regions for f, _ in replayed] == [f.regions for f in source.given]
    assert replayed[0][0].regions["r"].max_position == (0, 0)
    # A recording recorded again keeps them all, where they were.
    with calderix.Recording(path, pace=None) as recording, calderix.Recorder(tmp_path / "again.h5", recording) as again:
        again.record()
    with calderix.Recording(tmp_path / "again.h5", pace=None) as recording:
        assert [(f.regions, [e for e in recording.events() if e.kind == "alarm"]) for f in recording.stream()] == [
            (f.regions, e) for f, e in replayed]


def test_a_recording_without_regions_has_the_datasets_it_always_had(tmp_path, simulator, baseline):
    simulator("plain-record.local")
    path = tmp_path / "plain.h5"
    with calderix.Camera("plain-record.local", "admin", "secret", queue_size=16) as cam, \
            calderix.Recorder(path, cam) as recorder:
        recorder.record(frames=3)
    with h5py.File(path) as file:
        assert sorted(file) == ["camera_time_us", "connection", "image_mode", "left", "left_size", "number",
                                "outages", "received", "right", "right_size"]
    with calderix.Recording(path, pace=None) as recording:
        assert (recording.regions, recording.alarms) == ([], [])
        assert [f.regions for f in recording.stream()] == [{}, {}, {}]
        assert recording.events() == []


@pytest.mark.parametrize("regions, alarms, message", [
    (["a", "b"], [], "expected a calderix.Region, not 'a'"),
    (RECORDED[:1] * 2, [], "two regions are named 'spot'"),
    (RECORDED[:1], [calderix.Alarm("a", "box", above=1.0)], "alarm 'a' names no region of the recording: 'box'"),
])
def test_a_recorder_refuses_regions_it_cannot_store_before_it_makes_the_file(tmp_path, regions, alarms, message):
    with pytest.raises((TypeError, ValueError)) as raised:
        calderix.Recorder(tmp_path / "never.h5", regions=regions, alarms=alarms)
    assert str(raised.value) == message
    assert not (tmp_path / "never.h5").exists()


TOML = """\
[[region]]
name = "door"
sensor = "left"
box = [250, 30, 50, 50]

[[alarm]]
name = "door-hot"
region = "door"
statistic = "max"
above = 50.0
delay = 1.0
hysteresis = 2.0
"""


def test_the_command_records_the_regions_and_rules_it_is_given(tmp_path, simulator, capsys, baseline):
    simulator("command-regions.local")
    (tmp_path / "kiln.toml").write_text(TOML)
    out = tmp_path / "kiln.h5"
    assert commands.main("record", ["command-regions.local", "admin", "secret", str(out), "--frames", "4",
                                    "--regions", str(tmp_path / "kiln.toml"), "--region", "wall:right:line=0,5,150,90",
                                    "--region", "edge:left:polygon=0,0,10,0,5,8", "--region", "hot:right:spot=3,4",
                                    "--alarm", "wall-rise:wall:mean:rise=5:window=2"], "calderix record") == 0
    with calderix.Recording(out, pace=None) as recording:
        assert recording.regions == [calderix.Region("door", box=(250, 30, 50, 50)),
                                     calderix.Region("wall", "right", line=[(0, 5), (150, 90)]),
                                     calderix.Region("edge", polygon=[(0, 0), (10, 0), (5, 8)]),
                                     calderix.Region("hot", "right", spot=(3, 4))]
        assert [repr(a) for a in recording.alarms] == [
            "Alarm('door-hot', 'door', 'max', above=50.0, delay=1.0, hysteresis=2.0)",
            "Alarm('wall-rise', 'wall', 'mean', rise=5.0, window=2.0, delay=0.0, hysteresis=0.0)"]
        assert [list(f.regions) for f in recording.stream()][-1] == ["door", "wall", "edge", "hot"]


@pytest.mark.parametrize("arguments, message", [
    (["--region", "door"], "argument --region: expected NAME:SENSOR:SHAPE=NUMBERS, such as "
                           "door:left:box=250,30,50,50, not 'door'"),
    (["--region", ":left:box=1,2,3,4"], "argument --region: expected NAME:SENSOR:SHAPE=NUMBERS, such as "
                                        "door:left:box=250,30,50,50, not ':left:box=1,2,3,4'"),
    (["--region", "d:top:box=1,2,3,4"], "argument --region: region 'd': the sensor must be left or right, not 'top'"),
    (["--region", "d:left:circle=1,2"], "argument --region: region 'd': the shape must be spot, box, polygon or "
                                        "line, not 'circle'"),
    (["--region", "d:left:box=1,2,3"], "argument --region: region 'd': a box takes 4 numbers (x, y, width, "
                                       "height), not 3"),
    (["--region", "d:left:spot=1"], "argument --region: region 'd': a spot takes 2 numbers (x, y), not 1"),
    (["--region", "d:left:line=1,2,3,4,5"], "argument --region: region 'd': a line takes 4 numbers (x0, y0, x1, "
                                            "y1), not 5"),
    (["--region", "d:left:polygon=1,2,3,4"], "argument --region: region 'd': a polygon takes x, y of 3 or more "
                                             "corners, not 4 numbers"),
    (["--region", "d:left:polygon=1,2,3,4,5,6,7"], "argument --region: region 'd': a polygon takes x, y of 3 or "
                                                   "more corners, not 7 numbers"),
    (["--region", "d:left:spot=a,b"], "argument --region: region 'd': a spot takes numbers separated by commas, "
                                      "not 'a,b'"),
    (["--alarm", "a:d:max"], "argument --alarm: expected NAME:REGION:STATISTIC:CONDITION=LIMIT[:window=S]"
                             "[:delay=S][:hysteresis=D], such as door-hot:door:max:above=50:delay=1, not 'a:d:max'"),
    (["--alarm", "a::max:above=1"], "argument --alarm: expected NAME:REGION:STATISTIC:CONDITION=LIMIT[:window=S]"
                                    "[:delay=S][:hysteresis=D], such as door-hot:door:max:above=50:delay=1, not "
                                    "'a::max:above=1'"),
    (["--alarm", "a:d:avg:above=1"], "argument --alarm: alarm 'a': the statistic must be min, max or mean, "
                                     "not 'avg'"),
    (["--alarm", "a:d:max:over=1"], "argument --alarm: alarm 'a': expected above=, below=, rise=, window=, delay= "
                                    "or hysteresis=, not 'over=1'"),
    (["--alarm", "a:d:max:above"], "argument --alarm: alarm 'a': expected above=, below=, rise=, window=, delay= "
                                   "or hysteresis=, not 'above'"),
    (["--alarm", "a:d:max:above=1:delay=1:delay=2"], "argument --alarm: alarm 'a': delay= is given twice"),
    (["--alarm", "a:d:max:delay=1"], "argument --alarm: alarm 'a': give one condition, above=, below= or rise="),
    (["--alarm", "a:d:max:above=1:below=0"], "argument --alarm: alarm 'a': give one condition, above=, below= or "
                                             "rise="),
    (["--alarm", "a:d:max:rise=1"], "argument --alarm: alarm 'a': window= goes with rise=, and rise= needs it"),
    (["--alarm", "a:d:max:above=1:window=2"], "argument --alarm: alarm 'a': window= goes with rise=, and rise= "
                                              "needs it"),
    (["--alarm", "a:d:max:above=hot"], "argument --alarm: alarm 'a': above= must be a number, not 'hot'"),
    (["--regions", "{tmp}/none.toml"], "argument --regions: cannot read {tmp}/none.toml: No such file or directory"),
    (["--regions", "{tmp}/bad.toml"], "argument --regions: {tmp}/bad.toml is not TOML: Expected '=' after a key in "
                                      "a key/value pair (at line 1, column 6)"),
    (["--regions", "{tmp}/camera.toml"], "argument --regions: {tmp}/camera.toml: expected [[region]] and [[alarm]] "
                                         "tables, not 'camera'"),
    (["--regions", "{tmp}/table.toml"], "argument --regions: {tmp}/table.toml: region must be an array of tables, "
                                        "[[region]]"),
    (["--regions", "{tmp}/unknown.toml"], "argument --regions: {tmp}/unknown.toml: [[region]] 2: unknown key "
                                          "'circle'"),
    (["--regions", "{tmp}/nameless.toml"], "argument --regions: {tmp}/nameless.toml: [[alarm]] 1: no region"),
    (["--regions", "{tmp}/shapeless.toml"], "argument --regions: {tmp}/shapeless.toml: [[region]] 1: region 'r' "
                                            "needs exactly one of spot=, box=, polygon=, line="),
])
def test_the_commands_regions_and_rules_are_refused_before_connecting(tmp_path, monkeypatch, capsys, arguments,
                                                                      message):
    files = {"bad.toml": "name door\n", "camera.toml": "[[camera]]\nname = 'kiln'\n",
             "table.toml": "[region]\nname = 'r'\n",
             "unknown.toml": "[[region]]\nname = 'r'\nspot = [1, 2]\n[[region]]\nname = 's'\ncircle = 3\n",
             "nameless.toml": "[[alarm]]\nname = 'a'\nabove = 1.0\n", "shapeless.toml": "[[region]]\nname = 'r'\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    monkeypatch.setattr(commands, "Camera", None)  # connecting would fail the test
    with pytest.raises(SystemExit) as exited:
        commands.main("record", ["HOST", "USER", "secret", str(tmp_path / "o.h5")]
                      + [a.format(tmp=tmp_path) for a in arguments], "calderix record")
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith(f"calderix record: error: {message.format(tmp=tmp_path)}\n")


@pytest.mark.parametrize("arguments, message", [
    (["--region", "d:left:polygon=0,0,4,4,4,0,0,4"], "region 'd': a polygon's sides cross or touch each other"),
    (["--region", "d:left:box=0,0,0,5"], "region 'd': a box's width or height is not above 0"),
    (["--region", "d:left:spot=1,1", "--region", "d:right:spot=2,2"], "two regions are named 'd'"),
    (["--region", "d:left:spot=1,1", "--alarm", "a:e:max:above=1"], "alarm 'a' names no region of the camera: 'e'"),
    (["--region", "d:left:spot=1,1", "--alarm", "a:d:max:above=1:delay=-1"],
     "alarm 'a': an alarm rule's statistic or condition is unknown, or its limit, window, delay or hysteresis is out "
     "of range"),
])
def test_regions_and_rules_the_library_refuses_end_the_command_before_it_records(tmp_path, capsys, arguments,
                                                                                 message):
    out = tmp_path / "o.h5"
    with pytest.raises(SystemExit) as exited:
        commands.main("record", ["HOST", "USER", "secret", str(out)] + arguments, "calderix record")
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith(f"calderix record: error: {message}\n")
    assert not out.exists()
