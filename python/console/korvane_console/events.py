"""What one line of korvane-server's log says, as data: one class per event
the server logs, plus the lines that are not the server's own events.

Times are the line's time of day in nanoseconds since midnight (the log
carries no date); `LogClock` in model.py turns them into Unix times.
Topic names are bytes, exactly as the client sent them where the log
allows it to be known (see log_parser.py)."""

from dataclasses import dataclass


@dataclass(slots=True)
class ServerStarted:
    time: int
    port: int


@dataclass(slots=True)
class ServerStopped:
    time: int


@dataclass(slots=True)
class ClientConnected:
    time: int
    client: int


@dataclass(slots=True)
class ClientDisconnected:
    time: int
    client: int


@dataclass(slots=True)
class TopicRegistered:
    """Logged for every answered topic request, the first one and every
    repeat of a known name alike."""

    time: int
    key: int
    name: bytes


@dataclass(slots=True)
class Subscribed:
    time: int
    client: int
    key: int


@dataclass(slots=True)
class Unsubscribed:
    time: int
    client: int
    key: int


@dataclass(slots=True)
class MessageReceived:
    """A Debug line: a message of at least a header, before it is handled.
    `payload` is kept only for topic requests (the exact bytes of the name);
    `size` is the payload's length in bytes for every type."""

    time: int
    client: int
    type: str
    key: int
    size: int
    payload: bytes | None = None


@dataclass(slots=True)
class Forwarded:
    """A Debug line: one publication delivered to one subscriber."""

    time: int
    publisher: int
    recipient: int
    key: int


@dataclass(slots=True)
class ServerWarning:
    """A Warning line (or a logging-library complaint): `kind` names which
    one, `client` the client it concerns when it names one."""

    time: int | None
    kind: str
    client: int | None
    text: str


@dataclass(slots=True)
class Unrecognised:
    """A line with the server's prefix whose message is none of the above
    (another version's event, or a split line that never completed)."""

    time: int | None
    level: str
    text: str


@dataclass(slots=True)
class Other:
    """A line without the server's prefix: the logging library's notices,
    the service manager's lines in a journal, anything else piped in."""

    text: str


# The kinds of ServerWarning, with the server's limits first. Every Warning line
# of this server is one of these; "other" is a Warning line of any other
# text, "logging" a complaint of the logging library.
WARNING_KINDS = (
    "malformed_packet",
    "unhandled_type",
    "client_unacknowledged_limit",
    "topic_name_too_long",
    "topic_registry_full",
    "subscription_limit",
    "logging",
    "other",
)
