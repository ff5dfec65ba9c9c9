"""A phone casts URLs that name the renderer's own loopback services, or LAN
URLs that lead there: the items are kept, and nothing reaches the PC's
loopback (no probe, playlist fetch, variant fetch or stream prewarm)."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

SPY_PORT = 7777


class LoopbackSpy:
    """A server on 127.0.0.1 and ::1 inside the renderer namespace that
    answers everything with an HLS master playlist and reports each request
    line it gets."""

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
        "for s in (listen(socket.AF_INET6,'::1'),listen(socket.AF_INET,'127.0.0.1')):\n"
        "    threading.Thread(target=serve,args=(s,),daemon=True).start()\n"
        "print('ready',flush=True)\n"
        "sys.stdin.read()\n")

    def __init__(self, cfg):
        self.proc = subprocess.Popen(netlan.in_renderer(cfg, sys.executable, "-c", self.CODE,
                                                        str(SPY_PORT)),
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


if __name__ == "__main__":
    unittest.main()
