"""Ctrl-C during a wait without limit: KeyboardInterrupt comes promptly,
and the connection is still usable after it."""

import os
import signal
import threading
import time

import pytest

import korvane
from bus import WAIT, subscribed
from conftest import Connections
from server_process import free_udp_port

# When the interrupt fails to arrive, a publication ends the wait instead,
# so that a fault fails the test rather than hanging it.
RESCUE_AFTER = 20.0


def rescue(server, topic):
    # A connection of its own, made now: one left unserviced as long as
    # this would have been dropped by the server meanwhile.
    with korvane.connect(port=server.port, timeout=WAIT) as rescuer:
        rescuer.publish(topic, b"rescue")

WAITS = {
    "receive-without-limit": lambda c: c.receive(),
    "receive-with-long-timeout": lambda c: c.receive(timeout=3600),
    "iteration": lambda c: next(iter(c)),
}


def interrupt_once_waiting(connection):
    """Sends this process SIGINT once the main thread is inside a wait on
    `connection`, which it shows by holding the connection (another
    thread's call is refused meanwhile)."""
    deadline = time.monotonic() + RESCUE_AFTER
    while time.monotonic() < deadline:
        try:
            connection.pending()
        except RuntimeError:
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.001)


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_sigint_during_a_long_wait_raises_keyboard_interrupt(server, connect, topic, wait):
    subscriber = subscribed(connect(server), topic)
    interrupt = threading.Thread(target=interrupt_once_waiting, args=(subscriber,))
    rescuer = threading.Timer(RESCUE_AFTER, rescue, (server, topic))
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            interrupt.start()
            rescuer.start()
            delivery = wait(subscriber)
            pytest.fail(f"the wait was not interrupted, it ended with {delivery!r}")
    finally:
        rescuer.cancel()
        interrupt.join()
        rescuer.join()
    assert time.monotonic() - started < RESCUE_AFTER  # loosely: promptly, not at the rescue

    # The interrupted connection carries on.
    connect(server).publish(topic, b"after")
    assert subscriber.receive(timeout=WAIT).payload == b"after"


def test_a_signal_handler_may_use_the_connection_it_interrupts(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    handled = []

    def on_alarm(signo, frame):
        # Runs between two slices of the wait, when the connection is free.
        handled.append(subscriber.pending())

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        assert subscriber.receive(timeout=1.0) is None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert handled == [0]


# Waits of 30 s that only Ctrl-C can end early: connect to a port nobody
# answers on, and calls on a connection to a server that is paused.
LONG = 30.0


def on_paused_server(call, setup=None):
    def run(own_server, connect):
        connection = connect(own_server)
        key = connection.topic_key("interrupted", timeout=WAIT)
        if setup:
            setup(connection, key)
        own_server.pause()
        return connection, lambda: call(connection, key)
    return run


def fill(connection, key):
    connection.publish(key, bytes(64 * 1024))


def silent_port(own_server, connect):
    port = free_udp_port()
    return None, lambda: korvane.connect(port=port, timeout=LONG)


INTERRUPTIBLE = {
    "connect": silent_port,
    "topic_key": on_paused_server(lambda c, key: c.topic_key("never.answered", timeout=LONG)),
    "sync": on_paused_server(lambda c, key: c.sync(timeout=LONG)),
    "flush": on_paused_server(lambda c, key: c.flush(timeout=LONG), setup=fill),
    "disconnect": on_paused_server(lambda c, key: c.disconnect(timeout=LONG), setup=fill),
    "publish": on_paused_server(lambda c, key: c.publish(key, bytes(64 * 1024), timeout=LONG), setup=fill),
}


@pytest.mark.parametrize("prepare", INTERRUPTIBLE.values(), ids=INTERRUPTIBLE.keys())
def test_sigint_interrupts_every_wait_promptly(own_server, prepare):
    connections = Connections()
    interrupt = None
    try:
        connection, wait = prepare(own_server, lambda server: connections(server, max_unacknowledged=64 * 1024))
        # Sent once the wait has begun (a connection shows it by refusing
        # another thread's call); for connect, after a moment.
        if connection is None:
            interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        else:
            interrupt = threading.Thread(target=interrupt_once_waiting, args=(connection,))
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            interrupt.start()
            wait()
            pytest.fail("the wait was not interrupted")
        assert time.monotonic() - started < LONG / 3  # loosely: at once, not at the timeout
        if connection is not None:
            own_server.resume()
            connection.sync(timeout=WAIT)  # still usable
    finally:
        if interrupt is not None and interrupt.is_alive():
            interrupt.join()
        own_server.resume()
        connections.close_all()
