#!/usr/bin/env bash
# Checks what bench/run-matrix.sh prints from canned bench reports: a failed
# run gives no figures, no ratio and no verdict; clean runs give both.
# Nothing is measured.
#
#   matrix_report_test.sh MATRIX_REPORT_SH
set -euo pipefail

# shellcheck source=bench/matrix_report.sh
. "$1"

failures=0
check() { # check NAME ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    printf 'FAIL [%s]\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# A report shaped like `korvane bench --json`, with the figures that matter.
report() { # report DELIVERIES_PER_S P99 LOST
  printf '{"subscribers":7,"lost":%s,"duplicated":0,"reordered":0,"unexpected":0,"stalled":false,' "$3"
  printf '"deliveries_per_s":%s,"payload_mb_per_s":31.5,"latency_us":{"p50":70.0,"p90":120.0,"p99":%s,' "$1" "$2"
  printf '"p99_9":900.0,"max":1500.0},"udp_rcvbuf_errors":12,"ok":true}'
}

# ---------------------------------------------------------------- verdicts
# Files the runs of the 7-subscriber, 256-byte cell in every mode, as
# run-matrix.sh does: STATUS and "DELIVERIES_PER_S P99" of the server, then
# of the relay ("-" for no report).
record_runs() {
  results=()
  failed=()
  local mode
  for mode in w100 w1000 latency; do
    record_run server 7 256 "$mode" "$1" "$(runs_report "$2")"
    record_run relay 7 256 "$mode" "$3" "$(runs_report "$4")"
  done
}
runs_report() { [ "$1" = - ] || report "${1% *}" "${1#* }" 0; }
declare -A results failed

w100="- deliveries/s at saturation, 1 pub, 7 subs, 256 B, w100"
w1000="- deliveries/s at saturation, 1 pub, 7 subs, 256 B, w1000"
latency="- latency p99 at 2000 msg/s, 7 subs, 256 B"
# verdict_case NAME SERVER_STATUS SERVER_FIGURES RELAY_STATUS RELAY_FIGURES THROUGHPUT_VERDICT LATENCY_VERDICT
verdict_case() {
  record_runs "$2" "$3" "$4" "$5"
  check "$1" "$(print_targets 2000)" "$w100: $6
$w1000: $6
$latency: $7"
}
verdict_case "both clean, all met" 0 "123000 100" 0 "127000 90" "0.97 (target ≥ 0.90: met)" "1.11 (target ≤ 1.20: met)"
verdict_case "both clean, nothing met" 0 "57000 130" 0 "100000 100" "0.57 (target ≥ 0.90: NOT met)" "1.30 (target ≤ 1.20: NOT met)"
verdict_case "server failed with figures that would pass" 1 "123000 100" 0 "127000 90" "n/a (run failed)" "n/a (run failed)"
verdict_case "relay failed with figures that flatter the server" 0 "123000 100" 1 "10000 900" "n/a (run failed)" "n/a (run failed)"
verdict_case "server gave no report" 1 - 0 "127000 90" "n/a (run failed)" "n/a (run failed)"
verdict_case "relay delivered nothing" 0 "123000 100" 0 "0 0" "n/a (target ≥ 0.90: n/a)" "n/a (target ≤ 1.20: n/a)"

results=()
failed=()
check "matrix without the 7-subscriber cell" "$(print_targets 2000)" "$w100: not measured in this run
$w1000: not measured in this run
$latency: not measured in this run"

# ---------------------------------------------------------------- rows
# shellcheck disable=SC2016 # the backquotes are markdown
command='`korvane bench --pubs 1 --subs 7 --size 256 --window 100 --duration 3`'
# row_case NAME STATUS FIGURES ERROR EXPECTED: FIGURES "DELIVERIES_PER_S P99
# LOST" or "-" for no report; EXPECTED the cells after target, subs, size
# and mode, up to the command.
row_case() {
  local json=""
  # shellcheck disable=SC2086 # FIGURES is three words
  [ "$3" = - ] || json=$(report $3)
  check "row: $1" "$(print_row server 7 256 w100 "$2" "$json" "$4" "$command")" \
    "| server | 7 | 256 | w100 | $5 | $command |"
}
row_case "clean run" 0 "123456.4 1384.44 0" "" \
  "123456 | 31.50 | 70.0 | 120.0 | 1384.4 | 900.0 | 1500.0 | 0/0/0 | 12"
row_case "lost messages" 1 "123456.4 1384.44 3" "korvane: delivery check failed: 3 lost" \
  "n/a (run failed: korvane: delivery check failed: 3 lost) |  |  |  |  |  |  | **3/0/0** | 12"
row_case "no report" 1 - "korvane: cannot connect to 127.0.0.1:7000 within 5 s" \
  "n/a (run failed: korvane: cannot connect to 127.0.0.1:7000 within 5 s) |  |  |  |  |  |  |  | "
row_case "killed, nothing said" 137 - "" \
  "n/a (run failed: status 137) |  |  |  |  |  |  |  | "

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all matrix report cases passed"
