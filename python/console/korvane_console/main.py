"""korvane-console: follows korvane-server's log and serves a live view of
the bus. The options, the start and the orderly stop."""

import argparse
import asyncio
import ipaddress
import signal
import sys

from . import __version__
from .token_file import TokenFileError, read_token

PROGRAM = "korvane-console"
DEFAULT_LISTEN = "127.0.0.1:6780"
DEFAULT_TAP_HOST = "127.0.0.1"
# Seconds the console goes on reading standard input after it was told to
# stop: the server at the other end of the pipe, stopped by the same Ctrl-C,
# writes its last lines meanwhile, and a closed pipe would kill it.
DRAIN_AT_STOP = 2.0

DESCRIPTION = """\
Follows korvane-server's log and serves a live view of the bus: a web page
(clients, topics, subscribers, rates, warnings), /api/state (JSON) and
/metrics (Prometheus). It needs no client slot of the server unless --tap
is given.

input, exactly one of:
  --log -            standard input:  korvane-server | korvane-console --log -
  --log FILE         a file, from its start, followed as `tail -F` does
  --journal UNIT     the systemd journal of UNIT, e.g. korvane"""

EPILOG = """\
examples:
  korvane-server | korvane-console --log -
  QUILL_LOG_LEVEL=debug korvane-server | korvane-console --log - --tap
  korvane-console --journal korvane --listen 0.0.0.0:6780 --token-file /etc/korvane/console-token

exit status: 0 after SIGINT or SIGTERM, 1 when the console cannot start
(address in use, token file refused), 2 for a usage error."""


class UsageError(Exception):
    pass


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def host_port(text, what):
    """HOST:PORT, with [IPv6]:PORT; the port from 0 to 65535."""
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise UsageError(f"{what} must be HOST:PORT, not '{text}'")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not port.isdigit() or int(port) > 65535:
        raise UsageError(f"{what} '{text}' has no port from 0 to 65535")
    return host, int(port)


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is less than 1")
    return value


def parser():
    p = argparse.ArgumentParser(
        prog=PROGRAM,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    source = p.add_argument_group("input")
    source.add_argument("--log", metavar="FILE", help="the server's log: a file, or - for standard input")
    source.add_argument("--journal", metavar="UNIT", help="the systemd journal of UNIT (read with journalctl)")
    serve = p.add_argument_group("serving")
    serve.add_argument(
        "--listen",
        metavar="HOST:PORT",
        default=DEFAULT_LISTEN,
        help=f"address of the web server (default {DEFAULT_LISTEN}); one that is not loopback needs --token-file",
    )
    serve.add_argument(
        "--token-file",
        metavar="FILE",
        help="require the token in FILE on every request (Authorization: Bearer, or /login for a browser); "
        "the file must be readable by its owner only and at most 4 KiB",
    )
    tap = p.add_argument_group("tap (takes one of the server's 8 client slots)")
    tap.add_argument(
        "--tap",
        metavar="HOST:PORT",
        nargs="?",
        const="",
        help="also connect to the server as a client, subscribe to its topics and measure what arrives; "
        f"without HOST:PORT, {DEFAULT_TAP_HOST} and the port of the log's start line",
    )
    tap.add_argument(
        "--topic",
        metavar="NAME",
        action="append",
        default=[],
        help="with --tap: subscribe to NAME only (repeat for more); default: every topic the log names",
    )
    tap.add_argument(
        "--allow-publish", action="store_true", help="with --tap: a publish form on topic pages, and POST /api/publish"
    )
    keep = p.add_argument_group("what is kept")
    keep.add_argument("--warnings", metavar="N", type=positive, default=100, help="warnings listed (default 100)")
    keep.add_argument("--payloads", metavar="N", type=positive, default=5, help="payloads kept per topic with --tap (default 5)")
    keep.add_argument(
        "--max-topics", metavar="N", type=positive, default=10000, help="topics followed; more are only counted (default 10000)"
    )
    p.add_argument("--version", action="version", version=f"{PROGRAM} {__version__}")
    return p


def settings(argv):
    """The parsed options, checked together. Raises UsageError."""
    options = parser().parse_args(argv)
    if (options.log is None) == (options.journal is None):
        raise UsageError("give exactly one input: --log FILE, --log - or --journal UNIT")
    options.listen_host, options.listen_port = host_port(options.listen, "--listen")
    if not is_loopback(options.listen_host) and options.token_file is None:
        raise UsageError(
            f"--listen {options.listen} is not a loopback address: give --token-file, "
            "so that only holders of the token see the bus"
        )
    options.tap_host, options.tap_port = DEFAULT_TAP_HOST, None
    if options.tap:
        options.tap_host, options.tap_port = host_port(options.tap, "--tap")
        if options.tap_port == 0:
            raise UsageError("--tap needs a port from 1 to 65535")
    if options.tap is None and (options.topic or options.allow_publish):
        raise UsageError("--topic and --allow-publish need --tap")
    return options


def say(text):
    print(f"{PROGRAM}: {text}", file=sys.stderr, flush=True)


def make_feed(options, queue):
    from .feeds import FileFeed, JournalFeed, StreamFeed

    if options.journal is not None:
        return JournalFeed(queue, options.journal)
    if options.log == "-":
        return StreamFeed(queue)
    return FileFeed(queue, options.log)


async def serve(options, token):
    # Imported once the options are good: a usage error or --help answers
    # at once, without loading the web server.
    from aiohttp import web

    from .feeds import StreamFeed
    from .follower import ChunkQueue, Follower
    from .model import BusModel
    from .web import Console

    model = BusModel(max_topics=options.max_topics, warnings_kept=options.warnings, payloads_kept=options.payloads)
    queue = ChunkQueue()
    feed = make_feed(options, queue)
    model.log_source = feed.description
    follower = Follower(queue, model)
    tap = None
    if options.tap is not None:
        from .tap import Tap

        topics = [name.encode("utf-8", "surrogateescape") for name in options.topic]
        tap = Tap(model, options.tap_host, options.tap_port, topics, options.allow_publish)

    console = Console(model, token=token, tap=tap, listen_host=options.listen_host)
    runner = web.AppRunner(console.app(), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, options.listen_host, options.listen_port)
    try:
        await site.start()
    except OSError as e:
        await runner.cleanup()
        say(f"cannot listen on {options.listen}: {e.strerror}")
        return 1
    console.listen_port = runner.addresses[0][1]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)

    follower.start()
    feed.start()
    if tap is not None:
        tap.start()
    host = f"[{options.listen_host}]" if ":" in options.listen_host else options.listen_host
    say(f"serving http://{host}:{console.listen_port}/, following {feed.description}")

    await stop.wait()
    await runner.cleanup()
    if tap is not None:
        tap.stop()
    if isinstance(feed, StreamFeed):
        await loop.run_in_executor(None, feed.join, DRAIN_AT_STOP)
    feed.stop()
    follower.stop()
    if tap is not None:
        await loop.run_in_executor(None, tap.join, 3.0)
    return 0


def main(argv=None):
    try:
        options = settings(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        print(f"{PROGRAM}: {e}\nRun with --help for more information.", file=sys.stderr)
        return 2
    token = None
    if options.token_file is not None:
        try:
            token = read_token(options.token_file)
        except TokenFileError as e:
            say(str(e))
            return 1
    return asyncio.run(serve(options, token))
