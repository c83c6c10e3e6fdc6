"""What keeps the console's bus private: no address beyond loopback without
a token, the token on every request, the Host and Origin checks without
one, and a policy that runs the page's own scripts only."""

import subprocess
import sys
import urllib.parse

import pytest

from bus import WAIT
from console_process import ConsoleProcess

TOKEN = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "token"
    path.write_text(TOKEN + "\n")
    path.chmod(0o600)
    return path


def test_refusals_at_start(tmp_path, token_file):
    open_file = tmp_path / "open-token"
    open_file.write_text(TOKEN)
    open_file.chmod(0o644)
    # arguments | exit status | its one line on standard error
    cases = [
        (["--log", "-", "--listen", "0.0.0.0:6780"], 2,
         "korvane-console: --listen 0.0.0.0:6780 is not a loopback address: give --token-file, "
         "so that only holders of the token see the bus"),
        (["--log", "-", "--listen", "[::]:6780"], 2,
         "korvane-console: --listen [::]:6780 is not a loopback address: give --token-file, "
         "so that only holders of the token see the bus"),
        (["--log", "-", "--listen", "0.0.0.0:0", "--token-file", str(open_file)], 1,
         f"korvane-console: the token file {open_file} can be read or written by its group or others (mode 0644): "
         "make it readable by its owner only (chmod 600)"),
        (["--listen", "127.0.0.1:0"], 2,
         "korvane-console: give exactly one input: --log FILE, --log - or --journal UNIT"),
        (["--log", "-", "--topic", "news"], 2, "korvane-console: --topic and --allow-publish need --tap"),
    ]  # fmt: skip
    for args, status, line in cases:
        result = subprocess.run(
            [sys.executable, "-m", "korvane_console", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT
        )
        said = result.stderr.decode().splitlines()
        assert (result.returncode, said[0]) == (status, line), args


WEBSOCKET = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
             "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}  # fmt: skip


def test_every_request_needs_the_token(token_file):
    console = ConsoleProcess(["--log", "-", "--token-file", str(token_file)], token=TOKEN)
    try:
        bearer = {"Authorization": f"Bearer {TOKEN}"}
        # method | path | headers | status
        cases = [
            ("GET", "/api/state", {}, 401),
            ("GET", "/api/state", {"Authorization": f"Bearer {TOKEN[:-1]}x"}, 401),
            ("GET", "/api/state", {"Authorization": f"Basic {TOKEN}"}, 401),
            ("GET", "/api/state", bearer, 200),
            ("GET", "/metrics", {}, 401),
            ("GET", "/metrics", bearer, 200),
            ("GET", "/api/topics/1", {}, 401),
            ("GET", "/static/console.js", {}, 401),
            ("GET", "/uplot/uPlot.iife.min.js", {}, 401),
            ("GET", "/ws", WEBSOCKET, 401),
            ("GET", "/ws", {**WEBSOCKET, **bearer}, 101),
            ("GET", "/", {}, 303),
            ("GET", "/login", {}, 200),
            ("GET", "/static/login.css", {}, 200),
            ("GET", "/", {"Cookie": f"korvane_console_token={TOKEN}"}, 200),
            ("GET", "/", {"Cookie": "korvane_console_token=guess"}, 303),
        ]
        for method, path, headers, status in cases:
            got, response_headers, _ = console.request(method, path, headers, token=False)
            assert got == status, (method, path, headers)
            if status == 401:
                assert response_headers["WWW-Authenticate"] == "Bearer"

        # A browser logs in once and carries the token in a cookie the page
        # cannot read.
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, headers, _ = console.request("POST", "/login", form, urllib.parse.urlencode({"token": TOKEN}), token=False)
        assert (status, headers["Location"]) == (303, "/")
        cookie = headers["Set-Cookie"]
        assert cookie.startswith(f"korvane_console_token={TOKEN};")
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
        status, headers, _ = console.request("POST", "/login", form, urllib.parse.urlencode({"token": "nope"}), token=False)
        assert (status, headers["Location"], headers["Set-Cookie"]) == (303, "/login?failed", None)
    finally:
        console.stop()


def test_without_a_token_only_the_console_s_own_names_and_page_are_served():
    console = ConsoleProcess(["--log", "-"])
    try:
        here = f"127.0.0.1:{console.port}"
        # headers | status
        cases = [
            ({"Host": here}, 200),
            ({"Host": f"localhost:{console.port}"}, 200),
            ({"Host": f"attacker.example:{console.port}"}, 421),
            ({"Host": "127.0.0.1:1"}, 421),
        ]
        for headers, status in cases:
            assert console.request("GET", "/api/state", headers)[0] == status, headers
        assert console.request("GET", "/ws", {**WEBSOCKET, "Origin": "http://attacker.example"})[0] == 403
        assert console.request("GET", "/ws", {**WEBSOCKET, "Origin": f"http://{here}"})[0] == 101

        # Publishing is off unless asked for, and never from another site.
        assert console.request("POST", "/api/publish", {"Content-Type": "application/json"}, "{}")[0] == 403

        status, headers, _ = console.request("GET", "/")
        assert status == 200
        assert "script-src 'self'" in headers["Content-Security-Policy"]
        assert "'unsafe-inline'" not in headers["Content-Security-Policy"]
        assert headers["X-Content-Type-Options"] == "nosniff"
    finally:
        console.stop()
