"""korvane-console's page in a real browser: Debian's headless Chromium,
driven by Selenium through chromedriver, against a real korvane-server
piped into a real korvane-console with its tap, and real clients.

The page must show a client coming and going, a topic with its key and
subscriber, a rate rising with the tap, a payload as text, and a topic
named like markup as text, with nothing of it run. Screenshots go to
$KORVANE_CONSOLE_ARTIFACTS; with KORVANE_UPDATE_DOCS_SCREENSHOT=1 the bus
view is also copied to docs/console.png."""

import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

import korvane
from bus import SOURCE, WAIT, subscribed
from console_process import PipedBus

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
MARKUP_NAME = "<img src=x onerror=alert(1)>"
ARTIFACTS = Path(os.environ.get("KORVANE_CONSOLE_ARTIFACTS", "test-artifacts/console"))
UPDATE_DOCS = os.environ.get("KORVANE_UPDATE_DOCS_SCREENSHOT") == "1"


@pytest.fixture
def browser(tmp_path):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in (
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={tmp_path / 'chromium'}",
        "--window-size=1440,1000",
    ):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no part of a sanitized build: it must not load the
    # sanitizer's runtime that the module's tests preload.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env), options=options)
    yield driver
    driver.quit()


@pytest.fixture
def bus():
    piped = PipedBus(level="debug", console_args=("--tap",))
    yield piped
    piped.close()


class Reader(threading.Thread):
    """A client subscribed to some topics, serviced in a thread of its own
    (a connection not serviced for 5 s is dropped by the server) until it
    leaves."""

    def __init__(self, port, *topics):
        super().__init__(daemon=True)
        self.port, self.topics = port, topics
        self.keys = {}
        self.ready = threading.Event()
        self.leaving = threading.Event()

    def run(self):
        with korvane.connect(port=self.port, timeout=WAIT) as connection:
            subscribed(connection, *self.topics)
            self.keys = {topic: connection.topic_key(topic, timeout=WAIT) for topic in self.topics}
            self.ready.set()
            while not self.leaving.is_set():
                connection.receive(timeout=0.05)

    def leave(self):
        self.leaving.set()
        self.join(WAIT)


class Publisher(threading.Thread):
    """Publishes on a topic at a steady pace until stopped."""

    def __init__(self, port, topic, payload):
        super().__init__(daemon=True)
        self.port, self.topic, self.payload = port, topic, payload
        self.stopping = threading.Event()

    def run(self):
        with korvane.connect(port=self.port, timeout=WAIT) as connection:
            while not self.stopping.wait(0.02):
                connection.publish(self.topic, self.payload, timeout=WAIT)
                connection.process()

    def stop(self):
        self.stopping.set()
        self.join(WAIT)


def wait(driver, condition, what):
    return WebDriverWait(driver, WAIT, poll_frequency=0.05).until(lambda d: condition(d), message=what)


# The page rebuilds its tables at every push, so elements are read in one
# script each, never held from one call to the next.
def texts(driver, css):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent);", css
    )


def text(driver, css):
    found = texts(driver, css)
    return found[0] if found else None


def attribute(driver, css, name):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e === null ? null : e.getAttribute(arguments[1]);",
        css,
        name,
    )


def cell(driver, key, column):
    return text(driver, f'#topics tr[data-key="{key}"] td.{column}')


def rate(driver, key, column):
    return float((cell(driver, key, column) or "0").replace(",", ""))


