#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the test suite) in an optimised
# build of their own, build-bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-bench"
NORVA_BUILD_DIR="$build_dir" NORVA_BUILD_TARGETS=norva_benchmarks "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_BUILD_BENCHMARKS=ON >&2
# ocr_bench leaves its model inputs and its median here for the OCR anchor below.
export NORVA_OCR_BENCH_DIR="$build_dir/ocr-bench"
for bench in "$build_dir"/bench/*_bench; do
  echo "== $(basename "$bench")"
  if [ "$(basename "$bench")" = ocr_bench ]; then
    taskset -c 0,1 "$bench"  # two cores, as the OCR anchor below
  else
    "$bench"
  fi
done

# The front end in jsdom: the in-place patch against a full redraw, answers, tables, and the whole
# window with 1,000 tasks (needs frontend/node_modules: scripts/test-frontend.sh).
echo "== frontend (jsdom)"
(cd "$root/frontend" && npm run --silent bench)

# The whole window with 1,000 tasks on this build's norva, in headless Chromium.
echo "== frontend window (Chromium)"
(cd "$root/frontend" && NORVA_APP_BINARY="$build_dir/app/norva" node e2e/window.bench.mjs)

# The OCR engine against the bare inference of its models under onnxruntime-node,
# on the same two cores. The package is fetched here only, into the build folder.
echo "== ocr anchor"
anchor_modules="$build_dir/ocr-anchor"
if [ ! -d "$anchor_modules/node_modules/onnxruntime-node" ]; then
  mkdir -p "$anchor_modules"
  # Only the CPU build bundled in the package; nothing is fetched beside it.
  ONNXRUNTIME_NODE_INSTALL=skip npm install --silent --no-save --no-package-lock --prefix "$anchor_modules" \
    onnxruntime-node@1.30.0 >&2
fi
NODE_PATH="$anchor_modules/node_modules" taskset -c 0,1 node "$root/bench/ocr_anchor.js" "$NORVA_OCR_BENCH_DIR"
