#!/usr/bin/env bash
# Builds the module and runs the demo host: inside a Wayland session it captures that session
# (the desktop's own dialog asks what to share); else on the X display in $DISPLAY, or, without
# one, on a private X server with test windows that the demo starts and stops itself.
# --platform=wayland without a Wayland session: a headless GNOME session with test windows that
# the demo starts, answers and stops itself; --platform=sim: the simulated desktop.
#   scripts/demo.sh [demo options...]   (scripts/demo.sh --help lists them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
"$build/programs/scmodule"
"$build/programs/scmodule-basic"
if [ -x "$build/programs/scmodule-demo" ]; then
  "$build/programs/scmodule-demo" "$@"
fi
