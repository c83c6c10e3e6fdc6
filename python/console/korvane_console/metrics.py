"""/metrics: the model in Prometheus's text format, read at every scrape.

Per-topic series carry the labels `key` and `topic` (the name as the page
shows it; empty for a key the log never named). Counters of a topic start
again from zero at a server restart, as its keys do."""

from prometheus_client import CollectorRegistry, ProcessCollector, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

from .events import WARNING_KINDS
from .model import display_name

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class BusCollector:
    def __init__(self, model):
        self.model = model

    def describe(self):
        return []

    def collect(self):
        model = self.model
        with model.lock:
            up = model.server_up
            started = model.server_started
            restarts = max(0, model.starts_seen - 1)
            clients = len(model.clients)
            topics_registered = model.highest_key
            subscriptions = sum(len(c.subscriptions) for c in model.clients.values())
            warnings = dict(model.warning_counts)
            lines, skipped = model.lines, model.skipped
            following = model.log_state == "following"
            debug = model.debug_seen
            tap = model.tap_enabled
            tap_connected = model.tap_connected
            topics = [
                (
                    str(t.key),
                    "" if t.name is None else display_name(t.name),
                    len(t.subscribers),
                    t.publications,
                    t.publication_bytes,
                    t.forwards,
                    t.tap_messages,
                    t.tap_bytes,
                )
                for _, t in sorted(model.topics.items())
            ]

        yield GaugeMetricFamily("korvane_server_up", "1 while the server runs, 0 after its shutdown line", value=1 if up else 0)
        if started is not None:
            yield GaugeMetricFamily("korvane_server_start_time_seconds", "Unix time of the server's last start line", value=started)
        yield CounterMetricFamily("korvane_server_restarts", "Start lines of the server after the first one seen", value=restarts)
        yield GaugeMetricFamily("korvane_clients_connected", "Clients connected to the server", value=clients)
        yield GaugeMetricFamily("korvane_topics_registered", "Topic names the server has given a key", value=topics_registered)
        yield GaugeMetricFamily("korvane_subscriptions", "Subscriptions of all connected clients", value=subscriptions)

        family = CounterMetricFamily("korvane_warnings", "Warning lines of the server, by kind", labels=["kind"])
        for kind in WARNING_KINDS:
            family.add_metric([kind], warnings.get(kind, 0))
        yield family

        labels = ["key", "topic"]
        family = GaugeMetricFamily("korvane_topic_subscribers", "Clients subscribed to a topic's key", labels=labels)
        for key, name, subscribers, *_ in topics:
            family.add_metric([key, name], subscribers)
        yield family
        if tap:
            yield GaugeMetricFamily("korvane_tap_connected", "1 while the console's tap is connected", value=1 if tap_connected else 0)
        # Counters per topic: from Debug lines when the log has them, from
        # the tap when it is on; a counter with no source is left out, not
        # shown as zero.
        for shown, name, help_text, index in (
            (debug, "korvane_topic_publications", "Publications received by the server (Debug lines)", 3),
            (debug, "korvane_topic_publication_bytes", "Payload bytes of those publications (Debug lines)", 4),
            (debug, "korvane_topic_forwards", "Publications delivered to subscribers (Debug lines)", 5),
            (tap, "korvane_tap_messages", "Publications the console's tap received", 6),
            (tap, "korvane_tap_bytes", "Payload bytes the console's tap received", 7),
        ):
            if not shown:
                continue
            family = CounterMetricFamily(name, help_text, labels=labels)
            for topic in topics:
                family.add_metric([topic[0], topic[1]], topic[index])
            yield family

        yield CounterMetricFamily("korvane_console_log_lines", "Log lines the console has read", value=lines)
        yield CounterMetricFamily(
            "korvane_console_log_lines_skipped", "Debug lines read but not looked at, the console being behind", value=skipped
        )
        yield GaugeMetricFamily("korvane_console_log_following", "1 while the console follows its log", value=1 if following else 0)


def make_registry(model):
    registry = CollectorRegistry(auto_describe=False)
    registry.register(BusCollector(model))
    # The console's own CPU and memory, under process_.
    ProcessCollector(registry=registry)
    return registry


def render(registry):
    return generate_latest(registry)
