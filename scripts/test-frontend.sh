#!/usr/bin/env bash
# Builds the front end (packages from the lockfile, frontend/dist, which the
# C++ build embeds), type-checks it, runs its unit tests and drives the built
# page in Debian's Chromium against a loopback stand-in of the shell.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-frontend.sh"
cd "$root/frontend"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
echo "== front end: type-check"
npm run --silent typecheck
echo "== front end: unit tests"
npm run --silent test
echo "== front end: browser smoke tests"
npm run --silent smoke
