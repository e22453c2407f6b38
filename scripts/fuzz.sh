#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them.
#
#   scripts/fuzz.sh                 every target, 60 s each, one after another
#   scripts/fuzz.sh TARGET          one target (url, cdp_frame, ...), 60 s
#   scripts/fuzz.sh TARGET SECONDS  one target for that long
#   scripts/fuzz.sh all SECONDS     every target for that long each
#
# The build folder is build-fuzz (NORVA_FUZZ_BUILD_DIR to change it),
# configured with Debian's clang 14 (NORVA_FUZZ_CC / NORVA_FUZZ_CXX) and
# -fsanitize=fuzzer,address,undefined. Each run starts from the committed
# seeds in fuzz/corpus/<target> and keeps what it learns in
# <build>/corpus/<target>, so the committed corpus only grows by hand (add an
# input that found a fault there, with the fix). A finding is written to
# <build>/findings/<target>/ and ends the script with a failure. The last
# line libFuzzer printed (executions per second, "cov:") is kept in
# <build>/findings/<target>/summary.txt.
#
# NORVA_FUZZ_NO_BUILD=1 runs the targets as last built. Runs one fuzzing
# process (-jobs=1 -workers=1). Not part of CI: the test
# build replays every corpus instead (the fuzz_replay.* tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${NORVA_FUZZ_BUILD_DIR:-$root/build-fuzz}
cc=${NORVA_FUZZ_CC:-clang-14}
cxx=${NORVA_FUZZ_CXX:-clang++-14}
target=${1:-all}
seconds=${2:-60}
jobs=${NORVA_FUZZ_BUILD_JOBS:-$(nproc)}

targets=()
for source in "$root"/fuzz/*.cc; do
  name=$(basename "$source" .cc)
  [ "$name" = replay_main ] && continue
  targets+=("$name")
done
if [ "$target" != all ]; then
  found=0
  for name in "${targets[@]}"; do [ "$name" = "$target" ] && found=1; done
  if [ "$found" = 0 ]; then
    echo "unknown fuzz target: $target (known: ${targets[*]})" >&2
    exit 2
  fi
  targets=("$target")
fi

# A build folder beside build-asan reuses its fetched speech runtime and OCR
# models instead of fetching them again.
extra=()
for dir in "$root/build-asan" "$root/build"; do
  if [ -f "$dir/asr-runtime/.fetched-v1" ] && [ -f "$dir/ocr-models/.fetched-v1" ]; then
    extra=("-DNORVA_ASR_RUNTIME_DIR=$dir/asr-runtime" "-DNORVA_OCR_MODELS_DIR=$dir/ocr-models")
    break
  fi
done

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
    -DNORVA_FUZZ=ON -DNORVA_BUILD_TESTS=OFF -DNORVA_BUILD_BENCHMARKS=OFF "${extra[@]}" >/dev/null
fi
build_targets=()
for name in "${targets[@]}"; do build_targets+=("fuzz_$name"); done
if [ "${NORVA_FUZZ_NO_BUILD:-0}" != 1 ]; then
  cmake --build "$build_dir" -j "$jobs" --target "${build_targets[@]}"
fi

status=0
for name in "${targets[@]}"; do
  corpus="$build_dir/corpus/$name"
  findings="$build_dir/findings/$name"
  mkdir -p "$corpus" "$findings"
  options=(-max_total_time="$seconds" -jobs=1 -workers=1 -artifact_prefix="$findings/" -print_final_stats=1)
  [ -f "$root/fuzz/dict/$name.dict" ] && options+=(-dict="$root/fuzz/dict/$name.dict")
  echo "== fuzz $name for $seconds s"
  # With -jobs, libFuzzer runs the fuzzing process as a child and writes its
  # output to fuzz-0.log in the current folder.
  rm -f "$findings/fuzz-0.log"
  run_status=0
  (cd "$findings" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build_dir/fuzz/fuzz_$name" "${options[@]}" "$corpus" "$root/fuzz/corpus/$name") >"$findings/driver.txt" 2>&1 ||
    run_status=$?
  log="$findings/fuzz-0.log"
  [ -f "$log" ] || log="$findings/driver.txt"
  { grep -E '^#[0-9]+' "$log" | tail -1; grep -E '^stat::' "$log" || true; } >"$findings/summary.txt"
  cat "$findings/summary.txt"
  if [ "$run_status" != 0 ] || grep -qE '^==[0-9]+==ERROR|invariant broken|deadly signal|runtime error' "$log"; then
    echo "fuzz $name: finding, see $log" >&2
    grep -E 'invariant broken|ERROR|runtime error|Test unit written' "$log" | head -20 >&2 || true
    status=1
  fi
done
exit "$status"
