#!/usr/bin/env bash
# Builds Release and measures the Python client (bench/python_bench.py) and
# its C++ counterpart in one run, with the same load: one publisher and one
# subscriber, 256-byte payloads, throughput as fast as the window allows and
# latency at 2,000 publications per second. Prints markdown table rows,
# each with the command that produced it, then the Python-to-C++ figures
# the targets are stated in.
#
# The C++ side is korvane-sdk-bench when the build has it (the C++ client
# library driven the way the Python script drives the module); otherwise
# `korvane bench --pubs 1 --subs 1`, the load generator on raw ENet hosts,
# and the rows say so. Each run gets a freshly started server on CPU 1 and
# the client on CPU 0 (when taskset is there and the machine has two CPUs);
# the two clients take turns, ROUNDS times, and the targets are read from
# the medians.
#
# Environment (all optional):
#   BUILD_DIR           build directory (default build/bench)
#   THROUGHPUT_SECONDS  length of each throughput run (default 3)
#   LATENCY_SECONDS     length of each latency run (default 5)
#   ROUNDS              runs of each client per mode (default 3)
#   PYTHON              interpreter (default /usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
throughput_seconds=${THROUGHPUT_SECONDS:-3}
latency_seconds=${LATENCY_SECONDS:-5}
rounds=${ROUNDS:-3}
python=${PYTHON:-/usr/bin/python3}
size=256
latency_rate=2000

# shellcheck source=bench/run-common.sh
source bench/run-common.sh
build_release korvane-server korvane korvane_python
if ninja -C "$build_dir" -t targets all 2>/dev/null | grep -q '^korvane-sdk-bench:'; then
  cmake --build "$build_dir" --target korvane-sdk-bench >/dev/null
fi

server_bin=$build_dir/server/korvane-server
sdk_bench=$(find "$build_dir" -type f -name korvane-sdk-bench -perm -u+x | head -1)
if [ -n "$sdk_bench" ]; then
  cxx_label="C++ SDK"
  cxx_command=("$sdk_bench")
  cxx_shown="korvane-sdk-bench"
else
  cxx_label="raw ENet load generator"
  cxx_command=("$build_dir/cli/korvane" bench --pubs 1 --subs 1)
  cxx_shown="korvane bench --pubs 1 --subs 1"
fi

make_work

declare -A rates p50s  # "client mode" -> space-separated figures of its runs

print_heading "Python client"
echo "- C++ side: $cxx_label (\`$cxx_shown\`)"
[ ${#target_pin[@]} -gt 0 ] && echo "- server pinned to CPU 1, the client measured to CPU 0"
print_row_note "$fresh_server"
echo
echo "| client | mode | deliveries/s | p50 µs | p90 µs | p99 µs | max µs | lost/dup/reord | command |"
echo "|---|---|---|---|---|---|---|---|---|"

for mode in throughput latency; do
  case $mode in
    throughput) args=(--size "$size" --duration "$throughput_seconds") ;;
    latency) args=(--size "$size" --rate "$latency_rate" --duration "$latency_seconds") ;;
  esac
  for _ in $(seq "$rounds"); do
    for client in python cxx; do
      if [ $client = python ]; then
        command=(env "PYTHONPATH=$build_dir/python" "$python" bench/python_bench.py "${args[@]}")
        shown="PYTHONPATH=$build_dir/python python3 bench/python_bench.py ${args[*]}"
        label=Python
      else
        command=("${cxx_command[@]}" "${args[@]}")
        shown="$cxx_shown ${args[*]}"
        label=$cxx_label
      fi
      run_fresh server "${command[@]}"
      if [ -z "$json" ]; then
        echo "| $label | $mode | error: $(head -1 "$work/run.err") ||||| \`$shown\` |"
        continue
      fi
      rates["$client $mode"]+=" $(field deliveries_per_s "$json")"
      p50s["$client $mode"]+=" $(field p50 "$json")"
      echo "| $label | $mode | $(fmt "$(field deliveries_per_s "$json")" 0) | $(fmt "$(field p50 "$json")" 1) |" \
        "$(fmt "$(field p90 "$json")" 1) | $(fmt "$(field p99 "$json")" 1) | $(fmt "$(field max "$json")" 1) |" \
        "$(faults_cell "$json" "$status") | \`$shown\` |"
    done
  done
done
print_load_at_end
echo
echo "### Targets (Python against $cxx_label, medians of this run)"
echo
py_rate=$(median <<<"${rates[python throughput]:-}")
cxx_rate=$(median <<<"${rates[cxx throughput]:-}")
py_p50=$(median <<<"${p50s[python latency]:-}")
cxx_p50=$(median <<<"${p50s[cxx latency]:-}")
if [ -n "$py_rate" ] && [ -n "$cxx_rate" ]; then
  awk -v p="$py_rate" -v c="$cxx_rate" 'BEGIN { r = p / c
    printf "- deliveries/s, 256 B, as fast as the window allows: %.0f against %.0f = %.2f× (target ≥ 0.5×: %s)\n", p, c, r, (r >= 0.5 ? "met" : "NOT met") }'
fi
if [ -n "$py_p50" ] && [ -n "$cxx_p50" ]; then
  awk -v p="$py_p50" -v c="$cxx_p50" 'BEGIN { d = p - c
    printf "- latency p50 at 2,000 msg/s: %.1f µs against %.1f µs = %+.1f µs (target ≤ +20 µs: %s)\n", p, c, d, (d <= 20 ? "met" : "NOT met") }'
fi
