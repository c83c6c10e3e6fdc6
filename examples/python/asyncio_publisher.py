#!/usr/bin/env python3
"""publisher.py for asyncio, with korvane.aio: publishes each MESSAGE on
TOPIC, in order, from a task of the running loop.

    python3 examples/python/asyncio_publisher.py news hello "good morning"
"""

import argparse
import asyncio
import sys

import korvane
import korvane.aio


async def main(args):
    # Leaving the block waits (without holding the loop) until the server
    # has every message, so nothing is lost when the script ends.
    async with korvane.aio.connect(args.host, args.port) as bus:
        for message in args.messages:
            await bus.publish(args.topic, message)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Publish each MESSAGE on TOPIC, from an asyncio loop.")
    parser.add_argument("topic", metavar="TOPIC")
    parser.add_argument("messages", nargs="+", metavar="MESSAGE")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
    except korvane.Error as error:
        sys.exit(f"asyncio_publisher: {error}")
