#!/usr/bin/env bash
# Installs every Debian package that building, running and testing norva needs.
# The test build and the fuzzers use clang 14, whose sanitizer runtimes are a
# package of their own (only recommended by clang, and recommends are skipped).
# The agent's shell commands run under bubblewrap; the tests of that sandbox
# send curl after a loopback listener.
# stress-ng is the CPU hog of scripts/test-under-load.sh.
# python3-xlsxwriter writes the workbooks of a test as that writer makes them
# (run with Debian's /usr/bin/python3).
# Idempotent: packages already present are skipped, and apt is not touched at
# all when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git ca-certificates
  clang-14 libclang-rt-14-dev
  nlohmann-json3-dev libicu-dev libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libspdlog-dev libfmt-dev
  libre2-dev libbrotli-dev zlib1g-dev
  libzip-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium fonts-noto-cjk openssl procps curl iproute2 util-linux
  bubblewrap
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libgif-dev libstb-dev
  espeak-ng sox ffmpeg
  stress-ng
  python3-xlsxwriter
)

# One query for all of them (a later start spends no time here).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
missing=()
for pkg in "${packages[@]}"; do
  if ! grep -qxF "$pkg" <<<"$installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
