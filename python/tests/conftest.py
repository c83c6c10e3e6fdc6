"""Fixtures for the tests of the korvane module: a korvane-server shared by
the session, one of a test's own where a test ends it, and connections that
are closed however the test ends."""

import itertools

import pytest

import korvane
from bus import WAIT
from server_process import ServerProcess


@pytest.fixture(scope="session")
def server():
    process = ServerProcess()
    yield process
    process.stop()


@pytest.fixture
def own_server():
    """A server for a test that stops or pauses it."""
    process = ServerProcess()
    yield process
    process.stop()


class Connections:
    """Connects to a server; disconnects (without waiting long) whatever is
    still connected when the test ends, so the server's 8 slots are free
    for the next test."""

    def __init__(self):
        self._opened = []

    def __call__(self, server, **options):
        connection = korvane.connect(port=server.port, timeout=WAIT, **options)
        self._opened.append(connection)
        return connection

    def close_all(self):
        for connection in self._opened:
            try:
                connection.disconnect(timeout=1.0)
            except korvane.Error:
                pass


@pytest.fixture
def connect():
    connections = Connections()
    yield connections
    connections.close_all()


_topics = itertools.count()


@pytest.fixture
def topic(request):
    """A topic name no other test uses, so tests sharing a server never see
    each other's publications."""
    return f"{request.node.name}.{next(_topics)}"

