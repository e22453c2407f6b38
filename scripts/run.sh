#!/usr/bin/env bash
# Installs what is missing, builds the front end and the application alone (no
# tests), and starts norva.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
"$root/scripts/build-frontend.sh" >&2
NORVA_BUILD_TARGETS=norva "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVA_BUILD_TESTS=OFF -DNORVA_BUILD_BENCHMARKS=OFF >&2
exec "$root/build/app/norva" "$@"
