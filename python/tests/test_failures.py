"""Waits that run out and connections that fail: receive() returns None on
time, everything else the library reports raises korvane.Error with its
one-line message, and nothing hangs."""

import time

import pytest

import korvane
from bus import WAIT, subscribed, wait_until
from server_process import free_udp_port

# A server that vanished without a word is noticed within the connection's
# liveness bound while it is serviced; WAIT on top for a busy machine.
LOSS_NOTICED_WITHIN = korvane.DEFAULT_LIVENESS + WAIT


@pytest.mark.parametrize("timeout", [0, 0.2])
def test_receive_returns_none_once_the_timeout_has_passed(server, connect, topic, timeout):
    subscriber = subscribed(connect(server), topic)
    started = time.monotonic()
    assert subscriber.receive(timeout=timeout) is None
    elapsed = time.monotonic() - started
    assert elapsed >= timeout
    assert elapsed < timeout + WAIT  # loosely: it did not hang


def test_poll_returns_none_at_once_when_nothing_is_waiting(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    assert subscriber.poll() is None
    assert subscriber.pending() == 0


def test_nothing_listening_fails_the_connect(own_server):
    port = free_udp_port()
    with pytest.raises(korvane.UnreachableError, match=rf"^cannot connect to 127\.0\.0\.1:{port} within 300 ms: no answer \(no server there, or it is already serving its 8 clients\)$"):
        korvane.connect(port=port, timeout=0.3)


def test_a_server_that_stops_answering_times_out_a_request(own_server, connect):
    connection = connect(own_server)
    own_server.pause()
    with pytest.raises(korvane.Error, match=r"no reply from 127\.0\.0\.1:\d+ to a topic request within 300 ms"):
        connection.topic_key("never.answered", timeout=0.3)
    with pytest.raises(korvane.Error, match="within 300 ms"):
        connection.sync(timeout=0.3)


def test_a_vanished_server_is_reported_after_what_it_delivered(own_server, connect):
    subscriber = subscribed(connect(own_server), "last.words")
    publisher = connect(own_server)
    publisher.publish("last.words", b"one")
    publisher.publish("last.words", b"two")
    publisher.sync(timeout=WAIT)
    assert wait_until(lambda: subscriber.process() == 2)
    own_server.kill()

    # What arrived before the loss is handed out first.
    assert [subscriber.receive(timeout=WAIT).payload for _ in range(2)] == [b"one", b"two"]
    deadline = time.monotonic() + LOSS_NOTICED_WITHIN
    with pytest.raises(korvane.Error, match=r"^connection to 127\.0\.0\.1:\d+ lost$"):
        while time.monotonic() < deadline:
            assert subscriber.receive(timeout=1.0) is None
    assert not subscriber.connected
    with pytest.raises(korvane.Error, match="lost"):
        subscriber.publish("last.words", b"three")


def test_a_closed_connection_refuses_every_call(server, connect, topic):
    connection = connect(server)
    connection.disconnect()
    assert not connection.connected
    calls = [
        lambda: connection.subscribe(topic),
        lambda: connection.publish(1, b"x"),
        lambda: connection.topic_key(topic),
        lambda: connection.sync(),
        lambda: connection.receive(timeout=0),
    ]
    for call in calls:
        with pytest.raises(korvane.Error, match=r"^not connected to 127\.0\.0\.1:\d+$"):
            call()
    connection.disconnect()  # a second time: nothing to do


def test_a_payload_over_the_limit_is_refused_before_sending(server, connect, topic):
    publisher = connect(server)
    with pytest.raises(korvane.Error, match=f"a message holds at most {korvane.MAX_PAYLOAD_SIZE} bytes"):
        publisher.publish(topic, bytes(korvane.MAX_PAYLOAD_SIZE + 1))
    publisher.sync(timeout=WAIT)  # still connected and usable
