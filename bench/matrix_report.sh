# shellcheck shell=bash
# What run-matrix.sh prints from the bench command's one-line JSON reports:
# one markdown row per run and the target verdicts, server ÷ relay. Only
# functions, sourced by run-matrix.sh and by its test; nothing here runs a
# benchmark.
#
# Only a clean run (exit status 0) gives figures: a run that stalled, lost,
# duplicated or reordered messages, or received unexpected ones, measured
# something else than the load asked for, so its row says "n/a (run
# failed: …)" and no ratio or verdict is drawn from it.

# field, faults_cell, fmt, ratio and verdict are the measuring scripts' shared ones.
# shellcheck source=bench/run-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/run-common.sh"

# print_row TARGET SUBS SIZE MODE STATUS JSON ERROR COMMAND: the row of one
# run, 14 cells. JSON may be empty (no report); ERROR is the first line the
# bench command wrote on standard error.
print_row() {
  local status=$5 json=$6 error=$7 command=$8
  local cells=("$1" "$2" "$3" "$4") faults="" rcvbuf=""
  if [ -n "$json" ]; then
    faults=$(faults_cell "$json" "$status")
    rcvbuf=$(field udp_rcvbuf_errors "$json")
  fi
  if [ "$status" -ne 0 ] || [ -z "$json" ]; then
    cells+=("n/a (run failed: ${error:-status $status})" "" "" "" "" "" "")
  else
    cells+=("$(fmt "$(field deliveries_per_s "$json")" 0)" "$(fmt "$(field payload_mb_per_s "$json")" 2)"
      "$(fmt "$(field p50 "$json")" 1)" "$(fmt "$(field p90 "$json")" 1)" "$(fmt "$(field p99 "$json")" 1)"
      "$(fmt "$(field p99_9 "$json")" 1)" "$(fmt "$(field max "$json")" 1)")
  fi
  cells+=("$faults" "$rcvbuf" "$command")
  printf '| %s ' "${cells[@]}"
  echo '|'
}

# record_run TARGET SUBS SIZE MODE STATUS JSON: files one run's report for
# the verdicts, in `results` when the run was clean, else in `failed`
# (both associative arrays, keyed "TARGET SUBS SIZE MODE").
record_run() {
  local key="$1 $2 $3 $4"
  if [ "$5" -eq 0 ] && [ -n "$6" ]; then
    results["$key"]=$6
  else
    failed["$key"]=1
  fi
}

# target_line LABEL KEY FIELD LIMIT OP: the verdict on one target, from the
# server's and the relay's runs of the matrix cell KEY ("SUBS SIZE MODE")
# as record_run filed them.
target_line() {
  local label=$1 key=$2 name=$3 limit=$4 op=$5
  local s=${results["server $key"]:-} r=${results["relay $key"]:-}
  if [ -n "${failed["server $key"]:-}" ] || [ -n "${failed["relay $key"]:-}" ]; then
    echo "- $label: n/a (run failed)"
  elif [ -z "$s" ] || [ -z "$r" ]; then
    echo "- $label: not measured in this run"
  else
    local q shown
    q=$(ratio "$(field "$name" "$s")" "$(field "$name" "$r")")
    if [ "$op" = ">=" ]; then shown="≥ $limit"; else shown="≤ $limit"; fi
    echo "- $label: $q (target $shown: $(verdict "$q" "$limit" "$op"))"
  fi
}

# print_targets LATENCY_RATE: the targets, as ratios of the server to the
# relay of this same run.
print_targets() {
  target_line "deliveries/s at saturation, 1 pub, 7 subs, 256 B, w100" "7 256 w100" deliveries_per_s 0.90 ">="
  target_line "deliveries/s at saturation, 1 pub, 7 subs, 256 B, w1000" "7 256 w1000" deliveries_per_s 0.90 ">="
  target_line "latency p99 at $1 msg/s, 7 subs, 256 B" "7 256 latency" p99 1.20 "<="
}
