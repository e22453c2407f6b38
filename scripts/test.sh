#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first under
# AddressSanitizer and UBSan (a debug build), then the whole suite again in the
# optimised build the application uses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"

echo "== sanitizer build and tests"
asan_targets=(norva_util_tests norva_platform_tests norva_cdp_tests norva_cdp_browser_tests
  norva_runtime_tests norva_runtime_browser_tests norva_llm_tests norva_agent_tests)
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON \
  -DNORVA_BUILD_BENCHMARKS=OFF >/dev/null
available=$(cmake --build "$root/build-asan" --target help)
targets=()
for t in "${asan_targets[@]}"; do
  if grep -q "^$t:" <<<"$available"; then targets+=("$t"); fi
done
cmake --build "$root/build-asan" -j "$jobs" --target "${targets[@]}"
filter=$(IFS='|'; echo "${targets[*]}")
(cd "$root/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" -R "^(${filter})\.")

echo "== build"
NORVA_BUILD_DIR="$root/build" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== tests"
cd "$root/build"
ctest --output-on-failure -j "$jobs"
