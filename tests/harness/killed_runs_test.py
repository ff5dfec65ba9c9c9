"""What a run of mirava-harness leaves when it is killed (kill -9) during a
recording and stream sessions whose source has stalled, what the next start
makes of it, and children that end on their own: against a loopback server
with a live HLS source made by ffmpeg in real time."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import Harness
from download_commands_test import FFMPEG, FIXTURES, ffprobe_duration, task_of, wait_until


def children(pid):
    """The pids of a process's children, zombies included."""
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pass
    return out


def alive(pid):
    """True while the process exists and is not a zombie waiting for its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class KilledRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-killed-")
        media = os.path.join(cls.dir, "m")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), media], check=True, timeout=120)
        live = os.path.join(media, "live")
        os.makedirs(live)
        cls.live_hls = subprocess.Popen(
            FFMPEG + ["-re", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=48000", "-t", "240", "-c:v", "libx264",
                      "-preset", "ultrafast", "-b:v", "1M", "-g", "25", "-c:a", "aac", "-f", "hls",
                      "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments",
                      "-hls_segment_filename", os.path.join(live, "seg%05d.ts"), os.path.join(live, "index.m3u8")])
        path = os.path.join(cls.dir, "script.json")
        with open(path, "w") as f:
            json.dump({"routes": {"/m/": {"dir": media, "headers": [["Cache-Control", "no-cache"]]}}}, f)
        cls.server = subprocess.Popen(
            ["python3", os.path.join(FIXTURES, "http_server.py"), path, "--lifetime", "280"],
            stdout=subprocess.PIPE, text=True)
        cls.base = "http://127.0.0.1:%s" % cls.server.stdout.readline().strip()
        cls.live_url = cls.base + "/m/live/index.m3u8"
        playlist = os.path.join(live, "index.m3u8")
        wait_until(lambda: os.path.exists(playlist) and open(playlist).read().count("#EXTINF") >= 3, 30,
                   "the live HLS source has no segments")

    @classmethod
    def tearDownClass(cls):
        cls.server.send_signal(signal.SIGCONT)
        for p in (cls.live_hls, cls.server):
            p.kill()
            p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # Session folders of this test's runs only.
        self.runtime = tempfile.mkdtemp(prefix="mirava-runtime-")
        self.sessions = os.path.join(self.runtime, "Mirava", "MiravaStreamPlayback")
        self.homes = []

    def tearDown(self):
        self.server.send_signal(signal.SIGCONT)
        for home in self.homes:
            shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def harness(self, home=None):
        if home is None:
            home = tempfile.mkdtemp(prefix="mirava-home-")
            self.homes.append(home)
        h = Harness(home=home, env={"XDG_RUNTIME_DIR": self.runtime}, args=["--media-from-loopback"])
        self.addCleanup(h.close)
        return h

    def session(self, h, url, kind="live"):
        result, prepared = h.call("prepare_stream_playback", {"url": url, "streamKind": kind}, timeout=30)
        self.assertEqual(result, "ok", prepared)
        return prepared["id"]

    def test_a_killed_run_leaves_no_process_and_its_files_are_recovered(self):
        # Another instance keeps a session running throughout: its folder is
        # never taken for an ended run's.
        other = self.harness()
        kept = self.session(other, self.live_url)

        h = self.harness()
        kind, item = h.call("harness_receive", {"url": self.live_url, "title": "killed"})
        kind, snap = h.call("start_download", {"itemId": item["id"]}, timeout=30)
        self.assertEqual(kind, "ok", snap)
        task_id = snap["downloads"][0]["id"]
        ended = [self.session(h, self.live_url) for _ in range(2)]
        h.wait_event("mirava-state", lambda p: task_of(p, task_id)["downloadedSize"] >= 400 * 1024, timeout=40)
        tools = children(h.proc.pid)
        self.assertEqual(len(tools), 3, tools)

        # The source stalls: ffmpeg blocks in a read, where one SIGTERM does not end it.
        self.server.send_signal(signal.SIGSTOP)
        time.sleep(1.5)
        h.proc.kill()
        h.proc.wait()
        end = time.monotonic() + 5
        while any(alive(p) for p in tools) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual([p for p in tools if alive(p)], [])
        self.server.send_signal(signal.SIGCONT)

        again = self.harness(h.home)
        task = task_of(again.call("get_app_state")[1], task_id)
        self.assertEqual((task["status"], task["message"]), ("stopped", "Stopped after restart"))
        self.assertRegex(os.path.basename(task["outputPath"]), r"^partial_直播流_\d{8}_\d{6}_killed\.mp4$")
        self.assertEqual(task["downloadedSize"], os.path.getsize(task["outputPath"]))
        self.assertGreater(ffprobe_duration(task["outputPath"]) or 0, 0.5)
        folder = os.path.dirname(task["outputPath"])
        self.assertEqual(os.listdir(folder), [os.path.basename(task["outputPath"])])
        # The killed run's session folders are gone; the running instance's stays.
        self.assertEqual(sorted(os.listdir(self.sessions)), [kept, kept + ".lock"])
        self.assertFalse(any(os.path.exists(os.path.join(self.sessions, s)) for s in ended))
        line = "stream playback folders of ended runs removed count=2"
        self.assertIn(line, again.wait_log(line))

    def test_an_ended_session_leaves_no_zombie(self):
        h = self.harness()
        # A live-mode session of an on-demand source: ffmpeg ends by itself
        # once it has read the whole clip, and the session stays listed.
        self.session(h, self.base + "/m/vod/index.m3u8")
        end = time.monotonic() + 10
        while children(h.proc.pid) and time.monotonic() < end:
            time.sleep(0.05)
        left = children(h.proc.pid)
        self.assertEqual(left, [], [open("/proc/%d/stat" % p).read() for p in left])


if __name__ == "__main__":
    unittest.main()
