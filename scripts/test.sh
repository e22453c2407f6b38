#!/usr/bin/env bash
# Installs what is missing, builds once and runs every test. The one build is
# instrumented with AddressSanitizer and UBSan, unoptimised and with minimal
# debug information (-O0 -g1): -O1 made the build 40% slower for tests that
# mostly wait on the browser and the network. It also compiles the application
# and the benchmarks, so nothing that ships goes unbuilt.
#
# Each phase prints its seconds ("== phase build: 812 s") and the run ends with
# the list of them, failed or not. The front end's checks (type-check, unit
# tests, Chromium smoke tests) run in the background beside the C++ build, in
# their own process group with their output in build-asan/frontend-checks.log
# (printed when they fail), and are joined before the end-to-end suite; the
# tests as a user run beside CTest the same way, and as root the end-to-end
# files run as a user beside the rest of the suite. The tests mostly wait on
# Chromium and loopback servers, so CTest runs three per core
# (NORVA_TEST_JOBS overrides the count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-asan"
jobs=$(nproc)

phases=()
run_start=$SECONDS
background_pids=()
report_phases() {
  local status=$?
  local pid
  for pid in "${background_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    fi
  done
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

# background NAME LOG COMMAND...: starts COMMAND in its own process group (so
# a failed run can stop it), its output in LOG; its pid is left in $started.
background() {
  local name=$1 log=$2
  shift 2
  set -m
  (
    start=$SECONDS
    status=0
    "$@" || status=$?
    echo "== $name took $((SECONDS - start)) s"
    exit "$status"
  ) >"$log" 2>&1 &
  started=$!
  set +m
  background_pids+=("$started")
}

# join NAME PID LOG: waits for a background suite; prints its log if it failed.
join() {
  local name=$1 pid=$2 log=$3
  local status=0
  wait "$pid" || status=$?
  if [ "$status" != 0 ]; then
    echo "== $name failed; its output ($log):" >&2
    cat "$log" >&2
    return "$status"
  fi
  tail -n1 "$log"
}

# The layering rules first: they need no build, and a breach is named by
# file and line (scripts/check-layering.sh). The check's own test, on a
# temporary copy with planted breaches, runs with it.
layering() {
  "$root/scripts/check-layering-test.sh" && "$root/scripts/check-layering.sh"
}
phase layering layering

phase install "$root/scripts/install-deps.sh"

# The front end is built first: the application embeds frontend/dist.
phase "front end" "$root/scripts/build-frontend.sh"

# Its checks need no C++: they run beside the build.
mkdir -p "$build_dir"
checks_log="$build_dir/frontend-checks.log"
background "front end checks" "$checks_log" "$root/scripts/test-frontend.sh" --checks-only
checks_pid=$started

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

# Three tests per core: a test waits on its browser, a fixture server or a
# deadline much of the time, and fewer leave the cores idle part of the run
# (docs/architecture.md has the measurements). A browser test and its
# Chromium take up to about 1 GiB, so the count also stays within the memory.
memory_jobs=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
test_jobs=$((jobs * 3))
if [ "${memory_jobs:-0}" -ge 1 ] && [ "$test_jobs" -gt "$memory_jobs" ]; then test_jobs=$memory_jobs; fi
test_jobs=${NORVA_TEST_JOBS:-$test_jobs}
run_tests() {
  cd "$build_dir"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$test_jobs"
}
# As root (CI), the sandbox, startup and shell-attack tests run again under a
# fresh uid: the path a desktop user's commands take (scripts/test-as-user.sh).
# They spend their time waiting on their commands and deadlines (alone on two
# cores they left them 90% idle for 97 s), so they run beside CTest, with
# their output in build-asan/tests-as-a-user.log, and are joined after it.
as_user_pid=
if [ "$(id -u)" = 0 ]; then
  as_user_log="$build_dir/tests-as-a-user.log"
  background "tests as a user" "$as_user_log" "$root/scripts/test-as-user.sh" "$build_dir"
  as_user_pid=$started
fi
echo "== tests (ctest -j $test_jobs)"
phase tests run_tests
if [ -n "$as_user_pid" ]; then phase "tests as a user" join "tests as a user" "$as_user_pid" "$as_user_log"; fi
phase "front end checks" join "front end checks" "$checks_pid" "$checks_log"
background_pids=()

# The end-to-end suite drives the page of the norva just built. Beside CTest
# it lost a case in most runs on two cores, so it runs on its own. Beside the
# rest of the build, even one in a session of lowered weight, it took 331 s
# instead of 234 s and the two together 140 s longer than one after the other.
# The files that make namespaces of their own run, as root (CI), as a user
# instead (scripts/test-as-user.sh --e2e): a user's namespaces deny what
# root's allow (setgroups among them), and a desktop user runs norva. Run as
# both they cost the two-core run about 140 s for nothing the second run saw.
# Each suite waits on its pages about half its time, so the two run side by
# side, the user's output in build-asan/end-to-end-as-a-user.log.
namespace_e2e=(e2e/failures.test.mjs e2e/states.test.mjs)
if [ "$(id -u)" = 0 ]; then
  root_e2e=()
  for file in "$root"/frontend/e2e/*.test.mjs; do
    file=e2e/$(basename "$file")
    [[ " ${namespace_e2e[*]} " == *" $file "* ]] || root_e2e+=("$file")
  done
  as_user_e2e_log="$build_dir/end-to-end-as-a-user.log"
  background "end-to-end as a user" "$as_user_e2e_log" \
    "$root/scripts/test-as-user.sh" --e2e "$build_dir" "${namespace_e2e[@]}"
  as_user_e2e_pid=$started
  phase end-to-end "$root/scripts/test-e2e.sh" "$build_dir" "${root_e2e[@]}"
  phase "end-to-end as a user" join "end-to-end as a user" "$as_user_e2e_pid" "$as_user_e2e_log"
else
  phase end-to-end "$root/scripts/test-e2e.sh" "$build_dir"
fi
