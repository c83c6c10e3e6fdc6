"""korvane.aio: a Korvane connection driven by the running asyncio loop.

    import asyncio
    import korvane.aio

    async def main():
        async with korvane.aio.connect() as bus:    # or: bus = await korvane.aio.connect()
            await bus.subscribe("news")
            await bus.sync()
            async for delivery in bus:
                print(delivery.topic, delivery.payload)

    asyncio.run(main())

Every awaitable call lets the loop run while it waits: the connection's
socket is watched with loop.add_reader(), and a timer services the
connection at least every korvane.PROCESS_INTERVAL seconds, so that ENet's
acknowledgements and pings go out whether or not a task is awaiting
anything. No thread services it; only connect() waits in the loop's
default executor, since the client library has no handshake that can be
started and then checked without waiting.

A connection may be used by several tasks of its loop at once; a call
cancelled while it waits leaves the connection usable. It belongs to the
loop it was made on.

This is the same korvane.Connection underneath, driven without blocking:
deliveries, errors and limits are the client library's.
"""

from __future__ import annotations

import asyncio
import math
from types import TracebackType
from typing import Any, Callable, Generator

from . import _korvane
from ._korvane import (
    DEFAULT_LIVENESS,
    DEFAULT_MAX_UNACKNOWLEDGED,
    DEFAULT_TIMEOUT,
    PROCESS_INTERVAL,
    Delivery,
    Error,
    TimedOutError,
)

__all__ = ["Connection", "connect"]

# How long one try at a topic request may hold the loop. The library has no
# request that can be sent and then checked without waiting, so each try
# asks again and services the connection for at most this long; a reply
# that arrived in the socket meanwhile is read (and matched) at once.
_REQUEST_TRY = 0.001


def _seconds(timeout: Any) -> float:
    """A timeout as the module's calls take it: int or float seconds, at
    least 0; raises TypeError or ValueError as korvane.Connection does."""
    if type(timeout) is float and timeout >= 0:  # the common case, first (NaN fails it)
        return timeout
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds (int or float), not {type(timeout).__name__}")
    if math.isnan(timeout):
        raise ValueError("timeout must be a number of seconds, not NaN")
    if timeout < 0:
        raise ValueError("timeout must not be negative")
    return float(timeout)


def _duration_text(seconds: float) -> str:
    """A timeout as the library's messages write it: "2 s", "300 ms"."""
    ms = math.ceil(min(seconds, 86400.0) * 1000)
    return f"{ms // 1000} s" if ms % 1000 == 0 else f"{ms} ms"


def _is_name(topic: Any) -> bool:
    return isinstance(topic, (str, bytes))


def _retimed(error: TimedOutError, seconds: float) -> TimedOutError:
    """The library's error for a try that did not wait, told as the wait of
    `seconds` the caller asked for."""
    return TimedOutError(str(error).replace(" within 0 s", f" within {_duration_text(seconds)}", 1))


