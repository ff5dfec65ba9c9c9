"""A phone casts URLs that name the renderer's own loopback services, or LAN
URLs that lead there: the items are kept, and nothing reaches the PC's
loopback (no probe, playlist fetch, variant fetch or stream prewarm).

ffmpeg, which follows redirects and playlist entries by itself, and the
player's remote relay are held to the same rule: a spy on the renderer's
127.0.0.1 (and on its own LAN address, which counts as the PC too) sees no
connection from them, whether a redirect, a playlist entry, an https
CONNECT or a name that resolves there leads to it."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

SPY_PORT = 7777


class LoopbackSpy:
    """A server on 127.0.0.1 and ::1 (and any further addresses given)
    inside the renderer namespace that answers everything with an HLS
    master playlist and reports each request line it gets."""

    CODE = (
        "import socket,sys,threading\n"
        "port=int(sys.argv[1])\n"
        "body=('#EXTM3U\\n#EXT-X-STREAM-INF:BANDWIDTH=1\\nhttp://127.0.0.1:%d/v.m3u8\\n'%port).encode()\n"
        "def listen(family,host):\n"
        "    s=socket.socket(family,socket.SOCK_STREAM)\n"
        "    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "    s.bind((host,port));s.listen(16)\n"
        "    return s\n"
        "def serve(s):\n"
        "    while True:\n"
        "        c,_=s.accept();c.settimeout(2)\n"
        "        try:\n"
        "            line=c.recv(4096).split(b'\\r\\n')[0].decode('latin-1')\n"
        "            print('REQUEST',line,flush=True)\n"
        "            c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: application/vnd.apple.mpegurl\\r\\n'\n"
        "                      b'Content-Length: %d\\r\\nConnection: close\\r\\n\\r\\n'%len(body)+body)\n"
        "        except OSError:\n"
        "            pass\n"
        "        c.close()\n"
        "for s in [listen(socket.AF_INET6,'::1'),listen(socket.AF_INET,'127.0.0.1')]+[listen(socket.AF_INET,h) for h in sys.argv[2:]]:\n"
        "    threading.Thread(target=serve,args=(s,),daemon=True).start()\n"
        "print('ready',flush=True)\n"
        "sys.stdin.read()\n")

    def __init__(self, cfg, extra_hosts=()):
        self.proc = subprocess.Popen(netlan.in_renderer(cfg, sys.executable, "-c", self.CODE,
                                                        str(SPY_PORT), *extra_hosts),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the loopback spy did not start")

    def close(self):
        """The request lines it saw."""
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate(timeout=10)
        return [line for line in out.splitlines() if line.startswith("REQUEST")]


def lan_server(phone_ip):
    """The phone's server: a redirect to the renderer's loopback, and a
    master playlist whose first variant lives there."""

    def answer(path):
        if path.startswith("/redirect"):
            return 302, {"Location": f"http://127.1:{SPY_PORT}/redirected.m3u8"}, b""
        body = f"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nhttp://[::1]:{SPY_PORT}/low.m3u8\n".encode()
        return 200, {"Content-Type": "application/vnd.apple.mpegurl"}, body

    return netlan.PhoneHttpServer(phone_ip, answer)


class LocalHostCasts(unittest.TestCase):
    def test_casts_naming_the_renderers_loopback_fetch_nothing_there(self):
        cfg = netlan.config()
        ip = cfg["renderer_ip"]
        spy = LoopbackSpy(cfg)
        lan = lan_server(cfg["phone_ip"])
        spied, log = [], ""
        try:
            with Harness(prefix=netlan.in_renderer(cfg)) as h:
                self.assertEqual(h.call("set_auto_play", {"enabled": True})[0], "ok")
                self.assertEqual(h.call("start_receiver")[0], "ok")
                h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                local = [f"http://127.0.0.1:{SPY_PORT}/x.mp4",
                         f"http://127.0.0.1:{SPY_PORT}/vod/index.m3u8",
                         f"http://localhost:{SPY_PORT}/a.mp4",
                         f"http://2130706433:{SPY_PORT}/b.mp4",
                         f"http://[::1]:{SPY_PORT}/c.mp4",
                         f"http://[::ffff:127.0.0.1]:{SPY_PORT}/d.mp4",
                         f"http://127.0.0.1:{SPY_PORT}/live/stream.flv"]
                lan_urls = [f"http://{cfg['phone_ip']}:{lan.port}/redirect/e.mp4",
                            f"http://{cfg['phone_ip']}:{lan.port}/vod/master.m3u8"]
                for url in local + lan_urls:
                    status, _ = netlan.soap(ip, 8199, "AVTransport", "SetAVTransportURI",
                                            f"<CurrentURI>{url}</CurrentURI>")
                    self.assertEqual(status, 200)
                    time.sleep(0.1)
                # Every item is kept; the live one is handed on unprepared.
                state = h.wait_event("mirava-state", lambda p: len(p["receivedItems"]) == len(local) + len(lan_urls))
                self.assertEqual(sorted(i["url"] for i in state["receivedItems"]), sorted(local + lan_urls))
                live = h.wait_event("mirava-play", lambda p: p["item"]["url"].endswith("/live/stream.flv"))
                self.assertIsNone(live["preparedStream"])
                # The LAN URLs were probed; wait until their probes are over.
                for _ in range(100):
                    if any(p.startswith("/redirect") for p in lan.seen) and "/vod/master.m3u8" in lan.seen:
                        break
                    time.sleep(0.05)
                self.assertIn("/vod/master.m3u8", lan.seen)
                h.drain(1.5)
                with open(h.log_path, encoding="utf-8") as f:
                    log = f.read()
                h.call("stop_receiver")
        finally:
            spied = spy.close()
            lan.close()
        self.assertEqual(spied[:5], [], f"{len(spied)} requests reached the renderer's loopback")
        self.assertTrue(f"DLNA media names a local host, not fetched url=http://127.0.0.1:{SPY_PORT}/x.mp4" in log)


REBIND_NAME = "rebind.mirava.test"


def make_hls(folder):
    """Four one-second MPEG-TS segments of a test picture."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x180:rate=25", "-t", "4", "-c:v", "libx264", "-g", "25",
                    "-pix_fmt", "yuv420p", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                    "-hls_segment_filename", os.path.join(folder, "seg%d.ts"),
                    os.path.join(folder, "index.m3u8")], check=True, timeout=60)
    segments = {}
    for name in os.listdir(folder):
        if name.endswith(".ts"):
            with open(os.path.join(folder, name), "rb") as f:
                segments[name] = f.read()
    return segments


