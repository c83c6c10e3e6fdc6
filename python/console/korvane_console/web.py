"""The console's web server (aiohttp): the page and its files, the chart
library from Debian's node-uplot, /api/state, /api/topics/KEY, /metrics,
the WebSocket that pushes the state to the page, and, when allowed,
POST /api/publish.

Safety, on every request:
- with a token (--token-file), the request carries it, as
  `Authorization: Bearer TOKEN` or as the cookie that /login sets for a
  browser (only the login form and its stylesheet and icon are served
  without it); it is compared in constant time;
- without one (loopback only), the Host header must name the listening
  address, so that a web site whose name is made to point at 127.0.0.1
  cannot read the console from a browser;
- a WebSocket or a publish request must come from the console's own page
  (its Origin), and a publish request must be JSON, which a form of
  another site cannot send;
- every response carries a Content-Security-Policy that runs the page's
  own script files only: the page builds its DOM from text, never from
  markup, and nothing inline runs."""

import asyncio
import json
import time
from pathlib import Path

from aiohttp import WSMsgType, web

from . import metrics
from .token_file import token_matches

STATIC_DIR = Path(__file__).resolve().parent / "static"
UPLOT_DIR = Path("/usr/share/nodejs/uplot/dist")
UPLOT_FILES = {"uPlot.iife.min.js": "text/javascript", "uPlot.min.css": "text/css"}
STATIC_FILES = {
    "console.js": "text/javascript",
    "console.css": "text/css",
    "login.css": "text/css",
    "favicon.svg": "image/svg+xml",
}
COOKIE = "korvane_console_token"
# What a browser without the token may load: the login form and what it shows.
OPEN_PATHS = frozenset({"/login", "/static/login.css", "/static/favicon.svg"})
# Seconds between pushes while nothing changes (rates still move), and the
# shortest time between two pushes.
PUSH_EVERY = 1.0
PUSH_AT_MOST_EVERY = 0.2
# Topics listed in a push; /api/state lists them all.
PUSHED_TOPICS = 1000
# Largest publish request accepted, and largest message a page may send.
PUBLISH_BODY_LIMIT = 1 << 20
WS_MESSAGE_LIMIT = 4096

CSP = (
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"
)


