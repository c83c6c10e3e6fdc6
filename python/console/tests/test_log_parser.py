"""The log parser on lines as korvane-server writes them: every event, names
with escaped bytes, events split over several lines, lines that are not
the server's."""

import pytest

from korvane_console.events import (
    ClientConnected,
    ClientDisconnected,
    Forwarded,
    MessageReceived,
    Other,
    ServerStarted,
    ServerStopped,
    ServerWarning,
    Subscribed,
    TopicRegistered,
    Unrecognised,
    Unsubscribed,
)
from korvane_console.log_parser import LogParser
from log_lines import line, received, t

# Journald's default LineMax: a longer line becomes several entries, the
# later ones without the prefix.
JOURNAL_LINE_MAX = 48 * 1024


def journal_pieces(text):
    return [text[i : i + JOURNAL_LINE_MAX] for i in range(0, len(text), JOURNAL_LINE_MAX)]


START = "22:06:34.401531448 [12218] server.cpp:52                LOG_INFO      server       Server started on port 7311"
WEIRD_NAME = b"we\nird\x01\xff<img src=x onerror=alert(1)>"
LONG_NAME = bytes(range(1, 32)) * 700  # 21,700 bytes, each written \xHH: 86,800 characters
BIG_PAYLOAD = bytes(250_000)  # its Debug line is 1.25 MB

