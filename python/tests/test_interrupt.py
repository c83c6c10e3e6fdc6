"""Ctrl-C during a wait without limit: KeyboardInterrupt comes promptly,
and the connection is still usable after it."""

import os
import signal
import threading
import time

import pytest

from bus import WAIT, subscribed

# When the interrupt fails to arrive, a publication ends the wait instead,
# so that a fault fails the test rather than hanging it.
RESCUE_AFTER = 20.0

WAITS = {
    "receive-without-limit": lambda c: c.receive(),
    "receive-with-long-timeout": lambda c: c.receive(timeout=3600),
    "iteration": lambda c: next(iter(c)),
}


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_sigint_during_a_long_wait_raises_keyboard_interrupt(server, connect, topic, wait):
    subscriber = subscribed(connect(server), topic)
    rescuer = connect(server)
    interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    rescue = threading.Timer(RESCUE_AFTER, rescuer.publish, (topic, b"rescue"))
    started = time.monotonic()
    interrupt.start()
    rescue.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            delivery = wait(subscriber)
            pytest.fail(f"the wait was not interrupted, it ended with {delivery!r}")
    finally:
        interrupt.cancel()
        rescue.cancel()
        interrupt.join()
        rescue.join()
    assert time.monotonic() - started < RESCUE_AFTER  # loosely: promptly, not at the rescue

    # The interrupted connection carries on.
    rescuer.publish(topic, b"after")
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
