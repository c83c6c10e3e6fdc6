"""korvane-server as a child process for the Python tests: started on a
free loopback port, its standard output read as it comes, bounded waits for
its lines, stopped at the end."""

import os
import signal
import socket
import subprocess
import threading
import time


def server_binary():
    """The built korvane-server, which ctest names in KORVANE_SERVER."""
    path = os.environ.get("KORVANE_SERVER")
    if not path:
        raise RuntimeError("KORVANE_SERVER is not set: run these tests through ctest, or set it to a korvane-server")
    return path


def free_udp_port():
    """A UDP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ServerProcess:
    """A running korvane-server. Another program may take the chosen port
    between the probe and the server's start; the server then exits at
    once, and the next free port is tried."""

    def __init__(self, attempts=5, start_timeout=20.0, port=None):
        """`port`: that port only (to restart a server where it was)."""
        for _ in range(attempts if port is None else 1):
            self.port = free_udp_port() if port is None else port
            self._start()
            if self.wait_for_line("Server started on port", start_timeout):
                return
            self.kill()
        raise RuntimeError(f"korvane-server did not start; its standard error: {self.err()}")

    def _start(self):
        self._lines = []
        self._err = []
        self._changed = threading.Condition()
        env = dict(os.environ, KORVANE_PORT=str(self.port))
        self.process = subprocess.Popen(
            [server_binary()], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self._lines), daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, self._err), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._changed:
                lines.append(line.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for_line(self, text, timeout):
        """True once standard output holds a line containing `text`; False
        when `timeout` seconds pass or the server ends first."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                if any(text in line for line in self._lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return False
                self._changed.wait(min(left, 0.1))

    def err(self):
        with self._changed:
            return "\n".join(self._err)

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self, timeout=10.0):
        """SIGINT, the orderly way out; SIGKILL when that takes too long."""
        if self.process.poll() is None:
            self.resume()
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def kill(self):
        """Ends the server at once, as a crash would: its clients are not told."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for reader in self._readers:
            reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
