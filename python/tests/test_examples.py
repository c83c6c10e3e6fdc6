"""The Python page's example and the scripts in examples/python/ work as
printed, against a real server."""

import os
import re
import selectors
import subprocess
import sys
import time

import pytest

import korvane

from bus import SOURCE, WAIT
from server_process import free_udp_port

EXAMPLES = SOURCE / "examples" / "python"


def readme_example():
    """The first Python block of docs/python.md, the Python page."""
    page = (SOURCE / "docs" / "python.md").read_text()
    return re.search(r"```python\n(.*?)```", page, re.S).group(1)


def run_python(arguments, env_port, **options):
    env = dict(os.environ, KORVANE_PORT=str(env_port))
    return subprocess.run(
        [sys.executable, *arguments], env=env, capture_output=True, text=True, timeout=60, **options
    )


def wait_for_stderr_line(process, text, timeout):
    """The process's standard error up to a line containing `text`; fails
    when the time is up or the process ends first."""
    seen = ""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(process.stderr, selectors.EVENT_READ)
        while text not in seen:
            left = deadline - time.monotonic()
            assert left > 0, f"no '{text}' on standard error within {timeout} s: {seen!r}"
            if selector.select(timeout=left):
                chunk = os.read(process.stderr.fileno(), 4096).decode()
                assert chunk, f"the process ended before writing '{text}': {seen!r}"
                seen += chunk
    return seen


def test_the_readme_example_prints_what_it_says(server):
    example = readme_example()
    assert len(example.splitlines()) <= 10
    result = run_python(["-c", example], server.port)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "news b'hello'\n"


PAIRS = {
    "pull": ("subscriber.py", "publisher.py"),
    "asyncio": ("asyncio_subscriber.py", "asyncio_publisher.py"),
    "mixed": ("asyncio_subscriber.py", "publisher.py"),
    "background": ("background_subscriber.py", "asyncio_publisher.py"),
}


# ENet lets about 64 KiB leave per service of the publisher; the wait in
# receive() services it, both connections being the same thread's.
@pytest.mark.parametrize("size", [64 * 1024 + 1, 1024 * 1024, korvane.MAX_PAYLOAD_SIZE], ids=["64KiB+1", "1MiB", "max"])
def test_the_readme_example_works_for_every_payload_size(server, size):
    printed = readme_example()
    example = printed.replace('pub.publish("news", "hello")', f'pub.publish("news", "x" * {size})')
    assert example != printed
    result = run_python(["-c", example], server.port)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == f"news b'{'x' * size}'\n"


@pytest.mark.parametrize("subscriber, publisher", PAIRS.values(), ids=PAIRS.keys())
def test_the_example_subscribers_print_what_the_example_publishers_send(server, subscriber, publisher, topic):
    env = dict(os.environ, KORVANE_PORT=str(server.port))
    reader = subprocess.Popen(
        [sys.executable, EXAMPLES / subscriber, topic, "--count", "2"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        wait_for_stderr_line(reader, f"subscribed to {topic}", WAIT)
        published = run_python([EXAMPLES / publisher, topic, "hello", "caf\u00e9", "--port", str(server.port)], 1)
        assert published.returncode == 0, published.stderr
        out, err = reader.communicate(timeout=WAIT)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.communicate()
    assert reader.returncode == 0, err
    assert out.decode() == f"{topic}: hello\n{topic}: caf\u00e9\n"


@pytest.mark.parametrize(
    "script", ["subscriber.py", "asyncio_subscriber.py", "background_subscriber.py", "publisher.py", "asyncio_publisher.py"]
)
def test_the_examples_report_an_unreachable_server_in_one_line(script):
    port = free_udp_port()
    result = run_python([EXAMPLES / script, "news", "x", "--port", str(port)], port)
    assert result.returncode == 1
    assert result.stderr == (
        f"{script.removesuffix('.py')}: cannot connect to 127.0.0.1:{port} within 2 s: "
        "no answer (no server there, or it is already serving its 8 clients)\n"
    )
