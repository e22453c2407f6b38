#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the test suite): the DevTools
# round trip against headless Chromium, and the agent loop's own cost per step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
NORVA_BUILD_DIR="$root/build" "$root/scripts/build.sh" -DNORVA_BUILD_BENCHMARKS=ON >&2
for bench in "$root"/build/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
