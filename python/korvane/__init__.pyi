# Type stub for korvane, whose classes and functions come from the extension
# module korvane._korvane; their docstrings (help()) say what they do.
from types import TracebackType
from typing import Callable, Iterator

__version__: str
__all__: list[str]

DEFAULT_PORT: int
DEFAULT_TIMEOUT: float
PROCESS_INTERVAL: float
MAX_PAYLOAD_SIZE: int
MAX_TOPIC_NAME_SIZE: int
DEFAULT_MAX_UNACKNOWLEDGED: int
DEFAULT_LIVENESS: float

class Error(Exception):
    """What the client library reports; each kind of failure raises one of
    the subclasses below, which also derive from the matching built-in."""

class TimedOutError(Error, TimeoutError):
    """A wait ran out: a reply, room to publish, an acknowledgement."""

class UnreachableError(Error, ConnectionError):
    """No server answered the connect (none there, or one serving 8 clients)."""

class LostError(Error, ConnectionError):
    """The connection was lost; what was not acknowledged may not have arrived."""

class ClosedError(Error, ConnectionError):
    """A call on a connection that was closed."""

class TooLargeError(Error, ValueError):
    """A payload or topic name over its limit; nothing was sent."""

class InvalidArgumentError(Error, ValueError):
    """A setting or argument the library cannot use (KORVANE_PORT)."""

class MisuseError(Error, RuntimeError):
    """A call while another thread is inside a call on the same connection."""

class Delivery:
    """A publication as a subscriber receives it."""

    def __init__(self, key: int, topic: str | bytes | None, payload: bytes) -> None: ...
    @property
    def key(self) -> int: ...
    @property
    def topic(self) -> str | bytes | None:
        """The name: str when it is UTF-8, else bytes; None when unknown."""
    @property
    def payload(self) -> bytes: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class Connection:
    """One connection to a Korvane server; made by connect()."""

    def topic_key(self, name: str | bytes, timeout: float = 2.0) -> int: ...
    def subscribe(
        self, topic: str | bytes | int, timeout: float = 2.0, *, handler: Callable[[Delivery], object] | None = None
    ) -> None: ...
    def unsubscribe(self, topic: str | bytes | int, timeout: float = 2.0) -> None: ...
    # Any C-contiguous buffer serves as a payload (array.array too).
    def publish(
        self, topic: str | bytes | int, payload: bytes | bytearray | memoryview | str, timeout: float = 2.0
    ) -> None: ...
    def sync(self, timeout: float = 2.0) -> None: ...
    def flush(self, timeout: float = 2.0) -> None: ...
    def receive(self, timeout: float | None = None) -> Delivery | None: ...
    def poll(self) -> Delivery | None: ...
    def process(self) -> int: ...
    def pending(self) -> int: ...
    def fileno(self) -> int: ...
    def disconnect(self, timeout: float | None = None) -> None: ...
    def close(self) -> None: ...
    @property
    def unacknowledged(self) -> int: ...
    @property
    def background(self) -> bool: ...
    @property
    def connected(self) -> bool: ...
    @property
    def address(self) -> str: ...
    def __enter__(self) -> Connection: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...
    def __iter__(self) -> Iterator[Delivery]: ...
    def __next__(self) -> Delivery: ...

def connect(
    host: str = "127.0.0.1",
    port: int | None = None,
    timeout: float = 2.0,
    *,
    linger: float | None = None,
    max_unacknowledged: int = 16777216,
    liveness: float = 3.0,
    background: bool = False,
    reconnect: bool = False,
    reconnect_delay: float = 0.1,
    reconnect_delay_max: float = 5.0,
    reconnect_buffer: int = 16777216,
    on_state: Callable[[str, str], object] | None = None,
) -> Connection: ...
