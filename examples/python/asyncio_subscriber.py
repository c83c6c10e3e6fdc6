#!/usr/bin/env python3
"""subscriber.py for asyncio: deliveries come through the event loop
(loop.add_reader on the connection's socket), so other tasks keep running.

    python3 examples/python/asyncio_subscriber.py news
"""

import argparse
import asyncio
import contextlib
import sys

import korvane


async def deliveries(bus):
    """Yields deliveries as they arrive, without blocking the loop."""
    loop = asyncio.get_running_loop()
    readable = asyncio.Event()
    loop.add_reader(bus.fileno(), readable.set)
    try:
        while True:
            readable.clear()
            bus.process()
            while (delivery := bus.poll()) is not None:
                yield delivery
            # ENet acknowledges and pings only inside the library's calls:
            # come back at least every PROCESS_INTERVAL, even when idle.
            try:
                await asyncio.wait_for(readable.wait(), korvane.PROCESS_INTERVAL)
            except asyncio.TimeoutError:
                pass
    finally:
        loop.remove_reader(bus.fileno())


async def main(args):
    # Connecting and subscribing wait a moment (bounded by their timeouts)
    # inside the loop; everything after that goes through it.
    with korvane.connect(args.host, args.port) as bus:
        for topic in args.topics:
            bus.subscribe(topic)
        bus.sync()
        print(f"subscribed to {', '.join(args.topics)}", file=sys.stderr, flush=True)
        received = 0
        async with contextlib.aclosing(deliveries(bus)) as stream:
            async for delivery in stream:
                print(f"{delivery.topic}: {delivery.payload.decode('utf-8', 'backslashreplace')}", flush=True)
                received += 1
                if received == args.count:
                    break


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Print what is published on TOPICs, from an asyncio loop.")
    parser.add_argument("topics", nargs="+", metavar="TOPIC")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    parser.add_argument("--count", type=int, default=0, help="stop after N messages (default: never)")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
    except korvane.Error as error:
        sys.exit(f"asyncio_subscriber: {error}")
