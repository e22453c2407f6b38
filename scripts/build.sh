#!/usr/bin/env bash
# Configures and builds norva into build/ (or $NORVA_BUILD_DIR). Extra arguments
# go to cmake at configure time; $NORVA_BUILD_TARGETS (blank-separated) limits
# the build to those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${NORVA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
targets=()
for t in ${NORVA_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
