#!/usr/bin/env bash
# Installs the front end's packages from the lockfile and builds frontend/dist,
# which the application embeds; each step only when its inputs changed.
# Node.js comes with the machine: its version is checked, never downloaded.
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

# What was installed and what was built are remembered in node_modules (never
# embedded, never committed): a later start whose lock file, installed
# packages and build inputs are unchanged installs and builds nothing.
install_stamp=node_modules/.norva-installed
build_stamp=node_modules/.norva-built
installed_state() {
  cat package-lock.json node_modules/.package-lock.json 2>/dev/null | sha256sum
  node --version
}
build_inputs() {
  find index.html package.json package-lock.json tsconfig.json vite.config.ts src -type f -print0 | sort -z |
    xargs -0 sha256sum
}

if [ -f "$install_stamp" ] && [ "$(cat "$install_stamp")" = "$(installed_state)" ]; then
  echo "== front end: packages match the lock file"
else
  echo "== front end: npm ci"
  rm -f "$install_stamp" "$build_stamp"
  npm ci --no-audit --no-fund --loglevel=error
  installed_state > "$install_stamp"
fi
if [ -f dist/index.html ] && [ -f "$build_stamp" ] && [ "$(cat "$build_stamp")" = "$(build_inputs | sha256sum)" ]; then
  echo "== front end: dist is up to date"
else
  echo "== front end: build"
  rm -f "$build_stamp"
  npm run --silent build
  build_inputs | sha256sum > "$build_stamp"
fi
