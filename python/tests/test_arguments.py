"""Bad arguments raise TypeError, ValueError or OverflowError, as Python's
own functions do, and leave the connection as it was: never a crash."""

import threading
import time

import pytest

import korvane
from bus import WAIT, subscribed

# (call on a connection c, exception, message pattern)
BAD_CALLS = {
    "key-negative": (lambda c: c.subscribe(-1), OverflowError, r"topic key must be in 0\.\.2\*\*64-1, not -1"),
    "key-2**64": (lambda c: c.unsubscribe(2**64), OverflowError, r"not 18446744073709551616"),
    "publish-key-too-big": (lambda c: c.publish(2**70, b""), OverflowError, "topic key"),
    "key-float": (lambda c: c.subscribe(1.0), TypeError, "topic must be a name .* or a key .*, not float"),
    "key-bool": (lambda c: c.subscribe(True), TypeError, "not bool"),
    "topic-none": (lambda c: c.publish(None, b""), TypeError, "not NoneType"),
    "topic-bytearray": (lambda c: c.subscribe(bytearray(b"t")), TypeError, "not bytearray"),
    "name-int": (lambda c: c.topic_key(5), TypeError, "topic name must be str or bytes, not int"),
    "name-surrogate": (lambda c: c.topic_key("\ud800"), UnicodeEncodeError, "surrogates not allowed"),
    "payload-int": (lambda c: c.publish(1, 5), TypeError, "payload must be bytes, .* not int"),
    "payload-none": (lambda c: c.publish(1, None), TypeError, "not NoneType"),
    "payload-list": (lambda c: c.publish(1, [1, 2]), TypeError, "not list"),
    "payload-strided": (lambda c: c.publish(1, memoryview(b"abcdef")[::2]), ValueError, "contiguous"),
    "timeout-negative": (lambda c: c.receive(timeout=-1), ValueError, "timeout must not be negative"),
    "timeout-nan": (lambda c: c.sync(timeout=float("nan")), ValueError, "NaN"),
    "timeout-str": (lambda c: c.receive(timeout="1"), TypeError, "timeout must be a number of seconds"),
    "unknown-keyword": (lambda c: c.subscribe("t", wait=1), TypeError, "incompatible function arguments"),
}


@pytest.mark.parametrize("call, error, message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_arguments_raise_and_leave_the_connection_usable(server, connect, topic, call, error, message):
    publisher = connect(server)
    subscriber = subscribed(connect(server), topic)
    with pytest.raises(error, match=message):
        call(publisher)
    publisher.publish(topic, b"still fine")
    assert subscriber.receive(timeout=WAIT).payload == b"still fine"


BAD_CONNECTS = {
    "port-too-big": (dict(port=65536), OverflowError, r"port must be in 1\.\.65535, not 65536"),
    "port-zero": (dict(port=0), OverflowError, "not 0"),
    "port-negative": (dict(port=-1), OverflowError, "not -1"),
    "port-str": (dict(port="6767"), TypeError, "port must be an int or None, not str"),
    "host-bytes": (dict(host=b"127.0.0.1"), TypeError, "host must be str, not bytes"),
    "timeout-negative": (dict(timeout=-0.5), ValueError, "timeout must not be negative"),
}


@pytest.mark.parametrize("arguments, error, message", BAD_CONNECTS.values(), ids=BAD_CONNECTS.keys())
def test_bad_connect_arguments_raise(arguments, error, message):
    with pytest.raises(error, match=message):
        korvane.connect(**arguments)


BAD_PORT_VARIABLES = {
    "0": "is not a port a client can use",
    "65536": "is not a port a client can use",
    "six": "is not a port number",
    "": "is not a port number",
}


@pytest.mark.parametrize("value, message", BAD_PORT_VARIABLES.items(), ids=BAD_PORT_VARIABLES.keys())
def test_a_bad_korvane_port_variable_is_named(monkeypatch, value, message):
    monkeypatch.setenv("KORVANE_PORT", value)
    with pytest.raises(ValueError, match=rf'^KORVANE_PORT="{value}" {message}'):
        korvane.connect()


# As the server reads it: its leading number.
@pytest.mark.parametrize("suffix", ["", "abc"])
def test_the_port_defaults_to_the_korvane_port_variable(server, monkeypatch, suffix):
    monkeypatch.setenv("KORVANE_PORT", f"{server.port}{suffix}")
    with korvane.connect(timeout=WAIT) as connection:
        assert connection.address == f"127.0.0.1:{server.port}"


def test_keys_accept_any_integer_type(server, connect, topic):
    class Index:
        def __index__(self):
            return 7

    connection = connect(server)
    connection.subscribe(Index())
    connection.unsubscribe(Index())
    connection.sync(timeout=WAIT)


def test_a_connection_used_by_two_threads_at_once_refuses_the_second(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    waiting = threading.Thread(target=subscriber.receive, kwargs=dict(timeout=WAIT))
    waiting.start()
    try:
        # The other thread holds the connection for the whole of its wait.
        deadline = time.monotonic() + WAIT
        with pytest.raises(RuntimeError, match="in use by another thread"):
            while time.monotonic() < deadline:
                subscriber.pending()
    finally:
        connect(server).publish(topic, b"wake up")
        waiting.join(WAIT)
    assert not waiting.is_alive()


def test_delivery_checks_what_it_is_built_from():
    assert korvane.Delivery(3, b"t", b"p").topic == b"t"
    with pytest.raises(TypeError, match="payload must be bytes, not str"):
        korvane.Delivery(3, "t", "p")
    with pytest.raises(TypeError, match="topic name must be str or bytes, not int"):
        korvane.Delivery(3, 4, b"p")
    with pytest.raises(OverflowError):
        korvane.Delivery(-3, None, b"p")


def test_delivery_repr_shortens_long_payloads():
    assert repr(korvane.Delivery(1, "news", b"hi")) == "korvane.Delivery(key=1, topic='news', payload=b'hi')"
    assert repr(korvane.Delivery(2, None, bytes(1000))) == "korvane.Delivery(key=2, topic=None, payload=<1000 bytes>)"
