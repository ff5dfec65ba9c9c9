#!/usr/bin/env python3
"""Downloads through Mirava side by side with plain ffmpeg, by hand, as root.

    sudo python3 bench/download_bench.py [--runs 3] [--live-runs 5] [--vod-seconds 120] [--static-server]

Runs itself inside a network namespace of its own; the media (the HTTP
server, the live sources) is served from a second one, the media host (see
media_host.py), which Mirava's outbound proxy reaches as a host on the LAN:
it refuses this machine's loopback. Nothing it starts is reachable from
outside or reaches out. Prints
JSON: the wall time of an HLS VOD download and of the same media as one MP4
file (Mirava's start_download to its "Saved" event, against `ffmpeg -i URL
-c copy out.mp4`, alternating, one harness for all of Mirava's runs), how soon a live
FLV recording has its first bytes on disk and how much it holds a fixed
time after its start, for both, and the CPU the harness spends while ten
recordings tick.

The live source runs in real time, so both sides receive the same bytes
per second once they run; what tells them apart is how long each takes
from its start to data on disk. Each live run starts a source of its own
(16 Mbit/s, a keyframe every half second), and the plain side runs the
very command line Mirava's recording ran (read from /proc, with its own
source and output), so that both write the same container the same way.

Both sides run on the same cores (--cores, with taskset: the harness with
its ffmpeg children; the plain ffmpeg), the sources and the HTTP server on
others (--load-cores).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
os.environ.setdefault("MIRAVA_HARNESS", os.path.join(HERE, "..", "build", "mirava-harness"))
from harness import Harness  # noqa: E402
from media_host import MediaHost, run_in_own_namespace  # noqa: E402

FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
FF = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
# A live recording has its first data on disk once it holds this much.
FIRST_BYTES = 64 * 1024
POLL_S = 0.005
# The media host serves each live source on a port of its own.
LIVE_PORTS = iter(range(9100, 9900))


def pinned(cores, argv):
    return ["taskset", "-c", cores, *argv]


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


def serve(media, folder, cores):
    script = os.path.join(folder, "script.json")
    with open(script, "w") as f:
        json.dump({"routes": {"/m/": {"dir": folder}}}, f)
    server = media.popen(pinned(cores, ["python3", os.path.join(FIXTURES, "http_server.py"), script, "--host", media.ip,
                                        "--lifetime", "900"]), stdout=subprocess.PIPE, text=True)
    return server, media.url(int(server.stdout.readline().strip()), "/m")


# A static file server as web servers are: it names each file's type, answers
# HEAD without reading the file and streams a body from disk. The test
# server above reads a whole file for every request, HEAD included, which
# for a 100 MiB file costs each of the download's kind probes a tenth of
# a second that plain ffmpeg, with its one request, does not pay.
STATIC_SERVER = r"""
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer((sys.argv[2], 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def serve_static(media, folder, cores):
    server = media.popen(pinned(cores, ["python3", "-c", STATIC_SERVER, folder, media.ip]), stdout=subprocess.PIPE,
                         text=True)
    return server, media.url(int(server.stdout.readline().strip()), "")


def plain_ffmpeg(url, out, cores):
    start = time.monotonic()
    subprocess.run(pinned(cores, FF + ["-i", url, "-c", "copy", out]), check=True)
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


def live_source(media, load_cores):
    """A real-time FLV source served once by the media host at a constant
    16 Mbit/s (a noisy picture keeps the encoder from undershooting). ffmpeg
    writes a recording to disk 256 KiB at a time, so the rate sets how
    finely the time to data on disk can be told: here an eighth of a second."""
    port = next(LIVE_PORTS)
    url = media.url(port, "/live/bench.flv")
    source = media.popen(pinned(load_cores, FF + [
        "-re", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25,noise=alls=40:allf=t", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset", "ultrafast",
        "-tune", "zerolatency", "-b:v", "16M", "-minrate", "16M", "-maxrate", "16M", "-bufsize", "4M",
        "-g", "12", "-keyint_min", "12", "-sc_threshold", "0",
        "-c:a", "aac", "-f", "flv", "-listen", "1", url]))
    if not media.listening(source, port):
        raise RuntimeError("the live source did not listen on %d" % port)
    return source, url


def bytes_in(folder, wanted):
    total = 0
    try:
        names = os.listdir(folder)
    except OSError:
        return 0
    for name in filter(wanted, names):
        try:
            total += os.path.getsize(os.path.join(folder, name))
        except OSError:
            pass
    return total


def watch_disk(folder, wanted, started, seconds):
    """Seconds from the start until FIRST_BYTES are on disk (None if never),
    and the bytes on disk `seconds` after the start."""
    first = None
    end = started + seconds
    while time.monotonic() < end:
        if first is None and bytes_in(folder, wanted) >= FIRST_BYTES:
            first = time.monotonic() - started
        time.sleep(POLL_S)
    return first, bytes_in(folder, wanted)


def child_argv(pid, needle, seconds=10):
    """The command line of the child of `pid` that names `needle`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                    children = f.read().split()
            except OSError:
                continue
            for child in children:
                try:
                    with open("/proc/%s/cmdline" % child, "rb") as f:
                        argv = [a.decode() for a in f.read().split(b"\0") if a]
                except OSError:
                    continue
                if any(needle in a for a in argv):
                    return argv
        time.sleep(0.01)
    return None


def plain_argv(argv, their_url, their_out, url, out):
    """Mirava's command line for another source and output. A proxy it names
    is Mirava's own, gone with the run: the plain side reaches the source
    directly."""
    result, skip = [], False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg == "-http_proxy":
            skip = True
            continue
        result.append(arg.replace(their_url, url).replace(their_out, out))
    return result


class MiravaLive:
    """Live recordings through one harness; the first one also finds the
    command line Mirava runs for them."""

    def __init__(self, h, media, load_cores, seconds):
        self.h, self.media, self.load_cores, self.seconds = h, media, load_cores, seconds
        _, state = h.call("get_app_state")
        self.folder = state["downloadDirectory"]
        self.runs = 0
        self.argv = self.url = self.out = None

    def run(self):
        self.runs += 1
        source, url = live_source(self.media, self.load_cores)
        try:
            _, item = self.h.call("harness_receive", {"url": url, "title": "live-%d" % self.runs})
            started = time.monotonic()
            _, snap = self.h.call("start_download", {"itemId": item["id"]})
            task = next(t for t in snap["downloads"] if t["item"]["id"] == item["id"])
            name = os.path.basename(task["outputPath"])
            # What ffmpeg writes while it records: temp_{hex}_{name}.
            wanted = lambda n: n.startswith("temp_") and n.endswith("_" + name)  # noqa: E731
            found = {}
            finder = None
            if self.argv is None:
                finder = threading.Thread(target=lambda: found.update(argv=child_argv(self.h.proc.pid, url)))
                finder.start()
            first, size = watch_disk(self.folder, wanted, started, self.seconds)
            if finder:
                finder.join()
                argv = found.get("argv") or []
                self.argv, self.url = argv, url
                self.out = next((a for a in argv if os.path.basename(a).endswith("_" + name)), None)
            self.h.call("stop_download", {"id": task["id"]})
            return first, size
        finally:
            MediaHost.stop(source)


def plain_live_run(ours, media, work, load_cores, cores, seconds):
    source, url = live_source(media, load_cores)
    folder = tempfile.mkdtemp(prefix="plain-live-", dir=work)
    name = os.path.basename(ours.out)
    out = os.path.join(folder, name)
    try:
        started = time.monotonic()
        rec = subprocess.Popen(pinned(cores, plain_argv(ours.argv, ours.url, ours.out, url, out)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        first, size = watch_disk(folder, lambda n: n == name, started, seconds)
        rec.terminate()
        try:
            rec.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rec.kill()
            rec.wait()
        return first, size
    finally:
        MediaHost.stop(source)


def bench_live(media, work, runs, seconds, cores, load_cores):
    mirava, plain = [], []
    home = tempfile.mkdtemp(prefix="mirava-bench-home-", dir=work)
    with Harness(home=home, prefix=["taskset", "-c", cores]) as h:
        ours = MiravaLive(h, media, load_cores, seconds)
        # The first recording after start, kept apart; then the sides take turns.
        first_run = ours.run()
        if not ours.argv or not ours.out:
            raise RuntimeError("no recording process of Mirava's was found")
        for i in range(runs):
            turn = [lambda: mirava.append(ours.run()),
                    lambda: plain.append(plain_live_run(ours, media, work, load_cores, cores, seconds))]
            for step in (turn if i % 2 == 0 else reversed(turn)):
                step()

    def side(pairs):
        firsts = [f for f, _ in pairs if f is not None]
        return {"first_bytes_s": [None if f is None else round(f, 3) for f, _ in pairs],
                "first_bytes_median_s": round(statistics.median(firsts), 3) if firsts else None,
                "bytes_after": [b for _, b in pairs],
                "bytes_after_median": statistics.median(b for _, b in pairs)}

    result = {"first_bytes": FIRST_BYTES, "seconds": seconds, "command": ours.argv,
              "mirava_first_run": {"first_bytes_s": first_run[0], "bytes_after": first_run[1]},
              "mirava": side(mirava), "plain": side(plain)}
    m, p = result["mirava"]["first_bytes_median_s"], result["plain"]["first_bytes_median_s"]
    if m is not None and p:
        result["first_bytes_ratio"] = round(m / p, 3)
        result["first_bytes_lag_s"] = round(m - p, 3)
    mb, pb = result["mirava"]["bytes_after_median"], result["plain"]["bytes_after_median"]
    result["bytes_after_ratio"] = round(mb / pb, 3) if pb else None
    return result


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vod-seconds", type=int, default=120)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--live-seconds", type=float, default=5)
    ap.add_argument("--live-runs", type=int, default=5)
    ap.add_argument("--cores", default="0-1", help="cores of both measured sides")
    ap.add_argument("--load-cores", default="2-5", help="cores of the sources and the HTTP server")
    ap.add_argument("--skip-vod", action="store_true")
    ap.add_argument("--skip-live", action="store_true", help="only the VOD and MP4 downloads")
    ap.add_argument("--static-server", action="store_true",
                    help="serve the media with a static file server (see STATIC_SERVER) instead of the test server")
    args = ap.parse_args()
    run_in_own_namespace()
    work = tempfile.mkdtemp(prefix="mirava-bench-")
    result = {"cores": args.cores, "load_cores": args.load_cores}
    media = MediaHost()
    try:
        media.up()
        server, base = (serve_static if args.static_server else serve)(media, work, args.load_cores)
        result["server"] = "static" if args.static_server else "test"
        if not args.skip_vod:
            make_vod(work, args.vod_seconds)
            # The same media as one MP4 file, which ffmpeg reads in one request.
            subprocess.run(FF + ["-i", os.path.join(work, "vod", "index.m3u8"), "-c", "copy", "-movflags",
                                 "+faststart", os.path.join(work, "whole.mp4")], check=True)
            home = tempfile.mkdtemp(prefix="mirava-bench-home-", dir=work)
            with Harness(home=home, prefix=["taskset", "-c", args.cores]) as h:
                for name, url in (("vod", base + "/vod/index.m3u8"), ("mp4", base + "/whole.mp4")):
                    plain, ours = [], []
                    for i in range(args.runs):
                        # A fresh name each run, as Mirava's downloads have: ffmpeg -y over an
                        # earlier output truncates it, and ext4 then writes the old file's
                        # blocks out at the next fsync on the disk, which Mirava's list
                        # save, the next step measured, would pay for the plain side.
                        plain.append(plain_ffmpeg(url, os.path.join(work, "plain-%s-%d.mp4" % (name, i)), args.cores))
                        ours.append(mirava_download(h, url)[0])
                    print(json.dumps({name: {"plain_s": plain, "mirava_s": ours}}), file=sys.stderr, flush=True)
                    result[name] = {"plain_s": plain, "mirava_s": ours, "ratio_median": statistics.median(ours) /
                                    statistics.median(plain)}

        if not args.skip_live:
            result["live_flv"] = bench_live(media, work, args.live_runs, args.live_seconds, args.cores, args.load_cores)

            # Ten recordings of one live HLS source: the harness's own CPU.
            live_dir = os.path.join(work, "live")
            os.makedirs(live_dir)
            hls = subprocess.Popen(pinned(args.load_cores, FF + ["-re", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "300",
                                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f", "hls",
                                         "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments",
                                         os.path.join(live_dir, "index.m3u8")]))
            time.sleep(5)
            home = tempfile.mkdtemp(prefix="mirava-bench-home-", dir=work)
            with Harness(home=home, prefix=["taskset", "-c", args.cores]) as h:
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
    finally:
        media.down()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
