#!/usr/bin/env bash
# Installs what is missing, builds once and runs every test. The one build is
# instrumented with AddressSanitizer and UBSan, unoptimised and with minimal
# debug information (-O0 -g1): -O1 made the build 40% slower for tests that
# mostly wait on the browser and the network. It also compiles the application
# and the benchmarks, so nothing that ships goes unbuilt.
#
# Each phase prints its seconds ("== phase build: 812 s") and the run ends with
# the list of them, failed or not. The front end's checks (type-check, unit
# tests, Chromium smoke tests) run in the background beside the C++ build and
# are joined before the end-to-end suite; their output goes to
# build-asan/frontend-checks.log, printed when they fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-asan"
jobs=$(nproc)

phases=()
run_start=$SECONDS
checks_pid=""
report_phases() {
  local status=$?
  if [ -n "$checks_pid" ] && kill -0 "$checks_pid" 2>/dev/null; then
    kill -- "-$checks_pid" 2>/dev/null || kill "$checks_pid" 2>/dev/null || true
  fi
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
phase "front end" "$root/scripts/build-frontend.sh"

# Its checks need no C++: they run beside the build, in their own process
# group so that a failed run can stop them.
mkdir -p "$build_dir"
checks_log="$build_dir/frontend-checks.log"
set -m
(
  start=$SECONDS
  status=0
  "$root/scripts/test-frontend.sh" --checks-only || status=$?
  echo "== front end checks took $((SECONDS - start)) s"
  exit "$status"
) >"$checks_log" 2>&1 &
checks_pid=$!
set +m

# The speech runtime and Silero model that norva-asr and its tests use.
phase "runtime fetch" "$root/scripts/fetch-asr-runtime.sh" "$build_dir/asr-runtime"

# The test build uses Debian's clang 14: at these flags it compiles the same
# code with about a third less CPU than gcc 12 (docs/architecture.md). The
# application build of scripts/run.sh stays on gcc. CMake keeps the compiler
# of a folder's first configure, so a folder configured with another one
# (an older build-asan) is configured afresh.
test_cc=${NORVA_TEST_CC:-clang-14}
test_cxx=${NORVA_TEST_CXX:-clang++-14}
configure() {
  local fresh=()
  local cached
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$cached" ] && [ "$(readlink -f "$cached")" != "$(readlink -f "$(command -v "$test_cxx")")" ]; then
    echo "== $build_dir was configured with $cached; configuring it afresh with $test_cxx"
    fresh=(--fresh)
  fi
  CC=$test_cc CXX=$test_cxx cmake "${fresh[@]}" -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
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

join_checks() {
  local status=0
  wait "$checks_pid" || status=$?
  checks_pid=""
  if [ "$status" != 0 ]; then
    echo "== front end checks failed; their output ($checks_log):" >&2
    cat "$checks_log" >&2
    return "$status"
  fi
  tail -n1 "$checks_log"
}
phase "front end checks" join_checks

# The end-to-end suite drives the page of the norva just built.
phase end-to-end "$root/scripts/test-e2e.sh" "$build_dir"
