"""Playlists that name URIs of schemes other than http and https (tcp,
httpproxy, udp, unix, ...) as a segment, a key, an init section or a
variant: no ffmpeg that reads a received item opens a connection of its own
for any of them. A prewarm, a page's stream session and a recording are each
fed every one, and raw listeners on the renderer's loopback (TCP, UDP and a
Unix socket) must see nothing, while a good stream beside them plays.

A playlist fetched over https passes the outbound proxy in a tunnel it does
not read; there ffmpeg's protocol whitelist shuts out every scheme but the
ones ffmpeg reaches the proxy with (tcp, tls, httpproxy, crypto), and the
guard on ffmpeg's connects, which lets it reach the proxy alone, holds for
those."""
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

SPY_PORT = 7777


def bad_uris(unix_path):
    """Every scheme ffmpeg could open a connection of its own with."""
    spy = f"127.0.0.1:{SPY_PORT}"
    return {
        "httpproxy": f"httpproxy://{spy}/x.ts",
        "tcp": f"tcp://{spy}",
        "tcp-short": f"tcp:{spy}",
        "tls": f"tls://{spy}",
        "crypto-httpproxy": f"crypto+httpproxy://{spy}/x.ts",
        "crypto-tcp": f"crypto:tcp://{spy}",
        "udp": f"udp://{spy}",
        "rtp": f"rtp://{spy}",
        "unix": f"unix:{unix_path}",
        "rtmp": f"rtmp://{spy}/app/room",
        "ftp": f"ftp://{spy}/x.ts",
    }


POSITIONS = ("segment", "key", "map", "variant")
# What the whitelist alone shuts out, in a playlist the proxy cannot read.
WHITELIST_ONLY = ("tls", "udp", "rtp", "unix", "rtmp", "ftp")
# What only the guard on ffmpeg's connects shuts out there.
CONNECT_GUARD_ONLY = ("tcp", "httpproxy", "crypto-httpproxy")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


class LoopbackSpy:
    """Raw listeners inside the renderer namespace: TCP and UDP on
    127.0.0.1:SPY_PORT and a Unix socket. Each reports what reached it."""

    CODE = (
        "import socket,sys,threading\n"
        "port=int(sys.argv[1]);path=sys.argv[2]\n"
        "def tcp(s,label):\n"
        "    while True:\n"
        "        c,_=s.accept();c.settimeout(1)\n"
        "        try: data=c.recv(200)\n"
        "        except OSError: data=b''\n"
        "        print('SEEN',label,data[:60],flush=True);c.close()\n"
        "def udp(s):\n"
        "    while True:\n"
        "        data,_=s.recvfrom(2048);print('SEEN udp',data[:20],flush=True)\n"
        "t=socket.socket();t.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "t.bind(('127.0.0.1',port));t.listen(64)\n"
        "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.bind(('127.0.0.1',port))\n"
        "x=socket.socket(socket.AF_UNIX);x.bind(path);x.listen(16)\n"
        "for target,args in ((tcp,(t,'tcp')),(udp,(u,)),(tcp,(x,'unix'))):\n"
        "    threading.Thread(target=target,args=args,daemon=True).start()\n"
        "print('ready',flush=True)\n"
        "sys.stdin.read()\n")

    def __init__(self, cfg, unix_path):
        self.proc = subprocess.Popen(netlan.in_renderer(cfg, sys.executable, "-c", self.CODE, str(SPY_PORT),
                                                        unix_path),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the loopback spy did not start")
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("SEEN"):
                self.seen.append(line.strip())

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        if hasattr(self, "reader"):
            self.reader.join(timeout=10)


def make_segments(folder):
    """Four one-second MPEG-TS segments of a test picture."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x180:rate=25", "-t", "4", "-c:v", "libx264", "-g", "25",
                    "-pix_fmt", "yuv420p", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                    "-hls_segment_filename", os.path.join(folder, "seg%d.ts"),
                    os.path.join(folder, "index.m3u8")], check=True, timeout=60)
    segments = {}
    for name in ("seg0.ts", "seg1.ts", "seg2.ts", "seg3.ts"):
        with open(os.path.join(folder, name), "rb") as f:
            segments[name] = f.read()
    return segments


def media_playlist(base, segments, position=None, uri=None):
    """A playlist of the good segments; one that names `uri` at `position`
    (before them) is on demand, so that ffmpeg begins at its first entry
    rather than at the live edge."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:7", "#EXT-X-TARGETDURATION:1", "#EXT-X-MEDIA-SEQUENCE:0"]
    if position == "key":
        lines.append(f'#EXT-X-KEY:METHOD=AES-128,URI="{uri}"')
    if position == "map":
        lines.append(f'#EXT-X-MAP:URI="{uri}"')
    if position == "segment":
        lines += ["#EXTINF:1.0,", uri]
    for name in sorted(segments):
        lines += ["#EXTINF:1.0,", f"{base}/{name}"]
    if position:
        lines.append("#EXT-X-ENDLIST")
    return ("\n".join(lines) + "\n").encode()


def master_playlist(uri):
    return f"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n{uri}\n".encode()


