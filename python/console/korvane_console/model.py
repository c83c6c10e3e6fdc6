"""The bus as the server's log tells it: the server, its clients, its
topics with their subscribers and rates, and its warnings; plus what the
tap measured. One BusModel is written by the log's follower thread and the
tap's thread and read by the web server; every call takes its lock.

What the model keeps is bounded whatever clients do: at most `max_topics`
topics (keys seen in the log or by the tap), names cut to NAME_KEPT bytes,
the last `warnings_kept` warnings and `payloads_kept` payloads per topic,
SERIES_SECONDS of per-second counts."""

import codecs
import collections
import json
import threading
import time

from . import events

# Per-second counts kept for charts and rates.
SERIES_SECONDS = 120
# Seconds a rate is averaged over: the complete seconds before the current one.
RATE_WINDOW = 5
# Bytes of a name, a warning's text and a payload kept for display.
NAME_KEPT = 1024
WARNING_TEXT_KEPT = 1024
PAYLOAD_KEPT = 4096


class LogClock:
    """Unix times for the log's times of day. The log carries no date: a
    time is taken as today's, or yesterday's when today's would lie more
    than a minute ahead of the console's clock."""

    def __init__(self, clock=time.time):
        self._clock = clock
        self._midnight = None

    def unix(self, time_of_day_ns, now=None):
        now = self._clock() if now is None else now
        midnight = self._midnight
        if midnight is None or not midnight <= now < midnight + 86400:
            midnight = self._midnight = time.mktime(time.localtime(now)[:3] + (0, 0, 0, 0, 0, -1))
        at = midnight + time_of_day_ns / 1e9
        if at > now + 60:
            at -= 86400
        return at


class Series:
    """Counts per whole second (Unix time), for the last SERIES_SECONDS."""

    __slots__ = ("_counts",)

    def __init__(self):
        self._counts = {}

    def add(self, second, amount=1):
        counts = self._counts
        counts[second] = counts.get(second, 0) + amount
        if len(counts) > SERIES_SECONDS + 8:
            oldest = max(counts) - SERIES_SECONDS
            for s in [s for s in counts if s < oldest]:
                del counts[s]

    def per_second(self, now):
        current = int(now)
        counts = self._counts
        return sum(counts.get(s, 0) for s in range(current - RATE_WINDOW, current)) / RATE_WINDOW

    def last(self, now, seconds):
        """The counts of the `seconds` complete seconds before now, oldest first."""
        current = int(now)
        counts = self._counts
        return [counts.get(s, 0) for s in range(current - seconds, current)]


def _hex_escape(error):
    bad = error.object[error.start : error.end]
    return "".join(f"\\x{b:02X}" for b in bad), error.end


codecs.register_error("korvane-console-hex", _hex_escape)


def display_name(name):
    """A name for people: UTF-8 where it is, every other byte and every
    control character as \\xHH (as the server's log writes them), so that
    nothing in it is invisible or moves the cursor."""
    text = name.decode("utf-8", "korvane-console-hex")
    return "".join(
        f"\\x{ord(c):02X}" if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in text
    )


class Topic:
    __slots__ = (
        "key",
        "name",
        "name_size",
        "first_seen",
        "subscribers",
        "publications",
        "publication_bytes",
        "forwards",
        "publication_series",
        "byte_series",
        "forward_series",
        "tap_messages",
        "tap_bytes",
        "tap_message_series",
        "tap_byte_series",
        "payloads",
    )

    def __init__(self, key, first_seen, payloads_kept):
        self.key = key
        self.name = None
        self.name_size = None
        self.first_seen = first_seen
        self.subscribers = set()
        self.publications = 0
        self.publication_bytes = 0
        self.forwards = 0
        self.publication_series = Series()
        self.byte_series = Series()
        self.forward_series = Series()
        self.tap_messages = 0
        self.tap_bytes = 0
        self.tap_message_series = Series()
        self.tap_byte_series = Series()
        self.payloads = collections.deque(maxlen=payloads_kept)


