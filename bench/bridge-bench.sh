#!/usr/bin/env bash
# Builds Release and measures korvane-bridge beside the paths it chains, in
# one run: starts a NATS server, two Korvane servers (A and B) and a bridge
# for each (A's exporting, B's importing), all on 127.0.0.1, then runs korvane-bridge-bench against them
# and stops everything. Arguments go to korvane-bridge-bench (--rounds,
# --size, --rate, --window…); its output is markdown.
#
# Environment (optional):
#   HALF       export: one Korvane server (A) with an exporting bridge, and
#              the paths korvane, nats and export; import: one Korvane
#              server (B) with an importing bridge, and korvane, nats and
#              import. Each half has one busy-polling server, so each
#              bridge's own cost is measured without the other's server on
#              the CPU. Unset: the whole chain, both servers and bridges.
#   BUILD_DIR  build directory (default build/bench)
#   NICE       nice level for everything but the two Korvane servers (the
#              NATS server, the bridges, the bench), e.g. -10 as root: their
#              wake-ups then preempt the servers' busy polling at once, as
#              they would on a machine with a core to spare for them
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}

# shellcheck source=bench/run-common.sh
source bench/run-common.sh
build_release korvane-server korvane-bridge korvane-bridge-bench

sleeper=()
if [ -n "${NICE:-}" ]; then sleeper=(nice -n "$NICE"); fi

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for_line FILE TEXT PID WHAT: waits (at most 20 s) until FILE holds TEXT.
wait_for_line() {
  local _
  for _ in $(seq 200); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || { echo "$4 did not start: $(cat "$1")" >&2; exit 1; }
    sleep 0.1
  done
  echo "$4 did not start within 20 s: $(cat "$1")" >&2
  exit 1
}

nats_port=$(free_port t)
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
"${sleeper[@]}" "$nats_server" -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)
wait_for_line "$work/nats.log" "Server is ready" $! nats-server

half=${HALF:-}
case $half in
  export) hosts=(a) directions=(export) paths=(--paths korvane,nats,export) ;;
  import) hosts=(b) directions=(import) paths=(--paths korvane,nats,import) ;;
  '') hosts=(a b) directions=(export import) paths=() ;;
  *) echo "HALF must be export or import, not '$half'" >&2; exit 2 ;;
esac

ports=()
for host in "${hosts[@]}"; do
  port=$(free_port u)
  KORVANE_PORT=$port "$build_dir/server/korvane-server" >"$work/server-$host.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/server-$host.log" "Server started" $! "korvane-server $host"
  ports+=("$port")
done

# A to B only: bridge A exports, bridge B imports, so that the halves of
# the path can be measured each on its own too.
for i in "${!hosts[@]}"; do
  "${sleeper[@]}" "$build_dir/bridge/korvane-bridge" --server "127.0.0.1:${ports[$i]}" --nats "nats://127.0.0.1:$nats_port" \
    --topic bench --direction "${directions[$i]}" --status-interval 0 2>"$work/bridge-$i.log" &
  pids+=($!)
  wait_for_line "$work/bridge-$i.log" "ready:" $! "korvane-bridge $i"
done

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
if [ -n "$half" ]; then
  echo "topology: the $half half: one korvane-server (UDP ${ports[0]}), one nats-server (TCP $nats_port), one korvane-bridge (${directions[0]}ing), all on 127.0.0.1, none pinned${NICE:+, all but the server at nice $NICE}"
  port_b=${ports[0]}
else
  echo "topology: korvane-server A (UDP ${ports[0]}) and B (UDP ${ports[1]}), one nats-server (TCP $nats_port), a korvane-bridge on each (A exporting, B importing), all on 127.0.0.1, none pinned${NICE:+, all but the servers at nice $NICE}"
  port_b=${ports[1]}
fi
echo "command: ${HALF:+HALF=$HALF }${NICE:+NICE=$NICE }bench/bridge-bench.sh $*"
"${sleeper[@]}" "$build_dir/bench/korvane-bridge-bench" --port-a "${ports[0]}" --port-b "$port_b" \
  --nats "nats://127.0.0.1:$nats_port" "${paths[@]}" "$@"
