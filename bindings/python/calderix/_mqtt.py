"""One connection to an MQTT broker (paho-mqtt) that never makes its caller wait.

What the caller publishes goes into a bounded queue and leaves it in order while the broker is
connected, at most 20 messages at a time in paho's hands (its own limit of messages in flight): a
message the broker must acknowledge (QoS 1) stays there until it has, and paho sends it again after
a reconnection. When the queue is full the oldest measurement (QoS 0) goes first, else the oldest
message: :attr:`Publisher.lost` counts them. The connection's
last will is registered with the broker, which publishes it when the connection is lost without a
goodbye (the process killed, the network gone).
"""

from __future__ import annotations

import collections
import threading
from typing import Callable, Deque, Dict, NamedTuple, Optional, Set

#: What a caller is told when paho is not there.
PAHO_MISSING = ("the monitor needs the MQTT client paho-mqtt (Debian: apt-get install python3-paho-mqtt)")

# Messages handed to paho and not yet published, at most: paho's own default of messages in flight,
# beyond which it would queue them itself, unbounded.
_IN_FLIGHT = 20


def paho_client():
    """paho's ``mqtt.client`` module, or an ImportError that says how to get it."""
    try:
        import paho.mqtt.client as client
    except ImportError:
        raise ImportError(PAHO_MISSING) from None
    return client


class Message(NamedTuple):
    topic: str
    payload: bytes
    qos: int = 0
    retain: bool = False


