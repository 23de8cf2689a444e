"""The live view in a real browser: headless Chromium through Selenium, against the simulated camera.

Chromium and its driver are found on PATH (Debian's chromium and chromium-driver), or where
$CALDERIX_CHROMIUM and $CALDERIX_CHROMEDRIVER say. $CALDERIX_SCREENSHOT names where the picture of
the page goes (the README's docs/live-view.png is made so)."""

import collections
import decimal
import http.client
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np
import pytest

import calderix
from conftest import PATIENCE, PR_SET_PDEATHSIG, child_of_the_tests, wait_until

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError as error:  # a missing package fails the tests: it never skips them
    webdriver = None
    missing_selenium = str(error)

PACKAGE_PARENT = str(Path(calderix.__file__).resolve().parent.parent)


def program(variable, name):
    found = os.environ.get(variable) or shutil.which(name)
    if not found:
        pytest.fail(f"no {name}: install Debian's chromium and chromium-driver, or set ${variable}")
    return found


# Run by chromedriver in place of Chromium: Chromium too ends with its parent, chromedriver.
DYING_WITH_PARENT = f"""#!{sys.executable}
import ctypes, os, signal, sys
parent = os.getppid()
if ctypes.CDLL(None, use_errno=True).prctl({PR_SET_PDEATHSIG}, signal.SIGKILL, 0, 0, 0) != 0 \\
        or os.getppid() != parent or parent == 1:  # the parent has ended already
    sys.exit(126)
program = os.environ["CALDERIX_TEST_CHROMIUM"]
os.execv(program, [program] + sys.argv[1:])
"""


def browser_processes(group):
    """The processes of a process group still running (zombies, which are gone but unreaped, aside)."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            found.append(int(entry.name))
    return found


def running(pid):
    """Whether the process runs (a zombie, ended but not yet reaped, does not)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


@pytest.mark.parametrize("how", ["driver", "browser"])
def test_what_the_tests_start_for_the_browser_ends_when_they_are_killed(how, tmp_path):
    # The driver is started as child_of_the_tests says; the browser through the launcher. Here each
    # starts `sleep` from a process that is then killed as a crashed test run would be.
    launcher = tmp_path / "launcher"
    launcher.write_text(DYING_WITH_PARENT)
    launcher.chmod(0o700)
    start = {"driver": "subprocess.Popen(['sleep', '1000'], preexec_fn=conftest.child_of_the_tests)",
             "browser": f"subprocess.Popen([{str(launcher)!r}, '1000'], env=dict(os.environ, "
                        "CALDERIX_TEST_CHROMIUM=shutil.which('sleep')))"}[how]
    parent = subprocess.Popen([sys.executable, "-c", f"import os, shutil, subprocess, sys; sys.path.insert(0, "
                               f"{str(Path(__file__).parent)!r}); import conftest; child = {start}; "
                               "print(child.pid, flush=True); sys.stdin.read()"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    child = int(parent.stdout.readline())
    try:
        # The launcher has done its part once it runs the program.
        assert wait_until(lambda: running(child) and Path(f"/proc/{child}/comm").read_text().strip() == "sleep")
        parent.kill()
        parent.wait()
        assert wait_until(lambda: not running(child)), f"the {how}'s process {child} outlived its parent"
    finally:
        if running(child):
            os.kill(child, signal.SIGKILL)


@pytest.fixture(scope="module")
def browser():
    if webdriver is None:
        pytest.fail(f"selenium does not import ({missing_selenium}): install Debian's python3-selenium")
    if not sys.platform.startswith("linux"):
        pytest.fail("the browser's processes are tied to the tests' with Linux's prctl")
    options = webdriver.ChromeOptions()
    profile = tempfile.mkdtemp(prefix="calderix-chromium-")
    launcher = Path(profile) / "chromium-dying-with-parent"
    launcher.write_text(DYING_WITH_PARENT)
    launcher.chmod(0o700)
    options.binary_location = str(launcher)
    profile = str(Path(profile) / "profile")
    for argument in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1800,1000", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    # Chromium refuses to start as root with its sandbox; users are not root, and keep it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(program("CALDERIX_CHROMEDRIVER", "chromedriver"),
                      env=dict(os.environ, CALDERIX_TEST_CHROMIUM=program("CALDERIX_CHROMIUM", "chromium")),
                      popen_kw={"preexec_fn": child_of_the_tests})
    driver = webdriver.Chrome(service=service, options=options)
    group = service.process.pid
    try:
        yield driver
    finally:
        try:
            driver.quit()
        finally:
            # Whatever quit() left of the driver and the browser.
            if browser_processes(group):
                os.killpg(group, signal.SIGKILL)
            shutil.rmtree(Path(profile).parent, ignore_errors=True)


class Keeping:
    """A camera that keeps each frame it hands to the view, by number, to compare the page with."""

    def __init__(self, camera):
        self.camera = camera
        self.frames = collections.OrderedDict()

    def read(self, timeout=5.0):
        frame = self.camera.read(timeout)
        self.frames[frame.number] = frame
        while len(self.frames) > 500:
            self.frames.popitem(last=False)
        return frame

    def __getattr__(self, name):
        return getattr(self.camera, name)


@pytest.fixture
def live(simulator, tmp_path):
    """The live view of a simulated camera, scripted as asked, and the frames it was given."""
    views = []

    def start(host="view.local", frames_per_second=25.0, fail_iteration=0, queue_size=4):
        simulator(host, frames_per_second, fail_iteration)
        source = Keeping(calderix.Camera(host, "admin", "secret", queue_size=queue_size))
        view = calderix.LiveView(source, snapshots=tmp_path / "snapshots" / "today").start()
        views.append(view)
        return view, source

    yield start
    for view in views:
        view.close()


def page(driver, expression):
    return driver.execute_script(f"return {expression};")


def wait_for(driver, expression, seconds=PATIENCE):
    assert wait_until(lambda: page(driver, expression), seconds), f"the page never had {expression}"


def shown_fixed(value):
    """What JavaScript's toFixed(2) shows: the nearest, a tie away from zero."""
    return str(decimal.Decimal(value).quantize(decimal.Decimal("0.01"), rounding=decimal.ROUND_HALF_UP))


def pixels_of(driver, sensor):
    """The RGBA bytes the page drew of a sensor's map."""
    drawn = page(driver, f"""(() => {{
        const canvas = document.querySelector('figure[data-sensor="{sensor}"] canvas.map-image');
        return Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data);
    }})()""")
    return np.array(drawn, dtype=np.uint8)


def point_at(driver, sensor, x, y):
    """Moves the mouse over the middle of pixel (x, y) of a sensor's map, wherever the page put it
    and however it scaled it."""
    left, top, shown_width, shown_height, width, height = page(driver, f"""(() => {{
        const c = document.querySelector('figure[data-sensor="{sensor}"] canvas.map-image');
        const r = c.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height, c.width, c.height];
    }})()""")
    # In the window's own coordinates: an element's may be fractions of a pixel off.
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(round(left + (x + 0.5) * shown_width / width)),
                                            int(round(top + (y + 0.5) * shown_height / height)))
    actions.perform()


