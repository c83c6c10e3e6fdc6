"""From the feed's chunks of log text to the model, in a thread of its own,
so that reading never waits for parsing.

A chunk is read one of three ways, chosen for each chunk:
- full: every line through the parser (a quiet log, or a trickle of Debug
  lines);
- counting: the lines that change state (every line but Debug ones) through
  the parser; Debug lines only counted per topic, by patterns run over the
  whole chunk (publications, their bytes and forwards stay exact);
- shedding: as counting, but Debug lines are not looked at, only counted
  as skipped. Chosen when the follower has used more than its share of a
  core in the last second, or when more than SHED_BACKLOG bytes wait: the
  server at full speed at Debug writes faster than Python reads lines.
State lines (connects, topics, subscriptions, warnings, starts) are read
in every mode, so the model's state is exact whatever is skipped."""

import collections
import re
import threading
import time

from .log_parser import LogParser, payload_size

# A chunk is parsed line by line when it holds at most this many Debug
# lines and no more than FULL_DEBUG_RATE came in the current second.
FULL_DEBUG_LINES = 64
FULL_DEBUG_RATE = 2000
# Share of one core the follower may use before it sheds Debug lines.
CPU_SHARE = 0.2
# Bytes waiting beyond which Debug lines are shed whatever the CPU used.
SHED_BACKLOG = 32 << 20
# Bytes waiting beyond which the feed sheds Debug lines itself, before
# queueing: memory stays bounded even when the follower gets no CPU at all.
QUEUE_LIMIT = 256 << 20
# Chunks waiting one after another are taken as one, up to this size: a
# chunk costs the same overhead whatever its size.
MERGE_LIMIT = 4 << 20

_DEBUG = b" LOG_DEBUG "
_NOT_DEBUG = re.compile(rb"^(?!\d\d:\d\d:\d\d\.\d{9} \[\d+\] \S+ +LOG_DEBUG ).+$", re.M)
_FORWARD_KEY = re.compile(rb"Forwarded message from client \d+ to client \d+ for topic key (\d+)")
_PUBLISH = re.compile(
    rb"Received message from client (\d+): Message \{ Header \{ version: \w+, origin: \w+, type: publish, "
    rb"topic_key: (\d+) \}, Payload \{ "
)
_START = b"Server started on port "
_TIME = re.compile(rb"(\d\d):(\d\d):(\d\d)\.(\d{9}) \[")


class Thinned:
    """A chunk whose Debug lines were dropped before queueing: its other
    lines, and how many Debug lines it held."""

    __slots__ = ("text", "skipped", "lines")

    def __init__(self, text, skipped, lines):
        self.text = text
        self.skipped = skipped
        self.lines = lines


class StateChange:
    """The feed's own news (following, waiting, ended), in order with its text."""

    __slots__ = ("state", "detail")

    def __init__(self, state, detail=None):
        self.state = state
        self.detail = detail


def line_count(chunk):
    return chunk.count(b"\n") + (0 if chunk.endswith(b"\n") else 1)


def thin(chunk):
    """The chunk without its Debug lines."""
    debug = chunk.count(_DEBUG)
    lines = line_count(chunk)
    kept = b"\n".join(_NOT_DEBUG.findall(chunk)) if lines > debug else b""
    return Thinned(kept, debug, lines)


class ChunkQueue:
    """Chunks of whole lines (or pieces of one over-long line) from a feed
    to the follower. Putting never waits."""

    def __init__(self):
        self._items = collections.deque()
        self._bytes = 0
        self._changed = threading.Condition()

    @property
    def backlog(self):
        return self._bytes

    def put(self, chunk):
        with self._changed:
            if self._bytes > QUEUE_LIMIT:
                chunk = thin(chunk)
                self._bytes += len(chunk.text)
            else:
                self._bytes += len(chunk)
            self._items.append(chunk)
            self._changed.notify()

    def put_state(self, state, detail=None):
        with self._changed:
            self._items.append(StateChange(state, detail))
            self._changed.notify()

    def get(self, timeout):
        """The next item, or None after `timeout` seconds without one."""
        with self._changed:
            if not self._items:
                self._changed.wait(timeout)
                if not self._items:
                    return None
            item = self._items.popleft()
            if type(item) is Thinned:
                self._bytes -= len(item.text)
            elif type(item) is bytes:
                parts = [item]
                size = len(item)
                items = self._items
                while items and type(items[0]) is bytes and size + len(items[0]) <= MERGE_LIMIT:
                    parts.append(items.popleft())
                    size += len(parts[-1])
                self._bytes -= size
                if len(parts) > 1:
                    item = b"".join(parts)
            return item


