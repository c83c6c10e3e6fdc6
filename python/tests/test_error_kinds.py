"""Every kind of failure raises its own subclass of korvane.Error, which is
also the built-in exception a Python program already catches for it, with
the library's one-line message."""

import threading

import pytest

import korvane
from bus import WAIT
from server_process import free_udp_port


def timed_out(own_server, connect):
    connection = connect(own_server)
    own_server.pause()
    try:
        connection.topic_key("never.answered", timeout=0.3)
    finally:
        own_server.resume()


def unreachable(own_server, connect):
    korvane.connect(port=free_udp_port(), timeout=0.3)


def lost(own_server, connect):
    connection = connect(own_server, liveness=0.5)
    own_server.kill()
    for _ in range(int(WAIT / 0.1)):  # raises once the loss is noticed
        connection.receive(timeout=0.1)


def closed(own_server, connect):
    connection = connect(own_server)
    connection.close()
    connection.sync()


def payload_too_large(own_server, connect):
    connect(own_server).publish(1, bytes(korvane.MAX_PAYLOAD_SIZE + 1))


def name_too_large(own_server, connect):
    connect(own_server).topic_key("n" * (korvane.MAX_TOPIC_NAME_SIZE + 1), timeout=WAIT)


def misuse(own_server, connect):
    connection = connect(own_server)
    raised = []

    def other_thread():
        with pytest.raises(korvane.Error) as info:
            while True:
                connection.pending()
        raised.append(info.value)

    # The main thread waits inside receive(); the other thread's calls are
    # refused meanwhile, until one is (pending() is free between slices).
    worker = threading.Thread(target=other_thread)
    worker.start()
    while worker.is_alive():
        connection.receive(timeout=0.05)
    worker.join()
    raise raised[0]


KINDS = {
    "timed-out": (timed_out, korvane.TimedOutError, TimeoutError, r"^no reply from 127\.0\.0\.1:\d+ to a topic request within 300 ms"),
    "unreachable": (unreachable, korvane.UnreachableError, ConnectionError, r"^cannot connect to 127\.0\.0\.1:\d+ within 300 ms"),
    "lost": (lost, korvane.LostError, ConnectionError, r"^connection to 127\.0\.0\.1:\d+ lost"),
    "closed": (closed, korvane.ClosedError, ConnectionError, r"^not connected to 127\.0\.0\.1:\d+"),
    "payload-too-large": (payload_too_large, korvane.TooLargeError, ValueError, rf"a message holds at most {korvane.MAX_PAYLOAD_SIZE} bytes"),
    "name-too-large": (name_too_large, korvane.TooLargeError, ValueError, rf"a name holds at most {korvane.MAX_TOPIC_NAME_SIZE} bytes"),
    "invalid-argument": (None, korvane.InvalidArgumentError, ValueError, r'^KORVANE_PORT="junk" is not a port number'),
    "misuse": (misuse, korvane.MisuseError, RuntimeError, r"is in use by another thread: use one connection per thread$"),
}


@pytest.mark.parametrize("provoke, kind, builtin, message", KINDS.values(), ids=KINDS.keys())
def test_each_kind_raises_its_class_which_is_also_the_builtin(own_server, connect, monkeypatch, provoke, kind, builtin, message):
    if provoke is None:
        monkeypatch.setenv("KORVANE_PORT", "junk")
        provoke = lambda *_: korvane.connect()  # noqa: E731
    with pytest.raises(builtin, match=message) as raised:
        provoke(own_server, connect)
    assert type(raised.value) is kind
    assert isinstance(raised.value, korvane.Error)
    assert "\n" not in str(raised.value)


def test_the_classes_are_named_for_the_package():
    for name in ("Error", "TimedOutError", "UnreachableError", "LostError", "ClosedError", "TooLargeError",
                 "InvalidArgumentError", "MisuseError"):
        cls = getattr(korvane, name)
        assert (cls.__module__, cls.__qualname__) == ("korvane", name)
        assert cls.__doc__