def test_the_page_draws_each_map_and_shows_the_float_under_the_cursor(browser, live, tmp_path):
    view, source = live()
    browser.get(view.url)
    wait_for(browser, "window.calderixView && window.calderixView.drawn >= 3")
    assert browser.find_element(By.ID, "simulated").is_displayed()
    assert browser.find_element(By.ID, "simulated").text == ("Simulated camera: the frames are synthetic; no real "
                                                             "camera is connected.")
    assert browser.find_element(By.ID, "state").text == "Live from view.local"
    for sensor, size in (("left", (252, 336)), ("right", (120, 160))):
        drawn = pixels_of(browser, sensor).reshape(size + (4,))
        # Drawn, opaque, and in many colours: the scene's warm spots and cool background.
        assert (drawn[..., 3] == 255).all(), sensor
        assert len(np.unique(drawn.reshape(-1, 4), axis=0)) > 50, sensor

    for sensor, x, y in (("left", 0, 0), ("left", 335, 251), ("left", 170, 100), ("right", 0, 119),
                         ("right", 159, 0), ("right", 80, 33)):
        point_at(browser, sensor, x, y)
        wait_for(browser, f"(c => c && c.sensor === '{sensor}' && c.x === {x} && c.y === {y})"
                          "(window.calderixView.cursor)")
        # The readout and the frame it was read from, at one moment.
        cursor, readout = page(browser, "[window.calderixView.cursor, document.getElementById('readout').textContent]")
        expected = float(getattr(source.frames[cursor["number"]], sensor)[y, x])
        assert cursor["value"] == expected, (sensor, x, y)
        assert cursor["text"] == f"{shown_fixed(expected)} °C"
        assert readout == f"{sensor} ({x}, {y}): {shown_fixed(expected)} °C"

    # The coldest and hottest pixels, as the frame drawn has them (the first of equals).
    number, marks = page(browser, """[window.calderixView.frame.number,
        [...document.querySelectorAll('figure.map')].map(f => [f.dataset.sensor,
            f.querySelector('.min').textContent, f.querySelector('.max').textContent])]""")
    for sensor, low, high in marks:
        values = getattr(source.frames[number], sensor)
        for shown, at in ((low, np.argmin(values)), (high, np.argmax(values))):
            y, x = divmod(int(at), values.shape[1])
            assert shown == f"{shown_fixed(float(values[y, x]))} °C at ({x}, {y})", sensor

    screenshot = os.environ.get("CALDERIX_SCREENSHOT") or str(tmp_path / "live-view.png")
    point_at(browser, "left", 250, 60)
    wait_for(browser, "window.calderixView.cursor && window.calderixView.cursor.x === 250")
    browser.find_element(By.TAG_NAME, "body").screenshot(screenshot)
    assert Path(screenshot).read_bytes().startswith(b"\x89PNG")


def test_the_palette_and_the_range_change_the_drawing_of_the_same_frame(browser, live):
    view, source = live()
    browser.get(view.url)
    wait_for(browser, "window.calderixView.drawn >= 2")
    browser.find_element(By.ID, "pause").click()
    number = page(browser, "window.calderixView.frame.number")
    iron = pixels_of(browser, "left")
    palette = Select(browser.find_element(By.ID, "palette"))
    drawings = {"iron": iron}
    for name in ("rainbow", "grey", "iron"):
        palette.select_by_value(name)
        drawings[name + " again" if name in drawings else name] = pixels_of(browser, "left")
    assert not np.array_equal(drawings["rainbow"], iron) and not np.array_equal(drawings["grey"], iron)
    # Grey: each pixel's red, green and blue alike.
    grey = drawings["grey"].reshape(-1, 4)
    assert (grey[:, 0] == grey[:, 1]).all() and (grey[:, 1] == grey[:, 2]).all()
    assert np.array_equal(drawings["iron again"], iron)

    Select(browser.find_element(By.ID, "range")).select_by_value("fixed")
    low, high = browser.find_element(By.ID, "low"), browser.find_element(By.ID, "high")
    frame = source.frames[number].left
    # The fixed range starts from what the maps show.
    assert (float(low.get_attribute("value")), float(high.get_attribute("value"))) == (
        np.floor(min(frame.min(), source.frames[number].right.min())),
        np.ceil(max(frame.max(), source.frames[number].right.max())))
    for field, value in ((low, "0"), (high, "1000")):
        field.clear()
        field.send_keys(value)
    wide = pixels_of(browser, "left")
    assert not np.array_equal(wide, iron)
    # From 0 to 1000 the scene is dark: all of it in the palette's first eighth.
    assert wide.reshape(-1, 4)[:, :3].max() < 130
    Select(browser.find_element(By.ID, "range")).select_by_value("auto")
    assert np.array_equal(pixels_of(browser, "left"), iron)
    assert page(browser, "window.calderixView.frame.number") == number
    browser.find_element(By.ID, "pause").click()
    wait_for(browser, f"window.calderixView.frame.number > {number}")


def test_a_snapshot_saves_the_maps_of_the_frame_shown_and_the_view(browser, live, tmp_path):
    view, source = live()
    browser.get(view.url)
    wait_for(browser, "window.calderixView.drawn >= 2")
    browser.find_element(By.ID, "pause").click()
    number = page(browser, "window.calderixView.frame.number")
    browser.find_element(By.ID, "snapshot").click()
    wait_for(browser, "window.calderixView.snapshot !== null")
    saved = page(browser, "window.calderixView.snapshot")
    assert Path(saved["npz"]).parent == tmp_path / "snapshots" / "today"
    assert re.fullmatch(rf"calderix-{number:06d}-\d{{8}}-\d{{6}}\.npz", Path(saved["npz"]).name)
    assert browser.find_element(By.ID, "snapshot-result").text == f"saved {saved['npz']} and {saved['png']}"
    kept = source.frames[number]
    with np.load(saved["npz"]) as arrays:
        assert sorted(arrays.files) == ["camera_time_us", "left", "number", "received", "right"]
        assert arrays["left"].dtype == np.float32 and arrays["left"].tobytes() == kept.left.tobytes()
        assert arrays["right"].tobytes() == kept.right.tobytes()
        assert (int(arrays["number"]), int(arrays["camera_time_us"]), float(arrays["received"])) == (
            number, kept.camera_time_us, kept.received)
    picture = Path(saved["png"]).read_bytes()
    width, height = struct.unpack(">II", picture[16:24])
    # Both maps side by side with their scales, and the video below them.
    assert picture.startswith(b"\x89PNG\r\n\x1a\n") and width >= 2 * 480 and height >= 360 + 360


def test_the_page_says_why_the_connection_ended_and_keeps_the_last_frame(browser, live):
    view, source = live("failing.local", 200.0, 6)
    browser.get(view.url)
    wait_for(browser, "document.getElementById('state').classList.contains('failed')")
    state = browser.find_element(By.ID, "state").text
    assert state == "Failed: the connection to failing.local failed: simulated failure (result 1)"
    assert view.status()["state"] == "failed"
    # The frames before the failure: the last of them stays on the page.
    wait_for(browser, "window.calderixView.frame !== null")
    assert page(browser, "window.calderixView.frame.number") == max(source.frames) == 5


def test_several_pages_watch_at_once_and_a_closed_one_costs_nothing(browser, live):
    view, source = live()
    first = browser.current_window_handle
    browser.get(view.url)
    browser.switch_to.new_window("window")
    browser.get(view.url)
    wait_for(browser, "window.calderixView.drawn >= 5")
    browser.close()
    browser.switch_to.window(first)
    drawn = page(browser, "window.calderixView.drawn")
    wait_for(browser, f"window.calderixView.drawn >= {drawn + 5}")
    assert source.camera.dropped == 0


# A page that asks for the next frame, video and all, as soon as it has read the last one, faster
# than any browser draws them: by an HTTP request a frame, or over the page's WebSocket; in a
# process of its own, so that its work is not the view's. It says when it has its first frame,
# and how many it got when its standard input closes.
FAST_PAGE = r"""
import http.client, json, socket, struct, sys, threading
port, protocol = int(sys.argv[1]), sys.argv[2]
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
last = got = 0


def http_answer():
    connection.request("GET", f"/frame?after={last}&video=1&wait=1")
    answer = connection.getresponse()
    body = answer.read()
    return answer.getheader("Content-Type") == "application/octet-stream", body


def websocket_answer():
    ask = json.dumps({"after": last, "video": True, "wait": 1}).encode()
    page.sendall(struct.pack("!BB", 0x81, 0x80 | len(ask)) + bytes(4) + ask)
    first, second = reader.read(2)
    length = second & 0x7F
    if length >= 126:
        (length,) = struct.unpack("!H" if length == 126 else "!Q", reader.read(2 if length == 126 else 8))
    return first == 0x82, reader.read(length)


if protocol == "http":
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    answer = http_answer
else:
    page = socket.create_connection(("127.0.0.1", port), timeout=60)
    page.sendall(f"GET /frames HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    reader = page.makefile("rb")
    assert reader.readline() == b"HTTP/1.1 101 Switching Protocols\r\n"
    while reader.readline() != b"\r\n":
        pass
    answer = websocket_answer
while not done.is_set():
    is_frame, body = answer()
    if is_frame:
        (length,) = struct.unpack_from("<I", body)
        last = json.loads(body[4:4 + length])["seq"]
        got += 1
        if got == 1:
            print("polling", flush=True)
print(got, flush=True)
"""


class Counting:
    """A camera, with the numbers of the frames the view's reader read from it."""

    def __init__(self, camera):
        self.camera = camera
        self.numbers = []

    def read(self, timeout=5.0, **options):
        frame = self.camera.read(timeout, **options)
        self.numbers.append(frame.number)
        return frame

    def __getattr__(self, name):
        return getattr(self.camera, name)