class Client:
    __slots__ = ("id", "since", "subscriptions", "publications")

    def __init__(self, client_id, since):
        self.id = client_id
        self.since = since
        self.subscriptions = set()
        self.publications = 0


def payload_views(payload, size):
    """How the page shows a payload: as JSON when it parses, as text when it
    is UTF-8 without control characters (tab and line feed allowed), and
    always as hex."""
    view = {"size": size, "kept": len(payload), "hex": payload.hex(), "text": None, "json": None}
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        return view
    if size == len(payload):
        try:
            view["json"] = json.dumps(json.loads(text), indent=2, ensure_ascii=False)
        except (ValueError, RecursionError):
            pass
    if all(c in "\t\n" or (ord(c) >= 0x20 and not 0x7F <= ord(c) < 0xA0) for c in text):
        view["text"] = text
    return view


class BusModel:
    def __init__(self, *, max_topics=10000, warnings_kept=100, payloads_kept=5, clock=time.time):
        self.lock = threading.Lock()
        self.max_topics = max_topics
        self.payloads_kept = payloads_kept
        self._clock = clock
        self.log_clock = LogClock(clock)
        self.started = clock()
        # Bumped on every change, so that pushes go out only when there is news.
        self.version = 0
        # Bumped at every server start: the tap starts again with it.
        self.generation = 0

        self.server_up = None
        self.port = None
        self.server_started = None
        self.server_stopped = None
        self.starts_seen = 0

        self.clients = {}
        self.topics = {}
        self.topics_untracked = 0
        self.highest_key = 0
        self.publications = 0
        self.forwards = 0
        self.publication_series = Series()
        self.forward_series = Series()
        self.tap_message_series = Series()

        self.warnings = collections.deque(maxlen=warnings_kept)
        self.warning_counts = collections.Counter()

        self.log_source = None
        self.log_state = "starting"
        self.log_detail = None
        self.lines = 0
        self.other_lines = 0
        self.unrecognised = 0
        self.skipped = 0
        self.debug_seen = False
        self.last_line = None
        self.mode = "full"

        self.tap_enabled = False
        self.tap_address = None
        self.tap_connected = False
        self.tap_client = None
        self.tap_marker = None
        self.tap_error = None
        self.tap_publish = False

    # --- the log: called by the follower thread -------------------------

    def apply(self, event, now):
        """One event of the log; `now` is the console's clock when it was read."""
        kind = type(event)
        if kind is events.Forwarded:
            at = self.log_clock.unix(event.time, now)
            self.count_forwards(int(at), {event.key: 1})
            return
        if kind is events.MessageReceived:
            self.debug_seen = True
            if event.type == "publish":
                at = self.log_clock.unix(event.time, now)
                self.count_publications(int(at), {(event.client, event.key): (1, event.size)})
            return
        self.version += 1
        if kind is events.Other:
            self.other_lines += 1
            return
        if kind is events.Unrecognised:
            self.unrecognised += 1
            return
        at = self.log_clock.unix(event.time, now) if event.time is not None else now
        if kind is events.ClientConnected:
            self.clients[event.client] = Client(event.client, at)
        elif kind is events.ClientDisconnected:
            self._remove_client(event.client)
        elif kind is events.Subscribed:
            if event.key == self.tap_marker:
                self.tap_client = event.client
                return
            client = self._client(event.client, at)
            client.subscriptions.add(event.key)
            topic = self._topic(event.key, at)
            if topic is not None:
                topic.subscribers.add(event.client)
        elif kind is events.Unsubscribed:
            if event.key == self.tap_marker:
                return
            client = self._client(event.client, at)
            client.subscriptions.discard(event.key)
            topic = self.topics.get(event.key)
            if topic is not None:
                topic.subscribers.discard(event.client)
        elif kind is events.TopicRegistered:
            self.highest_key = max(self.highest_key, event.key)
            topic = self._topic(event.key, at)
            if topic is not None and topic.name is None:
                topic.name = event.name[:NAME_KEPT]
                topic.name_size = len(event.name)
        elif kind is events.ServerWarning:
            self.warning_counts[event.kind] += 1
            self.warnings.append((at, event.kind, event.client, event.text[:WARNING_TEXT_KEPT]))
        elif kind is events.ServerStarted:
            self._restart(at, event.port)
        elif kind is events.ServerStopped:
            self.server_up = False
            self.server_stopped = at
            for client_id in list(self.clients):
                self._remove_client(client_id)
            # The tap's connection went with the server, whether or not the
            # tap has noticed yet.
            self.tap_connected = False

    def count_publications(self, second, counts):
        """Publications seen in Debug lines: {(client, key): (count, bytes)}."""
        self.debug_seen = True
        self.version += 1
        for (client_id, key), (count, size) in counts.items():
            self.publications += count
            self.publication_series.add(second, count)
            client = self.clients.get(client_id)
            if client is not None:
                client.publications += count
            topic = self._topic(key, second)
            if topic is not None:
                topic.publications += count
                topic.publication_bytes += size
                topic.publication_series.add(second, count)
                topic.byte_series.add(second, size)

    def count_forwards(self, second, counts):
        """Deliveries seen in Debug lines: {key: count}."""
        self.debug_seen = True
        self.version += 1
        for key, count in counts.items():
            self.forwards += count
            self.forward_series.add(second, count)
            topic = self._topic(key, second)
            if topic is not None:
                topic.forwards += count
                topic.forward_series.add(second, count)

    def note_lines(self, lines, skipped, mode, now):
        self.lines += lines
        self.skipped += skipped
        if lines:
            self.last_line = now
        if mode != self.mode:
            self.mode = mode
            self.version += 1

    def set_log_state(self, state, detail=None):
        """following, waiting (for a file that is not there) or ended."""
        self.log_state = state
        self.log_detail = detail
        self.version += 1

    # --- the tap: called by its thread ----------------------------------

    def tap_delivery(self, key, payload, now):
        topic = self._topic(key, now)
        second = int(now)
        self.tap_message_series.add(second)
        if topic is None:
            return
        topic.tap_messages += 1
        topic.tap_bytes += len(payload)
        topic.tap_message_series.add(second)
        topic.tap_byte_series.add(second, len(payload))
        topic.payloads.append((now, len(payload), bytes(payload[:PAYLOAD_KEPT])))
        self.version += 1

    def set_tap(self, **fields):
        for name, value in fields.items():
            setattr(self, "tap_" + name, value)
        self.version += 1

    def registered_keys(self):
        """Keys of the topics the server has named, in order."""
        return sorted(key for key, topic in self.topics.items() if topic.name is not None)

    # --- reading: called by the web server -------------------------------

    def state(self, topic_limit=None):
        """The whole model as JSON-ready data (see docs/console.md); with a
        limit, only the first `topic_limit` topics by key are listed."""
        now = self._clock()
        keys = sorted(self.topics)
        listed = keys if topic_limit is None else keys[:topic_limit]
        return {
            "console": {"started": self.started, "now": now},
            "server": {
                "up": self.server_up,
                "port": self.port,
                "started": self.server_started,
                "stopped": self.server_stopped,
                "restarts": max(0, self.starts_seen - 1),
            },
            "log": {
                "source": self.log_source,
                "state": self.log_state,
                "detail": self.log_detail,
                "lines": self.lines,
                "other_lines": self.other_lines,
                "unrecognised": self.unrecognised,
                "skipped": self.skipped,
                "mode": self.mode,
                "debug": self.debug_seen,
                "last_line": self.last_line,
            },
            "totals": {
                "clients": len(self.clients),
                "topics_registered": self.highest_key,
                "subscriptions": sum(len(c.subscriptions) for c in self.clients.values()),
                "publications": self.publications,
                "forwards": self.forwards,
                "publications_per_s": self.publication_series.per_second(now),
                "forwards_per_s": self.forward_series.per_second(now),
                "tap_messages_per_s": self.tap_message_series.per_second(now),
            },
            "series": {
                "seconds": SERIES_SECONDS // 2,
                "end": int(now),
                "publications": self.publication_series.last(now, SERIES_SECONDS // 2),
                "forwards": self.forward_series.last(now, SERIES_SECONDS // 2),
                "tap_messages": self.tap_message_series.last(now, SERIES_SECONDS // 2),
            },
            "clients": [self._client_state(c) for _, c in sorted(self.clients.items())],
            "topics": [self._topic_state(self.topics[key], now) for key in listed],
            "topics_unlisted": len(keys) - len(listed),
            "topics_untracked": self.topics_untracked,
            "warnings": {
                "recent": [
                    {"time": at, "kind": kind, "client": client, "text": text}
                    for at, kind, client, text in reversed(self.warnings)
                ],
                "counts": dict(self.warning_counts),
            },
            "tap": {
                "enabled": self.tap_enabled,
                "address": self.tap_address,
                "connected": self.tap_connected,
                "client": self.tap_client,
                "error": self.tap_error,
                "publish": self.tap_publish,
            },
        }

    def topic_detail(self, key):
        """One topic with its per-second series and recent payloads, or None."""
        topic = self.topics.get(key)
        if topic is None:
            return None
        now = self._clock()
        seconds = SERIES_SECONDS // 2
        detail = self._topic_state(topic, now)
        detail["series"] = {
            "seconds": seconds,
            "end": int(now),
            "publications": topic.publication_series.last(now, seconds),
            "forwards": topic.forward_series.last(now, seconds),
            "bytes": topic.byte_series.last(now, seconds),
            "tap_messages": topic.tap_message_series.last(now, seconds),
            "tap_bytes": topic.tap_byte_series.last(now, seconds),
        }
        detail["payloads"] = [
            dict(payload_views(payload, size), time=at) for at, size, payload in reversed(topic.payloads)
        ]
        return detail

    # --- inside ----------------------------------------------------------

    def _restart(self, at, port):
        """A start line: whatever was known belongs to the server before."""
        self.starts_seen += 1
        self.generation += 1
        self.server_up = True
        self.port = port
        self.server_started = at
        self.server_stopped = None
        self.clients.clear()
        self.topics.clear()
        self.topics_untracked = 0
        self.highest_key = 0
        self.tap_client = None

    def _remove_client(self, client_id):
        client = self.clients.pop(client_id, None)
        if client is None:
            return
        for key in client.subscriptions:
            topic = self.topics.get(key)
            if topic is not None:
                topic.subscribers.discard(client_id)
        if client_id == self.tap_client:
            self.tap_client = None

    def _client(self, client_id, at):
        """A client the log names; one whose connect line came before the
        console started is taken as connected since it was first named."""
        client = self.clients.get(client_id)
        if client is None:
            client = self.clients[client_id] = Client(client_id, at)
        return client

    def _topic(self, key, at):
        topic = self.topics.get(key)
        if topic is None:
            if len(self.topics) >= self.max_topics:
                self.topics_untracked += 1
                return None
            topic = self.topics[key] = Topic(key, at, self.payloads_kept)
        return topic

    def _client_state(self, client):
        return {
            "id": client.id,
            "since": client.since,
            "subscriptions": sorted(client.subscriptions),
            "publications": client.publications,
            "tap": client.id == self.tap_client,
        }

    def _topic_state(self, topic, now):
        name = topic.name
        return {
            "key": topic.key,
            "name": None if name is None else display_name(name),
            "name_hex": None if name is None else name.hex(),
            "name_size": topic.name_size,
            "first_seen": topic.first_seen,
            "subscribers": sorted(topic.subscribers),
            "publications": topic.publications,
            "publication_bytes": topic.publication_bytes,
            "forwards": topic.forwards,
            "publications_per_s": topic.publication_series.per_second(now),
            "bytes_per_s": topic.byte_series.per_second(now),
            "forwards_per_s": topic.forward_series.per_second(now),
            "tap_messages": topic.tap_messages,
            "tap_bytes": topic.tap_bytes,
            "tap_messages_per_s": topic.tap_message_series.per_second(now),
            "tap_bytes_per_s": topic.tap_byte_series.per_second(now),
        }
