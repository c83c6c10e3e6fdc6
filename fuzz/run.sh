#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time each:
#   fuzz/run.sh BUILD_DIR [SECONDS]      (default 60 s per fuzzer)
# New inputs go to BUILD_DIR/corpus/<fuzzer>, the seeds in fuzz/corpus/ are
# only read; a crashing input is saved in BUILD_DIR/artifacts/ and ends the
# run with a failure status.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
mkdir -p "$build/artifacts"

for fuzzer in protocol_fuzzer server_fuzzer; do
  seeds=fuzz/corpus/${fuzzer%_fuzzer}
  corpus=$build/corpus/${fuzzer%_fuzzer}
  mkdir -p "$corpus"
  flags=()
  if [ "$fuzzer" = server_fuzzer ]; then
    # The server logs through a backend thread that allocates and frees on
    # its own schedule, so libFuzzer's per-input count of allocations never
    # balances and would scan for leaks after nearly every input. Leaks are
    # still caught: LeakSanitizer checks the whole process at exit.
    flags+=(-detect_leaks=0)
  fi
  echo "== $fuzzer: $seconds s"
  log=$build/$fuzzer.log
  status=0
  "$build/$fuzzer" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$fuzzer-" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    tail -n 60 "$log"
    echo "$fuzzer failed (status $status); the input is in $build/artifacts/" >&2
    exit 1
  fi
  # The last progress line (executions, coverage, features) and the totals.
  grep -E '^#[0-9]+' "$log" | tail -n 1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
done
