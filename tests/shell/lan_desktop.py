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

def didl(title, mime):
    """DIDL-Lite metadata of one video item; `{url}` is left to fill in."""
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            f'<item id="1" parentID="0" restricted="1"><dc:title>{title}</dc:title>'
            '<upnp:class>object.item.videoItem</upnp:class>'
            f'<res protocolInfo="http-get:*:{mime}:*">{{url}}</res></item></DIDL-Lite>')


# Reads a window's pixels twice, 2 s apart, with XGetImage (python3's ctypes
# on libX11), and prints as JSON the share of sampled pixels in the middle
# of the window that are not near black in the second picture, and the
# share that changed between the two.
PICTURE_SCRIPT = r"""
import ctypes, json, sys, time
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
x.XDestroyImage.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
window = int(sys.argv[1], 0)
root, wx, wy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
x.XGetGeometry(d, window, *(ctypes.byref(v) for v in (root, wx, wy, w, h, border, depth)))
def grab():
    image = x.XGetImage(d, window, 0, 0, w.value, h.value, 0xFFFFFFFF, 2)
    if not image:
        sys.exit("XGetImage failed")
    im = image.contents
    assert im.bits_per_pixel == 32, im.bits_per_pixel
    data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    points = []
    for py in range(h.value // 4, h.value * 3 // 4, 4):
        for px in range(w.value // 10, w.value * 9 // 10, 4):
            o = py * im.bytes_per_line + px * 4
            points.append((data[o], data[o + 1], data[o + 2]))
    x.XDestroyImage(image)
    return points
first = grab()
time.sleep(2)
second = grab()
lit = sum(max(p) > 48 for p in second) / len(second)
changed = sum(any(abs(a - b) > 24 for a, b in zip(p, q)) for p, q in zip(first, second)) / len(second)
print(json.dumps({"lit": round(lit, 3), "changed": round(changed, 3)}))
"""


def wait_until(what, check, seconds, step=0.25):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


def end_processes(procs):
    """Ends each process's group: SIGTERM, then SIGKILL after 10 s."""
    for proc in procs:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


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
        end_processes((cls.app, cls.xvfb, *cls.helpers))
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

    def picture(self, wid):
        """{"lit", "changed"} of the middle of a window (PICTURE_SCRIPT)."""
        return json.loads(self.x("python3", "-c", PICTURE_SCRIPT, wid))

    def wait_for_moving_picture(self, wid, seconds, name=None):
        """Waits until the window shows a picture that is not black and that
        changes over 2 s; keeps a screenshot of it as OUT/name."""
        seen = []
        def moving():
            facts = self.picture(wid)
            seen.append(facts)
            return facts["lit"] > 0.3 and facts["changed"] > 0.01 and facts
        try:
            facts = wait_until("a moving picture", moving, seconds, step=0.5)
        except AssertionError as error:
            raise AssertionError(f"{error}; the last pictures: {seen[-3:]}") from None
        finally:
            if name:
                self.x("import", "-window", wid, os.path.join(OUT, name), check=False)
        return facts

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, seconds=10):
        """The diagnostics log once it holds `text`: the program writes its
        lines from a thread of their own, a moment after what they report."""
        return wait_until(f"{text!r} in the log", lambda: text in self.log() and self.log(), seconds, step=0.1)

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
