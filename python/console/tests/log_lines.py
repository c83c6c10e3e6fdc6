"""Lines in the form korvane-server writes them, for tests that need more
of them than a table of captured lines holds."""

import itertools


def t(text):
    """Nanoseconds since midnight of a line's time."""
    clock, ns = text.split(".")
    h, m, s = (int(x) for x in clock.split(":"))
    return ((h * 60 + m) * 60 + s) * 1_000_000_000 + int(ns)


def line(time, location, level, message, thread=12218):
    return f"{time} [{thread}] {location:<28} LOG_{level:<9} {'server':<12} {message}"


def received_message(client, kind, key, payload):
    hex_bytes = " ".join(f"0x{b:02x}" for b in payload)
    return (
        f"Received message from client {client}: Message {{ Header {{ version: v1, origin: client, "
        f"type: {kind}, topic_key: {key} }}, Payload {{ {hex_bytes} }} }}"
    )


def received(time, client, kind, key, payload):
    return line(time, "dispatch.cpp:48", "DEBUG", received_message(client, kind, key, payload))


def _level(message):
    if message.startswith(("Received", "Forwarded")):
        return "DEBUG"
    if message.startswith(("Ignoring", "Unhandled", "Disconnecting")):
        return "WARNING"
    return "INFO"


def log(*messages, start_ns=t("10:00:00.000000000")):
    """One line per message, a microsecond apart, each at its event's level."""
    times = itertools.count(start_ns, 1000)
    out = []
    for message in messages:
        ns = next(times)
        seconds, ns = divmod(ns, 1_000_000_000)
        minutes, seconds = divmod(seconds, 60)
        hours, minutes = divmod(minutes, 60)
        time = f"{hours:02d}:{minutes:02d}:{seconds:02d}.{ns:09d}"
        out.append(line(time, "server.cpp:1", _level(message), message))
    return out
