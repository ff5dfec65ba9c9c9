"""A cast plays end to end, on a private LAN of network namespaces.

Mirava runs under its own X server and D-Bus session inside the renderer
namespace of a two-host LAN (tests/dlna_net/netlan.py), with Auto Play on;
this file runs in the phone namespace and serves an HLS VOD made by ffmpeg. The phone sends SetAVTransportURI and Play: the main window opens
a player window, whose page prepares a stream session and plays it through
hls.js in WebKitGTK; its reports make the phone's GetTransportInfo read
PLAYING and GetPositionInfo a RelTime that advances. Closing the window the
way a window manager does (WM_DELETE_WINDOW) makes the page report
"stopped" and stop its session: the session's ffmpeg ends and its folder
goes. Screenshots land in OUT_DIR.

    player_cast_net_test.py MIRAVA_BINARY OUT_DIR
"""
import json
import os
import re
import subprocess
import sys
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_desktop  # noqa: E402
from lan_desktop import OUT, LanDesktopTest, netlan, wait_until  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

TITLE = "Phone Stream"
DIDL = lan_desktop.didl(TITLE, "application/vnd.apple.mpegurl")

# Sends WM_DELETE_WINDOW to a toplevel, as a window manager's close does.
CLOSE_SCRIPT = r"""
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
window = int(sys.argv[1], 0)
event = XEvent()
event.xclient.type = 33
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
x.XFlush(d)
x.XCloseDisplay(d)
"""


def rel_seconds(text):
    match = re.fullmatch(r"(\d+):(\d{2}):(\d{2})(?:\.\d+)?", text or "")
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + int(match.group(3)) if match else None


class CastPlaysEndToEnd(LanDesktopTest):
    @classmethod
    def setUpClass(cls):
        cls.make_home("mirava-cast-", {"deviceName": "Mirava-CAST", "udn": "uuid:8a6d0f2e-3b1c-4d5e-9f70-1a2b3c4d5e6f",
                                       "autoPlay": True, "darkMode": True, "downloadsEnabled": False})
        cls.runtime_dir = os.path.join(cls.home, "run")
        os.makedirs(cls.runtime_dir, mode=0o700)

        # The phone's media: an HLS VOD of 40 s (long enough to be closed
        # while it plays) on the phone's own address.
        cls.media = os.path.join(cls.home, "media")
        os.makedirs(os.path.join(cls.media, "vod"))
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "40",
                        "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac",
                        "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                        "-hls_segment_filename", os.path.join(cls.media, "vod", "seg%03d.ts"),
                        os.path.join(cls.media, "vod", "index.m3u8")], check=True, timeout=120)
        script = os.path.join(cls.home, "server.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"routes": {"/": {"dir": cls.media}}}, f)
        cls.server = subprocess.Popen(["python3", os.path.join(FIXTURES, "http_server.py"), script,
                                       "--host", cls.cfg["phone_ip"], "--lifetime", "280"],
                                      stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.helpers.append(cls.server)
        cls.port = int(cls.server.stdout.readline())
        cls.start_program(range(240, 340), {"XDG_RUNTIME_DIR": cls.runtime_dir})

    # ---- helpers -------------------------------------------------------

    def soap(self, service, action, arguments=""):
        status, reply = netlan.soap(self.cfg["renderer_ip"], 8199, service, action, arguments)
        self.assertEqual(status, 200, reply)
        return reply

    def transport_state(self):
        return netlan.element(self.soap("AVTransport", "GetTransportInfo"), "CurrentTransportState")

    def rel_time(self):
        return rel_seconds(netlan.element(self.soap("AVTransport", "GetPositionInfo"), "RelTime"))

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

    # ---- the test ------------------------------------------------------

    def test_a_cast_plays_reports_its_position_and_stops_when_closed(self):
        wait_until("the main window", lambda: self.windows("Mirava"), 90)
        self.wait_for_receiver()

        url = f"http://{self.cfg['phone_ip']}:{self.port}/vod/index.m3u8"
        self.soap("AVTransport", "SetAVTransportURI",
                  f"<CurrentURI>{escape(url)}</CurrentURI>"
                  f"<CurrentURIMetaData>{escape(DIDL.format(url=escape(url)))}</CurrentURIMetaData>")
        self.soap("AVTransport", "Play", "<Speed>1</Speed>")

        player = wait_until("the player window", lambda: self.windows(TITLE), 60)[0][0]
        # "playing" reaches the renderer only from the page's own state.
        wait_until("PLAYING from the player's report", lambda: self.transport_state() == "PLAYING", 90, step=0.5)
        first = wait_until("a position", lambda: self.rel_time() is not None and self.rel_time() + 1, 20) - 1
        later = wait_until("an advancing RelTime", lambda: (self.rel_time() or 0) > first and self.rel_time(), 20)
        self.assertGreater(later, first)
        self.x("import", "-window", player, os.path.join(OUT, "player-playing.png"), check=False)
        self.assertIn("stream playback ffmpeg start", self.log())
        self.assertTrue(self.session_folders(), "a session folder while playing")

        # Closing while it plays leaves the transport STOPPED and nothing running.
        self.x("python3", "-c", CLOSE_SCRIPT, player)
        wait_until("the player window to close", lambda: not self.windows(TITLE), 30)
        wait_until("STOPPED after the close", lambda: self.transport_state() == "STOPPED", 20)
        wait_until("the session's ffmpeg to end", lambda: not self.our_ffmpegs(), 20)
        wait_until("the session folder to go", lambda: not self.session_folders(), 20)
        self.assertIsNone(self.app.poll(), "the program is still running")


if __name__ == "__main__":
    lan_desktop.main(__file__, ("Xvfb", "xdotool", "import", "dbus-run-session", "ffmpeg"))
