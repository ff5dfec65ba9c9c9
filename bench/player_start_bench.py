#!/usr/bin/env python3
"""The player window's start and its playing, step by step; run by hand as
root, not part of the test suite.

Built on bench/cast_bench.py's LAN (Mirava under its own X server in the
renderer namespace, this script in the phone namespace). For each cast it
reads the player window's pixels every few milliseconds from the
SetAVTransportURI on and gives the times of: the window's appearance, its
first frame that differs from what lay beneath it ("drawn"), its first mostly
white frame (the web view before the page paints, if it shows), its first
dark frame once drawn (the player page's background), the first coloured
frame (the picture), and, for the MP4s, the web process's first request of
the media from the phone's server. Then, for 4 s of playing, how many
different frames the window showed a second (the clips run at 25 and 30
frames a second) and the CPU share (of one core) that Mirava and all its
children used meanwhile.

The program is started `--starts` times on one home (the first start is a
new user's, with no caches; the later ones have them), each start casting
every kind `--runs` times; a start's first cast is given apart.

Usage: sudo bench/player_start_bench.py MIRAVA_BINARY OUT_DIR [--runs 5]
           [--starts 2] [--settle 5] [--gap 1] [--env NAME=VALUE ...] [--kinds mp4,hd,hls,live]
"""
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from html import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import cast_bench  # noqa: E402
import lan_desktop  # noqa: E402
import player_cast_net_test as casts  # noqa: E402
from lan_desktop import OUT, netlan, wait_until  # noqa: E402


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


RUNS = int(option("--runs", "5"))
STARTS = int(option("--starts", "2"))
KINDS = option("--kinds", "mp4,hd,hls,live").split(",")
# A user's first cast comes a while after the start, not as soon as the
# receiver answers.
SETTLE = float(option("--settle", "5"))
# Seconds from one cast's end (its window closed, the transport STOPPED) to
# the next cast: the phone's user picks the next item.
GAP = float(option("--gap", "1"))
EXTRA_ENV = dict(a.split("=", 1) for i, a in enumerate(sys.argv) if i and sys.argv[i - 1] == "--env")
SMOOTH_SECONDS = 4.0