class Connection:
    """One connection to a Korvane server, driven by the running asyncio
    loop; made by korvane.aio.connect().

    Awaitable calls take a timeout in seconds and never wait longer; while
    they wait, the loop runs other tasks. Several tasks may use one
    connection at once: the calls that wait for a server's reply
    (topic_key, sync, and subscribe, unsubscribe or publish by a name not
    yet resolved) take turns, the others go ahead meanwhile. Cancelling a
    call that waits leaves the connection usable.

    `async with` closes the connection when the block ends (once the
    server has everything sent); `async for delivery in connection:`
    receives without a time limit until the connection is closed.
    """

    def __init__(self, connection: _korvane.Connection, loop: asyncio.AbstractEventLoop) -> None:
        self._connection = connection
        self._loop = loop
        self._fd = connection.fileno()
        # Keys of the names resolved here, so that calls by a known name do
        # not take their turn with the requests.
        self._keys: dict[str | bytes, int] = {}
        self._waiters: set[asyncio.Future[None]] = set()
        self._request_turn = asyncio.Lock()
        # While a request is outstanding, only its own tries read the
        # socket: a reply read by anyone else would not count as its answer.
        self._requesting = False
        self._reading = False
        self._closed = False
        self._serviced = loop.time()
        self._timer: asyncio.TimerHandle | None = None
        self._read()
        self._schedule_service()

    # --- the loop's callbacks -------------------------------------------------

    def _read(self) -> None:
        if not self._reading and self._connection.connected:
            self._loop.add_reader(self._fd, self._on_readable)
            self._reading = True

    def _stop_reading(self) -> None:
        if self._reading:
            self._loop.remove_reader(self._fd)
            self._reading = False

    def _on_readable(self) -> None:
        if self._requesting:
            # Level-triggered: stop watching until the request's next try
            # has read what is there, or the loop would spin meanwhile.
            self._stop_reading()
            self._wake()
            return
        self._service()

    def _schedule_service(self) -> None:
        self._timer = self._loop.call_later(PROCESS_INTERVAL, self._on_timer)

    def _on_timer(self) -> None:
        self._timer = None
        if self._closed or not self._connection.connected:
            return
        # A request's tries service the connection themselves.
        if not self._requesting and self._loop.time() - self._serviced >= PROCESS_INTERVAL / 2:
            self._service()
        self._schedule_service()

    def _service(self) -> None:
        """Services the connection once, without waiting, and wakes every
        task waiting for it. A failure is left for the next call on the
        connection to raise, as the library does."""
        try:
            self._connection.process()
        except Error:
            pass
        self._serviced = self._loop.time()
        if not self._connection.connected:
            self._stop_reading()
        self._wake()

    def _wake(self) -> None:
        waiters, self._waiters = self._waiters, set()
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    async def _serviced_or(self, timeout: float) -> None:
        """Returns once the connection has been serviced or read is due, or
        after `timeout` seconds, whichever is first."""
        waiter = self._loop.create_future()
        self._waiters.add(waiter)
        timer = self._loop.call_later(timeout, lambda: waiter.done() or waiter.set_result(None))
        try:
            await waiter
        finally:
            timer.cancel()
            self._waiters.discard(waiter)

    async def _until(self, done: Callable[[], bool], timeout: float) -> bool:
        """Services the connection (as the loop's reader does) until done()
        is true, for at most `timeout` seconds; False when that ran out."""
        deadline = self._loop.time() + timeout
        while True:
            if not self._requesting:
                self._connection.process()  # raises once the connection is lost
                self._serviced = self._loop.time()
            if done():
                return True
            left = deadline - self._loop.time()
            if left <= 0:
                return False
            await self._serviced_or(min(left, PROCESS_INTERVAL))

    async def _request(self, ask: Callable[[float], Any], timeout: float) -> Any:
        """The answer of a request to the server (ask(seconds) makes one try),
        waiting at most `timeout` seconds without blocking the loop."""
        deadline = self._loop.time() + timeout
        async with self._request_turn:
            self._requesting = True
            try:
                while True:
                    try:
                        return ask(_REQUEST_TRY)
                    except TimedOutError:
                        pass
                    finally:
                        # The try may have read deliveries for other tasks.
                        self._serviced = self._loop.time()
                        self._read()
                        self._wake()
                    left = deadline - self._loop.time()
                    if left <= 0:
                        raise TimedOutError(
                            f"no reply from {self.address} to a topic request within {_duration_text(timeout)}"
                        )
                    await self._serviced_or(min(left, PROCESS_INTERVAL))
            finally:
                self._requesting = False
                self._read()

    async def _key_of(self, name: str | bytes, timeout: float) -> int:
        key = self._keys.get(name)
        if key is None:
            key = await self._request(lambda seconds: self._connection.topic_key(name, seconds), timeout)
            self._keys[name] = key
        return key

    # --- the API --------------------------------------------------------------

    async def topic_key(self, name: str | bytes, timeout: float = DEFAULT_TIMEOUT) -> int:
        """topic_key(name: str | bytes, timeout: float = 2.0) -> int

        The key the server gives a topic name (str is sent as UTF-8). The
        first call for a name asks the server and waits at most `timeout`
        seconds for its reply; later calls answer at once. Raises
        korvane.Error when no reply comes in time or the connection is
        lost."""
        if not _is_name(name):
            raise TypeError(f"topic name must be str or bytes, not {type(name).__name__}")
        return await self._key_of(name, _seconds(timeout))

    async def subscribe(self, topic: str | bytes | int, timeout: float = DEFAULT_TIMEOUT) -> None:
        """subscribe(topic: str | bytes | int, timeout: float = 2.0) -> None

        Subscribes to a topic, by name or by key. A name is resolved first,
        as topic_key() does; a key is sent at once. The server does not
        acknowledge subscriptions: sync() proves them in effect."""
        seconds = _seconds(timeout)
        self._connection.subscribe(await self._key_of(topic, seconds) if _is_name(topic) else topic)

    async def unsubscribe(self, topic: str | bytes | int, timeout: float = DEFAULT_TIMEOUT) -> None:
        """unsubscribe(topic: str | bytes | int, timeout: float = 2.0) -> None

        Ends a subscription, by name or by key, as subscribe() starts one."""
        seconds = _seconds(timeout)
        self._connection.unsubscribe(await self._key_of(topic, seconds) if _is_name(topic) else topic)

    async def publish(
        self, topic: str | bytes | int, payload: bytes | bytearray | memoryview | str, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        """publish(topic: str | bytes | int, payload: bytes | bytearray | memoryview | str, timeout: float = 2.0) -> None

        Publishes a payload (any contiguous buffer, or str sent as UTF-8,
        of at most korvane.MAX_PAYLOAD_SIZE bytes) to every other client
        subscribed to the topic. By name, the key is resolved first,
        waiting at most `timeout` seconds. What ENet's window does not let
        leave at once leaves as the loop services the connection."""
        seconds = _seconds(timeout)
        if _is_name(topic):
            deadline = self._loop.time() + seconds
            topic = await self._key_of(topic, seconds)
            seconds = max(deadline - self._loop.time(), 0.0)
        try:
            self._connection.publish(topic, payload, 0)
        except TimedOutError as full:
            # Back-pressure: room comes with acknowledgements, which the
            # loop reads; the first try's error names what was in flight.
            error = full
        else:
            return
        deadline = self._loop.time() + seconds
        while True:
            left = deadline - self._loop.time()
            if left <= 0:
                raise _retimed(error, seconds)
            await self._serviced_or(min(left, PROCESS_INTERVAL))
            if not self._requesting:
                self._connection.process()
            try:
                self._connection.publish(topic, payload, 0)
                return
            except TimedOutError as full:
                error = full

    async def sync(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """sync(timeout: float = 2.0) -> None

        A round trip through the server: once it returns, every subscribe,
        unsubscribe and publish sent before has taken effect there. Waits
        at most `timeout` seconds; raises korvane.Error."""
        await self._request(self._connection.sync, _seconds(timeout))

    async def flush(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """flush(timeout: float = 2.0) -> None

        Waits until the server has acknowledged everything sent so far
        (proof of arrival, without a round trip). Raises
        korvane.TimedOutError naming the bytes still unacknowledged after
        `timeout` seconds, LostError when the connection is lost first."""
        seconds = _seconds(timeout)
        if not await self._until(lambda: self._connection.unacknowledged == 0, seconds):
            try:
                self._connection.flush(0)
            except TimedOutError as error:
                raise _retimed(error, seconds) from None

    @property
    def unacknowledged(self) -> int:
        """Bytes sent (or queued) and not yet acknowledged by the server."""
        return self._connection.unacknowledged

    async def receive(self, timeout: float | None = None) -> Delivery | None:
        """receive(timeout: float | None = None) -> Delivery | None

        The next publication received, waiting at most `timeout` seconds
        (None: no limit) for one; None when none came in time. Publications
        that arrived before the connection was lost are still handed out;
        then it raises korvane.Error."""
        deadline = None if timeout is None else self._loop.time() + _seconds(timeout)
        while True:
            if self._requesting:
                # Reading now could take a request's reply: take only what
                # its tries have already read.
                if self._connection.pending():
                    return self._connection.poll()
                if not self._connection.connected:
                    return self._connection.poll()  # raises: lost or closed
            else:
                delivery = self._connection.poll()
                if delivery is not None:
                    return delivery
                self._serviced = self._loop.time()
            if deadline is None:
                wait = PROCESS_INTERVAL
            else:
                left = deadline - self._loop.time()
                if left <= 0:
                    return None
                wait = min(left, PROCESS_INTERVAL)
            await self._serviced_or(wait)

    async def close(self, timeout: float | None = None) -> None:
        """close(timeout: float | None = None) -> None

        Waits until the server has acknowledged everything sent so far,
        letting the loop run, then closes the connection. The wait is the
        close rule's (None: 2 s plus a second per MiB unacknowledged, at
        most connect()'s `linger`) or at most `timeout` seconds. Raises
        korvane.TimedOutError naming the bytes not acknowledged when that
        runs out, LostError when the connection was lost with bytes in
        flight; the connection is closed either way. Cancelled while it
        waits, the connection stays open and usable. Calling it again once
        closed does nothing."""
        if self._closed:
            return
        seconds = self._connection._close_rule_wait() if timeout is None else _seconds(timeout)
        try:
            if self._connection.connected:
                await self._until(lambda: self._connection.unacknowledged == 0, seconds)
        except Error:
            pass  # lost: the library's close below says what became of the bytes
        self._closed = True
        self._stop_reading()
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._wake()
        try:
            # Nothing is in flight when the wait succeeded: the goodbye
            # leaves at once, without waiting for its answer.
            self._connection.disconnect(0)
        except TimedOutError as error:
            raise _retimed(error, seconds) from None

    disconnect = close

    @property
    def connected(self) -> bool:
        """False once closed or lost."""
        return self._connection.connected

    @property
    def address(self) -> str:
        """The server as "host:port", as error messages name it."""
        return self._connection.address

    def pending(self) -> int:
        """pending() -> int

        Publications received and not yet handed out."""
        return self._connection.pending()

    async def __aenter__(self) -> Connection:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool:
        if exc_type is None:
            await self.close()
            return False
        try:
            await self.close()
        except Error:
            pass  # the exception leaving the block is the one to report
        return False

    def __aiter__(self) -> Connection:
        return self

    async def __anext__(self) -> Delivery:
        if self._closed:
            raise StopAsyncIteration
        try:
            delivery = await self.receive()
        except Error:
            if self._closed:
                raise StopAsyncIteration from None
            raise
        assert delivery is not None
        return delivery

    def __repr__(self) -> str:
        return f"<korvane.aio.Connection to {self.address}, {'connected' if self.connected else 'closed'}>"


class _ReconnectingConnection(Connection):
    """What korvane.aio.connect(reconnect=True) makes: the connection is
    looked after by the client library's service thread, which reconnects
    it after a loss; deliveries and state changes are handed to the loop,
    and calls that wait for the library run in the loop's default executor,
    so the loop never waits. Same API as Connection."""

    def __init__(self, loop: asyncio.AbstractEventLoop, on_state: Callable[[str, str], object] | None) -> None:
        # Connection.__init__ is not run: nothing here reads the socket.
        self._loop = loop
        self._on_state = on_state
        self._deliveries: asyncio.Queue[Delivery | None] = asyncio.Queue()
        self._known: set[str | bytes] = set()  # names resolved once, whose keys the library keeps current
        self._closed = False

    # --- called on the service thread ------------------------------------------

    def _delivered(self, delivery: Delivery) -> None:
        try:
            self._loop.call_soon_threadsafe(self._deliveries.put_nowait, delivery)
        except RuntimeError:
            pass  # the loop is closed: nobody is left to receive it

    def _state_changed(self, state: str, detail: str) -> None:
        if self._on_state is None:
            return
        try:
            self._loop.call_soon_threadsafe(self._on_state, state, detail)
        except RuntimeError:
            pass

    # --- the API --------------------------------------------------------------

    async def _off_loop(self, call: Callable[[], Any]) -> Any:
        return await self._loop.run_in_executor(None, call)

    async def topic_key(self, name: str | bytes, timeout: float = DEFAULT_TIMEOUT) -> int:
        seconds = _seconds(timeout)
        key = await self._off_loop(lambda: self._connection.topic_key(name, seconds))
        self._known.add(name)
        return key

    async def subscribe(self, topic: str | bytes | int, timeout: float = DEFAULT_TIMEOUT) -> None:
        seconds = _seconds(timeout)
        await self._off_loop(lambda: self._connection.subscribe(topic, seconds, handler=self._delivered))

    async def unsubscribe(self, topic: str | bytes | int, timeout: float = DEFAULT_TIMEOUT) -> None:
        seconds = _seconds(timeout)
        await self._off_loop(lambda: self._connection.unsubscribe(topic, seconds))

    async def publish(
        self, topic: str | bytes | int, payload: bytes | bytearray | memoryview | str, timeout: float = DEFAULT_TIMEOUT
    ) -> None:
        seconds = _seconds(timeout)
        if not _is_name(topic) or topic in self._known:
            try:
                self._connection.publish(topic, payload, 0)  # room nearly always: no wait
                return
            except TimedOutError:
                pass
        await self._off_loop(lambda: self._connection.publish(topic, payload, seconds))
        if _is_name(topic):
            self._known.add(topic)

    async def sync(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        seconds = _seconds(timeout)
        await self._off_loop(lambda: self._connection.sync(seconds))

    async def flush(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        seconds = _seconds(timeout)
        await self._off_loop(lambda: self._connection.flush(seconds))

    async def receive(self, timeout: float | None = None) -> Delivery | None:
        seconds = None if timeout is None else _seconds(timeout)
        if self._closed and self._deliveries.empty():
            self._connection.poll()  # raises: closed
        try:
            delivery = await asyncio.wait_for(self._deliveries.get(), seconds)
        except asyncio.TimeoutError:
            return None
        if delivery is None:  # woken by close()
            self._deliveries.put_nowait(None)
            self._connection.poll()  # raises: closed
        return delivery

    def pending(self) -> int:
        return self._deliveries.qsize()

    async def close(self, timeout: float | None = None) -> None:
        if self._closed:
            return
        seconds = None if timeout is None else _seconds(timeout)
        try:
            await self._off_loop(lambda: self._connection.disconnect(seconds))
        finally:
            self._closed = True
            self._deliveries.put_nowait(None)

    disconnect = close


class _Connecting:
    """What connect() returns: awaited, the connection; used with `async
    with`, the connection, closed when the block ends."""

    def __init__(
        self,
        host: str,
        port: int | None,
        timeout: float,
        options: dict[str, Any],
        reconnect: bool,
        on_state: Callable[[str, str], object] | None,
    ) -> None:
        self._arguments = (host, port, timeout)
        self._options = options
        self._reconnect = reconnect
        self._on_state = on_state
        self._connection: Connection | None = None

    async def _connect(self) -> Connection:
        loop = asyncio.get_running_loop()
        host, port, timeout = self._arguments
        _seconds(timeout)
        options = dict(self._options)
        reconnecting = None
        if self._reconnect:
            reconnecting = _ReconnectingConnection(loop, self._on_state)
            options.update(reconnect=True, on_state=reconnecting._state_changed)
        elif self._on_state is not None:
            raise ValueError("on_state needs reconnect=True")
        # The handshake waits inside the library; in the executor the loop
        # goes on meanwhile (the module releases the GIL while it waits).
        attempt = loop.run_in_executor(None, lambda: _korvane.connect(host, port, timeout, **options))
        try:
            connection = await asyncio.shield(attempt)
        except asyncio.CancelledError:
            # A connection made after all is closed, not left open.
            attempt.add_done_callback(_close_abandoned)
            raise
        if reconnecting is not None:
            reconnecting._connection = connection
            return reconnecting
        return Connection(connection, loop)

    def __await__(self) -> Generator[Any, None, Connection]:
        return self._connect().__await__()

    async def __aenter__(self) -> Connection:
        self._connection = await self._connect()
        return self._connection

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool:
        assert self._connection is not None
        return await self._connection.__aexit__(exc_type, exc, traceback)


def _close_abandoned(attempt: asyncio.Future[_korvane.Connection]) -> None:
    if attempt.cancelled() or attempt.exception() is not None:
        return
    try:
        attempt.result().disconnect(timeout=0)
    except Error:
        pass  # nothing was sent on it: nothing can be lost


def connect(
    host: str = "127.0.0.1",
    port: int | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    *,
    linger: float | None = None,
    max_unacknowledged: int = DEFAULT_MAX_UNACKNOWLEDGED,
    liveness: float = DEFAULT_LIVENESS,
    reconnect: bool = False,
    on_state: Callable[[str, str], object] | None = None,
) -> _Connecting:
    """connect(host: str = "127.0.0.1", port: int | None = None, timeout: float = 2.0, *, linger: float | None = None, max_unacknowledged: int = 16777216, liveness: float = 3.0, reconnect: bool = False, on_state: Callable[[str, str], object] | None = None) -> Connection

    Connects to a Korvane server, waiting at most `timeout` seconds for it
    to answer, while the loop runs on. Await it (`bus = await
    korvane.aio.connect()`) or use it with `async with`, which closes the
    connection when the block ends. `port` defaults to the variable
    KORVANE_PORT when set, else 6767. `linger`, `max_unacknowledged` and
    `liveness` are those of korvane.connect(). Raises
    korvane.UnreachableError when no server answers in time.

    `reconnect=True` survives a server restart as korvane.connect(reconnect=
    True) does: the client library's service thread looks after the
    connection and reconnects it (names resolved again, subscriptions
    renewed, what was published meanwhile sent), and the loop is handed
    its deliveries; `on_state(state, detail)` is called on the loop with
    "connected", "lost" and "reconnected"."""
    return _Connecting(
        host,
        port,
        timeout,
        dict(linger=linger, max_unacknowledged=max_unacknowledged, liveness=liveness),
        reconnect,
        on_state,
    )
