"""Korvane's client library for Python: connect to a Korvane server,
subscribe to topics, publish and receive.

    import korvane

    with korvane.connect() as bus:          # 127.0.0.1, port $KORVANE_PORT or 6767
        bus.subscribe("news")
        bus.sync()                          # the subscription is in effect
        for delivery in bus:
            print(delivery.topic, delivery.payload)

korvane.aio drives a connection from a running asyncio loop instead.

A binding of the C++ client library (include/korvane/client.h): the
protocol, its deadlines and its ordering rules live there.
"""

from . import _korvane
from ._korvane import (
    DEFAULT_LIVENESS,
    DEFAULT_MAX_UNACKNOWLEDGED,
    DEFAULT_PORT,
    DEFAULT_TIMEOUT,
    MAX_PAYLOAD_SIZE,
    MAX_TOPIC_NAME_SIZE,
    PROCESS_INTERVAL,
    ClosedError,
    Connection,
    Delivery,
    Error,
    InvalidArgumentError,
    LostError,
    MisuseError,
    TimedOutError,
    TooLargeError,
    UnreachableError,
    connect,
)

__version__ = _korvane.__version__

__all__ = [
    "DEFAULT_LIVENESS",
    "DEFAULT_MAX_UNACKNOWLEDGED",
    "DEFAULT_PORT",
    "DEFAULT_TIMEOUT",
    "MAX_PAYLOAD_SIZE",
    "MAX_TOPIC_NAME_SIZE",
    "PROCESS_INTERVAL",
    "ClosedError",
    "Connection",
    "Delivery",
    "Error",
    "InvalidArgumentError",
    "LostError",
    "MisuseError",
    "TimedOutError",
    "TooLargeError",
    "UnreachableError",
    "connect",
]
