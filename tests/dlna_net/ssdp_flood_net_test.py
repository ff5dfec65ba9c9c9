"""A burst of SSDP searches from one phone: another phone on the same LAN is
still answered at once, and the flooding phone gets only a bounded share."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

BURST = 10_000
BURST_SECONDS = 3.0
SEARCHES_PER_SECOND = 10  # what one address may ask for
SEARCH_BURST = 10
ANSWERS_PER_SEARCH = 18  # ssdp:all: nine targets, each sent twice


def search_bytes(st):
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            f"MX: 1\r\nST: {st}\r\n\r\n").encode()


def multicast_socket(source_ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.bind((source_ip, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source_ip))
    return s


class Flooder:
    """Sends BURST ssdp:all searches from one address, paced over
    BURST_SECONDS, and counts the answers that come back to it."""

    def __init__(self, source_ip):
        self.sock = multicast_socket(source_ip)
        self.sock.settimeout(0.1)
        self.sent = 0
        self.answers = 0
        self.done = threading.Event()
        self._stop = False
        self.sender = threading.Thread(target=self._send, daemon=True)
        self.receiver = threading.Thread(target=self._receive, daemon=True)

    def start(self):
        self.receiver.start()
        self.sender.start()

    def _send(self):
        request = search_bytes("ssdp:all")
        start = time.monotonic()
        for i in range(BURST):
            early = start + BURST_SECONDS * i / BURST - time.monotonic()
            if early > 0:
                time.sleep(early)
            self.sock.sendto(request, (netlan.SSDP_GROUP, 1900))
            self.sent += 1
        self.done.set()

    def _receive(self):
        while not self._stop:
            try:
                self.sock.recvfrom(8192)
                self.answers += 1
            except socket.timeout:
                continue
            except OSError:
                break

    def close(self):
        self._stop = True
        self.sender.join(BURST_SECONDS + 5)
        self.receiver.join(2)
        self.sock.close()


def first_answer(source_ip, st, within):
    """Searches like a phone does (the request repeated a few times), and
    returns the seconds until the first answer, or None."""
    s = multicast_socket(source_ip)
    try:
        start = time.monotonic()
        for attempt in range(3):
            s.sendto(search_bytes(st), (netlan.SSDP_GROUP, 1900))
            until = min(start + within, time.monotonic() + 0.5)
            while time.monotonic() < until:
                s.settimeout(max(0.01, until - time.monotonic()))
                try:
                    data, _ = s.recvfrom(8192)
                except socket.timeout:
                    break
                if f"\r\nST: {st}\r\n" in data.decode("utf-8", "replace"):
                    return time.monotonic() - start
        return None
    finally:
        s.close()


def transport_state(renderer_ip, source_ip, timeout):
    """GetTransportInfo from `source_ip`: (seconds, state) or None."""
    urn = netlan.SERVICES["AVTransport"]
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            f'<u:GetTransportInfo xmlns:u="{urn}"><InstanceID>0</InstanceID></u:GetTransportInfo>'
            '</s:Body></s:Envelope>').encode()
    head = (f"POST /AVTransport/control HTTP/1.1\r\nHost: {renderer_ip}:8199\r\n"
            f"Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"{urn}#GetTransportInfo\"\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    start = time.monotonic()
    try:
        reply = netlan.exchange(renderer_ip, 8199, head + body, timeout, source_ip)
    except OSError:
        return None
    return time.monotonic() - start, netlan.element(reply.decode("utf-8", "replace"), "CurrentTransportState")


def process_figures(pid):
    """(CPU seconds used so far, resident kB) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return cpu, rss


class SearchBurst(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()
        self.ip = self.cfg["renderer_ip"]
        self.flooder_ip = self.cfg["phone_ip"]
        # A second phone on the same LAN: another address on the phone side.
        self.other_ip = self.flooder_ip.rsplit(".", 1)[0] + ".3"
        subprocess.run(["ip", "addr", "add", self.other_ip + "/24", "dev", self.cfg["phone_if"]], check=True,
                       timeout=10)
        self.h = Harness(prefix=netlan.in_renderer(self.cfg))

    def tearDown(self):
        self.h.call("stop_receiver")
        self.h.close()
        subprocess.run(["ip", "addr", "del", self.other_ip + "/24", "dev", self.cfg["phone_if"]], timeout=10)

    def test_another_phone_is_answered_during_a_search_burst(self):
        kind, snap = self.h.call("start_receiver")
        self.assertEqual(kind, "ok", snap)
        self.h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
        self.assertIsNotNone(first_answer(self.other_ip, "upnp:rootdevice", within=2.0))

        cpu_before, rss_before = process_figures(self.h.proc.pid)
        flooder = Flooder(self.flooder_ip)
        flood_start = time.monotonic()
        try:
            flooder.start()
            time.sleep(0.5)
            waited = first_answer(self.other_ip, "urn:schemas-upnp-org:device:MediaRenderer:1", within=2.0)
            control = transport_state(self.ip, self.other_ip, timeout=2.0)
            still_flooding = not flooder.done.is_set()
            flooder.done.wait(BURST_SECONDS + 5)
            flood_seconds = time.monotonic() - flood_start
            time.sleep(1.0)  # answers still on their way
        finally:
            flooder.close()
        cpu_after, rss_after = process_figures(self.h.proc.pid)

        self.assertIsNotNone(waited, "the other phone's search went unanswered during the burst")
        self.assertLess(waited, 2.0)
        self.assertIsNotNone(control, "GetTransportInfo went unanswered during the burst")
        self.assertLess(control[0], 2.0)
        self.assertEqual(control[1], "STOPPED")
        self.assertTrue(still_flooding, "the burst ended before the other phone was done")
        self.assertEqual(flooder.sent, BURST)
        # The flooding address got no more than its rate allows.
        allowed = (SEARCH_BURST + SEARCHES_PER_SECOND * (flood_seconds + 1.0)) * ANSWERS_PER_SEARCH
        self.assertLessEqual(flooder.answers, allowed)
        with open(self.h.log_path, encoding="utf-8") as f:
            log = f.read()
        self.assertIn(f"DLNA SSDP M-SEARCH dropped remote={self.flooder_ip}:", log)
        dropped_lines = log.count("DLNA SSDP M-SEARCH dropped")
        self.assertLessEqual(dropped_lines, int(flood_seconds) + 2)
        # The figures, for the record; CPU and memory targets are checked by hand, not here.
        print(f"\nsearch burst: {flooder.sent} searches in {flood_seconds:.2f} s, flooder answers "
              f"{flooder.answers}, other phone answered after {waited:.3f} s, GetTransportInfo {control[0]:.3f} s, "
              f"receiver CPU {(cpu_after - cpu_before) / flood_seconds:.2f} cores, "
              f"RSS {rss_before} -> {rss_after} kB, drop log lines {dropped_lines}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
