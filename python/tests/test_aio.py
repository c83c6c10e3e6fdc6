"""korvane.aio against a real server: the round trip, `async for`, waits
that run out without holding the loop, cancellation that leaves the
connection usable, one connection shared by two tasks, and a connection
kept alive by the loop alone, and one that survives a server restart."""

import asyncio
import contextlib
import threading
import time

import pytest

import korvane
import korvane.aio
from bus import WAIT
from server_process import ServerProcess, free_udp_port


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 4 * WAIT))


async def subscribed(server, *topics):
    connection = await korvane.aio.connect(port=server.port, timeout=WAIT)
    for topic in topics:
        await connection.subscribe(topic, timeout=WAIT)
    await connection.sync(timeout=WAIT)
    return connection


# The waits that must not hold the loop: long enough that one which did
# would stand out from a busy machine's scheduling.
HELD_WAIT = 1.0


class Ticks:
    longest_gap = 0.0


@contextlib.asynccontextmanager
async def ticking():
    """Measures the longest the loop went without running another task
    while the block ran: a wait that held the loop makes it that wait."""
    ticks = Ticks()

    async def tick():
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            ticks.longest_gap = max(ticks.longest_gap, now - last)
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)  # started before the block
    try:
        yield ticks
    finally:
        ticker.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await ticker


def loop_was_free(ticks):
    return ticks.longest_gap < HELD_WAIT / 2


def test_a_round_trip_by_name_and_by_key(server, topic):
    async def main():
        async with korvane.aio.connect(port=server.port, timeout=WAIT) as publisher:
            subscriber = await subscribed(server, topic)
            try:
                key = await publisher.topic_key(topic, timeout=WAIT)
                assert key == await subscriber.topic_key(topic)
                await publisher.publish(topic, "caf\u00e9")
                await publisher.publish(key, bytearray(b"by key"))
                first = await subscriber.receive(timeout=WAIT)
                second = await subscriber.receive(timeout=WAIT)
                assert first == korvane.Delivery(key, topic, "caf\u00e9".encode())
                assert second == korvane.Delivery(key, topic, b"by key")
            finally:
                await subscriber.close()
            assert not subscriber.connected

    run(main())


def test_async_for_hands_out_everything_in_order_and_ends_at_close(server, topic):
    count = 300

    async def main():
        subscriber = await subscribed(server, topic)
        received = []

        async def read():
            async for delivery in subscriber:
                received.append(int(delivery.payload))

        reader = asyncio.create_task(read())
        async with korvane.aio.connect(port=server.port, timeout=WAIT) as publisher:
            for n in range(count):
                await publisher.publish(topic, str(n))
        # Leaving the block delivered everything; the reader takes it all.
        deadline = time.monotonic() + WAIT
        while len(received) < count and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        await subscriber.close()
        await asyncio.wait_for(reader, WAIT)  # the iteration ends with the connection
        return received

    assert run(main()) == list(range(count))


def test_receive_returns_none_on_time_and_the_loop_runs_meanwhile(server, topic):
    async def main():
        subscriber = await subscribed(server, topic)
        try:
            assert await subscriber.receive(timeout=0) is None
            async with ticking() as ticks:
                started = time.monotonic()
                assert await subscriber.receive(timeout=HELD_WAIT) is None
                elapsed = time.monotonic() - started
            assert HELD_WAIT <= elapsed < HELD_WAIT + WAIT
            assert loop_was_free(ticks)
        finally:
            await subscriber.close()

    run(main())


REQUESTS = {
    "topic_key": lambda c: c.topic_key("never.answered", timeout=HELD_WAIT),
    "sync": lambda c: c.sync(timeout=HELD_WAIT),
    "subscribe-by-name": lambda c: c.subscribe("never.answered", timeout=HELD_WAIT),
    "publish-by-name": lambda c: c.publish("never.answered", b"x", timeout=HELD_WAIT),
}


@pytest.mark.parametrize("request_call", REQUESTS.values(), ids=REQUESTS.keys())
def test_a_request_to_a_silent_server_times_out_without_holding_the_loop(own_server, request_call):
    async def main():
        connection = await korvane.aio.connect(port=own_server.port, timeout=WAIT)
        own_server.pause()
        try:
            async with ticking() as ticks:
                with pytest.raises(korvane.TimedOutError, match=r"^no reply from 127\.0\.0\.1:\d+ to a topic request within 1 s$"):
                    await request_call(connection)
            assert loop_was_free(ticks)
        finally:
            own_server.resume()
        # Still usable once the server answers again.
        await connection.sync(timeout=WAIT)
        await connection.close(timeout=WAIT)

    run(main())


def test_connect_to_a_silent_port_fails_on_time_without_holding_the_loop():
    port = free_udp_port()

    async def main():
        async with ticking() as ticks:
            with pytest.raises(korvane.UnreachableError, match=rf"^cannot connect to 127\.0\.0\.1:{port} within 1 s: no answer"):
                await korvane.aio.connect(port=port, timeout=HELD_WAIT)
        assert loop_was_free(ticks)

    run(main())


def test_a_cancelled_receive_leaves_the_connection_usable(server, topic):
    async def main():
        subscriber = await subscribed(server, topic)
        async with korvane.aio.connect(port=server.port, timeout=WAIT) as publisher:
            waiting = asyncio.create_task(subscriber.receive())
            await asyncio.sleep(0)  # one turn of the loop: the task is now waiting
            assert not waiting.done()
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(subscriber.receive(), 0.1)

            await publisher.publish(topic, b"after")
            delivery = await subscriber.receive(timeout=WAIT)
            assert delivery is not None and delivery.payload == b"after"
        await subscriber.close()

    run(main())


