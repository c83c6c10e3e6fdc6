"""Where the log comes from: standard input, a file followed across
rotation, or a unit's journal. Each feed reads in a thread of its own, in
large chunks, and only reads: the chunks go to a ChunkQueue (follower.py)
whose put never waits, so a writer at the other end of a pipe never waits
for the console."""

import errno
import fcntl
import os
import subprocess
import tempfile
import threading
import time

# Bytes asked for by one read, and the pipe buffer asked for: a server
# logging at Debug writes tens of MB a second, and a large pipe rides out
# a moment in which the reader does not run.
READ_SIZE = 1 << 20
PIPE_SIZE = 1 << 20
# A line longer than this is handed on in pieces (the parser joins them).
LONG_LINE = 4 << 20
# After a read that found little, the next waits this long, so that a
# steady stream is taken in a few large reads rather than in one small
# read per write of the server; only with a pipe of at least ROOMY_PIPE,
# which then holds what a server at tens of MB/s writes meanwhile.
GATHER_PAUSE = 0.005
SMALL_READ = 64 << 10
ROOMY_PIPE = 512 << 10
# How often a followed file is looked at again once its end is reached.
FILE_POLL = 0.2


class LineCutter:
    """Hands on whole lines only; the rest waits for the next read."""

    def __init__(self, queue):
        self.queue = queue
        self.rest = b""

    def take(self, data):
        if self.rest:
            data = self.rest + data
            self.rest = b""
        end = data.rfind(b"\n") + 1
        if end == 0:
            if len(data) > LONG_LINE:
                self.queue.put(data)
            else:
                self.rest = data
            return
        self.queue.put(data[:end] if end < len(data) else data)
        self.rest = data[end:]

    def finish(self):
        """At the end of the input (or of a file): a last line without its
        line feed is still a line."""
        if self.rest:
            self.queue.put(self.rest)
            self.rest = b""


def grow_pipe(fd):
    """Asks for a larger pipe buffer and says whether the pipe is now at
    least ROOMY_PIPE; a file, a terminal or a refusal leaves things as they
    are."""
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    except OSError:
        pass
    try:
        return fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ) >= ROOMY_PIPE
    except OSError:
        return False


def read_until_end(fd, cutter):
    """Reads the pipe or stream to its end, handing whole lines on; raises
    OSError as os.read does."""
    roomy = grow_pipe(fd)
    while True:
        data = os.read(fd, READ_SIZE)
        if not data:
            return
        cutter.take(data)
        if roomy and len(data) < SMALL_READ:
            time.sleep(GATHER_PAUSE)


class Feed(threading.Thread):
    """What every feed has: the queue it fills, a description, a stop."""

    description = ""

    def __init__(self, queue):
        super().__init__(name="log feed", daemon=True)
        self.queue = queue
        self.cutter = LineCutter(queue)
        self._stop_event = threading.Event()

    def stop(self):
        self._stop_event.set()


class StreamFeed(Feed):
    """Standard input, or any file descriptor that reaches its end once."""

    description = "standard input"

    def __init__(self, queue, fd=0):
        super().__init__(queue)
        self.fd = fd

    def run(self):
        self.queue.put_state("following", self.description)
        detail = "end of " + self.description
        try:
            read_until_end(self.fd, self.cutter)
        except OSError as e:
            detail = f"cannot read {self.description}: {e.strerror}"
        self.cutter.finish()
        self.queue.put_state("ended", detail)


class FileFeed(Feed):
    """A file from its start, then what is added, as `tail -F` does: when
    the name comes to mean another file (rotation) the old one is read to
    its end and the new one from its start; a file cut short (copytruncate)
    is read again from its start; a missing file is waited for."""

    def __init__(self, queue, path):
        super().__init__(queue)
        self.path = path
        self.description = f"file {path}"

    def run(self):
        fd = None
        waiting_for = None
        try:
            while not self._stop_event.is_set():
                if fd is None:
                    fd, problem = self._open()
                    if fd is None:
                        if problem != waiting_for:
                            self.queue.put_state("waiting", problem)
                            waiting_for = problem
                        self._stop_event.wait(FILE_POLL)
                        continue
                    waiting_for = None
                    self.queue.put_state("following", self.description)
                data = os.read(fd, READ_SIZE)
                if data:
                    self.cutter.take(data)
                    continue
                if self._replaced(fd):
                    self.cutter.finish()
                    os.close(fd)
                    fd = None
                    continue
                if self._cut_short(fd):
                    self.cutter.finish()
                    os.lseek(fd, 0, os.SEEK_SET)
                    self.queue.put_state("following", f"{self.description}, again from its start: it was cut short")
                    continue
                self._stop_event.wait(FILE_POLL)
        except OSError as e:
            self.queue.put_state("ended", f"cannot read {self.path}: {e.strerror}")
        finally:
            if fd is not None:
                os.close(fd)

    def _open(self):
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            if e.errno == errno.ENOENT:
                return None, f"{self.path} does not exist (yet)"
            return None, f"cannot open {self.path}: {e.strerror}"
        return fd, None

    def _replaced(self, fd):
        try:
            named = os.stat(self.path)
        except OSError:
            return True
        held = os.fstat(fd)
        return (named.st_dev, named.st_ino) != (held.st_dev, held.st_ino)

    @staticmethod
    def _cut_short(fd):
        return os.fstat(fd).st_size < os.lseek(fd, 0, os.SEEK_CUR)


class JournalFeed(Feed):
    """The systemd journal of one unit, from its entries of this boot on,
    through `journalctl --follow`. journald cuts lines longer than its
    LineMax into several entries; the parser joins them."""

    def __init__(self, queue, unit, journalctl="journalctl"):
        super().__init__(queue)
        self.unit = unit
        self.description = f"journal of {unit}"
        self.command = [
            journalctl, "--unit", unit, "--follow", "--boot", "--lines", "all",
            "--output", "cat", "--all", "--no-pager", "--quiet",
        ]  # fmt: skip
        self.process = None

    def run(self):
        # Its complaints go to a file: a pipe nobody reads while it runs
        # could fill and stop it.
        errors = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        except OSError as e:
            errors.close()
            self.queue.put_state("ended", f"cannot run {self.command[0]}: {e.strerror}")
            return
        self.queue.put_state("following", self.description)
        try:
            read_until_end(self.process.stdout.fileno(), self.cutter)
        except OSError:
            pass
        self.cutter.finish()
        status = self.process.wait()
        errors.seek(0)
        said = errors.read().decode("utf-8", "replace").strip().splitlines()
        errors.close()
        reason = said[-1] if said else f"journalctl ended with status {status}"
        self.queue.put_state("ended", reason)

    def stop(self):
        super().stop()
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
