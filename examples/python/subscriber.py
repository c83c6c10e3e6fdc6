#!/usr/bin/env python3
"""Prints what is published on the topics named, one line per message,
until Ctrl-C (or --count messages).

    python3 examples/python/subscriber.py news weather
"""

import argparse
import sys

import korvane


def main():
    parser = argparse.ArgumentParser(description="Print what is published on TOPICs.")
    parser.add_argument("topics", nargs="+", metavar="TOPIC")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    parser.add_argument("--count", type=int, default=0, help="stop after N messages (default: never)")
    args = parser.parse_args()

    try:
        with korvane.connect(args.host, args.port) as bus:
            for topic in args.topics:
                bus.subscribe(topic)
            bus.sync()  # the subscriptions are in effect from here on
            print(f"subscribed to {', '.join(args.topics)}", file=sys.stderr, flush=True)
            for received, delivery in enumerate(bus, start=1):
                text = delivery.payload.decode("utf-8", "backslashreplace")
                print(f"{delivery.topic}: {text}", flush=True)
                if received == args.count:
                    break
    except KeyboardInterrupt:
        pass
    except korvane.Error as error:
        sys.exit(f"subscriber: {error}")


if __name__ == "__main__":
    main()