def test_a_cancelled_request_leaves_the_connection_usable(own_server):
    async def main():
        connection = await korvane.aio.connect(port=own_server.port, timeout=WAIT)
        own_server.pause()
        try:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(connection.topic_key("slow", timeout=WAIT), 0.2)
        finally:
            own_server.resume()
        assert isinstance(await connection.topic_key("slow", timeout=WAIT), int)
        await connection.sync(timeout=WAIT)
        await connection.close(timeout=WAIT)

    run(main())


def test_one_connection_used_by_two_tasks(server, topic):
    count = 200
    names = [f"{topic}.name{n}" for n in range(20)]

    async def main():
        shared = await subscribed(server, topic)
        publisher = await korvane.aio.connect(port=server.port, timeout=WAIT)

        async def read():
            return [int((await shared.receive(timeout=WAIT)).payload) for _ in range(count)]

        async def ask():
            keys = []
            for name in names:
                keys.append(await shared.topic_key(name, timeout=WAIT))
                await shared.sync(timeout=WAIT)
            return keys

        async def publish():
            for n in range(count):
                await publisher.publish(topic, str(n))
                if n % 20 == 0:
                    await asyncio.sleep(0)

        received, keys, _ = await asyncio.gather(read(), ask(), publish())
        assert received == list(range(count))
        assert keys == [await publisher.topic_key(name, timeout=WAIT) for name in names]
        await publisher.close()
        await shared.close()

    run(main())


def test_the_loop_alone_keeps_an_idle_connection_alive(server, topic):
    # Longer than the server lets a client go without answering its pings.
    idle = 7.0

    async def main():
        subscriber = await subscribed(server, topic)
        await asyncio.sleep(idle)  # no call on the connection meanwhile
        assert subscriber.connected
        with korvane.connect(port=server.port, timeout=WAIT) as publisher:
            publisher.publish(topic, b"still here")
        delivery = await subscriber.receive(timeout=WAIT)
        assert delivery is not None and delivery.payload == b"still here"
        await subscriber.close()

    run(main())


def test_arguments_are_checked_as_the_module_checks_them(server):
    async def main():
        async with korvane.aio.connect(port=server.port, timeout=WAIT) as connection:
            with pytest.raises(ValueError, match="timeout must not be negative"):
                await connection.receive(timeout=-1)
            with pytest.raises(TypeError, match="timeout must be a number of seconds"):
                await connection.sync(timeout="1")
            with pytest.raises(TypeError):
                await connection.subscribe(1.5)
            with pytest.raises(korvane.Error, match="a message holds at most"):
                await connection.publish(1, bytes(korvane.MAX_PAYLOAD_SIZE + 1))

    run(main())


def test_flush_back_pressure_and_the_close_rule_let_the_loop_run(own_server, topic):
    async def main():
        publisher = await korvane.aio.connect(port=own_server.port, timeout=WAIT, max_unacknowledged=256 * 1024)
        key = await publisher.topic_key(topic, timeout=WAIT)
        await publisher.publish(key, bytes(200 * 1024))
        await publisher.flush(timeout=WAIT)
        assert publisher.unacknowledged == 0

        own_server.pause()
        try:
            async with ticking() as ticks:
                await publisher.publish(key, bytes(200 * 1024))
                with pytest.raises(korvane.TimedOutError, match=r"^cannot publish .* within 1 s"):
                    await publisher.publish(key, bytes(200 * 1024), timeout=HELD_WAIT)
                with pytest.raises(korvane.TimedOutError, match=r"within 1 s: \d+ bytes still not acknowledged$"):
                    await publisher.flush(timeout=HELD_WAIT)
            assert loop_was_free(ticks)
        finally:
            own_server.resume()
        await publisher.publish(key, bytes(200 * 1024), timeout=WAIT)  # room once the server answers
        await publisher.close()  # by the close rule
        assert not publisher.connected and publisher.unacknowledged == 0

    run(main())


def test_a_server_restart_is_survived_with_reconnect(topic):
    server = ServerProcess()

    async def main():
        nonlocal server
        loop_thread = threading.get_ident()
        states = {"subscriber": [], "publisher": []}
        changed = asyncio.Event()

        def recorder(name):
            def on_state(state, detail):
                assert threading.get_ident() == loop_thread  # handed to the loop
                states[name].append(state)
                changed.set()
            return on_state

        async def until(condition):
            while not condition():
                changed.clear()
                await asyncio.wait_for(changed.wait(), 3 * WAIT)

        subscriber = await korvane.aio.connect(port=server.port, timeout=WAIT, reconnect=True, on_state=recorder("subscriber"))
        publisher = await korvane.aio.connect(port=server.port, timeout=WAIT, reconnect=True, on_state=recorder("publisher"))
        async with subscriber, publisher:
            await subscriber.subscribe(topic, timeout=WAIT)
            await subscriber.sync(timeout=WAIT)
            await publisher.publish(topic, b"before", timeout=WAIT)
            assert (await subscriber.receive(timeout=WAIT)).payload == b"before"

            server.stop()
            await until(lambda: all("lost" in seen for seen in states.values()))
            server = ServerProcess(port=server.port)
            await until(lambda: all("reconnected" in seen for seen in states.values()))
            assert states == {name: ["connected", "lost", "reconnected"] for name in states}

            await publisher.publish(topic, b"after", timeout=WAIT)
            delivery = await subscriber.receive(timeout=WAIT)
            assert delivery is not None and (delivery.topic, delivery.payload) == (topic, b"after")
        assert not subscriber.connected and not publisher.connected

    try:
        run(main())
    finally:
        server.stop()
