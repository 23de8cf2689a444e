"""The live view's regions and alarms: drawn, moved and deleted on the page in headless Chromium,
their figures the frame's own, an alarm raised by the simulated camera's hot spot, shown and
acknowledged on the page; the server's answers to what a page may ask; a camera's regions changed
while it runs; and the command line's and the file's regions and rules."""

import json
import math

import pytest

import calderix
from conftest import PATIENCE, wait_until
from test_regions import assert_same, hot_spot  # noqa: F401 - hot_spot is a fixture
from test_view import browser, page, request, shown_fixed, wait_for  # noqa: F401 - browser is a fixture

try:
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:  # the browser fixture fails the tests and says why
    pass

HOT = 200.0


class Keeping(calderix.Camera):
    """A camera that keeps the regions' statistics of each frame it hands to the view, by number."""

    def __init__(self, *args, **options):
        super().__init__(*args, **options)
        self.measured = {}

    def read(self, timeout=5.0, *, copy=True):
        frame = super().read(timeout, copy=copy)
        self.measured[frame.number] = frame.regions
        return frame


@pytest.fixture
def camera_view(hot_spot):  # noqa: F811 - the fixture imported
    """The live view of a simulated camera with a hot square, its regions and rules as asked."""
    views = []

    def start(host, regions=(), alarms=(), square=None):
        if square is not None:
            hot_spot(host, *square)
        camera = Keeping(host, "admin", "secret", queue_size=1, regions=regions, alarms=alarms)
        view = calderix.LiveView(camera).start()
        views.append(view)
        return view, camera

    yield start
    for view in views:
        view.close()


def where(driver, sensor, x, y):
    """The window's coordinates of the middle of pixel (x, y) of a sensor's map, as the page shows it."""
    left, top, shown_width, shown_height, width, height = page(driver, f"""(() => {{
        const c = document.querySelector('figure[data-sensor="{sensor}"] canvas.map-image');
        const r = c.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height, c.width, c.height];
    }})()""")
    return (int(round(left + (x + 0.5) * shown_width / width)), int(round(top + (y + 0.5) * shown_height / height)))


def mouse(driver, sensor, *strokes):
    """Presses the mouse at the first pixel of each stroke, moves it through the others and lets go."""
    actions = ActionBuilder(driver)
    for stroke in strokes:
        pointer = actions.pointer_action
        pointer.move_to_location(*where(driver, sensor, *stroke[0]))
        pointer.pointer_down()
        for pixel in stroke[1:]:
            pointer.move_to_location(*where(driver, sensor, *pixel))
        pointer.pointer_up()
    actions.perform()


def choose(driver, tool):
    Select(driver.find_element(By.ID, "region-tool")).select_by_value(tool)


def shown_figures(statistics):
    return (f"min {shown_fixed(statistics.min)} °C · max {shown_fixed(statistics.max)} °C · "
            f"mean {shown_fixed(statistics.mean)} °C")


def as_sent(statistics):
    """A frame's Statistics as the server sends them to the page."""
    number = lambda value: None if math.isnan(value) else value  # noqa: E731
    position = lambda at: None if at is None else list(at)  # noqa: E731
    return {"min": number(statistics.min), "max": number(statistics.max), "mean": number(statistics.mean),
            "pixels": statistics.pixels, "nan_pixels": statistics.nan_pixels,
            "min_position": position(statistics.min_position), "max_position": position(statistics.max_position),
            "outside": statistics.outside}


def region_shown(driver, name):
    """At one moment: the frame the page shows, the figures it has of the region, the text beside the
    region on its map (its figures, its alarms), its row in the list and the region's class there."""
    return page(driver, f"""(() => {{
        const shown = window.calderixRegions;
        const label = document.querySelector('.region-label[data-region="{name}"]');
        const row = document.querySelector('#region-list tr[data-region="{name}"]');
        return {{number: shown.number, figures: shown.figures["{name}"] || null,
                label: label && [label.querySelector('.figures').textContent,
                                 label.querySelector('.alarm').textContent, label.className],
                row: row && [row.querySelector('.figures').textContent, row.querySelector('.alarms').textContent]}};
    }})()""")


def alarm_shown(driver, name):
    return page(driver, f"""(() => {{
        const row = document.querySelector('#alarm-list tr[data-alarm="{name}"]');
        return row && [row.querySelector('.state').textContent, row.querySelector('.value').textContent,
                       !!row.querySelector('button.acknowledge')];
    }})()""")


