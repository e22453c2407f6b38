#!/usr/bin/env bash
# Lists the slowest steps of the last build in a build folder, from Ninja's
# .ninja_log: the N slowest compile units (default 20) with their seconds, the
# compile time summed per target (the 15 largest), and the totals. Usage:
#   scripts/slowest-units.sh [BUILD_DIR (default build-asan)] [N]
# The seconds are each step's wall time as Ninja saw it: on a busy machine
# they grow with the load, so compare builds made under the same -j and load
# (or compile one unit alone for a clean figure). A step that ccache answered
# takes well under a second; measure with CCACHE_DISABLE=1 for compile costs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-asan}
count=${2:-20}
log="$build_dir/.ninja_log"
if [ ! -f "$log" ]; then
  echo "slowest-units: no $log (build there first)" >&2
  exit 1
fi
# Lines after the header: start_ms end_ms mtime output hash. An output built
# more than once keeps its last entry.
steps=$(mktemp)
trap 'rm -f "$steps"' EXIT
awk '!/^#/ { duration[$4] = ($2 - $1) / 1000 }
     END { for (out in duration) printf "%.1f\t%s\n", duration[out], out }' "$log" | sort -rn >"$steps"

echo "slowest compile units (s):"
awk -F'\t' '$2 ~ /\.o$/ { printf "  %8.1f  %s\n", $1, $2 }' "$steps" | head -n "$count"
echo "compile time per target (s, units):"
awk -F'\t' '$2 ~ /\.o$/ {
  target = $2
  if (match($2, /CMakeFiles\/[^\/]+\.dir/)) target = substr($2, RSTART + 11, RLENGTH - 15)
  seconds[target] += $1; units[target]++
} END { for (t in seconds) printf "  %8.1f  %4d  %s\n", seconds[t], units[t], t }' "$steps" | sort -rn | head -n 15
awk -F'\t' '{ all += $1 } $2 ~ /\.o$/ { units++; compile += $1 }
  END { printf "compile units: %d, %.0f s summed; all steps: %.0f s summed\n", units, compile, all }' "$steps"
