#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback
# interface, up. Chromium fails connections still being set up with
# net::ERR_NETWORK_CHANGED whenever an interface or address of its namespace
# changes, loopback requests included; on a machine where other work brings
# virtual links up and down, a browser suite in the shared namespace loses a
# page load now and then (testing/private_network.h does the same for every
# C++ test process). As root this needs nothing more; otherwise the command
# runs in a user namespace that maps the user to itself. Where neither is
# allowed, the command runs as it is.
set -euo pipefail
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare --map-current-user --keep-caps --net true 2>/dev/null; then
  # The namespace's capabilities serve to bring the loopback up, then go.
  exec unshare --map-current-user --keep-caps --net \
    sh -c 'ip link set lo up && exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"' sh "$@"
fi
echo "private-network: $1 shares the machine's network namespace" >&2
exec "$@"
