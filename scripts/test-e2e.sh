#!/usr/bin/env bash
# Drives the front end end to end against the norva built in the given build
# folder (default build-asan): its page in Debian's Chromium, a scripted model
# on loopback, an agent browser and a stand-in for xdg-open. Needs the front
# end's packages (scripts/build-frontend.sh) and the C++ build. Under CI=true a
# missing Chromium fails the suite.
#
# Usage: scripts/test-e2e.sh [BUILD_DIR] [FILE...]: the files given (paths
# under frontend/, e2e/failures.test.mjs) instead of the whole of e2e/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build-asan}" && pwd)
[ "$#" = 0 ] || shift
export NORVA_APP_BINARY="$build_dir/app/norva"
export NORVA_SCRIPTED_MODEL_SERVER="$build_dir/testing/scripted_model_server"
export NORVA_FAKE_CLOUD_SERVICE="$build_dir/testing/fake_cloud_service"
export NORVA_FORWARDING_PROXY="$build_dir/testing/forwarding_proxy"
export NORVA_FAKE_LARK_CLI="$build_dir/testing/fake_lark_cli/lark-cli"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$root/frontend"
echo "== front end: end-to-end tests${1:+: $*}"
# In a network namespace of its own, as the C++ tests (scripts/private-network.sh).
if [ "$#" -gt 0 ]; then
  "$root/scripts/private-network.sh" node --test --test-concurrency=1 "$@"
else
  "$root/scripts/private-network.sh" npm run --silent e2e
fi
