#!/usr/bin/env bash
# Builds the front end (packages from the lockfile, frontend/dist, which the
# C++ build embeds), type-checks it, runs its unit tests and drives the built
# page in Debian's Chromium against a loopback stand-in of the shell.
# With --checks-only the packages and frontend/dist must be there already
# (scripts/build-frontend.sh): only the type-check and the tests run, as
# scripts/test.sh does beside the C++ build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != "--checks-only" ]; then
  "$root/scripts/build-frontend.sh"
fi
cd "$root/frontend"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
echo "== front end: type-check"
npm run --silent typecheck
echo "== front end: unit tests"
npm run --silent test
echo "== front end: browser smoke tests"
"$root/scripts/private-network.sh" npm run --silent smoke
