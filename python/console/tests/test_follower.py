"""The follower's three ways of reading a chunk: counting Debug lines over
the whole chunk must give what parsing every line gives, shedding must
keep every state line and say how many Debug lines it skipped, and a
restart inside a chunk must split what is counted before and after it."""

import pytest

from korvane_console.follower import ChunkQueue, Follower
from korvane_console.model import BusModel
from log_lines import log, received_message


def debug_chunk():
    """A bus at Debug: two topics, publications of several sizes with their
    forwards, state lines in between, and a restart half-way."""
    messages = [
        "Server started on port 7000",
        "Client 1 connected",
        "Client 2 connected",
        "Client 3 connected",
        "Registered topic 'news' with key 1",
        "Registered topic 'weather' with key 2",
        "Client 2 subscribed to topic key 1",
        "Client 3 subscribed to topic key 1",
        "Client 3 subscribed to topic key 2",
    ]
    for n in range(120):
        key = 1 + n % 2
        messages.append(received_message(1, "publish", key, bytes(n % 7)))
        if key == 1:
            messages.append("Forwarded message from client 1 to client 2 for topic key 1")
        messages.append(f"Forwarded message from client 1 to client 3 for topic key {key}")
        if n == 60:
            messages.append("Client 2 unsubscribed from topic key 1")
    return ("\n".join(log(*messages)) + "\n").encode("latin-1")


def followed(chunk, mode):
    model = BusModel()
    follower = Follower(ChunkQueue(), model)
    if mode == "full":
        follower.full_debug_lines = 1 << 30
    elif mode == "shedding":
        follower.shed_backlog = -1
    follower.take(chunk)
    with model.lock:
        return model.state()


def counts(state):
    return {
        "topics": {t["key"]: (t["publications"], t["publication_bytes"], t["forwards"]) for t in state["topics"]},
        "clients": {c["id"]: (c["subscriptions"], c["publications"]) for c in state["clients"]},
        "totals": (state["totals"]["publications"], state["totals"]["forwards"]),
    }


def test_counting_gives_what_parsing_every_line_gives():
    chunk = debug_chunk()
    full = followed(chunk, "full")
    counted = followed(chunk, "counting")
    assert (full["log"]["mode"], counted["log"]["mode"]) == ("full", "counting")
    assert counts(counted) == counts(full)
    assert counts(full)["totals"] == (120, 180)
    assert counted["log"]["skipped"] == 0


def test_shedding_keeps_the_state_and_counts_what_it_skipped():
    chunk = debug_chunk()
    shed = followed(chunk, "shedding")
    full = followed(chunk, "full")
    assert shed["log"]["mode"] == "shedding"
    assert shed["log"]["skipped"] == 300
    assert shed["log"]["lines"] == full["log"]["lines"] == 309 + 1
    assert {c["id"]: c["subscriptions"] for c in shed["clients"]} == {1: [], 2: [], 3: [1, 2]}
    assert shed["totals"]["publications"] == 0


@pytest.mark.parametrize("mode", ["full", "counting", "shedding"])
def test_a_restart_in_a_chunk_forgets_what_came_before(mode):
    before = debug_chunk()
    after = ("\n".join(log("Server started on port 7001", "Client 1 connected")) + "\n").encode()
    state = followed(before + after, mode)
    assert state["server"]["port"] == 7001
    assert state["server"]["restarts"] == 1
    assert [c["id"] for c in state["clients"]] == [1]
    assert state["topics"] == []
