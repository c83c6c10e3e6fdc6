"""korvane-console as a child process for the tests, on a loopback port the
system chooses, and korvane-server piped into it; bounded waits for what
its API shows."""

import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

from bus import WAIT
from server_process import free_udp_port, server_binary


class ConsoleProcess:
    """A running korvane-console. `args` are its options besides --listen
    (127.0.0.1, port 0, unless `listen` says otherwise)."""

    def __init__(self, args, stdin=subprocess.DEVNULL, token=None, listen="127.0.0.1:0", env=None):
        self.token = token
        self._err = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "korvane_console", *args, "--listen", listen],
            stdin=stdin,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=env,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.url = None
        if not self.wait_for(lambda: self._serving() is not None or self.process.poll() is not None):
            self.kill()
            raise RuntimeError(f"korvane-console did not start serving; its standard error:\n{self.err_tail()}")
        self.url = self._serving()
        if self.url is None:
            self.process.wait()
            self._reader.join(WAIT)
            raise RuntimeError(f"korvane-console ended with status {self.process.returncode}: {self.err()}")
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port

    def _read(self):
        for line in self.process.stderr:
            with self._changed:
                self._err.append(line.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def _serving(self):
        for line in self._err:
            if line.startswith("korvane-console: serving "):
                return line.split()[2].rstrip(",")
        return None

    def wait_for(self, condition, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(min(left, 0.1))
        return True

    def err(self):
        with self._changed:
            return "\n".join(self._err)

    def err_tail(self, lines=20):
        """The last lines the console wrote on standard error, for a failure's
        message."""
        with self._changed:
            return "\n".join(self._err[-lines:])

    def request(self, method, path, headers=None, body=None, token=True):
        """(status, headers, body) of one request; the console's token is
        sent unless `token` is False."""
        headers = dict(headers or {})
        if token and self.token is not None:
            headers.setdefault("Authorization", f"Bearer {self.token}")
        connection = http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            # A WebSocket's 101 is followed by frames, not a body.
            body = b"" if response.status == 101 else response.read()
            return response.status, response.headers, body
        finally:
            connection.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        assert status == 200, f"GET {path}: {status} {body!r}"
        return json.loads(body)

    def state(self):
        return self.get_json("/api/state")

    def metrics(self):
        """{(name, ((label, value), ...)): value} of /metrics."""
        status, headers, body = self.request("GET", "/metrics")
        assert status == 200, f"GET /metrics: {status} {body!r}"
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
        samples = {}
        for family in text_string_to_metric_families(body.decode()):
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        return samples

    def wait_for_state(self, condition, timeout=WAIT):
        """The state once condition(state) holds; fails with the last state
        seen when `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if condition(state):
                return state
            assert time.monotonic() < deadline, (
                f"the console's state never got there: {json.dumps(state)[:3000]}\n"
                f"its last lines on standard error:\n{self.err_tail()}"
            )
            time.sleep(0.02)

    def stop(self, timeout=WAIT):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._reader.join(WAIT)
        self.process.stderr.close()


def server_env(port, level):
    env = dict(os.environ, KORVANE_PORT=str(port))
    if level is not None:
        env["QUILL_LOG_LEVEL"] = level
    return env


class PipedBus:
    """`korvane-server 2>&1 | korvane-console --log -`: a server on a free
    loopback port with its log piped into a console. Another program may
    take the port first; the server then ends at once and another port is
    tried."""

    def __init__(self, level="debug", console_args=(), attempts=5):
        for _ in range(attempts):
            self.port = free_udp_port()
            self.server = subprocess.Popen(
                [server_binary()],
                env=server_env(self.port, level),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            self.console = ConsoleProcess(["--log", "-", *console_args], stdin=self.server.stdout)
            self.server.stdout.close()
            state = self.console.wait_for_state(lambda s: s["server"]["up"] or s["log"]["state"] == "ended")
            if state["server"]["up"]:
                return
            self.close()
        raise RuntimeError("korvane-server did not start under the console")

    def stop_server(self):
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGINT)
            try:
                self.server.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def close(self):
        self.stop_server()
        self.console.stop()
