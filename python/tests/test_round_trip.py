"""Publications by name and by key arrive byte-exact, in order, exactly
once, with the key and the topic name the subscriber knows."""

import array

import pytest

import korvane
from bus import WAIT, assert_nothing_else, receive_all, subscribed, wait_until


def test_by_name_the_delivery_names_topic_and_key(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)
    publisher.publish(topic, b"hello")

    delivery = subscriber.receive(timeout=WAIT)
    assert delivery == korvane.Delivery(publisher.topic_key(topic), topic, b"hello")
    assert isinstance(delivery.topic, str)


@pytest.mark.parametrize("key", [0, 1 << 63, 2**64 - 1], ids=["zero", "top-bit", "largest"])
def test_by_key_any_key_round_trips_without_a_name(server, connect, key):
    subscriber = connect(server)
    subscriber.subscribe(key)
    subscriber.sync(timeout=WAIT)
    connect(server).publish(key, b"by key")

    # The subscriber never resolved a name for the key, so it has none.
    assert subscriber.receive(timeout=WAIT) == korvane.Delivery(key, None, b"by key")


def test_a_key_learnt_by_name_brings_its_name(server, connect, topic):
    publisher = connect(server)
    key = publisher.topic_key(topic)
    subscriber = connect(server)
    subscriber.subscribe(key)
    assert subscriber.topic_key(topic) == key
    subscriber.sync(timeout=WAIT)
    publisher.publish(key, b"x")

    assert subscriber.receive(timeout=WAIT).topic == topic


@pytest.mark.parametrize(
    "name, topic_seen",
    [
        ("caf\u00e9", "caf\u00e9"),
        (b"plain.bytes", "plain.bytes"),  # UTF-8 bytes come back as str
        (b"\xff\x00raw", b"\xff\x00raw"),  # not UTF-8: bytes, byte for byte
        ("", ""),
    ],
    ids=["str", "utf8-bytes", "binary-bytes", "empty"],
)
def test_topic_names_str_or_bytes(server, connect, name, topic_seen):
    subscriber = subscribed(connect(server), name)
    connect(server).publish(name, b"named")

    delivery = subscriber.receive(timeout=WAIT)
    assert delivery.topic == topic_seen and type(delivery.topic) is type(topic_seen)
    assert delivery.key == subscriber.topic_key(name)


PAYLOADS = {
    "all-256-byte-values": (bytes(range(256)), bytes(range(256))),
    "empty": (b"", b""),
    "one-mebibyte": (bytes(range(251)) * 4177 + b"end", bytes(range(251)) * 4177 + b"end"),
    "str-as-utf8": ("h\u00e9llo \u2603", "h\u00e9llo \u2603".encode()),
    "bytearray": (bytearray(b"\x00\x01\xfe\xff"), b"\x00\x01\xfe\xff"),
    "memoryview-slice": (memoryview(b"0123456789")[2:7], b"23456"),
    "array-of-uint16": (array.array("H", [1, 0xFFFF]), array.array("H", [1, 0xFFFF]).tobytes()),
}


@pytest.mark.parametrize("payload, expected", PAYLOADS.values(), ids=PAYLOADS.keys())
def test_payloads_arrive_byte_exact(server, connect, topic, payload, expected):
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)
    publisher.publish(topic, payload)
    # Only ENet's window leaves at once; sync() services the connection
    # until the server has all of it.
    publisher.sync(timeout=WAIT)

    delivery = subscriber.receive(timeout=WAIT)
    assert type(delivery.payload) is bytes
    assert delivery.payload == expected
    assert_nothing_else(publisher, subscriber, topic)


def test_many_messages_arrive_in_order_exactly_once(server, connect, topic):
    count = 5000
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)
    key = publisher.topic_key(topic)
    for sequence in range(count):
        publisher.publish(key, sequence.to_bytes(4, "little"))
    publisher.sync(timeout=WAIT)

    received = [int.from_bytes(d.payload, "little") for d in receive_all(subscriber, count)]
    assert received == list(range(count))
    assert_nothing_else(publisher, subscriber, topic)


def test_unsubscribe_stops_deliveries(server, connect, topic):
    other = f"{topic}.other"
    subscriber = subscribed(connect(server), topic, other)
    publisher = connect(server)
    subscriber.unsubscribe(topic)
    subscriber.sync(timeout=WAIT)
    publisher.publish(topic, b"not for you")
    publisher.publish(other, b"for you")

    assert subscriber.receive(timeout=WAIT).payload == b"for you"
    assert subscriber.poll() is None


def test_iteration_yields_deliveries_until_disconnected(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)
    for payload in (b"one", b"two", b"three"):
        publisher.publish(topic, payload)

    seen = []
    for delivery in subscriber:
        seen.append(delivery.payload)
        if len(seen) == 3:
            subscriber.disconnect()
    assert seen == [b"one", b"two", b"three"]
    assert not subscriber.connected


def test_leaving_a_with_block_delivers_what_was_published_then_disconnects(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    payload = bytes(range(256)) * 4096  # a megabyte: most of it is still in flight at the end of the block
    with korvane.connect(port=server.port, timeout=WAIT) as publisher:
        publisher.publish(topic, payload)
    assert not publisher.connected

    assert subscriber.receive(timeout=WAIT).payload == payload


def test_an_exception_leaves_a_with_block_unchanged_and_disconnects(server):
    with pytest.raises(LookupError, match="from the block"):
        with korvane.connect(port=server.port, timeout=WAIT) as connection:
            raise LookupError("from the block")
    assert not connection.connected


def test_pending_counts_what_process_has_read(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)
    publisher.publish(topic, b"a")
    publisher.publish(topic, b"b")
    publisher.sync(timeout=WAIT)

    assert subscriber.receive(timeout=WAIT).payload == b"a"
    # Both arrived together or one after the other; either way one is left.
    assert wait_until(lambda: subscriber.process() == 1)
    assert subscriber.pending() == 1
    assert subscriber.poll().payload == b"b"
    assert subscriber.pending() == 0
    assert subscriber.poll() is None