def click(driver, selector):
    """Clicks what the selector finds, found again if the list was built again meanwhile."""
    def clicked():
        try:
            driver.find_element(By.CSS_SELECTOR, selector).click()
            return True
        except StaleElementReferenceException:
            return False
    assert wait_until(clicked), selector


def test_a_region_drawn_on_the_page_shows_the_frame_s_figures_and_an_alarm_is_raised_and_acknowledged(
        browser, camera_view):  # noqa: F811
    # The square is HOT from the camera's 40th frame on; "door" is around it from the start, with a rule.
    door = calderix.Region("door", box=(98, 98, 10, 10))
    rule = calderix.Alarm("door-hot", "door", "max", above=150.0, hysteresis=5.0)
    view, camera = camera_view("draw.local", [door], [rule], square=(100, 100, 6, HOT, 40))
    browser.get(view.url)
    wait_for(browser, "window.calderixView && window.calderixView.drawn >= 2 && window.calderixRegions.editable")

    # A box dragged from pixel (96, 95) to (109, 108) of the left map: its corners' pixels included.
    choose(browser, "box")
    mouse(browser, "left", [(96, 95), (102, 101), (109, 108)])
    wait_for(browser, "window.calderixRegions.regions.some(r => r.name === 'box-1')")
    assert camera.regions == [door, calderix.Region("box-1", box=(96, 95, 14, 14))]
    assert camera.alarms == [rule], "a rule stays while its region does"

    # Its figures, beside it and in the list, are the library's of the frame shown, until the square is in them.
    def figures_of_the_hot_frame():
        shown = region_shown(browser, "box-1")
        if shown["figures"] is None:
            return False  # a frame measured before the box was set: no figures yet
        statistics = camera.measured[shown["number"]]["box-1"]
        assert shown["figures"] == as_sent(statistics)
        assert shown["label"][0] == shown["row"][0] == shown_figures(statistics)
        return statistics.max == HOT
    assert wait_until(figures_of_the_hot_frame)
    # The square's pixels tie: the first of them, row by row, is where the maximum is.
    assert region_shown(browser, "box-1")["figures"]["max_position"] == [100, 100]

    # Raised, on the region and in the list, with the value that raised it; then acknowledged from the page.
    wait_for(browser, "(r => r && r.state === 'raised')(window.calderixRegions.alarms.find(a => a.name === 'door-hot'))")
    assert alarm_shown(browser, "door-hot") == ["raised", f"{shown_fixed(HOT)} °C at frame "
                                                + str(page(browser, "window.calderixRegions.alarms[0].frame")), True]
    shown = region_shown(browser, "door")
    assert shown["label"][1:] == ["door-hot raised", "region-label state-raised"]
    assert shown["row"][1] == "door-hot raised"
    assert region_shown(browser, "box-1")["label"][1:] == ["", "region-label state-normal"]

    click(browser, '#alarm-list tr[data-alarm="door-hot"] button.acknowledge')
    wait_for(browser, "window.calderixRegions.answer && window.calderixRegions.answer.acknowledged === 'door-hot'")
    wait_for(browser, "window.calderixRegions.alarms[0].state === 'acknowledged'")
    assert alarm_shown(browser, "door-hot")[::2] == ["acknowledged", False]
    assert region_shown(browser, "door")["label"][1:] == ["door-hot acknowledged", "region-label state-acknowledged"]
    assert browser.find_element(By.ID, "region-message").text == ""


