"""The program ends when its last window closes, and can be started again.

Mirava runs under its own X server inside the renderer namespace of a
two-host LAN (tests/dlna_net/netlan.py), on a D-Bus session bus that this
test starts, so that every launch of the program meets the others on it;
this file runs in the phone namespace and serves an MP4 there. A cast with
Auto Play on opens a player window that plays. The main window is closed the
way a window manager closes it: the program goes on for its player, and a
second launch now hands over and shows nothing (the running instance has no
main window to bring forward). Closing the player then ends the program: it
exits 0 and the receiver's byebye reaches the phone. A new launch shows its
main window and its receiver answers again.

    app_exit_net_test.py MIRAVA_BINARY OUT_DIR
"""
import os
import subprocess
import sys
import time
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_desktop  # noqa: E402
from lan_desktop import CLOSE_SCRIPT, OUT, LanDesktopTest, netlan, wait_until  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

TITLE = "Phone Movie"
DIDL = lan_desktop.didl(TITLE, "video/mp4")



class LastWindowEndsTheProgram(LanDesktopTest):
    @classmethod
    def setUpClass(cls):
        cls.make_home("mirava-exit-", {"deviceName": "Mirava-EXIT", "udn": "uuid:3e0c5b7a-9d21-4f6e-8a43-5b1c2d3e4f50",
                                       "autoPlay": True, "darkMode": True, "downloadsEnabled": False})
        cls.media = os.path.join(cls.home, "media")
        os.makedirs(cls.media)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60",
                        "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac",
                        "-movflags", "+faststart", os.path.join(cls.media, "movie.mp4")], check=True, timeout=120)
        script = os.path.join(cls.home, "server.json")
        with open(script, "w", encoding="utf-8") as f:
            f.write('{"routes": {"/": {"dir": "%s"}}}' % cls.media)
        cls.server = subprocess.Popen(["python3", os.path.join(FIXTURES, "http_server.py"), script,
                                       "--host", cls.cfg["phone_ip"], "--lifetime", "280"],
                                      stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.helpers.append(cls.server)
        cls.port = int(cls.server.stdout.readline())

        # The X server and a session bus of the test's own in the renderer
        # namespace; the program's launches come and go on them.
        cls.display = next(f":{n}" for n in range(340, 440)
                           if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
        cls.xvfb = subprocess.Popen(netlan.in_renderer(cls.cfg, "Xvfb", cls.display, "-screen", "0", "1280x800x24",
                                                        "-nolisten", "tcp"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until("the X server", lambda: os.path.exists(f"/tmp/.X11-unix/X{cls.display[1:]}"), 20)
        cls.bus = subprocess.Popen(netlan.in_renderer(cls.cfg, "dbus-daemon", "--session", "--nofork",
                                                       "--print-address=1"),
                                   stdout=subprocess.PIPE, text=True, start_new_session=True)
        cls.helpers.append(cls.bus)
        address = cls.bus.stdout.readline().strip()
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.home, "DISPLAY": cls.display,
                   "DBUS_SESSION_BUS_ADDRESS": address, "GTK_A11Y": "none", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        cls.app_output = open(os.path.join(OUT, "mirava.log"), "w", encoding="utf-8")
        # What the phone hears on the SSDP group, from before the first launch.
        cls.multicast = netlan.MulticastListener(cls.cfg["phone_ip"])
        cls.app = cls.launch()

    @classmethod
    def tearDownClass(cls):
        cls.multicast.close()
        super().tearDownClass()

    @classmethod
    def launch(cls):
        return subprocess.Popen(netlan.in_renderer(cls.cfg, cls.binary()), env=cls.env, stdout=cls.app_output,
                                stderr=subprocess.STDOUT, start_new_session=True)

    @staticmethod
    def binary():
        return lan_desktop.BINARY

    # ---- helpers -------------------------------------------------------

    def soap(self, service, action, arguments=""):
        status, reply = netlan.soap(self.cfg["renderer_ip"], 8199, service, action, arguments)
        self.assertEqual(status, 200, reply)
        return reply

    def close(self, wid):
        """The window manager's close of one window."""
        self.x("python3", "-c", CLOSE_SCRIPT, wid)

    def ended(self, proc, seconds):
        try:
            return proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    # ---- the test ------------------------------------------------------

    def test_closing_the_last_window_ends_the_program_and_a_new_launch_shows_the_main_window(self):
        main = wait_until("the main window", lambda: self.windows("Mirava"), 90)[0][0]
        self.wait_for_receiver()

        url = f"http://{self.cfg['phone_ip']}:{self.port}/movie.mp4"
        self.soap("AVTransport", "SetAVTransportURI",
                  f"<CurrentURI>{escape(url)}</CurrentURI>"
                  f"<CurrentURIMetaData>{escape(DIDL.format(url=escape(url)))}</CurrentURIMetaData>")
        player = wait_until("the player window", lambda: self.windows(TITLE), 60)[0][0]
        wait_until("PLAYING from the player's report",
                   lambda: netlan.element(self.soap("AVTransport", "GetTransportInfo"),
                                          "CurrentTransportState") == "PLAYING", 90, step=0.5)

        # Without its main window the program goes on for the player.
        self.close(main)
        wait_until("the main window to close", lambda: not self.windows("Mirava"), 30)
        time.sleep(1)
        self.assertIsNone(self.app.poll(), "the program ended with a player still open")
        self.assertTrue(self.windows(TITLE), "the player window went with the main window")

        # A second launch now hands over to it and shows nothing.
        second = subprocess.run(netlan.in_renderer(self.cfg, "timeout", "20", self.binary()), env=self.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        time.sleep(1)
        self.assertFalse(self.windows("Mirava"), "a main window appeared")
        self.assertIsNone(self.app.poll())

        # Closing the player, the last window, ends the program; the phone
        # hears the receiver go. A receiver stopped before its third alive
        # round has started says no byebye, so the close waits for that
        # round (nine targets each) on a fast machine.
        self.assertTrue(self.multicast.wait_for("NTS: ssdp:alive", 27, 20), "the start's three alive rounds")
        self.close(player)
        code = self.ended(self.app, 30)
        self.assertEqual(code, 0, "the program did not end, or ended badly, after its last window closed")
        self.assertTrue(self.multicast.wait_for("NTS: ssdp:byebye", 1, 10), "no byebye reached the phone")

        # A new launch is a first instance again: its main window shows.
        type(self).app = self.launch()
        wait_until("the new launch's main window", lambda: self.windows("Mirava"), 90)
        self.wait_for_receiver()
        self.assertIsNone(self.app.poll(), "the new launch ended")


if __name__ == "__main__":
    lan_desktop.main(__file__, ("Xvfb", "xdotool", "dbus-daemon", "ffmpeg"))
