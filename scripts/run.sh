#!/usr/bin/env bash
# Installs what is missing, builds, and starts norva.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >&2
exec "$root/build/app/norva" "$@"
