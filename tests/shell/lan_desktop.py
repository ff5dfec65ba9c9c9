"""The whole program on a private LAN, for the shell's network tests.

Mirava runs under its own X server and D-Bus session inside the renderer
namespace of a two-host LAN (tests/dlna_net/netlan.py); the test itself runs
in the phone namespace. `LanDesktopTest` starts and ends the program and has
the helpers that read its windows and its log; `main` runs a test file in
the phone namespace, or skips when its tools are missing.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dlna_net"))
import netlan  # noqa: E402

BINARY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
OUT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else tempfile.gettempdir()


def didl(title, mime):
    """DIDL-Lite metadata of one video item; `{url}` is left to fill in."""
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            f'<item id="1" parentID="0" restricted="1"><dc:title>{title}</dc:title>'
            '<upnp:class>object.item.videoItem</upnp:class>'
            f'<res protocolInfo="http-get:*:{mime}:*">{{url}}</res></item></DIDL-Lite>')


def wait_until(what, check, seconds, step=0.25):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


class LanDesktopTest(unittest.TestCase):
    """A test class whose program runs for the whole class."""

    @classmethod
    def make_home(cls, prefix, settings):
        """A fresh home with the given settings.json; the program's log path."""
        cls.cfg = netlan.config()
        cls.home = tempfile.mkdtemp(prefix=prefix)
        data = os.path.join(cls.home, ".local", "share", "Tellowmere", "Mirava", "data")
        os.makedirs(data)
        with open(os.path.join(data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2)
        cls.log_path = os.path.join(cls.home, ".local", "state", "Tellowmere", "Mirava", "MiravaLumexDiagnostics.log")
        cls.helpers = []
        os.makedirs(OUT, exist_ok=True)

    @classmethod
    def start_program(cls, displays, extra_env=None):
        """Xvfb on the first free display number of `displays`, then the
        program under a D-Bus session of its own, both in the renderer
        namespace."""
        cls.display = next(f":{n}" for n in displays
                           if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
        cls.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cls.home, "DISPLAY": cls.display,
                   **(extra_env or {}), "GTK_A11Y": "none", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        cls.xvfb = subprocess.Popen(netlan.in_renderer(cls.cfg, "Xvfb", cls.display, "-screen", "0", "1280x800x24",
                                                        "-nolisten", "tcp"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until("the X server", lambda: os.path.exists(f"/tmp/.X11-unix/X{cls.display[1:]}"), 20)
        cls.app_output = open(os.path.join(OUT, "mirava.log"), "w", encoding="utf-8")
        cls.app = subprocess.Popen(netlan.in_renderer(cls.cfg, "dbus-run-session", "--", BINARY), env=cls.env,
                                   stdout=cls.app_output, stderr=subprocess.STDOUT, start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.app, cls.xvfb, *cls.helpers):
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
        """Visible windows with exactly this name as (id, "WxH"), largest
        first (Xvfb also lists 1 x 1 helper windows of the same title)."""
        ids = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$", check=False).split()
        sized = []
        for wid in ids:
            geometry = re.search(r"Geometry: (\d+)x(\d+)", self.x("xdotool", "getwindowgeometry", wid, check=False))
            if geometry and int(geometry.group(1)) > 1:
                sized.append((int(geometry.group(1)) * int(geometry.group(2)), wid, f"{geometry.group(1)}x{geometry.group(2)}"))
        return [(wid, size) for _, wid, size in sorted(sized, reverse=True)]

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_receiver(self):
        """The description reply once the main page has started the receiver."""
        def description():
            try:
                reply = netlan.http(self.cfg["renderer_ip"], 8199, "GET", "/description.xml", timeout=2)
            except OSError:
                return None
            return reply if reply and reply[0] == 200 else None
        return wait_until("the receiver started by the page", description, 90, step=0.5)


def main(test_file, tools):
    """Runs the file's tests in the phone namespace (re-running it there)."""
    if not netlan.run_in_phone_namespace(os.path.abspath(test_file)):
        if not BINARY or not os.access(BINARY, os.X_OK):
            print("SKIP: no mirava binary given")
            sys.exit(netlan.SKIP)
        for tool in tools:
            if shutil.which(tool) is None:
                print(f"SKIP: {tool} is missing")
                sys.exit(netlan.SKIP)
        unittest.main(argv=[sys.argv[0]])
