#!/usr/bin/env bash
# Installs what is missing, builds once and runs every test. The one build is
# instrumented with AddressSanitizer and UBSan, unoptimised and with minimal
# debug information (-O0 -g1): -O1 made the build 40% slower for tests that
# mostly wait on the browser and the network. It also compiles the application
# and the benchmarks, so nothing that ships goes unbuilt.
#
# Each phase prints its seconds ("== phase build: 812 s") and the run ends with
# the list of them, failed or not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-asan"
jobs=$(nproc)

phases=()
run_start=$SECONDS
report_phases() {
  local status=$?
  echo "== phases"
  local line
  for line in "${phases[@]}"; do echo "   $line"; done
  printf '   %-20s %6d s\n' "total" $((SECONDS - run_start))
  exit "$status"
}
trap report_phases EXIT

# phase NAME COMMAND...: runs COMMAND and records how long it took.
phase() {
  local name=$1
  shift
  local start=$SECONDS
  local status=0
  "$@" || status=$?
  local took=$((SECONDS - start))
  phases+=("$(printf '%-20s %6d s%s' "$name" "$took" "$([ "$status" = 0 ] || echo "  (failed)")")")
  echo "== phase $name: $took s"
  return "$status"
}

phase install "$root/scripts/install-deps.sh"

# The front end is built first: the application embeds frontend/dist.
phase "front end" "$root/scripts/test-frontend.sh"

# The speech runtime and Silero model that norva-asr and its tests use.
phase "runtime fetch" "$root/scripts/fetch-asr-runtime.sh" "$build_dir/asr-runtime"

configure() {
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" -DNORVA_BUILD_BENCHMARKS=ON \
    -DNORVA_ASR_TEST_HOOKS=ON >/dev/null
}
phase configure configure

echo "== build (ASan + UBSan)"
phase build cmake --build "$build_dir" -j "$jobs"

run_tests() {
  cd "$build_dir"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs"
}
echo "== tests"
phase tests run_tests

# The end-to-end suite drives the page of the norva just built.
phase end-to-end "$root/scripts/test-e2e.sh" "$build_dir"
