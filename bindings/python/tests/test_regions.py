"""Regions and alarms from Python: the library's statistics of each frame against calderix.measure on
the same maps, the regions and rules it refuses, and alarm transitions as events, in order with the
frames, against the simulated camera with a hot spot."""

import ctypes
import math

import numpy as np
import pytest

import calderix
from conftest import PATIENCE


@pytest.fixture(scope="session")
def hot_spot(sdk):
    scripted = sdk.calderix_sim_script_host_hot_spot
    scripted.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                         ctypes.c_float, ctypes.c_uint64, ctypes.c_uint64]

    def script(host, x, y, size, temperature, first=1, last=2 ** 62, frames_per_second=25.0):
        """The next connection to host: the live camera with a size x size square at temperature on
        its left map from (x, y), on its frames first to last - 1."""
        scripted(host.encode(), frames_per_second, x, y, size, temperature, first, last)

    return script


# Every kind, clipped, wholly outside, degenerate, on NaN pixels (the hot spot's square of NaN at
# (40, 30), 6 pixels a side) and on the right sensor.
REGIONS = [
    calderix.Region("spot", spot=(100.5, 80.2)),
    calderix.Region("nan-spot", spot=(42, 31)),
    calderix.Region("box", box=(20, 10, 60, 40)),
    calderix.Region("fraction", box=(50.3, 60.7, 3.4, 2.1)),
    calderix.Region("clipped", box=(300, 220, 100, 100)),
    calderix.Region("outside", box=(400, 10, 20, 20)),
    calderix.Region("all-nan", box=(41, 31, 3, 3)),
    calderix.Region("some-nan", box=(38, 28, 6, 6)),
    calderix.Region("whole", "right", box=(0, 0, 160, 120)),
    calderix.Region("triangle", polygon=[(10, 10), (200, 40), (90, 230)]),
    calderix.Region("concave", "right", polygon=[(5, 5), (80, 5), (80, 90), (60, 90), (60, 30), (5, 30)]),
    calderix.Region("past-the-edge", polygon=[(-20, 100), (120, -50), (360, 260)]),
    calderix.Region("line", line=[(3.5, 200.2), (310.9, 17.6)]),
    calderix.Region("steep", "right", line=[(150, 2), (140, 119)]),
    calderix.Region("line-out", line=[(-30, -5), (400, -1)]),
]


def assert_same(core, numpy):
    assert (core.pixels, core.nan_pixels, core.outside, core.min_position, core.max_position) == (
        numpy.pixels, numpy.nan_pixels, numpy.outside, numpy.min_position, numpy.max_position)
    for got, want in ((core.min, numpy.min), (core.max, numpy.max)):
        assert got == want or (math.isnan(got) and math.isnan(want))
    if math.isnan(numpy.mean):
        assert math.isnan(core.mean)
    else:
        assert core.mean == pytest.approx(numpy.mean, rel=2 ** -22)


@pytest.mark.parametrize("copy", [True, False])
def test_the_frames_statistics_are_those_measure_finds_in_its_maps(baseline, hot_spot, copy):
    hot_spot("regions.local", 40, 30, 6, float("nan"))
    with calderix.Camera("regions.local", "admin", "secret", regions=REGIONS, queue_size=32) as cam:
        measured = 0
        for frame in cam.stream(max_frames=12, copy=copy):
            if not frame.regions:
                continue  # came before the regions were set
            measured += 1
            assert list(frame.regions) == [r.name for r in REGIONS]
            for region in REGIONS:
                map = frame.left if region.sensor == "left" else frame.right
                assert_same(frame.regions[region.name], calderix.measure(map, region))
    assert measured >= 10
    # The cases the table means to hold, as the core found them.
    seen = frame.regions
    assert seen["nan-spot"].pixels == 1 and seen["nan-spot"].nan_pixels == 1 and seen["nan-spot"].min_position is None
    assert seen["all-nan"].pixels == 9 and math.isnan(seen["all-nan"].max) and not seen["all-nan"].outside
    assert seen["some-nan"].nan_pixels == 16 and seen["some-nan"].pixels == 36
    assert seen["clipped"].pixels == 36 * 32
    assert seen["outside"].outside and seen["outside"].pixels == 0 and seen["line-out"].outside
    assert seen["whole"].pixels == 160 * 120
    assert seen["fraction"].pixels == 4 * 2


