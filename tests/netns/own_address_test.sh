#!/usr/bin/env bash
# Runs own_address_tests in a network and mount namespace made here, where
# this machine has a LAN address besides loopback (on one end of a veth
# pair) and /etc/hosts names it "pc.example". Exit 77 (skipped) without
# root or namespaces.
#   own_address_test.sh TEST_BINARY [gtest arguments]
set -euo pipefail
if [ "${MIRAVA_OWN_ADDRESS_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! unshare --net --mount true 2>/dev/null; then
    echo "SKIPPED: the own-address test needs root and namespaces"; exit 77
  fi
  exec unshare --net --mount env MIRAVA_OWN_ADDRESS_NAMESPACE=1 bash "$0" "$@"
fi
binary="$1"; shift
hosts="$(mktemp)"
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n192.0.2.10 pc.example\n' > "$hosts"
mount --bind "$hosts" /etc/hosts
ip link set lo up
ip link add mvown0 type veth peer name mvown1
ip addr add 192.0.2.10/24 dev mvown0
ip -6 addr add 2001:db8::10/64 dev mvown0 nodad
ip link set mvown1 up
ip link set mvown0 up
"$binary" "$@"
