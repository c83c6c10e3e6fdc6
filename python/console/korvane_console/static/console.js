// The console's page: renders the state the console pushes over its
// WebSocket. Every piece of text from the bus (topic names, payloads,
// warnings) goes into the page as text nodes, never as markup.
"use strict";

(function () {
  const byId = (id) => document.getElementById(id);

  // An element with properties, attributes (data-*, aria-*) and children;
  // a string child becomes a text node.
  function h(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(props || {})) {
      if (name.startsWith("data-") || name.startsWith("aria-")) node.setAttribute(name, value);
      else node[name] = value;
    }
    for (const child of children) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  const clock = (seconds) =>
    seconds === null || seconds === undefined ? "–" : new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });

  function rate(value) {
    if (!value) return "0";
    if (value >= 100) return Math.round(value).toLocaleString("en");
    return value.toFixed(1);
  }

  function bytes(value) {
    if (!value) return "0";
    const units = ["B", "KB", "MB", "GB"];
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    return (unit === 0 ? Math.round(value) : value.toFixed(1)) + " " + units[unit];
  }

  let state = null;
  let topicNames = new Map();
  let watchedKey = null;
  let socket = null;
  let socketOpen = false;
  let lastMessageAt = 0;
  const payloadView = new Map(); // key -> "text" | "json" | "hex"

  const topicLabel = (key) => {
    const name = topicNames.get(key);
    return name === null || name === undefined ? "key " + key : name;
  };

  // --- the status line and banners -------------------------------------------

  function setPill(id, text, kind) {
    const pill = byId(id);
    pill.textContent = text;
    pill.className = "pill" + (kind ? " " + kind : "");
  }

  function renderStatus() {
    const server = state.server;
    if (server.up === true) {
      setPill("server-status", `server up on port ${server.port} since ${clock(server.started)}` +
        (server.restarts ? `, ${server.restarts} restart${server.restarts > 1 ? "s" : ""}` : ""), "good");
    } else if (server.up === false) {
      setPill("server-status", `server down since ${clock(server.stopped)}`, "bad");
    } else {
      setPill("server-status", "server: no start line seen yet", "warn");
    }
    const log = state.log;
    const logKind = log.state === "following" ? "good" : log.state === "ended" ? "bad" : "warn";
    setPill("log-status", `log: ${log.state}, ${log.source}` + (log.debug ? " (Debug lines)" : ""), logKind);
    const tap = state.tap;
    if (!tap.enabled) setPill("tap-status", "tap off", "");
    else if (tap.connected) setPill("tap-status", `tap on: client ${tap.client ?? "?"} at ${tap.address}`, "good");
    else setPill("tap-status", `tap on, not connected${tap.error ? ": " + tap.error : ""}`, "warn");

    const banners = [];
    if (!socketOpen) banners.push(["bad", "The connection to the console is lost; trying again. What is shown may be out of date."]);
    if (log.state === "ended") {
      banners.push(["bad", `The log stopped (${log.detail || "end of input"}) at ${clock(log.last_line)}: ` +
        "what is shown is the last state the log told."]);
    } else if (log.state === "waiting") {
      banners.push(["warn", `Waiting for the log: ${log.detail || ""}`]);
    }
    if (server.up === false) banners.push(["bad", `The server is down: it shut down at ${clock(server.stopped)}.`]);
    if (log.skipped) {
      banners.push(["warn", `The console fell behind the Debug lines and skipped ${log.skipped.toLocaleString("en")} ` +
        "of them: publication and forward rates are lower than the real ones."]);
    }
    byId("banners").replaceChildren(...banners.map(([kind, text]) => h("div", { className: kind, role: "alert" }, text)));
  }

  // --- the bus page ----------------------------------------------------------------

  function renderTotals() {
    const t = state.totals;
    const tiles = [
      ["clients", t.clients],
      ["topics", t.topics_registered],
      ["subscriptions", t.subscriptions],
    ];
    if (state.log.debug) {
      tiles.push(["published/s", rate(t.publications_per_s)], ["forwarded/s", rate(t.forwards_per_s)]);
    }
    if (state.tap.enabled) tiles.push(["tap msg/s", rate(t.tap_messages_per_s)]);
    byId("totals").replaceChildren(...tiles.map(([label, value]) =>
      h("div", { "data-total": label }, h("b", {}, String(value)), h("span", {}, label))));
  }

  function topicLink(key) {
    return h("a", { href: "#topic/" + key }, topicLabel(key));
  }

  function renderTopics() {
    const rows = state.topics.map((topic) => h("tr", { "data-key": String(topic.key) },
      h("td", { className: "num" }, String(topic.key)),
      h("td", { className: "name" }, h("a", { href: "#topic/" + topic.key }, topic.name ?? "(no name seen)")),
      h("td", {}, clock(topic.first_seen)),
      h("td", { className: "subscribers" }, topic.subscribers.join(", ") || "–"),
      h("td", { className: "num publications" }, rate(topic.publications_per_s)),
      h("td", { className: "num forwards" }, rate(topic.forwards_per_s)),
      h("td", { className: "num bytes" }, bytes(topic.bytes_per_s)),
      h("td", { className: "num tap-messages" }, rate(topic.tap_messages_per_s)),
      h("td", { className: "num tap-bytes" }, bytes(topic.tap_bytes_per_s))));
    byId("topics").tBodies[0].replaceChildren(...rows);
    byId("topics-count").textContent = `(${state.totals.topics_registered} registered)`;
    const notes = [];
    if (state.topics_unlisted) notes.push(`${state.topics_unlisted} more topics in /api/state.`);
    if (state.topics_untracked) notes.push(`${state.topics_untracked} keys past the console's --max-topics are not followed.`);
    if (!state.log.debug && !state.tap.enabled) {
      notes.push("Rates need the server's Debug lines (QUILL_LOG_LEVEL=debug) or the console's --tap.");
    }
    byId("topics-note").textContent = notes.join(" ");
  }

  function renderClients() {
    const rows = state.clients.map((client) => {
      const subscriptions = client.subscriptions.map((key, i) => [i ? ", " : "", topicLink(key)]).flat();
      return h("tr", { "data-client": String(client.id), className: client.tap ? "tap" : "" },
        h("td", { className: "num" }, String(client.id)),
        h("td", {}, clock(client.since), client.tap ? " (this console's tap)" : ""),
        h("td", { className: "subscriptions" }, ...(subscriptions.length ? subscriptions : ["–"])),
        h("td", { className: "num" }, state.log.debug ? String(client.publications) : "–"));
    });
    byId("clients").tBodies[0].replaceChildren(...rows);
    byId("clients-count").textContent = `(${state.clients.length} of 8)`;
  }

  function renderWarnings() {
    const w = state.warnings;
    const total = Object.values(w.counts).reduce((a, b) => a + b, 0);
    byId("warnings-count").textContent = `(${total})`;
    byId("warning-kinds").replaceChildren(...Object.entries(w.counts).map(([kind, count]) =>
      h("li", { "data-kind": kind }, `${kind}: ${count}`)));
    byId("warnings").tBodies[0].replaceChildren(...w.recent.map((warning) => h("tr", {},
      h("td", {}, clock(warning.time)),
      h("td", {}, warning.kind),
      h("td", { className: "num" }, warning.client === null ? "–" : String(warning.client)),
      h("td", { className: "name" }, warning.text))));
  }

  // --- charts (uPlot, from Debian's node-uplot) ---------------------------------------

  const charts = {};

  function seriesTimes(series) {
    const times = [];
    for (let i = series.seconds; i > 0; i--) times.push(series.end - i);
    return times;
  }

  // lines: [[label, values, colour]]
  function drawChart(id, series, lines, note) {
    const box = byId(id);
    const noteBox = byId(id + "-note");
    noteBox.textContent = note || "";
    if (typeof window.uPlot !== "function") {
      noteBox.textContent = "Charts need Debian's node-uplot on the console's host.";
      return;
    }
    const data = [seriesTimes(series), ...lines.map(([, values]) => values)];
    const signature = lines.map(([label]) => label).join("|");
    let chart = charts[id];
    const width = Math.max(300, box.clientWidth);
    if (!chart || chart.signature !== signature) {
      if (chart) chart.plot.destroy();
      const plot = new window.uPlot({
        width,
        height: 220,
        scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
        series: [{}, ...lines.map(([label, , colour]) => ({ label, stroke: colour, width: 2 }))],
        axes: [{}, { size: 60 }],
      }, data, box);
      chart = charts[id] = { plot, signature };
    } else {
      if (Math.abs(chart.plot.width - width) > 20) chart.plot.setSize({ width, height: 220 });
      chart.plot.setData(data);
    }
  }

  // The rates a series can show: publications and forwards when the log
  // has Debug lines, what the tap received when it is on. With neither, an
  // empty chart of publications and a note saying how to get rates.
  function drawRates(id, series) {
    const lines = [];
    if (state.log.debug) {
      lines.push(["published/s", series.publications, "#1f6feb"], ["forwarded/s", series.forwards, "#8250df"]);
    }
    if (state.tap.enabled) lines.push(["tap received/s", series.tap_messages, "#1f7a3d"]);
    const note = lines.length ? "" : "No rates: run the server with QUILL_LOG_LEVEL=debug, or the console with --tap.";
    if (!lines.length) lines.push(["published/s", series.publications, "#1f6feb"]);
    drawChart(id, series, lines, note);
  }

  // --- the topic page ----------------------------------------------------------------

  function fact(label, value) {
    return [h("dt", {}, label), h("dd", { "data-fact": label }, value)];
  }

  function renderTopic(topic) {
    if (!topic) {
      byId("topic-name").textContent = "";
      byId("topic-key").textContent = `(key ${watchedKey}: not known to the console)`;
      byId("topic-facts").replaceChildren();
      byId("topic-subscribers").replaceChildren();
      byId("payloads").replaceChildren();
      return;
    }
    byId("topic-name").textContent = topic.name ?? "(no name seen)";
    byId("topic-key").textContent = `(key ${topic.key})`;
    byId("topic-facts").replaceChildren(
      ...fact("first seen", clock(topic.first_seen)),
      ...fact("name bytes", topic.name_hex === null ? "–" : `${topic.name_size} (hex ${topic.name_hex})`),
      ...fact("published", state.log.debug ? `${topic.publications} (${bytes(topic.publication_bytes)})` : "– (no Debug lines)"),
      ...fact("forwarded", state.log.debug ? String(topic.forwards) : "– (no Debug lines)"),
      ...fact("tap received", state.tap.enabled ? `${topic.tap_messages} (${bytes(topic.tap_bytes)})` : "– (tap off)"));
    byId("topic-subscribers").replaceChildren(...(topic.subscribers.length
      ? topic.subscribers.map((id) => h("li", { "data-client": String(id) }, `client ${id}` +
          (id === state.tap.client ? " (this console's tap)" : "")))
      : [h("li", {}, "none")]));

    drawRates("topic-chart", topic.series);
    renderPayloads(topic);
  }

  function renderPayloads(topic) {
    byId("payloads-note").textContent = state.tap.enabled
      ? (topic.payloads.length ? "" : "Nothing received on this topic yet.")
      : "Payloads need the console's --tap.";
    const chosen = payloadView.get(topic.key);
    byId("payloads").replaceChildren(...topic.payloads.map((payload) => {
      const views = [];
      if (payload.json !== null) views.push("json");
      if (payload.text !== null) views.push("text");
      views.push("hex");
      const view = views.includes(chosen) ? chosen : views[0];
      const shown = view === "hex" ? payload.hex.replace(/(..)(?!$)/g, "$1 ") : payload[view];
      const buttons = views.map((name) => h("button", {
        type: "button", "aria-pressed": String(name === view),
        onclick: () => { payloadView.set(topic.key, name); if (lastTopic) renderPayloads(lastTopic); },
      }, name));
      const cut = payload.kept < payload.size ? `, first ${payload.kept} shown` : "";
      return h("li", { "data-view": view },
        h("span", { className: "views" }, ...buttons),
        ` ${clock(payload.time)}, ${payload.size} bytes${cut}`,
        h("pre", { className: "payload" }, shown));
    }));
    byId("publish").hidden = !(state.tap.enabled && state.tap.publish);
  }

  let lastTopic = null;

  // --- routing, the socket, the publish form -----------------------------------------

  function route() {
    const match = /^#topic\/(\d+)$/.exec(location.hash);
    watchedKey = match ? Number(match[1]) : null;
    byId("bus-view").hidden = watchedKey !== null;
    byId("topic-view").hidden = watchedKey === null;
    if (socketOpen) socket.send(JSON.stringify({ watch: watchedKey }));
  }

  function render(message) {
    state = message.state;
    topicNames = new Map(state.topics.map((t) => [t.key, t.name]));
    renderStatus();
    if (watchedKey === null) {
      renderTotals();
      renderTopics();
      renderClients();
      renderWarnings();
      drawRates("bus-chart", state.series);
    } else {
      lastTopic = message.topic && message.topic.key === watchedKey ? message.topic : null;
      renderTopic(lastTopic);
    }
  }

  let retry = 500;
  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    socket = new WebSocket(`${scheme}//${location.host}/ws`);
    socket.onopen = () => {
      socketOpen = true;
      retry = 500;
      socket.send(JSON.stringify({ watch: watchedKey }));
    };
    socket.onmessage = (event) => {
      lastMessageAt = Date.now();
      render(JSON.parse(event.data));
    };
    socket.onclose = () => {
      const wasOpen = socketOpen;
      socketOpen = false;
      if (state && wasOpen) renderStatus();
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 5000);
    };
  }

  // A push comes at least every second: a silence of several means the
  // console stopped answering even though the socket looks open.
  setInterval(() => {
    if (socketOpen && lastMessageAt && Date.now() - lastMessageAt > 5000) socket.close();
  }, 1000);

  byId("publish").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = byId("publish-result");
    result.textContent = "publishing…";
    try {
      const response = await fetch("/api/publish", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ key: watchedKey, payload: byId("publish-payload").value }),
      });
      result.textContent = response.ok ? "published" : (await response.text()).trim();
    } catch (error) {
      result.textContent = "cannot reach the console: " + error.message;
    }
  });

  window.addEventListener("hashchange", route);
  window.addEventListener("resize", () => { if (state) render({ state, topic: lastTopic }); });
  route();
  connect();
})();