@pytest.mark.parametrize("protocol", ["http", "websocket"])
def test_fast_pages_cost_the_reader_no_camera_frame(simulator, protocol):
    # Six pages at 200 frames a second: a server that copies each frame for each page, holding
    # the interpreter, keeps the reader from the camera's queue, which then drops frames. The queue
    # holds 320 ms of them, so that a busy machine's hiccups alone drop none.
    simulator("fast.local", 200.0)
    source = Counting(calderix.Camera("fast.local", "admin", "secret", queue_size=64))
    pages = []
    with calderix.LiveView(source) as view:
        try:
            for _ in range(6):
                pages.append(subprocess.Popen([sys.executable, "-c", FAST_PAGE, str(view.port), protocol],
                                              stdin=subprocess.PIPE,
                                              stdout=subprocess.PIPE, text=True, preexec_fn=child_of_the_tests))
            assert all(page.stdout.readline() == "polling\n" for page in pages)
            start, dropped = len(source.numbers), source.camera.dropped
            assert wait_until(lambda: len(source.numbers) >= start + 1000)
            for page in pages:
                page.stdin.close()
            received = [int(page.stdout.read()) for page in pages]
        finally:
            for page in pages:
                page.kill()
                page.wait()
        numbers = source.numbers[start:]
        # Every frame the camera sent while the pages asked, read by the view's reader.
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
        assert source.camera.dropped == dropped
    assert all(got > 0 for got in received), received


def request(view, path, method="GET", body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read()
    finally:
        connection.close()


def frame_seq(body):
    (length,) = struct.unpack_from("<I", body)
    return json.loads(body[4:4 + length])["seq"]


def test_a_slow_page_gets_the_newest_frame_and_a_stuck_one_holds_nothing_up(baseline, live):
    view, source = live(queue_size=4)
    wait_until(lambda: view.status()["seq"] >= 1)
    # A page that asked for a frame and reads none of it, its window full.
    stuck = socket.create_connection(("127.0.0.1", view.port))
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(f"GET /frame?after=0 HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n\r\n".encode())
    gone = socket.create_connection(("127.0.0.1", view.port))
    gone.sendall(f"GET /frame?after=0 HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n\r\n".encode())
    gone.close()
    status, kind, body = request(view, "/frame?after=0")
    old = frame_seq(body)
    assert wait_until(lambda: view.status()["seq"] >= old + 25)
    newest = view.status()["seq"]
    # Asked for what follows an old frame, a page gets the newest, not the next.
    status, kind, body = request(view, f"/frame?after={old}&video=0")
    assert (status, kind) == (200, "application/octet-stream") and frame_seq(body) >= newest
    (length,) = struct.unpack_from("<I", body)
    header = json.loads(body[4:4 + length])
    assert header["video"] is None and (4 + length) % 4 == 0
    (trailer,) = struct.unpack_from("<I", body, len(body) - 4)
    assert json.loads(body[-4 - trailer:-4])["state"] == "streaming"
    # The floats as the frame has them.
    left = np.frombuffer(body, dtype="<f4", count=336 * 252, offset=4 + length).reshape(252, 336)
    assert left.tobytes() == source.frames[header["number"]].left.tobytes()
    assert source.camera.dropped == 0
    stuck.close()


def snapshot_body(header, maps=b"", picture=b"\x89PNG\r\n\x1a\n", pad=False):
    """A snapshot as the page sends it: the header's length, the header, the maps, the picture."""
    if header is not None:
        header.setdefault("png", {"offset": len(maps), "length": len(picture)})
        header = json.dumps(header).encode()
    else:
        header = b""
    return struct.pack("<I", len(header)) + header + maps + picture


SNAPSHOT = {"number": 7, "camera_time_us": 123, "received": 1.5,
            "maps": [{"sensor": "left", "width": 2, "height": 1, "offset": 0}]}
TWO_FLOATS = np.array([20.5, -1.25], dtype="<f4").tobytes()


@pytest.mark.parametrize("body, status, answer", [
    (b"abc", 400, "the snapshot is empty"),
    (snapshot_body(None, picture=b""), 400, "the snapshot is not one the page makes: Expecting value: line 1 column 1 "
                                            "(char 0)"),
    (struct.pack("<I", 3) + b"{}", 400, "the snapshot's header runs past its end"),
    (snapshot_body({}, picture=b""), 400, "the snapshot is not one the page makes: 'maps'"),
    (snapshot_body(dict(SNAPSHOT), TWO_FLOATS[:-1], b""), 400, "the left map runs past the snapshot's end"),
    (snapshot_body(dict(SNAPSHOT), TWO_FLOATS, b""), 400, "the snapshot's picture is not a PNG file"),
    (snapshot_body(dict(SNAPSHOT), TWO_FLOATS, b"\x89PNG\r\n\x1a!"), 400, "the snapshot's picture is not a PNG file"),
    (snapshot_body(dict(SNAPSHOT, maps=[{"sensor": "middle", "width": 0, "height": 0, "offset": 0}])), 400,
     "the snapshot is not one the page makes: a map that is no sensor's: "
     "{'sensor': 'middle', 'width': 0, 'height': 0, 'offset': 0}"),
    (snapshot_body({"maps": [], "camera_time_us": 1, "received": 1.0}), 400,
     "the snapshot is not one the page makes: 'number'"),
    (snapshot_body(dict(SNAPSHOT), TWO_FLOATS), 200, None),
])
def test_a_snapshot_is_written_only_whole(live, tmp_path, body, status, answer):
    view, _ = live()
    headers = {"Host": f"127.0.0.1:{view.port}", "X-Calderix-Snapshot": "1"}
    got, kind, text = request(view, "/snapshot", "POST", body, headers)
    saved = json.loads(text)
    assert (got, kind) == (status, "application/json")
    if answer is not None:
        assert saved == {"error": answer}
        assert not (tmp_path / "snapshots").exists()
        return
    with np.load(saved["npz"]) as arrays:
        assert arrays["left"].tolist() == [[20.5, -1.25]] and arrays["left"].dtype == np.float32
        assert (int(arrays["number"]), int(arrays["camera_time_us"]), float(arrays["received"])) == (7, 123, 1.5)
    assert Path(saved["png"]).read_bytes() == b"\x89PNG\r\n\x1a\n"
    # A second snapshot of the same frame in the same second does not replace the first.
    again = json.loads(request(view, "/snapshot", "POST", body, headers)[2])
    assert again["npz"] != saved["npz"] and Path(again["npz"]).name.endswith("-1.npz")


def test_closing_the_view_ends_the_pages_connections(live):
    view, _ = live()
    connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=PATIENCE)
    connection.request("GET", "/status")
    answer = connection.getresponse()
    assert answer.getheader("Cache-Control") == "no-store"
    answer.read()
    # The connection stays open for the page's next request, until the view closes it.
    view.close()
    assert connection.sock.recv(1) == b""
    connection.close()


def test_the_server_answers_only_its_own_page(live):
    view, _ = live()
    host = {"Host": f"127.0.0.1:{view.port}"}
    snapshot = dict(host, **{"X-Calderix-Snapshot": "1"})
    for path, method, body, headers, expected in (
            ("/status", "GET", None, {"Host": "attacker.example"}, 403),
            ("/nothing", "GET", None, host, 404),
            ("/frame?after=x", "GET", None, host, 400),
            ("/snapshot", "POST", b"x", host, 403),
            ("/snapshot", "POST", b"x", dict(snapshot, Origin="http://attacker.example"), 403),
            ("/snapshot", "POST", b"\x05\x00\x00\x00{}   ", snapshot, 400),
            ("/snapshot", "POST", b"\xff\x00\x00\x00", snapshot, 400)):
        assert request(view, path, method, body, headers)[0] == expected, (path, headers)
    status, kind, body = request(view, "/view.js", headers=host)
    assert (status, kind) == (200, "text/javascript; charset=utf-8") and b"calderixView" in body