def test_each_tool_draws_its_region_and_one_is_moved_and_deleted_on_the_page(browser, camera_view):  # noqa: F811
    view, camera = camera_view("tools.local")
    browser.get(view.url)
    wait_for(browser, "window.calderixView && window.calderixView.drawn >= 2 && window.calderixRegions.editable")
    assert page(browser, "document.querySelector('#region-list tbody').textContent") == "none yet: draw one on a map"
    drawn = []
    # Each tool, the mouse's strokes on a map, and the region that makes.
    for tool, sensor, strokes, region in [
        ("spot", "right", [[(20, 30)]], calderix.Region("spot-1", "right", spot=(20, 30))),
        ("line", "left", [[(300, 10), (200, 150), (10, 240)]], calderix.Region("line-1", line=[(300, 10), (10, 240)])),
        ("box", "right", [[(150, 110), (159, 119)]], calderix.Region("box-1", "right", box=(150, 110, 10, 10))),
        # Corners on the middles of the pixels clicked; the first clicked again closes it.
        ("polygon", "left", [[(10, 10)], [(99, 10)], [(60, 80)], [(10, 10)]],
         calderix.Region("polygon-1", polygon=[(10.5, 10.5), (99.5, 10.5), (60.5, 80.5)])),
        # Or closed by a double-click on the last corner, which is not two corners.
        ("polygon", "right", [[(100, 10)], [(140, 10)], "double-click", [(120, 50)]],
         calderix.Region("polygon-2", "right", polygon=[(100.5, 10.5), (140.5, 10.5), (120.5, 50.5)])),
    ]:
        choose(browser, tool)
        if "double-click" in strokes:
            mouse(browser, sensor, *strokes[:2])
            actions = ActionBuilder(browser)
            actions.pointer_action.move_to_location(*where(browser, sensor, *strokes[3][0]))
            actions.pointer_action.double_click()
            actions.perform()
        else:
            mouse(browser, sensor, *strokes)
        drawn.append(region)
        wait_for(browser, f"window.calderixRegions.regions.length === {len(drawn)}")
        assert camera.regions == drawn, tool
        assert wait_until(lambda: region_shown(browser, region.name)["label"] is not None
                          and region_shown(browser, region.name)["figures"] is not None), tool

    # The line picked and dragged 20 pixels right and 5 down; the polygon deleted with the Delete key, the
    # spot with its button.
    choose(browser, "move")
    mouse(browser, "left", [(155, 125), (165, 128), (175, 130)])
    wait_for(browser, "window.calderixRegions.regions[1].values[0] === 320")
    drawn[1] = calderix.Region("line-1", line=[(320, 15), (30, 245)])
    assert camera.regions == drawn
    mouse(browser, "left", [(60, 40)])
    wait_for(browser, "window.calderixRegions.selected === 'polygon-1'")
    browser.find_element(By.TAG_NAME, "body").send_keys("\ue017")  # Delete
    wait_for(browser, "window.calderixRegions.regions.length === 4")
    click(browser, '#region-list tr[data-region="spot-1"] button.delete')
    wait_for(browser, "window.calderixRegions.regions.length === 3")
    assert camera.regions == [drawn[1], drawn[2], drawn[4]]
    wait_for(browser, "document.querySelectorAll('.region-label').length === 3")


def post(view, path, asked, headers=None):
    body = asked if isinstance(asked, bytes) else json.dumps(asked).encode()
    status, kind, answer = request(view, path, "POST", body, dict({"X-Calderix-Regions": "1"}, **(headers or {})))
    return status, json.loads(answer)


BOX = {"name": "a", "sensor": "left", "kind": "box", "values": [1, 2, 3, 4]}


@pytest.mark.parametrize("path, asked, headers, status, error", [
    ("/regions", {"version": 1, "regions": [BOX]}, None, 409, "another page changed the regions meanwhile"),
    ("/regions", {"version": 0, "regions": [dict(BOX, values=[0, 0, 10, 10, 10, 0, 0, 10], kind="polygon")]}, None,
     400, "region 'a': a polygon's sides cross or touch each other"),
    ("/regions", {"version": 0, "regions": [dict(BOX, values=[1, 2])]}, None, 400,
     "not regions as the page sends them: region 'a': a box has 4 numbers, not 2"),
    ("/regions", {"version": 0, "regions": [BOX, BOX]}, None, 400, "two regions are named 'a'"),
    ("/regions", {"version": 0, "regions": [dict(BOX, kind="circle")]}, None, 400,
     "not regions as the page sends them: region 'a': a shape is one of box, spot, line, polygon, not 'circle'"),
    ("/regions", {"version": 0, "regions": [dict(BOX, kind="polygon", values=[0, 0, 10, 0, 5, 8, 1])]}, None, 400,
     "not regions as the page sends them: region 'a': a polygon has three corners or more, an x and a y each, "
     "not 7 numbers"),
    ("/regions", {"version": 0, "regions": [dict(BOX, kind="polygon", values=[0, 0, 10, 0])]}, None, 400,
     "not regions as the page sends them: region 'a': a polygon has three corners or more, an x and a y each, "
     "not 4 numbers"),
    ("/regions", {"version": 0, "regions": [dict(BOX, sensor="middle")]}, None, 400,
     "not regions as the page sends them: sensor must be 'left' or 'right', not 'middle'"),
    ("/regions", b"{", None, 400, "not JSON"),
    ("/regions", {"version": 0, "regions": [BOX]}, {"X-Calderix-Regions": "0"}, 403,
     "regions change from this view's page"),
    ("/regions", {"version": 0, "regions": [BOX]}, {"Origin": "http://example.com"}, 403,
     "regions change from this view's page"),
    ("/acknowledge", {"alarm": "nothing"}, None, 404, "no alarm named 'nothing'"),
    ("/acknowledge", {"alarm": "cold"}, None, 409, "the alarm 'cold' waits for no acknowledgement"),
    ("/acknowledge", {}, None, 400, "name the alarm to acknowledge"),
])
def test_what_a_page_asks_wrongly_changes_nothing_and_is_said(camera_view, path, asked, headers, status, error):
    region = calderix.Region("r", box=(0, 0, 5, 5))
    cold = calderix.Alarm("cold", "r", "min", below=-100.0)
    view, camera = camera_view("asks.local", [region], [cold])
    assert wait_until(lambda: view.status()["frames"] >= 1)
    got, answer = post(view, path, asked, headers)
    assert (got, answer["error"]) == (status, error)
    assert camera.regions == [region] and camera.alarms == [cold]
    assert view.status()["regions_version"] == 0


