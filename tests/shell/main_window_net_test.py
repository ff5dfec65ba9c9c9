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
import os
import re
import subprocess
import sys
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_desktop  # noqa: E402
from lan_desktop import OUT, LanDesktopTest, netlan, wait_until  # noqa: E402

TITLE = "Phone Clip"
DIDL = lan_desktop.didl(TITLE, "video/mp4")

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


class MainWindowOnTheLan(LanDesktopTest):
    @classmethod
    def setUpClass(cls):
        cls.make_home("mirava-mainwin-", {"deviceName": "Mirava-NET", "udn": "uuid:5d1c6c9e-1f7a-4c55-9a4b-0c3d2e1f0a9b",
                                          "autoPlay": True, "darkMode": True, "downloadsEnabled": False})
        cls.start_program(range(140, 240))

    # ---- helpers -------------------------------------------------------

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

    def player_labels(self):
        return re.findall(r"shell window opened label=(\S+)", self.log())

    # ---- the test ------------------------------------------------------

    def test_cast_shows_a_row_and_plays_in_player_windows(self):
        ip = self.cfg["renderer_ip"]
        main = wait_until("the main window", lambda: self.windows("Mirava"), 90)
        main_id, size = main[0]
        self.assertEqual(size, "900x560")

        # Nothing but the main page starts the receiver.
        status, _, body = self.wait_for_receiver()
        self.assertIn(b"<friendlyName>Mirava-NET</friendlyName>", body)
        self.wait_for_log("DLNA start requested deviceName=Mirava-NET")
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
    lan_desktop.main(__file__, ("Xvfb", "xdotool", "import", "convert", "dbus-run-session"))
