#!/usr/bin/env python3
"""The Python client's throughput and latency against a running server: one
publisher and one subscriber, each its own korvane.Connection, driven by one
loop in one thread, as `korvane bench --pubs 1 --subs 1` drives its clients.

    PYTHONPATH=build/release/python python3 bench/python_bench.py --size 256 --count 100000
    PYTHONPATH=build/release/python python3 bench/python_bench.py --rate 2000 --duration 10 --json

Every payload starts with the 16-byte stamp of `korvane bench` (publisher
number, 2 bytes; sequence number, 6 bytes; send time, 8 bytes of
CLOCK_MONOTONIC nanoseconds; all little-endian). Latency runs from just
before publish() to the moment poll() hands the delivery to Python, on one
clock. The loop never sleeps: like `korvane bench`, it polls the sockets
without waiting and services each connection that has something to read
(and each at least every millisecond, for ENet's timers).

With --client aio, the same load goes through korvane.aio instead: both
connections driven by one asyncio loop, a task publishing (awaiting room in
the window, or the next slot of the rate) and a task receiving with
`async for`; latency runs to the moment `async for` hands the delivery
over.

Exit status: 0 when every publication arrived exactly once and in order, 1
when the run failed or the check found a fault, 2 for usage errors.
"""

import argparse
import asyncio
import json
import math
import os
import select
import struct
import sys
import time

import korvane
import korvane.aio

STAMP = struct.Struct("<QQ")  # publisher | sequence << 16, send time in ns
BURST_LIMIT = 256  # sends per pass, so a wide window cannot starve the reading
IDLE_SERVICE_NS = 1_000_000


class Ledger:
    """What the subscriber received: each sequence number once, in order,
    with its latency."""

    def __init__(self, size):
        self.size = size
        self.seen = bytearray(1 << 16)
        self.highest = -1
        self.delivered = self.duplicated = self.reordered = self.unexpected = 0
        self.latencies = []
        self.last_delivery_ns = 0

    def record(self, payload, now, published):
        if len(payload) != self.size:
            self.unexpected += 1
            return
        word, sent = STAMP.unpack_from(payload)
        sequence = word >> 16
        if word & 0xFFFF != 0 or sequence >= published:
            self.unexpected += 1
            return
        while sequence >= len(self.seen):
            self.seen.extend(bytes(len(self.seen)))
        if self.seen[sequence]:
            self.duplicated += 1
            return
        self.seen[sequence] = 1
        self.delivered += 1
        if sequence < self.highest:
            self.reordered += 1
        else:
            self.highest = sequence
        self.latencies.append(now - sent)
        self.last_delivery_ns = now


def udp_receive_buffer_errors():
    """RcvbufErrors of /proc/net/snmp's Udp lines, or None where unreadable."""
    try:
        with open("/proc/net/snmp") as snmp:
            udp = [line.split() for line in snmp if line.startswith("Udp:")]
        return int(udp[1][udp[0].index("RcvbufErrors")])
    except (OSError, ValueError, IndexError):
        return None


def percentile(ordered, p):
    """Nearest rank, in microseconds."""
    if not ordered:
        return 0.0
    rank = max(1, math.ceil(p / 100 * len(ordered)))
    return ordered[rank - 1] / 1000


def publications_allowed(delivered, window, rate, start, now, total):
    """How many publications may have left by `now`: at most `window` ahead
    of what was delivered, at most `rate` a second since `start` (0: no
    limit), at most `total` (None: no limit)."""
    allowed = delivered + window
    if rate > 0:
        allowed = min(allowed, int((now - start) * 1e-9 * rate) + 1)
    if total is not None:
        allowed = min(allowed, total)
    return allowed