def test_a_camera_s_regions_change_while_it_runs_never_naming_old_figures_anew(baseline, hot_spot):  # noqa: F811
    # The names change places: a frame measured in the old regions and named by the new ones would show.
    hot_spot("change.local", 100, 100, 6, HOT)
    before = [calderix.Region("a", box=(98, 98, 10, 10)), calderix.Region("b", box=(0, 0, 5, 5))]
    after = [calderix.Region("a", box=(0, 0, 5, 5)), calderix.Region("b", box=(98, 98, 10, 10))]
    rules = [calderix.Alarm("hot", "a", "max", above=150.0)]
    with calderix.Camera("change.local", "admin", "secret", queue_size=4, regions=before, alarms=rules) as camera:
        frame = camera.read(timeout=PATIENCE)
        # The queue full of frames measured in the old regions, and one more on its way.
        assert wait_until(lambda: camera.health().frames >= frame.number + 5)
        camera.set_regions(after, [calderix.Alarm("cold", "b", "min", below=150.0)])
        assert camera.regions == after
        unsure = 0
        while True:
            frame = camera.read(timeout=PATIENCE)
            if not frame.regions:
                unsure += 1
                assert unsure <= 5, "more frames without figures than the queue and one on its way"
                continue
            for region in after:
                assert_same(frame.regions[region.name], calderix.measure(frame.left, region))
            break
        with pytest.raises(ValueError, match="region 'c': a polygon's sides cross or touch each other"):
            camera.set_regions([calderix.Region("c", polygon=[(0, 0), (10, 10), (10, 0), (0, 10)])])
        assert camera.regions == after
        # The old rule's transition, taken only now, is named as that rule was; then the new rule's.
        events = []
        assert wait_until(lambda: events.extend(e for e in camera.events() if e.kind == "alarm")
                          or [e.text for e in events][-1:] == ["cold"])
        assert [(e.text, e.state) for e in events] == [("hot", "raised"), ("cold", "raised")]


REGIONS_FILE = """
[[region]]
name = "door"
box = [250, 30, 50, 50]

[[region]]
name = "roof"
sensor = "right"
polygon = [[10, 10], [100, 10], [50, 80]]

[[alarm]]
name = "door-hot"
region = "door"
above = 50.0
delay = 1.0
hysteresis = 2.0
"""


