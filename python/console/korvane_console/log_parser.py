"""korvane-server's log lines turned into events (events.py), one line at
a time, in order.

A line of the server is

    10:04:59.209663586 [3221] server.cpp:52                LOG_INFO      server       Server started on port 7123

time of day with nanoseconds, thread id, source location padded to 28,
LOG_ and the level padded to 9, the logger padded to 12, the message.

Lines are handed over as str decoded from latin-1, so every byte is one
character and nothing fails to decode. Three things make one event span
more than one line, and the parser joins them again:
- a message holding a line feed is written as one line per piece, each
  with the whole prefix again (servers that write client text unescaped);
  the pieces carry the same time, thread and location;
- the systemd journal cuts a line longer than its LineMax (48 KiB by
  default) into several entries, the later ones without any prefix; a
  Debug line of a large message and the line of a long topic name do this;
- a line can arrive in two reads: the feeds (feeds.py) hand over whole
  lines only.
A line that starts an event but does not complete it waits for the next
line; when that is not a continuation, the waiting line is given up as
Unrecognised.
"""

import re

from .events import (
    ClientConnected,
    ClientDisconnected,
    Forwarded,
    MessageReceived,
    Other,
    ServerStarted,
    ServerStopped,
    ServerWarning,
    Subscribed,
    TopicRegistered,
    Unrecognised,
    Unsubscribed,
)

# Time, thread, location, level, logger; the message starts after the
# logger's padding (see _message_start).
_PREFIX = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{9}) \[(\d+)\] (\S+) +LOG_(\w+) +(\S+) ")
LOGGER_WIDTH = 12

# Colour sequences, written only when the server's output is a terminal
# (a pipe through `script`, say, which also ends lines with a carriage
# return).
_COLOUR = re.compile(r"\x1b\[[0-9;]*m")

# The logging library's own lines on standard error, which reach the same
# journal or pipe: "22:06:51 Quill INFO: Allocated a new SPSC queue ...".
_LIBRARY_NOTICE = re.compile(r"\d\d:\d\d:\d\d Quill (\w+): (.*)", re.S)

# The server writes every byte of client text outside printable ASCII as
# \xHH (upper-case hex). Printable bytes are never escaped, so a \xHH that
# stands for one is text the client sent as it is.
_ESCAPE = re.compile(r"\\x([0-9A-F]{2})")

# Longest text kept of an event waiting for its continuation; beyond it
# only the length is counted (enough for the size of a message). The
# longest topic name (65,535 bytes, each at most 4 characters escaped)
# fits.
PENDING_TEXT_LIMIT = 1 << 20

_RECEIVED = re.compile(
    r"Received message from client (\d+): Message \{ Header \{ version: \w+, origin: \w+, type: (\w+), "
    r"topic_key: (\d+) \}, Payload \{ (.*) \} \}",
    re.S,
)
_RECEIVED_HEAD = re.compile(
    r"Received message from client (\d+): Message \{ Header \{ version: \w+, origin: \w+, type: (\w+), "
    r"topic_key: (\d+) \}, Payload \{ "
)
_REGISTERED = re.compile(r"Registered topic '(.*)' with key (\d+)", re.S)
_FORWARDED = re.compile(r"Forwarded message from client (\d+) to client (\d+) for topic key (\d+)")
_SUBSCRIBED = re.compile(r"Client (\d+) subscribed to topic key (\d+)")
_UNSUBSCRIBED = re.compile(r"Client (\d+) unsubscribed from topic key (\d+)")
_CONNECTED = re.compile(r"Client (\d+) connected")
_DISCONNECTED = re.compile(r"Client (\d+) disconnected")
_STARTED = re.compile(r"Server started on port (-?\d+)")

