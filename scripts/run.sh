#!/usr/bin/env bash
# Builds the program and starts its window. The window needs a display
# (X11 or Wayland); without one the program exits with status 101 and says
# so. The simulated tester runs by hand with build/tools/tester-sim/tester-sim.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kx71r-term
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "scripts/run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window needs one;" \
       "on a machine without one, try: xvfb-run -a bash scripts/run.sh" >&2
fi
exec build/apps/vedo/app/kx71r-term "$@"
