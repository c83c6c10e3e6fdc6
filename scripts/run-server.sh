#!/usr/bin/env bash
# Sets up what is missing, builds a Release korvane-server and the korvane
# tool, and runs the server in the foreground (KORVANE_PORT, default 6767).
# Ctrl-C stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF
cmake --build build/release --target korvane-server korvane
exec build/release/server/korvane-server
