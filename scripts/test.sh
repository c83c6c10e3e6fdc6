#!/usr/bin/env bash
# Sets up what is missing, builds Korvane with warnings as errors and runs
# the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
cmake --build build/test
# One test at a time: the server busy-polls a core, and this leaves the
# other to the test's clients.
ctest --test-dir build/test --output-on-failure
