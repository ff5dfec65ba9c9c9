#!/usr/bin/env python3
"""Benchmark of the playback sessions, run by hand; not part of the test suite.

Runs itself inside a network namespace of its own, so that nothing it starts
is reachable from outside or reaches out. The media it prepares (the HTTP
server, the live sources) is served from a second one, the media host (see
media_host.py), which Mirava's outbound proxy reaches as a host on the LAN:
it refuses this machine's loopback.

(1) The time from prepare_stream_playback to its reply, for a live FLV
    source and an HLS VOD on the media host, against the same ffmpeg command line
    run by hand until its playlist first lists a segment; median of N runs
    each, alternating.
(2) The loopback file server against Debian's nginx serving the same file
    (whole file and 1 MiB ranges, 1 and 8 clients, wrk), when nginx is
    installed.

Both sides of each figure run on the same cores (--cores, with taskset:
the harness with its ffmpeg children and its file server; the hand-run
ffmpeg; nginx with its worker), and what feeds or loads them (the media
sources, wrk) on others (--load-cores), so that a ratio compares the two
programs, not where the scheduler put them.

Usage: sudo bench/playback_bench.py [--build build] [--runs 10] [--seconds 5] [--size-mb 200]
                                    [--cores 0-1] [--load-cores 2-5]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))

MOBILE_UA = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 "
             "(KHTML, like Gecko) Mobile/15E148")
HEADERS = "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n"


def pinned(cores, argv):
    return ["taskset", "-c", cores, *argv]


def wait_listening(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.02)
    return False


def hand_argv(url, live, flv):
    """The command line a session runs for a plain http URL."""
    argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
            "-rw_timeout", "15000000", "-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "2",
            "-user_agent", MOBILE_UA, "-headers", HEADERS, "-i", url, "-c", "copy"]
    if flv:
        argv += ["-bsf:v", "h264_mp4toannexb,dump_extra"]
    argv += ["-f", "hls", "-hls_time", "2"]
    argv += (["-hls_list_size", "6", "-hls_flags", "delete_segments+append_list+omit_endlist"] if live
             else ["-hls_list_size", "0"])
    return argv + ["-hls_segment_filename", "segment_%05d.ts", "stream.m3u8"]


def ready(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return False
    return "#EXTM3U" in text and "#EXTINF" in text and ".ts" in text


def hand_run(url, live, flv, cores):
    folder = tempfile.mkdtemp(prefix="bench-hand-")
    started = time.monotonic()
    proc = subprocess.Popen(pinned(cores, hand_argv(url, live, flv)), cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    playlist = os.path.join(folder, "stream.m3u8")
    while not ready(playlist):
        if proc.poll() is not None or time.monotonic() - started > 20:
            break
        time.sleep(0.002)
    elapsed = time.monotonic() - started
    proc.kill()
    proc.wait()
    shutil.rmtree(folder, ignore_errors=True)
    return elapsed


def live_source(media, port, cores):
    proc = media.popen(pinned(cores, [os.path.join(ROOT, "tests", "fixtures", "make_media.sh"), "live-flv", str(port), "30",
                                      media.ip]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # make_media.sh hands its pid on to ffmpeg.
    if not media.listening(proc, port):
        raise RuntimeError(f"the live source did not listen on {port}")
    return proc


def bench_prepare(h, media, base, runs, cores, load_cores):
    out = {}
    port = 9100
    for name, live in (("live_flv", True), ("hls_vod", False)):
        mirava, hand = [], []
        for _ in range(runs):
            for who in ("mirava", "hand"):
                source = None
                if live:
                    port += 1
                    source = live_source(media, port, load_cores)
                    url = media.url(port, "/live.flv")
                else:
                    url = base + "/m/vod/index.m3u8"
                if who == "mirava":
                    started = time.monotonic()
                    kind, reply = h.call("prepare_stream_playback", {"url": url, "streamKind": None}, timeout=30)
                    if kind == "ok":
                        mirava.append(time.monotonic() - started)
                        h.call("stop_stream_playback", {"id": reply["id"]})
                    else:
                        print("prepare failed:", reply, file=sys.stderr)
                else:
                    hand.append(hand_run(url, live, live, cores))
                if source:
                    media.stop(source)
        m, k = statistics.median(mirava), statistics.median(hand)
        out.setdefault("failed_runs", 0)
        out["failed_runs"] += runs - len(mirava)
        out[name] = {"mirava_median_s": round(m, 3), "hand_median_s": round(k, 3), "ratio": round(m / k, 3),
                     "mirava_all": [round(x, 3) for x in mirava], "hand_all": [round(x, 3) for x in hand]}
    return out


def wrk(url, clients, seconds, cores, range_header=None):
    argv = ["taskset", "-c", cores, "wrk", "-t", str(min(clients, 4)), "-c", str(clients), "-d", f"{seconds}s", "--latency"]
    if range_header:
        argv += ["-H", "Range: " + range_header]
    text = subprocess.run(argv + [url], capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    transfer = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", text)
    scale = {"B": 1 / 2**20, "KB": 1 / 1024, "MB": 1, "GB": 1024}
    mib = float(transfer.group(1)) * scale.get(transfer.group(2), 1) if transfer else 0.0
    return {"requests_per_s": float(rps.group(1)) if rps else 0.0, "MiB_per_s": round(mib, 1)}


def nginx_server(folder, port, cores):
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; error_log {folder}/error.log; pid {folder}/nginx.pid;
events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; tcp_nopush on; types {{ video/mp4 mp4; }}
  client_body_temp_path {folder}; proxy_temp_path {folder}; fastcgi_temp_path {folder};
  uwsgi_temp_path {folder}; scgi_temp_path {folder};
  server {{ listen 127.0.0.1:{port}; root {folder}; }} }}
""")
    proc = subprocess.Popen(pinned(cores, ["nginx", "-c", conf, "-p", folder]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(port):
        stop_nginx(proc)
        raise RuntimeError("nginx did not start listening on %d" % port)
    return proc


def children_of(pid):
    """The pids of a process's children, from every one of its threads."""
    found = set()
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found.update(int(x) for x in f.read().split())
    except OSError:
        pass
    return found


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stop_nginx(proc, seconds=10):
    """Ends nginx the way it asks to be ended: SIGQUIT to the master, which
    lets its workers finish and exits after them; then waits, bounded, until
    the master and every worker are gone. A SIGKILL to the master alone
    would leave its worker serving. Returns the pids that outlived the wait
    (killed then), which should be none."""
    workers = children_of(proc.pid)
    proc.send_signal(signal.SIGQUIT)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        pass
    end = time.monotonic() + seconds
    while time.monotonic() < end and not all(gone(p) for p in workers):
        time.sleep(0.02)
    left = [p for p in workers if not gone(p)] + ([proc.pid] if proc.poll() is None else [])
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    return left


def bench_files(h, folder, seconds, cores, load_cores):
    big = os.path.join(folder, "big.mp4")
    kind, reply = h.call("prepare_local_media_playback", {"url": "file://" + big})
    assert kind == "ok", reply
    servers = {"mirava": reply["playbackUrl"]}
    nginx = None
    if shutil.which("nginx"):
        nginx = nginx_server(folder, 9300, cores)
        servers["nginx"] = "http://127.0.0.1:9300/big.mp4"
    results = {}
    for clients in (1, 8):
        for label, header in (("whole", None), ("range_1MiB", "bytes=1048576-2097151")):
            row = {name: wrk(url, clients, seconds, load_cores, header) for name, url in servers.items()}
            if "nginx" in row and row["nginx"]["MiB_per_s"]:
                row["ratio"] = round(row["mirava"]["MiB_per_s"] / row["nginx"]["MiB_per_s"], 3)
            results[f"{label}_c{clients}"] = row
    h.call("stop_local_media_playback", {"id": reply["id"]})
    if nginx:
        left = stop_nginx(nginx)
        if left:
            results["nginx_outlived_quit"] = left
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--size-mb", type=int, default=200)
    parser.add_argument("--cores", default="0-1", help="cores of both measured sides")
    parser.add_argument("--load-cores", default="2-5", help="cores of the sources and of wrk")
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    from media_host import MediaHost, run_in_own_namespace
    run_in_own_namespace()
    build = os.path.abspath(args.build)
    harness = next((p for p in (os.path.join(build, "mirava-harness"),
                                os.path.join(build, "tools", "harness", "mirava-harness")) if os.path.exists(p)), None)
    os.environ.setdefault("MIRAVA_HARNESS", harness or "mirava-harness")
    from harness import Harness

    work = tempfile.mkdtemp(prefix="mirava-bench-")
    media = MediaHost()
    try:
        media.up()
        media_dir = os.path.join(work, "m")
        subprocess.run([os.path.join(ROOT, "tests", "fixtures", "make_media.sh"), media_dir], check=True)
        with open(os.path.join(work, "big.mp4"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(args.size_mb):
                f.write(chunk)
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({"routes": {"/m/": {"dir": media_dir}}}, f)
        server = media.popen(pinned(args.load_cores, ["python3", os.path.join(ROOT, "tests", "fixtures", "http_server.py"),
                                                      script, "--host", media.ip]), stdout=subprocess.PIPE, text=True)
        base = media.url(int(server.stdout.readline().strip()), "")
        with Harness(prefix=["taskset", "-c", args.cores]) as h:
            figures = {"cores": args.cores, "load_cores": args.load_cores,
                       "prepare": bench_prepare(h, media, base, args.runs, args.cores, args.load_cores),
                       "file_server": bench_files(h, work, args.seconds, args.cores, args.load_cores)}
        print(json.dumps(figures, indent=2))
    finally:
        media.down()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
