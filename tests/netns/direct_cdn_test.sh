#!/usr/bin/env bash
# The direct-CDN path end to end between two network namespaces made here:
#   client  192.168.77.2/24                      (the chosen local address)
#   cdn     192.168.77.1/24  fake DNS-over-HTTPS resolver on :8053
#           203.0.113.10/24  fake CDN host on :8080 (a "public" address, so
#                            the resolver filter keeps it)
# Nothing leaves these namespaces. Exit 77 (skipped) without root.
set -euo pipefail
probe="$1"; fixtures="$2"; download="${3:-}"
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "SKIPPED: the direct-CDN namespace test needs root and ip netns"; exit 77
fi
cli="mirava-cli-$$"; cdn="mirava-cdn-$$"; work="$(mktemp -d)"
cleanup() {
  ip netns pids "$cdn" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$cdn" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! ip netns add "$cli" 2>/dev/null; then
  echo "SKIPPED: cannot create network namespaces here"; exit 77
fi
ip netns add "$cdn"
ip link add "mvc$$" netns "$cli" type veth peer name "mvd$$" netns "$cdn"
ip -n "$cli" link set lo up; ip -n "$cdn" link set lo up
ip -n "$cli" addr add 192.168.77.2/24 dev "mvc$$"
ip -n "$cdn" addr add 192.168.77.1/24 dev "mvd$$"
ip -n "$cdn" addr add 203.0.113.10/24 dev "mvd$$"
ip -n "$cli" link set "mvc$$" up; ip -n "$cdn" link set "mvd$$" up
ip -n "$cli" route add 203.0.113.0/24 dev "mvc$$"

"$fixtures/make_media.sh" "$work/media" >/dev/null
answer='{"Status":0,"Answer":[{"name":"pull.xhscdn.com.","type":5,"data":"edge.example."},{"name":"edge.example.","type":1,"data":"10.9.9.9"},{"name":"edge.example.","type":1,"data":"203.0.113.10"}]}'
cat > "$work/resolver.json" <<JSON
{"routes": {"/resolve": {"body": $(printf '%s' "$answer" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')},
            "/dns-query": {"status": 404, "body": "{}"}}}
JSON
cat > "$work/cdn.json" <<JSON
{"routes": {"/live/": {"dir": "$work/media"}}}
JSON
ip netns exec "$cdn" python3 "$fixtures/http_server.py" "$work/resolver.json" --host 192.168.77.1 --port 8053 \
  --lifetime 120 > "$work/resolver.port" &
ip netns exec "$cdn" python3 "$fixtures/http_server.py" "$work/cdn.json" --host 203.0.113.10 --port 8080 \
  --lifetime 120 > "$work/cdn.port" &
for _ in $(seq 50); do [ -s "$work/resolver.port" ] && [ -s "$work/cdn.port" ] && break; sleep 0.1; done

ip netns exec "$cli" env -u LOCALAPPDATA HOME="$work" "$probe" http://192.168.77.1:8053 \
  "http://pull.xhscdn.com:8080/live/clip.flv?sign=t" "http://pull.xhscdn.com:8080/live/vod/index.m3u8" \
  "$work/got.flv" | tee "$work/probe.out"

fail=0
grep -q "direct=203.0.113.10 local=192.168.77.2 host=pull.xhscdn.com" "$work/probe.out" || { echo "wrong direct source"; fail=1; }
grep -q "ffmpeg input=http://203.0.113.10:8080/live/vod/index.m3u8" "$work/probe.out" || { echo "wrong ffmpeg input"; fail=1; }
cmp -s "$work/got.flv" "$work/media/clip.flv" || { echo "curl's copy differs from the source"; fail=1; }
ip netns exec "$cli" curl -s http://203.0.113.10:8080/__requests > "$work/requests.json"
python3 - "$work/requests.json" <<'PY' || fail=1
import json, sys
seen = json.load(open(sys.argv[1]))
flv = [r for r in seen if r["path"].startswith("/live/clip.flv")]
hls = [r for r in seen if r["path"].startswith("/live/vod/")]
h = lambda r, n: next((v for k, v in r["headers"] if k.lower() == n.lower()), None)
problems = []
if len(flv) != 1:
    problems.append("expected one FLV request, saw %d" % len(flv))
for r in flv:
    if r["client"] != "192.168.77.2": problems.append("curl not bound to the local address: " + r["client"])
    if h(r, "Host") != "pull.xhscdn.com:8080": problems.append("curl Host: %s" % h(r, "Host"))
    if h(r, "Origin") != "https://www.xiaohongshu.com": problems.append("curl Origin missing")
    if not h(r, "User-Agent", ).startswith("Mozilla/5.0 (iPhone"): problems.append("curl user agent")
if len(hls) < 2:
    problems.append("ffmpeg made %d HLS requests" % len(hls))
for r in hls:
    if h(r, "Host") != "pull.xhscdn.com": problems.append("ffmpeg Host: %s" % h(r, "Host"))
    if h(r, "Referer") != "https://www.xiaohongshu.com/": problems.append("ffmpeg Referer missing")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
PY
# The download worker takes the same path: curl from the resolved address.
if [ -n "$download" ]; then
  mkdir -p "$work/downloads"
  ip netns exec "$cli" env -u LOCALAPPDATA HOME="$work" "$download" http://192.168.77.1:8053 \
    "http://pull.xhscdn.com:8080/live/clip.flv?sign=t" "$work/downloads" | tee "$work/download.out" || fail=1
  grep -q "^log download ffmpeg start input=http://pull.xhscdn.com:8080/live/clip.flv?... output=$work/downloads/room.flv streamKind=" \
    "$work/download.out" || { echo "no download start line"; fail=1; }
  grep -q "^log download curl start input=http://pull.xhscdn.com:8080/live/clip.flv?... output=$work/downloads/room.flv direct=pull.xhscdn.com:203.0.113.10 localaddr=192.168.77.2$" \
    "$work/download.out" || { echo "no curl start line"; fail=1; }
  cmp -s "$work/downloads/room.flv" "$work/media/clip.flv" || { echo "the downloaded file differs from the source"; fail=1; }
  [ -z "$(ls "$work/downloads" | grep -v '^room.flv$')" ] || { echo "files left beside the download"; fail=1; }
fi
if [ "$fail" -ne 0 ]; then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