class Follower(threading.Thread):
    """Takes the queue's chunks into the model until stopped."""

    def __init__(self, queue, model, clock=time.time):
        super().__init__(name="log follower", daemon=True)
        self.queue = queue
        self.model = model
        self.parser = LogParser()
        self._clock = clock
        self._stopping = False
        self.full_debug_lines = FULL_DEBUG_LINES
        self.full_debug_rate = FULL_DEBUG_RATE
        self.cpu_share = CPU_SHARE
        self.shed_backlog = SHED_BACKLOG
        # CPU seconds used, and Debug lines seen, in the current second of
        # the wall clock.
        self._window = 0
        self._window_cpu = 0.0
        self._window_debug = 0
        self.idle = threading.Event()

    def stop(self):
        self._stopping = True

    def run(self):
        while not self._stopping:
            item = self.queue.get(0.2)
            if item is None:
                self.idle.set()
                continue
            self.idle.clear()
            self.take(item)

    def take(self, item):
        """One item of the queue: a chunk, a thinned chunk or a state change."""
        now = self._clock()
        started = time.thread_time()
        if type(item) is StateChange:
            events = self.parser.finish() if item.state == "ended" else []
            with self.model.lock:
                for event in events:
                    self.model.apply(event, now)
                self.model.set_log_state(item.state, item.detail)
            return
        if type(item) is Thinned:
            self._state_lines(item.text, now)
            with self.model.lock:
                self.model.note_lines(item.lines, item.skipped, "shedding", now)
        else:
            debug, lines = item.count(_DEBUG), line_count(item)
            if lines == debug:
                # Debug lines only, the usual chunk at full speed: no start
                # line to cut at, no state line to look for.
                self._take_segment(item, now, debug, lines)
            else:
                for segment in _segments(item):
                    self._take_segment(segment, now, segment.count(_DEBUG), line_count(segment))
        self._charge(time.thread_time() - started, now)

    def _take_segment(self, chunk, now, debug, lines):
        self._new_window(now)
        self._window_debug += debug
        if debug <= self.full_debug_lines and self._window_debug <= self.full_debug_rate:
            self._full(chunk, now)
            mode, skipped = "full", 0
        elif self._over_budget(now) or self.queue.backlog > self.shed_backlog:
            if lines > debug:
                self._state_lines(b"\n".join(_NOT_DEBUG.findall(chunk)), now)
            mode, skipped = "shedding", debug
        else:
            if lines > debug:
                self._state_lines(b"\n".join(_NOT_DEBUG.findall(chunk)), now)
            self._count_debug(chunk, now)
            mode, skipped = "counting", 0
        with self.model.lock:
            self.model.note_lines(lines, skipped, mode, now)

    def _full(self, chunk, now):
        text = chunk.decode("latin-1")
        if text.endswith("\n"):
            text = text[:-1]
        parser = self.parser
        model = self.model
        with model.lock:
            for line in text.split("\n"):
                for event in parser.feed(line):
                    model.apply(event, now)

    def _state_lines(self, text, now):
        if not text:
            return
        self._full(text, now)

    def _count_debug(self, chunk, now):
        second = int(self._last_time(chunk, now))
        forwards = collections.Counter(_FORWARD_KEY.findall(chunk))
        publications = {}
        for m in _PUBLISH.finditer(chunk):
            end = chunk.find(b"\n", m.end())
            if end < 0:
                end = len(chunk)
            key = (int(m.group(1)), int(m.group(2)))
            count, size = publications.get(key, (0, 0))
            publications[key] = (count + 1, size + payload_size(max(0, end - m.end() - 4)))
        with self.model.lock:
            if publications:
                self.model.count_publications(second, publications)
            if forwards:
                self.model.count_forwards(second, {int(k): n for k, n in forwards.items()})

    def _last_time(self, chunk, now):
        """The Unix time of the chunk's last line, or now."""
        start = chunk.rfind(b"\n", 0, len(chunk) - 1) + 1
        m = _TIME.match(chunk, start)
        if m is None:
            return now
        h, mi, s, ns = (int(g) for g in m.groups())
        with self.model.lock:
            return self.model.log_clock.unix(((h * 60 + mi) * 60 + s) * 1_000_000_000 + ns, now)

    def _over_budget(self, now):
        return int(now) == self._window and self._window_cpu > self.cpu_share

    def _new_window(self, now):
        second = int(now)
        if second != self._window:
            self._window = second
            self._window_cpu = 0.0
            self._window_debug = 0

    def _charge(self, cpu, now):
        self._new_window(now)
        self._window_cpu += cpu


def _segments(chunk):
    """The chunk cut before every start line of the server, so that what
    came before a restart is counted before the reset."""
    at = chunk.find(_START)
    if at < 0:
        return (chunk,)
    pieces = []
    start = 0
    while at >= 0:
        line_start = chunk.rfind(b"\n", 0, at) + 1
        if line_start > start:
            pieces.append(chunk[start:line_start])
            start = line_start
        at = chunk.find(_START, at + len(_START))
    pieces.append(chunk[start:])
    return pieces
