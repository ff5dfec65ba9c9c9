"""Control points written by others find and drive the receiver: GSSDP's
resource browser, and the npm packages node-ssdp and
upnp-mediarenderer-client."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

INTEROP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "interop")


class Interop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cfg = netlan.config()
        cls.h = Harness(prefix=netlan.in_renderer(cls.cfg))
        kind, snap = cls.h.call("start_receiver")
        assert kind == "ok", snap
        cls.snap = cls.h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])

    @classmethod
    def tearDownClass(cls):
        cls.h.call("stop_receiver")
        cls.h.close()

    def test_gssdp_finds_the_renderer(self):
        # Debian's GObject bindings belong to the system Python.
        result = subprocess.run(["/usr/bin/python3", os.path.join(INTEROP, "discover_gssdp.py"),
                                 self.cfg["phone_if"], "8"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        usn, location = result.stdout.split()[:2]
        self.assertEqual(usn, self.snap["settings"]["udn"] + "::urn:schemas-upnp-org:device:MediaRenderer:1")
        self.assertEqual(location, f"http://{self.cfg['renderer_ip']}:8199/description.xml")

    def test_npm_control_point_casts_and_drives_playback(self):
        self.assertTrue(os.path.isdir(os.path.join(INTEROP, "node_modules")),
                        "run scripts/install-deps.sh to install the control-point packages")
        url = f"http://{self.cfg['phone_ip']}:9/interop.mp4"
        result = subprocess.run([shutil.which("node") or "node", os.path.join(INTEROP, "cast.js"), url,
                                 "Interop Clip"], capture_output=True, text=True, timeout=40, cwd=INTEROP)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(seen["location"], f"http://{self.cfg['renderer_ip']}:8199/description.xml")
        self.assertEqual(seen["friendlyName"], self.snap["settings"]["deviceName"])
        self.assertEqual(seen["deviceType"], "urn:schemas-upnp-org:device:MediaRenderer:1")
        self.assertEqual(seen["transportState"], "PLAYING")
        self.assertEqual((seen["volumeBefore"], seen["volumeAfter"]), (50, 30))
        state = self.h.wait_event("mirava-state", lambda p: any(i["url"] == url for i in p["receivedItems"]))
        item = next(i for i in state["receivedItems"] if i["url"] == url)
        self.assertEqual(item["title"], "Interop Clip")


if __name__ == "__main__":
    unittest.main()
