"""fileno() and process() let selectors and asyncio wait on a connection
next to other things, and hand out every delivery."""

import asyncio
import selectors
import time

import korvane
from bus import WAIT, subscribed


def test_selectors_wakes_for_deliveries(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)
    expected = [f"message {n}".encode() for n in range(50)]
    for payload in expected:
        publisher.publish(topic, payload)
    publisher.sync(timeout=WAIT)

    received = []
    deadline = time.monotonic() + WAIT
    with selectors.DefaultSelector() as selector:
        selector.register(subscriber.fileno(), selectors.EVENT_READ)
        while len(received) < len(expected) and time.monotonic() < deadline:
            # Other calls may have read deliveries already: look before waiting.
            if subscriber.pending() == 0:
                selector.select(timeout=korvane.PROCESS_INTERVAL)
            subscriber.process()
            while (delivery := subscriber.poll()) is not None:
                received.append(delivery.payload)
    assert received == expected


def test_asyncio_reader_receives_while_the_loop_does_other_work(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    publisher = connect(server)

    async def main():
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        def on_readable():
            subscriber.process()
            while (delivery := subscriber.poll()) is not None:
                queue.put_nowait(delivery)

        loop.add_reader(subscriber.fileno(), on_readable)
        try:
            # Published from a task of the same loop: the reader is what
            # brings the deliveries in, while the loop is not blocked.
            async def publish():
                for n in range(20):
                    publisher.publish(topic, n.to_bytes(1, "big"))
                    await asyncio.sleep(0)
                publisher.sync(timeout=WAIT)

            await publish()
            return [(await asyncio.wait_for(queue.get(), WAIT)).payload[0] for _ in range(20)]
        finally:
            loop.remove_reader(subscriber.fileno())

    assert asyncio.run(main()) == list(range(20))
