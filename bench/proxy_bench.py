#!/usr/bin/env python3
"""The outbound proxy alone, by hand, as root: the same fetches through
Mirava's proxy and directly, alternating, median of N.

    sudo python3 bench/proxy_bench.py [--runs 5] [--cores 0-1] [--load-cores 2-5] [--vod-seconds 120]
                                      [--static-server]

Runs itself in a network namespace of its own and serves the media from the
media host (media_host.py): a 120 s 720p HLS VOD (2 s segments) and the same
media as one MP4 (--static-server: from download_bench's static file server
rather than the test server). It starts the harness, lets it start a download of a URL
that answers only after two minutes, and reads the proxy's address from
that ffmpeg's environment (the proxy lives as long as the harness). Then:

  mirava_hls, mirava_mp4  Mirava's own download command line (read from /proc)
                          on the VOD and on the MP4, through the proxy or not
  curl_segs               one curl fetching every segment in turn
  curl_mp4                curl fetching the MP4

Prints JSON: the median seconds of each side and their ratio, and the
harness's CPU seconds for the segments through the proxy.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
os.environ.setdefault("MIRAVA_HARNESS", os.path.join(ROOT, "build", "mirava-harness"))
from harness import Harness  # noqa: E402
from media_host import MediaHost, run_in_own_namespace  # noqa: E402
from download_bench import make_vod, serve_static  # noqa: E402

FF = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def pinned(cores, argv):
    return ["taskset", "-c", cores, *argv]


def proxied_download(h, url, seconds=60):
    """The proxy URL and the command line of the ffmpeg a download of `url` runs."""
    _, item = h.call("harness_receive", {"url": url, "title": "hang"})
    h.call("start_download", {"itemId": item["id"]})
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if b"ffmpeg" not in cmd or url.encode() not in cmd or b"temp_" not in cmd:
                continue
            for entry in env:
                if entry.startswith(b"http_proxy="):
                    return entry.split(b"=", 1)[1].decode(), [a.decode() for a in cmd.split(b"\0") if a]
        time.sleep(0.05)
    raise RuntimeError("no download ffmpeg with a proxy showed up")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cores", default="0-1", help="cores of the harness and the fetching side")
    ap.add_argument("--load-cores", default="2-5", help="cores of the HTTP server")
    ap.add_argument("--vod-seconds", type=int, default=120)
    ap.add_argument("--static-server", action="store_true",
                    help="serve the media with download_bench's static file server (HTTP/1.0, a connection a file)")
    args = ap.parse_args()
    run_in_own_namespace()
    work = tempfile.mkdtemp(prefix="mirava-bench-")
    media = MediaHost()
    try:
        media.up()
        make_vod(work, args.vod_seconds)
        subprocess.run(FF + ["-i", os.path.join(work, "vod", "index.m3u8"), "-c", "copy", "-movflags", "+faststart",
                             os.path.join(work, "whole.mp4")], check=True)
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({"routes": {"/m/": {"dir": work}, "/hang/": {"delay": 120, "body": "x"}}}, f)
        server = media.popen(pinned(args.load_cores, ["python3", os.path.join(ROOT, "tests", "fixtures", "http_server.py"),
                                                      script, "--host", media.ip, "--lifetime", "900"]),
                             stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().strip())
        base = media.url(port, "/m")
        if args.static_server:
            static, base = serve_static(media, work, args.load_cores)
        hang = media.url(port, "/hang") + "/x.mp4"
        out = os.path.join(work, "out.mp4")
        segments = sorted(n for n in os.listdir(os.path.join(work, "vod")) if n.endswith(".ts"))
        with Harness(home=tempfile.mkdtemp(prefix="mirava-bench-home-", dir=work), prefix=["taskset", "-c", args.cores]) as h:
            proxy, argv = proxied_download(h, hang)
            output_at = max(i for i, a in enumerate(argv) if a.endswith(".mp4") and a != hang)

            def mirava_argv(url):
                a = list(argv)
                a[a.index(hang)], a[output_at] = url, out
                return a

            def timed(command, via_proxy):
                env = dict(os.environ)
                env.pop("http_proxy", None)
                if via_proxy and not command[0].endswith("curl"):
                    env["http_proxy"] = proxy
                if via_proxy and command[0].endswith("curl"):
                    command = [command[0], "-x", proxy, *command[1:]]
                start = time.monotonic()
                subprocess.run(pinned(args.cores, command), check=True, env=env, stdout=subprocess.DEVNULL)
                return time.monotonic() - start

            segment_args = []
            for name in segments:
                segment_args += ["-o", "/dev/null", base + "/vod/" + name]
            cases = {
                "mirava_hls": mirava_argv(base + "/vod/index.m3u8"),
                "mirava_mp4": mirava_argv(base + "/whole.mp4"),
                "curl_segs": ["curl", "-s", *segment_args],
                "curl_mp4": ["curl", "-s", "-o", "/dev/null", base + "/whole.mp4"],
            }
            result = {"server": "static" if args.static_server else "test", "cores": args.cores, "load_cores": args.load_cores, "segments": len(segments)}
            for name, command in cases.items():
                direct, proxied, cpu = [], [], []
                for _ in range(args.runs):
                    direct.append(timed(command, False))
                    before = cpu_seconds(h.proc.pid)
                    proxied.append(timed(command, True))
                    cpu.append(cpu_seconds(h.proc.pid) - before)
                result[name] = {"direct_s": round(statistics.median(direct), 3),
                                "proxy_s": round(statistics.median(proxied), 3),
                                "ratio": round(statistics.median(proxied) / statistics.median(direct), 3),
                                "harness_cpu_s": round(statistics.median(cpu), 3)}
                print(json.dumps({name: result[name]}), file=sys.stderr, flush=True)
        print(json.dumps(result, indent=2))
    finally:
        media.down()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