class PageSocket:
    """A page's WebSocket to the view's /frames, speaking as a browser does: its messages masked."""

    def __init__(self, view, receive_buffer=None, **headers):
        self.socket = socket.socket()
        self.socket.settimeout(PATIENCE)
        if receive_buffer is not None:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.connect(("127.0.0.1", view.port))
        asked = {"Host": f"127.0.0.1:{view.port}", "Upgrade": "websocket", "Connection": "Upgrade",
                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13",
                 "Origin": f"http://127.0.0.1:{view.port}", **headers}
        self.socket.sendall(("GET /frames HTTP/1.1\r\n" + "".join(f"{name}: {value}\r\n" for name, value
                                                                   in asked.items() if value is not None)
                             + "\r\n").encode())
        self.reader = self.socket.makefile("rb")
        self.head = []
        while (line := self.reader.readline()) not in (b"\r\n", b""):
            self.head.append(line.decode("latin-1").rstrip("\r\n"))

    def send(self, payload, opcode=0x1, last=True, mask=b"\x0f\xf0\x55\xaa"):
        head = bytes([(0x80 if last else 0) | opcode])
        masked = 0x80 if mask is not None else 0
        if len(payload) < 126:
            head += bytes([masked | len(payload)])
        elif len(payload) < 1 << 16:
            head += struct.pack("!BH", masked | 126, len(payload))
        else:
            head += struct.pack("!BQ", masked | 127, len(payload))
        if mask is not None:
            head += mask
            payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        self.socket.sendall(head + payload)

    def receive(self):
        """The server's next message, its opcode and payload; (None, b"") once the connection ended."""
        head = self.reader.read(2)
        if len(head) < 2:
            return None, b""
        first, second = head
        # Sent whole, and unmasked, as a server sends.
        assert first & 0xF0 == 0x80 and not second & 0x80, head
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self.reader.read(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self.reader.read(8))
        return first & 0x0F, self.reader.read(length)

    def ask(self, **asked):
        self.send(json.dumps(asked).encode())
        return self.receive()

    def close(self):
        self.reader.close()
        self.socket.close()


def frame_with_video(number, camera_time_us):
    # Its message is longer than a 16-bit length says.
    video = ((np.arange(120 * 160 * 4) + number) % 251).astype(np.uint8).reshape(120, 160, 4)
    return calderix.Frame(number, camera_time_us, 1.0, 0, video, np.full((2, 3), 20.0 + number, np.float32),
                          np.float32([[number + 0.125]]))


def test_the_page_s_websocket_answers_each_ask_with_the_newest_frame_after_the_one_it_has():
    source = Scripted()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        source.next.put(frame_with_video(1, 5))
        source.next.put(frame_with_video(2, 40_005))
        assert wait_until(lambda: view.status()["seq"] == 2)
        page = PageSocket(view)
        try:
            # The handshake as RFC 6455 gives it for this key.
            assert page.head == ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="]
            # The newest frame, with its video, as /frame gives it; the status in its trailer.
            opcode, body = page.ask(after=0, video=True)
            status, kind, polled = request(view, "/frame?after=0&video=1")
            (trailer,) = struct.unpack_from("<I", body, len(body) - 4)
            assert opcode == 0x2 and body[:-4 - trailer] == polled[:len(polled) - 4 - struct.unpack_from(
                "<I", polled, len(polled) - 4)[0]]
            assert json.loads(body[-4 - trailer:-4])["seq"] == 2
            (length,) = struct.unpack_from("<I", body)
            header = json.loads(body[4:4 + length])
            assert (header["seq"], header["number"], header["video"]) == (2, 2, {"width": 160, "height": 120,
                                                                                 "offset": 28, "format": "bgra"})
            assert body[4 + length:4 + length + 28] == frame_with_video(2, 0).left.tobytes() + \
                frame_with_video(2, 0).right.tobytes()
            assert body[4 + length + 28:4 + length + 28 + 76800] == frame_with_video(2, 0).video.tobytes()
            # None newer than the last it was sent within the wait: the status alone, as text.
            opcode, text = page.ask(after=0, wait=0.05)
            answer = json.loads(text)
            assert (opcode, answer["frame"], answer["status"]["seq"]) == (0x1, None, 2)
            # An ask in two pieces, with a ping between them, answered when the next frame comes;
            # without the video, none is sent.
            page.send(b'{"after": 2, ', last=False)
            page.send(b"are you there", opcode=0x9)
            assert page.receive() == (0xA, b"are you there")
            page.send(b'"video": false}', opcode=0x0)
            source.next.put(frame_with_video(3, 80_005))
            opcode, body = page.receive()
            (length,) = struct.unpack_from("<I", body)
            header = json.loads(body[4:4 + length])
            assert (opcode, header["seq"], header["video"]) == (0x2, 3, None)
            assert len(body) == 4 + length + 28 + 4 + struct.unpack_from("<I", body, len(body) - 4)[0]
            # The page's close is answered with the server's, and the connection ends.
            page.send(struct.pack("!H", 1001), opcode=0x8)
            source.next.put(frame_with_video(4, 120_005))
            assert page.receive() == (0x8, struct.pack("!H", 1000))
            assert page.receive() == (None, b"")
        finally:
            page.close()


@pytest.mark.parametrize("sent, code", [
    ({"payload": b'{"after": 0}', "mask": None}, 1002),  # a page's message unmasked
    ({"payload": b'{"after": 0}', "opcode": 0x0}, 1002),  # a continuation of nothing
    ({"payload": b'{"after": 0}', "opcode": 0x2}, 1003),  # an ask in binary
    ({"payload": b'{"after": 0}', "opcode": 0x3}, 1002),  # no such opcode
    ({"payload": b" " * 4097}, 1009),
    ({"payload": b" " * 70000}, 1009),  # its length in 64 bits
    ({"payload": b"after=0"}, 1003),
    ({"payload": b"[0]"}, 1003),
    ({"payload": b'{"after": "x"}'}, 1003),
    ({"payload": b'{"wait": NaN}'}, 1003),
    ({"payload": b"\xff"}, 1007),
])
def test_a_page_s_websocket_that_breaks_the_protocol_is_closed_with_the_reason_s_code(sent, code):
    source = Scripted()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        source.next.put(frame_with_video(1, 5))
        assert wait_until(lambda: view.status()["seq"] == 1)
        page = PageSocket(view)
        try:
            page.send(**sent)
            assert page.receive() == (0x8, struct.pack("!H", code))
            assert page.receive() == (None, b"")
        finally:
            page.close()


def test_an_ask_is_read_however_its_bytes_come():
    # Each piece read as it comes: an ask of the longest size, its 16-bit length split, its last
    # byte alone; then an ask whose length is given in 64 bits.
    page_end, server_end = socket.socketpair()
    page = calderix._view._Page(server_end)
    server_end.setblocking(False)
    longest = b'{"after": 7, "video": false}'.ljust(4096)
    mask = b"\x01\x02\x03\x04"
    masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(longest))
    message = struct.pack("!BBH", 0x81, 0x80 | 126, len(longest)) + mask + masked
    try:
        for piece in (message[:3], message[3:-1]):
            page_end.sendall(piece)
            assert wait_until(lambda: select.select([server_end], [], [], 0)[0])
            page.take()
            assert page.ask is None
        page_end.sendall(message[-1:])
        assert wait_until(lambda: select.select([server_end], [], [], 0)[0])
        page.take()
        assert page.ask == (7, False, 10.0)
        page.ask = None
        short = b'{"wait": 2.5}'
        page_end.sendall(struct.pack("!BBQ", 0x81, 0x80 | 127, len(short)) + bytes(4) + short)
        assert wait_until(lambda: select.select([server_end], [], [], 0)[0])
        page.take()
        assert page.ask == (0, True, 2.5)
    finally:
        page_end.close()
        server_end.close()


def test_a_text_message_begun_is_not_interrupted_by_another():
    source = Scripted()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        page = PageSocket(view)
        try:
            page.send(b'{"after": ', last=False)
            page.send(b"0}")
            assert page.receive() == (0x8, struct.pack("!H", 1002))
        finally:
            page.close()


@pytest.mark.parametrize("headers, status", [
    ({"Upgrade": None}, "HTTP/1.1 400 Bad Request"),
    ({"Sec-WebSocket-Version": "8"}, "HTTP/1.1 400 Bad Request"),
    ({"Sec-WebSocket-Key": None}, "HTTP/1.1 400 Bad Request"),
    ({"Origin": "http://attacker.example"}, "HTTP/1.1 403 Forbidden"),
    ({"Host": "attacker.example"}, "HTTP/1.1 403 Forbidden"),
])
def test_the_frames_socket_opens_only_as_a_websocket_of_this_page(live, headers, status):
    view, _ = live()
    page = PageSocket(view, **headers)
    try:
        assert page.head[0] == status
    finally:
        page.close()