class Publisher:
    """Publishes to ``host:port`` as ``client_id``, with ``will`` (a Message) as the last will.

    :meth:`start` begins connecting (and reconnecting, with a delay that grows to
    ``reconnect_max`` seconds) in paho's own thread; :meth:`publish` queues; :meth:`stop` sends
    ``farewell`` (the messages that say the publisher left), waits up to ``linger`` seconds for
    the queue to empty, and disconnects. ``on_connect(publisher)`` is called at each connection,
    before anything queued is sent, and may :meth:`publish_first`. ``capacity`` bounds the queue.
    """

    def __init__(self, host: str, port: int, client_id: str, *, will: Optional[Message] = None,
                 capacity: int = 10000, keepalive: float = 10.0, user: Optional[str] = None,
                 password: Optional[str] = None, reconnect_max: float = 5.0,
                 on_connect: Optional[Callable[["Publisher"], None]] = None) -> None:
        mqtt = paho_client()
        self.host, self.port, self.client_id = host, port, client_id
        self.capacity = capacity
        self.lost = 0
        self.reason = "not connected yet"
        self._keepalive = int(keepalive)
        self._on_connect = on_connect
        self._changed = threading.Condition()
        self._queue: Deque[Message] = collections.deque()
        # Handed to paho, by message id, until paho reports it published; and the ids it reported
        # before the sender had noted them.
        self._handed: Dict[int, Message] = {}
        self._published_early: Set[int] = set()
        self._connected = False
        self._stopping = False
        self._sender: Optional[threading.Thread] = None
        client = mqtt.Client(client_id=client_id, clean_session=True)
        client.reconnect_delay_set(min_delay=0.25, max_delay=reconnect_max)
        if user is not None:
            client.username_pw_set(user, password)
        if will is not None:
            client.will_set(will.topic, will.payload, will.qos, will.retain)
        client.on_connect = self._connected_now
        client.on_disconnect = self._disconnected_now
        client.on_connect_fail = self._unreachable
        client.on_publish = self._published
        self._client = client
        self._mqtt = mqtt

    # What the caller sees.

    @property
    def connected(self) -> bool:
        return self._connected

    def waiting(self) -> int:
        """Messages not yet published: queued, or in paho's hands (QoS 1: until acknowledged)."""
        with self._changed:
            return len(self._queue) + len(self._handed)

    def holds(self, message: Message) -> bool:
        """Whether ``message`` is yet to be published: queued, or in paho's hands."""
        with self._changed:
            return any(m is message for m in self._queue) or any(m is message for m in self._handed.values())

    def queued(self) -> int:
        """Messages in the queue, not yet handed to paho."""
        with self._changed:
            return len(self._queue)

    def start(self) -> "Publisher":
        self._client.connect_async(self.host, self.port, self._keepalive)
        self._client.loop_start()
        self._sender = threading.Thread(target=self._send, name=f"calderix-mqtt-{self.client_id}", daemon=True)
        self._sender.start()
        return self

    def publish(self, message: Message) -> None:
        """Queues ``message``; when the queue is full, lets the oldest measurement (else the
        oldest message) go and counts it in :attr:`lost`."""
        with self._changed:
            if len(self._queue) >= self.capacity:
                self._drop_one()
            self._queue.append(message)
            self._changed.notify_all()

    def publish_first(self, *messages: Message) -> None:
        """Puts ``messages``, in their order, before everything queued (a status the broker must
        have first); from ``on_connect``, after which the sender is woken."""
        with self._changed:
            for message in reversed(messages):
                if len(self._queue) >= self.capacity:
                    self._drop_one()
                self._queue.appendleft(message)

    def _drop_one(self) -> None:
        victim = next((i for i, m in enumerate(self._queue) if m.qos == 0), 0)
        del self._queue[victim]
        self.lost += 1

    def drained(self, timeout: float) -> bool:
        """Whether everything queued was sent (and acknowledged) within ``timeout`` seconds."""
        with self._changed:
            return self._changed.wait_for(lambda: not self._queue and not self._handed, timeout)

    def stop(self, farewell=(), linger: float = 5.0) -> None:
        for message in farewell:
            self.publish(message)
        self.drained(linger if self._connected else 0.0)
        with self._changed:
            self._stopping = True
            self._changed.notify_all()
        if self._sender is not None:
            self._sender.join()
        self._client.disconnect()
        self._client.loop_stop()

    # paho's thread.

    def _connected_now(self, client, userdata, flags, rc) -> None:
        if rc != 0:
            with self._changed:
                self.reason = f"the broker refused the connection: {self._mqtt.connack_string(rc)}"
            return
        if self._on_connect is not None:
            self._on_connect(self)
        with self._changed:
            self._connected = True
            self.reason = ""
            self._changed.notify_all()

    def _unreachable(self, client, userdata) -> None:
        with self._changed:
            self.reason = f"the broker at {self.host}:{self.port} cannot be reached"

    def _disconnected_now(self, client, userdata, rc) -> None:
        with self._changed:
            was_connected, self._connected = self._connected, False
            # paho drops the QoS 0 messages it had not written yet, and reports none of them.
            unwritten = [mid for mid, message in self._handed.items() if message.qos == 0]
            for mid in unwritten:
                del self._handed[mid]
            self.lost += len(unwritten)
            if was_connected and not self._stopping:  # else the refusal's reason stays
                self.reason = f"the connection to the broker was lost: {self._mqtt.error_string(rc)}"

    def _published(self, client, userdata, mid) -> None:
        # paho calls this holding its own lock: the sender never calls paho holding ours.
        with self._changed:
            if self._handed.pop(mid, None) is None:
                self._published_early.add(mid)
            self._changed.notify_all()

    # The sender's thread: from the queue to paho, in order, while connected.

    def _send(self) -> None:
        mqtt = self._mqtt
        while True:
            with self._changed:
                self._changed.wait_for(lambda: self._stopping or (
                    self._connected and self._queue and len(self._handed) < _IN_FLIGHT))
                if self._stopping:
                    return
                message = self._queue.popleft()
            info = self._client.publish(message.topic, message.payload, message.qos, message.retain)
            with self._changed:
                if info.mid in self._published_early:
                    self._published_early.discard(info.mid)
                elif message.qos == 0 and info.rc != mqtt.MQTT_ERR_SUCCESS:
                    self.lost += 1  # the connection went as it was handed over: paho keeps no QoS 0
                else:
                    # Until paho has written it (QoS 0) or the broker has acknowledged it (QoS 1,
                    # which paho sends again after a reconnection).
                    self._handed[info.mid] = message
                self._changed.notify_all()
