"""The site monitor: its site file, and what it publishes on a real mosquitto (started by the tests
on a free port), from stand-in cameras whose frames and events are scripted, and from the
simulated camera through the calderix monitor command."""

import json
import re
import math
import threading
import urllib.request
from types import SimpleNamespace

import numpy as np
import pytest

from calderix import Event, Statistics
from calderix._errors import ClosedError, TimeoutError
from calderix._monitor import Monitor
from calderix._monitor_page import MonitorPage
from calderix._site import AlarmRule, Broker, CameraSite, RegionRule, Site, SiteError, parse_site
from conftest import child_of_the_tests, wait_until
from mqtt_broker import Broker as Mosquitto
from mqtt_broker import Missing, Subscriber

PATIENCE = 60.0


@pytest.fixture
def broker(tmp_path):
    try:
        started = Mosquitto(tmp_path / "broker", preexec_fn=child_of_the_tests).start()
    except Missing as missing:
        pytest.fail(str(missing))
    yield started
    started.stop()


@pytest.fixture
def subscribe(broker):
    made = []

    def subscriber(**options):
        try:
            found = Subscriber(broker, **options)
        except Missing as missing:
            pytest.fail(str(missing))
        made.append(found)
        assert found.wait_subscribed(), "the subscriber was not subscribed"
        return found

    yield subscriber
    for found in made:
        found.close()


def frame(number, seconds, connection=1, **regions):
    return SimpleNamespace(number=number, camera_time_us=T0 + int(round(seconds * 1e6)), connection=connection,
                           regions=regions, release=lambda: True)


def alarm(state, frame_number, value, seconds, name="door-hot"):
    return Event("alarm", 0, name, frame_number, state=state, value=value, camera_time_us=T0 + int(seconds * 1e6))


class ScriptedSource:
    """A camera whose frames and events are a script, given out as far as :meth:`allow` lets
    them: its events all at once, ahead of the frames, as the library's own queue of events is."""

    simulated = True

    def __init__(self, script) -> None:
        self.script = list(script)
        self.allowed = 0
        self.next = 0
        self.given = 0
        self.dropped = 0
        self.closed = False
        self.changed = threading.Condition()

    def allow(self, count=None) -> None:
        with self.changed:
            self.allowed = len(self.script) if count is None else count
            self.changed.notify_all()

    def frames_read(self) -> int:
        with self.changed:
            return sum(1 for item in self.script[:self.next] if not isinstance(item, Event))

    def read(self, timeout, copy=True):
        with self.changed:
            while True:
                if self.closed:
                    raise ClosedError("closed")
                for index in range(self.next, self.allowed):
                    if not isinstance(self.script[index], Event):
                        self.next = index + 1
                        return self.script[index]
                if not self.changed.wait(timeout):
                    raise TimeoutError("no frame")

    def events(self):
        with self.changed:
            found = [item for item in self.script[self.given:self.allowed] if isinstance(item, Event)]
            self.given = self.allowed
            return found

    def close(self) -> None:
        with self.changed:
            self.closed = True
            self.changed.notify_all()


T0 = 1_800_000_000_000_000  # 2027-01-15 08:00:00 UTC
DOOR = RegionRule("door", "left", "box", (250.0, 30.0, 50.0, 50.0))
WALL = RegionRule("wall", "right", "spot", (10.0, 20.0))
DOOR_HOT = AlarmRule("door-hot", "door", "max", above=50.0, delay=1.0, hysteresis=2.0)


def site_of(broker, cameras, publish_every=1.0, queue=10000):
    return Site(Broker("127.0.0.1", broker.port, "calderix", queue=queue, keepalive=10.0, client_id="test"),
                tuple(cameras), publish_every)


def kiln(**changes):
    fields = dict(name="kiln", host="kiln.local", user="admin", password="secret", regions=(DOOR, WALL),
                  alarms=(DOOR_HOT,))
    fields.update(changes)
    return CameraSite(**fields)


def door(low, high, mean, seconds=0.0):
    return Statistics(low, high, mean, 2500, 0, (251, 79), (299, 30), False)


def wall(value):
    return Statistics(value, value, value, 1, 0, (10, 20), (10, 20), False)


def message(topic, value, qos=0):
    return (topic, value if isinstance(value, bytes) else json.dumps(value, separators=(",", ":")).encode(), qos)