def test_the_page_plays_a_recording_to_its_end(browser, tmp_path):
    path = tmp_path / "played.h5"
    maps = [np.full((4, 6), 20 + i, dtype=np.float32) + np.arange(24, dtype=np.float32).reshape(4, 6) / 8
            for i in range(3)]
    with calderix.Recorder(path, host="recorded.local", simulated=True) as recorder:
        for i, left in enumerate(maps):
            recorder.write(calderix.Frame(i + 1, 1_798_000_000_000_000 + i, 1_798_000_000.0 + i / 100, 0,
                                          np.zeros((0, 0, 4), np.uint8), left, None))
    with calderix.LiveView(calderix.Recording(path)) as view:
        browser.get(view.url)
        wait_for(browser, "document.getElementById('state').classList.contains('ended')")
        assert browser.find_element(By.ID, "state").text == "Ended: the recording ended after its 3 frames"
        assert browser.find_element(By.ID, "simulated").text == "A recording of the simulated camera: its frames " \
                                                                "are synthetic."
        wait_for(browser, "window.calderixView.frame && window.calderixView.frame.number === 3")
        point_at(browser, "left", 5, 3)
        wait_for(browser, "window.calderixView.cursor && window.calderixView.cursor.x === 5")
        assert page(browser, "window.calderixView.cursor.value") == float(maps[2][3, 5])
        assert not browser.find_element(By.ID, "video-figure").is_displayed()


def test_the_command_serves_the_view_until_ctrl_c(baseline):
    process = subprocess.Popen([sys.executable, "-m", "calderix", "view", "camera.local", "admin", "secret"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=PACKAGE_PARENT),
                               preexec_fn=child_of_the_tests)
    line = process.stderr.readline()
    found = re.fullmatch(r"live view of camera\.local, the simulated camera at http://127\.0\.0\.1:(\d+)/ "
                         r"\(Ctrl-C ends it\)\n", line)
    assert found, line
    connection = http.client.HTTPConnection("127.0.0.1", int(found.group(1)), timeout=30)
    connection.request("GET", "/frame?after=0&video=0")
    answer = connection.getresponse()
    assert answer.status == 200 and frame_seq(answer.read()) >= 1
    connection.request("GET", "/status")
    status = json.loads(connection.getresponse().read())
    assert (status["kind"], status["simulated"], status["unit"]) == ("camera", True, "degC")
    process.send_signal(signal.SIGINT)
    assert process.wait(30) == 130
    assert process.stderr.read() == "\ninterrupted\n"


@pytest.mark.parametrize("arguments, message", [
    (["camera.local"], "give the camera's USER (and PASSWORD), or a recording's .h5 file: 'camera.local' is neither"),
    (["gone.h5"], "there is no recording gone.h5"),
    (["camera.local", "admin", "--port", "70000"], "argument --port: must be from 0 to 65535, not 70000"),
    (["camera.local", "admin", "--port", "x"], "argument --port: not a port number: 'x'"),
    (["camera.local", "admin", "--snapshots", "{file}"], "argument --snapshots: cannot write into {file}: it is not "
                                                         "a folder"),
])
def test_the_view_command_refuses_wrong_arguments_before_connecting(tmp_path, monkeypatch, capsys, arguments, message):
    import calderix._commands as commands

    file = tmp_path / "file"
    file.write_bytes(b"")
    monkeypatch.setattr(commands, "Camera", None)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exited:
        commands.main("view", [a.format(file=file) for a in arguments], "calderix view")
    assert exited.value.code == 2
    assert capsys.readouterr().err.endswith(f"calderix view: error: {message.format(file=file)}\n")


def test_a_port_in_use_is_said_plainly(capsys, monkeypatch):
    import calderix._commands as commands

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    monkeypatch.setenv("CALDERIX_PASSWORD", "secret")
    port = taken.getsockname()[1]
    try:
        assert commands.main("view", ["camera.local", "admin", "--port", str(port)],
                             "calderix view") == 1
    finally:
        taken.close()
    assert capsys.readouterr().err == f"calderix view: port {port} is in use\n"


def test_the_view_reader_stops_with_the_view(baseline, live):
    view, source = live()
    assert wait_until(lambda: view.status()["seq"] >= 2)
    view.close()
    assert not source.camera.running
    # The view ended, not the camera's connection.
    assert view.status()["state"] == "streaming"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", view.port))
    assert not [t for t in threading.enumerate() if t.name.startswith("calderix-view")]


def test_a_pause_in_the_frames_shows_as_waiting(tmp_path):
    path = tmp_path / "gap.h5"
    with calderix.Recorder(path, host="gap.local", simulated=True) as recorder:
        for number, received in ((1, 0.0), (2, 100.0)):
            recorder.write(calderix.Frame(number, 1_798_000_000_000_000 + 40_000 * number, 1_798_000_000.0 + received,
                                          0, np.zeros((0, 0, 4), np.uint8), np.full((2, 2), 20.0, np.float32), None))
    # 100 s at a thousand times the pace: a tenth of a second without a frame.
    states = []
    view = calderix.LiveView(calderix.Recording(path, pace=1000.0), read_timeout=0.02)
    with view:
        assert wait_until(lambda: states.append(view.status()) or states[-1]["state"] == "ended")
    # Waiting after the first frame, and the second came all the same.
    waiting = next(s for s in states if s["state"] == "waiting")
    assert waiting["frames"] == 1
    assert re.fullmatch(rf"No frame from {re.escape(str(path))} for \d+ s", waiting["message"])
    assert states[-1]["message"] == "Ended: the recording ended after its 2 frames"
    # Two frames 40 ms apart by the camera's clock.
    assert (states[-1]["frames"], states[-1]["fps"]) == (2, 25.0)


def test_a_page_that_has_the_last_frame_hears_of_the_end_at_once(tmp_path):
    path = tmp_path / "end.h5"
    with calderix.Recorder(path, host="end.local") as recorder:
        recorder.write(calderix.Frame(1, 1, 1.0, 0, np.zeros((0, 0, 4), np.uint8), None, None))
    with calderix.LiveView(calderix.Recording(path, pace=None)) as view:
        assert wait_until(lambda: view.status()["state"] == "ended")
        connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=PATIENCE)
        # Asked to wait 30 s for a frame after the last: the answer comes at once, and says why.
        connection.request("GET", "/frame?after=1&wait=30")
        answer = connection.getresponse()
        body = json.loads(answer.read())
        connection.close()
    assert (answer.status, body["frame"], body["status"]["state"]) == (200, None, "ended")


def test_the_view_takes_the_unit_given_else_the_recording_s_own(tmp_path):
    path = tmp_path / "kelvin.h5"
    with calderix.Recorder(path, host="k.local", unit="K") as recorder:
        recorder.write(calderix.Frame(1, 1, 1.0, 0, np.zeros((0, 0, 4), np.uint8), None, None))
    for unit, shown in ((None, "K"), ("mK", "mK")):
        view = calderix.LiveView(calderix.Recording(path), unit=unit)
        assert view.status()["unit"] == shown
        view.close()


def test_a_view_left_open_does_not_keep_python_from_ending(tmp_path):
    path = tmp_path / "left.h5"
    calderix.Recorder(path).close()
    ended = subprocess.run([sys.executable, "-c", "import sys, calderix; "
                            "calderix.LiveView(calderix.Recording(sys.argv[1])).start()", str(path)],
                           env=dict(os.environ, PYTHONPATH=PACKAGE_PARENT), timeout=60)
    assert ended.returncode == 0


class Lines:
    """Standard error, written from several threads and read as it comes."""

    def __init__(self):
        self.text = ""
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.text += text

    def flush(self):
        pass


def test_the_command_says_once_why_the_connection_ended_and_ends_on_ctrl_c(simulator, monkeypatch):
    import calderix._commands as commands

    shown = Lines()
    opened = []
    monkeypatch.setattr(commands.sys, "stderr", shown)
    monkeypatch.setattr(commands.webbrowser, "open", opened.append)
    monkeypatch.setenv("CALDERIX_PASSWORD", "secret")
    simulator("failing.local", 200.0, 4)
    asked = []
    status = calderix.LiveView.status
    monkeypatch.setattr(calderix.LiveView, "status", lambda view: asked.append(1) or status(view))

    def interrupt_after_the_end():
        if wait_until(lambda: "Failed" in shown.text):
            # A few more turns of the command's loop: the reason is said once all the same.
            turns = len(asked)
            wait_until(lambda: len(asked) >= turns + 3)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_after_the_end, daemon=True).start()
    assert commands.main("view", ["failing.local", "admin", "--open", "--no-supervise"], "calderix view") == 130
    url = re.search(r"http://127\.0\.0\.1:\d+/", shown.text).group(0)
    assert opened == [url]
    assert shown.text == (f"live view of failing.local, the simulated camera at {url} (Ctrl-C ends it)\n"
                          "Failed: the connection to failing.local failed: simulated failure (result 1); the page "
                          "keeps the last frame (Ctrl-C ends the view)\n\ninterrupted\n")


