"""Downloads, recordings and thumbnails through mirava-harness, against
loopback servers holding media made by ffmpeg: an HLS VOD, a live FLV
source and a live HLS source."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Harness

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on 127.0.0.1:port (read from /proc, so
    the one-shot FLV source is not spent on a probe)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def wait_until(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise TimeoutError(what)


def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", path],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        return None
    duration = json.loads(out.stdout).get("format", {}).get("duration")
    return float(duration) if duration not in (None, "N/A") else None


def jpeg_width(data):
    """The width in a baseline or progressive JPEG's frame header."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker, length = data[i + 1], (data[i + 2] << 8) | data[i + 3]
        if marker in (0xC0, 0xC1, 0xC2):
            return (data[i + 7] << 8) | data[i + 8]
        i += 2 + length
    return None


def task_of(payload, task_id):
    return next((t for t in payload["downloads"] if t["id"] == task_id), None)


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-dl-media-")
        media = os.path.join(cls.dir, "m")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), media], check=True, timeout=120)
        # A live HLS source: a rolling playlist without an end tag, made in
        # real time (about 1 Mbit/s, so 100 KB come within a few seconds).
        cls.live_dir = os.path.join(media, "live")
        os.makedirs(cls.live_dir)
        cls.live_hls = subprocess.Popen(
            FFMPEG + ["-re", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=48000", "-t", "240", "-c:v", "libx264",
                      "-preset", "ultrafast", "-b:v", "1M", "-g", "25", "-c:a", "aac", "-f", "hls",
                      "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments",
                      "-hls_segment_filename", os.path.join(cls.live_dir, "seg%05d.ts"),
                      os.path.join(cls.live_dir, "index.m3u8")])
        script = {"routes": {
            "/m/": {"dir": media, "headers": [["Cache-Control", "no-cache"]]},
            "/gone/index.m3u8": {"status": 404},
        }}
        path = os.path.join(cls.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        cls.server = subprocess.Popen(
            ["python3", os.path.join(FIXTURES, "http_server.py"), path, "--lifetime", "280"],
            stdout=subprocess.PIPE, text=True)
        cls.base = "http://127.0.0.1:%s" % cls.server.stdout.readline().strip()
        cls.live_url = cls.base + "/m/live/index.m3u8"
        playlist = os.path.join(cls.live_dir, "index.m3u8")
        wait_until(lambda: os.path.exists(playlist) and open(playlist).read().count("#EXTINF") >= 3, 30,
                   "the live HLS source has no segments")

    @classmethod
    def tearDownClass(cls):
        for p in (cls.live_hls, cls.server):
            p.kill()
            p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # A home of our own: it must outlive the harness for the exit test.
        self.home = tempfile.mkdtemp(prefix="mirava-home-")
        self.h = Harness(home=self.home, args=["--media-from-loopback"])
        self.folder = os.path.join(self.home, "Downloads", "Mirava")

    def tearDown(self):
        self.h.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def receive(self, url, title=None):
        kind, item = self.h.call("harness_receive", {"url": url, "title": title})
        self.assertEqual(kind, "ok")
        return item

    def start(self, item):
        kind, snap = self.h.call("start_download", {"itemId": item["id"]}, timeout=30)
        self.assertEqual(kind, "ok", snap)
        return snap["downloads"][0]

    def wait_task(self, task_id, predicate, timeout=30):
        try:
            payload = self.h.wait_event("mirava-state",
                                        lambda p: (t := task_of(p, task_id)) is not None and predicate(t),
                                        timeout=timeout)
        except TimeoutError:
            # Say where the task stopped, and what the core logged, so that a
            # rare failure can be read from the run's output.
            seen = [t for e in self.h.events if e["event"] == "mirava-state" and (t := task_of(e["payload"], task_id))]
            log = open(self.h.log_path, encoding="utf-8").read() if os.path.exists(self.h.log_path) else ""
            self.fail("task %s never matched in %s s; last states %s\nlog tail:\n%s"
                      % (task_id, timeout, [(t["status"], t["message"], t["downloadedSize"]) for t in seen[-4:]],
                         log[-4000:]))
        return task_of(payload, task_id)

    def files(self):
        return sorted(os.listdir(self.folder)) if os.path.isdir(self.folder) else []

    def saved_list(self):
        with open(os.path.join(self.h.data_dir, "downloads.json")) as f:
            return json.load(f)

    def test_hls_vod_download_is_saved_and_previewed(self):
        item = self.receive(self.base + "/m/vod/index.m3u8", "title")
        task = self.start(item)
        self.assertIn(task["status"], ("pending", "downloading"))
        done = self.wait_task(task["id"], lambda t: t["status"] in ("completed", "failed"))
        self.assertEqual((done["status"], done["message"], done["progress"], done["speed"]),
                         ("completed", "Saved", 1.0, ""), done)
        self.assertEqual(done["streamKind"], "vod")
        name = os.path.basename(done["outputPath"])
        self.assertRegex(name, r"^视频_\d{8}_\d{6}_title\.mp4$")
        self.assertEqual(self.files(), [name])
        self.assertEqual(done["downloadedSize"], os.path.getsize(done["outputPath"]))
        self.assertAlmostEqual(ffprobe_duration(done["outputPath"]), 4.0, delta=0.5)
        self.assertEqual(task_of({"downloads": self.saved_list()}, task["id"])["status"], "completed")

        kind, jpeg = self.h.call("download_thumbnail", {"id": task["id"]}, timeout=30)
        self.assertEqual(kind, "ok", jpeg)
        self.assertEqual(jpeg[:2], [0xFF, 0xD8])
        self.assertEqual(jpeg_width(jpeg), 320)
        # With the file gone the picture comes from the URL.
        os.remove(done["outputPath"])
        kind, jpeg = self.h.call("download_thumbnail", {"id": task["id"]}, timeout=30)
        self.assertEqual(kind, "ok", jpeg)
        self.assertEqual((jpeg[:2], jpeg_width(jpeg)), ([0xFF, 0xD8], 320))

        # The task of an earlier run keeps its sender only until stopped.
        kind, snap = self.h.call("stop_download", {"id": task["id"]})
        self.assertEqual(task_of(snap, task["id"])["status"], "completed")  # the stale sender's send went nowhere
        kind, snap = self.h.call("stop_download", {"id": task["id"]})
        self.assertEqual((task_of(snap, task["id"])["status"], task_of(snap, task["id"])["message"]),
                         ("stopped", "Not running"))

    def test_live_flv_recording_stopped_with_keep(self):
        port = free_port()
        source = subprocess.Popen([os.path.join(FIXTURES, "make_media.sh"), "live-flv", str(port), "40"])
        try:
            wait_until(lambda: listening(port), 20, "the live FLV source does not listen")
            # Any path reaches the source; "/live/" marks the URL as live.
            item = self.receive("http://127.0.0.1:%d/live/room.flv" % port, "room")
            task = self.start(item)
            started = time.monotonic()
            big = self.wait_task(task["id"], lambda t: t["downloadedSize"] >= 100 * 1024, timeout=40)
            self.assertEqual((big["status"], big["message"]), ("downloading", "Recording"))
            self.assertRegex(big["speed"], r"^\d+(\.\d)? (B|KB|MB)/s$")
            elapsed = time.monotonic() - started
            ticks = [e for e in self.h.events
                     if e["event"] == "mirava-state" and (t := task_of(e["payload"], task["id"]))
                     and t["status"] == "downloading"]
            # One event a second (the first at once), not a burst.
            self.assertLessEqual(len(ticks), elapsed + 3)
            self.assertGreaterEqual(len(ticks), elapsed - 2)

            self.h.call("stop_download", {"id": task["id"]})
            stopped = self.wait_task(task["id"], lambda t: t["status"] == "stopped")
        finally:
            source.kill()
            source.wait()
        self.assertEqual(stopped["message"], "Download stopped by user.")
        name = os.path.basename(stopped["outputPath"])
        self.assertRegex(name, r"^partial_直播流_\d{8}_\d{6}_room\.flv$")
        self.assertEqual(self.files(), [name])
        self.assertEqual(stopped["downloadedSize"], os.path.getsize(stopped["outputPath"]))
        self.assertGreaterEqual(stopped["downloadedSize"], 100 * 1024)
        self.assertEqual((stopped["progress"], stopped["speed"]), (0.0, ""))

    def test_live_hls_recording_kept_playable_and_one_task_per_url(self):
        item = self.receive(self.live_url, "live")
        for _ in range(3):  # concurrent starts of one URL
            self.h.send("start_download", {"itemId": item["id"]})
        self.h.drain(2)
        tasks = self.saved_list()
        self.assertEqual(len(tasks), 1, tasks)
        task = tasks[0]
        self.assertEqual(task["streamKind"], "live")
        self.wait_task(task["id"], lambda t: t["downloadedSize"] >= 150 * 1024, timeout=40)
        self.h.call("stop_download", {"id": task["id"]})
        stopped = self.wait_task(task["id"], lambda t: t["status"] == "stopped", timeout=20)
        self.assertRegex(os.path.basename(stopped["outputPath"]), r"^partial_直播流_\d{8}_\d{6}_live\.mp4$")
        self.assertGreater(ffprobe_duration(stopped["outputPath"]) or 0, 0.5)  # it has its index

        # After the stop a new start makes a second task, with its own name.
        again = self.start(item)
        self.assertNotEqual(again["id"], task["id"])
        self.h.call("remove_download", {"id": again["id"], "deleteFile": True})

    def test_remove_with_delete_leaves_nothing(self):
        item = self.receive(self.live_url, "gone")
        task = self.start(item)
        self.wait_task(task["id"], lambda t: t["downloadedSize"] > 0, timeout=30)
        kind, snap = self.h.call("remove_download", {"id": task["id"], "deleteFile": True})
        self.assertEqual(kind, "ok")
        self.assertIsNone(task_of(snap, task["id"]))
        wait_until(lambda: self.files() == [], 15, "files left: %s" % self.files())
        self.h.drain(1)
        self.assertEqual(self.files(), [])
        self.assertEqual(self.saved_list(), [])

    def test_exit_keeps_a_running_recording(self):
        item = self.receive(self.live_url, "exit")
        task = self.start(item)
        self.wait_task(task["id"], lambda t: t["downloadedSize"] >= 150 * 1024, timeout=40)
        started = time.monotonic()
        self.assertEqual(self.h.close(), 0)
        self.assertLess(time.monotonic() - started, 10)
        with open(os.path.join(self.h.data_dir, "downloads.json")) as f:
            saved = json.load(f)[0]
        self.assertEqual((saved["status"], saved["message"]), ("stopped", "Download stopped by user."))
        self.assertTrue(os.path.basename(saved["outputPath"]).startswith("partial_"), saved)
        self.assertEqual(os.path.getsize(saved["outputPath"]), saved["downloadedSize"])
        self.assertEqual([f for f in os.listdir(self.folder) if f.startswith("temp_")], [])
        self.assertGreater(ffprobe_duration(saved["outputPath"]) or 0, 0.5)

    def harness_ffmpeg(self):
        """The pid of the harness's one ffmpeg child that writes a download."""
        pids = []
        for task in os.listdir("/proc/%d/task" % self.h.proc.pid):
            with open("/proc/%d/task/%s/children" % (self.h.proc.pid, task)) as f:
                pids += [int(p) for p in f.read().split()]
        for pid in pids:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"/temp_" in f.read():
                    return pid
        return None

    def test_a_killed_recording_keeps_a_playable_file(self):
        item = self.receive(self.live_url, "cut")
        task = self.start(item)
        self.wait_task(task["id"], lambda t: t["downloadedSize"] >= 400 * 1024, timeout=40)
        pid = self.harness_ffmpeg()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)  # as a crash would end it
        failed = self.wait_task(task["id"], lambda t: t["status"] == "failed")
        self.assertEqual(failed["message"], "ffmpeg exited with exit code: 137")
        self.assertRegex(os.path.basename(failed["outputPath"]), r"^partial_直播流_\d{8}_\d{6}_cut\.mp4$")
        self.assertEqual(failed["downloadedSize"], os.path.getsize(failed["outputPath"]))
        self.assertGreater(ffprobe_duration(failed["outputPath"]) or 0, 0.5)

    def test_a_missing_source_fails_with_ffmpegs_text(self):
        item = self.receive(self.base + "/gone/index.m3u8", "gone")
        task = self.start(item)
        failed = self.wait_task(task["id"], lambda t: t["status"] == "failed")
        self.assertRegex(failed["message"], r"^ffmpeg exited with exit code: 1: .*404")
        self.assertEqual(self.files(), [])
        start = "download ffmpeg start input=%s/gone/index.m3u8 output=" % self.base
        stderr = "download ffmpeg stderr input=%s/gone/index.m3u8 stderr=" % self.base
        log = self.h.wait_log(start, stderr)
        self.assertIn(start, log)
        self.assertIn(stderr, log)

    def test_a_list_that_cannot_be_saved(self):
        item = self.receive("rtmp://127.0.0.1:1/app/room", "room")
        saved = os.path.join(self.h.data_dir, "downloads.json")
        os.remove(saved)
        os.mkdir(saved)  # the rename over it fails, even for root
        self.assertEqual(self.h.call("start_download", {"itemId": item["id"]}),
                         ("err", "Is a directory (os error 21)"))
        # The task is not left behind, pending without a worker.
        self.assertEqual(self.h.call("get_app_state")[1]["downloads"], [])
        os.rmdir(saved)
        task = self.start(item)
        self.assertEqual(len(self.saved_list()), 1)
        self.wait_task(task["id"], lambda t: t["status"] == "failed")

        os.remove(saved)
        os.mkdir(saved)
        self.assertEqual(self.h.call("remove_download", {"id": task["id"], "deleteFile": False}),
                         ("err", "Is a directory (os error 21)"))
        self.assertEqual(self.h.call("get_app_state")[1]["downloads"], [])
        os.rmdir(saved)

    def test_command_errors(self):
        cases = [
            ("start_download", {"itemId": "nope"}, ("err", "Media item was not found.")),
            ("download_thumbnail", {"id": "nope"}, ("err", "Download item was not found.")),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.h.call(cmd, args), want)
        for cmd, args in [("stop_download", {"id": "nope"}), ("remove_download", {"id": "nope", "deleteFile": True})]:
            with self.subTest(cmd=cmd):
                kind, snap = self.h.call(cmd, args)
                self.assertEqual((kind, snap["downloads"]), ("ok", []))
        kind, text = self.h.call("remove_download", {"id": "x"})
        self.assertEqual(kind, "err")
        self.assertIn("deleteFile", text)


