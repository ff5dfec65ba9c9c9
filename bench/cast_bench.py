#!/usr/bin/env python3
"""Cast to first frame, run by hand as root; not part of the test suite.

On a private LAN of network namespaces (tests/dlna_net/netlan.py), Mirava
runs under its own X server in the renderer namespace with Auto Play on;
this script runs in the phone namespace, serves the media of
tests/shell/player_cast_net_test.py (an MP4, a 60 s HLS VOD) and a live FLV
sent in real time with a 2 s GOP, and measures, for each, the time from the
phone's SetAVTransportURI to the first frame of the player window whose
middle is coloured (its pixels read with XGetImage). Each cast's window is
closed before the next. Then Debian's gmediarender, in the same renderer
namespace, is given the same URLs (SetAVTransportURI and Play), timed to the
first GetPositionInfo whose RelTime is past 0 (its sinks keep to the clock
and draw nothing; RelTime counts whole seconds, so this figure includes at
least one second of playing; Mirava's own time to that answer is given
beside it). Prints the runs and the medians as JSON, with
where Mirava's time goes: from the SetAVTransportURI to the cast's
acceptance, the stream session's ffmpeg start, the player window, the
page's first "playing" report and the first coloured frame, read from the
diagnostics log's times, and the first request for the media that is not a
probe of the core (the player's, through the relay or the stream session),
read from the media server's record of requests; and, from the window's
pixels, when the window is first found and when its middle first shows the
player page (the stage's own dark, or the picture): until then the window
shows what lies beneath it.

Usage: sudo bench/cast_bench.py MIRAVA_BINARY OUT_DIR [--runs 5]
"""
import ctypes
import datetime
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from html import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import lan_desktop  # noqa: E402
import player_cast_net_test as casts  # noqa: E402
from lan_desktop import OUT, LanDesktopTest, netlan, wait_until  # noqa: E402