def test_a_rejected_login_is_said_as_such(login_script):
    login_script("guarded.local", "admin", "right")
    view = calderix.LiveView(calderix.Camera("guarded.local", "admin", "wrong"))
    with view:
        assert wait_until(lambda: view.status()["state"] == "failed")
    message = view.status()["message"]
    assert message.startswith("Failed: the camera at guarded.local rejected the login: ") and len(message) > 57


class Scripted:
    """A camera whose every read is what the test puts in: a frame, or an error to raise."""

    host, simulated, dropped = "scripted.local", False, 0

    def __init__(self):
        self.next = queue.Queue()

    def read(self, timeout=5.0):
        try:
            found = self.next.get(timeout=timeout)
        except queue.Empty:
            raise calderix.TimeoutError("no frame") from None
        if isinstance(found, BaseException):
            raise found
        return found

    def close(self):
        self.next.put(calderix.ClosedError("closed"))


def scripted_frame(number, camera_time_us):
    return calderix.Frame(number, camera_time_us, 1.0, 0, np.zeros((0, 0, 4), np.uint8),
                          np.full((2, 3), 20.0 + number, np.float32), None)


def small_frame(received=1.25, left=np.float32([[20.5, -1.0]]), right=None, video=None, regions=None, connection=None):
    frame = calderix.Frame(7, 40_005, received, 0,
                           np.arange(8, dtype=np.uint8).reshape(1, 2, 4) if video is None else video, left, right)
    if regions is not None:
        frame.regions = regions
    if connection is not None:
        frame.connection = connection
    return frame


LEFT_PLACE = '"maps": [{"sensor": "left", "width": 2, "height": 1, "offset": 0}]'
# A frame's body as /frame (and the page's socket) sends it: the header's length, its JSON padded with
# spaces to a multiple of 4 bytes, then the maps' float32 and the video's bytes, as they are.
@pytest.mark.parametrize("frame, video, header, after", [
    (small_frame(), True, '{"seq": 1, "number": 7, "connection": 1, "camera_time_us": 40005, "received": 1.25, '
     f'{LEFT_PLACE}, "video": {{"width": 2, "height": 1, "offset": 8, "format": "bgra"}}, "regions": {{}}}}',
     np.float32([[20.5, -1.0]]).tobytes() + bytes(range(8))),
    (small_frame(), False, '{"seq": 1, "number": 7, "connection": 1, "camera_time_us": 40005, "received": 1.25, '
     f'{LEFT_PLACE}, "video": null, "regions": {{}}}}', np.float32([[20.5, -1.0]]).tobytes()),
    # Floats of the frame as JSON writes them (NaN too), a float64 map sent as float32, no video to send.
    (small_frame(float("nan"), None, np.float64([[0.1], [2.0]]), np.zeros((0, 0, 4), np.uint8), connection=3), True,
     '{"seq": 1, "number": 7, "connection": 3, "camera_time_us": 40005, "received": NaN, "maps": [{"sensor": '
     '"right", "width": 1, "height": 2, "offset": 0}], "video": null, "regions": {}}', np.float32([0.1, 2.0]).tobytes()),
    (small_frame(1712345678.0123456, np.zeros((0, 3), np.float32), np.float32([[3.5]]),
                 regions={"door": calderix.Statistics(20.5, float("nan"), 21.0, 2, 1, (0, 0), None, False)}), True,
     '{"seq": 1, "number": 7, "connection": 1, "camera_time_us": 40005, "received": 1712345678.0123456, "maps": '
     '[{"sensor": "left", "width": 3, "height": 0, "offset": 0}, {"sensor": "right", "width": 1, "height": 1, '
     '"offset": 0}], "video": {"width": 2, "height": 1, "offset": 4, "format": "bgra"}, "regions": {"door": '
     '{"min": 20.5, "max": null, "mean": 21.0, "pixels": 2, "nan_pixels": 1, "min_position": [0, 0], "max_position": '
     'null, "outside": false}}}', np.float32([3.5]).tobytes() + bytes(range(8))),
])
def test_a_frame_s_body_is_its_header_then_its_maps_and_video_as_they_are(frame, video, header, after):
    source = Scripted()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        source.next.put(frame)
        assert wait_until(lambda: view.status()["seq"] == 1)
        status, kind, body = request(view, f"/frame?after=0&video={int(video)}")
        (trailer,) = struct.unpack_from("<I", body, len(body) - 4)
        padded = header.encode() + b" " * (-(4 + len(header)) % 4)
        assert (status, kind) == (200, "application/octet-stream")
        assert body[:-4 - trailer] == struct.pack("<I", len(padded)) + padded + after


class Alarming(Scripted):
    """A scripted camera with a region and its rule, whose alarm events the test gives."""

    regions = [calderix.Region("door", box=(0, 0, 1, 1))]
    alarms = [calderix.Alarm("door-hot", "door", above=50.0)]

    def __init__(self):
        super().__init__()
        self.coming = []

    def events(self):
        taken, self.coming = self.coming, []
        return taken


def test_a_frame_s_status_is_the_view_s_at_that_frame_alarms_and_all():
    source = Alarming()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        page = PageSocket(view)
        try:
            raised = calderix.Event("alarm", 1, "door-hot", 2, state="raised", value=60.0, camera_time_us=80_000)
            lost = calderix.Event("disconnected", 1, "simulated fault", 4)
            # The status's figures change with every frame, the alarm's state with its event, the
            # view's state with an outage whose connection's last frames still come.
            for seq, events, alarm, state, stale in ((1, [], "normal", "streaming", False),
                                                     (2, [raised], "raised", "streaming", False),
                                                     (3, [], "raised", "streaming", False),
                                                     (4, [lost], "raised", "reconnecting", True)):
                source.coming = events
                source.next.put(frame_with_video(seq, seq * 40_000))
                assert wait_until(lambda: (view.status()["seq"], view.status()["state"]) == (seq, state))
                opcode, body = page.ask(after=seq - 1, video=False)
                (length,) = struct.unpack_from("<I", body, len(body) - 4)
                shown, now = json.loads(body[-4 - length:-4]), view.status()
                assert 0 <= shown.pop("age") <= now.pop("age")
                assert (opcode, shown) == (0x2, now)
                assert [(found["name"], found["state"]) for found in shown["alarms"]] == [("door-hot", alarm)]
                assert (shown["seq"], shown["state"], shown["stale"]) == (seq, state, stale)
        finally:
            page.close()


@pytest.mark.parametrize("text, asked", [
    ('{"after":12,"video":true}', (12, True, 10.0)),  # as the page writes it
    ('{"after":0,"video":false}', (0, False, 10.0)),
    ('{"after":12,"video":true,"wait":2.5}', (12, True, 2.5)),
    ('{"after": 12, "video": false}', (12, False, 10.0)),
    ('{"video":false,"after":3}', (3, False, 10.0)),
    ('{"after":-1,"video":true}', (-1, True, 10.0)),
    ('{"after":12,"video":1}', (12, True, 10.0)),
    ('{"after":012,"video":true}', ValueError),  # no number in JSON
    ('{"after":12,"video":true}x', ValueError),
])
def test_an_ask_reads_as_json_reads_it(text, asked):
    if asked is ValueError:
        with pytest.raises(ValueError):
            calderix._view._parsed_ask(text)
    else:
        assert calderix._view._parsed_ask(text) == asked


@pytest.mark.parametrize("eventfd", [True, False])
def test_the_sender_s_wake_is_pending_from_its_first_set_to_its_clear(eventfd, monkeypatch):
    if not eventfd:
        monkeypatch.delattr(os, "eventfd", raising=False)
    elif not hasattr(os, "eventfd"):
        pytest.skip("no eventfd here")
    wake = calderix._view._Wake()
    pending = lambda: bool(select.select([wake.fileno()], [], [], 0)[0])  # noqa: E731
    try:
        assert not pending()
        wake.set()
        wake.set()
        assert pending()
        wake.clear()
        assert not pending()
        wake.clear()
        wake.set()
        assert pending()
    finally:
        wake.close()
    with pytest.raises(OSError):  # closed with it
        os.fstat(wake.fileno())


