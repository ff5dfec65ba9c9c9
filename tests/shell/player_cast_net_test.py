"""Casts play end to end, as a user sees them, on a private LAN of namespaces.

Mirava runs under its own X server and D-Bus session inside the renderer
namespace of a two-host LAN (tests/dlna_net/netlan.py), with Auto Play on;
this file runs in the phone namespace and serves media made by ffmpeg: an
MP4, a 60 s HLS VOD, a 10-minute low-resolution HLS VOD, a master playlist
of VOD variants and a live FLV sent in real time. For each, the phone sends
SetAVTransportURI and Play: the main window opens a player window, whose
pixels (XGetImage) must show a picture that is not black and that changes
over 2 s; the phone's GetTransportInfo reads PLAYING and, for on-demand
media, GetPositionInfo's first RelTime is near 0 and its TrackDuration
comes to the media's whole length (playback starts at the start, not in a
live window near the end). Closing the window the way a window manager does (WM_DELETE_WINDOW)
makes the page report "stopped" and stop its session: the session's ffmpeg
ends and its folder goes. Screenshots land in OUT_DIR; the media are made
once and kept there.

    player_cast_net_test.py MIRAVA_BINARY OUT_DIR
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_desktop  # noqa: E402
from lan_desktop import CLOSE_SCRIPT, OUT, LanDesktopTest, netlan, wait_until  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


HLS_MIME = "application/vnd.apple.mpegurl"
# Where playback may have got to when the phone first reads PLAYING.
START_SLACK_S = 5


def source(seconds, size, rate=25):
    return ["-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds)]


def h264(gop, preset="veryfast"):
    return ["-c:v", "libx264", "-preset", preset, "-profile:v", "baseline", "-pix_fmt", "yuv420p",
            "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k"]


def hls(folder, pattern="seg%03d.ts"):
    return ["-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
            "-hls_segment_filename", os.path.join(folder, pattern)]


# The phone's media, each made into a folder of its own when it is missing.
MEDIA = {
    "mp4": lambda d: [FFMPEG + source(30, "320x180") + h264(25) + ["-movflags", "+faststart", os.path.join(d, "clip.mp4")]],
    "vod60": lambda d: [FFMPEG + source(60, "640x360") + h264(50) + hls(d) + [os.path.join(d, "index.m3u8")]],
    # Ten minutes, small and quick to make: 160 x 90 at 10 frames a second.
    "vod600": lambda d: [FFMPEG + source(600, "160x90", 10) + h264(20, "ultrafast") + hls(d) + [os.path.join(d, "index.m3u8")]],
    "master": lambda d: [FFMPEG + source(60, "640x360")
                         + ["-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "1:a"] + h264(50)
                         + ["-s:v:0", "640x360", "-b:v:0", "800k", "-s:v:1", "320x180", "-b:v:1", "300k",
                            "-var_stream_map", "v:0,a:0,name:360p v:1,a:1,name:180p", "-master_pl_name", "master.m3u8"]
                         + hls(d, "%v/seg%03d.ts") + [os.path.join(d, "%v", "index.m3u8")]],
}


def make_media(base):
    """The media under base/NAME, made once (into a temporary folder, then
    renamed) and kept for later runs."""
    for name, commands in MEDIA.items():
        final = os.path.join(base, name)
        if os.path.exists(final):
            continue
        work = final + ".part"
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        for command in commands(work):
            subprocess.run(command, check=True, timeout=240)
        os.rename(work, final)


def rel_seconds(text):
    match = re.fullmatch(r"(\d+):(\d{2}):(\d{2})(?:\.\d+)?", text or "")
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + int(match.group(3)) if match else None


class CastsPlayAsSeen(LanDesktopTest):
    @classmethod
    def setUpClass(cls):
        cls.make_home("mirava-cast-", {"deviceName": "Mirava-CAST", "udn": "uuid:8a6d0f2e-3b1c-4d5e-9f70-1a2b3c4d5e6f",
                                       "autoPlay": True, "darkMode": True, "downloadsEnabled": False})
        cls.runtime_dir = os.path.join(cls.home, "run")
        os.makedirs(cls.runtime_dir, mode=0o700)
        cls.media = os.path.join(OUT, "media")
        make_media(cls.media)
        script = os.path.join(cls.home, "server.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"routes": {"/": {"dir": cls.media}}}, f)
        cls.server = subprocess.Popen(["python3", os.path.join(FIXTURES, "http_server.py"), script,
                                       "--host", cls.cfg["phone_ip"], "--lifetime", "600"],
                                      stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.helpers.append(cls.server)
        cls.port = int(cls.server.stdout.readline())
        cls.start_program(range(240, 340), {"XDG_RUNTIME_DIR": cls.runtime_dir})
        cls.receiver_up = False

    # ---- helpers -------------------------------------------------------

    def soap(self, service, action, arguments=""):
        status, reply = netlan.soap(self.cfg["renderer_ip"], 8199, service, action, arguments)
        self.assertEqual(status, 200, reply)
        return reply

    def transport_state(self):
        return netlan.element(self.soap("AVTransport", "GetTransportInfo"), "CurrentTransportState")

    def position(self):
        """(RelTime, TrackDuration) in whole seconds."""
        reply = self.soap("AVTransport", "GetPositionInfo")
        return rel_seconds(netlan.element(reply, "RelTime")), rel_seconds(netlan.element(reply, "TrackDuration"))

    def our_ffmpegs(self):
        """ffmpeg processes started by this test's program (by its HOME)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() != "ffmpeg":
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"HOME={self.home}".encode() in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                continue
        return found

    def session_folders(self):
        base = os.path.join(self.runtime_dir, "Mirava", "MiravaStreamPlayback")
        return os.listdir(base) if os.path.isdir(base) else []

    def cast(self, title, url, mime, name, duration=None):
        """Casts url and waits for its player window to show a moving
        picture; the window's id. For on-demand media (a duration given)
        the phone's first position is near the start, and the page comes to
        report the whole duration (once the remux has it): a page that plays
        only the last part of the media, from a live window, reports none."""
        if not self.receiver_up:
            wait_until("the main window", lambda: self.windows("Mirava"), 90)
            self.wait_for_receiver()
            type(self).receiver_up = True
        # What runs before this cast is not its own (a window an earlier
        # failure left open keeps its session).
        self.earlier = (set(self.our_ffmpegs()), set(self.session_folders()))
        didl = lan_desktop.didl(escape(title), mime)
        self.soap("AVTransport", "SetAVTransportURI",
                  f"<CurrentURI>{escape(url)}</CurrentURI>"
                  f"<CurrentURIMetaData>{escape(didl.format(url=escape(url)))}</CurrentURIMetaData>")
        self.soap("AVTransport", "Play", "<Speed>1</Speed>")
        player = wait_until(f"the player window of {title}", lambda: self.windows(title), 60)[0][0]
        # "PLAYING" reaches the renderer only from the page's own report.
        wait_until(f"PLAYING for {title}", lambda: self.transport_state() == "PLAYING", 90, step=0.2)
        if duration is not None:
            start, _ = self.position()
            self.assertIsNotNone(start)
            self.assertLessEqual(start, START_SLACK_S, f"{title} did not play from its start")
        self.wait_for_moving_picture(player, 60, f"{name}.png")
        if duration is not None:
            wait_until(f"the whole duration of {title}", lambda: self.position()[1] == duration, 60, step=0.5)
        return player

    def close(self, player, title):
        """Closes as a window manager does; the window goes, the transport
        stops and the session leaves no process and no folder."""
        self.x("python3", "-c", CLOSE_SCRIPT, player)
        wait_until(f"the player window of {title} to close", lambda: not self.windows(title), 30)
        wait_until("STOPPED after the close", lambda: self.transport_state() == "STOPPED", 20)
        ffmpegs, folders = self.earlier
        wait_until("the session's ffmpeg to end", lambda: not set(self.our_ffmpegs()) - ffmpegs, 20)
        wait_until("the session folder to go", lambda: not set(self.session_folders()) - folders, 20)
        self.assertIsNone(self.app.poll(), "the program is still running")

    def url(self, path):
        return f"http://{self.cfg['phone_ip']}:{self.port}/{path}"

    # ---- the tests (run in this order, one program for all) -------------

    def test_1_mp4(self):
        player = self.cast("Phone MP4", self.url("mp4/clip.mp4"), "video/mp4", "cast-mp4", 30)
        self.close(player, "Phone MP4")

    def test_2_hls_vod_of_60_s(self):
        player = self.cast("Phone VOD", self.url("vod60/index.m3u8"), HLS_MIME, "cast-vod60", 60)
        self.wait_for_log("stream playback ffmpeg start")
        self.assertTrue(set(self.session_folders()) - self.earlier[1], "a session folder while playing")
        self.close(player, "Phone VOD")

    def test_3_hls_vod_of_10_minutes(self):
        player = self.cast("Phone Long VOD", self.url("vod600/index.m3u8"), HLS_MIME, "cast-vod600", 600)
        self.close(player, "Phone Long VOD")

    def test_4_vod_master(self):
        player = self.cast("Phone Master", self.url("master/master.m3u8"), HLS_MIME, "cast-master", 60)
        self.close(player, "Phone Master")

    def test_5_live_flv(self):
        # A real-time source that takes one client and ends with it; started
        # again for the next client (the kind probe and the remux each take
        # one), a bounded number of times.
        with socket.socket() as probe:
            probe.bind((self.cfg["phone_ip"], 0))
            port = probe.getsockname()[1]
        loop = ("for n in 1 2 3 4 5 6; do bash \"$0\" live-flv \"$1\" 60 \"$2\" || true; done")
        feeder = subprocess.Popen(["bash", "-c", loop, os.path.join(FIXTURES, "make_media.sh"), str(port), self.cfg["phone_ip"]],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.helpers.append(feeder)
        # Listening, seen without connecting (a connection would take the source).
        def listening():
            with open("/proc/net/tcp", encoding="ascii") as f:
                return f":{port:04X} " in f.read()
        wait_until("the live source", listening, 30)
        player = self.cast("Phone Live", f"http://{self.cfg['phone_ip']}:{port}/live.flv", "video/x-flv", "cast-live")
        self.close(player, "Phone Live")


if __name__ == "__main__":
    lan_desktop.main(__file__, ("Xvfb", "xdotool", "import", "dbus-run-session", "ffmpeg"))
