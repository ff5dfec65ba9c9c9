"""HLS casts from a phone on a private LAN: a playlist URL without a live or
on-demand sign is live by the URL rules alone, so only what its playlist
says may have it prepared as a live stream."""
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

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
HLS = {"Content-Type": "application/vnd.apple.mpegurl"}
MASTER = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=2400000,RESOLUTION=1280x720\nhigh.m3u8\n")


class HlsHandOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="mirava-media-")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), cls.media], check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.segments = sorted(n for n in os.listdir(os.path.join(cls.media, "vod")) if n.endswith(".ts"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.cfg = netlan.config()
        self.master_delay = 0.0
        on_demand = "".join(f"#EXTINF:1.0,\n{name}\n" for name in self.segments)
        vod = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + on_demand + "#EXT-X-ENDLIST\n"
        # The same segments without the end marker: a live window.
        live = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n" + on_demand

        def answer(path):
            name = path.split("?")[0].lstrip("/")
            if name == "master.m3u8":
                time.sleep(self.master_delay)
                return 200, HLS, MASTER.encode()
            if name in ("low.m3u8", "high.m3u8"):
                return 200, HLS, vod.encode()
            if name == "feed.m3u8":
                return 200, HLS, live.encode()
            if name in self.segments:
                with open(os.path.join(self.media, "vod", name), "rb") as f:
                    return 200, {"Content-Type": "video/mp2t"}, f.read()
            return 404, {}, b""

        self.phone = netlan.PhoneHttpServer(self.cfg["phone_ip"], answer)
        self.base = f"http://{self.cfg['phone_ip']}:{self.phone.port}"
        self.h = Harness(prefix=netlan.in_renderer(self.cfg))

    def tearDown(self):
        self.h.call("stop_receiver")
        self.h.close()
        self.phone.close()

    def start(self, auto_play):
        self.assertEqual(self.h.call("set_auto_play", {"enabled": auto_play})[0], "ok")
        self.assertEqual(self.h.call("start_receiver")[0], "ok")
        self.h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])

    def cast(self, url):
        status, _ = netlan.soap(self.cfg["renderer_ip"], 8199, "AVTransport", "SetAVTransportURI",
                                f"<CurrentURI>{url}</CurrentURI>")
        self.assertEqual(status, 200)

    def test_a_vod_master_cast_with_auto_play_plays_from_its_start(self):
        self.start(True)
        self.cast(self.base + "/master.m3u8")
        play = self.h.wait_event("mirava-play", timeout=30)
        # Not a prepared live session: the page plays the on-demand master
        # itself, from its first second, with the variants the probe found.
        self.assertIsNone(play["preparedStream"])
        self.assertEqual(play["item"]["streamKind"], "vod")
        self.assertEqual(len(play["item"]["variants"]), 2)
        self.h.drain(0.3)
        self.assertNotIn("stream playback prewarm start", self.h.read_log())
        self.assertEqual([e["event"] for e in self.h.events].count("mirava-play"), 1)

    def test_a_phones_play_of_a_vod_master_opens_nothing(self):
        self.start(False)
        # The Play comes while the cast's own probe still waits for the
        # playlist: the Play's kind must come from the playlist too.
        self.master_delay = 1.0
        self.cast(self.base + "/master.m3u8")
        status, _ = netlan.soap(self.cfg["renderer_ip"], 8199, "AVTransport", "Play", "<Speed>1</Speed>")
        self.assertEqual(status, 200)
        log = self.h.wait_log("DLNA remote play ignored non-stream", timeout=20)
        self.assertIn("DLNA remote play ignored non-stream", log)
        self.h.drain(0.5)
        self.assertNotIn("mirava-play", [e["event"] for e in self.h.events])
        self.assertNotIn("stream playback prewarm start", self.h.read_log())

    def test_a_live_playlist_is_probed_then_prepared(self):
        self.start(True)
        url = self.base + "/feed.m3u8"
        self.cast(url)
        play = self.h.wait_event("mirava-play", timeout=40)
        self.assertEqual(play["item"]["url"], url)
        self.assertEqual(play["item"]["streamKind"], "live")
        prepared = play["preparedStream"]
        self.assertIsNotNone(prepared, self.h.read_log()[-3000:])
        # The probe's answer reached the windows before the play event: one
        # state event at least lists the item before it (the list's and the
        # probe's may go out as one, when the probe ends within the fold window).
        names = [e["event"] for e in self.h.events]
        listed = [i for i, e in enumerate(self.h.events) if e["event"] == "mirava-state"
                  and any(item["url"] == url for item in e["payload"]["receivedItems"])]
        self.assertTrue(listed, names)
        self.assertLess(listed[0], names.index("mirava-play"), names)
        fetched = subprocess.run(netlan.in_renderer(self.cfg, "curl", "-sS", "--max-time", "5", prepared["playbackUrl"]),
                                 capture_output=True, text=True, timeout=10)
        self.assertIn("#EXTINF", fetched.stdout, fetched.stderr)
        self.assertEqual(self.h.call("stop_stream_playback", {"id": prepared["id"]}), ("ok", None))

    def test_live_casts_that_no_page_claims_keep_at_most_four_sessions(self):
        self.start(True)
        urls = [f"{self.base}/feed.m3u8?cast={n}" for n in range(6)]
        for url in urls:
            self.cast(url)
        plays = []
        end = time.monotonic() + 60
        while len(plays) < len(urls) and time.monotonic() < end:
            plays.append(self.h.wait_event("mirava-play", lambda p: p not in plays, timeout=end - time.monotonic()))
        self.assertEqual(len(plays), len(urls))
        # Past the limit a cast goes out without a prepared stream (its page
        # prepares its own); no announced session is ended to make room.
        prepared = [p for p in plays if p["preparedStream"]]
        self.assertEqual(len(prepared), 4, self.h.read_log()[-3000:])
        self.assertEqual(len(ffmpeg_children(self.h.proc.pid)), 4)
        log = self.h.wait_log("reason=limit")
        self.assertEqual(log.count("stream playback prewarm skipped"), 2, log[-3000:])
        self.assertNotIn("prewarm ended unclaimed", log)
        for play in prepared:  # each announced session still serves its playlist
            fetched = subprocess.run(netlan.in_renderer(self.cfg, "curl", "-sS", "--max-time", "5",
                                                        play["preparedStream"]["playbackUrl"]),
                                     capture_output=True, text=True, timeout=10)
            self.assertIn("#EXTINF", fetched.stdout, fetched.stderr)


def ffmpeg_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid and name == "ffmpeg":
            found.append(int(entry))
    return found


if __name__ == "__main__":
    unittest.main()
