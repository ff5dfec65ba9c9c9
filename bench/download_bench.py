#!/usr/bin/env python3
"""Downloads through Mirava side by side with plain ffmpeg, by hand.

    unshare --net sh -c 'ip link set lo up; python3 bench/download_bench.py'

Everything runs on loopback inside the namespace the caller made. Prints
JSON: the wall time of an HLS VOD download (Mirava's start_download to its
"Saved" event, against `ffmpeg -i URL -c copy out.mp4`), the bytes per
second of a live FLV recording for both, and the CPU the harness spends
while ten recordings tick.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
os.environ.setdefault("MIRAVA_HARNESS", os.path.join(HERE, "..", "build", "mirava-harness"))
from harness import Harness  # noqa: E402

FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
FF = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def task_of(payload, task_id):
    return next((t for t in payload["downloads"] if t["id"] == task_id), None)


def make_vod(folder, seconds):
    os.makedirs(os.path.join(folder, "vod"))
    subprocess.run(FF + ["-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264",
                         "-preset", "ultrafast", "-b:v", "4M", "-g", "50", "-c:a", "aac", "-f", "hls",
                         "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
                         os.path.join(folder, "vod", "seg%03d.ts"), os.path.join(folder, "vod", "index.m3u8")],
                   check=True)


def serve(folder):
    script = os.path.join(folder, "script.json")
    with open(script, "w") as f:
        json.dump({"routes": {"/m/": {"dir": folder}}}, f)
    server = subprocess.Popen(["python3", os.path.join(FIXTURES, "http_server.py"), script, "--lifetime", "900"],
                              stdout=subprocess.PIPE, text=True)
    return server, "http://127.0.0.1:%s/m" % server.stdout.readline().strip()


def plain_ffmpeg(url, out):
    start = time.monotonic()
    subprocess.run(FF + ["-i", url, "-c", "copy", out], check=True)
    return time.monotonic() - start


def mirava_download(h, url):
    _, item = h.call("harness_receive", {"url": url, "title": "bench"})
    start = time.monotonic()
    _, snap = h.call("start_download", {"itemId": item["id"]}, timeout=120)
    task_id = snap["downloads"][0]["id"]
    done = task_of(h.wait_event("mirava-state", lambda p: (t := task_of(p, task_id)) and t["status"] in ("completed", "failed"),
                                timeout=300), task_id)
    assert done["status"] == "completed", done
    return time.monotonic() - start, done


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vod-seconds", type=int, default=120)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--live-seconds", type=int, default=25)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="mirava-bench-")
    result = {}
    try:
        make_vod(work, args.vod_seconds)
        server, base = serve(work)
        url = base + "/vod/index.m3u8"
        plain = [plain_ffmpeg(url, os.path.join(work, "plain%d.mp4" % i)) for i in range(args.runs)]
        home = tempfile.mkdtemp(prefix="mirava-bench-home-")
        with Harness(home=home) as h:
            ours = [mirava_download(h, url)[0] for _ in range(args.runs)]
        print(json.dumps({"plain_s": plain, "mirava_s": ours}), file=sys.stderr, flush=True)
        result["vod"] = {"plain_s": plain, "mirava_s": ours, "ratio_median": sorted(ours)[len(ours) // 2] /
                         sorted(plain)[len(plain) // 2]}

        # Live FLV: the same source recorded by each for the same time.
        live = {}
        for who in ("plain", "mirava"):
            port = free_port()
            source = subprocess.Popen([os.path.join(FIXTURES, "make_media.sh"), "live-flv", str(port),
                                       str(args.live_seconds + 30)])
            time.sleep(1.5)
            live_url = "http://127.0.0.1:%d/live/bench.flv" % port
            if who == "plain":
                out = os.path.join(work, "live.flv")
                rec = subprocess.Popen(FF + ["-i", live_url, "-c", "copy", out])
                time.sleep(args.live_seconds)
                size = os.path.getsize(out) if os.path.exists(out) else 0
                rec.terminate()
                rec.wait()
            else:
                with Harness(home=tempfile.mkdtemp(prefix="mirava-bench-home-")) as h:
                    _, item = h.call("harness_receive", {"url": live_url, "title": "live"})
                    _, snap = h.call("start_download", {"itemId": item["id"]})
                    task_id = snap["downloads"][0]["id"]
                    time.sleep(args.live_seconds)
                    h.drain(0.1)
                    size = max(task_of(e["payload"], task_id)["downloadedSize"] for e in h.events
                               if e["event"] == "mirava-state" and task_of(e["payload"], task_id))
            live[who + "_bytes_per_s"] = size / args.live_seconds
            source.kill()
            source.wait()
        live["ratio"] = live["mirava_bytes_per_s"] / live["plain_bytes_per_s"] if live["plain_bytes_per_s"] else None
        result["live_flv"] = live

        # Ten recordings of one live HLS source: the harness's own CPU.
        live_dir = os.path.join(work, "live")
        os.makedirs(live_dir)
        hls = subprocess.Popen(FF + ["-re", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "300",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f", "hls",
                                     "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments",
                                     os.path.join(live_dir, "index.m3u8")])
        time.sleep(5)
        home = tempfile.mkdtemp(prefix="mirava-bench-home-")
        with Harness(home=home) as h:
            for i in range(10):
                _, item = h.call("harness_receive", {"url": base + "/live/index.m3u8?n=%d" % i, "title": "t%d" % i})
                h.call("start_download", {"itemId": item["id"]})
            time.sleep(3)
            before, t0 = cpu_seconds(h.proc.pid), time.monotonic()
            h.drain(20)
            used, wall = cpu_seconds(h.proc.pid) - before, time.monotonic() - t0
            events = sum(1 for e in h.events if e["event"] == "mirava-state")
        hls.kill()
        hls.wait()
        result["ten_recordings"] = {"harness_cpu_percent_of_one_core": 100 * used / wall, "state_events": events,
                                    "seconds": wall}
        server.kill()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
