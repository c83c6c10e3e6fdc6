"""korvane-server piped into korvane-console, with real clients: at every
step /api/state and /metrics show exactly the bus as it is. Then a server
restart followed through a file, and the tap."""

import json
import signal
import subprocess

import pytest

import korvane
from bus import WAIT, subscribed
from console_process import ConsoleProcess, PipedBus, server_env
from server_process import free_udp_port, server_binary


@pytest.fixture
def piped():
    bus = PipedBus(level="debug")
    yield bus
    bus.close()


def view(state):
    """The part of the state each step states exactly."""
    return {
        "up": state["server"]["up"],
        "clients": {c["id"]: c["subscriptions"] for c in state["clients"]},
        "topics": {
            t["key"]: (t["name"], t["subscribers"], t["publications"], t["publication_bytes"], t["forwards"])
            for t in state["topics"]
        },
        "warnings": state["warnings"]["counts"],
    }


def bus_metrics(samples):
    """The metrics each step states exactly: the gauges, the warnings that
    came, and the per-topic series."""
    picked = {}
    for (name, labels), value in samples.items():
        if name in ("korvane_server_up", "korvane_clients_connected", "korvane_topics_registered", "korvane_subscriptions"):
            picked[name] = value
        elif name == "korvane_warnings_total" and value:
            picked[f"{name}{{{labels[0][1]}}}"] = value
        elif name.startswith("korvane_topic_"):
            label = dict(labels)
            picked[f"{name}{{{label['key']},{label['topic']}}}"] = value
    return picked


def gauges(up=1, clients=0, topics=0, subscriptions=0):
    return {
        "korvane_server_up": up,
        "korvane_clients_connected": clients,
        "korvane_topics_registered": topics,
        "korvane_subscriptions": subscriptions,
    }


def news_series(subscribers=0, publications=0, size=0, forwards=0):
    return {
        "korvane_topic_subscribers{1,news}": subscribers,
        "korvane_topic_publications_total{1,news}": publications,
        "korvane_topic_publication_bytes_total{1,news}": size,
        "korvane_topic_forwards_total{1,news}": forwards,
    }


def test_the_console_shows_the_bus_at_every_step(piped):
    console = piped.console
    clients = {}

    def connect(name):
        clients[name] = korvane.connect(port=piped.port, timeout=WAIT)

    def name_too_long():
        # Refused by the library before anything is sent: the server never
        # sees it, so the console shows no warning (its parser's tests cover
        # the server's warning line).
        with pytest.raises(korvane.Error, match="a name holds at most 65535 bytes"):
            clients["a"].topic_key(b"n" * 65536, timeout=0.2)

    def publish():
        clients["a"].publish("news", b"hello", timeout=WAIT)
        assert clients["b"].receive(timeout=WAIT).payload == b"hello"

    # what happens | the view it leads to | the metrics it leads to
    steps = [
        ("nothing yet", lambda: None,
         {"up": True, "clients": {}, "topics": {}, "warnings": {}},
         gauges()),
        ("a connects", lambda: connect("a"),
         {"up": True, "clients": {1: []}, "topics": {}, "warnings": {}},
         gauges(clients=1)),
        ("a names a topic", lambda: clients["a"].topic_key("news", timeout=WAIT),
         {"up": True, "clients": {1: []}, "topics": {1: ("news", [], 0, 0, 0)}, "warnings": {}},
         {**gauges(clients=1, topics=1), **news_series()}),
        ("b connects and subscribes", lambda: (connect("b"), subscribed(clients["b"], "news")),
         {"up": True, "clients": {1: [], 2: [1]}, "topics": {1: ("news", [2], 0, 0, 0)}, "warnings": {}},
         {**gauges(clients=2, topics=1, subscriptions=1), **news_series(subscribers=1)}),
        ("a publishes, b receives", publish,
         {"up": True, "clients": {1: [], 2: [1]}, "topics": {1: ("news", [2], 1, 5, 1)}, "warnings": {}},
         {**gauges(clients=2, topics=1, subscriptions=1), **news_series(1, 1, 5, 1)}),
        ("a asks for a name past the limit", name_too_long,
         {"up": True, "clients": {1: [], 2: [1]}, "topics": {1: ("news", [2], 1, 5, 1)}, "warnings": {}},
         {**gauges(clients=2, topics=1, subscriptions=1), **news_series(1, 1, 5, 1)}),
        ("b unsubscribes", lambda: (clients["b"].unsubscribe("news", timeout=WAIT), clients["b"].sync(timeout=WAIT)),
         {"up": True, "clients": {1: [], 2: []}, "topics": {1: ("news", [], 1, 5, 1)}, "warnings": {}},
         {**gauges(clients=2, topics=1), **news_series(0, 1, 5, 1)}),
        ("b leaves", lambda: clients.pop("b").disconnect(timeout=WAIT),
         {"up": True, "clients": {1: []}, "topics": {1: ("news", [], 1, 5, 1)}, "warnings": {}},
         {**gauges(clients=1, topics=1), **news_series(0, 1, 5, 1)}),
        ("a leaves", lambda: clients.pop("a").disconnect(timeout=WAIT),
         {"up": True, "clients": {}, "topics": {1: ("news", [], 1, 5, 1)}, "warnings": {}},
         {**gauges(topics=1), **news_series(0, 1, 5, 1)}),
        ("the server stops", piped.stop_server,
         {"up": False, "clients": {}, "topics": {1: ("news", [], 1, 5, 1)}, "warnings": {}},
         {**gauges(up=0, topics=1), **news_series(0, 1, 5, 1)}),
    ]  # fmt: skip
    try:
        for name, action, want, want_metrics in steps:
            action()
            state = console.wait_for_state(lambda s: view(s) == want)
            assert bus_metrics(console.metrics()) == want_metrics, name
        state = console.wait_for_state(lambda s: s["log"]["state"] == "ended")
        assert state["log"]["unrecognised"] == 0
        assert state["totals"]["topics_registered"] == 1
    finally:
        for connection in clients.values():
            connection.disconnect(timeout=1.0)