def screenshot(driver, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    assert driver.save_screenshot(str(path)), f"no screenshot saved to {path}"
    return path


def test_the_page_shows_the_bus_live(browser, bus):
    browser.get(bus.console.url)
    wait(browser, lambda d: (text(d, "#server-status") or "").startswith(f"server up on port {bus.port}"), "the server up")
    tap_id = int(wait(browser, lambda d: attribute(d, "#clients tr.tap", "data-client"), "the tap's row"))
    assert text(browser, "#tap-status") == f"tap on: client {tap_id} at 127.0.0.1:{bus.port}"

    reader = Reader(bus.port, "news", MARKUP_NAME)
    reader.start()
    try:
        assert reader.ready.wait(WAIT), "the reader did not subscribe"
        reader_id = tap_id + 1
        row = f'#clients tr[data-client="{reader_id}"]'
        wait(browser, lambda d: text(d, row), "a client appearing")

        # A topic with its key and its subscriber.
        news, markup = reader.keys["news"], reader.keys[MARKUP_NAME]
        wait(browser, lambda d: cell(d, news, "name") == "news", "the topic news")
        wait(browser, lambda d: str(reader_id) in (cell(d, news, "subscribers") or "").split(", "), "its subscriber")
        assert text(browser, f'#topics tr[data-key="{news}"] td') == str(news)
        assert text(browser, f"{row} td.subscriptions") == f"news, {MARKUP_NAME}"

        # A name made of markup is text: no element made of it, nothing run.
        wait(browser, lambda d: cell(d, markup, "name") == MARKUP_NAME, "the markup topic's name as text")
        assert texts(browser, "img") == []
        with pytest.raises(NoAlertPresentException):
            browser.switch_to.alert.text

        # A warning, as it comes. The client library refuses so long a name
        # before sending it, so a raw sender sends it.
        with korvane.connect(port=bus.port, timeout=WAIT) as asker:
            with pytest.raises(korvane.Error):
                asker.topic_key(b"n" * 65536, timeout=0.2)
        raw_send = [os.environ["KORVANE_RAW_SEND"], str(bus.port), "topic_request", "65536"]
        subprocess.run(raw_send, check=True, timeout=WAIT)
        wait(browser, lambda d: text(d, "#warning-kinds") == "topic_name_too_long: 1", "the warning counted")
        assert texts(browser, "#warnings tbody td.name") == [
            f"Ignoring topic request from client {reader_id + 2}: name of 65536 bytes, limit 65535"
        ]

        # A rate rising, with the tap, while publishers publish.
        publishers = [
            Publisher(bus.port, "news", b'{"temperature": 21.5, "unit": "C"}'),
            Publisher(bus.port, MARKUP_NAME, b"<b>bold?</b>"),
        ]
        assert cell(browser, news, "tap-messages") == "0"
        for publisher in publishers:
            publisher.start()
        try:
            wait(browser, lambda d: rate(d, news, "tap-messages") > 0, "the tap's rate rising")
            wait(browser, lambda d: rate(d, news, "forwards") > 0, "the forward rate rising")
            wait(browser, lambda d: texts(d, "#bus-chart canvas"), "the bus chart")
            if UPDATE_DOCS:
                # The picture in the docs shows some history of the rates.
                WebDriverWait(browser, 60, poll_frequency=0.2).until(
                    lambda d: sum(1 for n in bus.console.state()["series"]["forwards"] if n) >= 12
                )
            view = screenshot(browser, "console.png")
            if UPDATE_DOCS:
                shutil.copyfile(view, SOURCE / "docs" / "console.png")

            # The topic's page: its subscribers and its payloads, as text.
            browser.get(f"{bus.console.url}#topic/{markup}")
            wait(browser, lambda d: text(d, "#topic-name") == MARKUP_NAME, "the topic page")
            payload = wait(browser, lambda d: text(d, "#payloads pre.payload"), "a payload")
            assert payload == "<b>bold?</b>"
            assert texts(browser, "#payloads b") == []
            assert f"client {reader_id}" in texts(browser, "#topic-subscribers li")
            screenshot(browser, "console-topic.png")
        finally:
            for publisher in publishers:
                publisher.stop()

        browser.get(bus.console.url)
        wait(browser, lambda d: text(d, row), "the client again")
    finally:
        reader.leave()
    wait(browser, lambda d: text(d, row) is None, "the client leaving")

    # The server going down is said at once.
    bus.stop_server()
    wait(browser, lambda d: "The server is down" in text(d, "#banners"), "the server down")
    screenshot(browser, "console-server-down.png")

    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == [], errors
