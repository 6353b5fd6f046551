#!/usr/bin/env bash
# Builds the project and starts what exists so far: the window does not exist
# yet, so this starts the simulated tester on a pseudo-terminal and prints the
# port path a client can open.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tester-sim
exec build/tools/tester-sim/tester-sim "$@"
