#!/usr/bin/env bash
# Sets up what is missing, builds Korvane with warnings as errors and runs
# the whole test suite. A build that fails stops it at once; a stage whose
# tests fail does not stop the stages after it, so one run shows every
# failure. The status is 1 if any stage failed, and the last line names them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

failed=()

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
cmake --build build/test
# One test at a time: the server busy-polls a core, and this leaves the
# other to the test's clients.
ctest --test-dir build/test --output-on-failure || failed+=("the test suite")

# The same suite again with AddressSanitizer (leaks checked at every exit)
# and UndefinedBehaviorSanitizer. Whole-process tests then spawn the
# sanitized server, so a fault that any test provokes in it fails that test.
cmake -S . -B build/test-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=ON
cmake --build build/test-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/test-asan --output-on-failure || failed+=("the test suite under the sanitizers")

# The fuzzers (clang's libFuzzer, with the same sanitizers), a minute each;
# a crash or a wrong reply fails the command.
CC=clang CXX=clang++ cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
cmake --build build/fuzz
bash fuzz/run.sh build/fuzz 60 || failed+=("the fuzzers")

if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')" >&2
  exit 1
fi