class PlaylistSchemes(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()
        self.dir = tempfile.mkdtemp(prefix="mirava-schemes-")
        self.segments = make_segments(self.dir)
        self.uris = bad_uris(os.path.join(self.dir, "spy.sock"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def answer_of(self, base):
        uris, segments = self.uris, self.segments

        def answer(path):
            path = path.split("?")[0]
            parts = path.strip("/").split("/")
            if len(parts) == 2 and parts[1] in segments:
                return 200, {"Content-Type": "video/mp2t"}, segments[parts[1]]
            if path == "/live/good/index.m3u8":
                return 200, {}, media_playlist(base, segments)
            if len(parts) == 4 and parts[3] == "index.m3u8" and parts[1] in uris and parts[2] in POSITIONS:
                uri = uris[parts[1]]
                if parts[2] == "variant":
                    return 200, {}, master_playlist(uri)
                return 200, {}, media_playlist(base, segments, parts[2], uri)
            return 404, {}, b""

        return answer

    def phone_server(self):
        server = None

        def answer(path):
            return self.answer_of(f"http://{self.cfg['phone_ip']}:{server.port}/live")(path)

        server = netlan.PhoneHttpServer(self.cfg["phone_ip"], answer)
        return server

    def phone_https_server(self, answer_of):
        """The same answers over https, with the paths' base on it."""
        subprocess.run([os.path.join(FIXTURES, "make_test_ca.sh"), os.path.join(self.dir, "ca")], check=True,
                       timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.dir, "ca", "server.pem"), os.path.join(self.dir, "ca", "server.key"))

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                status, headers, body = answer_of(f"https://{self.server.server_address[0]}:"
                                                  f"{self.server.server_address[1]}/live")(self.path)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                conn, address = super().get_request()
                conn.settimeout(10)
                return context.wrap_socket(conn, server_side=True), address

        server = Server((self.cfg["phone_ip"], 0), Handler)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        return server

    def test_no_ffmpeg_opens_a_connection_a_playlist_names(self):
        ip = self.cfg["renderer_ip"]
        spy = LoopbackSpy(self.cfg, os.path.join(self.dir, "spy.sock"))
        lan = self.phone_server()
        tls = self.phone_https_server(self.answer_of)
        base = f"http://{self.cfg['phone_ip']}:{lan.port}/live"
        bad = [f"{base}/{name}/{position}/index.m3u8" for name in self.uris for position in POSITIONS]
        good = f"{base}/good/index.m3u8"
        seen = {}
        try:
            with Harness(prefix=netlan.in_renderer(self.cfg)) as h:
                # Prewarms: each cast of a live stream with auto play on.
                self.assertEqual(h.call("set_auto_play", {"enabled": True})[0], "ok")
                self.assertEqual(h.call("start_receiver")[0], "ok")
                h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                prepared = {}
                for url in [good] + bad:
                    status, _ = netlan.soap(ip, 8199, "AVTransport", "SetAVTransportURI",
                                            f"<CurrentURI>{url}</CurrentURI>")
                    self.assertEqual(status, 200)
                    play = h.wait_event("mirava-play", lambda p, url=url: p["item"]["url"] == url, timeout=60)
                    prepared[url] = play["preparedStream"]
                    if play["preparedStream"]:
                        h.call("stop_stream_playback", {"id": play["preparedStream"]["id"]})
                self.assertIsNotNone(prepared[good], "the good stream did not get through the proxy")
                time.sleep(0.5)
                seen["prewarm"] = list(spy.seen)
                state = h.wait_event("mirava-state", lambda p: len(p["receivedItems"]) >= len(bad) + 1)
                items = {i["url"]: i for i in state["receivedItems"]}

                # Page sessions.
                for url in [good] + bad:
                    kind, reply = h.call("prepare_stream_playback", {"url": url, "streamKind": "live"},
                                         timeout=60)
                    if url == good:
                        self.assertEqual(kind, "ok", reply)
                    if kind == "ok":
                        h.call("stop_stream_playback", {"id": reply["id"]})

                # Page sessions of playlists the proxy only tunnels.
                https_base = "https://%s:%d/live" % tls.server_address
                for url in [f"{https_base}/good/index.m3u8"] + [
                        f"{https_base}/{name}/{position}/index.m3u8" for name in WHITELIST_ONLY for position in POSITIONS]:
                    kind, reply = h.call("prepare_stream_playback", {"url": url, "streamKind": "live"},
                                         timeout=60)
                    if url.endswith("/good/index.m3u8"):
                        self.assertEqual(kind, "ok", reply)
                    if kind == "ok":
                        h.call("stop_stream_playback", {"id": reply["id"]})

                time.sleep(0.5)
                seen["page session"] = spy.seen[len(seen["prewarm"]):]

                # Page sessions of tunnelled playlists whose entries the
                # whitelist lets through, a good stream after them.
                for url in [f"{https_base}/{name}/{position}/index.m3u8" for name in CONNECT_GUARD_ONLY
                            for position in POSITIONS] + [f"{https_base}/good/index.m3u8"]:
                    kind, reply = h.call("prepare_stream_playback", {"url": url, "streamKind": "live"},
                                         timeout=60)
                    if url.endswith("/good/index.m3u8"):
                        self.assertEqual(kind, "ok", reply)
                    if kind == "ok":
                        h.call("stop_stream_playback", {"id": reply["id"]})
                time.sleep(0.5)
                done = len(seen["prewarm"]) + len(seen["page session"])
                seen["https tunnel"] = spy.seen[done:]

                # Recordings.
                for url in bad:
                    kind, snap = h.call("start_download", {"itemId": items[url]["id"]}, timeout=30)
                    self.assertEqual(kind, "ok", snap)
                    task = snap["downloads"][0]["id"]
                    h.wait_event("mirava-state", lambda p, task=task: any(
                        t["id"] == task and t["status"] in ("completed", "failed", "stopped")
                        for t in p["downloads"]), timeout=60)
                time.sleep(0.5)
                seen["recording"] = spy.seen[done + len(seen["https tunnel"]):]
                h.call("stop_receiver")
        finally:
            spy.close()
            lan.close()
            tls.shutdown()
            tls.server_close()
        self.assertEqual({phase: len(lines) for phase, lines in seen.items()},
                         {"prewarm": 0, "page session": 0, "https tunnel": 0, "recording": 0}, seen)


if __name__ == "__main__":
    unittest.main()
