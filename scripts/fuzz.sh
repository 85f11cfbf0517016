#!/usr/bin/env bash
# Builds the fuzz targets (Clang: libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time on top of its seed corpus in
# fuzz/corpus/<target>/, a few targets at a time. Fails on any crash, sanitizer report, failed
# check or hang; the input that did it is kept as <build-dir>/crashes/<target>/crash-<hash>
# (or timeout-, oom-, leak-). New inputs found on the way go to <build-dir>/found/<target>/,
# never into the repository's corpus.
#   scripts/fuzz.sh [seconds-per-target] [build-dir]
# Environment: SCM_FUZZ_JOBS, targets run at once (default: half the cores, at most 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
build=${2:-build-fuzz}
cores=$(nproc)
jobs=${SCM_FUZZ_JOBS:-$(((cores + 1) / 2 < 4 ? (cores + 1) / 2 : 4))}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DSCM_WARNINGS_AS_ERRORS=ON -DSCM_SANITIZE=fuzzer -DSCM_BUILD_FUZZ=ON \
  -DSCM_BUILD_TESTS=OFF -DSCM_BUILD_BENCH=OFF
targets=$(cd "$root/fuzz/corpus" && ls -d */ | tr -d /)
# shellcheck disable=SC2086
cmake --build "$build" -j "$cores" --target $targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
logs="$build/fuzz-logs"
mkdir -p "$logs"

run() {
  local target=$1
  mkdir -p "$build/found/$target" "$build/crashes/$target"
  local status=0
  # -timeout: an input that runs a minute is a hang (the targets' own waits end at 30 s).
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target/" \
    "$build/found/$target" "$root/fuzz/corpus/$target" >"$logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$logs/$target.status"
}

rm -f "$logs"/*.status
for target in $targets; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run "$target" &
done
wait

failed=0
for target in $targets; do
  status=$(cat "$logs/$target.status" 2>/dev/null || echo "no status")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log")
  if [[ $status != 0 ]]; then
    failed=1
    echo "FAILED $target (exit $status); the last lines of $logs/$target.log:"
    tail -n 40 "$logs/$target.log"
    ls "$build/crashes/$target"
  else
    echo "ok $target: ${executions:-?} executions in ${seconds} s"
  fi
done
exit $failed