def test_measure_follows_each_kinds_rule_on_a_small_map():
    map = np.arange(48, dtype=np.float32).reshape(6, 8) % 5
    map[1, 2] = np.nan
    box = calderix.measure(map, calderix.Region("b", box=(1, 0, 3, 2)))
    # Columns 1 to 3 of rows 0 and 1: 1 2 3 / 4 nan 1; the first minimum row by row.
    assert box == calderix.Statistics(1.0, 4.0, np.float32(11 / 5), 6, 1, (1, 0), (1, 1), False)
    line = calderix.measure(map, calderix.Region("l", line=[(0, 0), (7, 3)]))
    assert line.pixels == 8
    assert calderix.measure(None, calderix.Region("s", spot=(1, 1))).outside
    # Just past the last row and column: outside.
    assert calderix.measure(map, calderix.Region("s", spot=(1, 6))).outside
    assert calderix.measure(map, calderix.Region("s", spot=(8, 1))).outside
    assert calderix.measure(map, calderix.Region("s", spot=(7.9, 5.9))).pixels == 1


@pytest.mark.parametrize("regions, alarms, text", [
    ([calderix.Region("bow", polygon=[(0, 0), (4, 4), (4, 0), (0, 4)])], [],
     "region 'bow': a polygon's sides cross or touch each other"),
    ([calderix.Region("far", spot=(float("inf"), 0))], [],
     "region 'far': a region's coordinate is not a finite number within +-1048576"),
    ([calderix.Region("flat", box=(0, 0, 0, 5))], [],
     "region 'flat': a box's width or height is not above 0"),
    ([calderix.Region("b", box=(0, 0, 5, 5))], [calderix.Alarm("a", "b", above=1.0, delay=-1.0)],
     "alarm 'a': an alarm rule's statistic or condition is unknown, or its limit, window, delay or hysteresis "
     "is out of range"),
    ([calderix.Region("b", box=(0, 0, 5, 5))], [calderix.Alarm("a", "nowhere", above=1.0)],
     "alarm 'a' names no region of the camera: 'nowhere'"),
])
def test_regions_and_rules_the_library_refuses_raise_value_error_with_its_text(regions, alarms, text):
    with pytest.raises(ValueError) as raised:
        calderix.Camera("refused.local", "admin", "secret", regions=regions, alarms=alarms)
    assert str(raised.value) == text


HOT = 200.0


def test_an_alarm_is_acknowledged_on_an_open_camera_only(baseline):
    regions = [calderix.Region("b", box=(0, 0, 5, 5))]
    cam = calderix.Camera("closed.local", "admin", "secret", regions=regions,
                          alarms=[calderix.Alarm("a", "b", above=1.0)])
    with pytest.raises(calderix.ClosedError):
        cam.acknowledge("a")
    with pytest.raises(KeyError):
        cam.acknowledge("b")
    assert calderix.Camera("plain.local", "admin", "secret").regions == []


