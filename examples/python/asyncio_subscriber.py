#!/usr/bin/env python3
"""subscriber.py for asyncio, with korvane.aio: deliveries come through the
running loop, so other tasks keep running meanwhile (here, one that says
every few seconds how many messages have arrived).

    python3 examples/python/asyncio_subscriber.py news
"""

import argparse
import asyncio
import sys

import korvane
import korvane.aio


async def report(counter, every):
    while True:
        await asyncio.sleep(every)
        print(f"{counter[0]} messages so far", file=sys.stderr, flush=True)


async def main(args):
    async with korvane.aio.connect(args.host, args.port) as bus:
        for topic in args.topics:
            await bus.subscribe(topic)
        await bus.sync()  # the subscriptions are in effect from here on
        print(f"subscribed to {', '.join(args.topics)}", file=sys.stderr, flush=True)
        counter = [0]
        reporter = asyncio.create_task(report(counter, args.report_every)) if args.report_every else None
        try:
            async for delivery in bus:
                print(f"{delivery.topic}: {delivery.payload.decode('utf-8', 'backslashreplace')}", flush=True)
                counter[0] += 1
                if counter[0] == args.count:
                    break
        finally:
            if reporter is not None:
                reporter.cancel()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Print what is published on TOPICs, from an asyncio loop.")
    parser.add_argument("topics", nargs="+", metavar="TOPIC")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    parser.add_argument("--count", type=int, default=0, help="stop after N messages (default: never)")
    parser.add_argument("--report-every", type=float, default=0, metavar="SECONDS",
                        help="say how many messages have arrived every SECONDS (default: never)")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
    except korvane.Error as error:
        sys.exit(f"asyncio_subscriber: {error}")