# Warning texts and their kinds; the first group, when there is one, is
# the client concerned.
_WARNINGS = (
    (re.compile(r"Ignoring malformed packet from client (\d+): expected at least \d+ bytes, got \d+"), "malformed_packet"),
    (re.compile(r"Unhandled message type: \w+"), "unhandled_type"),
    (re.compile(r"Disconnecting client (\d+): \d+ bytes unacknowledged, limit \d+"), "client_unacknowledged_limit"),
    (re.compile(r"Ignoring topic request from client (\d+): name of \d+ bytes, limit \d+"), "topic_name_too_long"),
    (
        re.compile(r"Ignoring topic request from client (\d+): topic registry full, \d+ bytes of names, limit \d+"),
        "topic_registry_full",
    ),
    (re.compile(r"Ignoring subscriptions of client (\d+) past \d+ keys"), "subscription_limit"),
)

# Messages that may be waiting for their continuation: their start, and
# whether the text so far completes them.
_SPLITTABLE = ("Received message from client ", "Registered topic '")


def escape_name(name: bytes) -> str:
    """A name as the server writes it: printable ASCII as it is, every other
    byte as \\xHH."""
    return "".join(chr(b) if 0x20 <= b <= 0x7E else f"\\x{b:02X}" for b in name)


def unescape_name(text: str) -> bytes:
    """The bytes of a name as the log shows it (text decoded from latin-1)."""

    def byte(match):
        value = int(match.group(1), 16)
        return chr(value) if value < 0x20 or value > 0x7E else match.group(0)

    return _ESCAPE.sub(byte, text).encode("latin-1")


def time_of(match) -> int:
    """Nanoseconds since midnight of a prefix match."""
    h, m, s, ns = match.group(1, 2, 3, 4)
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1_000_000_000 + int(ns)


def payload_size(text_length: int) -> int:
    """Bytes of a payload whose text ("0x68 0x69") is this long."""
    return (text_length + 1) // 5


def _message_start(match) -> int:
    return match.end() + max(0, LOGGER_WIDTH - len(match.group(8)))


class _Pending:
    """An event's line waiting for its continuation."""

    __slots__ = ("time", "key", "level", "text", "length", "tail")

    def __init__(self, time, key, level, text):
        self.time = time
        self.key = key  # time, thread and location: the same on every piece
        self.level = level
        self.text = text
        self.length = len(text)
        self.tail = text[-4:]  # the end of the whole text, kept or not

    def append(self, text):
        self.length += len(text)
        self.tail = (self.tail + text)[-4:]
        if len(self.text) < PENDING_TEXT_LIMIT:
            self.text += text[: PENDING_TEXT_LIMIT - len(self.text)]

    @property
    def cut(self):
        return self.length > len(self.text)


