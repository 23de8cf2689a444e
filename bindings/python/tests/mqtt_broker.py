"""A real mosquitto for the monitor's tests and benchmark, on a free port of 127.0.0.1 with a
configuration and a persistence folder of its own (never the system's service), and a subscriber
that keeps every message it receives."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, List, NamedTuple, Optional

MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)


class Missing(Exception):
    """mosquitto or paho-mqtt is not installed."""


def paho():
    try:
        import paho.mqtt.client as client
    except ImportError:
        raise Missing("paho-mqtt is missing: apt-get install python3-paho-mqtt (scripts/test installs it)") from None
    return client


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _answers(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


class Broker:
    """``start()`` runs mosquitto; ``stop()`` ends it (SIGTERM: it saves its sessions and retained
    messages); ``start()`` again brings it back on the same port, with what it saved."""

    def __init__(self, folder: Path, preexec_fn: Optional[Callable[[], None]] = None,
                 users: Optional[dict] = None) -> None:
        if MOSQUITTO is None:
            raise Missing("mosquitto is missing: apt-get install mosquitto (scripts/test installs it)")
        self.folder = folder
        self.port = _free_port()
        self.process: Optional[subprocess.Popen] = None
        self._started = False
        self._preexec_fn = preexec_fn
        (folder / "data").mkdir(parents=True, exist_ok=True)
        self.config = folder / "mosquitto.conf"
        login = "allow_anonymous true\n"
        if users:
            passwords = folder / "passwords"
            passwords.write_text("")
            for user, password in users.items():
                subprocess.run([shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd", "-b", str(passwords),
                                user, password], check=True, stdin=subprocess.DEVNULL, capture_output=True)
            login = f"allow_anonymous false\npassword_file {passwords}\n"
        self.config.write_text(
            f"listener {self.port} 127.0.0.1\n"
            + login
            # Its sessions survive a restart, QoS 0 messages for a subscriber that is away included.
            + "persistence true\n"
            f"persistence_location {folder / 'data'}/\n"
            "queue_qos0_messages true\n"
            "max_queued_messages 0\n"
            # As root it would take the mosquitto user, who cannot write the test's folder.
            "user root\n"
            f"log_dest file {folder / 'mosquitto.log'}\n")

    def start(self, patience: float = 60.0) -> "Broker":
        for _ in range(3):
            self.process = subprocess.Popen([MOSQUITTO, "-c", str(self.config)], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            preexec_fn=self._preexec_fn)
            deadline = time.monotonic() + patience
            while self.process.poll() is None and time.monotonic() < deadline:
                if _answers(self.port):
                    self._started = True
                    return self
                time.sleep(0.01)
            self.process.kill()
            self.process.wait()
            if self._started:
                break  # a restart keeps its port: the clients know that one
            # Another program took the port between the probe and the start: another port.
            self.port = _free_port()
            lines = self.config.read_text().splitlines()
            lines[0] = f"listener {self.port} 127.0.0.1"
            self.config.write_text("\n".join(lines) + "\n")
        raise RuntimeError(f"mosquitto did not start: {self.log()}")

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(60)
        self.process = None

    def log(self) -> str:
        path = self.folder / "mosquitto.log"
        return path.read_text(errors="replace") if path.exists() else "(no log)"


class Received(NamedTuple):
    topic: str
    payload: bytes
    retain: bool
    qos: int


class Subscriber:
    """Subscribes to ``pattern`` at QoS 1 with a session the broker keeps (so that it misses
    nothing while it reconnects after a broker's restart), and keeps each message in order."""

    def __init__(self, broker: Broker, pattern: str = "calderix/#", client_id: str = "calderix-test-subscriber",
                 keep_session: bool = True, user: Optional[str] = None, password: Optional[str] = None) -> None:
        mqtt = paho()
        self.messages: List[Received] = []
        self.changed = threading.Condition()
        self.subscribed = 0
        self.pattern = pattern
        self.client = mqtt.Client(client_id=client_id, clean_session=not keep_session)
        self.client.reconnect_delay_set(min_delay=0.1, max_delay=1.0)
        if user is not None:
            self.client.username_pw_set(user, password)
        self.client.on_connect = lambda client, userdata, flags, rc: client.subscribe(pattern, 1)
        self.client.on_subscribe = self._on_subscribe
        self.client.on_message = self._on_message
        self.client.connect_async("127.0.0.1", broker.port, 10)
        self.client.loop_start()

    def _on_subscribe(self, client, userdata, mid, granted) -> None:
        with self.changed:
            self.subscribed += 1
            self.changed.notify_all()

    def _on_message(self, client, userdata, message) -> None:
        with self.changed:
            self.messages.append(Received(message.topic, bytes(message.payload), bool(message.retain), message.qos))
            self.changed.notify_all()

    def wait(self, condition, seconds: float = 60.0) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: condition(self.messages), seconds)

    def wait_subscribed(self, count: int = 1, seconds: float = 60.0) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: self.subscribed >= count, seconds)

    def taken(self) -> List[Received]:
        with self.changed:
            return list(self.messages)

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()