def long_poll(view, after, wait):
    """Asks for the frame after ``after`` on a thread of its own; the answer, when it comes."""
    answers = []

    def ask():
        answers.append(request(view, f"/frame?after={after}&wait={wait}&video=0"))

    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    return answers, thread


@pytest.mark.parametrize("error, message", [
    (calderix.ConnectionFailedError("x", "the cable", 1), "Failed: the connection to scripted.local failed: the cable "
                                                          "(result 1)"),
    (calderix.CalderixError("memory ran out"), "Failed: memory ran out"),
    (RuntimeError("a fault of the reader's"), "Failed: RuntimeError: a fault of the reader's"),
])
def test_a_page_waiting_for_a_frame_hears_at_once_how_the_source_ended(error, message):
    source = Scripted()
    view = calderix.LiveView(source, read_timeout=0.05)
    assert view.status()["message"] == "Connecting to scripted.local"
    with view:
        # Two frames stamped alike: no rate to be had, and none made up.
        source.next.put(scripted_frame(1, 5))
        source.next.put(scripted_frame(2, 5))
        assert wait_until(lambda: view.status()["seq"] == 2)
        assert view.status()["fps"] == 0.0
        # Asked for a frame that comes while the page waits: the page gets it.
        waits = view._page_waits
        answers, thread = long_poll(view, 2, 30)
        assert wait_until(lambda: view._page_waits > waits)
        source.next.put(scripted_frame(3, 40_005))
        thread.join(PATIENCE)
        # Three frames in 40 ms by the camera's clock.
        assert frame_seq(answers[0][2]) == 3 and view.status()["fps"] == 50.0
        # Asked for a frame that does not come: the page hears so when its wait is over.
        answers, thread = long_poll(view, 3, 0.2)
        thread.join(PATIENCE)
        assert json.loads(answers[0][2])["frame"] is None
        # Waiting long, it hears of the end as soon as it happens.
        waits = view._page_waits
        answers, thread = long_poll(view, 3, 30)
        assert wait_until(lambda: view.status()["state"] == "waiting" and view._page_waits > waits)
        source.next.put(error)
        thread.join(PATIENCE)
        assert not thread.is_alive()
        answer = json.loads(answers[0][2])
    assert answer["frame"] is None and answer["status"]["message"] == message


def test_a_recording_is_opened_not_connected_to(tmp_path):
    path = tmp_path / "opened.h5"
    calderix.Recorder(path).close()
    view = calderix.LiveView(calderix.Recording(path))
    assert view.status()["message"] == f"Opening the recording {path}"
    view.close()


