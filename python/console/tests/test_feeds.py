"""The feeds on real files and pipes: whole lines only, however the writes
fall; a file followed across rotation, truncation and absence."""

import os
import time

from korvane_console import feeds
from korvane_console.feeds import FileFeed, LineCutter, StreamFeed
from korvane_console.follower import ChunkQueue, StateChange
from bus import WAIT


class Collector:
    """What a feed put in its queue: the text and the state changes."""

    def __init__(self, queue):
        self.queue = queue
        self.text = b""
        self.chunks = []
        self.states = []

    def until(self, condition):
        deadline = time.monotonic() + WAIT
        while not condition(self):
            left = deadline - time.monotonic()
            assert left > 0, f"gave up waiting; got {self.text!r} and {self.states}"
            item = self.queue.get(min(left, 0.1))
            if type(item) is StateChange:
                self.states.append((item.state, item.detail))
            elif item is not None:
                self.chunks.append(item)
                self.text += item
        return self

    def lines(self):
        return self.text.decode().splitlines()


def test_a_pipe_gives_whole_lines_however_the_writes_fall():
    read_end, write_end = os.pipe()
    queue = ChunkQueue()
    feed = StreamFeed(queue, read_end)
    feed.start()
    got = Collector(queue)
    os.write(write_end, b"first li")
    os.write(write_end, b"ne\nsecond line\nthi")
    got.until(lambda g: g.lines() == ["first line", "second line"])
    os.write(write_end, b"rd line")
    os.close(write_end)
    got.until(lambda g: ("ended", "end of standard input") in g.states)
    assert got.lines() == ["first line", "second line", "third line"]
    assert all(chunk.endswith(b"\n") for chunk in got.chunks[:-1])
    feed.join(WAIT)
    os.close(read_end)


class Handed(list):
    """What a LineCutter hands on, piece by piece."""

    put = list.append


def test_an_over_long_line_is_handed_on_in_pieces(monkeypatch):
    monkeypatch.setattr(feeds, "LONG_LINE", 10)
    handed = Handed()
    cutter = LineCutter(handed)
    for piece in (b"0123456", b"789abcdef", b"ghij\nnext"):
        cutter.take(piece)
    cutter.finish()
    assert handed == [b"0123456789abcdef", b"ghij\n", b"next"]


def test_chunks_waiting_together_are_taken_as_one():
    queue = ChunkQueue()
    for chunk in (b"a\n", b"b\n", b"long li"):
        queue.put(chunk)
    queue.put_state("ended")
    queue.put(b"ne\n")
    assert queue.get(0) == b"a\nb\nlong li"
    assert type(queue.get(0)) is StateChange
    assert queue.get(0) == b"ne\n"
    assert queue.backlog == 0


def test_a_file_is_followed_across_rotation_truncation_and_absence(tmp_path):
    path = tmp_path / "korvane.log"
    path.write_text("old 1\n")
    queue = ChunkQueue()
    feed = FileFeed(queue, str(path))
    feed.start()
    got = Collector(queue)
    try:
        got.until(lambda g: g.lines() == ["old 1"])
        with open(path, "a") as f:
            f.write("old 2\n")
        got.until(lambda g: g.lines()[-1:] == ["old 2"])

        # Rotation: the name moves on to a new file; what the old file got
        # before the move is read first.
        with open(path, "a") as f:
            f.write("old 3\n")
        os.rename(path, tmp_path / "korvane.log.1")
        got.until(lambda g: ("waiting", f"{path} does not exist (yet)") in g.states)
        path.write_text("new 1\n")
        got.until(lambda g: g.lines()[-1:] == ["new 1"])

        # copytruncate: the file is cut to nothing and written again.
        with open(path, "r+") as f:
            f.truncate(0)
        cut = ("following", f"file {path}, again from its start: it was cut short")
        got.until(lambda g: cut in g.states)
        with open(path, "a") as f:
            f.write("after truncation\n")
        got.until(lambda g: g.lines()[-1:] == ["after truncation"])
        assert got.lines() == ["old 1", "old 2", "old 3", "new 1", "after truncation"]
    finally:
        feed.stop()
        feed.join(WAIT)
