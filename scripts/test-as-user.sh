#!/usr/bin/env bash
# Runs the sandbox, startup and shell-attack tests again as an ordinary user,
# under a uid of their own that no account or process has. CI runs as root,
# where the shell sandbox bounds a command by control groups and the kernel
# exempts root from RLIMIT_NPROC; a desktop user gets the per-user bounds,
# a user namespace of bwrap's making and the test processes' own
# (testing/private_network.h): only a run as a user checks that path. Only
# these tests run again, so the suite's cost grows by a few seconds. Each
# pattern of a filter must name a test, and the modes it changed on the way
# to the checkout are given back when it ends, failed or not.
#
# Usage: scripts/test-as-user.sh [BUILD_DIR], or scripts/test-as-user.sh
# --e2e BUILD_DIR FILE... Run as a user, it does nothing: the whole suite ran
# as one already. With --e2e it runs the end-to-end files given (paths under
# frontend/; scripts/test.sh gives those that make namespaces of their own,
# whose namespaces a user's rights change) instead of the tests above.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
e2e=false
if [ "${1:-}" = --e2e ]; then
  e2e=true
  shift
fi
build_dir=$(cd "${1:-$root/build-asan}" && pwd -P)
[ "$#" = 0 ] || shift
e2e_files=("$@")
if [ "$e2e" = true ] && [ "${#e2e_files[@]}" = 0 ]; then
  echo "test-as-user: --e2e needs the files to run (e2e/failures.test.mjs ...)" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "test-as-user: running as $(id -un) already"
  exit 0
fi

uid=
for candidate in $(seq 61000 61999); do
  if ! getent passwd "$candidate" >/dev/null && ! getent group "$candidate" >/dev/null &&
    [ -z "$(pgrep -u "$candidate" || true)" ]; then
    uid=$candidate
    break
  fi
done
[ -n "$uid" ] || { echo "test-as-user: no free uid in 61000-61999" >&2; exit 1; }
as_user() { setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }

# Given back on exit, failed or not: the folders made passable, and the
# user's home.
opened=()
home=
cleanup() {
  local pids folder
  pids=$(pgrep -u "$uid" || true)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  [ -z "$home" ] || rm -rf "$home"
  for folder in "${opened[@]}"; do
    chmod o-x "$folder" && echo "test-as-user: gave $folder its mode back (chmod o-x)"
  done
}
trap cleanup EXIT

# The tests read the build and the source tree's fixtures: every folder on
# the way must let the user through.
# A folder's own mode decides (not whether the user gets through it, which
# a folder above may prevent), so that only modes changed here are given
# back; both paths are taken with their links resolved.
for path in "$root" "$build_dir"; do
  folder=$path
  while [ "$folder" != / ]; do
    if [ $((0$(stat -c %a "$folder") & 1)) = 0 ]; then
      echo "test-as-user: letting uid $uid through $folder (chmod o+x)"
      chmod o+x "$folder"
      opened+=("$folder")
    fi
    folder=$(dirname "$folder")
  done
done

home=$(mktemp -d /var/tmp/norva-test-user-XXXXXX)
chown "$uid:$uid" "$home"

status=0
if [ "$e2e" = true ]; then
  # The page's screenshots go to the user's own home, gone with it.
  echo "== as uid $uid: the end-to-end files ${e2e_files[*]}"
  (cd "$home" && as_user env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS HOME="$home" TMPDIR=/tmp \
    NORVA_E2E_SCREENSHOTS="$home/screenshots" \
    "$root/scripts/test-e2e.sh" "$build_dir" "${e2e_files[@]}") || status=1
  exit "$status"
fi
run() {
  local binary=$1 filter=$2 pattern listed
  echo "== as uid $uid: $(basename "$binary") --gtest_filter=$filter"
  # Each pattern of the filter names tests: one that names none (a test
  # renamed or moved) would pass without running anything.
  local IFS=:
  for pattern in $filter; do
    listed=$("$build_dir/$binary" --gtest_list_tests --gtest_filter="$pattern" | grep -c '^  ' || true)
    if [ "$listed" = 0 ]; then
      echo "test-as-user: $(basename "$binary") has no test matching $pattern" >&2
      status=1
    fi
  done
  unset IFS
  (cd "$home" && as_user env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS HOME="$home" TMPDIR=/tmp \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build_dir/$binary" --gtest_filter="$filter" --gtest_brief=1) || status=1
}
run core/norva_agent_sandbox_tests 'ShellSandboxTest.*:SandboxBoundsTest.*:VisibleSetTest.*:ToolFoldersTest.*:ReadFileProcessTest.*'
run core/norva_agent_tools_tests 'ShellToolTest.*:ReadFileToolTest.*'
run core/norva_agent_sandbox_browser_tests 'ShellSandboxBrowserTest.*'
run app/norva_shell_tests 'StartupTest.*'
run app/norva_task_commands_browser_tests 'TaskSecretsE2eTest.*:TikTokTaskE2eTest.ShellCommands*'
exit "$status"