def test_alarm_transitions_come_as_events_in_order_with_the_frames(baseline, hot_spot):
    # The square is 200 degrees from frame 40 on; nothing else in the scene comes near 150.
    hot_spot("alarms.local", 100, 100, 6, HOT, first=40)
    regions = [calderix.Region("around", box=(98, 98, 10, 10)), calderix.Region("inside", box=(101, 101, 3, 3))]
    alarms = [
        calderix.Alarm("hot", "around", "max", above=150.0, delay=0.2, hysteresis=5.0),
        calderix.Alarm("cold", "inside", "min", below=150.0),
        calderix.Alarm("rising", "around", "max", rise=100.0, window=0.2),
    ]
    times = {}
    events = []
    with calderix.Camera("alarms.local", "admin", "secret", regions=regions, alarms=alarms, queue_size=256) as cam:
        assert cam.alarms == alarms and cam.regions == regions
        acknowledged = set()

        def follow():
            for event in cam.events():
                if event.kind != "alarm":
                    assert event.kind == "notification", event  # the camera's own: "simulated"
                    continue
                events.append(event)
                # The person acknowledges "hot" once raised and "cold" once cleared.
                if (event.text, event.state) in (("hot", "raised"), ("cold", "cleared")):
                    assert cam.acknowledge(event.text)
                    acknowledged.add(event.text)
            return acknowledged == {"hot", "cold"} and len(events) >= 7

        while True:
            frame = cam.read(timeout=5.0)
            times[frame.number] = frame.camera_time_us
            if follow():
                break
            assert frame.number < 40 + 25 * PATIENCE, f"the events so far: {events}"
        assert not cam.acknowledge("hot"), "acknowledged already: nothing to acknowledge"
        with pytest.raises(KeyError):
            cam.acknowledge("nothing")
    by_alarm = {name: [(e.state, e.number) for e in events if e.text == name] for name in ("hot", "cold", "rising")}
    assert by_alarm["hot"] == [("raised", calderix._constants.ALARM_RAISED),
                               ("acknowledged", calderix._constants.ALARM_ACKNOWLEDGED)]
    assert by_alarm["cold"] == [("raised", 1), ("cleared", 3), ("normal", 0)]
    assert [state for state, _ in by_alarm["rising"]] == ["raised", "cleared"]
    # In order with the frames; each transition with the frame that moved it.
    assert [e.frame for e in events] == sorted(e.frame for e in events)
    moved = {(e.text, e.state): e for e in events}
    raised = moved["hot", "raised"]
    assert raised.value == HOT and raised.camera_time_us == times[raised.frame]
    # Raised once the square had been there for the delay, by the camera's clock.
    assert times[raised.frame] - times[40] >= 200000 > times[raised.frame - 1] - times[40]
    assert moved["cold", "cleared"].frame == 40 and moved["cold", "cleared"].value == HOT
    assert moved["cold", "raised"].frame < 40 and moved["cold", "raised"].value < 150
    assert moved["rising", "raised"].frame == 40
    assert moved["rising", "cleared"].frame > 40
    # An acknowledgement carries the alarm's last value, after the frame it came after.
    assert moved["hot", "acknowledged"].value == HOT and moved["hot", "acknowledged"].frame >= raised.frame


def test_an_alarm_raised_when_the_camera_drops_keeps_its_state_and_clears_on_the_new_connection(sdk, baseline,
                                                                                                  hot_spot):
    # The first connection shows the square and drops after 10 frames; the one made again shows the
    # plain scene, which is far below the limit.
    sdk.calderix_sim_set_faults.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    assert sdk.calderix_sim_set_faults(b"dropping.local", b"drop#10", None, 0) == 0
    hot_spot("dropping.local", 100, 100, 6, HOT)
    regions = [calderix.Region("around", box=(98, 98, 10, 10))]
    alarms = [calderix.Alarm("hot", "around", "max", above=150.0, hysteresis=5.0)]
    seen = []
    try:
        with calderix.Camera("dropping.local", "admin", "secret", regions=regions, alarms=alarms, queue_size=64,
                             supervise=True, backoff=0.05, backoff_max=0.1) as cam:
            while not any(e.kind == "alarm" and e.state == "cleared" for e in seen):
                frame = cam.read(timeout=PATIENCE)
                seen += [e for e in cam.events() if e.kind != "notification"]
                assert frame.connection <= 2, seen
    finally:
        sdk.calderix_sim_set_faults(b"dropping.local", None, None, 0)
    seen = seen[:[e.kind == "alarm" and e.state == "cleared" for e in seen].index(True) + 1]
    # Every transition once, in order: raised on the first connection's first frame, kept through
    # the outage (no clearing, no second raise), cleared by the first frame of the new connection.
    assert [(e.kind, e.state, e.frame) for e in seen] == [
        ("alarm", "raised", 1), ("disconnected", "", 10), ("reconnecting", "", 10), ("reconnected", "", 0),
        ("alarm", "cleared", 1)]
    assert seen[0].value == HOT and seen[-1].value < 145.0
