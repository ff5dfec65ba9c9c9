#!/usr/bin/env bash
# Builds Mirava with AddressSanitizer and UndefinedBehaviorSanitizer (g++)
# into build-asan/ and runs the C++ test suite there, inside a network
# namespace of its own under a virtual display, as scripts/test.sh does.
#
#   scripts/asan-tests.sh                # build, then every CTest test
#   scripts/asan-tests.sh -R upnp        # extra arguments go to ctest
#
# MIRAVA_JOBS (default 2) bounds the build; MIRAVA_TEST_JOBS (default 2) the
# tests. MIRAVA_CMAKE_ARGS is added to the configure step, e.g.
# "-DMIRAVA_BUILD_SHELL=OFF" to leave out the GTK shell and its tests.
# Any sanitizer report ends the test program that made it, so it fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-asan"

if [ "${MIRAVA_IN_TEST_NAMESPACE:-}" != 1 ]; then
  jobs="${MIRAVA_JOBS:-2}"
  if [ -f "$here/frontend/package.json" ] && [[ "${MIRAVA_CMAKE_ARGS:-}" != *MIRAVA_BUILD_SHELL=OFF* ]]; then
    (cd "$here/frontend" && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm run --silent build)
  fi
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" ${MIRAVA_CMAKE_ARGS:-}
  cmake --build "$build" -j "$jobs"

  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
  exec "${ns[@]}" env MIRAVA_IN_TEST_NAMESPACE=1 \
    xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" \
    dbus-run-session -- "$0" "$@"
fi

ip link set lo up
export HOME="$(mktemp -d)"   # no test touches the real user's folders
unset LOCALAPPDATA XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME
# Libraries we do not build (GLib, GTK, WebKit, fontconfig) keep caches for
# the life of the process; leaks are reported only where our code holds them.
export LSAN_OPTIONS="suppressions=$here/scripts/asan-leaks.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# AddressSanitizer keeps freed memory aside (its quarantine, plus 1 MiB a
# thread) to catch uses after free, so a process that allocates and frees
# grows by up to that much: tests that check a flat RSS add this allowance
# to their bound. Their CPU, timing and behaviour checks stay as they are.
quarantine_mb=256
export MIRAVA_RSS_SLACK_KB="${MIRAVA_RSS_SLACK_KB:-$(( (quarantine_mb + 16) * 1024 ))}"
export ASAN_OPTIONS="detect_stack_use_after_return=1:strict_string_checks=1:detect_leaks=1:quarantine_size_mb=$quarantine_mb${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "${MIRAVA_TEST_JOBS:-2}" "$@"
