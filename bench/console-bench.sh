#!/usr/bin/env bash
# What following the server's log with korvane-console costs the server:
# `korvane bench` (1 publisher, 7 subscribers: the server's 8 client slots,
# so no tap) against a server whose log goes to /dev/null and against the
# same server whose log is piped into korvane-console, at Debug level (the
# log at full speed) and at Info level. Runs alternate, so that a machine
# getting busier weighs on both alike. Prints markdown: one row per run,
# then the median throughput of each kind and their ratio.
#
#   bench/console-bench.sh [ROUNDS] [SECONDS]     from the top of the source tree
#
# ROUNDS (default 5) runs of each kind, SECONDS (default 5) of publishing
# each. The server runs on CPU 1, the load and the console on CPU 0.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/run-common.sh
source bench/run-common.sh

rounds=${1:-5}
seconds=${2:-5}
build_dir=${KORVANE_BUILD_DIR:-build/release}
build_release korvane-server korvane
server_bin=$build_dir/server/korvane-server
tool_bin=$build_dir/cli/korvane
console=(/usr/bin/python3 -m korvane_console)
make_work

console_pid=
server_pid=
stop_all() {
  local pid
  for pid in $server_pid $console_pid; do
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pid=
  console_pid=
}
trap 'stop_all; rm -rf "$work"' EXIT

wait_bound() { # wait_bound PORT: until a process holds the UDP port (at most 10 s)
  for _ in $(seq 100); do
    [ -n "$(ss -Huln "sport = :$1")" ] && return 0
    sleep 0.1
  done
  echo "the server did not start within 10 s (is another busy process pinned to CPU 1?)" >&2
  exit 1
}

console_state() { # console_state EXPRESSION: a value from the console's /api/state or /metrics
  /usr/bin/python3 - "$console_url" "$1" <<'EOF'
import json, sys, urllib.request
url, expression = sys.argv[1:]
state = json.load(urllib.request.urlopen(url + "api/state", timeout=10))
metrics = {}
for line in urllib.request.urlopen(url + "metrics", timeout=10).read().decode().splitlines():
    if line and not line.startswith("#"):
        name, value = line.rsplit(" ", 1)
        metrics[name] = float(value)
print(eval(expression))
EOF
}

# run KIND LEVEL: one bench run; KIND is null (log to /dev/null) or console.
# Sets deliveries (per second) and, for the console, its figures.
run() {
  local kind=$1 level=$2 port json
  port=$(free_port u)
  if [ "$kind" = null ]; then
    QUILL_LOG_LEVEL=$level KORVANE_PORT=$port "${target_pin[@]}" "$server_bin" >/dev/null 2>&1 &
    server_pid=$!
  else
    rm -f "$work/log" && mkfifo "$work/log"
    PYTHONPATH=$build_dir/python "${load_pin[@]}" "${console[@]}" --log - --listen 127.0.0.1:0 \
      <"$work/log" 2>"$work/console.err" &
    console_pid=$!
    QUILL_LOG_LEVEL=$level KORVANE_PORT=$port "${target_pin[@]}" "$server_bin" >"$work/log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do grep -q '^korvane-console: serving' "$work/console.err" && break; sleep 0.1; done
    console_url=$(sed -n 's/^korvane-console: serving \(http:[^,]*\),.*/\1/p' "$work/console.err")
    [ -n "$console_url" ] || {
      echo "korvane-console did not say it was serving within 10 s; its standard error:" >&2
      cat "$work/console.err" >&2
      exit 1
    }
  fi
  wait_bound "$port"
  json=$("${load_pin[@]}" "$tool_bin" bench --port "$port" --pubs 1 --subs 7 --duration "$seconds" --json)
  deliveries=$(/usr/bin/python3 -c 'import json, sys; print(round(json.loads(sys.argv[1])["deliveries_per_s"]))' "$json")
  note=
  if [ "$kind" = console ]; then
    # The console's figures once it has read everything the server wrote.
    kill -INT "$server_pid"
    wait "$server_pid" || true
    server_pid=
    for _ in $(seq 300); do [ "$(console_state 'state["log"]["state"]')" = ended ] && break; sleep 0.1; done
    note=$(console_state '"lines %d, skipped %d, last mode %s, console CPU %.1f s" % (state["log"]["lines"], state["log"]["skipped"], state["log"]["mode"], metrics["process_cpu_seconds_total"])')
  fi
  stop_all
}

print_heading "korvane-console beside the server"
print_pinning "server on CPU 1; \`korvane bench\` and korvane-console on CPU 0"
echo "- \`korvane bench --pubs 1 --subs 7 --size 256 --duration $seconds\`, $rounds runs of each kind, alternating"
echo
echo "| level | log to | deliveries/s | console |"
echo "|---|---|---:|---|"
declare -A results
for round in $(seq "$rounds"); do
  for level in debug info; do
    for kind in null console; do
      run "$kind" "$level"
      results[$level-$kind]+="$deliveries "
      echo "| $level | $([ "$kind" = null ] && echo /dev/null || echo korvane-console) | $deliveries | $note |"
    done
  done
done
echo
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for level in debug info; do
  null=$(median <<<"${results[$level-null]}")
  piped=$(median <<<"${results[$level-console]}")
  ratio=$(awk -v a="$piped" -v b="$null" 'BEGIN { printf "%.2f", a / b }')
  echo "- $level: median $null deliveries/s with the log to /dev/null, $piped with korvane-console: ${ratio}x"
done
