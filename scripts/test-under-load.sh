#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh) several times on a
# machine kept busy by stress-ng, and prints, for every test that failed,
# in how many rounds it did. Run it before a change that touches timing,
# child processes or the tests' support code: a test that waits for a time,
# or for a count another process can also reach, fails here long before it
# fails on somebody's busy laptop.
#
#   scripts/test-under-load.sh [--rounds N] [--io]
#
# --rounds N  how many rounds (default 3)
# --io        stress-ng --io 2 as well as --cpu 2 in every round (the
#             default: --cpu 2 alone, and --io 2 besides in the last round)
#
# Each round's whole output is kept in build/under-load/round-N.log. The
# status is 1 when any round failed. Installs stress-ng when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
io=last
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    --io) io=all; shift ;;
    -h | --help) sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "test-under-load.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "test-under-load.sh: --rounds takes a number from 1 up, not '$rounds'" >&2; exit 2; }

if ! command -v stress-ng >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get install -y stress-ng >/dev/null
fi

logs=build/under-load
mkdir -p "$logs"
stress_pid=
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=
  fi
}
trap stop_stress EXIT

# failures LOG STATUS -> one line per failure in that round: "STAGE: TEST",
# the stage being the build directory that ctest ran in; "fuzzers" when the
# fuzzers failed; "unfinished" when the command failed before its summary
# (a build that failed, say).
failures() {
  awk -v status="$2" '
    /^Test project / { stage = $3; sub(".*/", "", stage) }
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - / { line = $0; sub(/^[ \t]+[0-9]+ - /, "", line); sub(/ \([^()]*\)$/, "", line); print stage ": " line; next }
    listing { listing = 0 }
    /^test\.sh: failed: / { summary = 1; if (/the fuzzers/) print "fuzzers" }
    END { if (status != 0 && !summary) print "unfinished" }
  ' "$1"
}

all=$logs/failures
: >"$all"
failed_rounds=0
for round in $(seq 1 "$rounds"); do
  stress=(--cpu 2)
  if [ "$io" = all ] || { [ "$io" = last ] && [ "$round" -eq "$rounds" ]; }; then stress+=(--io 2); fi
  log=$logs/round-$round.log
  echo "round $round of $rounds: stress-ng ${stress[*]}; output in $log"
  stress-ng "${stress[@]}" --timeout 0 --quiet &
  stress_pid=$!
  start=$SECONDS
  status=0
  bash scripts/test.sh >"$log" 2>&1 || status=$?
  stop_stress
  failures "$log" "$status" | sort -u | tee -a "$all" | sed 's/^/  failed: /'
  [ $status -eq 0 ] || failed_rounds=$((failed_rounds + 1))
  echo "  round $round: status $status after $(((SECONDS - start) / 60)) min"
done

echo
if [ ! -s "$all" ]; then
  echo "no failure in $rounds round(s)"
else
  echo "failures over $rounds round(s):"
  sort "$all" | uniq -c | sort -rn | awk -v n="$rounds" '{ count = $1; $1 = ""; print "  " substr($0, 2) ": " count " of " n }'
fi
[ $failed_rounds -eq 0 ]