def test_the_view_command_gives_the_file_s_and_the_command_line_s_regions_to_the_camera(tmp_path, monkeypatch,
                                                                                        capsys):
    import calderix._commands as commands

    given = {}

    def camera(*args, **options):
        given.update(options)
        raise calderix.CalderixError("enough")

    path = tmp_path / "regions.toml"
    path.write_text(REGIONS_FILE)
    monkeypatch.setattr(commands, "Camera", camera)
    arguments = ["camera.local", "admin", "secret", "--region", "tip:right:spot=1,2", "--regions", str(path),
                 "--alarm", "tip-cold:tip:min:below=0:delay=0.5", "--region", "pipe:left:line=1,2,30,40"]
    assert commands.main("view", arguments, "calderix view") == 1
    assert capsys.readouterr().err == "calderix view: enough\n"
    assert given["regions"] == [calderix.Region("door", box=(250, 30, 50, 50)),
                                calderix.Region("roof", "right", polygon=[(10, 10), (100, 10), (50, 80)]),
                                calderix.Region("tip", "right", spot=(1, 2)),
                                calderix.Region("pipe", line=[(1, 2), (30, 40)])]
    assert [repr(a) for a in given["alarms"]] == [
        "Alarm('door-hot', 'door', 'max', above=50.0, delay=1.0, hysteresis=2.0)",
        "Alarm('tip-cold', 'tip', 'min', below=0.0, delay=0.5, hysteresis=0.0)"]


@pytest.mark.parametrize("arguments, message", [
    (["camera.local", "admin", "secret", "--region", "c:left:polygon=0,0,10,10,10,0,0,10"],
     "region 'c': a polygon's sides cross or touch each other"),
    (["camera.local", "admin", "secret", "--alarm", "x:nope:max:above=1"], "alarm 'x' names no region of the camera: "
                                                                          "'nope'"),
    (["camera.local", "admin", "secret", "--region", "door"], "argument --region: expected NAME:SENSOR:SHAPE=NUMBERS, "
                                                               "such as door:left:box=250,30,50,50, not 'door'"),
    (["camera.local", "admin", "secret", "--alarm", "x:door:max:above=1,delay=2"],
     "argument --alarm: alarm 'x': above= must be a number, not '1,delay=2'"),
    (["camera.local", "admin", "secret", "--region", "door:left:box=1,x,3,4"],
     "argument --region: region 'door': a box takes numbers separated by commas, not '1,x,3,4'"),
    (["camera.local", "admin", "secret", "--regions", "{missing}"], "argument --regions: cannot read {missing}: No "
                                                                    "such file or directory"),
    (["{recording}", "--region", "tip:right:spot=1,2"], "regions and alarms are a camera's: a recording's were "
                                                         "measured as it was made"),
])
def test_the_view_command_refuses_regions_it_cannot_measure(tmp_path, capsys, arguments, message):
    import calderix._commands as commands

    recording = tmp_path / "r.h5"
    recording.write_bytes(b"")
    missing = tmp_path / "missing.toml"
    with pytest.raises(SystemExit) as exited:
        commands.main("view", [a.format(recording=recording, missing=missing) for a in arguments], "calderix view")
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith(
        f"calderix view: error: {message.format(missing=missing)}\n")


class Scripted:
    """A source whose events and refusals the test sets: the Desk's own bookkeeping, without a camera."""

    def __init__(self, regions, alarms):
        self.regions, self.alarms = regions, alarms
        self.coming = []
        self.meanwhile = []
        self.refuse = None

    def events(self):
        taken, self.coming = self.coming, []
        return taken

    def set_regions(self, regions, alarms):
        if self.refuse is not None:
            raise self.refuse
        self.regions, self.alarms = regions, alarms
        # As a camera does: the old rules' events that had come meanwhile wait to be taken.
        self.coming += self.meanwhile

    def acknowledge(self, name):
        return True


def raised(name, frame, value=60.0):
    return calderix.Event("alarm", 1, name, frame, state="raised", value=value, camera_time_us=frame * 40000)


