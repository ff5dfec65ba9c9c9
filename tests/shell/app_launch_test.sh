#!/usr/bin/env bash
# Starts the whole program and checks what its user sees first: the window
# "Mirava" at 900 x 560 with its page drawn from the embedded files (a
# screenshot is kept in OUT_DIR/main-window.png), the log's first line, and
# that a second launch exits 0 at once and brings the first window forward;
# and before all that, that a setup that cannot write its files is a fatal
# stop with exit code 101.
#
#   app_launch_test.sh MIRAVA_BINARY OUT_DIR
#
# The program's main page starts the DLNA receiver, which multicasts on every
# interface: it only ever runs here inside a network namespace this script
# creates, with its own X display and D-Bus session.
set -euo pipefail
binary="$1"
out="$2"

if [ "${MIRAVA_LAUNCH_TEST_INNER:-}" != 1 ]; then
  mkdir -p "$out"
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --map-root-user --net); fi
  exec "${ns[@]}" env MIRAVA_LAUNCH_TEST_INNER=1 \
    xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" \
    dbus-run-session -- "$0" "$@"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up
home="$(mktemp -d)"
export HOME="$home"
unset LOCALAPPDATA XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
log="$home/.local/state/Tellowmere/Mirava/MiravaLumexDiagnostics.log"

# A data folder under a plain file cannot be created.
touch "$home/not-a-folder"
status=0
XDG_DATA_HOME="$home/not-a-folder/data" timeout 30 "$binary" >"$out/setup-failure.log" 2>&1 || status=$?
[ "$status" -eq 101 ] || fail "a failed setup exited with $status, not 101: $(cat "$out/setup-failure.log")"
grep -q '^Failed to setup app: ' "$out/setup-failure.log" || fail "no setup failure text: $(cat "$out/setup-failure.log")"
rm -f "$log"

"$binary" >"$out/first.log" 2>&1 &
first=$!
trap 'kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; rm -rf "$home"' EXIT

window=""
for _ in $(seq 1 300); do
  window="$(xdotool search --onlyvisible --name '^Mirava$' 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  kill -0 "$first" 2>/dev/null || fail "the program ended early: $(cat "$out/first.log")"
  sleep 0.2
done
[ -n "$window" ] || fail "no window named Mirava appeared"

geometry="$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')"
[ "$geometry" = "900x560" ] || fail "the window is $geometry, not 900x560"

# The page is drawn once the sidebar and the content (below its cards) have
# their colours and the logo (a dark square with a green dot) stands at the
# sidebar's top left.
shot="$out/main-window.png"
pixel() { convert "$shot" -format "%[pixel:p{$1}]" info: 2>/dev/null; }
drawn=""
for _ in $(seq 1 150); do
  import -window root "$shot"
  if [ "$(pixel 600,450)" = "srgb(26,24,22)" ] && [ "$(pixel 100,300)" = "srgb(33,31,27)" ] &&
     [ "$(pixel 37,44)" != "srgb(33,31,27)" ]; then
    drawn=yes
    break
  fi
  sleep 0.2
done
[ -n "$drawn" ] || fail "the page was not drawn: content $(pixel 600,450), sidebar $(pixel 100,300), logo $(pixel 37,44)"

first_line="$(head -n1 "$log" 2>/dev/null || true)"
[[ "$first_line" =~ ^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\]\ diagnostics\ ready\ file=.*MiravaLumexDiagnostics\.log$ ]] \
  || fail "the log's first line is: $first_line"

# Take the focus away, then launch again (with arguments, which are ignored).
root="$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')"
xdotool windowfocus --sync "$root" 2>/dev/null || xdotool windowfocus "$root"
[ "$(xdotool getwindowfocus 2>/dev/null || true)" != "$window" ] || fail "the focus could not be moved away first"
start=$(date +%s%N)
status=0
timeout 10 "$binary" /some/file.mp4 >"$out/second.log" 2>&1 || status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" -eq 0 ] || fail "the second launch exited with $status: $(cat "$out/second.log")"
[ "$elapsed_ms" -lt 5000 ] || fail "the second launch took ${elapsed_ms} ms"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"

focused=""
for _ in $(seq 1 50); do
  focused="$(xdotool getwindowfocus 2>/dev/null || true)"
  [ "$focused" = "$window" ] && break
  sleep 0.1
done
[ "$focused" = "$window" ] || fail "the main window did not come forward (focus on $focused, window $window)"
[ "$(xdotool search --onlyvisible --name '^Mirava$' | wc -l)" -eq 1 ] || fail "a second window opened"

echo "ok: window $geometry, second launch ${elapsed_ms} ms, screenshot $shot"