def run(args):
    publisher = korvane.connect(args.host, args.port, args.timeout)
    subscriber = korvane.connect(args.host, args.port, args.timeout)
    subscriber.subscribe(args.topic, args.timeout)
    subscriber.sync(args.timeout)  # live before the first publication
    key = publisher.topic_key(args.topic, args.timeout)

    ledger = Ledger(args.size)
    payload = bytearray(args.size)
    total = args.count if args.count is not None else None
    poller = select.epoll()
    poller.register(publisher.fileno(), select.EPOLLIN)
    poller.register(subscriber.fileno(), select.EPOLLIN)
    subscriber_fd = subscriber.fileno()

    # Bound once: the loop runs a million times.
    clock = time.monotonic_ns
    publish, pack, record = publisher.publish, STAMP.pack_into, ledger.record
    subscriber_process, subscriber_poll = subscriber.process, subscriber.poll
    rate, window = args.rate, args.window
    stall_ns = int(args.timeout * 1e9)

    errors_before = udp_receive_buffer_errors()
    published = 0
    start = clock()
    end = start + int(args.duration * 1e9) if args.duration is not None else None
    serviced = start
    stalled = False
    sending = True
    while True:
        now = clock()
        if sending:
            allowed = publications_allowed(ledger.delivered, window, rate, start, now, total)
            burst = 0
            while published < allowed and burst < BURST_LIMIT:
                pack(payload, 0, published << 16, clock())
                publish(key, payload)
                published += 1
                burst += 1
            if (total is not None and published >= total) or (end is not None and now >= end):
                sending = False

        ready = poller.poll(0)
        idle = now - serviced >= IDLE_SERVICE_NS
        if ready or idle:
            subscriber_ready = publisher_ready = idle
            for fd, _ in ready:
                if fd == subscriber_fd:
                    subscriber_ready = True
                else:
                    publisher_ready = True
            # The subscriber first: its deliveries are what is timed.
            if subscriber_ready:
                for _ in range(subscriber_process()):
                    record(subscriber_poll().payload, clock(), published)
            if publisher_ready:
                publisher.process()
            if idle:
                serviced = now

        if not sending and ledger.delivered + ledger.unexpected >= published:
            break
        if now - max(ledger.last_delivery_ns, start) > stall_ns:
            stalled = True
            break

    errors_after = udp_receive_buffer_errors()
    poller.close()
    for connection in (subscriber, publisher):
        connection.disconnect(args.timeout)
    return report_of(args, "python", ledger, published, start, stalled, errors_before, errors_after)


async def run_aio(args):
    publisher = await korvane.aio.connect(args.host, args.port, args.timeout)
    subscriber = await korvane.aio.connect(args.host, args.port, args.timeout)
    await subscriber.subscribe(args.topic, args.timeout)
    await subscriber.sync(args.timeout)
    key = await publisher.topic_key(args.topic, args.timeout)

    ledger = Ledger(args.size)
    payload = bytearray(args.size)
    clock = time.monotonic_ns
    rate, window, total = args.rate, args.window, args.count
    room = asyncio.Event()  # set by the receiver: the window has moved
    state = {"published": 0, "sending": True, "stalled": False}
    start = clock()
    end = start + int(args.duration * 1e9) if args.duration is not None else None

    async def publish():
        publish, pack = publisher.publish, STAMP.pack_into
        published = 0
        while True:
            now = clock()
            if (total is not None and published >= total) or (end is not None and now >= end):
                break
            allowed = publications_allowed(ledger.delivered, window, rate, start, now, total)
            burst = 0
            while published < allowed and burst < BURST_LIMIT:
                pack(payload, 0, published << 16, clock())
                await publish(key, payload)
                published += 1
                burst += 1
            state["published"] = published
            if burst == BURST_LIMIT:
                await asyncio.sleep(0)  # lets the receiver run
            elif rate > 0 and ledger.delivered + window > published:
                # Waiting for the rate's next slot, not for the window.
                await asyncio.sleep(max((published / rate) - (clock() - start) * 1e-9, 0))
            else:
                room.clear()
                try:
                    await asyncio.wait_for(room.wait(), args.timeout)
                except asyncio.TimeoutError:
                    break  # the receiver reports the stall
        state["sending"] = False

    async def receive():
        receive, record = subscriber.receive, ledger.record
        stall_ns = int(args.timeout * 1e9)
        while state["sending"] or ledger.delivered + ledger.unexpected < state["published"]:
            # Bounded, so that the end of the run is seen when nothing more is due.
            delivery = await receive(korvane.PROCESS_INTERVAL)
            if delivery is None:
                if clock() - max(ledger.last_delivery_ns, start) > stall_ns:
                    state["stalled"] = True
                    break
                continue
            record(delivery.payload, clock(), state["published"])
            room.set()

    errors_before = udp_receive_buffer_errors()
    sender = asyncio.create_task(publish())
    await receive()
    sender.cancel()
    try:
        await sender
    except asyncio.CancelledError:
        pass
    errors_after = udp_receive_buffer_errors()
    for connection in (subscriber, publisher):
        await connection.close(args.timeout)
    return report_of(
        args, "python-aio", ledger, state["published"], start, state["stalled"], errors_before, errors_after
    )