def test_the_desk_follows_each_alarm_event_once_and_a_change_starts_the_rules_again():
    from calderix._view_regions import Desk

    door, roof = calderix.Region("door", box=(0, 0, 5, 5)), calderix.Region("roof", spot=(1, 1))
    rules = [calderix.Alarm("door-hot", "door", above=50.0), calderix.Alarm("roof-hot", "roof", above=50.0)]
    source = Scripted([door, roof], rules)
    desk = Desk(source)

    def states():
        # The status's JSON, kept for the frames' answers, is the status's own at every step.
        assert json.loads(desk.status_text()) == desk.status()
        return {a["name"]: (a["state"], a["frame"]) for a in desk.status()["alarms"]}

    assert desk.status() == {
        "regions": [{"name": "door", "sensor": "left", "kind": "box", "values": [0.0, 0.0, 5.0, 5.0]},
                    {"name": "roof", "sensor": "left", "kind": "spot", "values": [1.0, 1.0]}],
        "alarms": [{"name": name, "state": "normal", "value": None, "camera_time_us": 0, "frame": 0, "region": region,
                    "statistic": "max", "condition": "above", "limit": 50.0, "window": 0.0, "delay": 0.0,
                    "hysteresis": 0.0} for name, region in (("door-hot", "door"), ("roof-hot", "roof"))],
        "regions_version": 0, "regions_editable": True}
    outage = calderix.Event("disconnected", 1, "gone", 3)
    source.coming = [raised("door-hot", 3), outage]
    assert desk.take_events() == [raised("door-hot", 3), outage]
    assert states() == {"door-hot": ("raised", 3), "roof-hot": ("normal", 0)}
    assert desk.status()["alarms"][0]["value"] == 60.0

    # Refused: the events it took meanwhile are followed all the same, and handed on once.
    source.coming = [raised("roof-hot", 4), outage]
    source.refuse = ValueError("region 'door': refused")
    assert desk.change({"version": 0, "regions": [{"name": "door", "sensor": "left", "kind": "spot",
                                                  "values": [2, 2]}]}) == (400, {"error": "region 'door': refused"})
    assert states() == {"door-hot": ("raised", 3), "roof-hot": ("raised", 4)}
    assert desk.take_events() == [raised("roof-hot", 4), outage]
    assert desk.take_events() == []

    # Set: the rule of the region gone goes, the other starts normal; what the old rules said last is
    # handed on for the view's outages, never followed again.
    source.refuse = None
    source.coming = [raised("door-hot", 5), outage]
    source.meanwhile = [raised("door-hot", 6)]
    triangle = {"name": "tri", "sensor": "right", "kind": "polygon", "values": [0, 0, 10, 0, 5, 8]}
    assert desk.change({"version": 0, "regions": [{"name": "door", "sensor": "left", "kind": "spot",
                                                  "values": [2, 2]}, triangle]}) == (200, {"regions_version": 1})
    assert source.regions == [calderix.Region("door", spot=(2, 2)),
                              calderix.Region("tri", "right", polygon=[(0, 0), (10, 0), (5, 8)])]
    assert source.alarms == rules[:1]
    assert states() == {"door-hot": ("normal", 0)}
    assert desk.take_events() == [raised("door-hot", 5), outage, raised("door-hot", 6)]
    assert states() == {"door-hot": ("normal", 0)}
    source.coming = [raised("door-hot", 9)]
    assert desk.take_events() == [raised("door-hot", 9)]
    assert states() == {"door-hot": ("raised", 9)}
    assert desk.status()["regions"] == [{"name": "door", "sensor": "left", "kind": "spot", "values": [2.0, 2.0]},
                                        dict(triangle, values=[0.0, 0.0, 10.0, 0.0, 5.0, 8.0])]
    assert json.loads(desk.status_text())["regions_version"] == 1
    # An alarm the rules do not name (a recording's, say) is shown as its events have it.
    source.coming = [raised("other", 10)]
    desk.take_events()
    assert desk.status()["alarms"][-1] == {"name": "other", "state": "raised", "value": 60.0,
                                           "camera_time_us": 400000, "frame": 10}
    assert states()["other"] == ("raised", 10)
    # A change with no event meanwhile: every rule starts normal again all the same.
    source.meanwhile = []
    assert desk.change({"version": 1, "regions": [{"name": "door", "sensor": "left", "kind": "spot",
                                                  "values": [3, 3]}]}) == (200, {"regions_version": 2})
    assert states() == {"door-hot": ("normal", 0)}


def test_figures_go_to_the_page_as_the_frame_has_them_with_no_number_as_null():
    from types import SimpleNamespace

    from calderix._view_regions import figures_of

    nan = float("nan")
    frame = SimpleNamespace(regions={
        "a": calderix.Statistics(20.5, 30.25, 25.125, 9, 1, (1, 2), (3, 4), False),
        "b": calderix.Statistics(nan, nan, nan, 4, 4, None, None, False),
    })
    assert json.loads(json.dumps(figures_of(frame), allow_nan=False)) == {
        "a": {"min": 20.5, "max": 30.25, "mean": 25.125, "pixels": 9, "nan_pixels": 1, "min_position": [1, 2],
              "max_position": [3, 4], "outside": False},
        "b": {"min": None, "max": None, "mean": None, "pixels": 4, "nan_pixels": 4, "min_position": None,
              "max_position": None, "outside": False},
    }
    assert figures_of(SimpleNamespace()) == {}
