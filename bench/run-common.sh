# shellcheck shell=bash
# What the measuring scripts share; sourced, not run. The sourcing script
# sets server_bin (and relay_bin to measure the relay) and work (a scratch
# directory), and calls stop_target when it exits.
# shellcheck disable=SC2034,SC2154 # set here for, and set by, the sourcing script

# The server or relay on CPU 1 and the clients on CPU 0, when taskset is
# there and the machine has two CPUs or more.
target_pin=()
load_pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  target_pin=(taskset -c 1)
  load_pin=(taskset -c 0)
fi
target_pid=

# A UDP port nobody holds right now.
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

# start_target KIND PORT: starts the server or the relay and waits (at most
# 10 s) until it listens.
start_target() {
  local kind=$1 port=$2 log=$work/target.log
  if [ "$kind" = server ]; then
    KORVANE_PORT=$port "${target_pin[@]}" "$server_bin" >"$log" 2>&1 &
  else
    "${target_pin[@]}" "$relay_bin" "$port" >"$log" 2>&1 &
  fi
  target_pid=$!
  for _ in $(seq 100); do
    if [ "$kind" = server ] && grep -q "Server started" "$log"; then return 0; fi
    if [ "$kind" = relay ] && command -v ss >/dev/null && [ -n "$(ss -Huln "sport = :$port")" ]; then return 0; fi
    kill -0 "$target_pid" 2>/dev/null || { echo "the $kind did not start: $(cat "$log")" >&2; exit 1; }
    sleep 0.1
  done
  # Without ss there is nothing to watch for the relay: the wait is the check.
  [ "$kind" = relay ] && ! command -v ss >/dev/null && return 0
  echo "the $kind did not start within 10 s (is another busy process pinned to CPU 1?)" >&2
  exit 1
}

stop_target() {
  [ -n "$target_pid" ] || return 0
  kill -INT "$target_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$target_pid" 2>/dev/null || break
    sleep 0.1
  done
  # A process pinned to a CPU that something else keeps busy may never get
  # to run its signal handler, nor even to die: let it run anywhere first.
  if kill -0 "$target_pid" 2>/dev/null && command -v taskset >/dev/null; then
    taskset -a -p -c "0-$(($(nproc) - 1))" "$target_pid" >/dev/null 2>&1 || true
  fi
  kill -KILL "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  target_pid=
}

# A field of a bench command's one-line JSON report.
field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" <<<"$2"; }
# Rounds a number to the given decimals.
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { printf "%.*f", d, v }'; }
# a ÷ b to two decimals, or n/a.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Whether ratio R meets LIMIT by OP (">=" or "<=").
verdict() { awk -v r="$1" -v limit="$2" -v op="$3" 'BEGIN {
  if (r == "n/a") print "n/a"; else if ((op == ">=" && r >= limit) || (op == "<=" && r <= limit)) print "met"; else print "NOT met" }'; }
