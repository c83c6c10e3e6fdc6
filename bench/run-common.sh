# shellcheck shell=bash
# What the measuring scripts share; sourced, not run, from the top of the
# source tree. The sourcing script sets build_dir before build_release, and
# server_bin (and relay_bin to measure the relay) before start_target; it
# calls make_work for its scratch directory, which also has the server or
# relay stopped when the script exits.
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

# build_release TARGET...: configures build_dir for Release without the
# tests and builds the targets, quietly.
build_release() {
  echo "Building Release in $build_dir ..." >&2
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target "$@" >/dev/null
}

# make_work: a scratch directory in work, removed when the script exits,
# after the server or relay is stopped.
make_work() {
  work=$(mktemp -d)
  trap 'stop_target; rm -rf "$work"' EXIT
}

# free_port [u|t]: a UDP (the default) or TCP port nobody holds right now.
free_port() {
  local port proto=${1:-u}
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! command -v ss >/dev/null || [ -z "$(ss -H"$proto"ln "sport = :$port")" ]; then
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

# run_fresh KIND COMMAND...: starts a fresh server or relay on a free port,
# runs COMMAND against it (pinned like the load) with --port P --json added,
# and stops it. Leaves the report in json, the exit status in status and
# the standard error in $work/run.err.
run_fresh() {
  local kind=$1 port
  shift
  port=$(free_port u)
  start_target "$kind" "$port"
  status=0
  json=$("${load_pin[@]}" "$@" --port "$port" --json 2>"$work/run.err") || status=$?
  stop_target
}

# print_heading TITLE: a report's first lines, its title with the date, the
# machine and its load at the start.
print_heading() {
  echo "## $1 run $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "- machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# print_pinning PINNED: the report's line on where things ran, PINNED when
# start_target and load_pin pin them.
print_pinning() {
  if [ ${#target_pin[@]} -gt 0 ]; then
    echo "- $1"
  else
    echo "- no pinning (taskset missing or fewer than 2 CPUs)"
  fi
}

# How a report names the server that start_target starts.
fresh_server="\`korvane-server\` (\`KORVANE_PORT=P\`)"
# print_row_note TARGET: the report's line saying that each row ran against
# a fresh TARGET.
print_row_note() {
  echo "- each row: a fresh $1, then the command shown, with \`--port P --json\` added"
}

# The closing line of a report's runs.
print_load_at_end() {
  echo
  echo "- load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# A field of a bench command's one-line JSON report.
field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" <<<"$2"; }
# faults_cell JSON STATUS: lost/duplicated/reordered of a report, in bold when
# the run failed.
faults_cell() {
  local cell
  cell="$(field lost "$1")/$(field duplicated "$1")/$(field reordered "$1")"
  if [ "$2" -ne 0 ]; then echo "**$cell**"; else echo "$cell"; fi
}
# Rounds a number to the given decimals.
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { printf "%.*f", d, v }'; }
# The middle of the numbers read (between blanks or on lines), the lower
# middle for an even count; nothing when there are none.
median() { tr -s ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { if (n) print v[int((n + 1) / 2)] }'; }
# a ÷ b to two decimals, or n/a.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Whether ratio R meets LIMIT by OP (">=" or "<=").
verdict() { awk -v r="$1" -v limit="$2" -v op="$3" 'BEGIN {
  if (r == "n/a") print "n/a"; else if ((op == ">=" && r >= limit) || (op == "<=" && r <= limit)) print "met"; else print "NOT met" }'; }