def test_a_restarted_server_is_followed_through_its_log_file(tmp_path):
    log_path = tmp_path / "korvane.log"
    log_path.touch()
    console = ConsoleProcess(["--log", str(log_path)])
    servers = []
    try:
        for run in (1, 2):
            port = free_udp_port()
            with open(log_path, "ab") as log:
                servers.append(
                    subprocess.Popen([server_binary()], env=server_env(port, None), stdout=log, stderr=subprocess.STDOUT)
                )
            console.wait_for_state(lambda s: s["server"]["port"] == port and s["server"]["up"])
            with korvane.connect(port=port, timeout=WAIT) as client:
                client.topic_key(f"run{run}", timeout=WAIT)
                state = console.wait_for_state(lambda s: len(s["clients"]) == 1 and len(s["topics"]) == 1)
                assert [t["name"] for t in state["topics"]] == [f"run{run}"]
                assert state["server"]["restarts"] == run - 1
            servers[-1].send_signal(signal.SIGINT)
            servers[-1].wait(WAIT)
            console.wait_for_state(lambda s: s["server"]["up"] is False and s["clients"] == [])
        assert console.metrics()[("korvane_server_restarts_total", ())] == 1
    finally:
        for server in servers:
            if server.poll() is None:
                server.kill()
                server.wait()
        console.stop()


def test_the_tap_measures_and_publishes():
    bus = PipedBus(level="info", console_args=("--tap", "--allow-publish"))
    console = bus.console
    try:
        state = console.wait_for_state(lambda s: s["tap"]["connected"] and s["tap"]["client"] is not None)
        tap = state["tap"]["client"]
        assert state["tap"]["address"] == f"127.0.0.1:{bus.port}"
        assert [(c["id"], c["tap"]) for c in state["clients"]] == [(tap, True)]

        with korvane.connect(port=bus.port, timeout=WAIT) as publisher, korvane.connect(port=bus.port, timeout=WAIT) as reader:
            subscribed(reader, "sensors")
            key = publisher.topic_key("sensors", timeout=WAIT)
            # The tap subscribes to every topic the log names; the publisher
            # and the reader connected after it, in that order.
            console.wait_for_state(lambda s: [t["subscribers"] for t in s["topics"]] == [[tap, tap + 2]])
            for payload in (b"plain text", b'{"t": 21.5}', b"\x00\xff"):
                publisher.publish("sensors", payload, timeout=WAIT)
            console.wait_for_state(lambda s: s["topics"][0]["tap_messages"] == 3)
            detail = console.get_json(f"/api/topics/{key}")
            assert [(p["size"], p["text"], p["json"], p["hex"]) for p in detail["payloads"]] == [
                (2, None, None, "00ff"),
                (11, '{"t": 21.5}', '{\n  "t": 21.5\n}', b'{"t": 21.5}'.hex()),
                (10, "plain text", None, b"plain text".hex()),
            ]
            assert detail["tap_bytes"] == 23

            status, _, body = console.request(
                "POST", "/api/publish", {"Content-Type": "application/json"}, json.dumps({"key": key, "payload": "from the page"})
            )
            assert (status, json.loads(body)) == (200, {"published": True})
            for _ in range(3):
                reader.receive(timeout=WAIT)
            assert reader.receive(timeout=WAIT).payload == b"from the page"
    finally:
        bus.close()

