"""A cast, then a download, on a private LAN: the phone serves an HLS VOD
and a live FLV stream and casts them; the user downloads the VOD (saved,
with a thumbnail) and records the live stream (stopped with keep, a
playable partial file)."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
DIDL = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        '<item id="1" parentID="0" restricted="1"><dc:title>{title}</dc:title>'
        '<upnp:class>object.item.videoItem</upnp:class>'
        '<res protocolInfo="http-get:*:video/mp4:*">{url}</res></item></DIDL-Lite>')


def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", path],
                         capture_output=True, text=True, timeout=30)
    duration = json.loads(out.stdout or "{}").get("format", {}).get("duration") if out.returncode == 0 else None
    return float(duration) if duration not in (None, "N/A") else None


def task_of(payload, task_id):
    return next((t for t in payload["downloads"] if t["id"] == task_id), None)


class CastThenDownload(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()
        self.ip, self.phone = self.cfg["renderer_ip"], self.cfg["phone_ip"]
        self.dir = tempfile.mkdtemp(prefix="mirava-phone-")
        media = os.path.join(self.dir, "m")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), media], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump({"routes": {"/m/": {"dir": media}}}, f)
        self.server = subprocess.Popen(["python3", os.path.join(FIXTURES, "http_server.py"),
                                        os.path.join(self.dir, "script.json"), "--host", self.phone,
                                        "--lifetime", "200"], stdout=subprocess.PIPE, text=True)
        self.port = int(self.server.stdout.readline())
        self.live = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                      "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "60",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M", "-g", "25",
                                      "-f", "flv", "-listen", "1", f"http://{self.phone}:8765/live.flv"])
        self.h = Harness(prefix=netlan.in_renderer(self.cfg))
        kind, snap = self.h.call("start_receiver")
        self.assertEqual(kind, "ok", snap)

    def tearDown(self):
        self.h.call("stop_receiver")
        self.h.close()
        for p in (self.server, self.live):
            p.kill()
            p.wait()
        subprocess.run(["rm", "-rf", self.dir])

    def cast(self, url, title):
        status, _ = netlan.soap(self.ip, 8199, "AVTransport", "SetAVTransportURI",
                                f"<CurrentURI>{escape(url)}</CurrentURI>"
                                f"<CurrentURIMetaData>{escape(DIDL.format(url=escape(url), title=title))}"
                                "</CurrentURIMetaData>")
        self.assertEqual(status, 200)
        state = self.h.wait_event("mirava-state", lambda p: any(i["url"] == url for i in p["receivedItems"]))
        return next(i for i in state["receivedItems"] if i["url"] == url)

    def download(self, item):
        kind, snap = self.h.call("start_download", {"itemId": item["id"]}, timeout=30)
        self.assertEqual(kind, "ok", snap)
        return snap["downloads"][0]["id"]

    def wait_task(self, task_id, predicate, timeout=40):
        return task_of(self.h.wait_event("mirava-state", lambda p: (t := task_of(p, task_id)) is not None
                                         and predicate(t), timeout=timeout), task_id)

    def test_vod_saved_with_a_thumbnail_and_live_recording_kept(self):
        vod = self.cast(f"http://{self.phone}:{self.port}/m/vod/index.m3u8", "Phone Show")
        vod_id = self.download(vod)
        saved = self.wait_task(vod_id, lambda t: t["status"] in ("completed", "failed"))
        self.assertEqual((saved["status"], saved["message"]), ("completed", "Saved"), saved)
        self.assertRegex(os.path.basename(saved["outputPath"]), r"^视频_\d{8}_\d{6}_Phone_Show\.mp4$")
        self.assertAlmostEqual(ffprobe_duration(saved["outputPath"]), 4.0, delta=0.5)
        kind, jpeg = self.h.call("download_thumbnail", {"id": vod_id}, timeout=30)
        self.assertEqual((kind, jpeg[:2]), ("ok", [0xFF, 0xD8]))

        live = self.cast(f"http://{self.phone}:8765/live/room.flv", "Phone Live")  # any path reaches it
        live_id = self.download(live)
        self.wait_task(live_id, lambda t: t["downloadedSize"] >= 200 * 1024)
        self.h.call("stop_download", {"id": live_id})
        kept = self.wait_task(live_id, lambda t: t["status"] == "stopped", timeout=20)
        self.assertRegex(os.path.basename(kept["outputPath"]), r"^partial_直播流_\d{8}_\d{6}_Phone_Live\.flv$")
        self.assertEqual(kept["downloadedSize"], os.path.getsize(kept["outputPath"]))
        self.assertGreater(ffprobe_duration(kept["outputPath"]) or 0, 1.0)


if __name__ == "__main__":
    unittest.main()
