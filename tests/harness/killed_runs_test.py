"""What a run of mirava-harness leaves when it is killed (kill -9) during a
recording and stream sessions whose source has stalled, or during on-demand
MP4 downloads, what the next start makes of it, and children that end on
their own: against loopback servers with a live HLS source made by ffmpeg in
real time and an MP4 served slowly."""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Harness
from download_commands_test import FFMPEG, FIXTURES, ffprobe_duration, task_of, wait_until

CLIP_SECONDS = 24
CLIP_FRAMES = CLIP_SECONDS * 25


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


def decoded_frames(path):
    """The video frames ffmpeg decodes from the file (0 when it cannot open it)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
    found = re.search(r"^(\d+)", out.stdout.strip())
    return int(found.group(1)) if out.returncode == 0 and found else 0


class SlowMp4(http.server.BaseHTTPRequestHandler):
    """One MP4 at about 320 KB/s on /slow.mp4, and at once on /fast.mp4."""
    protocol_version = "HTTP/1.1"
    clip = b""

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path not in ("/slow.mp4", "/fast.mp4"):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(len(self.clip)))
        self.send_header("Connection", "close")
        self.end_headers()
        piece = 16 * 1024 if path == "/slow.mp4" else len(self.clip)
        try:
            for at in range(0, len(self.clip), piece):
                self.wfile.write(self.clip[at:at + piece])
                self.wfile.flush()
                if path == "/slow.mp4":
                    time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


class KilledDownloads(unittest.TestCase):
    """On-demand MP4 downloads of a run killed with kill -9."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-killed-dl-")
        clip = os.path.join(cls.dir, "clip.mp4")
        subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi",
                                 "-i", "sine=frequency=440:sample_rate=48000", "-t", str(CLIP_SECONDS),
                                 "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "600k", "-g", "25",
                                 "-c:a", "aac", "-movflags", "+faststart", clip], check=True, timeout=120)
        with open(clip, "rb") as f:
            SlowMp4.clip = f.read()
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowMp4)
        cls.server.daemon_threads = True
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def harness(self, home):
        h = Harness(home=home, args=["--media-from-loopback"])
        self.addCleanup(h.close)
        return h

    def start_download(self, h, path, title):
        kind, item = h.call("harness_receive", {"url": self.base + path, "title": title})
        self.assertEqual(kind, "ok", item)
        kind, snap = h.call("start_download", {"itemId": item["id"]}, timeout=30)
        self.assertEqual(kind, "ok", snap)
        return snap["downloads"][0]["id"]

    def test_a_download_killed_at_any_moment_keeps_a_partial_that_plays(self):
        self.assertGreater(len(SlowMp4.clip), 1500 * 1024)
        for written in (150 * 1024, 500 * 1024, 1000 * 1024):
            with self.subTest(written=written):
                home = tempfile.mkdtemp(prefix="mirava-home-")
                self.addCleanup(shutil.rmtree, home, True)
                h = self.harness(home)
                task_id = self.start_download(h, "/slow.mp4", "cut")
                h.wait_event("mirava-state", lambda p: task_of(p, task_id)["downloadedSize"] >= written, timeout=60)
                tools = children(h.proc.pid)
                h.proc.kill()
                h.proc.wait()
                end = time.monotonic() + 5
                while any(alive(p) for p in tools) and time.monotonic() < end:
                    time.sleep(0.05)
                self.assertEqual([p for p in tools if alive(p)], [])

                again = self.harness(home)
                task = task_of(again.call("get_app_state")[1], task_id)
                self.assertEqual((task["status"], task["message"]), ("stopped", "Stopped after restart"))
                self.assertRegex(os.path.basename(task["outputPath"]), r"^partial_视频_\d{8}_\d{6}_cut\.mp4$")
                self.assertEqual(task["downloadedSize"], os.path.getsize(task["outputPath"]))
                # It plays: at least the frames of the first whole second.
                frames = decoded_frames(task["outputPath"])
                self.assertGreaterEqual(frames, 25, task)
                self.assertLess(frames, CLIP_FRAMES, task)

    def test_a_download_its_tool_finished_before_the_kill_is_listed_saved(self):
        home = tempfile.mkdtemp(prefix="mirava-home-")
        self.addCleanup(shutil.rmtree, home, True)
        h = self.harness(home)
        task_id = self.start_download(h, "/fast.mp4", "whole")
        payload = h.wait_event("mirava-state", lambda p: task_of(p, task_id)["status"] in ("completed", "failed"),
                               timeout=60)
        done = task_of(payload, task_id)
        self.assertEqual((done["status"], done["message"]), ("completed", "Saved"), done)
        output = done["outputPath"]
        self.assertRegex(os.path.basename(output), r"^视频_\d{8}_\d{6}_whole\.mp4$")
        # The finished download plays from start to end.
        self.assertAlmostEqual(ffprobe_duration(output), CLIP_SECONDS, delta=0.5)
        self.assertEqual(decoded_frames(output), CLIP_FRAMES)
        h.close()

        # What a kill between ffmpeg's end and the move to the output's name
        # leaves: the task still downloading and the finished temporary file.
        saved = os.path.join(h.data_dir, "downloads.json")
        with open(saved) as f:
            tasks = json.load(f)
        tasks[0].update(status="downloading", message="Downloading", progress=0.0)
        with open(saved, "w") as f:
            json.dump(tasks, f)
        temp = os.path.join(os.path.dirname(output), "temp_%s_%s" % ("0123456789abcdef" * 2, os.path.basename(output)))
        os.rename(output, temp)

        again = self.harness(home)
        task = task_of(again.call("get_app_state")[1], task_id)
        self.assertEqual((task["status"], task["message"], task["progress"]), ("completed", "Saved", 1.0), task)
        self.assertEqual(task["outputPath"], output)
        self.assertEqual(os.listdir(os.path.dirname(output)), [os.path.basename(output)])
        self.assertEqual(task["downloadedSize"], os.path.getsize(output))
        self.assertEqual(decoded_frames(output), CLIP_FRAMES)


if __name__ == "__main__":
    unittest.main()
