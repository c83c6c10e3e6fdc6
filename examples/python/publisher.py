#!/usr/bin/env python3
"""Publishes each MESSAGE on TOPIC, in order.

    python3 examples/python/publisher.py news hello "good morning"
"""

import argparse
import sys

import korvane


def main():
    parser = argparse.ArgumentParser(description="Publish each MESSAGE on TOPIC.")
    parser.add_argument("topic", metavar="TOPIC")
    parser.add_argument("messages", nargs="+", metavar="MESSAGE")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    args = parser.parse_args()

    try:
        # Leaving the block waits until the server has every message, so
        # nothing is lost when the script ends.
        with korvane.connect(args.host, args.port) as bus:
            for message in args.messages:
                bus.publish(args.topic, message)
    except KeyboardInterrupt:
        pass
    except korvane.Error as error:
        sys.exit(f"publisher: {error}")


if __name__ == "__main__":
    main()
