#!/usr/bin/env bash
# Runs the whole test command (scripts/test.sh) on two cores while a CPU hog
# (stress-ng, one busy worker per core) runs on the same two cores for the
# whole run, so that every build step and test gets roughly half the CPU it
# gets alone. A test that waits on time instead of on a condition shows up
# here. The phase table at the end is scripts/test.sh's own.
#
# NORVA_LOAD_CPUS picks the cores (default 0,1); the rest of the environment
# (CI, NORVA_TEST_JOBS, ...) goes to scripts/test.sh unchanged. For
# developers: .ci/run calls scripts/test.sh without load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=${NORVA_LOAD_CPUS:-0,1}

if ! command -v stress-ng >/dev/null 2>&1; then "$root/scripts/install-deps.sh"; fi
# One hog per core of the set: "0,1" and "2-3" both give two.
cores=$(taskset -c "$cpus" nproc)

set -m
stress-ng --cpu "$cores" --taskset "$cpus" --timeout 1d --quiet >/dev/null 2>&1 &
hog=$!
set +m
stop_hog() {
  kill -- "-$hog" 2>/dev/null || true
  wait "$hog" 2>/dev/null || true
}
trap stop_hog EXIT

echo "== under load: scripts/test.sh on cores $cpus beside stress-ng --cpu $cores on the same cores"
status=0
taskset -c "$cpus" "$root/scripts/test.sh" || status=$?
exit "$status"
