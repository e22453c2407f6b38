#!/usr/bin/env bash
# Installs the front end's packages from the lockfile and builds frontend/dist,
# which the application embeds. Node.js comes with the machine: its version is
# checked, never downloaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/frontend"

required="20.19.0"
if ! command -v node >/dev/null 2>&1; then
  echo "error: Node.js $required or later is needed for the front end (none found on PATH)" >&2
  exit 1
fi
current=$(node --version | sed 's/^v//')
if [ "$(printf '%s\n%s\n' "$required" "$current" | sort -V | head -n1)" != "$required" ]; then
  echo "error: Node.js $current is too old: the front end's build tool (Vite 7) needs $required or later" >&2
  exit 1
fi

# Playwright drives the system's Chromium by path; it must never fetch a browser.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

echo "== front end: npm ci"
npm ci --no-audit --no-fund --loglevel=error
echo "== front end: build"
npm run --silent build
