"""The tap: the console as a client of the server, subscribed to every topic
the log names (or to those given), measuring what arrives and keeping the
last few payloads of each topic. It takes one of the server's 8 client
slots, so it runs only when asked for.

The tap tells the console which client it is by subscribing to, and at
once unsubscribing from, a key no topic will ever have; the log's
subscribe line for that key names its client id. It connects again at
every server start the log shows (keys start again from 1 then)."""

import concurrent.futures
import queue
import random
import threading
import time

# Seconds between attempts to connect, doubling up to the second figure.
RETRY_FIRST = 0.2
RETRY_LAST = 5.0
# Seconds one wait for deliveries lasts; the tap looks for new topics, a
# restart or a publish request between waits.
RECEIVE_WAIT = 0.1
# Deliveries taken into the model at once.
BATCH = 1000


class PublishRequest:
    __slots__ = ("topic", "payload", "future")

    def __init__(self, topic, payload):
        self.topic = topic
        self.payload = payload
        self.future = concurrent.futures.Future()


class Tap(threading.Thread):
    def __init__(self, model, host, port=None, topics=(), allow_publish=False, timeout=2.0):
        """`port` None: the port of the log's start line. `topics`: names
        (bytes) to subscribe to; empty: every topic the log names."""
        super().__init__(name="tap", daemon=True)
        self.model = model
        self.host = host
        self.port = port
        self.topics = list(topics)
        self.allow_publish = allow_publish
        self.timeout = timeout
        self._stop_event = threading.Event()
        self._requests = queue.SimpleQueue()
        with model.lock:
            model.set_tap(enabled=True, publish=allow_publish, address=self._address(port))

    def stop(self):
        self._stop_event.set()

    def publish(self, topic, payload):
        """A Future for publishing `payload` on `topic` (a name as bytes, or
        a key); it fails with korvane.Error or RuntimeError."""
        request = PublishRequest(topic, payload)
        if not self.allow_publish:
            request.future.set_exception(RuntimeError("publishing is not allowed (--allow-publish)"))
        else:
            self._requests.put(request)
        return request.future

    def _address(self, port):
        return None if port is None else f"{self.host}:{port}"

    def run(self):
        import korvane  # only a console with a tap needs the module

        retry = RETRY_FIRST
        while not self._stop_event.is_set():
            with self.model.lock:
                port = self.port if self.port is not None else self.model.port
                up = self.model.server_up
                generation = self.model.generation
            if port is None or (self.port is None and not up):
                self._fail_requests("the tap is not connected")
                self._stop_event.wait(RETRY_FIRST)
                continue
            with self.model.lock:
                self.model.set_tap(address=self._address(port))
            try:
                connection = korvane.connect(self.host, port, timeout=self.timeout)
            except korvane.Error as e:
                with self.model.lock:
                    self.model.set_tap(connected=False, error=str(e))
                self._fail_requests(str(e))
                self._stop_event.wait(retry)
                retry = min(retry * 2, RETRY_LAST)
                continue
            retry = RETRY_FIRST
            try:
                self._serve(connection, generation, korvane)
            except korvane.Error as e:
                with self.model.lock:
                    self.model.set_tap(connected=False, error=str(e), client=None)
                self._stop_event.wait(RETRY_FIRST)
            finally:
                # A server that the log says is gone cannot acknowledge a
                # parting: no time is spent waiting for one.
                with self.model.lock:
                    gone = self.model.server_up is False or self.model.generation != generation
                try:
                    connection.disconnect(timeout=0.0 if gone else 1.0)
                except korvane.Error:
                    pass
        with self.model.lock:
            self.model.set_tap(connected=False, client=None)
        self._fail_requests("the console is stopping")

    def _serve(self, connection, generation, korvane):
        marker = random.getrandbits(62) | (1 << 62)
        with self.model.lock:
            self.model.tap_marker = marker
        connection.subscribe(marker)
        connection.unsubscribe(marker)
        for name in self.topics:
            connection.subscribe(name, timeout=self.timeout)
        with self.model.lock:
            self.model.set_tap(connected=True, error=None)
        subscribed = set()
        while not self._stop_event.is_set():
            with self.model.lock:
                if self.model.generation != generation or self.model.server_up is False:
                    return
                wanted = [] if self.topics else self.model.registered_keys()
            for key in wanted:
                if key not in subscribed:
                    connection.subscribe(key)
                    subscribed.add(key)
            self._take(connection)
            self._publish_requested(connection, korvane)

    def _take(self, connection):
        delivery = connection.receive(timeout=RECEIVE_WAIT)
        batch = []
        while delivery is not None:
            batch.append(delivery)
            if len(batch) >= BATCH:
                break
            delivery = connection.poll()
        if batch:
            now = time.time()
            with self.model.lock:
                for delivery in batch:
                    self.model.tap_delivery(delivery.key, delivery.payload, now)

    def _publish_requested(self, connection, korvane):
        while True:
            try:
                request = self._requests.get_nowait()
            except queue.Empty:
                return
            try:
                connection.publish(request.topic, request.payload, timeout=self.timeout)
            except korvane.Error as e:
                request.future.set_exception(e)
                raise
            except (TypeError, ValueError, OverflowError) as e:
                request.future.set_exception(e)
            else:
                request.future.set_result(None)

    def _fail_requests(self, reason):
        while True:
            try:
                request = self._requests.get_nowait()
            except queue.Empty:
                return
            request.future.set_exception(RuntimeError(reason))
