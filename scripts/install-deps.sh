#!/usr/bin/env bash
# Installs every Debian and npm package Mirava needs to build, run and test.
# Idempotent: running it again changes nothing once everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache mold git
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libre2-dev libfmt-dev
  libbrotli-dev libgtest-dev libgmock-dev libexpat1-dev libidn2-dev
  # shell and media playback in the web view
  libgtk-4-dev libwebkitgtk-6.0-dev libepoxy-dev gstreamer1.0-libav gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-good
  # media tools used at run time
  ffmpeg curl
  # page tests (Node.js and npm are added below when the machine has none)
  chromium
  # desktop session for tests, screenshots, namespaces, peers
  xvfb xauth dbus dbus-x11 xdotool imagemagick iproute2 gssdp-tools wrk gmediarender
  x11-utils libglib2.0-dev-bin
  # a real SSDP control point for the receiver's interop test
  python3-gi gir1.2-gssdp-1.6
  python3
)

missing=()
# A machine may already carry a newer Node.js whose package conflicts with Debian's npm.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update
  sudo_if_needed apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/frontend/package.json" ]; then
  (cd "$here/frontend" && { [ -d node_modules ] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi
# The npm control points of the receiver's interop test.
(cd "$here/tests/interop" && { [ -d node_modules ] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
