"""The receiver's life on a private LAN: starts at once, two networks, exit."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402


def locations(datagrams, nts="ssdp:alive"):
    return [m.group(1) for d in datagrams if f"NTS: {nts}" in d
            for m in [re.search(r"^LOCATION: (\S+)", d, re.M | re.I)] if m]


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()
        self.ip = self.cfg["renderer_ip"]
        self.phone = self.cfg["phone_ip"]

    def harness(self):
        return Harness(prefix=netlan.in_renderer(self.cfg))

    def test_two_starts_at_once_leave_the_receiver_that_the_state_names(self):
        with self.harness() as h:
            multicast = netlan.MulticastListener(self.phone)
            try:
                calls = [h.send("start_receiver"), h.send("start_receiver")]
                for call in calls:
                    self.assertIn("ok", h.reply(call))
                port = h.call("get_app_state")[1]["service"]["httpPort"]
                self.assertEqual(port, 8199)
                self.assertTrue(netlan.port_open(self.ip, 8199))
                self.assertFalse(netlan.port_open(self.ip, 8200))
                # The one receiver announces itself; whatever the displaced
                # one sent, the last word on the wire is the live one's.
                seen = len(multicast.datagrams)
                self.assertTrue(multicast.wait_for("NTS: ssdp:alive", seen + 9, timeout=4))
                time.sleep(0.3)
                live = f"http://{self.ip}:{port}/description.xml"
                with multicast._lock:
                    later = multicast.datagrams[seen:]
                self.assertTrue(locations(later))
                self.assertEqual(set(locations(later)), {live})
                self.assertEqual(locations(later, "ssdp:byebye"), [])
                h.call("stop_receiver")
            finally:
                multicast.close()

    def test_starts_restarts_and_stops_at_once_leave_the_state_true(self):
        # The calls take turns in whatever order they reach the receiver;
        # whichever came last, the state names what runs.
        with self.harness() as h:
            calls = [h.send("start_receiver"), h.send("restart_receiver"), h.send("stop_receiver"),
                     h.send("start_receiver")]
            replies = [h.reply(call) for call in calls]
            self.assertTrue(all("ok" in r for r in replies), replies)
            service = h.call("get_app_state")[1]["service"]
            if service["isRunning"]:
                self.assertEqual(service["httpPort"], 8199)
                self.assertTrue(netlan.port_open(self.ip, 8199))
            else:
                self.assertFalse(netlan.port_open(self.ip, 8199))
            self.assertFalse(netlan.port_open(self.ip, 8200))
            h.call("stop_receiver")
            self.assertFalse(netlan.port_open(self.ip, 8199))

    def test_each_network_hears_the_address_it_can_reach(self):
        with netlan.SecondLan(self.cfg) as second, self.harness() as h:
            multicast = netlan.MulticastListener(self.phone)
            remote = netlan.RemoteMulticastListener(second.ns, second.phone_ip, 2.5)
            try:
                kind, snap = h.call("start_receiver")
                self.assertEqual(kind, "ok", snap)
                heard = remote.collect()
                self.assertTrue(multicast.wait_for("NTS: ssdp:alive", 9, timeout=3))
                h.call("stop_receiver")
                with multicast._lock:
                    first = list(multicast.datagrams)
            finally:
                multicast.close()
            self.assertEqual(set(locations(heard)), {f"http://{second.renderer_ip}:8199/description.xml"})
            self.assertEqual(set(locations(first)), {f"http://{self.ip}:8199/description.xml"})

    def test_ending_the_program_sends_the_byebyes(self):
        multicast = netlan.MulticastListener(self.phone)
        try:
            h = self.harness()
            try:
                kind, snap = h.call("start_receiver")
                self.assertEqual(kind, "ok", snap)
                # Past the three first rounds (0, 1 and 3 s): a stop before
                # their end sends no byebye.
                self.assertTrue(multicast.wait_for("NTS: ssdp:alive", 27, timeout=5))
            finally:
                self.assertEqual(h.close(), 0)  # end of input: the program exits
            self.assertTrue(multicast.wait_for("NTS: ssdp:byebye", 9, timeout=2))
            self.assertFalse(netlan.port_open(self.ip, 8199))
        finally:
            multicast.close()


if __name__ == "__main__":
    unittest.main()