def measurement(region, sensor, stats, number, seconds, connection=1):
    def shown(v):
        return None if math.isnan(v) else float(repr(np.float32(v)))
    stamp = T0 + int(round(seconds * 1e6))
    whole, fraction = divmod(stamp, 1_000_000)
    import datetime
    when = datetime.datetime.fromtimestamp(whole, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return message(f"calderix/kiln/{region}", {
        "camera": "kiln", "region": region, "sensor": sensor, "min": shown(stats.min), "max": shown(stats.max),
        "mean": shown(stats.mean), "unit": "degC", "pixels": stats.pixels, "nan_pixels": stats.nan_pixels,
        "min_position": list(stats.min_position), "max_position": list(stats.max_position),
        "outside": stats.outside, "frame": number, "connection": connection, "camera_time_us": stamp,
        "camera_time": f"{when}.{fraction:06d}Z"})


def health(frames, number, connection=1, lost=0):
    return message("calderix/kiln/health", {"camera": "kiln", "frames": frames, "dropped_frames": 0,
                                            "lost_messages": lost, "frame": number, "connection": connection})


def transition(state, number, value, seconds, connection=1):
    stamp = T0 + int(seconds * 1e6)
    import datetime
    whole, fraction = divmod(stamp, 1_000_000)
    when = datetime.datetime.fromtimestamp(whole, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return message("calderix/kiln/alarm/door-hot", {
        "camera": "kiln", "alarm": "door-hot", "region": "door", "statistic": "max", "state": state,
        "value": value, "unit": "degC", "frame": number, "connection": connection, "camera_time_us": stamp,
        "camera_time": f"{when}.{fraction:06d}Z"}, 1)


STATUS_ONLINE = message("calderix/kiln/status", b"online", 1)
STATUS_OFFLINE = message("calderix/kiln/status", b"offline", 1)


def received(subscriber):
    return [(m.topic, m.payload, m.qos) for m in subscriber.taken()]


# A camera's day: measurements every second of its clock, an alarm raised, acknowledged and
# cleared, the connection lost and made again (frames count from 1 on the new one), the alarm
# raised again. Events come ahead of the frames; the monitor puts each after the frame it followed.
DAY = [
    frame(1, 0.0, door=door(21.25, 48.5, 30.1), wall=wall(22.0)),
    frame(2, 0.4, door=door(21.25, 52.5, 31.0), wall=wall(22.0)),
    alarm("raised", 2, 52.5, 0.4),
    frame(3, 0.8, door=door(21.25, 53.0, 31.5), wall=wall(22.0)),
    alarm("acknowledged", 3, 53.0, 0.8),
    frame(4, 1.2, door=door(21.25, 47.5, 30.0), wall=wall(22.5)),
    alarm("cleared", 4, 47.5, 1.2),
    frame(5, 2.1, door=door(21.25, 47.0, 30.0), wall=wall(22.5)),  # due at 2.0, not 1.2 + 1.0
    Event("disconnected", 1, "No frame for 5000 ms", 5),
    Event("reconnecting", 1, "attempt 1 in 500 ms", 5, delay=0.5),
    Event("reconnected", 2, "", 0),
    frame(1, 2.5, 2, door=door(21.0, 55.0, 32.0), wall=wall(22.5)),  # not due: the events come first all the same
    alarm("raised", 1, 55.0, 2.5),
    frame(2, 3.4, 2, door=door(21.0, 55.0, 32.0), wall=Statistics(math.nan, math.nan, math.nan, 0, 0, (0, 0),
                                                                    (0, 0), True)),
]

DAY_PUBLISHED = [
    STATUS_OFFLINE,  # the broker's connection comes before the first frame
    STATUS_ONLINE,
    measurement("door", "left", door(21.25, 48.5, 30.1), 1, 0.0),
    measurement("wall", "right", wall(22.0), 1, 0.0),
    health(1, 1),
    transition("raised", 2, 52.5, 0.4),
    transition("acknowledged", 3, 53.0, 0.8),
    measurement("door", "left", door(21.25, 47.5, 30.0), 4, 1.2),
    measurement("wall", "right", wall(22.5), 4, 1.2),
    health(4, 4),
    transition("cleared", 4, 47.5, 1.2),
    measurement("door", "left", door(21.25, 47.0, 30.0), 5, 2.1),
    measurement("wall", "right", wall(22.5), 5, 2.1),
    health(5, 5),
    STATUS_OFFLINE,
    STATUS_ONLINE,
    transition("raised", 1, 55.0, 2.5, 2),
    measurement("door", "left", door(21.0, 55.0, 32.0), 2, 3.4, 2),
    measurement("wall", "right", Statistics(math.nan, math.nan, math.nan, 0, 0, (0, 0), (0, 0), True), 2, 3.4, 2),
    health(7, 2, 2),
]


def test_a_camera_is_published_in_order_with_its_events_after_their_frames(broker, subscribe):
    subscriber = subscribe()
    source = ScriptedSource(DAY)
    monitor = Monitor(site_of(broker, [kiln()]), sources=lambda camera: source)
    # Events looked at only for measurements and new connections, so that the test sees those looks.
    monitor.workers[0].events_every = 1000.0
    monitor.start()
    try:
        assert subscriber.wait(lambda got: len(got) >= 1), "the monitor did not connect"
        source.allow(8)  # through frame 5: its measurement is the last look
        assert subscriber.wait(lambda got: len(got) >= DAY_PUBLISHED.index(health(5, 5)) + 1)
        source.allow()
        assert subscriber.wait(lambda got: len(got) >= len(DAY_PUBLISHED)), received(subscriber)
    finally:
        monitor.stop()
    assert subscriber.wait(lambda got: len(got) >= len(DAY_PUBLISHED) + 1)
    assert received(subscriber) == DAY_PUBLISHED + [STATUS_OFFLINE]
    # One payload whole, as the README shows it: a float32 map's 30.1 is written 30.1.
    assert received(subscriber)[2][1] == (
        b'{"camera":"kiln","region":"door","sensor":"left","min":21.25,"max":48.5,"mean":30.1,"unit":"degC",'
        b'"pixels":2500,"nan_pixels":0,"min_position":[251,79],"max_position":[299,30],"outside":false,"frame":1,'
        b'"connection":1,"camera_time_us":1800000000000000,"camera_time":"2027-01-15T08:00:00.000000Z"}')
    # What a subscriber that comes later finds: the status and the alarm's last transition, retained.
    later = subscribe(client_id="calderix-test-later", keep_session=False)
    assert later.wait(lambda got: len(got) >= 2)
    assert sorted((m.topic, m.payload, m.retain) for m in later.taken()) == [
        ("calderix/kiln/alarm/door-hot", DAY_PUBLISHED[-4][1], True), ("calderix/kiln/status", b"offline", True)]
    assert monitor.workers[0].summary() == ("kiln: 7 frames, 8 measurements and 4 alarm transitions published, "
                                            "0 messages lost, 0 unsent")


def transitions(messages):
    """The alarm messages, each once, in the order they first came: a QoS 1 message that was not
    acknowledged when its connection went (the monitor's to the broker, the broker's to the
    subscriber) is sent again. Each transition's payload is its own: its frame and time differ."""
    found = {}
    for topic, payload, qos in messages:
        if "/alarm/" in topic:
            found.setdefault((topic, payload), None)
    return list(found)


def test_a_broker_restart_loses_no_alarm_transition(broker, subscribe):
    # An alarm raised on every fourth frame and cleared two frames later, frames a tenth of a second apart.
    script = []
    for number in range(1, 61):
        script.append(frame(number, number / 10, door=door(20.0, 40.0 + number, 30.0), wall=wall(22.0)))
        if number % 4 in (1, 3):
            script.append(alarm("raised" if number % 4 == 1 else "cleared", number, 40.0 + number, number / 10))
    expected = [(t[0], t[1]) for t in (transition("raised" if n % 4 == 1 else "cleared", n, 40.0 + n, n / 10)
                                       for n in range(1, 61) if n % 4 in (1, 3))]

    def through(number):  # the script's items up to the frame's events
        return max(i for i, item in enumerate(script) if getattr(item, "number", None) == number
                   or getattr(item, "frame", None) == number) + 1

    subscriber = subscribe()
    source = ScriptedSource(script)
    monitor = Monitor(site_of(broker, [kiln()], publish_every=0.5), sources=lambda camera: source,
                      reconnect_max=0.5).start()
    worker = monitor.workers[0]
    try:
        assert subscriber.wait(lambda got: len(got) >= 1), "the monitor did not connect"
        source.allow(through(20))
        assert subscriber.wait(lambda got: len(transitions((m.topic, m.payload, m.qos) for m in got)) == 10)
        broker.stop()
        source.allow(through(40))
        assert wait_until(lambda: worker.transitions == 20)
        assert not worker.publisher.connected
        assert wait_until(lambda: worker.publisher.reason == f"the broker at 127.0.0.1:{broker.port} cannot be reached")
        broker.start()
        source.allow()
        assert subscriber.wait(lambda got: len(transitions((m.topic, m.payload, m.qos) for m in got)) >= 30), (
            worker.publisher.connected, worker.publisher.reason, worker.publisher.waiting(), worker.summary(),
            len(transitions(received(subscriber))), broker.log()[-3000:])
    finally:
        monitor.stop()
    got = received(subscriber)
    assert transitions(got) == expected
    # The measurements come in order; those lost (QoS 0) are counted, or went in the broker's end.
    for region in ("door", "wall"):
        numbers = [json.loads(p)["frame"] for t, p, q in got if t == f"calderix/kiln/{region}"]
        assert numbers == sorted(set(numbers)) and numbers[0] == 1 and numbers[-1] == 56, numbers
        assert len(numbers) + worker.publisher.lost >= 12
    statuses = [p for t, p, q in got if t == "calderix/kiln/status"]
    assert statuses[-2:] == [b"online", b"offline"], statuses


def test_a_broker_back_without_its_store_gets_each_alarms_last_transition_again(broker, subscribe):
    script = [frame(1, 0.0, door=door(21.25, 52.5, 30.0), wall=wall(22.0)), alarm("raised", 1, 52.5, 0.0),
              frame(2, 0.4, door=door(21.25, 53.0, 30.0), wall=wall(22.0)), alarm("acknowledged", 2, 53.0, 0.4)]
    source = ScriptedSource(script)
    monitor = Monitor(site_of(broker, [kiln()], publish_every=1000.0), sources=lambda camera: source,
                      reconnect_max=0.5).start()
    worker = monitor.workers[0]
    publisher = worker.publisher
    try:
        source.allow()
        assert wait_until(lambda: worker.transitions == 2 and publisher.connected and publisher.queued() == 0
                          and publisher.waiting() == 0)
        broker.stop()
        for saved in (broker.folder / "data").iterdir():
            saved.unlink()  # as a broker without persistence comes back
        assert wait_until(lambda: not publisher.connected)
        broker.start()
        assert wait_until(lambda: publisher.connected and publisher.queued() == 0 and publisher.waiting() == 0)
        later = subscribe(client_id="calderix-test-later", keep_session=False)
        assert later.wait(lambda got: len(got) >= 2)
        assert sorted((m.topic, m.payload, m.retain) for m in later.taken()) == [
            ("calderix/kiln/alarm/door-hot", transition("acknowledged", 2, 53.0, 0.4)[1], True),
            ("calderix/kiln/status", b"online", True)]
    finally:
        monitor.stop()


def test_a_full_queue_lets_measurements_go_before_alarms_and_counts_them(broker, subscribe):
    subscriber = subscribe()
    broker.stop()  # the subscriber's session waits in the broker's file meanwhile
    source = ScriptedSource([
        frame(1, 0.0, door=door(21.25, 52.5, 30.0), wall=wall(22.0)),
        alarm("raised", 1, 52.5, 0.0),
        frame(2, 0.4, door=door(21.25, 47.5, 30.0), wall=wall(22.0)),
        alarm("cleared", 2, 47.5, 0.4),
        frame(3, 1.0, door=door(21.25, 47.5, 30.0), wall=wall(22.0)),
    ])
    monitor = Monitor(site_of(broker, [kiln()], queue=4), sources=lambda camera: source, reconnect_max=0.5).start()
    worker = monitor.workers[0]
    try:
        source.allow(4)
        assert wait_until(lambda: worker.transitions == 2 and source.frames_read() == 2)
        # online, door, wall, health, then raised and cleared: two measurements went for them.
        assert (worker.publisher.lost, worker.publisher.waiting()) == (2, 4)
        broker.start()
        assert subscriber.wait(lambda got: len(got) >= 4)
        assert wait_until(lambda: worker.publisher.waiting() == 0)  # the broker's acknowledgements came
        source.allow()
        assert subscriber.wait(lambda got: len(got) >= 7), (received(subscriber), worker.summary())
    finally:
        monitor.stop()
    # On the connection the status goes first: the queue's last measurement went for it.
    assert received(subscriber)[:7] == [
        STATUS_ONLINE, STATUS_ONLINE, transition("raised", 1, 52.5, 0.0), transition("cleared", 2, 47.5, 0.4),
        measurement("door", "left", door(21.25, 47.5, 30.0), 3, 1.0),
        measurement("wall", "right", wall(22.0), 3, 1.0), health(3, 3, lost=3)]
    assert worker.summary() == "kiln: 3 frames, 4 measurements and 2 alarm transitions published, 3 messages lost, " \
                               "0 unsent"


def page(url, path=""):
    with urllib.request.urlopen(url + path, timeout=PATIENCE) as answer:
        return answer.read().decode("utf-8")


def test_the_page_shows_every_camera_and_every_raised_alarm(broker, subscribe):
    subscriber = subscribe()
    sources = {"kiln": ScriptedSource(DAY), "dryer": ScriptedSource([])}
    site = site_of(broker, [kiln(), kiln(name="dryer", host="dryer.local")])
    monitor = Monitor(site, sources=lambda camera: sources[camera.name]).start()
    shown = MonitorPage(monitor).start()
    try:
        assert subscriber.wait(lambda got: len(got) >= 2)
        sources["kiln"].allow(DAY.index(DAY[4]) + 1)  # through the acknowledgement
        assert subscriber.wait(lambda got: any(b'"acknowledged"' in m.payload for m in got))
        text = page(shown.url)
        assert ('<tr><td>kiln</td><td>door-hot</td><td>door</td><td class="acknowledged">acknowledged</td>'
                '<td>max</td><td>53.0</td><td>degC</td><td>3</td><td>2027-01-15T08:00:00.800000Z</td></tr>') in text
        assert ('<tr><td>kiln</td><td>kiln.local</td><td class="online">online</td><td></td><td>3</td><td>3</td>'
                '<td>0</td><td>connected</td>') in text
        assert ('<tr><td>dryer</td><td>dryer.local</td><td class="connecting">connecting</td><td></td><td>0</td>'
                '<td></td><td>0</td><td>connected</td>') in text
        status = json.loads(page(shown.url, "status.json"))
        assert [c["name"] for c in status["cameras"]] == ["kiln", "dryer"]
        assert status["cameras"][0]["alarms"]["door-hot"]["state"] == "acknowledged"
        assert status["cameras"][0]["regions"]["door"]["max"] == 48.5
        sources["kiln"].allow(DAY.index(DAY[6]) + 1)  # through the clearing
        assert subscriber.wait(lambda got: any(b'"cleared"' in m.payload for m in got))
        assert "<h2>Raised alarms</h2><p>No alarm is raised.</p>" in page(shown.url)
    finally:
        shown.close()
        monitor.stop()


# The site file.

ISSUE_EXAMPLE = """\
[broker]
host = "127.0.0.1"
port = 1883
topic = "calderix"            # the root of every topic

[[camera]]
name = "kiln"                 # the camera's topic name
host = "192.168.1.20"
user = "admin"
password_env = "KILN_PASSWORD"

[[camera.region]]
name = "door"
sensor = "left"               # or "right"
box = [250, 30, 50, 50]       # x, y, width, height

[[camera.alarm]]
name = "door-hot"
region = "door"
statistic = "max"             # min, max or mean
above = 50.0
delay = 1.0                   # seconds the condition must hold before the alarm is raised
hysteresis = 2.0              # degrees back past the limit before it clears

[[camera]]
name = "dryer"
host = "dryer.local"
user = "operator"
password_file = "dryer.secret"
unit = "K"
watchdog = 2.5

[[camera.region]]
name = "outlet"
sensor = "right"
polygon = [[1, 1], [20, 1], [10.5, 15]]

[[camera.region]]
name = "belt"
line = [[0, 60], [159, 60]]

[[camera.region]]
name = "bearing"
spot = [80, 40]

[[camera.alarm]]
name = "belt-heating"
region = "belt"
statistic = "mean"
rise = 0.5
window = 10

[[camera.alarm]]
name = "outlet-cold"
region = "outlet"
statistic = "min"
below = 5

[monitor]
publish_every = 0.5
page_port = 8080
"""


def test_a_site_file_becomes_its_records(tmp_path):
    (tmp_path / "dryer.secret").write_text("dry\\secret\n")
    site = parse_site(ISSUE_EXAMPLE, environment={"KILN_PASSWORD": "kiln secret"}, folder=tmp_path)
    assert site == Site(Broker("127.0.0.1", 1883, "calderix"), (
        CameraSite("kiln", "192.168.1.20", "admin", "kiln secret", (DOOR,), (DOOR_HOT,)),
        CameraSite("dryer", "dryer.local", "operator", "dry\\secret", (
            RegionRule("outlet", "right", "polygon", (1, 1, 20, 1, 10.5, 15)),
            RegionRule("belt", "left", "line", (0, 60, 159, 60)),
            RegionRule("bearing", "left", "spot", (80, 40))), (
            AlarmRule("belt-heating", "belt", "mean", rise=0.5, window=10.0),
            AlarmRule("outlet-cold", "outlet", "min", below=5.0)), unit="K", watchdog=2.5)),
        publish_every=0.5, page_port=8080)
    assert "kiln secret" not in repr(site)


CAMERA = 'name = "kiln"\nhost = "kiln.local"\nuser = "admin"\npassword_env = "KILN_PASSWORD"\n'
REGION = '[[camera.region]]\nname = "door"\nbox = [250, 30, 50, 50]\n'
ALARM = '[[camera.alarm]]\nname = "door-hot"\nregion = "door"\nabove = 50.0\n'


def site_text(broker="", camera=CAMERA, region=REGION, alarm=ALARM, more=""):
    return f"[broker]\n{broker}\n[[camera]]\n{camera}\n{region}\n{alarm}\n{more}"


@pytest.mark.parametrize("text, message", [
    ("[broker\n", "not TOML: Expected ']' at the end of a table declaration (at line 1, column 8)"),
    ("[broker]\nport = 1883\n", "no camera: name at least one in a [[camera]] table"),
    ("camera = 3\n", "camera must be an array of tables ([[camera]]), not a whole number"),
    ("colour = 3\n[[camera]]\n" + CAMERA, "unknown key colour"),
    (site_text(broker="port = 70000"), "broker: port must be from 1 to 65535, not 70000"),
    (site_text(broker='port = "1883"'), "broker: port must be a whole number, not a text"),
    (site_text(broker="port = 18.83"), "broker: port must be a whole number, not 18.83"),
    (site_text(broker='topic = "plant/#"'), "broker: topic 'plant/#' must be levels of at least a character each, "
                                            "without + or #, between single slashes"),
    (site_text(broker='topic = "plant//kilns"'), "broker: topic 'plant//kilns' must be levels of at least a "
                                                 "character each, without + or #, between single slashes"),
    (site_text(broker='password = "x"'), "broker: password does not belong in the site file: name the environment "
                                         "variable (password_env) or the file (password_file) that holds the "
                                         "broker's password"),
    (site_text(broker="queue = 0"), "broker: queue must be at least 1 message, not 0"),
    (site_text(broker="keepalive = 0"), "broker: keepalive must be from 1 to 65535 seconds, not 0"),
    (site_text(more="[monitor]\npublish_every = 0\n"), "monitor: publish_every must be above 0 seconds, not 0.0"),
    (site_text(more="[monitor]\npublish_every = true\n"), "monitor: publish_every must be a number, not true or false"),
    (site_text(more="[monitor]\npage_port = -1\n"), "monitor: page_port must be from 0 (a free one) to 65535, not -1"),
    (site_text(more="[monitor]\npage = 1\n"), "monitor: unknown key page"),
    (site_text(camera=CAMERA.replace('name = "kiln"\n', '')), "camera 1: name is missing"),
    (site_text(camera=CAMERA.replace('"kiln"', '"kiln/2"')), "camera 1: name 'kiln/2' cannot be a topic's level: it "
                                                            "needs a character and none of / + #"),
    (site_text(camera=CAMERA.replace('"kiln"', '""')), "camera 1: name '' cannot be a topic's level: it needs a "
                                                      "character and none of / + #"),
    (site_text(camera=CAMERA.replace('host = "kiln.local"\n', '')), "camera 'kiln': host is missing"),
    (site_text(camera=CAMERA.replace('user = "admin"', 'user = 7')), "camera 'kiln': user must be a text, not a "
                                                                      "whole number"),
    (site_text(camera=CAMERA + 'password = "secret"\n'),
     "camera 'kiln': password does not belong in the site file: name the environment variable (password_env) or "
     "the file (password_file) that holds the camera's password"),
    (site_text(camera=CAMERA.replace('password_env = "KILN_PASSWORD"\n', '')),
     "camera 'kiln': no password: name the environment variable (password_env) or the file (password_file) that "
     "holds it"),
    (site_text(camera=CAMERA + 'password_file = "kiln.secret"\n'),
     "camera 'kiln': password_env and password_file: give one of them, not both"),
    (site_text(camera=CAMERA.replace("KILN_PASSWORD", "NOWHERE")), "camera 'kiln': password_env: the environment has "
                                                                   "no NOWHERE"),
    (site_text(camera=CAMERA.replace('password_env = "KILN_PASSWORD"', 'password_file = "missing"')),
     "camera 'kiln': password_file: cannot read {tmp}/missing: No such file or directory"),
    (site_text(camera=CAMERA + "colour = 3\n"), "camera 'kiln': unknown key colour"),
    (site_text(camera=CAMERA + "watchdog = 0\n"), "camera 'kiln': watchdog must be above 0 seconds, not 0.0"),
    (site_text(camera=CAMERA + "queue_size = 0\n"), "camera 'kiln': queue_size must be from 1 to 4294967295, not 0"),
    (site_text(more="[[camera]]\n" + CAMERA), "camera 'kiln' is named twice"),
    (site_text(region='[camera.region]\nname = "door"\n', alarm=""),
     "camera 'kiln': region must be an array of tables ([[camera.region]]), not a table"),
    (site_text(region=REGION + 'spot = [1, 2]\n'), "camera 'kiln': region 'door': give one shape of spot, box, polygon "
                                                  "and line, not 2 (spot, box)"),
    (site_text(region='[[camera.region]]\nname = "door"\n'), "camera 'kiln': region 'door': give one shape of spot, "
                                                            "box, polygon and line, not 0"),
    (site_text(region=REGION.replace("[250, 30, 50, 50]", "[250, 30, 50]")),
     "camera 'kiln': region 'door': box must be [x, y, width, height]"),
    (site_text(region=REGION.replace("[250, 30, 50, 50]", "[250, 30, 0, 50]")),
     "camera 'kiln': region 'door': box must have a width and a height above 0"),
    (site_text(region=REGION.replace("[250, 30, 50, 50]", '[250, 30, "50", 50]')),
     "camera 'kiln': region 'door': box must be [x, y, width, height]"),
    (site_text(region=REGION.replace("box = [250, 30, 50, 50]", "spot = [nan, 30]")),
     "camera 'kiln': region 'door': spot must be finite numbers"),
    (site_text(region=REGION.replace("box = [250, 30, 50, 50]", "polygon = [[0, 0], [1, 1]]")),
     "camera 'kiln': region 'door': polygon must be [[x, y], [x, y], [x, y], ...]"),
    (site_text(region=REGION.replace("box = [250, 30, 50, 50]", "polygon = [[0, 0], [1, 1], [1]]")),
     "camera 'kiln': region 'door': polygon must be [[x, y], [x, y], [x, y], ...]"),
    (site_text(region=REGION.replace("box = [250, 30, 50, 50]", "line = [[0, 0], [1, 1], [2, 2]]")),
     "camera 'kiln': region 'door': line must be [[x, y], [x, y]]"),
    (site_text(region=REGION + 'sensor = "middle"\n'), "camera 'kiln': region 'door': sensor must be left or right, "
                                                      "not 'middle'"),
    (site_text(region=REGION.replace('"door"', '"status"'), alarm=""),
     "camera 'kiln': region 'status': name 'status' is the monitor's own topic: choose another"),
    (site_text(region=REGION.replace('"door"', '"a+b"'), alarm=""),
     "camera 'kiln': region 1: name 'a+b' cannot be a topic's level: it needs a character and none of / + #"),
    (site_text(region=REGION + REGION), "camera 'kiln': region 'door' is named twice"),
    (site_text(alarm=ALARM + ALARM), "camera 'kiln': alarm 'door-hot' is named twice"),
    (site_text(alarm=ALARM.replace('region = "door"', 'region = "dor"')),
     "camera 'kiln': alarm 'door-hot': region 'dor' is not one of the camera's regions (door)"),
    (site_text(region="", alarm=ALARM),
     "camera 'kiln': alarm 'door-hot': region 'door' is not one of the camera's regions (it has none)"),
    (site_text(alarm=ALARM.replace('region = "door"\n', '')), "camera 'kiln': alarm 'door-hot': region is missing"),
    (site_text(alarm=ALARM + "below = 10\n"), "camera 'kiln': alarm 'door-hot': give one condition of above, below "
                                              "and rise, not 2 (above, below)"),
    (site_text(alarm=ALARM.replace("above = 50.0\n", "")), "camera 'kiln': alarm 'door-hot': give one condition of "
                                                           "above, below and rise, not 0"),
    (site_text(alarm=ALARM.replace("above = 50.0", 'above = "50"')),
     "camera 'kiln': alarm 'door-hot': above must be a number, not a text"),
    (site_text(alarm=ALARM.replace("above = 50.0", "above = inf")),
     "camera 'kiln': alarm 'door-hot': above must be a number, not inf"),
    (site_text(alarm=ALARM.replace("above = 50.0", "rise = 0.5")),
     "camera 'kiln': alarm 'door-hot': rise needs a window (seconds over which the rise is measured)"),
    (site_text(alarm=ALARM + "window = 10\n"), "camera 'kiln': alarm 'door-hot': window belongs only to a rise"),
    (site_text(alarm=ALARM.replace("above = 50.0", "rise = 0.5\nwindow = 0")),
     "camera 'kiln': alarm 'door-hot': window must be above 0 seconds, not 0.0"),
    (site_text(alarm=ALARM + "delay = -1\n"), "camera 'kiln': alarm 'door-hot': delay must not be negative, not -1.0"),
    (site_text(alarm=ALARM + "hysteresis = -0.5\n"), "camera 'kiln': alarm 'door-hot': hysteresis must not be "
                                                     "negative, not -0.5"),
    (site_text(alarm=ALARM + 'statistic = "median"\n'), "camera 'kiln': alarm 'door-hot': statistic must be min, max "
                                                        "or mean, not 'median'"),
    (site_text(alarm=ALARM + "colour = 1\n"), "camera 'kiln': alarm 'door-hot': unknown key colour"),
])
def test_a_bad_site_file_is_refused_naming_the_key(text, message, tmp_path):
    with pytest.raises(SiteError) as refused:
        parse_site(text, "site.toml", environment={"KILN_PASSWORD": "secret"}, folder=tmp_path)
    assert str(refused.value) == "site.toml: " + message.replace("{tmp}", str(tmp_path))


# The command.

def run_command(*arguments, **options):
    import os
    import subprocess
    import sys
    from pathlib import Path

    import calderix
    environment = dict(os.environ, PYTHONPATH=str(Path(calderix.__file__).resolve().parent.parent))
    environment.update(options.pop("env", {}))
    return subprocess.run([sys.executable, "-m", "calderix", "monitor", *arguments], capture_output=True, text=True,
                          env=environment, stdin=subprocess.DEVNULL, timeout=PATIENCE, preexec_fn=child_of_the_tests,
                          **options)


def test_the_command_explains_itself_and_refuses_a_bad_site_file(tmp_path):
    shown = run_command("--help")
    assert shown.returncode == 0
    assert shown.stdout.startswith("usage: python -m calderix monitor [-h] [--publish-every SECONDS]")
    for needed in ("password_env", "password_file", "last will", "2 for bad\narguments or a bad site file",
                   '"Site monitor"'):
        assert needed in shown.stdout, needed
    (tmp_path / "site.toml").write_text(site_text(camera=CAMERA + 'password = "secret"\n'))
    refused = run_command(str(tmp_path / "site.toml"), env={"KILN_PASSWORD": "x"})
    assert (refused.returncode, refused.stdout, refused.stderr) == (2, "", (
        f"python -m calderix monitor: {tmp_path}/site.toml: camera 'kiln': password does not belong in the site "
        "file: name the environment variable (password_env) or the file (password_file) that holds the camera's "
        "password\n"))
    missing = run_command(str(tmp_path / "nothing.toml"))
    assert (missing.returncode, missing.stderr) == (2, f"python -m calderix monitor: {tmp_path}/nothing.toml: cannot "
                                                       f"read it: No such file or directory\n")
    bad = run_command(str(tmp_path / "site.toml"), "--publish-every", "0")
    assert bad.returncode == 2 and bad.stderr.endswith("argument --publish-every: must be more than 0, not 0\n")


# The command with the simulated camera.

class Running:
    """calderix monitor SITE as a process of its own."""

    def __init__(self, site_path, *arguments, env=None) -> None:
        import os
        import subprocess
        import sys
        from pathlib import Path

        import calderix
        environment = dict(os.environ, PYTHONPATH=str(Path(calderix.__file__).resolve().parent.parent))
        environment.update(env or {})
        self.process = subprocess.Popen([sys.executable, "-m", "calderix", "monitor", str(site_path), *arguments],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=environment, preexec_fn=child_of_the_tests)

    def end(self, signal_number):
        self.process.send_signal(signal_number)
        out, err = self.process.communicate(timeout=PATIENCE)
        return self.process.returncode, out, err


def simulated_site(broker, names, regions="", more=""):
    text = f'[broker]\nport = {broker.port}\n{more}\n'
    for name in names:
        text += (f'[[camera]]\nname = "{name}"\nhost = "{name}.monitor.test"\nuser = "admin"\n'
                 f'password_env = "SITE_PASSWORD"\n{regions}\n')
    return text


def statuses(messages):
    found = {}
    for m in messages:
        if m.topic.endswith("/status"):
            found[m.topic] = m.payload
    return found


def test_a_monitor_killed_leaves_its_cameras_offline_by_its_last_will(broker, subscribe, tmp_path):
    import signal
    subscriber = subscribe()
    # A third camera rejects the login: it fails, and the others go on.
    (tmp_path / "site.toml").write_text(simulated_site(broker, ["kiln", "dryer"]) + simulated_site(
        broker, ["gate"]).split("\n", 2)[2].replace("gate.monitor.test", "reject.invalid"))
    running = Running(tmp_path / "site.toml", env={"SITE_PASSWORD": "secret"})
    try:
        online = {"calderix/kiln/status": b"online", "calderix/dryer/status": b"online",
                  "calderix/gate/status": b"offline"}
        assert subscriber.wait(lambda got: statuses(got) == online), (subscriber.taken()[:4], running.process.poll())
        url = re.search(r"the page at (\S+) ", running.process.stderr.readline())[1]

        def gate():
            return json.loads(page(url, "status.json"))["cameras"][2]
        assert wait_until(lambda: gate()["state"] == "failed")
        assert gate()["reason"] == "the camera at 'reject.invalid' rejected the login: Authentication failed"
        status, out, err = running.end(signal.SIGKILL)
    finally:
        if running.process.poll() is None:
            running.process.kill()
            running.process.communicate()
    assert status == -signal.SIGKILL
    offline = {"calderix/kiln/status": b"offline", "calderix/dryer/status": b"offline",
               "calderix/gate/status": b"offline"}
    assert subscriber.wait(lambda got: statuses(got) == offline), statuses(subscriber.taken())
    later = subscribe(client_id="calderix-test-later", keep_session=False)
    assert later.wait(lambda got: len(got) >= 3)
    assert sorted((m.topic, m.payload, m.retain) for m in later.taken()) == [
        ("calderix/dryer/status", b"offline", True), ("calderix/gate/status", b"offline", True),
        ("calderix/kiln/status", b"offline", True)]


def test_the_command_says_when_paho_is_missing(tmp_path):
    import os
    import subprocess
    import sys
    from pathlib import Path

    import calderix
    (tmp_path / "site.toml").write_text(site_text())
    hidden = "import sys; sys.modules['paho'] = None; from calderix.__main__ import main; sys.exit(main())"
    shown = subprocess.run([sys.executable, "-c", hidden, "monitor", str(tmp_path / "site.toml")], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=PATIENCE, preexec_fn=child_of_the_tests,
                           env=dict(os.environ, KILN_PASSWORD="x",
                                    PYTHONPATH=str(Path(calderix.__file__).resolve().parent.parent)))
    assert (shown.returncode, shown.stderr) == (1, "calderix monitor: the monitor needs the MQTT client paho-mqtt "
                                                   "(Debian: apt-get install python3-paho-mqtt)\n")


def test_a_paused_broker_holds_twenty_transitions_in_flight_and_the_queue_the_newest(broker, subscribe):
    import signal
    subscriber = subscribe()
    script = [frame(1, 0.0, door=door(21.25, 52.5, 30.0), wall=wall(22.0))]
    script += [alarm("raised" if n % 2 else "cleared", 1, 50.0 + n, 0.0) for n in range(1, 31)]
    source = ScriptedSource(script)
    site = site_of(broker, [kiln()], publish_every=1000.0, queue=4)
    # A broker that answers nothing, and no ping either: a minute before either side gives up.
    site = Site(site.broker.__class__(**{**site.broker.__dict__, "keepalive": 60.0}), site.cameras, 1000.0)
    monitor = Monitor(site, sources=lambda camera: source).start()
    worker = monitor.workers[0]
    publisher = worker.publisher
    try:
        assert subscriber.wait(lambda got: len(got) >= 1)
        assert wait_until(lambda: publisher.waiting() == 0)
        broker.process.send_signal(signal.SIGSTOP)
        try:
            # The status and 19 transitions are paho's to send, unacknowledged; one at a time, so
            # that the queue never holds more than the frame's four messages meanwhile.
            for count in range(1, 21):
                source.allow(count)
                assert wait_until(lambda: (worker.frames, worker.transitions, publisher.queued()) == (1, count - 1, 0))
            assert wait_until(lambda: publisher.queued() == 0 and publisher.waiting() == 20), (
                publisher.queued(), publisher.waiting(), publisher.lost)
            source.allow()  # 11 more: the queue of 4 keeps the newest
            assert wait_until(lambda: monitor.workers[0].transitions == 30)
            assert (publisher.queued(), publisher.waiting(), publisher.lost) == (4, 24, 7)
        finally:
            broker.process.send_signal(signal.SIGCONT)
        assert subscriber.wait(lambda got: len(transitions(received(subscriber))) >= 23)
        assert wait_until(lambda: publisher.waiting() == 0)
    finally:
        monitor.stop()
    kept = [n for n in range(1, 31) if n <= 19 or n >= 27]
    assert transitions(received(subscriber)) == [
        transition("raised" if n % 2 else "cleared", 1, 50.0 + n, 0.0)[:2] for n in kept]


def test_a_broker_that_asks_for_a_login_gets_the_site_files(tmp_path):
    try:
        broker = Mosquitto(tmp_path / "broker", preexec_fn=child_of_the_tests, users={"monitor": "broker secret",
                                                                                      "plant": "plant secret"}).start()
    except Missing as missing:
        pytest.fail(str(missing))
    subscriber = None
    monitors = []
    try:
        subscriber = Subscriber(broker, user="plant", password="plant secret")
        assert subscriber.wait_subscribed()
        for password, name in (("broker secret", "kiln"), ("wrong", "dryer")):
            site = parse_site(site_text(broker=f'port = {broker.port}\nuser = "monitor"\npassword_env = "BROKER"\n',
                                        camera=CAMERA.replace("kiln", name)),
                              environment={"BROKER": password, "KILN_PASSWORD": "x"})
            monitors.append(Monitor(site, sources=lambda camera: ScriptedSource([])).start())
        assert subscriber.wait(lambda got: [(m.topic, m.payload) for m in got] == [
            ("calderix/kiln/status", b"offline")])
        refused = monitors[1].workers[0].publisher
        assert wait_until(lambda: refused.reason.startswith("the broker refused the connection: ")), refused.reason
        assert refused.reason == "the broker refused the connection: Connection Refused: not authorised."
    finally:
        for monitor in monitors:
            monitor.stop(linger=0.0)
        if subscriber is not None:
            subscriber.close()
        broker.stop()


# Two regions on each simulated camera: a box its people walk through (its hottest pixel from about
# 22 to 35 degrees over the scene's two-second loop) with an alarm, and a spot on the right sensor.
WALK_REGIONS = """\
[[camera.region]]
name = "walk"
box = [0, 63, 84, 63]
[[camera.region]]
name = "spot"
sensor = "right"
spot = [80, 60]
[[camera.alarm]]
name = "walk-warm"
region = "walk"
above = 30.0
hysteresis = 1.0
"""

SUMMARY = re.compile(r"(\w+): (\d+) frames, (\d+) measurements and (\d+) alarm transitions published, "
                     r"(\d+) messages lost, (\d+) unsent")
MEASUREMENT_KEYS = ["camera", "region", "sensor", "min", "max", "mean", "unit", "pixels", "nan_pixels", "min_position",
                    "max_position", "outside", "frame", "connection", "camera_time_us", "camera_time"]
ALARM_KEYS = ["camera", "alarm", "region", "statistic", "state", "value", "unit", "frame", "connection",
              "camera_time_us", "camera_time"]


def stamp(camera_time_us):
    import datetime
    return (datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
            + datetime.timedelta(microseconds=camera_time_us)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def check_camera(name, messages):
    """Every message of one camera, in the order received: each topic and payload as the README
    says, measurements at the rate, transitions in a valid order, each after its frame."""
    regions = {"walk": ("left", (0, 63, 84, 63)), "spot": ("right", (80, 60, 1, 1))}
    last = {}
    frames = []  # (frame, 0 for a measurement, 1 for a transition), in the order received
    states = []
    for topic, body in messages:
        level = topic[len(f"calderix/{name}/"):]
        if level == "status":
            assert body in (b"online", b"offline")
            continue
        value = json.loads(body)
        assert value["camera"] == name
        if level == "health":
            assert list(value) == ["camera", "frames", "dropped_frames", "lost_messages", "frame", "connection"]
            assert value["lost_messages"] == 0
            continue
        assert value["connection"] == 1 and value["camera_time"] == stamp(value["camera_time_us"])
        if level == "alarm/walk-warm":
            assert list(value) == ALARM_KEYS
            assert (value["region"], value["statistic"], value["unit"]) == ("walk", "max", "degC")
            states.append(value["state"])
            assert value["value"] > 30.0 if value["state"] == "raised" else value["value"] < 29.0, value
            frames.append((value["frame"], 1))
            continue
        assert level in regions, topic
        assert list(value) == MEASUREMENT_KEYS
        sensor, (x, y, w, h) = regions[level]
        assert (value["region"], value["sensor"], value["unit"], value["pixels"], value["nan_pixels"],
                value["outside"]) == (level, sensor, "degC", w * h, 0, False)
        assert value["min"] <= value["mean"] <= value["max"]
        for position in (value["min_position"], value["max_position"]):
            assert x <= position[0] < x + w and y <= position[1] < y + h, value
        if level in last:
            assert value["frame"] > last[level]["frame"]
            # Due every 0.2 s of the camera's clock from its first frame: each the first frame at or
            # past its time, so one interval may be a frame's time (40 ms) short of the rate.
            assert value["camera_time_us"] - last[level]["camera_time_us"] > 160_000
        last[level] = value
        if level == "walk":
            frames.append((value["frame"], 0))
    assert frames == sorted(frames), "a transition came before its frame's measurement or after a later one"
    assert states and all(s == ("raised" if i % 2 == 0 else "cleared") for i, s in enumerate(states)), states
    return sum(1 for t, b in messages if t.endswith(("/walk", "/spot"))), len(states)


def test_two_monitors_publish_every_measurement_and_transition_to_one_subscriber(broker, subscribe, tmp_path):
    import signal
    subscriber = subscribe()
    sites = {"one": ["kiln", "dryer"], "two": ["press", "oven"]}
    running = []
    for site, names in sites.items():
        (tmp_path / f"{site}.toml").write_text(simulated_site(broker, names, WALK_REGIONS))
        running.append(Running(tmp_path / f"{site}.toml", "--publish-every", "0.2", env={"SITE_PASSWORD": "secret"}))
    names = [name for group in sites.values() for name in group]

    def enough(got):
        return all(sum(1 for m in got if m.topic == f"calderix/{n}/alarm/walk-warm") >= 3 for n in names)

    try:
        assert subscriber.wait(enough, 120.0), [r.process.poll() for r in running]
        ended = [r.end(signal.SIGTERM) for r in running]
    finally:
        for r in running:
            if r.process.poll() is None:
                r.process.kill()
                r.process.communicate()
    summaries = {}
    for status, out, err in ended:
        assert status == 0, err
        for line in err.splitlines():
            found = SUMMARY.fullmatch(line)
            if found:
                summaries[found[1]] = tuple(int(n) for n in found.groups()[1:])
    assert sorted(summaries) == sorted(names)
    offline = {f"calderix/{n}/status": b"offline" for n in names}
    assert subscriber.wait(lambda got: statuses(got) == offline)
    got = subscriber.taken()
    assert {m.topic.split("/")[1] for m in got} == set(names)
    for name in names:
        frames, measurements, transitions, lost, unsent = summaries[name]
        assert (lost, unsent) == (0, 0)
        mine = [(m.topic, m.payload) for m in got if m.topic.startswith(f"calderix/{name}/")]
        assert check_camera(name, mine) == (measurements, transitions), name
        assert [p for t, p in mine if t.endswith("/status")][-1] == b"offline"
