#!/usr/bin/env bash
# Configures and builds norva into build/ (or $NORVA_BUILD_DIR).
# Extra arguments go to cmake at configure time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${NORVA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