def live_playlist(entries):
    """A live media playlist (no end marker) listing the given URIs."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1", "#EXT-X-MEDIA-SEQUENCE:0"]
    for uri in entries:
        lines += ["#EXTINF:1.0,", uri]
    return ("\n".join(lines) + "\n").encode()


class FfmpegAndRelayLocalHosts(unittest.TestCase):
    """Casts of live streams with auto play on: each one's prewarm starts
    ffmpeg. Every way a phone can steer ffmpeg or the remote relay toward
    the renderer's loopback is tried, beside a good stream that must play."""

    def setUp(self):
        self.cfg = netlan.config()
        self.dir = tempfile.mkdtemp(prefix="mirava-local-hosts-")
        self.segments = make_hls(self.dir)
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {REBIND_NAME}\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def phone_server(self):
        spy = f"127.0.0.1:{SPY_PORT}"
        own = f"{self.cfg['renderer_ip']}:{SPY_PORT}"  # the PC's own LAN address
        segments = self.segments

        def answer(path):
            path = path.split("?")[0]
            if path == "/live/good/index.m3u8":
                return 200, {"Content-Type": "application/vnd.apple.mpegurl"}, live_playlist(sorted(segments))
            if path.startswith("/live/good/"):
                return 200, {"Content-Type": "video/mp2t"}, segments.get(path.rsplit("/", 1)[1], b"")
            if path == "/live/redirect/index.m3u8":
                return 302, {"Location": f"http://{spy}/live/index.m3u8"}, b""
            if path == "/live/redirect/room.flv":
                return 302, {"Location": f"http://{spy}/live/room.flv"}, b""
            if path == "/live/entry/index.m3u8":
                return 200, {}, live_playlist([f"http://{spy}/seg0.ts", f"http://[::1]:{SPY_PORT}/seg1.ts"])
            if path == "/live/tls/index.m3u8":
                return 200, {}, live_playlist([f"https://{spy}/seg0.ts", f"https://{REBIND_NAME}:{SPY_PORT}/s.ts"])
            if path == "/live/own/index.m3u8":
                return 200, {}, live_playlist([f"http://{own}/seg0.ts", f"https://{own}/seg1.ts"])
            if path == "/live/own-redirect/room.flv":
                return 302, {"Location": f"http://{own}/live/room.flv"}, b""
            if path == "/clip/own-redirect.mp4":
                return 302, {"Location": f"http://{own}/clip.mp4"}, b""
            if path == "/live/rebind/index.m3u8":
                return 200, {}, live_playlist([f"http://{REBIND_NAME}:{SPY_PORT}/seg0.ts"])
            if path == "/clip/redirect.mp4":
                return 302, {"Location": f"http://127.1:{SPY_PORT}/clip.mp4"}, b""
            if path == "/clip/good.mp4":
                return 200, {"Content-Type": "video/mp4"}, b"m" * 5000
            return 404, {}, b""

        return netlan.PhoneHttpServer(self.cfg["phone_ip"], answer)

    def renderer_fetch(self, url):
        """The body a client on the renderer's loopback gets, or None when the
        connection closes without a reply."""
        done = subprocess.run(netlan.in_renderer(self.cfg, "curl", "-s", "-m", "20", url),
                              capture_output=True, timeout=40)
        return done.stdout if done.returncode == 0 else None

    def test_no_ffmpeg_and_no_relay_request_reaches_the_renderers_loopback(self):
        ip = self.cfg["renderer_ip"]
        spy = LoopbackSpy(self.cfg, [ip])
        lan = self.phone_server()
        base = f"http://{self.cfg['phone_ip']}:{lan.port}"
        spied = []
        try:
            # The renderer's resolver maps a name of the test's to 127.0.0.1,
            # as a rebinding DNS answer would.
            prefix = netlan.in_renderer(self.cfg, "unshare", "--mount", "sh", "-c",
                                        'mount --bind "$0" /etc/hosts && exec "$@"', self.hosts)
            with Harness(prefix=prefix) as h:
                self.assertEqual(h.call("set_auto_play", {"enabled": True})[0], "ok")
                self.assertEqual(h.call("start_receiver")[0], "ok")
                h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                bad = [base + p for p in ("/live/redirect/index.m3u8", "/live/redirect/room.flv",
                                          "/live/entry/index.m3u8", "/live/tls/index.m3u8",
                                          "/live/rebind/index.m3u8", "/live/own/index.m3u8",
                                          "/live/own-redirect/room.flv")]
                good = base + "/live/good/index.m3u8"
                # Each cast's prewarm ends: ready for the good stream only. One
                # cast at a time, so that no prewarm is left out for the limit
                # of sessions starting at once.
                outcomes = {}
                for url in bad + [good]:
                    status, _ = netlan.soap(ip, 8199, "AVTransport", "SetAVTransportURI",
                                            f"<CurrentURI>{url}</CurrentURI>")
                    self.assertEqual(status, 200)
                    play = h.wait_event("mirava-play", lambda p: p["item"]["url"] == url, timeout=60)
                    outcomes[url] = play["preparedStream"]
                self.assertIsNotNone(outcomes[good], "the good stream did not get through the proxy")
                self.assertTrue(any(p.startswith("/live/good/seg") for p in lan.seen), lan.seen)
                for url in bad:
                    self.assertIsNone(outcomes[url], url)
                ready = self.renderer_fetch(outcomes[good]["playbackUrl"])
                self.assertIn(b"#EXTINF", ready or b"")

                # The remote relay: a URL on the loopback, a redirect there and
                # a name that resolves there get no reply; a LAN clip is relayed.
                relayed = {}
                for url in (f"http://127.0.0.1:{SPY_PORT}/x.mp4", base + "/clip/redirect.mp4",
                            f"http://{REBIND_NAME}:{SPY_PORT}/clip.mp4", f"http://{ip}:{SPY_PORT}/own.mp4",
                            base + "/clip/own-redirect.mp4", base + "/clip/good.mp4"):
                    kind, session = h.call("prepare_local_media_playback", {"url": url})
                    self.assertEqual(kind, "ok", session)
                    relayed[url] = self.renderer_fetch(session["playbackUrl"])
                self.assertEqual(relayed.pop(base + "/clip/good.mp4"), b"m" * 5000)
                self.assertEqual(relayed, dict.fromkeys(relayed, None))
                for stream in outcomes.values():
                    if stream:
                        h.call("stop_stream_playback", {"id": stream["id"]})
                h.call("stop_receiver")
        finally:
            spied = spy.close()
            lan.close()
        self.assertEqual(spied, [], f"{len(spied)} connections reached the renderer's own services")


if __name__ == "__main__":
    unittest.main()