def raw_exchange(view, head):
    """Sends a request's head as given and reads the answer until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", view.port), timeout=10) as connection:
        connection.sendall(head.encode())
        answer = b""
        for chunk in iter(lambda: connection.recv(65536), b""):
            answer += chunk
    status = int(answer.split(b" ", 2)[1])
    return status, json.loads(answer.split(b"\r\n\r\n", 1)[1])


@pytest.mark.parametrize("head, status, error", [
    ("POST /elsewhere HTTP/1.1\r\n{headers}Content-Length: 1\r\nConnection: close\r\n\r\nx", 404, "no /elsewhere here"),
    ("POST /snapshot HTTP/1.1\r\n{headers}Connection: close\r\n\r\n", 411, "a snapshot states its length"),
    # Refused before its body is read: the connection then ends, the body unread.
    ("POST /snapshot HTTP/1.1\r\n{headers}Content-Length: 0\r\n\r\n", 413, "a snapshot of 0 bytes"),
    ("POST /snapshot HTTP/1.1\r\n{headers}Content-Length: 67108865\r\n\r\n", 413, "a snapshot of 67108865 bytes"),
])
def test_a_post_that_is_no_snapshot_is_refused(live, head, status, error):
    view, _ = live()
    headers = f"Host: 127.0.0.1:{view.port}\r\nX-Calderix-Snapshot: 1\r\n"
    assert raw_exchange(view, head.format(headers=headers)) == (status, {"error": error})


def scale_values(labels, unit=" °C"):
    assert labels and all(label.endswith(unit) for label in labels), labels
    return [decimal.Decimal(label[:-len(unit)]) for label in labels]


def test_the_automatic_scale_is_labelled_with_the_unit_at_round_steps(browser, live):
    view, source = live()
    browser.get(view.url)
    wait_for(browser, "window.calderixView.drawn >= 2")
    browser.find_element(By.ID, "pause").click()
    number, scales = page(browser, "[window.calderixView.frame.number, window.calderixView.scales]")
    for sensor in ("left", "right"):
        values = scale_values(scales[sensor])
        temperatures = getattr(source.frames[number], sensor)
        steps = {a - b for a, b in zip(values, values[1:])}
        assert 3 <= len(values) <= 6 and len(steps) == 1, (sensor, values)
        step = steps.pop()
        # 1, 2, 2.5 or 5 times a power of ten, and each value a whole number of steps.
        assert step.scaleb(-step.adjusted()).normalize() in {1, 2, decimal.Decimal("2.5"), 5}, (sensor, step)
        assert all(value % step == 0 for value in values), (sensor, values)
        assert float(temperatures.min()) <= float(values[-1]) and float(values[0]) <= float(temperatures.max())
    browser.find_element(By.ID, "pause").click()


@pytest.mark.parametrize("low, high, labels", [
    ("20", "40", ["40", "35", "30", "25", "20"]),
    ("19.4", "39.8", ["35", "30", "25", "20"]),
    ("0", "1", ["1.0", "0.8", "0.6", "0.4", "0.2", "0.0"]),
    ("-5", "5", ["4", "2", "0", "-2", "-4"]),
    ("0", "12.5", ["12.5", "10.0", "7.5", "5.0", "2.5", "0.0"]),
])
def test_a_fixed_scale_is_labelled_at_round_steps(browser, live, low, high, labels):
    view, source = live()
    browser.get(view.url)
    wait_for(browser, "window.calderixView.drawn >= 1")
    browser.find_element(By.ID, "pause").click()
    Select(browser.find_element(By.ID, "range")).select_by_value("fixed")
    for field, value in ((browser.find_element(By.ID, "low"), low), (browser.find_element(By.ID, "high"), high)):
        field.clear()
        field.send_keys(value)
    assert page(browser, "window.calderixView.scales.left") == [label + " °C" for label in labels]


def test_a_page_whose_server_ended_says_so_and_asks_it_nothing_more(browser, live):
    view, source = live()
    browser.get(view.url)
    wait_for(browser, "window.calderixView.drawn >= 6 && window.calderixView.loops === 2")
    assert page(browser, "document.getElementById('page-fps').textContent") != "–"
    view.close()
    wait_for(browser, "window.calderixView.gone && window.calderixView.loops === 0")
    state = browser.find_element(By.ID, "state")
    assert "unreachable" in state.get_attribute("class") and "has ended" in state.text
    assert browser.find_element(By.ID, "snapshot").get_attribute("disabled") is not None
    assert [browser.find_element(By.ID, name).text for name in ("camera-fps", "page-fps")] == ["–", "–"]


def test_the_page_shows_a_supervised_camera_reconnecting_and_its_frames_again(browser, tmp_path, monkeypatch):
    # The camera restarts a second after it was first connected, and refuses connections for 3 s.
    monkeypatch.setenv("CALDERIX_SIM_FAULTS", "refuse@1+3")
    camera = calderix.Camera("restarting.local", "admin", "secret", supervise=True, backoff=0.2, backoff_max=0.8)
    with calderix.LiveView(camera) as view:
        browser.get(view.url)
        page(browser, "window.samePage = true")
        wait_for(browser, "window.calderixView.frame && window.calderixView.frame.connection === 1")
        assert page(browser, "document.getElementById('maps').classList.contains('stale')") is False
        wait_for(browser, "/\\(attempt \\d+/.test(document.getElementById('state').textContent)")
        state = browser.find_element(By.ID, "state")
        assert "reconnecting" in state.get_attribute("class")
        assert re.fullmatch(r"Reconnecting to restarting\.local \(attempt \d+(, in \d+ s)?\): simulated fault "
                            r"refuse@1\+3: .+", state.text), state.text
        # The last frame stays, greyed, with its age; the camera's rate is not made up meanwhile.
        assert page(browser, "document.getElementById('maps').classList.contains('stale')") is True
        assert re.fullmatch(r"\d+\.\d s ago", browser.find_element(By.ID, "age").text)
        assert browser.find_element(By.ID, "camera-fps").text == "–"
        # Back, on the same page: the new connection's frames, live again.
        wait_for(browser, "window.calderixView.frame.connection >= 2 && "
                          "document.getElementById('state').classList.contains('streaming')")
        assert page(browser, "window.samePage") is True
        assert page(browser, "document.getElementById('maps').classList.contains('stale')") is False
        assert state.text == "Live from restarting.local"


def recording_of(path, maps, spacing=0.04, simulated=True):
    with calderix.Recorder(path, host="recorded.local", simulated=simulated) as recorder:
        for i, left in enumerate(maps):
            recorder.write(calderix.Frame(i + 1, 1_798_000_000_000_000 + int(i * spacing * 1e6),
                                          1_798_000_000.0 + i * spacing, 0, np.zeros((0, 0, 4), np.uint8), left, None))


def test_a_replay_waits_for_a_page_and_plays_again_when_asked(browser, tmp_path):
    path = tmp_path / "again.h5"
    recording_of(path, [np.full((4, 6), 20.0 + i, np.float32) for i in range(4)])
    source = calderix.Recording(path)
    with calderix.LiveView(source, wait_for_page=True) as view:
        # No page, no play: the recording waits at its first frame.
        status = view.status()
        assert (status["state"], status["message"], status["plays"]) == (
            "ready", f"The recording {path} plays when a page opens", 0)
        assert source.position == 0
        browser.get(view.url)
        wait_for(browser, "document.getElementById('state').classList.contains('ended')")
        replay = browser.find_element(By.ID, "replay")
        assert replay.is_displayed() and view.status()["plays"] == 1
        wait_for(browser, "window.calderixView.frame.number === 4")
        drawn = page(browser, "window.calderixView.drawn")
        replay.click()
        wait_for(browser, "window.calderixView.replay !== null")
        assert page(browser, "window.calderixView.replay") == {"replaying": True}
        # Played again from its start, to its end, on the same page.
        assert wait_until(lambda: view.status()["plays"] == 2 and view.status()["state"] == "ended")
        wait_for(browser, f"window.calderixView.drawn > {drawn} && window.calderixView.frame.number === 4 && "
                          "document.getElementById('state').classList.contains('ended')")
        assert browser.find_element(By.ID, "state").text == "Ended: the recording ended after its 4 frames"
        assert replay.is_displayed()
        # The rate of this play's frames, not one across the two.
        assert view.status()["rate_frames"] == 4


def test_only_an_ended_recording_plays_again(live):
    view, _ = live()
    headers = {"Host": f"127.0.0.1:{view.port}", "X-Calderix-Replay": "1"}
    assert request(view, "/replay", "POST", b"", headers)[::2] == (
        409, b'{"error": "only a recording that has ended plays again"}')
    assert request(view, "/replay", "POST", b"", {"Host": headers["Host"]})[0] == 403


def test_the_marks_of_the_coldest_and_hottest_pixels_are_whole_on_the_map_s_edges(browser, tmp_path):
    left = np.full((252, 336), 25.0, np.float32)
    left[251, 100], left[0, 335] = 10.0, 40.0  # the bottom row, the top right corner
    path = tmp_path / "edges.h5"
    recording_of(path, [left])
    with calderix.LiveView(calderix.Recording(path)) as view:
        browser.get(view.url)
        wait_for(browser, "window.calderixView.frame && window.calderixView.frame.number === 1")
        for colour in ((0x7f, 0xd8, 0xff), (0xff, 0x8f, 0x7f)):
            rows, columns = page(browser, f"""(() => {{
                const c = document.querySelector('figure[data-sensor="left"] canvas.map-overlay');
                const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                const rows = new Set(), columns = new Set();
                for (let i = 0; i < d.length; i += 4) {{
                    if (d[i + 3] > 100 && Math.abs(d[i] - {colour[0]}) < 16 && Math.abs(d[i + 1] - {colour[1]}) < 16
                        && Math.abs(d[i + 2] - {colour[2]}) < 16) {{
                        rows.add(Math.floor(i / 4 / c.width)); columns.add((i / 4) % c.width);
                    }}
                }}
                return [rows.size, columns.size];
            }})()""")
            # The cross reaches 10 pixels each way from its centre: about 21 rows of it, and as many
            # columns (half of them when it is cut by the edge).
            assert rows >= 19 and columns >= 19, (colour, rows, columns)


def test_a_late_page_has_the_camera_s_rate_at_once_and_its_own_from_frames_it_waited_for(browser):
    source = Scripted()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        for number in range(1, 21):
            source.next.put(scripted_frame(number, number * 40_000))
        assert wait_until(lambda: view.status()["seq"] == 20)
        browser.get(view.url)
        wait_for(browser, "window.calderixView.drawn === 1")
        # The server's rate from the frames it has, at once; none yet of the page's own.
        assert [browser.find_element(By.ID, name).text for name in ("camera-fps", "page-fps")] == ["25.0", "–"]
        # The first frame was there already: the page's rate counts from the frames it waited for.
        for number in range(21, 26):
            source.next.put(scripted_frame(number, number * 40_000))
            wait_for(browser, f"window.calderixView.frame.number === {number}")
            shown = browser.find_element(By.ID, "page-fps").text
            assert (shown == "–") == (number < 25), (number, shown)
        # A new connection's rate, from its own frames only.
        frame = scripted_frame(1, 26 * 40_000)
        frame.connection = 2
        source.next.put(frame)
        wait_for(browser, "window.calderixView.frame.connection === 2")
        assert browser.find_element(By.ID, "camera-fps").text == "–"
        assert view.status()["rate_frames"] == 1


def test_frames_that_pass_while_the_page_is_paused_are_not_skipped(browser):
    source = Scripted()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        source.next.put(scripted_frame(1, 40_000))
        browser.get(view.url)
        wait_for(browser, "window.calderixView.frame && window.calderixView.frame.number === 1")
        browser.find_element(By.ID, "pause").click()
        for number in range(2, 8):
            source.next.put(scripted_frame(number, number * 40_000))
        assert wait_until(lambda: view.status()["seq"] == 7)
        browser.find_element(By.ID, "pause").click()
        wait_for(browser, "window.calderixView.frame.number === 7")
        # One frame more, drawn after the one before it: none skipped either.
        source.next.put(scripted_frame(8, 8 * 40_000))
        wait_for(browser, "window.calderixView.frame.number === 8")
        assert page(browser, "window.calderixView.skipped") == 0
        assert browser.find_element(By.ID, "skipped").text == "0"


class Supervised(Scripted):
    """A scripted camera with events, as a supervised camera gives them: each events() takes those put."""

    def __init__(self):
        super().__init__()
        self.pending = queue.Queue()

    def events(self):
        taken = []
        while not self.pending.empty():
            taken.append(self.pending.get())
        return taken


def test_an_outage_is_followed_by_its_events_in_order_with_the_frames():
    source = Supervised()
    with calderix.LiveView(source, read_timeout=0.05) as view:
        source.next.put(scripted_frame(1, 40_000))
        assert wait_until(lambda: view.status()["seq"] == 1)
        source.pending.put(calderix.Event("disconnected", 1, "the cable", 1))
        source.pending.put(calderix.Event("reconnecting", 1, "attempt 1 in 30000 ms", 1, 30.0))
        assert wait_until(lambda: view.status()["state"] == "reconnecting" and source.pending.empty())
        status = view.status()
        assert status["message"] == "Reconnecting to scripted.local (attempt 1, in 30 s): the cable"
        assert status["stale"] and status["age"] >= 0
        # An attempt that is due: no time left to count down.
        source.pending.put(calderix.Event("reconnecting", 2, "attempt 2 in 0 ms", 1, 0.0))
        assert wait_until(lambda: source.pending.empty() and "attempt 2" in view.status()["message"])
        assert view.status()["message"] == "Reconnecting to scripted.local (attempt 2): the cable"
        # The first frame of the connection made again, and then the events of its making, and a
        # disconnection of the old one that came late: over, all of them.
        back = scripted_frame(1, 80_000)
        back.connection = 2
        for event in (calderix.Event("reconnected", 2, "", 0), calderix.Event("disconnected", 1, "late", 1)):
            source.pending.put(event)
        source.next.put(back)
        assert wait_until(lambda: view.status()["seq"] == 2 and source.pending.empty())
        status = view.status()
        assert (status["state"], status["message"], status["stale"]) == ("streaming", "Live from scripted.local", False)