@unittest.skipUnless(os.geteuid() == 0, "a mount namespace needs root")
class SmallDisk(unittest.TestCase):
    """The download folder on a small tmpfs in a mount namespace of the
    harness's own."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-dl-disk-")
        media = os.path.join(cls.dir, "m")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), media], check=True, timeout=120)
        path = os.path.join(cls.dir, "script.json")
        with open(path, "w") as f:
            json.dump({"routes": {"/m/": {"dir": media}}}, f)
        cls.server = subprocess.Popen(
            ["python3", os.path.join(FIXTURES, "http_server.py"), path, "--lifetime", "280"],
            stdout=subprocess.PIPE, text=True)
        cls.base = "http://127.0.0.1:%s" % cls.server.stdout.readline().strip()
        cls.clip_size = os.path.getsize(os.path.join(media, "clip.mp4"))

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def download(self, mount_options):
        home = tempfile.mkdtemp(prefix="mirava-home-")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, "Downloads", "Mirava")
        os.makedirs(folder)
        mount = 'mount -t tmpfs -o "$1" tmpfs "$0" && shift && exec "$@"'
        h = Harness(home=home, prefix=["unshare", "--mount", "--propagation", "private", "sh", "-c", mount,
                                       folder, mount_options], args=["--media-from-loopback"])
        self.addCleanup(h.close)
        kind, item = h.call("harness_receive", {"url": self.base + "/m/clip.mp4", "title": "clip"})
        kind, snap = h.call("start_download", {"itemId": item["id"]}, timeout=30)
        self.assertEqual(kind, "ok", snap)
        task_id = snap["downloads"][0]["id"]
        payload = h.wait_event("mirava-state", lambda p: (t := task_of(p, task_id)) is not None
                               and t["status"] in ("completed", "failed"), timeout=30)
        # What is left in the folder, as the harness sees it (the mount is its own).
        return task_of(payload, task_id), os.listdir("/proc/%d/root%s" % (h.proc.pid, folder))

    def test_a_disk_that_fills_fails_the_download(self):
        # Room for part of the clip: ffmpeg fails to write the file's end and still exits 0.
        size_kib = self.clip_size // 2048
        task, files = self.download("size=%dk" % size_kib)
        self.assertEqual((task["status"], task["message"]),
                         ("failed", "Failed to save file: No space left on device (os error 28)"), task)
        self.assertEqual((task["progress"], task["downloadedSize"]), (0.0, 0))
        self.assertEqual(files, [])  # less than the partial file's least size was written

    def test_a_read_only_folder_fails_with_its_error(self):
        task, files = self.download("ro,size=64k")
        self.assertEqual((task["status"], task["message"]),
                         ("failed", "Failed to save file: Read-only file system (os error 30)"), task)
        self.assertEqual(files, [])


class WithoutTools(unittest.TestCase):
    """A PATH with a fake xdg-open and no ffmpeg."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="mirava-bin-")
        self.seen = os.path.join(self.bin, "seen")
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            # Written aside and renamed, so the test never reads a half-written file.
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.tmp' && /bin/mv '%s.tmp' '%s'\n"
                    % (self.seen, self.seen, self.seen))
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        self.h = Harness(env={"PATH": self.bin}, args=["--media-from-loopback"])

    def tearDown(self):
        self.h.close()
        shutil.rmtree(self.bin, ignore_errors=True)

    def test_missing_ffmpeg_fails_the_task_not_the_command(self):
        kind, item = self.h.call("harness_receive", {"url": "rtmp://127.0.0.1/app/room", "title": "r"})
        kind, snap = self.h.call("start_download", {"itemId": item["id"]})
        self.assertEqual(kind, "ok", snap)
        task = snap["downloads"][0]
        self.assertEqual((task["status"], task["message"]), ("failed", "ffmpeg was not found in the app bundle."))
        self.assertEqual(self.h.call("download_thumbnail", {"id": task["id"]}),
                         ("err", "ffmpeg was not found in the app bundle."))

    def test_open_download_directory_creates_and_opens_it(self):
        folder = os.path.join(self.h.home, "Downloads", "Mirava")
        shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(self.h.call("open_download_directory", {}), ("ok", None))
        wait_until(lambda: os.path.exists(self.seen), 10, "xdg-open was not started")
        self.assertEqual(open(self.seen).read(), folder + "\n")
        self.assertTrue(os.path.isdir(folder))


if __name__ == "__main__":
    unittest.main()