class LogParser:
    """Turns lines into events, in order. Not thread-safe: one feed, one
    parser."""

    def __init__(self):
        self._pending = None
        # The last topic request's payload, at Debug: the exact bytes of the
        # name that the next Registered line shows escaped.
        self._requested_name = None

    def feed(self, line: str) -> list:
        """The events that this line completes (none while a split event
        waits for its continuation; two when it ends a wait that came to
        nothing and is an event itself)."""
        if "\x1b" in line:
            line = _COLOUR.sub("", line)
        if line.endswith("\r"):
            line = line[:-1]
        if line.startswith("\0"):
            # A file cut short under a writer that goes on at its old
            # offset (copytruncate) starts with a hole of zeros.
            line = line.lstrip("\0")
        match = _PREFIX.match(line)
        out = []
        pending = self._pending
        if match is None:
            if pending is not None:
                pending.append(line)
                self._try_complete(out)
            else:
                self._emit(out, self._unprefixed(line))
            return out
        time = time_of(match)
        message = line[_message_start(match) :]
        key = match.group(1, 2, 3, 4, 5, 6)
        if pending is not None:
            if pending.key == key:
                pending.append("\n" + message)
                self._try_complete(out)
                return out
            self._pending = None
            self._emit(out, self._unrecognised(pending.time, pending.level, pending.text))
        level = match.group(7)
        event = self._parse(time, level, message)
        if event is None:
            if message.startswith(_SPLITTABLE):
                self._pending = _Pending(time, key, level, message)
                return out
            event = self._unrecognised(time, level, message)
        self._emit(out, event)
        return out

    def finish(self) -> list:
        """At the end of the input: a split event still waiting, given up."""
        pending, self._pending = self._pending, None
        out = []
        if pending is not None:
            self._emit(out, self._unrecognised(pending.time, pending.level, pending.text))
        return out

    def _emit(self, out, event):
        # A Registered line right after a topic request's Debug line is that
        # request's answer: the server logs nothing between the two.
        if type(event) is MessageReceived and event.payload is not None:
            self._requested_name = event.payload
        else:
            self._requested_name = None
        out.append(event)

    def _try_complete(self, out):
        pending = self._pending
        if pending.cut:
            event = self._parse_cut(pending)
        else:
            event = self._parse(pending.time, pending.level, pending.text)
        if event is not None:
            self._pending = None
            self._emit(out, event)

    def _parse_cut(self, pending):
        """A Debug line too long to keep whole: its header and its length
        tell the message's size; its end tells whether it is complete."""
        # Only a received message grows this long; the end of what came,
        # kept or not, says whether it is all there.
        head = _RECEIVED_HEAD.match(pending.text)
        if head is None or pending.tail != " } }":
            return None
        client, kind, key = head.groups()
        size = payload_size(pending.length - head.end() - len(" } }"))
        return MessageReceived(pending.time, int(client), kind, int(key), size)

    def _unprefixed(self, line):
        notice = _LIBRARY_NOTICE.match(line)
        if notice is not None and notice.group(1) != "INFO":
            return ServerWarning(None, "logging", None, line)
        return Other(line)

    @staticmethod
    def _unrecognised(time, level, message):
        if level == "WARNING":
            return ServerWarning(time, "other", None, message)
        return Unrecognised(time, level, message)

    def _parse(self, time, level, message):
        """The event of a complete message, or None when the message is not
        (yet) one."""
        first = message[:2]
        if first == "Fo":
            m = _FORWARDED.fullmatch(message)
            if m:
                return Forwarded(time, int(m.group(1)), int(m.group(2)), int(m.group(3)))
        elif first == "Re":
            if message.startswith("Received"):
                m = _RECEIVED.fullmatch(message)
                if m:
                    kind = m.group(2)
                    start, end = m.span(4)
                    event = MessageReceived(time, int(m.group(1)), kind, int(m.group(3)), payload_size(end - start))
                    if kind == "topic_request":
                        event.payload = bytes.fromhex(m.group(4).replace("0x", ""))
                    return event
            else:
                m = _REGISTERED.fullmatch(message)
                if m:
                    logged = m.group(1)
                    requested = self._requested_name
                    if requested is not None and escape_name(requested) == logged:
                        name = requested
                    else:
                        name = unescape_name(logged)
                    return TopicRegistered(time, int(m.group(2)), name)
        elif first == "Cl":
            for pattern, make in (
                (_SUBSCRIBED, Subscribed),
                (_UNSUBSCRIBED, Unsubscribed),
            ):
                m = pattern.fullmatch(message)
                if m:
                    return make(time, int(m.group(1)), int(m.group(2)))
            m = _CONNECTED.fullmatch(message)
            if m:
                return ClientConnected(time, int(m.group(1)))
            m = _DISCONNECTED.fullmatch(message)
            if m:
                return ClientDisconnected(time, int(m.group(1)))
        elif first == "Se":
            m = _STARTED.fullmatch(message)
            if m:
                return ServerStarted(time, int(m.group(1)))
            if message == "Server shutting down":
                return ServerStopped(time)
        for pattern, kind in _WARNINGS:
            m = pattern.fullmatch(message)
            if m:
                client = int(m.group(1)) if pattern.groups else None
                return ServerWarning(time, kind, client, message)
        return None
