"""A short run of bench/python_bench.py: it completes, its delivery check
is clean, and its JSON report uses the field names of `korvane bench
--json`, so the two can be read side by side."""

import json
import os
import subprocess
import sys

import pytest

from bus import SOURCE

KORVANE_BENCH_FIELDS = [
    "host", "port", "topic", "publishers", "subscribers", "payload_bytes", "window", "rate", "count",
    "duration_s", "published", "expected", "delivered", "lost", "duplicated", "reordered", "unexpected",
    "stalled", "elapsed_s", "deliveries_per_s", "payload_mb_per_s", "latency_us", "udp_rcvbuf_errors", "ok",
]


@pytest.mark.parametrize("amount", [
    ["--count", "500"],
    ["--count", "200", "--rate", "2000", "--size", "16"],
    ["--count", "500", "--client", "aio"],
    ["--count", "200", "--rate", "2000", "--client", "aio"],
])
def test_a_short_bench_run_reports_a_clean_delivery(server, topic, amount):
    result = subprocess.run(
        [sys.executable, SOURCE / "bench" / "python_bench.py", "--port", str(server.port), "--topic", topic, "--json", *amount],
        capture_output=True, text=True, timeout=120, env=os.environ,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert [field for field in KORVANE_BENCH_FIELDS if field not in report] == []
    assert set(report["latency_us"]) == {"p50", "p90", "p99", "p99_9", "max"}
    assert report["ok"] and report["delivered"] == report["published"] == int(amount[1])
    assert report["client"] == ("python-aio" if "aio" in amount else "python")


def test_bench_usage_errors_exit_2(server):
    result = subprocess.run(
        [sys.executable, SOURCE / "bench" / "python_bench.py", "--size", "8"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 2
    assert "--size must be at least 16" in result.stderr