CASES = [
    ("start", [START], [ServerStarted(t("22:06:34.401531448"), 7311)]),
    (
        "shutdown",
        ["22:06:35.159688259 [12218] server.cpp:57                LOG_INFO      server       Server shutting down"],
        [ServerStopped(t("22:06:35.159688259"))],
    ),
    (
        "connect and disconnect",
        [
            "22:06:35.119769368 [12218] server.cpp:94                LOG_INFO      server       Client 1 connected",
            "22:06:35.122654683 [12218] server.cpp:96                LOG_INFO      server       Client 2 disconnected",
        ],
        [ClientConnected(t("22:06:35.119769368"), 1), ClientDisconnected(t("22:06:35.122654683"), 2)],
    ),
    (
        "subscribe and unsubscribe",
        [
            "22:06:35.121939749 [12218] subscriptions.cpp:13         LOG_INFO      server       Client 2 subscribed to topic key 1",
            "22:06:35.122510676 [12218] subscriptions.cpp:26         LOG_INFO      server       Client 2 unsubscribed from topic key 18446744073709551615",
        ],
        [Subscribed(t("22:06:35.121939749"), 2, 1), Unsubscribed(t("22:06:35.122510676"), 2, 18446744073709551615)],
    ),
    (
        "a topic",
        ["22:06:35.121902089 [12218] topics.cpp:28                LOG_INFO      server       Registered topic 'news' with key 1"],
        [TopicRegistered(t("22:06:35.121902089"), 1, b"news")],
    ),
    (
        "escaped bytes in a name, at Info",
        [
            "22:06:35.122136724 [12218] topics.cpp:28                LOG_INFO      server       "
            r"Registered topic 'we\x0Aird\x01\xFF<img src=x onerror=alert(1)>' with key 2",
            r"22:06:35.122263579 [12218] topics.cpp:28                LOG_INFO      server       Registered topic '\xC3\xA9' with key 3",
        ],
        [
            TopicRegistered(t("22:06:35.122136724"), 2, WEIRD_NAME),
            TopicRegistered(t("22:06:35.122263579"), 3, "é".encode()),
        ],
    ),
    (
        # Printable bytes are never escaped: this is what the client sent.
        "a name that looks escaped",
        [r"22:06:35.122263579 [12218] topics.cpp:28                LOG_INFO      server       Registered topic 'a\x41 ' b' with key 4"],
        [TopicRegistered(t("22:06:35.122263579"), 4, rb"a\x41 ' b")],
    ),
    (
        "a name's exact bytes from the request before it, at Debug",
        [
            received("22:06:35.122131023", 1, "topic_request", 0, b"\\x01\x01"),
            r"22:06:35.122136724 [12218] topics.cpp:28                LOG_INFO      server       Registered topic '\x01\x01' with key 2",
        ],
        [
            MessageReceived(t("22:06:35.122131023"), 1, "topic_request", 0, 5, b"\\x01\x01"),
            TopicRegistered(t("22:06:35.122136724"), 2, b"\\x01\x01"),
        ],
    ),
    (
        "Debug: a publication, an empty one, a forward",
        [
            "22:06:35.122352032 [12218] dispatch.cpp:48              LOG_DEBUG     server       Received message from client 1: "
            "Message { Header { version: v1, origin: client, type: publish, topic_key: 1 }, Payload { 0x68 0x69 0x0a 0x74 } }",
            "22:06:35.121938536 [12218] dispatch.cpp:48              LOG_DEBUG     server       Received message from client 2: "
            "Message { Header { version: v1, origin: client, type: subscribe, topic_key: 1 }, Payload {  } }",
            "22:06:35.122357112 [12218] subscriptions.cpp:39         LOG_DEBUG     server       Forwarded message from client 1 to client 2 for topic key 1",
        ],
        [
            MessageReceived(t("22:06:35.122352032"), 1, "publish", 1, 4),
            MessageReceived(t("22:06:35.121938536"), 2, "subscribe", 1, 0),
            Forwarded(t("22:06:35.122357112"), 1, 2, 1),
        ],
    ),
    (
        "warnings of every kind",
        [
            "22:49:41.365477186 [30494] dispatch.cpp:41              LOG_WARNING   server       "
            "Ignoring malformed packet from client 3: expected at least 16 bytes, got 15",
            "22:49:41.365477187 [30494] dispatch.cpp:64              LOG_WARNING   server       Unhandled message type: fanout",
            "22:49:41.365477188 [30494] server.cpp:100               LOG_WARNING   server       "
            "Disconnecting client 4: 67108999 bytes unacknowledged, limit 67108864",
            "22:49:41.365477189 [30494] topics.cpp:16                LOG_WARNING   server       "
            "Ignoring topic request from client 1: name of 65536 bytes, limit 65535",
            "22:49:41.365477190 [30494] topics.cpp:22                LOG_WARNING   server       "
            "Ignoring topic request from client 5: topic registry full, 67108800 bytes of names, limit 67108864",
            "22:49:42.347966316 [30494] subscriptions.cpp:16         LOG_WARNING   server       Ignoring subscriptions of client 1 past 65536 keys",
            "22:49:42.347966317 [30494] somewhere.cpp:1              LOG_WARNING   server       Something new",
        ],
        [
            ServerWarning(t("22:49:41.365477186"), "malformed_packet", 3,
                          "Ignoring malformed packet from client 3: expected at least 16 bytes, got 15"),
            ServerWarning(t("22:49:41.365477187"), "unhandled_type", None, "Unhandled message type: fanout"),
            ServerWarning(t("22:49:41.365477188"), "client_unacknowledged_limit", 4,
                          "Disconnecting client 4: 67108999 bytes unacknowledged, limit 67108864"),
            ServerWarning(t("22:49:41.365477189"), "topic_name_too_long", 1,
                          "Ignoring topic request from client 1: name of 65536 bytes, limit 65535"),
            ServerWarning(t("22:49:41.365477190"), "topic_registry_full", 5,
                          "Ignoring topic request from client 5: topic registry full, 67108800 bytes of names, limit 67108864"),
            ServerWarning(t("22:49:42.347966316"), "subscription_limit", 1, "Ignoring subscriptions of client 1 past 65536 keys"),
            ServerWarning(t("22:49:42.347966317"), "other", None, "Something new"),
        ],
    ),  # fmt: skip
    (
        "the logging library's lines",
        [
            "22:49:42 Quill INFO: Allocated a new SPSC queue with a capacity of 256 KiB (previously 128 KiB) from thread 30494",
            "22:49:42 Quill WARNING: cannot write to stdout",
        ],
        [
            Other("22:49:42 Quill INFO: Allocated a new SPSC queue with a capacity of 256 KiB (previously 128 KiB) from thread 30494"),
            ServerWarning(None, "logging", None, "22:49:42 Quill WARNING: cannot write to stdout"),
        ],
    ),
    (
        "a colour terminal's line",
        ["\x1b[32m" + START + "\x1b[0m\r"],
        [ServerStarted(t("22:06:34.401531448"), 7311)],
    ),
    (
        "a line of the server that says something else",
        ["22:06:34.401531448 [12218] server.cpp:52                LOG_INFO      server       Hello"],
        [Unrecognised(t("22:06:34.401531448"), "INFO", "Hello")],
    ),
    (
        # A server that writes client text unescaped writes a name's line
        # feed as a new line with the whole prefix again.
        "a name with a line feed, one line per piece",
        [
            "22:06:35.122136724 [12218] topics.cpp:28                LOG_INFO      server       Registered topic 'we",
            "22:06:35.122136724 [12218] topics.cpp:28                LOG_INFO      server       ird' with key 2",
            "22:06:35.122654683 [12218] server.cpp:96                LOG_INFO      server       Client 2 disconnected",
        ],
        [TopicRegistered(t("22:06:35.122136724"), 2, b"we\nird"), ClientDisconnected(t("22:06:35.122654683"), 2)],
    ),
    (
        "a long name cut by the journal",
        journal_pieces(
            "22:06:35.122136724 [12218] topics.cpp:28                LOG_INFO      server       Registered topic '"
            + "".join(f"\\x{b:02X}" for b in LONG_NAME)
            + "' with key 9"
        ),
        [TopicRegistered(t("22:06:35.122136724"), 9, LONG_NAME)],
    ),
    (
        # Longer than the parser keeps: its size is counted, not its text.
        "a large message's Debug line cut by the journal",
        journal_pieces(received("22:06:35.122352032", 1, "publish", 7, BIG_PAYLOAD)),
        [MessageReceived(t("22:06:35.122352032"), 1, "publish", 7, len(BIG_PAYLOAD))],
    ),
    (
        "a split line that never completes",
        [
            "22:06:35.122136724 [12218] topics.cpp:28                LOG_INFO      server       Registered topic 'we",
            "22:06:35.122654683 [12218] server.cpp:96                LOG_INFO      server       Client 2 disconnected",
            "22:06:35.122136725 [12218] topics.cpp:28                LOG_INFO      server       Registered topic 'at the end",
        ],
        [
            Unrecognised(t("22:06:35.122136724"), "INFO", "Registered topic 'we"),
            ClientDisconnected(t("22:06:35.122654683"), 2),
            Unrecognised(t("22:06:35.122136725"), "INFO", "Registered topic 'at the end"),
        ],
    ),
]


@pytest.mark.parametrize("lines, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_events_of_lines(lines, expected):
    parser = LogParser()
    events = [event for text in lines for event in parser.feed(text)]
    assert events + parser.finish() == expected