class Pixels(cast_bench.Screen):
    def sample(self, wid, width, height):
        """(state, digest) of the window's middle: state is "colour",
        "white", "dark" or "other"."""
        image = self.x.XGetImage(self.d, int(wid), 0, 0, width, height, 0xFFFFFFFF, 2)
        if not image:
            return None, None
        im = image.contents
        data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        self.x.XDestroyImage(image)
        points = [data[y * im.bytes_per_line + x * 4: y * im.bytes_per_line + x * 4 + 3]
                  for y in range(height // 4, height * 3 // 4, 6) for x in range(width // 10, width * 9 // 10, 6)]
        n = len(points)
        if sum(max(p) - min(p) > 80 for p in points) / n > 0.3:
            state = "colour"
        elif sum(min(p) > 230 for p in points) / n > 0.8:
            state = "white"
        elif sum(max(p) < 40 for p in points) / n > 0.8:
            state = "dark"
        else:
            state = "other"
        return state, hash(b"".join(points))


def process_tree_ticks(root_pid):
    """utime + stime (clock ticks) of root_pid and all its descendants."""
    parents, ticks = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
        ticks[int(entry)] = int(fields[11]) + int(fields[12])
    total = 0
    for pid, t in ticks.items():
        p, seen = pid, 0
        while p and p != root_pid and seen < 64:
            p, seen = parents.get(p, 0), seen + 1
        if p == root_pid:
            total += t
    return total


class RequestWatch(threading.Thread):
    """Polls the media server's request list: when each new request of a
    path came (the core's own probe of the URL comes before the window's)."""

    def __init__(self, base, path):
        super().__init__(daemon=True)
        self.base, self.path, self.times, self.stop = base, path, [], False
        self.before = self.count()

    def count(self):
        try:
            with urllib.request.urlopen(self.base + "/__requests", timeout=2) as r:
                return sum(1 for q in json.load(r) if q["path"].split("?")[0] == self.path)
        except OSError:
            return 0

    def run(self):
        seen = self.before
        while not self.stop:
            now = self.count()
            if now > seen:
                self.times.append(time.monotonic())
                seen = now
            time.sleep(0.02)


class Bench(cast_bench.Bench):
    def cast(self, screen, title, url, mime, media_path):
        didl = lan_desktop.didl(escape(title), mime)
        watch = RequestWatch(self.base, media_path) if media_path else None
        if watch:
            watch.start()
        start = time.monotonic()
        self.soap_mirava("SetAVTransportURI", f"<CurrentURI>{escape(url)}</CurrentURI>"
                         f"<CurrentURIMetaData>{escape(didl.format(url=escape(url)))}</CurrentURIMetaData>")
        marks, window, size, beneath = {}, None, None, None
        while time.monotonic() - start < 60:
            if window is None:
                found = self.windows(title)
                if found:
                    window, size = found[0][0], tuple(int(v) for v in found[0][1].split("x"))
                    marks["window"] = time.monotonic() - start
            if window is not None:
                state, digest = screen.sample(window, *size)
                # A window that has not drawn itself shows what lies beneath
                # it (the main window): its first sample is that.
                if beneath is None:
                    beneath = digest
                elif digest != beneath and "drawn" not in marks:
                    marks["drawn"] = time.monotonic() - start
                if state == "white" and "white" not in marks:
                    marks["white"] = time.monotonic() - start
                if state == "dark" and "drawn" in marks and "page" not in marks:
                    marks["page"] = time.monotonic() - start
                if state == "colour":
                    marks["colour"] = time.monotonic() - start
                    break
            time.sleep(0.02)
        if watch:
            watch.stop = True
            watch.join(5)
            later = [t - start for t in watch.times if "window" in marks and t - start > marks["window"]]
            if later:
                marks["media_request"] = later[0]
        if "colour" in marks:
            marks.update(self.smoothness(screen, window, size))
        return {k: round(v, 3) for k, v in marks.items()}, window

    def smoothness(self, screen, window, size):
        ticks = process_tree_ticks(self.app.pid)
        began = time.monotonic()
        frames, last = 0, None
        while time.monotonic() - began < SMOOTH_SECONDS:
            _, digest = screen.sample(window, *size)
            if digest is not None and digest != last:
                frames, last = frames + 1, digest
            time.sleep(0.005)
        took = time.monotonic() - began
        cpu = (process_tree_ticks(self.app.pid) - ticks) / os.sysconf("SC_CLK_TCK") / took
        return {"shown_fps": frames / took, "cpu_cores": cpu}


def stop_program():
    lan_desktop.end_processes((Bench.app, Bench.xvfb))
    Bench.app_output.close()


def median_of(runs):
    names = {n for r in runs for n in r}
    return {n: round(statistics.median(r[n] for r in runs if n in r), 3) for n in sorted(names)}


def main():
    if netlan.run_in_phone_namespace(os.path.abspath(__file__)):
        return
    Bench.make_home("mirava-pstart-", {"deviceName": "Mirava-PSTART", "udn": "uuid:6b1d2f3e-4a5c-4e7f-9081-b2c3d4e5f607",
                                       "autoPlay": True, "darkMode": True, "downloadsEnabled": False})
    media = os.path.join(OUT, "media")
    casts.make_media(media)
    hd = os.path.join(media, "hd720")
    if not os.path.exists(hd):
        os.makedirs(hd + ".part", exist_ok=True)
        subprocess.run(casts.FFMPEG + casts.source(30, "1280x720", 30) + casts.h264(30)
                       + ["-movflags", "+faststart", os.path.join(hd + ".part", "clip.mp4")], check=True, timeout=240)
        os.rename(hd + ".part", hd)
    port = cast_bench.serve_media(Bench, media)
    feeder, live_url = cast_bench.live_feeder(Bench.cfg["phone_ip"])
    Bench.helpers.append(feeder)
    base = f"http://{Bench.cfg['phone_ip']}:{port}"
    all_kinds = {"mp4": (f"{base}/mp4/clip.mp4", "video/mp4", "/mp4/clip.mp4"),
                 "hd": (f"{base}/hd720/clip.mp4", "video/mp4", "/hd720/clip.mp4"),
                 "hls": (f"{base}/vod60/index.m3u8", casts.HLS_MIME, None),
                 "live": (live_url, "video/x-flv", None)}
    results = {"env": EXTRA_ENV, "starts": []}
    try:
        for n in range(STARTS):
            Bench.start_program(range(440, 540), EXTRA_ENV)
            launched = time.monotonic()
            bench = Bench()
            bench.base = base
            wait_until("the main window", lambda: bench.windows("Mirava"), 90)
            main_window = time.monotonic() - launched
            bench.wait_for_receiver()
            time.sleep(SETTLE)
            screen = Pixels(Bench.display)
            runs = {}
            first = None
            for run in range(RUNS):
                for kind in KINDS:
                    url, mime, path = all_kinds[kind]
                    marks, wid = bench.cast(screen, f"PStart {kind} {n} {run}", url, mime, path)
                    print(kind, n, run, marks, file=sys.stderr, flush=True)
                    if first is None:
                        first = {"kind": kind, **marks}
                    else:
                        runs.setdefault(kind, []).append(marks)
                    if wid:
                        bench.close(wid, f"PStart {kind} {n} {run}")
                    time.sleep(max(0.0, GAP - 1))  # close() waits 1 s itself
            results["starts"].append({"main_window": round(main_window, 3), "first_cast": first,
                                      "medians": {k: median_of(v) for k, v in runs.items()}, "runs": runs})
            stop_program()
            time.sleep(1)
    finally:
        for proc in Bench.helpers:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if os.path.exists(Bench.log_path):
            shutil.copy(Bench.log_path, os.path.join(OUT, "diagnostics.log"))
        shutil.rmtree(Bench.home, ignore_errors=True)
    results["load_average"] = os.getloadavg()
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
