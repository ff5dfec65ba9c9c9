"""The whole program on a private LAN, as its user sees it.

Mirava runs under its own X server and D-Bus session inside the renderer
namespace of a two-host LAN (tests/dlna_net/netlan.py); this file runs in the
phone namespace. The main page starts the receiver (the phone can fetch its
description), a cast with a DIDL title plays at once through "mirava-play"
(Auto Play is on in the settings file) in a window labelled player_... on the
player page, the cast shows as a row in the main window, and that row's Play
button opens a second player window. Screenshots land in OUT_DIR.

    main_window_net_test.py MIRAVA_BINARY OUT_DIR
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

TITLE = "Phone Clip"
DIDL = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        f'<item id="1" parentID="0" restricted="1"><dc:title>{TITLE}</dc:title>'
        '<upnp:class>object.item.videoItem</upnp:class>'
        '<res protocolInfo="http-get:*:video/mp4:*">{url}</res></item></DIDL-Lite>')

# Where the first received row's Play button stands in the 900 x 560 main
# window (measured on the built page: row top 135, button 809..843 x 148..182),
# and a point on that button's tinted background beside its icon.
PLAY_BUTTON = (826, 165)
PLAY_BACKGROUND = (813, 152)
# The usage guide's first step badge (325..349 x 188..212), left of its digit:
# the page shows the guide only while its snapshot says the receiver runs.
GUIDE_BADGE = (329, 200)
GTK_BACKGROUND = (246, 245, 244)   # a window whose web view has not drawn yet
SIDEBAR = (33, 31, 27)             # the main page's sidebar


def wait_until(what, check, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


class MainWindowOnTheLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cfg = netlan.config()
        cls.home = tempfile.mkdtemp(prefix="mirava-mainwin-")
        data = os.path.join(cls.home, ".local", "share", "Tellowmere", "Mirava", "data")
        os.makedirs(data)
        with open(os.path.join(data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"deviceName": "Mirava-NET", "udn": "uuid:5d1c6c9e-1f7a-4c55-9a4b-0c3d2e1f0a9b",
                       "autoPlay": True, "darkMode": True, "downloadsEnabled": False}, f, indent=2)
        cls.log_path = os.path.join(cls.home, ".local", "state", "Tellowmere", "Mirava", "MiravaLumexDiagnostics.log")
        os.makedirs(OUT, exist_ok=True)
        cls.display = next(f":{n}" for n in range(140, 240)
                           if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.home, "DISPLAY": cls.display,
                   "GTK_A11Y": "none", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        cls.xvfb = subprocess.Popen(netlan.in_renderer(cls.cfg, "Xvfb", cls.display, "-screen", "0", "1280x800x24",
                                                        "-nolisten", "tcp"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until("the X server", lambda: os.path.exists(f"/tmp/.X11-unix/X{cls.display[1:]}"), 20)
        cls.app_output = open(os.path.join(OUT, "mirava.log"), "w", encoding="utf-8")
        cls.app = subprocess.Popen(netlan.in_renderer(cls.cfg, "dbus-run-session", "--", BINARY), env=cls.env,
                                   stdout=cls.app_output, stderr=subprocess.STDOUT, start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.app, cls.xvfb):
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
        """Visible windows with exactly this name, largest first (Xvfb also
        lists 1 x 1 helper windows of the same title)."""
        ids = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$", check=False).split()
        sized = []
        for wid in ids:
            geometry = re.search(r"Geometry: (\d+)x(\d+)", self.x("xdotool", "getwindowgeometry", wid, check=False))
            if geometry and int(geometry.group(1)) > 1:
                sized.append((int(geometry.group(1)) * int(geometry.group(2)), wid, f"{geometry.group(1)}x{geometry.group(2)}"))
        return [(wid, size) for _, wid, size in sorted(sized, reverse=True)]

    def screenshot(self, wid, name):
        path = os.path.join(OUT, name)
        self.x("import", "-window", wid, path)
        return path

    def pixel(self, path, point):
        text = subprocess.run(["convert", path, "-format", f"%[pixel:p{{{point[0]},{point[1]}}}]", "info:"],
                              capture_output=True, text=True, timeout=20).stdout
        match = re.search(r"\((\d+),(\d+),(\d+)", text)
        return tuple(int(v) for v in match.groups()) if match else None

    def greenish_at(self, wid, point, name):
        r, g, b = self.pixel(self.screenshot(wid, name), point) or (0, 0, 0)
        return g > r + 3 and g > b + 3

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def player_labels(self):
        return re.findall(r"shell window opened label=(\S+)", self.log())

    # ---- the test ------------------------------------------------------

    def test_cast_shows_a_row_and_plays_in_player_windows(self):
        ip = self.cfg["renderer_ip"]
        main = wait_until("the main window", lambda: self.windows("Mirava"), 90)
        main_id, size = main[0]
        self.assertEqual(size, "900x560")

        # Nothing but the main page starts the receiver.
        def description():
            try:
                reply = netlan.http(ip, 8199, "GET", "/description.xml", timeout=2)
            except OSError:
                return None
            return reply if reply and reply[0] == 200 else None
        status, _, body = wait_until("the receiver started by the page", description, 90, step=0.5)
        self.assertIn(b"<friendlyName>Mirava-NET</friendlyName>", body)
        self.assertIn("DLNA start requested deviceName=Mirava-NET", self.log())
        wait_until("the usage guide of a running receiver",
                   lambda: self.greenish_at(main_id, GUIDE_BADGE, "main-window-running.png"), 30, step=0.5)

        url = f"http://{self.cfg['phone_ip']}:9/clips/phone-clip.mp4"
        status, reply = netlan.soap(ip, 8199, "AVTransport", "SetAVTransportURI",
                                    f"<CurrentURI>{escape(url)}</CurrentURI>"
                                    f"<CurrentURIMetaData>{escape(DIDL.format(url=escape(url)))}</CurrentURIMetaData>")
        self.assertEqual(status, 200, reply)

        # Auto Play is on: the core's "mirava-play" opens the first player window.
        labels = wait_until("a player window", self.player_labels, 60)
        self.assertRegex(labels[0], r"^player_[0-9a-f-]{36}_[0-9a-z]+_1$")
        players = wait_until("the player window titled with the DIDL title", lambda: self.windows(TITLE), 30)
        self.assertEqual(players[0][1], "800x600")
        # Once its page is drawn (GTK's own light background gone), it is the
        # dark player page, not the main page with its sidebar.
        def drawn():
            colour = self.pixel(self.screenshot(players[0][0], "player-window.png"), (100, 300))
            return colour if colour and colour != GTK_BACKGROUND else None
        self.assertNotEqual(wait_until("the player page", drawn, 60, step=0.5), SIDEBAR, "the player window shows the main page")

        # The cast is a row in the main window; its Play opens another window.
        self.x("xdotool", "windowraise", main_id)
        wait_until("the received row's Play button",
                   lambda: self.greenish_at(main_id, PLAY_BACKGROUND, "main-window-row.png"), 30, step=0.5)
        self.x("xdotool", "mousemove", "--window", main_id, str(PLAY_BUTTON[0]), str(PLAY_BUTTON[1]), "click", "1")
        labels = wait_until("a second player window", lambda: len(self.player_labels()) >= 2 and self.player_labels(), 60)
        self.assertRegex(labels[1], r"^player_[0-9a-f-]{36}_[0-9a-z]+_2$")
        self.assertEqual(labels[0].split("_")[1], labels[1].split("_")[1], "both windows play the cast item")
        wait_until("two player windows titled with the DIDL title", lambda: len(self.windows(TITLE)) >= 2, 30)
        self.assertIsNone(self.app.poll(), "the program is still running")


if __name__ == "__main__":
    if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
        if not BINARY or not os.access(BINARY, os.X_OK):
            print("SKIP: no mirava binary given")
            sys.exit(netlan.SKIP)
        for tool in ("Xvfb", "xdotool", "import", "convert", "dbus-run-session"):
            if shutil.which(tool) is None:
                print(f"SKIP: {tool} is missing")
                sys.exit(netlan.SKIP)
        unittest.main(argv=[sys.argv[0]])
