"""What the tests use again and again: waits, bus round trips, and where
the source tree is."""

import os
import time
from pathlib import Path

# ctest names it; run by hand, the tests find it from their own place.
SOURCE = Path(os.environ.get("KORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))

# Generous, since the machine may be busy: only a fault ever reaches it.
WAIT = 10.0


def subscribed(connection, *topics):
    """Subscribes and proves the subscriptions in effect on the server."""
    for topic in topics:
        connection.subscribe(topic, timeout=WAIT)
    connection.sync(timeout=WAIT)
    return connection


def receive_all(connection, count):
    """The next `count` deliveries, each waited for at most WAIT seconds."""
    deliveries = []
    for _ in range(count):
        delivery = connection.receive(timeout=WAIT)
        assert delivery is not None, f"only {len(deliveries)} of {count} deliveries arrived"
        deliveries.append(delivery)
    return deliveries


def assert_nothing_else(publisher, subscriber, topic):
    """Publishes a marker and checks it is the next thing the subscriber
    gets: whatever was to arrive before it has, so nothing else is due."""
    publisher.publish(topic, b"marker", timeout=WAIT)
    delivery = subscriber.receive(timeout=WAIT)
    assert delivery is not None and delivery.payload == b"marker", f"expected the marker, got {delivery!r}"


def wait_until(condition, timeout=WAIT, interval=0.01):
    """True once condition() is; False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True
