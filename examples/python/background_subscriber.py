#!/usr/bin/env python3
"""subscriber.py with background servicing and reconnection: a thread of
the connection's own keeps it alive and calls a handler with each message,
while the main thread is free (here it only waits for Ctrl-C or --count).
A server restart is survived: each loss and each reconnection is told on
standard error.

    python3 examples/python/background_subscriber.py news weather
"""

import argparse
import sys
import threading

import korvane


def main():
    parser = argparse.ArgumentParser(description="Print what is published on TOPICs, surviving server restarts.")
    parser.add_argument("topics", nargs="+", metavar="TOPIC")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    parser.add_argument("--count", type=int, default=0, help="stop after N messages (default: never)")
    args = parser.parse_args()

    received = 0
    done = threading.Event()

    # Both run on the connection's service thread.
    def on_state(state, detail):
        if state != "connected":
            print(f"{state}: {detail}", file=sys.stderr, flush=True)

    def on_delivery(delivery):
        nonlocal received
        print(f"{delivery.topic}: {delivery.payload.decode('utf-8', 'backslashreplace')}", flush=True)
        received += 1
        if received == args.count:
            done.set()

    try:
        with korvane.connect(args.host, args.port, reconnect=True, on_state=on_state) as bus:
            for topic in args.topics:
                bus.subscribe(topic, handler=on_delivery)
            bus.sync()  # the subscriptions are in effect from here on
            print(f"subscribed to {', '.join(args.topics)}", file=sys.stderr, flush=True)
            # A wait with a timeout, so that Ctrl-C is handled meanwhile.
            while not done.wait(timeout=1.0):
                pass
    except KeyboardInterrupt:
        pass
    except korvane.Error as error:
        sys.exit(f"background_subscriber: {error}")


if __name__ == "__main__":
    main()
