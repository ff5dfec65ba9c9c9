"""The receiver on a private LAN: a phone finds it, fetches its description,
casts a URL, drives playback, subscribes, and sees the byebyes on stop."""
import os
import re
import subprocess
import sys
import time
import unittest
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

DIDL = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        '<item id="1" parentID="0" restricted="1"><dc:title>Phone Clip</dc:title>'
        '<upnp:class>object.item.videoItem</upnp:class>'
        '<res protocolInfo="http-get:*:video/mp4:*">{url}</res></item></DIDL-Lite>')


def header(fields, name):
    for k, v in fields:
        if k.lower() == name.lower():
            return v
    return None


def ssdp_header(text, name):
    for line in text.split("\r\n"):
        k, _, v = line.partition(":")
        if k.strip().upper() == name.upper():
            return v.strip()
    return None


class Receiver(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()
        self.ip = self.cfg["renderer_ip"]
        self.phone = self.cfg["phone_ip"]
        self.h = Harness(prefix=netlan.in_renderer(self.cfg))

    def tearDown(self):
        self.h.call("stop_receiver")
        self.h.close()

    def start(self):
        kind, snap = self.h.call("start_receiver")
        self.assertEqual(kind, "ok", snap)
        self.h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
        return snap

    def log(self):
        with open(self.h.log_path, encoding="utf-8") as f:
            return f.read()

    def test_cast_round_trip(self):
        multicast = netlan.MulticastListener(self.phone)
        notify = netlan.NotifyListener(self.phone)
        try:
            started = time.monotonic()
            self.start()
            kind, snap = self.h.call("get_app_state")
            self.assertEqual(snap["service"], {"isRunning": True, "deviceIp": self.ip, "httpPort": 8199,
                                               "message": "Service Running"})
            udn = snap["settings"]["udn"]

            # Search: one matching target, sent twice about 50 ms apart.
            answers = netlan.msearch(self.phone, "urn:schemas-upnp-org:device:MediaRenderer:1")
            self.assertEqual(len(answers), 2, answers)
            self.assertEqual(answers[0][1].split("\r\n")[0], "HTTP/1.1 200 OK")
            self.assertGreaterEqual(answers[1][0] - answers[0][0], 0.04)
            for _, text in answers:
                self.assertEqual(ssdp_header(text, "ST"), "urn:schemas-upnp-org:device:MediaRenderer:1")
                self.assertEqual(ssdp_header(text, "USN"), udn + "::urn:schemas-upnp-org:device:MediaRenderer:1")
                self.assertEqual(ssdp_header(text, "LOCATION"), f"http://{self.ip}:8199/description.xml")
                self.assertTrue(text.endswith("CONTENT-LENGTH: 0\r\n\r\n"))
            everything = netlan.msearch(self.phone, "ssdp:all", wait=2.0)
            self.assertEqual(len(everything), 18)
            self.assertIn("DLNA SSDP M-SEARCH remote=" + self.phone, self.log())

            # Description.
            status, fields, body = netlan.http(self.ip, 8199, "GET", "/description.xml")
            self.assertEqual(status, 200)
            self.assertEqual(header(fields, "Connection"), "close")
            self.assertIn(f"<friendlyName>{escape(snap['settings']['deviceName'], quote=False)}</friendlyName>",
                          body.decode())
            self.assertIn(f"<UDN>{udn}</UDN>", body.decode())
            # A rebound host name gets no reply at all.
            self.assertIsNone(netlan.http(self.ip, 8199, "GET", "/description.xml",
                                          {"Host": "rebound.example:8199"}, host_header=False))

            # Cast.
            url = f"http://{self.phone}:9/clip.mp4"
            status, reply = netlan.soap(self.ip, 8199, "AVTransport", "SetAVTransportURI",
                                        f"<CurrentURI>{url}</CurrentURI>"
                                        f"<CurrentURIMetaData>{escape(DIDL.format(url=url))}</CurrentURIMetaData>")
            self.assertEqual(status, 200)
            self.assertIn("SetAVTransportURIResponse", reply)
            state = self.h.wait_event("mirava-state", lambda p: p["receivedItems"])
            item = state["receivedItems"][0]
            self.assertEqual((item["url"], item["title"], item["source"]), (url, "Phone Clip", "DLNA"))

            # Playback round trips.
            self.assertEqual(netlan.soap(self.ip, 8199, "AVTransport", "Play", "<Speed>1</Speed>")[0], 200)
            info = netlan.soap(self.ip, 8199, "AVTransport", "GetTransportInfo")[1]
            self.assertEqual(netlan.element(info, "CurrentTransportState"), "PLAYING")
            kind, accepted = self.h.call("report_player_state", {"url": url, "playbackState": "paused",
                                                                 "positionSeconds": 12.3, "durationSeconds": None})
            self.assertEqual((kind, accepted), ("ok", True))
            kind, accepted = self.h.call("report_player_state", {"url": "http://127.0.0.1:1/stream.m3u8",
                                                                 "playbackState": "playing",
                                                                 "positionSeconds": 1, "durationSeconds": 5})
            self.assertEqual((kind, accepted), ("ok", False))
            info = netlan.soap(self.ip, 8199, "AVTransport", "GetTransportInfo")[1]
            self.assertEqual(netlan.element(info, "CurrentTransportState"), "PAUSED_PLAYBACK")
            position = netlan.soap(self.ip, 8199, "AVTransport", "GetPositionInfo")[1]
            self.assertEqual(netlan.element(position, "RelTime"), "00:00:12")
            self.assertEqual(netlan.element(position, "TrackURI"), url)

            # Subscription: the reply, then one NOTIFY to the phone's listener.
            status, fields, _ = netlan.http(self.ip, 8199, "SUBSCRIBE", "/AVTransport/event", {
                "CALLBACK": f"<http://{self.phone}:{notify.port}/gena>", "NT": "upnp:event",
                "TIMEOUT": "Second-300"})
            self.assertEqual(status, 200)
            sid = header(fields, "SID")
            self.assertRegex(sid, r"^uuid:[0-9a-f-]{36}$")
            self.assertEqual(header(fields, "TIMEOUT"), "Second-1800")
            requests = notify.wait(1, timeout=5)
            self.assertEqual(len(requests), 1)
            self.assertTrue(requests[0].startswith("NOTIFY /gena HTTP/1.1\r\n"), requests[0])
            self.assertIn(f"\r\nSID: {sid}\r\n", requests[0])
            self.assertIn("TransportState val=&quot;STOPPED&quot;", requests[0])

            # The alive rounds went out; a stop after them sends the byebyes.
            self.assertTrue(multicast.wait_for("NTS: ssdp:alive", 27, timeout=max(0.5, 5 - (time.monotonic() - started))))
            time.sleep(max(0.0, 4.6 - (time.monotonic() - started)))
            kind, snap = self.h.call("stop_receiver")
            self.assertEqual(snap["service"], {"isRunning": False, "deviceIp": "", "httpPort": None,
                                               "message": "Service Stopped"})
            self.assertTrue(multicast.wait_for("NTS: ssdp:byebye", 9, timeout=3))
            byebyes = multicast.matching("NTS: ssdp:byebye")
            self.assertEqual([ssdp_header(d, "NT") for d in byebyes[:9]][0], "upnp:rootdevice")
            self.assertEqual(ssdp_header(byebyes[8], "NT"), udn)
            self.assertFalse(netlan.port_open(self.ip, 8199))
        finally:
            multicast.close()
            notify.close()

    def test_an_early_stop_sends_no_byebye(self):
        multicast = netlan.MulticastListener(self.phone)
        try:
            self.start()
            self.assertTrue(multicast.wait_for("NTS: ssdp:alive", 9, timeout=2))
            kind, snap = self.h.call("stop_receiver")
            self.assertEqual(snap["service"]["message"], "Service Stopped")
            self.assertFalse(netlan.port_open(self.ip, 8199))
            time.sleep(1.0)
            self.assertEqual(multicast.matching("NTS: ssdp:byebye"), [])
            # The stopped announcer sends nothing more either.
            alive = len(multicast.matching("NTS: ssdp:alive"))
            time.sleep(3.5)
            self.assertEqual(len(multicast.matching("NTS: ssdp:alive")), alive)
        finally:
            multicast.close()

    def test_restart_builds_a_fresh_renderer_and_a_stop_without_receiver_is_quiet(self):
        kind, snap = self.h.call("stop_receiver")
        self.assertEqual(snap["service"]["message"], "Service Stopped")
        self.h.drain(0.3)
        self.assertEqual(self.h.events, [])
        self.start()
        url = f"http://{self.phone}:9/live.m3u8"
        netlan.soap(self.ip, 8199, "AVTransport", "SetAVTransportURI", f"<CurrentURI>{url}</CurrentURI>")
        netlan.soap(self.ip, 8199, "AVTransport", "Play")
        netlan.soap(self.ip, 8199, "RenderingControl", "SetVolume",
                    "<Channel>Master</Channel><DesiredVolume>80</DesiredVolume>")
        kind, snap = self.h.call("restart_receiver")
        self.assertEqual(kind, "ok", snap)
        info = netlan.soap(self.ip, 8199, "AVTransport", "GetTransportInfo")[1]
        self.assertEqual(netlan.element(info, "CurrentTransportState"), "STOPPED")
        volume = netlan.soap(self.ip, 8199, "RenderingControl", "GetVolume", "<Channel>Master</Channel>")[1]
        self.assertEqual(netlan.element(volume, "CurrentVolume"), "50")


MASTER = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=2400000,RESOLUTION=1280x720\nhigh.m3u8\n")
MEDIA = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg0.ts\n#EXT-X-ENDLIST\n"


def playlist_server(phone_ip):
    """Serves an HLS master playlist and its media playlists from the phone."""

    def answer(path):
        body = MASTER if path.startswith("/vod/master.m3u8") else MEDIA
        return 200, {"Content-Type": "application/vnd.apple.mpegurl"}, body.encode()

    return netlan.PhoneHttpServer(phone_ip, answer)


class Probes(unittest.TestCase):
    def test_a_cast_hls_playlist_is_probed_for_kind_and_variants(self):
        cfg = netlan.config()
        playlists = playlist_server(cfg["phone_ip"])
        try:
            with Harness(prefix=netlan.in_renderer(cfg)) as h:
                self.assertEqual(h.call("start_receiver")[0], "ok")
                h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                url = f"http://{cfg['phone_ip']}:{playlists.port}/vod/master.m3u8"
                netlan.soap(cfg["renderer_ip"], 8199, "AVTransport", "SetAVTransportURI",
                            f"<CurrentURI>{url}</CurrentURI>")
                state = h.wait_event("mirava-state", lambda p: p["receivedItems"]
                                     and len(p["receivedItems"][0]["variants"]) == 2)
                item = state["receivedItems"][0]
                self.assertEqual(item["streamKind"], "vod")
                self.assertEqual([v["url"] for v in item["variants"]],
                                 [f"http://{cfg['phone_ip']}:{playlists.port}/vod/low.m3u8",
                                  f"http://{cfg['phone_ip']}:{playlists.port}/vod/high.m3u8"])
                h.call("stop_receiver")
        finally:
            playlists.close()


class LiveCast(unittest.TestCase):
    def test_a_live_flv_cast_with_auto_play_arrives_prepared(self):
        cfg = netlan.config()
        fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
        source = subprocess.Popen([os.path.join(fixtures, "make_media.sh"), "live-flv", "9010", "40", cfg["phone_ip"]],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listening = f":{9010:04X} "
            for _ in range(200):  # without connecting: the source serves one client
                with open("/proc/net/tcp") as f:
                    if any(listening in line and " 0A " in line for line in f):
                        break
                time.sleep(0.05)
            with Harness(prefix=netlan.in_renderer(cfg)) as h:
                self.assertEqual(h.call("set_auto_play", {"enabled": True})[0], "ok")
                self.assertEqual(h.call("start_receiver")[0], "ok")
                h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                # Live by the URL rules ("/live/"), as a phone's live cast is.
                url = f"http://{cfg['phone_ip']}:9010/live/stream.flv"
                netlan.soap(cfg["renderer_ip"], 8199, "AVTransport", "SetAVTransportURI",
                            f"<CurrentURI>{url}</CurrentURI>")
                play = h.wait_event("mirava-play", timeout=30)
                self.assertEqual(play["item"]["url"], url)
                prepared = play["preparedStream"]
                self.assertIsNotNone(prepared, open(h.log_path, encoding="utf-8").read()[-3000:])
                self.assertRegex(prepared["playbackUrl"], r"^http://127\.0\.0\.1:\d+/stream\.m3u8$")
                fetched = subprocess.run(netlan.in_renderer(cfg, "curl", "-sS", "--max-time", "5", prepared["playbackUrl"]),
                                         capture_output=True, text=True, timeout=10)
                self.assertIn("#EXTINF", fetched.stdout, fetched.stderr)
                self.assertEqual(h.call("stop_stream_playback", {"id": prepared["id"]}), ("ok", None))
                with open(h.log_path, encoding="utf-8") as f:
                    self.assertIn("stream playback prewarm ready title=", f.read())
                h.call("stop_receiver")
        finally:
            source.kill()
            source.wait()


class StartFailures(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()

    def test_no_lan_address(self):
        with Harness(prefix=["ip", "netns", "exec", self.cfg["lonely_ns"]]) as h:
            self.assertEqual(h.call("start_receiver"), ("err", "No LAN IPv4 address was found."))
            self.assertEqual(h.call("get_app_state")[1]["service"]["message"], "Service Stopped")
            h.drain(0.3)
            self.assertEqual([e for e in h.events if e["event"] == "mirava-state"], [])
            with open(h.log_path, encoding="utf-8") as f:
                log = f.read()
            self.assertRegex(log, r"DLNA start requested deviceName=\S+ udn=uuid:\S+ interfaces=\n")
            self.assertIn("DLNA start failed no LAN IPv4 address", log)

    def test_busy_http_port_moves_to_the_next(self):
        holder = netlan.Occupier(self.cfg, "tcp", 8199)
        try:
            with Harness(prefix=netlan.in_renderer(self.cfg)) as h:
                kind, snap = h.call("start_receiver")
                self.assertEqual(kind, "ok", snap)
                running = h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                self.assertEqual(running["service"]["httpPort"], 8200)
                with open(h.log_path, encoding="utf-8") as f:
                    log = f.read()
                self.assertIn("DLNA HTTP bind failed port=8199 error=Address already in use (os error 98)", log)
                self.assertIn(f"DLNA HTTP listener ready location=http://{self.cfg['renderer_ip']}:8200/"
                              "description.xml responders=1", log)
                h.call("stop_receiver")
        finally:
            holder.close()

    def test_no_ssdp_socket(self):
        holder = netlan.Occupier(self.cfg, "udp", 1900)
        try:
            with Harness(prefix=netlan.in_renderer(self.cfg)) as h:
                kind, text = h.call("start_receiver")
                self.assertEqual(kind, "err")
                self.assertEqual(text, "No SSDP multicast socket could be opened. Check Windows network permissions, "
                                       "firewall settings, and whether another receiver is using UDP 1900.")
                self.assertEqual(len(text), 143)
                holder.close()
                # The HTTP listener was closed again: the next start gets 8199.
                kind, snap = h.call("start_receiver")
                self.assertEqual(kind, "ok", snap)
                running = h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
                self.assertEqual(running["service"]["httpPort"], 8199)
                with open(h.log_path, encoding="utf-8") as f:
                    log = f.read()
                self.assertIn(f"DLNA SSDP failed interface={self.cfg['renderer_ip']} error=Address already in use",
                              log)
                h.call("stop_receiver")
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
