#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the test suite) in an optimised
# build of their own, build-bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-bench"
NORVA_BUILD_DIR="$build_dir" NORVA_BUILD_TARGETS=norva_benchmarks "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_BUILD_BENCHMARKS=ON >&2
for bench in "$build_dir"/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done

# The front end's in-place patch against a full redraw (needs frontend/node_modules: scripts/test-frontend.sh).
echo "== frontend live_patch"
(cd "$root/frontend" && npm run --silent bench)
