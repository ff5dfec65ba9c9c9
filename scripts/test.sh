#!/usr/bin/env bash
# Installs everything, builds, and runs the whole test suite.
#
# The suite runs inside a network namespace of its own (only loopback, plus
# whatever namespaces the tests create), under a virtual X display and a
# private D-Bus session: nothing a test does can reach the machine's LAN.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"

if [ "${MIRAVA_IN_TEST_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
  exec "${ns[@]}" env MIRAVA_IN_TEST_NAMESPACE=1 \
    xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" \
    dbus-run-session -- "$here/scripts/test.sh" "$@"
fi

ip link set lo up
export HOME="$(mktemp -d)"   # no test touches the real user's folders
unset LOCALAPPDATA XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME

status=0
ctest --test-dir "$here/build" --output-on-failure -j "${MIRAVA_TEST_JOBS:-$(nproc)}" "$@" || status=$?
if [ -f "$here/frontend/package.json" ]; then
  (cd "$here/frontend" && npm test --silent) || status=$?
fi
exit $status
