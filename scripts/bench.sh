#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the test suite) in an optimised
# build of their own, build-bench/. Every benchmark runs, whatever the ones
# before it did; the run ends with the list of those that failed (and exits 1
# when there are any).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-bench"
NORVA_BUILD_DIR="$build_dir" NORVA_BUILD_TARGETS=norva_benchmarks "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_BUILD_BENCHMARKS=ON >&2

failed=()
# run NAME COMMAND...: runs one benchmark and notes it when it fails.
run() {
  local name=$1
  shift
  echo "== $name"
  local status=0
  "$@" || status=$?
  if [ "$status" != 0 ]; then
    echo "== $name failed (exit $status)"
    failed+=("$name (exit $status)")
  fi
}

# ocr_bench leaves its model inputs and its median here for the OCR anchor below.
export NORVA_OCR_BENCH_DIR="$build_dir/ocr-bench"
for bench in "$build_dir"/bench/*_bench; do
  name=$(basename "$bench")
  if [ "$name" = ocr_bench ]; then
    run "$name" taskset -c 0,1 "$bench"  # two cores, as the OCR anchor below
  else
    run "$name" "$bench"
  fi
done

# The front end in jsdom: the in-place patch against a full redraw, answers, tables, and the whole
# window with 1,000 tasks (needs frontend/node_modules: scripts/test-frontend.sh).
run "frontend (jsdom)" sh -c 'cd "$1/frontend" && npm run --silent bench' sh "$root"

# The whole window with 1,000 tasks on this build's norva, in headless Chromium.
run "frontend window (Chromium)" sh -c 'cd "$1/frontend" && NORVA_APP_BINARY="$2/app/norva" node e2e/window.bench.mjs' \
  sh "$root" "$build_dir"

# The OCR engine against the bare inference of its models under onnxruntime-node,
# on the same two cores. The package is fetched here only, into the build folder.
anchor() {
  local modules="$build_dir/ocr-anchor"
  if [ ! -d "$modules/node_modules/onnxruntime-node" ]; then
    mkdir -p "$modules"
    # Only the CPU build bundled in the package; nothing is fetched beside it.
    ONNXRUNTIME_NODE_INSTALL=skip npm install --silent --no-save --no-package-lock --prefix "$modules" \
      onnxruntime-node@1.30.0 >&2
  fi
  ORT_DISABLE_TELEMETRY=1 NODE_PATH="$modules/node_modules" taskset -c 0,1 node "$root/bench/ocr_anchor.js" "$NORVA_OCR_BENCH_DIR"
}
run "ocr anchor" anchor

echo "== benchmarks failed: ${#failed[@]}"
for name in "${failed[@]}"; do echo "   $name"; done
[ ${#failed[@]} = 0 ]
