"""The model as lines of the log build it: restarts, shutdowns, clients that
leave, the tap telling which client it is, and the bounds on what is kept."""

import pytest

from korvane_console.log_parser import LogParser
from korvane_console.model import BusModel
from log_lines import log, received_message

TAP_MARKER = 1 << 62 | 12345


def fed(lines, **options):
    model = BusModel(**options)
    model.tap_marker = TAP_MARKER
    parser = LogParser()
    for text in lines:
        for event in parser.feed(text):
            model.apply(event, now=model.started)
    return model.state()


def summary(state):
    """What the cases compare: server, clients with their subscriptions,
    topics with their names and subscribers."""
    return {
        "up": state["server"]["up"],
        "port": state["server"]["port"],
        "restarts": state["server"]["restarts"],
        "clients": {c["id"]: c["subscriptions"] for c in state["clients"]},
        "topics": {t["key"]: (t["name"], t["subscribers"]) for t in state["topics"]},
        "registered": state["totals"]["topics_registered"],
        "subscriptions": state["totals"]["subscriptions"],
    }


def expected(up=True, port=7000, restarts=0, clients=None, topics=None, registered=0, subscriptions=0):
    return {
        "up": up,
        "port": port,
        "restarts": restarts,
        "clients": clients or {},
        "topics": topics or {},
        "registered": registered,
        "subscriptions": subscriptions,
    }


A_BUS = (
    "Server started on port 7000",
    "Client 1 connected",
    "Client 2 connected",
    "Registered topic 'news' with key 1",
    "Registered topic 'weather' with key 2",
    "Client 2 subscribed to topic key 1",
    "Client 2 subscribed to topic key 2",
    "Client 1 subscribed to topic key 1",
)

CASES = [
    (
        "a bus",
        log(*A_BUS),
        expected(
            clients={1: [1], 2: [1, 2]},
            topics={1: ("news", [1, 2]), 2: ("weather", [2])},
            registered=2,
            subscriptions=3,
        ),
    ),
    (
        "a client leaves: its subscriptions go with it",
        log(*A_BUS, "Client 2 unsubscribed from topic key 1", "Client 2 disconnected"),
        expected(clients={1: [1]}, topics={1: ("news", [1]), 2: ("weather", [])}, registered=2, subscriptions=1),
    ),
    (
        "a second start line: the server before is forgotten",
        log(*A_BUS, "Server started on port 7001", "Client 1 connected"),
        expected(port=7001, restarts=1, clients={1: []}),
    ),
    (
        "the shutdown line: no client is left, the topics stay to be seen",
        log(*A_BUS, "Server shutting down"),
        expected(up=False, topics={1: ("news", []), 2: ("weather", [])}, registered=2),
    ),
    (
        "a key never named, subscribed to by a client the log met mid-way",
        log("Client 4 subscribed to topic key 77"),
        expected(up=None, port=None, clients={4: [77]}, topics={77: (None, [4])}, subscriptions=1),
    ),
    (
        "a name asked for again keeps its first sighting",
        log(*A_BUS, "Registered topic 'news' with key 1"),
        expected(
            clients={1: [1], 2: [1, 2]},
            topics={1: ("news", [1, 2]), 2: ("weather", [2])},
            registered=2,
            subscriptions=3,
        ),
    ),
    (
        "the tap's marker key names the tap and is no subscription",
        log(
            "Server started on port 7000",
            "Client 3 connected",
            f"Client 3 subscribed to topic key {TAP_MARKER}",
            f"Client 3 unsubscribed from topic key {TAP_MARKER}",
        ),
        expected(clients={3: []}),
    ),
    (
        "a name shown with its bytes escaped",
        log("Server started on port 7000", r"Registered topic '<b>\x0A\xC3\xA9\xFF' with key 1"),
        expected(topics={1: (r"<b>\x0Aé\xFF", [])}, registered=1),
    ),
]


@pytest.mark.parametrize("lines, want", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_state_of_a_log(lines, want):
    assert summary(fed(lines)) == want


def test_tap_client_is_marked():
    state = fed(log("Client 3 connected", f"Client 3 subscribed to topic key {TAP_MARKER}"))
    assert state["tap"]["client"] == 3
    assert state["clients"] == [{"id": 3, "since": state["clients"][0]["since"], "subscriptions": [], "publications": 0, "tap": True}]


def test_topics_past_the_limit_are_counted_not_kept():
    lines = log(*(f"Registered topic 't{key}' with key {key}" for key in range(1, 6)))
    state = fed(lines, max_topics=3)
    assert [t["key"] for t in state["topics"]] == [1, 2, 3]
    assert state["topics_untracked"] == 2
    assert state["totals"]["topics_registered"] == 5


def test_warnings_keep_the_last_ones_and_count_them_all():
    lines = log(*(f"Ignoring subscriptions of client {n} past 65536 keys" for n in range(1, 6)), "Unhandled message type: invalid")
    state = fed(lines, warnings_kept=3)
    assert [(w["kind"], w["client"]) for w in state["warnings"]["recent"]] == [
        ("unhandled_type", None),
        ("subscription_limit", 5),
        ("subscription_limit", 4),
    ]
    assert state["warnings"]["counts"] == {"subscription_limit": 5, "unhandled_type": 1}


def test_debug_lines_count_per_topic_and_client():
    state = fed(
        log(
            *A_BUS,
            received_message(1, "publish", 1, b"hello"),
            "Forwarded message from client 1 to client 2 for topic key 1",
            received_message(2, "publish", 2, b""),
        )
    )
    topics = {t["key"]: (t["publications"], t["publication_bytes"], t["forwards"]) for t in state["topics"]}
    assert topics == {1: (1, 5, 1), 2: (1, 0, 0)}
    assert {c["id"]: c["publications"] for c in state["clients"]} == {1: 1, 2: 1}
    assert state["log"]["debug"] is True
