#!/usr/bin/env bash
# Builds Release and measures `korvane record` and `korvane play` against
# the tool's own baselines, RUNS times, each run against a fresh
# korvane-server:
#   record: beside `korvane sub` (its output read and thrown away), both
#     subscribed to the topic that `korvane bench` loads at saturation (one
#     publisher, one subscriber of its own, COUNT messages of SIZE bytes);
#     each one's rate is its messages over the time from its first to its
#     last, and the recording must hold every message and no gap.
#   play: `korvane play --as-fast-as-possible` of that recording, against
#     `korvane bench`'s publish rate with one subscriber, run just before
#     it. Nobody subscribes to what play publishes: a `korvane sub` cannot
#     take that rate, falls more than the server's 64 MiB behind and is
#     disconnected by it, so the figure is play's publish path alone.
# Prints markdown rows, then the medians and the ratios the targets are
# stated in. Nothing is pinned: record, sub and the load generator each
# need a CPU of their own.
#
# Environment (all optional):
#   BUILD_DIR  build directory (default build/bench)
#   RUNS       runs (default 3)
#   COUNT      publications per run (default 600000)
#   SIZE       payload bytes (default 256)
#   WINDOW     the load generator's window (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
runs=${RUNS:-3}
count=${COUNT:-600000}
size=${SIZE:-256}
window=${WINDOW:-100}

# shellcheck source=bench/run-common.sh
. bench/run-common.sh
target_pin=()
build_release korvane-server korvane
server_bin=$build_dir/server/korvane-server
tool=$build_dir/cli/korvane
make_work

# Reads lines and prints how many, and how many a second from the first to
# the last.
line_rate='
import sys, time
n = 0
first = last = 0.0
for line in sys.stdin.buffer:
    last = time.monotonic()
    if n == 0:
        first = last
    n += 1
print(n, int((n - 1) / (last - first)) if n > 1 else 0)
'

# wait_for_line FILE TEXT: waits (at most 10 s) until FILE holds TEXT.
wait_for_line() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1 within 10 s: $(cat "$1")" >&2
  exit 1
}

# fail WHAT: says which step of the run failed, with what it wrote, and exits.
fail() {
  echo "run $run: $1 failed; its standard error:" >&2
  cat "$2" >&2
  exit 1
}

json_field() { python3 -c "import json, sys; print(json.load(sys.stdin)['$1'])"; }

print_heading "korvane record and play"
echo "- Release build ($build_dir), nothing pinned"
echo "- load: \`korvane bench --pubs 1 --subs 1 --size $size --count $count --window $window\`"
echo
echo "| run | sub msg/s | record msg/s | record ÷ sub | recorded | gaps | bench publish msg/s | play msg/s | play ÷ bench |"
echo "|---|---|---|---|---|---|---|---|---|"
record_ratios=()
play_ratios=()
for run in $(seq "$runs"); do
  port=$(free_port u)
  start_target server "$port"
  rm -f "$work"/r.db*
  { "$tool" sub bench --port "$port" --count "$count" --format hex | python3 -c "$line_rate" >"$work/sub.rate"; } \
    2>"$work/sub.err" &
  sub_pid=$!
  "$tool" record -o "$work/r.db" bench --port "$port" --count "$count" 2>"$work/record.err" &
  record_pid=$!
  wait_for_line "$work/sub.err" "subscribed"
  wait_for_line "$work/record.err" "recording"
  "$tool" bench --pubs 1 --subs 1 --size "$size" --count "$count" --window "$window" --port "$port" --json \
    >"$work/load.json" 2>"$work/load.err" || fail "korvane bench beside record" "$work/load.err"
  wait "$sub_pid" || fail "korvane sub beside record" "$work/sub.err"
  wait "$record_pid" || fail "korvane record" "$work/record.err"
  read -r _ sub_rate <"$work/sub.rate"
  recorded=$(sqlite3 "$work/r.db" "SELECT count(*) FROM messages")
  gaps=$(sqlite3 "$work/r.db" "SELECT count(*) FROM gaps")
  record_rate=$(sqlite3 "$work/r.db" \
    "SELECT CAST((count(*) - 1) * 1e9 / (max(monotonic_ns) - min(monotonic_ns)) AS INTEGER) FROM messages")

  "$tool" bench --pubs 1 --subs 1 --size "$size" --count "$count" --window "$window" --port "$port" --json \
    >"$work/load.json" 2>"$work/load.err" || fail "korvane bench" "$work/load.err"
  bench_rate=$(json_field deliveries_per_s <"$work/load.json")
  start_ns=$(date +%s%N)
  "$tool" play "$work/r.db" --as-fast-as-possible --port "$port" 2>"$work/play.err" || fail "korvane play" "$work/play.err"
  end_ns=$(date +%s%N)
  play_rate=$(( (count * 1000000000) / (end_ns - start_ns) ))
  stop_target

  record_ratio=$(python3 -c "print(f'{$record_rate / $sub_rate:.2f}')")
  play_ratio=$(python3 -c "print(f'{$play_rate / $bench_rate:.2f}')")
  record_ratios+=("$record_ratio")
  play_ratios+=("$play_ratio")
  echo "| $run | $sub_rate | $record_rate | $record_ratio | $recorded of $count | $gaps | ${bench_rate%.*} | $play_rate | $play_ratio |"
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo
echo "- median record ÷ sub: $(median "${record_ratios[@]}") (target ≥ 0.9, with no gap)"
echo "- median play ÷ bench: $(median "${play_ratios[@]}") (target ≥ 0.9)"
echo "- play's rate is its messages over its whole run: opening the file, connecting and the final round trip included"
