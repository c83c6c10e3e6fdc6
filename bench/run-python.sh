#!/usr/bin/env bash
# Builds Release and measures the Python client (bench/python_bench.py) and
# its C++ counterpart in one run, with the same load: one publisher and one
# subscriber, 256-byte payloads, throughput as fast as the window allows and
# latency at 2,000 publications per second. Prints markdown table rows,
# each with the command that produced it, then the Python-to-C++ figures
# the targets are stated in.
#
# The C++ side is korvane-sdk-bench when the build has it (the C++ client
# library driven the way the Python script drives the module); otherwise
# `korvane bench --pubs 1 --subs 1`, the load generator on raw ENet hosts,
# and the rows say so. Each run gets a freshly started server on CPU 1 and
# the client on CPU 0 (when taskset is there and the machine has two CPUs);
# the two clients take turns, ROUNDS times, and the targets are read from
# the medians.
#
# Environment (all optional):
#   BUILD_DIR           build directory (default build/bench)
#   THROUGHPUT_SECONDS  length of each throughput run (default 3)
#   LATENCY_SECONDS     length of each latency run (default 5)
#   ROUNDS              runs of each client per mode (default 3)
#   PYTHON              interpreter (default /usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
throughput_seconds=${THROUGHPUT_SECONDS:-3}
latency_seconds=${LATENCY_SECONDS:-5}
rounds=${ROUNDS:-3}
python=${PYTHON:-/usr/bin/python3}
size=256
latency_rate=2000

echo "Building Release in $build_dir ..." >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF >/dev/null
targets=(korvane-server korvane korvane_python)
if ninja -C "$build_dir" -t targets all 2>/dev/null | grep -q '^korvane-sdk-bench:'; then targets+=(korvane-sdk-bench); fi
cmake --build "$build_dir" --target "${targets[@]}" >/dev/null

server_bin=$build_dir/server/korvane-server
sdk_bench=$(find "$build_dir" -type f -name korvane-sdk-bench -perm -u+x | head -1)
if [ -n "$sdk_bench" ]; then
  cxx_label="C++ SDK"
  cxx_command=("$sdk_bench")
  cxx_shown="korvane-sdk-bench"
else
  cxx_label="raw ENet load generator"
  cxx_command=("$build_dir/client/korvane" bench --pubs 1 --subs 1)
  cxx_shown="korvane bench --pubs 1 --subs 1"
fi

target_pin=()
load_pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  target_pin=(taskset -c 1)
  load_pin=(taskset -c 0)
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! command -v ss >/dev/null || [ -z "$(ss -Huln "sport = :$port")" ]; then
      echo "$port"
      return
    fi
  done
}

start_server() {
  KORVANE_PORT=$1 "${target_pin[@]}" "$server_bin" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "Server started" "$work/server.log" && return 0
    kill -0 "$server_pid" 2>/dev/null || { echo "the server did not start: $(cat "$work/server.log")" >&2; exit 1; }
    sleep 0.1
  done
  echo "the server did not start within 10 s" >&2
  exit 1
}

stop_server() {
  kill -INT "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" <<<"$2"; }
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { printf "%.*f", d, v }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

declare -A rates p50s  # "client mode" -> space-separated figures of its runs

echo "## Python client run $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "- machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "- C++ side: $cxx_label (\`$cxx_shown\`)"
[ ${#target_pin[@]} -gt 0 ] && echo "- server pinned to CPU 1, the client measured to CPU 0"
echo "- each row: a fresh \`korvane-server\` (\`KORVANE_PORT=P\`), then the command shown, with \`--port P --json\` added"
echo
echo "| client | mode | deliveries/s | p50 µs | p90 µs | p99 µs | max µs | lost/dup/reord | command |"
echo "|---|---|---|---|---|---|---|---|---|"

for mode in throughput latency; do
  case $mode in
    throughput) args=(--size "$size" --duration "$throughput_seconds") ;;
    latency) args=(--size "$size" --rate "$latency_rate" --duration "$latency_seconds") ;;
  esac
  for _ in $(seq "$rounds"); do
    for client in python cxx; do
      if [ $client = python ]; then
        command=(env "PYTHONPATH=$build_dir/python" "$python" bench/python_bench.py "${args[@]}")
        shown="PYTHONPATH=$build_dir/python python3 bench/python_bench.py ${args[*]}"
        label=Python
      else
        command=("${cxx_command[@]}" "${args[@]}")
        shown="$cxx_shown ${args[*]}"
        label=$cxx_label
      fi
      port=$(free_port)
      start_server "$port"
      status=0
      json=$("${load_pin[@]}" "${command[@]}" --port "$port" --json 2>"$work/client.err") || status=$?
      stop_server
      if [ -z "$json" ]; then
        echo "| $label | $mode | error: $(head -1 "$work/client.err") ||||| \`$shown\` |"
        continue
      fi
      rates["$client $mode"]+=" $(field deliveries_per_s "$json")"
      p50s["$client $mode"]+=" $(field p50 "$json")"
      faults="$(field lost "$json")/$(field duplicated "$json")/$(field reordered "$json")"
      [ "$status" -eq 0 ] || faults="**$faults**"
      echo "| $label | $mode | $(fmt "$(field deliveries_per_s "$json")" 0) | $(fmt "$(field p50 "$json")" 1) |" \
        "$(fmt "$(field p90 "$json")" 1) | $(fmt "$(field p99 "$json")" 1) | $(fmt "$(field max "$json")" 1) |" \
        "$faults | \`$shown\` |"
    done
  done
done

echo
echo "- load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "### Targets (Python against $cxx_label, medians of this run)"
echo
py_rate=$(median <<<"${rates[python throughput]:-}")
cxx_rate=$(median <<<"${rates[cxx throughput]:-}")
py_p50=$(median <<<"${p50s[python latency]:-}")
cxx_p50=$(median <<<"${p50s[cxx latency]:-}")
if [ -n "$py_rate" ] && [ -n "$cxx_rate" ]; then
  awk -v p="$py_rate" -v c="$cxx_rate" 'BEGIN { r = p / c
    printf "- deliveries/s, 256 B, as fast as the window allows: %.0f against %.0f = %.2f× (target ≥ 0.5×: %s)\n", p, c, r, (r >= 0.5 ? "met" : "NOT met") }'
fi
if [ -n "$py_p50" ] && [ -n "$cxx_p50" ]; then
  awk -v p="$py_p50" -v c="$cxx_p50" 'BEGIN { d = p - c
    printf "- latency p50 at 2,000 msg/s: %.1f µs against %.1f µs = %+.1f µs (target ≤ +20 µs: %s)\n", p, c, d, (d <= 20 ? "met" : "NOT met") }'
fi
