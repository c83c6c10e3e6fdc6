"""Closing keeps its word: a script that ends without closing delivers
everything, the largest payload is delivered by leaving `with`, flush()
proves arrival, back-pressure bounds what is in flight, and a close that
cannot deliver says how many bytes it lost."""

import asyncio
import gc
import os
import subprocess
import sys
import re
import textwrap
import warnings

import pytest

import korvane
import korvane.aio
from bus import WAIT, subscribed

MIB = 1024 * 1024


def run_script(script, port, *python_options):
    env = dict(os.environ, KORVANE_PORT=str(port))
    return subprocess.Popen(
        [sys.executable, *python_options, "-c", textwrap.dedent(script)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


EXIT_WITHOUT_CLOSING = """
    import korvane
    bus = korvane.connect()
    for n in range(100_000):
        bus.publish({topic!r}, b"%d" % n)
"""

WARNINGS = {"default": ((), ""), "shown": (("-W", "always::ResourceWarning"), "ResourceWarning: unclosed <korvane.Connection to")}


@pytest.mark.parametrize("options, stderr", WARNINGS.values(), ids=WARNINGS.keys())
def test_a_script_that_ends_without_closing_delivers_everything(server, connect, topic, options, stderr):
    subscriber = subscribed(connect(server), topic)
    script = run_script(EXIT_WITHOUT_CLOSING.format(topic=topic), server.port, *options)
    try:
        received = 0
        while received < 100_000:
            delivery = subscriber.receive(timeout=WAIT)
            assert delivery is not None, f"only {received} of 100000 arrived"
            assert delivery.payload == b"%d" % received
            received += 1
        out, err = script.communicate(timeout=WAIT)
    finally:
        if script.poll() is None:
            script.kill()
            script.communicate()
    assert script.returncode == 0, err
    assert stderr in err if stderr else err == ""


def test_the_largest_payload_is_delivered_by_leaving_with(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    payload = os.urandom(korvane.MAX_PAYLOAD_SIZE)
    with korvane.connect(port=server.port, timeout=WAIT) as publisher:
        publisher.publish(topic, payload)
    delivery = subscriber.receive(timeout=60)
    assert delivery is not None and delivery.payload == payload


def test_flush_waits_for_every_acknowledgement(server, connect, topic):
    publisher = connect(server)
    for _ in range(4):
        publisher.publish(topic, bytes(MIB))
    assert publisher.unacknowledged > 0
    publisher.flush(timeout=60)
    assert publisher.unacknowledged == 0
    publisher.flush(timeout=0)  # nothing left: returns at once


def test_flush_to_a_silent_server_names_the_bytes_left(own_server, connect, topic):
    publisher = connect(own_server)
    publisher.topic_key(topic, timeout=WAIT)
    own_server.pause()
    publisher.publish(topic, bytes(MIB))
    with pytest.raises(korvane.TimedOutError, match=r"within 300 ms: \d+ bytes still not acknowledged$"):
        publisher.flush(timeout=0.3)
    assert publisher.unacknowledged > MIB
    own_server.resume()
    publisher.flush(timeout=60)


def test_back_pressure_bounds_what_is_in_flight(own_server, connect, topic):
    bound = 256 * 1024
    publisher = connect(own_server, max_unacknowledged=bound)
    key = publisher.topic_key(topic, timeout=WAIT)
    own_server.pause()
    try:
        with pytest.raises(korvane.TimedOutError, match="cannot publish 1040 bytes to .* within 200 ms"):
            for _ in range(10_000):
                publisher.publish(key, bytes(1024), timeout=0.2)
        assert publisher.unacknowledged <= bound
    finally:
        own_server.resume()
    publisher.publish(key, bytes(1024), timeout=WAIT)  # room again once the server answers


def test_a_linger_that_runs_out_is_reported_with_the_bytes_lost(own_server, topic):
    publisher = korvane.connect(port=own_server.port, timeout=WAIT, linger=0.3)
    publisher.topic_key(topic, timeout=WAIT)
    own_server.pause()
    publisher.publish(topic, bytes(MIB))
    with pytest.raises(korvane.TimedOutError, match=r"^cannot disconnect cleanly from .* within 300 ms: \d+ bytes sent were not acknowledged$"):
        publisher.close()
    assert not publisher.connected
    publisher.close()  # closed already: nothing to do


def test_a_connection_collected_unclosed_warns_and_names_what_it_lost(own_server, topic):
    publisher = korvane.connect(port=own_server.port, timeout=WAIT, linger=0.3)
    publisher.topic_key(topic, timeout=WAIT)
    own_server.pause()
    publisher.publish(topic, bytes(MIB))
    address = publisher.address
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del publisher
        gc.collect()
    caught = [w for w in caught if address in str(w.message)]  # not other tests' leftovers
    assert [w.category for w in caught] == [ResourceWarning, RuntimeWarning]
    assert str(caught[0].message).startswith("unclosed <korvane.Connection to")
    assert re.search(r"within 300 ms: \d+ bytes sent were not acknowledged$", str(caught[1].message))


def pulled(close, **options):
    """A session that connects, publishes, and ends with `close`."""
    def session(port):
        connection = korvane.connect(port=port, timeout=korvane.DEFAULT_TIMEOUT, **options)
        connection.publish(1, b"x")
        close(connection)
    return session


def leave_with_block(connection):
    with connection:
        pass


def asyncio_session(port):
    async def main():
        async with korvane.aio.connect(port=port) as connection:
            await connection.publish(1, b"x")
    asyncio.run(main())


SESSIONS = {
    "close": pulled(lambda connection: connection.close()),
    # Nothing left to wait for: the goodbye must still leave.
    "disconnect-no-wait": pulled(lambda connection: (connection.flush(timeout=WAIT), connection.disconnect(timeout=0))),
    "with": pulled(leave_with_block),
    "background": pulled(lambda connection: connection.close(), background=True),
    "aio": asyncio_session,
}


@pytest.mark.parametrize("session", SESSIONS.values(), ids=SESSIONS.keys())
def test_every_close_gives_the_server_its_slot_back(own_server, session):
    # One more than the server's 8 slots: a slot kept refuses the last (a
    # connect waiting as long as the server takes to give up on a silent
    # client would hide it, hence the default timeout).
    for _ in range(9):
        session(own_server.port)
