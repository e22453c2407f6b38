#!/usr/bin/env bash
# Installs what is missing, builds once and runs every test. The one build is
# instrumented with AddressSanitizer and UBSan, unoptimised and with minimal
# debug information (-O0 -g1): -O1 made the build 40% slower for tests that
# mostly wait on the browser and the network. It also compiles the application
# and the benchmarks, so nothing that ships goes unbuilt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-asan"
jobs=$(nproc)

"$root/scripts/install-deps.sh"

# The front end is built first: the application embeds frontend/dist.
"$root/scripts/test-frontend.sh"

echo "== build (ASan + UBSan)"
start=$SECONDS
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" -DNORVA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
echo "== built in $((SECONDS - start)) s"

echo "== tests"
cd "$build_dir"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs"

# The end-to-end suite drives the page of the norva just built.
"$root/scripts/test-e2e.sh" "$build_dir"