class Console:
    """The web side of one console: its model, its settings and its routes."""

    def __init__(self, model, *, token=None, tap=None, listen_host="127.0.0.1", uplot_dir=UPLOT_DIR):
        self.model = model
        self.token = token
        self.tap = tap
        self.listen_host = listen_host
        self.listen_port = None  # known once listening
        self.uplot_dir = Path(uplot_dir)
        self.registry = metrics.make_registry(model)
        self._pushed = (None, None, None)  # version, second, text
        self.sockets = set()

    def app(self):
        app = web.Application(middlewares=[self._headers, self._guard], client_max_size=PUBLISH_BODY_LIMIT)
        app.router.add_get("/", self.page)
        app.router.add_get("/static/{name}", self.static)
        app.router.add_get("/uplot/{name}", self.uplot)
        app.router.add_get("/api/state", self.api_state)
        app.router.add_get("/api/topics/{key}", self.api_topic)
        app.router.add_post("/api/publish", self.api_publish)
        app.router.add_get("/metrics", self.metrics)
        app.router.add_get("/ws", self.websocket)
        if self.token is not None:
            app.router.add_get("/login", self.login_page)
            app.router.add_post("/login", self.login)
        app.on_shutdown.append(self._close_sockets)
        return app

    # --- every request ----------------------------------------------------

    @web.middleware
    async def _headers(self, request, handler):
        try:
            response = await handler(request)
        except web.HTTPException as e:
            response = e
        response.headers.setdefault("Content-Security-Policy", CSP)
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("Referrer-Policy", "no-referrer")
        response.headers.setdefault("Cache-Control", "no-store")
        if isinstance(response, web.HTTPException):
            raise response
        return response

    @web.middleware
    async def _guard(self, request, handler):
        if self.token is None:
            if not self._host_allowed(request.host):
                raise web.HTTPMisdirectedRequest(text="korvane-console: unknown host name\n")
        elif request.path not in OPEN_PATHS and not self._authorised(request):
            if request.method == "GET" and request.path == "/":
                raise web.HTTPSeeOther("/login")
            raise web.HTTPUnauthorized(
                text="korvane-console: a bearer token is required\n", headers={"WWW-Authenticate": "Bearer"}
            )
        return await handler(request)

    def _authorised(self, request):
        header = request.headers.get("Authorization", "")
        if header[:7].lower() == "bearer ":
            return token_matches(self.token, header[7:].strip())
        return token_matches(self.token, request.cookies.get(COOKIE))

    def _host_allowed(self, host):
        if host is None or self.listen_port is None:
            return False
        names = {self.listen_host, "localhost", "127.0.0.1", "[::1]"}
        if ":" in self.listen_host:
            names.add(f"[{self.listen_host}]")
        return host in {f"{name}:{self.listen_port}" for name in names}

    def _same_origin(self, request):
        origin = request.headers.get("Origin")
        return origin is None or origin == f"{request.scheme}://{request.host}"

    # --- the page ------------------------------------------------------------

    async def page(self, request):
        return web.FileResponse(STATIC_DIR / "index.html", headers={"Content-Type": "text/html; charset=utf-8"})

    async def static(self, request):
        name = request.match_info["name"]
        if name not in STATIC_FILES:
            raise web.HTTPNotFound()
        return web.FileResponse(STATIC_DIR / name, headers={"Content-Type": STATIC_FILES[name]})

    async def uplot(self, request):
        name = request.match_info["name"]
        path = self.uplot_dir / name
        if name not in UPLOT_FILES or not path.is_file():
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers={"Content-Type": UPLOT_FILES[name]})

    async def login_page(self, request):
        return web.FileResponse(STATIC_DIR / "login.html", headers={"Content-Type": "text/html; charset=utf-8"})

    async def login(self, request):
        if not self._same_origin(request):
            raise web.HTTPForbidden(text="korvane-console: a login from another site\n")
        form = await request.post()
        if not token_matches(self.token, form.get("token")):
            raise web.HTTPSeeOther("/login?failed")
        response = web.HTTPSeeOther("/")
        response.set_cookie(COOKIE, self.token, httponly=True, samesite="Strict", path="/",
                            secure=request.secure)  # fmt: skip
        raise response

    # --- the APIs --------------------------------------------------------------

    async def api_state(self, request):
        with self.model.lock:
            state = self.model.state()
        return web.json_response(state)

    async def api_topic(self, request):
        try:
            key = int(request.match_info["key"])
        except ValueError:
            raise web.HTTPNotFound() from None
        with self.model.lock:
            detail = self.model.topic_detail(key)
        if detail is None:
            raise web.HTTPNotFound(text=f"korvane-console: no topic with key {key}\n")
        return web.json_response(detail)

    async def api_publish(self, request):
        if self.tap is None or not self.tap.allow_publish:
            raise web.HTTPForbidden(text="korvane-console: publishing is off (--tap and --allow-publish)\n")
        if not self._same_origin(request) or request.content_type != "application/json":
            raise web.HTTPForbidden(text="korvane-console: publish with a JSON body from the console's page\n")
        try:
            body = await request.json()
            payload = body["payload"]
            topic = body["key"] if "key" in body else body["topic"]
            if not isinstance(payload, str) or isinstance(topic, bool) or not isinstance(topic, (int, str)):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            raise web.HTTPBadRequest(
                text='korvane-console: send {"key": KEY, "payload": TEXT} or {"topic": NAME, "payload": TEXT}\n'
            ) from None
        if isinstance(topic, str):
            topic = topic.encode("utf-8")
        future = self.tap.publish(topic, payload.encode("utf-8"))
        try:
            await asyncio.wait_for(asyncio.wrap_future(future), timeout=10)
        except asyncio.TimeoutError:
            raise web.HTTPServiceUnavailable(text="korvane-console: the tap did not publish within 10 s\n") from None
        except Exception as e:  # the tap's one-line reason
            raise web.HTTPServiceUnavailable(text=f"korvane-console: cannot publish: {e}\n") from None
        return web.json_response({"published": True})

    async def metrics(self, request):
        body = metrics.render(self.registry)
        return web.Response(body=body, headers={"Content-Type": metrics.CONTENT_TYPE})

    # --- the push ----------------------------------------------------------------

    async def websocket(self, request):
        if not self._same_origin(request):
            raise web.HTTPForbidden(text="korvane-console: a WebSocket from another site\n")
        socket = web.WebSocketResponse(heartbeat=20, max_msg_size=WS_MESSAGE_LIMIT)
        await socket.prepare(request)
        self.sockets.add(socket)
        watched = {"key": None}
        wake = asyncio.Event()
        pusher = asyncio.create_task(self._push(socket, watched, wake))
        try:
            async for message in socket:
                if message.type != WSMsgType.TEXT:
                    continue
                try:
                    key = json.loads(message.data).get("watch")
                except (ValueError, AttributeError):
                    continue
                watched["key"] = key if isinstance(key, int) and not isinstance(key, bool) else None
                wake.set()
        finally:
            pusher.cancel()
            self.sockets.discard(socket)
        return socket

    async def _push(self, socket, watched, wake):
        """Sends the state whenever it changed, and every PUSH_EVERY anyway
        (rates move with time); a slow page gets fewer pushes, never a queue."""
        sent_version = None
        sent_at = 0.0
        try:
            while not socket.closed:
                now = time.monotonic()
                version = self.model.version
                if wake.is_set() or version != sent_version or now - sent_at >= PUSH_EVERY:
                    wake.clear()
                    sent_version = version
                    sent_at = now
                    await socket.send_str(self._message(watched["key"]))
                try:
                    await asyncio.wait_for(wake.wait(), PUSH_AT_MOST_EVERY)
                except asyncio.TimeoutError:
                    pass
        except (ConnectionResetError, RuntimeError):
            pass

    def _message(self, key):
        """The push: the state, the same text for every page at one moment,
        and the watched topic's detail."""
        version, second, text = self._pushed
        now_version, now_second = self.model.version, int(time.time())
        if (version, second) != (now_version, now_second):
            with self.model.lock:
                text = json.dumps(self.model.state(topic_limit=PUSHED_TOPICS))
            self._pushed = (now_version, now_second, text)
        detail = "null"
        if key is not None:
            with self.model.lock:
                detail = json.dumps(self.model.topic_detail(key))
        return f'{{"state":{text},"topic":{detail}}}'

    async def _close_sockets(self, app):
        for socket in list(self.sockets):
            await socket.close()