def report_of(args, client, ledger, published, start, stalled, errors_before, errors_after):
    elapsed = max(ledger.last_delivery_ns - start, 1) / 1e9 if ledger.delivered else 0.0
    ordered = sorted(ledger.latencies)
    lost = published - ledger.delivered
    return {
        "client": client,
        "host": args.host,
        "port": args.port if args.port is not None else int(os.environ.get("KORVANE_PORT", korvane.DEFAULT_PORT)),
        "topic": args.topic,
        "publishers": 1,
        "subscribers": 1,
        "payload_bytes": args.size,
        "window": args.window,
        "rate": float(args.rate),
        "count": args.count,
        "duration_s": args.duration,
        "published": published,
        "expected": published,
        "delivered": ledger.delivered,
        "lost": lost,
        "duplicated": ledger.duplicated,
        "reordered": ledger.reordered,
        "unexpected": ledger.unexpected,
        "stalled": stalled,
        "elapsed_s": elapsed,
        "deliveries_per_s": ledger.delivered / elapsed if elapsed else 0.0,
        "payload_mb_per_s": ledger.delivered * args.size / elapsed / 1e6 if elapsed else 0.0,
        "latency_us": {
            "p50": percentile(ordered, 50),
            "p90": percentile(ordered, 90),
            "p99": percentile(ordered, 99),
            "p99_9": percentile(ordered, 99.9),
            "max": ordered[-1] / 1000 if ordered else 0.0,
        },
        "udp_rcvbuf_errors": (
            errors_after - errors_before if errors_before is not None and errors_after is not None else None
        ),
        "ok": not stalled and lost == 0 and ledger.duplicated == 0 and ledger.reordered == 0 and ledger.unexpected == 0,
    }


def table(report):
    rows = [
        ("clients", "1 publisher, 1 subscriber (Python)"),
        ("payload", f"{report['payload_bytes']} B"),
        ("window", str(report["window"])),
        ("rate", f"{report['rate']:g}/s" if report["rate"] > 0 else "unlimited"),
        ("published", str(report["published"])),
        ("delivered", f"{report['delivered']} of {report['expected']}"),
        ("lost", str(report["lost"])),
        ("duplicated", str(report["duplicated"])),
        ("reordered", str(report["reordered"])),
        ("unexpected", str(report["unexpected"])),
        ("elapsed", f"{report['elapsed_s']:.3f} s"),
        ("deliveries/s", f"{report['deliveries_per_s']:.0f}"),
        ("payload MB/s", f"{report['payload_mb_per_s']:.2f}"),
    ]
    if report["stalled"]:
        rows.insert(10, ("stalled", "yes: deliveries stopped coming"))
    for name, label in (("p50", "p50"), ("p90", "p90"), ("p99", "p99"), ("p99_9", "p99.9"), ("max", "max")):
        rows.append((f"latency {label}", f"{report['latency_us'][name]:.1f} us"))
    errors = report["udp_rcvbuf_errors"]
    rows.append(("UDP rcvbuf errors", "unknown" if errors is None else str(errors)))
    lines = [f"python_bench ({report['client']}) against {report['host']}:{report['port']}, topic {json.dumps(report['topic'])}"]
    lines += [f"  {name:<20}{value}" for name, value in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description="Throughput and latency of the Python client against a running server.")
    parser.add_argument("--host", default="127.0.0.1", help="server host (default: %(default)s)")
    parser.add_argument("--port", type=int, help="server UDP port (default: $KORVANE_PORT, else 6767)")
    parser.add_argument("--size", type=int, default=256, help="payload bytes, at least 16 (default: %(default)s)")
    amount = parser.add_mutually_exclusive_group()
    amount.add_argument("--count", type=int, help="publications to send (default: 10000)")
    amount.add_argument("--duration", type=float, help="seconds of publishing")
    parser.add_argument("--rate", type=float, default=0, help="publications per second; 0: as fast as the window allows")
    parser.add_argument("--window", type=int, default=100, help="most publications in flight (default: %(default)s)")
    parser.add_argument("--topic", default="bench", help="topic to publish on (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds for set-up replies, and without deliveries before a run counts as stalled (default: %(default)s)")
    parser.add_argument("--client", choices=["pull", "aio"], default="pull",
                        help="pull: korvane.Connection driven by one loop; aio: korvane.aio in an asyncio loop (default: %(default)s)")
    parser.add_argument("--json", action="store_true", help="print the report as one JSON object on one line")
    args = parser.parse_args()
    if args.count is None and args.duration is None:
        args.count = 10000
    if args.size < STAMP.size:
        parser.error(f"--size must be at least {STAMP.size} (the stamp)")
    if (args.count is not None and args.count < 1) or (args.duration is not None and not args.duration > 0):
        parser.error("--count and --duration must be more than 0")
    if args.window < 1 or args.rate < 0 or not args.timeout > 0:
        parser.error("--window must be at least 1, --rate at least 0, --timeout more than 0")

    try:
        report = run(args) if args.client == "pull" else asyncio.run(run_aio(args))
    except korvane.Error as error:
        sys.exit(f"python_bench: {error}")
    except KeyboardInterrupt:
        sys.exit(1)
    print(json.dumps(report, separators=(",", ":")) if args.json else table(report))
    if not report["ok"]:
        print(
            f"python_bench: delivery check failed: {report['lost']} lost, {report['duplicated']} duplicated, "
            f"{report['reordered']} reordered, {report['unexpected']} unexpected",
            file=sys.stderr,
        )
        sys.exit(1)


if __name__ == "__main__":
    main()
