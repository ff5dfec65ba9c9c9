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
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from html import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dlna_net"))
import netlan  # noqa: E402

BINARY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
OUT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else tempfile.gettempdir()
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

TITLE = "Phone Stream"
DIDL = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        f'<item id="1" parentID="0" restricted="1"><dc:title>{TITLE}</dc:title>'
        '<upnp:class>object.item.videoItem</upnp:class>'
        '<res protocolInfo="http-get:*:application/vnd.apple.mpegurl:*">{url}</res></item></DIDL-Lite>')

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


def wait_until(what, check, seconds, step=0.25):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


def rel_seconds(text):
    match = re.fullmatch(r"(\d+):(\d{2}):(\d{2})(?:\.\d+)?", text or "")
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + int(match.group(3)) if match else None


class CastPlaysEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cfg = netlan.config()
        cls.home = tempfile.mkdtemp(prefix="mirava-cast-")
        data = os.path.join(cls.home, ".local", "share", "Tellowmere", "Mirava", "data")
        os.makedirs(data)
        with open(os.path.join(data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"deviceName": "Mirava-CAST", "udn": "uuid:8a6d0f2e-3b1c-4d5e-9f70-1a2b3c4d5e6f",
                       "autoPlay": True, "darkMode": True, "downloadsEnabled": False}, f, indent=2)
        cls.runtime_dir = os.path.join(cls.home, "run")
        os.makedirs(cls.runtime_dir, mode=0o700)
        cls.log_path = os.path.join(cls.home, ".local", "state", "Tellowmere", "Mirava", "MiravaLumexDiagnostics.log")
        os.makedirs(OUT, exist_ok=True)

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
        cls.port = int(cls.server.stdout.readline())

        cls.display = next(f":{n}" for n in range(240, 340)
                           if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.home, "DISPLAY": cls.display,
                   "XDG_RUNTIME_DIR": cls.runtime_dir, "GTK_A11Y": "none", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        cls.xvfb = subprocess.Popen(netlan.in_renderer(cls.cfg, "Xvfb", cls.display, "-screen", "0", "1280x800x24",
                                                        "-nolisten", "tcp"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until("the X server", lambda: os.path.exists(f"/tmp/.X11-unix/X{cls.display[1:]}"), 20)
        cls.app_output = open(os.path.join(OUT, "mirava.log"), "w", encoding="utf-8")
        cls.app = subprocess.Popen(netlan.in_renderer(cls.cfg, "dbus-run-session", "--", BINARY), env=cls.env,
                                   stdout=cls.app_output, stderr=subprocess.STDOUT, start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.app, cls.xvfb, cls.server):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)
        cls.app_output.close()
        if os.path.exists(cls.log_path):
            shutil.copy(cls.log_path, os.path.join(OUT, "diagnostics.log"))
        shutil.rmtree(cls.home, ignore_errors=True)

    # ---- helpers -------------------------------------------------------

    def x(self, *command, check=True):
        result = subprocess.run(netlan.in_renderer(self.cfg, *command), env=self.env, capture_output=True, text=True,
                                timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"{command[0]} failed: {result.stderr}")
        return result.stdout

    def windows(self, name):
        """Visible windows with exactly this name, largest first."""
        ids = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$", check=False).split()
        sized = []
        for wid in ids:
            geometry = re.search(r"Geometry: (\d+)x(\d+)", self.x("xdotool", "getwindowgeometry", wid, check=False))
            if geometry and int(geometry.group(1)) > 1:
                sized.append((int(geometry.group(1)) * int(geometry.group(2)), wid))
        return [wid for _, wid in sorted(sized, reverse=True)]

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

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

        def description():
            try:
                reply = netlan.http(self.cfg["renderer_ip"], 8199, "GET", "/description.xml", timeout=2)
            except OSError:
                return None
            return reply if reply and reply[0] == 200 else None
        wait_until("the receiver started by the page", description, 90, step=0.5)

        url = f"http://{self.cfg['phone_ip']}:{self.port}/vod/index.m3u8"
        self.soap("AVTransport", "SetAVTransportURI",
                  f"<CurrentURI>{escape(url)}</CurrentURI>"
                  f"<CurrentURIMetaData>{escape(DIDL.format(url=escape(url)))}</CurrentURIMetaData>")
        self.soap("AVTransport", "Play", "<Speed>1</Speed>")

        player = wait_until("the player window", lambda: self.windows(TITLE), 60)[0]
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
    if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
        if not BINARY or not os.access(BINARY, os.X_OK):
            print("SKIP: no mirava binary given")
            sys.exit(netlan.SKIP)
        for tool in ("Xvfb", "xdotool", "import", "dbus-run-session", "ffmpeg"):
            if shutil.which(tool) is None:
                print(f"SKIP: {tool} is missing")
                sys.exit(netlan.SKIP)
        unittest.main(argv=[sys.argv[0]])
