"""The playback commands through the harness, as the player page uses them:
a loopback HLS VOD and local files become loopback sessions that ffprobe
(and hls.js in Chromium) play, and a stop leaves no folder, port or
process behind."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Harness

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
FRONTEND = os.path.join(HERE, "..", "..", "frontend")


def port_open(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            with open(f"/proc/{entry}/comm") as f:
                found.append(f.read().strip())
    return found


def ffprobe_duration(url):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", url],
                         capture_output=True, text=True, timeout=30)
    return out.returncode, out.stdout.strip()


def wait_until(check, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


class PlaybackCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-media-")
        cls.media = os.path.join(cls.dir, "m")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), cls.media], check=True, timeout=120)
        path = os.path.join(cls.dir, "script.json")
        with open(path, "w") as f:
            json.dump({"routes": {"/m/": {"dir": cls.media}, "/forbidden/live.m3u8": {"status": 403, "body": "no"}}},
                      f)
        cls.server = subprocess.Popen(
            ["python3", os.path.join(FIXTURES, "http_server.py"), path, "--lifetime", "250"],
            stdout=subprocess.PIPE, text=True)
        cls.base = "http://127.0.0.1:%s" % cls.server.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="mirava-run-")
        os.chmod(self.runtime_dir, 0o700)
        self.sessions = os.path.join(self.runtime_dir, "Mirava", "MiravaStreamPlayback")
        self.h = Harness(env={"XDG_RUNTIME_DIR": self.runtime_dir}, args=["--media-from-loopback"])

    def tearDown(self):
        self.h.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    def nothing_left(self, port=None):
        if port is not None:
            self.assertTrue(wait_until(lambda: not port_open(port)), "the port still accepts")
        self.assertTrue(wait_until(lambda: not os.path.exists(self.sessions) or not os.listdir(self.sessions)),
                        os.listdir(self.sessions) if os.path.exists(self.sessions) else "")
        self.assertTrue(wait_until(lambda: "ffmpeg" not in children_of(self.h.proc.pid)),
                        children_of(self.h.proc.pid))

    def test_hls_vod_plays_and_stops_without_leftovers(self):
        kind, reply = self.h.call("prepare_stream_playback", {"url": self.base + "/m/vod/index.m3u8",
                                                              "streamKind": None}, timeout=30)
        self.assertEqual(kind, "ok", reply)
        self.assertEqual(list(reply), ["id", "playbackUrl"])
        self.assertRegex(reply["id"], r"^[0-9a-f]{32}$")
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/stream\.m3u8", reply["playbackUrl"])
        self.assertTrue(match, reply)
        port = int(match.group(1))
        folder = os.path.join(self.sessions, reply["id"])
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        code, duration = ffprobe_duration(reply["playbackUrl"])
        self.assertEqual(code, 0)
        self.assertAlmostEqual(float(duration), 4.0, delta=1.0)

        if shutil.which("node") and os.path.isdir(os.path.join(FRONTEND, "node_modules", "hls.js")):
            browser = subprocess.run(["node", os.path.join(HERE, "hls_browser.mjs"), reply["playbackUrl"], FRONTEND],
                                     capture_output=True, text=True, timeout=90)
            self.assertEqual(browser.stdout.strip(), "playing", browser.stderr[-2000:])

        self.assertEqual(self.h.call("stop_stream_playback", {"id": reply["id"]}), ("ok", None))
        self.assertFalse(os.path.exists(folder))
        self.nothing_left(port)
        # A second stop, and a stop of an id never issued, change nothing.
        self.assertEqual(self.h.call("stop_flv_playback", {"id": reply["id"]}), ("ok", None))
        self.assertEqual(self.h.call("stop_stream_playback", {"id": "nope"}), ("ok", None))

    def test_flv_file_through_the_second_name(self):
        url = "file://" + os.path.join(self.media, "clip.flv")
        kind, reply = self.h.call("prepare_flv_playback", {"url": url}, timeout=30)
        self.assertEqual(kind, "ok", reply)
        self.assertEqual(ffprobe_duration(reply["playbackUrl"])[0], 0)
        self.assertEqual(self.h.call("stop_flv_playback", {"id": reply["id"]}), ("ok", None))
        self.nothing_left()

    def test_failures_give_the_texts_and_leave_nothing(self):
        cases = [
            ({"url": self.base + "/m/clip.mp4"}, "This media URL is not a supported stream source."),
            ({"url": "file:///x/%FF.m3u8"}, "The file URL is not valid UTF-8."),
            ({"url": "http://127.0.0.1:1/gone.m3u8", "streamKind": "live"},
             "Stream playback pipeline exited before playback was ready: exit code: 1"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.h.call("prepare_stream_playback", args, timeout=30), ("err", text))
                self.nothing_left()
        kind, text = self.h.call("prepare_stream_playback", {"url": self.base + "/m/vod/index.m3u8", "streamKind": 3})
        self.assertEqual(kind, "err")
        self.assertIn("streamKind", text)

    def test_a_source_that_leads_to_this_computer_says_so(self):
        # Without the loopback switch the outbound proxy refuses the
        # fixture's 127.0.0.1, by http and by an https tunnel; a refusal of
        # the server's own keeps the exit text.
        with Harness(env={"XDG_RUNTIME_DIR": self.runtime_dir}) as h:
            for url in (self.base + "/m/vod/index.m3u8", "https://127.0.0.1:1/live/index.m3u8"):
                with self.subTest(url=url):
                    self.assertEqual(h.call("prepare_stream_playback", {"url": url, "streamKind": "live"},
                                            timeout=30), ("err", "This media URL leads to this computer."))
        self.assertEqual(self.h.call("prepare_stream_playback", {"url": self.base + "/forbidden/live.m3u8",
                                                                 "streamKind": "live"}, timeout=30),
                         ("err", "Stream playback pipeline exited before playback was ready: exit code: 1"))
        self.nothing_left()

    def test_missing_ffmpeg(self):
        with Harness(env={"XDG_RUNTIME_DIR": self.runtime_dir, "PATH": "/nonexistent"}) as h:
            self.assertEqual(h.call("prepare_stream_playback", {"url": self.base + "/m/vod/index.m3u8"}),
                             ("err", "ffmpeg was not found in the app bundle."))
        self.assertFalse(os.path.exists(self.sessions) and os.listdir(self.sessions))

    def test_local_file_and_remote_sessions(self):
        clip = os.path.join(self.media, "clip.mp4")
        kind, local = self.h.call("prepare_local_media_playback", {"url": "file://" + clip})
        self.assertEqual(kind, "ok", local)
        self.assertRegex(local["playbackUrl"], r"^http://127\.0\.0\.1:\d+/media/%s/clip\.mp4$" % local["id"])
        kind, remote = self.h.call("prepare_local_media_playback", {"url": self.base + "/m/clip.mp4?sig=1"})
        self.assertEqual(kind, "ok", remote)
        self.assertRegex(remote["playbackUrl"], r"^http://127\.0\.0\.1:\d+/remote/%s/clip\.mp4$" % remote["id"])
        for session in (local, remote):
            code, duration = ffprobe_duration(session["playbackUrl"])
            self.assertEqual(code, 0)
            self.assertAlmostEqual(float(duration), 4.0, delta=0.5)
        ports = [int(re.search(r":(\d+)/", s["playbackUrl"]).group(1)) for s in (local, remote)]
        for session in (local, remote):
            self.assertEqual(self.h.call("stop_local_media_playback", {"id": session["id"]}), ("ok", None))
        for port in ports:
            self.assertTrue(wait_until(lambda: not port_open(port)))
        self.assertEqual(self.h.call("stop_local_media_playback", {"id": local["id"]}), ("ok", None))
        self.assertEqual(self.h.call("prepare_local_media_playback", {"url": "file://" + self.media}),
                         ("err", "The selected download is not a playable file."))


if __name__ == "__main__":
    unittest.main()
