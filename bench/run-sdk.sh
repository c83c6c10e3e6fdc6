#!/usr/bin/env bash
# Builds Release and measures the client library against the load generator
# in one run, with the same load: `korvane bench` (raw ENet hosts) and
# `korvane-sdk-bench` (the public API, linked as the shared library) take
# turns, each against a freshly started korvane-server, RUNS times each.
# Prints markdown rows, each with the command that produced it, then the
# medians and the SDK-to-generator ratio that the target is stated in, and
# the median of the ratios of each run's pair (which ran back to back, under
# the same load from the rest of the machine).
#
# The server runs on CPU 1 and the clients on CPU 0 when taskset is there
# and the machine has two CPUs or more.
#
# Environment (all optional):
#   BUILD_DIR  build directory (default build/bench)
#   RUNS       runs of each tool (default 3)
#   DURATION   seconds of publishing per run (default 5)
#   SUBS, SIZE, WINDOW, RATE  the load (default 7, 256, 100, 0: saturation)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
runs=${RUNS:-3}
duration=${DURATION:-5}
subs=${SUBS:-7}
size=${SIZE:-256}
window=${WINDOW:-100}
rate=${RATE:-0}

# shellcheck source=bench/run-common.sh
source bench/run-common.sh
build_release korvane-server korvane korvane-sdk-bench
server_bin=$build_dir/server/korvane-server
declare -A tool_command=(
  [generator]="$build_dir/cli/korvane bench"
  [sdk]="$build_dir/bench/korvane-sdk-bench"
)
declare -A tool_name=([generator]="korvane bench" [sdk]="korvane-sdk-bench")
make_work

args=(--pubs 1 --subs "$subs" --size "$size" --window "$window" --rate "$rate" --duration "$duration")
declare -A rates  # tool -> deliveries/s of each run, one a line
declare -A run_rate  # "tool run" -> deliveries/s

print_heading SDK
print_pinning "server pinned to CPU 1, clients to CPU 0"
print_row_note "$fresh_server"
echo
echo "| tool | run | deliveries/s | payload MB/s | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs | lost/dup/reord | rcvbuf errs | allocs/publish | allocs/delivery | command |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"

for run in $(seq "$runs"); do
  for tool in generator sdk; do
    # shellcheck disable=SC2086 # the command is words
    run_fresh server timeout $((duration + 60)) ${tool_command[$tool]} "${args[@]}"
    command="\`${tool_name[$tool]} ${args[*]}\`"
    if [ -z "$json" ]; then
      echo "| ${tool_name[$tool]} | $run | error: $(head -1 "$work/run.err") |||||||||| $command |"
      continue
    fi
    rates[$tool]+="$(field deliveries_per_s "$json")"$'\n'
    run_rate["$tool $run"]=$(field deliveries_per_s "$json")
    allocs_publish=$(field allocations_per_publish "$json")
    allocs_delivery=$(field allocations_per_delivery "$json")
    echo "| ${tool_name[$tool]} | $run | $(fmt "$(field deliveries_per_s "$json")" 0) |" \
      "$(fmt "$(field payload_mb_per_s "$json")" 2) | $(fmt "$(field p50 "$json")" 1) |" \
      "$(fmt "$(field p90 "$json")" 1) | $(fmt "$(field p99 "$json")" 1) | $(fmt "$(field p99_9 "$json")" 1) |" \
      "$(fmt "$(field max "$json")" 1) | $(faults_cell "$json" "$status") | $(field udp_rcvbuf_errors "$json") |" \
      "${allocs_publish:-—} | ${allocs_delivery:-—} | $command |"
  done
done
print_load_at_end

generator=$(printf '%s' "${rates[generator]:-}" | median)
sdk=$(printf '%s' "${rates[sdk]:-}" | median)
echo
echo "### Target (SDK ÷ load generator, medians of this run)"
echo
echo "- median deliveries/s: korvane bench $(fmt "${generator:-0}" 0), korvane-sdk-bench $(fmt "${sdk:-0}" 0)"
q=$(ratio "${sdk:-0}" "${generator:-0}")
echo "- 1 pub, $subs subs, $size B, window $window: $q (target ≥ 0.90: $(verdict "$q" 0.9 '>='))"
pairs=
for run in $(seq "$runs"); do
  if [ -n "${run_rate["generator $run"]:-}" ] && [ -n "${run_rate["sdk $run"]:-}" ]; then
    pairs+="$(ratio "${run_rate["sdk $run"]}" "${run_rate["generator $run"]}")"$'\n'
  fi
done
echo "- each run's ratio: $(printf '%s' "$pairs" | tr '\n' ' ')(median $(printf '%s' "$pairs" | median))"
