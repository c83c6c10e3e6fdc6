#!/usr/bin/env bash
# Builds Release and measures korvane-server and the bare ENet relay in one
# run, with the same load: 1 publisher and 1, 3 or 7 subscribers; payloads
# of 16, 256 and 4,096 bytes; throughput with windows of 100 and 1,000 (no
# rate limit) and latency at a fixed 2,000 publications per second. Prints
# markdown table rows, each with the command that produced it, then the
# server-to-relay ratios that the targets are stated in. Only clean runs
# (exit status 0) give figures and ratios; a failed run's row and any ratio
# that needs it say "n/a (run failed)".
#
# The server or relay runs on CPU 1 and the load generator on CPU 0 when
# taskset is there and the machine has two CPUs or more; each run gets a
# freshly started server or relay, and the two take turns on each
# configuration.
#
# Environment (all optional):
#   BUILD_DIR           build directory (default build/bench)
#   THROUGHPUT_SECONDS  length of each throughput run (default 3)
#   LATENCY_SECONDS     length of each latency run (default 5)
#   SUBS, SIZES         the matrix axes (default "1 3 7" and "16 256 4096")
#   MODES               the runs of each cell (default "w100 w1000 latency")
#   TARGETS             what to measure (default "server relay")
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
throughput_seconds=${THROUGHPUT_SECONDS:-3}
latency_seconds=${LATENCY_SECONDS:-5}
latency_rate=2000
subs_list=${SUBS:-"1 3 7"}
sizes=${SIZES:-"16 256 4096"}
modes=${MODES:-"w100 w1000 latency"}
for mode in $modes; do
  case $mode in
    w100 | w1000 | latency) ;;
    *) echo "run-matrix.sh: unknown mode '$mode' in MODES (w100, w1000 or latency)" >&2; exit 2 ;;
  esac
done
targets=${TARGETS:-"server relay"}

# shellcheck source=bench/run-common.sh
source bench/run-common.sh
build_release korvane-server korvane enet_relay
server_bin=$build_dir/server/korvane-server
relay_bin=$build_dir/bench/enet_relay
tool_bin=$build_dir/cli/korvane
make_work

# shellcheck source=bench/matrix_report.sh
. bench/matrix_report.sh

declare -A results failed  # filled by record_run

print_heading Matrix
print_pinning "server and relay pinned to CPU 1, load generator to CPU 0"
print_row_note "$fresh_server or \`enet_relay P\`"
echo
echo "| target | subs | bytes | mode | deliveries/s | payload MB/s | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs | lost/dup/reord | rcvbuf errs | command |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"

# The targets take turns on each configuration, so that both see the same
# conditions when the machine's load changes during the run.
for subs in $subs_list; do
  for size in $sizes; do
    for mode in $modes; do
      for target in $targets; do
        case $mode in
          w100) args=(--window 100 --duration "$throughput_seconds") ;;
          w1000) args=(--window 1000 --duration "$throughput_seconds") ;;
          latency) args=(--rate "$latency_rate" --duration "$latency_seconds") ;;
        esac
        args=(--pubs 1 --subs "$subs" --size "$size" "${args[@]}")
        run_fresh "$target" "$tool_bin" bench "${args[@]}"
        command="\`korvane bench ${args[*]}\`"
        record_run "$target" "$subs" "$size" "$mode" "$status" "$json"
        print_row "$target" "$subs" "$size" "$mode" "$status" "$json" "$(head -n 1 "$work/run.err")" "$command"
      done
    done
  done
done
print_load_at_end

echo
echo "### Targets (server ÷ relay, this run)"
echo
print_targets "$latency_rate"