RUNS = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
PEER_PORT = 49494


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """The test's X server, read from this process (its socket is a file,
    reachable from the phone namespace)."""

    def __init__(self, display):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.d = self.x.XOpenDisplay(display.encode())

    def middle(self, wid, width, height):
        """The shares of sampled pixels in the middle of the window in a
        strong colour, as the test pattern's are, and in the player stage's
        own dark (#050706). Until the window has drawn itself the X server
        gives what lies beneath it (the main window, in greys), so a plain
        "not black" would count that as a picture."""
        image = self.x.XGetImage(self.d, int(wid), 0, 0, width, height, 0xFFFFFFFF, 2)
        if not image:
            return 0, 0
        im = image.contents
        data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        self.x.XDestroyImage(image)
        points = [data[y * im.bytes_per_line + x * 4: y * im.bytes_per_line + x * 4 + 3]
                  for y in range(height // 4, height * 3 // 4, 8) for x in range(width // 10, width * 9 // 10, 8)]
        stage = bytes((6, 7, 5))  # blue, green, red
        return (sum(max(p) - min(p) > 80 for p in points) / len(points),
                sum(all(abs(a - b) <= 2 for a, b in zip(p, stage)) for p in points) / len(points))


class Bench(LanDesktopTest):
    def runTest(self):
        pass

    def first_frame(self, screen, title, url, mime):
        didl = lan_desktop.didl(escape(title), mime)
        start = time.monotonic()
        self.soap_mirava("SetAVTransportURI", f"<CurrentURI>{escape(url)}</CurrentURI>"
                         f"<CurrentURIMetaData>{escape(didl.format(url=escape(url)))}</CurrentURIMetaData>")
        window = None
        marks = {}
        while time.monotonic() - start < 60:
            if window is None:
                found = self.windows(title)
                window = found[0] if found else None
                if window is not None:
                    marks["window_seen"] = round(time.monotonic() - start, 3)
            if window is not None:
                w, h = (int(v) for v in window[1].split("x"))
                coloured, stage = screen.middle(window[0], w, h)
                if "stage_painted" not in marks and stage + coloured > 0.5:
                    marks["stage_painted"] = round(time.monotonic() - start, 3)
                if coloured > 0.3:
                    took = time.monotonic() - start
                    self.x("import", "-window", window[0], os.path.join(OUT, f"{title}.png"), check=False)
                    return took, window[0], self.position_advanced(start), marks
            time.sleep(0.02)
        return None, window[0] if window else None, None, marks

    def position_advanced(self, start):
        """Seconds from the cast to the phone's first RelTime past 0, measured
        as the peer's figure is."""
        while time.monotonic() - start < 30:
            reply = self.soap_mirava("GetPositionInfo")
            if casts.rel_seconds(netlan.element(reply, "RelTime")):
                return round(time.monotonic() - start, 3)
            time.sleep(0.05)
        return None

    def soap_mirava(self, action, arguments=""):
        status, reply = netlan.soap(self.cfg["renderer_ip"], 8199, "AVTransport", action, arguments)
        assert status == 200, reply
        return reply

    def close(self, wid, title):
        self.x("python3", "-c", casts.CLOSE_SCRIPT, wid)
        wait_until("the window to close", lambda: not self.windows(title), 30)
        wait_until("STOPPED", lambda: netlan.element(self.soap_mirava("GetTransportInfo"), "CurrentTransportState")
                   == "STOPPED", 20)
        time.sleep(1)


# Log lines that mark the steps of a cast, in the order they happen.
STEPS = [("accepted", "DLNA media item accepted"),
         ("session_start", "stream playback ffmpeg start"),
         ("window", "shell window opened label=player"),
         ("playing_report", "DLNA playback report accepted state=PLAYING")]


def log_time(line):
    """Seconds since the epoch of a log line "[2026-01-02T03:04:05.678Z] ..."."""
    stamp = line[1:line.index("]")].replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(stamp).timestamp()


# The stream analyzer's user agent: its probes are not the player's requests.
PROBE_AGENT = "Chrome/115"


def first_media_request(requests, sent_at, url):
    """When the first request for the cast's media after `sent_at` that is no
    probe reached the media server, or None."""
    prefix = url.split("://", 1)[1].split("/", 1)[1].rsplit("/", 1)[0]
    for request in requests:
        agent = dict((k.lower(), v) for k, v in request["headers"]).get("user-agent", "")
        if request["time"] >= sent_at and request["path"].lstrip("/").startswith(prefix) and PROBE_AGENT not in agent:
            return request["time"]
    return None


def breakdown(log_text, sent_at, frame_at, media_request_at=None):
    """Seconds from the SetAVTransportURI to each step's first line after it,
    to the player's first media request and to the first coloured frame."""
    steps = {}
    if media_request_at is not None:
        steps["media_request"] = round(media_request_at - sent_at, 3)
    for line in log_text.splitlines():
        if not line.startswith("[") or "]" not in line:
            continue
        at = log_time(line)
        if at < sent_at:
            continue
        for name, text in STEPS:
            if name not in steps and text in line:
                steps[name] = round(at - sent_at, 3)
    if frame_at is not None:
        steps["first_frame"] = round(frame_at - sent_at, 3)
    return steps


def peer_soap(cfg, action, arguments=""):
    urn = netlan.SERVICES["AVTransport"]
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{urn}"><InstanceID>0</InstanceID>{arguments}</u:{action}></s:Body></s:Envelope>').encode()
    try:
        result = netlan.http(cfg["renderer_ip"], PEER_PORT, "POST", "/upnp/control/rendertransport1",
                             {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{urn}#{action}"'}, body)
    except OSError:
        return ""  # it closes connections after one reply, now and then before it
    return result[2].decode() if result else ""


def peer_advancing(cfg, url):
    start = time.monotonic()
    peer_soap(cfg, "SetAVTransportURI", f"<CurrentURI>{escape(url)}</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")
    peer_soap(cfg, "Play", "<Speed>1</Speed>")
    while time.monotonic() - start < 20:
        rel = casts.rel_seconds(netlan.element(peer_soap(cfg, "GetPositionInfo"), "RelTime"))
        if rel:
            took = time.monotonic() - start
            peer_soap(cfg, "Stop")
            return took
        time.sleep(0.05)
    peer_soap(cfg, "Stop")
    return None


def live_feeder(phone_ip):
    with socket.socket() as probe:
        probe.bind((phone_ip, 0))
        port = probe.getsockname()[1]
    # 2 s GOP (-g 50 at 25 frames a second), restarted for every client.
    loop = ("for n in $(seq 1 200); do ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=640x360:rate=25 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 120 -c:v libx264 -tune zerolatency -g 50 -keyint_min 50 "
            "-sc_threshold 0 -c:a aac -f flv -listen 1 \"http://$0:$1/live.flv\" || true; done")
    feeder = subprocess.Popen(["bash", "-c", loop, phone_ip, str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(2)
    return feeder, f"http://{phone_ip}:{port}/live.flv"


def serve_media(bench, media):
    """Serves the folder `media` from the phone namespace; gives the port."""
    script = os.path.join(bench.home, "server.json")
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"routes": {"/": {"dir": media}}}, f)
    server = subprocess.Popen(["python3", os.path.join(casts.FIXTURES, "http_server.py"), script, "--host",
                               bench.cfg["phone_ip"], "--lifetime", "3000"], stdout=subprocess.PIPE, text=True,
                              start_new_session=True)
    bench.helpers.append(server)
    return int(server.stdout.readline())


def main():
    if netlan.run_in_phone_namespace(os.path.abspath(__file__)):
        return
    Bench.make_home("mirava-bench-", {"deviceName": "Mirava-BENCH", "udn": "uuid:3f0c2a4e-5b6d-4e7f-8091-a2b3c4d5e6f7",
                                      "autoPlay": True, "darkMode": True, "downloadsEnabled": False})
    media = os.path.join(OUT, "media")
    casts.make_media(media)
    port = serve_media(Bench, media)
    feeder, live_url = live_feeder(Bench.cfg["phone_ip"])
    Bench.helpers.append(feeder)
    Bench.start_program(range(340, 440))
    bench = Bench()
    results = {"mirava": {}, "mirava_position": {}, "gmediarender": {}}
    steps = {}
    try:
        wait_until("the main window", lambda: bench.windows("Mirava"), 90)
        bench.wait_for_receiver()
        base = f"http://{Bench.cfg['phone_ip']}:{port}"
        kinds = [("mp4", f"{base}/mp4/clip.mp4", "video/mp4"),
                 ("hls_vod_60s", f"{base}/vod60/index.m3u8", casts.HLS_MIME),
                 ("live_flv_2s_gop", live_url, "video/x-flv")]
        screen = Screen(Bench.display)
        for run in range(RUNS):
            for kind, url, mime in kinds:
                title = f"Bench {kind} {run}"
                sent_at = time.time()
                took, wid, advanced, marks = bench.first_frame(screen, title, url, mime)
                results["mirava"].setdefault(kind, []).append(None if took is None else round(took, 3))
                results["mirava_position"].setdefault(kind, []).append(advanced)
                time.sleep(0.1)  # the log writes its lines in batches
                requests = json.loads(netlan.http(Bench.cfg["phone_ip"], port, "GET", "/__requests")[2])
                step = breakdown(bench.log(), sent_at, None if took is None else sent_at + took,
                                 first_media_request(requests, sent_at, url))
                step.update(marks)
                steps.setdefault(kind, []).append(step)
                if wid:
                    bench.close(wid, title)
        print(json.dumps({"mirava": results["mirava"]}), file=sys.stderr, flush=True)
        peer = subprocess.Popen(netlan.in_renderer(Bench.cfg, "gmediarender", "-f", "peer", "-p", str(PEER_PORT),
                                                   "-u", "2c0e7a1c-0f35-4e5d-8a7b-6c5d4e3f2a1b",
                                                   # Sinks that keep to the clock: a plain fakesink
                                                   # runs through the media at once.
                                                   "--gstout-audiopipe", "fakesink sync=true",
                                                   "--gstout-videopipe", "fakesink sync=true"),
                                env=Bench.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        Bench.helpers.append(peer)
        wait_until("gmediarender", lambda: netlan.port_open(Bench.cfg["renderer_ip"], PEER_PORT), 30)
        for run in range(RUNS):
            for kind, url, _ in kinds:
                took = peer_advancing(Bench.cfg, url)
                results["gmediarender"].setdefault(kind, []).append(None if took is None else round(took, 3))
    finally:
        Bench.tearDownClass()
    for side in results.values():
        for kind, runs in list(side.items()):
            done = [r for r in runs if r is not None]
            side[kind] = {"runs": runs, "median": statistics.median(done) if done else None}
    results["mirava_steps"] = {kind: {name: statistics.median(r[name] for r in runs if name in r)
                                      for name in {n for r in runs for n in r}}
                               for kind, runs in steps.items()}
    results["mirava_step_runs"] = steps
    results["load_average"] = os.getloadavg()
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
