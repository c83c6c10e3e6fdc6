"""Background servicing and reconnection against a real server: a
connection left alone stays connected and hands deliveries to a handler on
its own thread, several threads share one connection, and a server restart
is survived without application code."""

import gc
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import korvane
from bus import WAIT, subscribed
from server_process import ServerProcess


class Collected:
    """What handlers were given, and on which threads, waited for with a deadline."""

    def __init__(self):
        self.items = []
        self.threads = set()
        self._changed = threading.Condition()

    def __call__(self, *item):
        with self._changed:
            self.items.append(item[0] if len(item) == 1 else item)
            self.threads.add(threading.get_ident())
            self._changed.notify_all()

    def wait_for(self, condition, timeout=WAIT):
        with self._changed:
            return self._changed.wait_for(lambda: condition(self.items), timeout)


def test_a_background_connection_left_alone_delivers_to_its_handler(server, connect, topic):
    deliveries = Collected()
    subscriber = connect(server, background=True)
    assert subscriber.background
    subscriber.subscribe(topic, handler=deliveries)
    subscriber.sync(timeout=WAIT)
    # Longer than the server lets a client go without answering its pings,
    # with no call on the connection meanwhile.
    time.sleep(7.0)
    assert subscriber.connected
    with korvane.connect(port=server.port, timeout=WAIT) as publisher:
        publisher.publish(topic, b"still here")
    assert deliveries.wait_for(lambda items: len(items) == 1)
    assert deliveries.items[0].payload == b"still here" and deliveries.items[0].topic == topic
    assert threading.get_ident() not in deliveries.threads  # the service thread's


def test_threads_share_a_background_connection(server, connect, topic):
    subscriber = subscribed(connect(server), topic)
    shared = connect(server, background=True)
    key = shared.topic_key(topic, timeout=WAIT)
    count, threads = 500, 4

    def publish(number):
        for n in range(count):
            shared.publish(key, b"%d %d" % (number, n))

    workers = [threading.Thread(target=publish, args=(number,)) for number in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    shared.flush(timeout=WAIT)
    seen = {number: [] for number in range(threads)}
    for _ in range(count * threads):
        delivery = subscriber.receive(timeout=WAIT)
        assert delivery is not None
        number, n = map(int, delivery.payload.split())
        seen[number].append(n)
    assert all(numbers == list(range(count)) for numbers in seen.values())  # once each, in order per thread


def test_a_handler_cannot_close_its_connection_but_may_publish(server, connect, topic):
    outcomes = Collected()
    connection = connect(server, background=True)

    def handler(delivery):
        connection.publish(topic + ".echo", delivery.payload)
        try:
            connection.close()
        except korvane.MisuseError as error:
            outcomes(str(error))

    echo = subscribed(connect(server), topic + ".echo")
    connection.topic_key(topic + ".echo", timeout=WAIT)
    connection.subscribe(topic, handler=handler)
    connection.sync(timeout=WAIT)
    connect(server).publish(topic, b"ping")
    assert echo.receive(timeout=WAIT).payload == b"ping"
    assert outcomes.wait_for(lambda items: len(items) == 1)
    assert "from one of its handlers" in outcomes.items[0]
    assert connection.connected


def test_handlers_need_background_servicing(server, connect, topic):
    with pytest.raises(korvane.InvalidArgumentError):
        connect(server).subscribe(topic, handler=print)
    with pytest.raises(ValueError, match="on_state needs background=True"):
        korvane.connect(port=server.port, on_state=print)


def test_a_server_restart_is_survived_without_application_code(topic):
    server = ServerProcess()
    states = {"subscriber": Collected(), "publisher": Collected()}
    deliveries = Collected()
    subscriber = publisher = None
    try:
        subscriber = korvane.connect(port=server.port, timeout=WAIT, reconnect=True, on_state=states["subscriber"])
        publisher = korvane.connect(port=server.port, timeout=WAIT, reconnect=True, on_state=states["publisher"])
        subscriber.subscribe(topic, handler=deliveries)
        subscriber.sync(timeout=WAIT)
        publisher.publish(topic, b"before")
        assert deliveries.wait_for(lambda items: len(items) == 1)

        server.stop()
        for collected in states.values():
            assert collected.wait_for(lambda items: "lost" in [state for state, _ in items]), collected.items
        assert not publisher.connected
        server = ServerProcess(port=server.port)  # the same port, new keys
        for collected in states.values():
            assert collected.wait_for(lambda items: "reconnected" in [state for state, _ in items], timeout=3 * WAIT)
            assert [state for state, _ in collected.items] == ["connected", "lost", "reconnected"]

        assert publisher.connected and subscriber.connected
        # Names were resolved again on the new server: the publication by
        # name reaches the renewed subscription, which still names it.
        publisher.publish(topic, b"after")
        assert deliveries.wait_for(lambda items: len(items) == 2)
        assert [d.payload for d in deliveries.items] == [b"before", b"after"]
        assert deliveries.items[1].topic == topic
    finally:
        for connection in (subscriber, publisher):
            if connection is not None:
                try:
                    connection.close()
                except korvane.Error:
                    pass
        server.stop()


def test_a_background_connection_collected_while_its_handler_is_busy_goes_quietly(server, topic):
    deliveries = Collected()
    subscriber = korvane.connect(port=server.port, timeout=WAIT, background=True)
    subscriber.subscribe(topic, handler=deliveries)
    subscriber.sync(timeout=WAIT)
    with korvane.connect(port=server.port, timeout=WAIT) as publisher:
        for n in range(2000):
            publisher.publish(topic, b"%d" % n)
    assert deliveries.wait_for(lambda items: len(items) > 0)
    # The service thread is likely inside the handler, or about to be,
    # wanting the GIL this thread holds while the connection goes.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        del subscriber
        gc.collect()
    count = len(deliveries.items)
    assert 0 < count <= 2000


def test_a_handler_that_lets_go_of_its_own_connection_does_not_end_the_program(server, topic):
    # The last reference goes on the connection's own service thread, as
    # when the collector happens to run inside one of its handlers.
    script = textwrap.dedent(
        f"""
        import threading, korvane
        holder = {{"connection": korvane.connect(port={server.port}, timeout={WAIT}, background=True)}}
        handled = threading.Event()
        def handler(delivery):
            holder.pop("connection", None)
            handled.set()
        holder["connection"].subscribe({topic!r}, handler=handler)
        holder["connection"].sync(timeout={WAIT})
        with korvane.connect(port={server.port}, timeout={WAIT}) as publisher:
            publisher.publish({topic!r}, b"last")
        assert handled.wait({WAIT})
        with korvane.connect(port={server.port}, timeout={WAIT}) as after:
            after.sync(timeout={WAIT})
        print("still running")
        """
    )
    result = subprocess.run(
        [sys.executable, "-W", "ignore::ResourceWarning", "-c", script],
        capture_output=True, text=True, timeout=WAIT * 4,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "still running"
