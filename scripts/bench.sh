#!/usr/bin/env bash
# Builds the module in Release and runs its benchmarks; figures and goals are printed at the end
# of each program's output.
#   scripts/bench.sh [x11|audio|wayland|pipeline|call|health] [program options...]   (no name:
#   all six, with their default options; each program says its options at the top of its
#   bench/*.cpp)
# `health` checks the module's health figures (frames dropped, capture -> callback latency)
# against what the host measures itself on a private Xvfb.
# `call` runs scmodule-call into headless Chromium (module-fed and ximagesrc-fed, per encoder)
# inside a private network namespace, which needs root or user namespaces.
# The real-desktop benchmarks start their own Xvfb, openbox, test client and sound server (or a
# headless GNOME session with the ScreenCast portal) and compare the module with FFmpeg's
# x11grab, GStreamer's ximagesrc and pipewiresrc, and parec, which this script installs (only
# the missing ones) for itself. Every process of a run is pinned to the cores in
# SCM_BENCH_CPUS (default 0-3), so that the figures of one run compare like with like.
# SCM_BUILD_DIR overrides the build folder (default build-release, as scripts/demo.sh uses).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${SCM_BUILD_DIR:-$root/build-release}"
cpus="${SCM_BENCH_CPUS:-0-3}"
which="${1:-all}"
[ $# -gt 0 ] && shift

# The call benchmark's browser and GStreamer plugins (setup.sh installs them for the test too),
# and GStreamer's PipeWire source for the Wayland one.
tools=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-x chromium
       gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-ugly gstreamer1.0-pipewire)
"$root/scripts/install-packages.sh" "${tools[@]}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCM_BUILD_TESTS=OFF \
  -DSCM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

run() {
  local program="$build/bench/$1"
  shift
  if [ ! -x "$program" ]; then
    echo "bench.sh: $program was not built" >&2
    return 1
  fi
  echo "== $(basename "$program") (pinned to cores $cpus)"
  taskset -c "$cpus" "$program" "$@"
}
case "$which" in
  x11) run X11CaptureBench "$@" ;;
  audio) run AudioCaptureBench "$@" ;;
  wayland) run WaylandCaptureBench "$@" ;;
  pipeline) run PipelineBench "$@" ;;
  call) run CallBench "$@" ;;
  health) run CaptureHealthBench "$@" ;;
  all)
    run X11CaptureBench
    run AudioCaptureBench
    run WaylandCaptureBench
    run PipelineBench
    run CallBench
    run CaptureHealthBench
    ;;
  *)
    echo "usage: scripts/bench.sh [x11|audio|wayland|pipeline|call|health] [program options...]" >&2
    exit 2
    ;;
esac
