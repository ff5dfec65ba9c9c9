"""The receiver under a hostile LAN: while one host floods it, a phone on
another network still gets GetTransportInfo answered within 2 s, and the
receiver stays under one core with a flat RSS.

The floods and the probe run as processes of their own (lan_floods.py): the
floods in the phone namespace, the probe in a second LAN's namespace (another
address, another host). Every flood is bounded in time and in connections.
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_floods  # noqa: E402
import netlan  # noqa: E402

if not netlan.run_in_phone_namespace(os.path.abspath(__file__)):
    from harness import Harness  # noqa: E402

FLOODS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lan_floods.py")
PORT = 8199
ANSWER_LIMIT = 2.0  # seconds, measured by the probe; a slower round is retried once
WRITE_DEADLINE = 6.0  # seconds, the receiver's own
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# What a sanitizer build may grow by only because it keeps freed memory
# aside for a while (scripts/asan-tests.sh sets it); none in a normal build.
RSS_SLACK_KB = int(os.environ.get("MIRAVA_RSS_SLACK_KB", "0"))


def figures_of(pid):
    """(CPU seconds so far, RSS in kB) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return cpu, rss


def launch(kind, args, namespace=None):
    command = [sys.executable, FLOODS, kind, json.dumps(args)]
    if namespace:
        command = ["ip", "netns", "exec", namespace, *command]
    return subprocess.Popen(command, stdout=subprocess.PIPE, text=True)


def result_of(proc, timeout):
    out, _ = proc.communicate(timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


class LanFloods(unittest.TestCase):
    def setUp(self):
        self.cfg = netlan.config()
        self.ip = self.cfg["renderer_ip"]
        self.phone = self.cfg["phone_ip"]
        self.other = netlan.SecondLan(self.cfg).__enter__()
        self.h = None

    def tearDown(self):
        try:
            if self.h:
                if self.h.proc.poll() is None:
                    try:
                        self.h.call("stop_receiver", timeout=10)
                    except (TimeoutError, EOFError):
                        pass
                self.h.close(timeout=10)
        finally:
            self.other.__exit__()

    def start(self, open_files=None):
        prefix = netlan.in_renderer(self.cfg)
        if open_files:
            prefix += ["prlimit", f"--nofile={open_files}:{open_files}", "--"]
        self.h = Harness(prefix=prefix)
        kind, snap = self.h.call("start_receiver")
        self.assertEqual(kind, "ok", snap)
        self.h.wait_event("mirava-state", lambda p: p["service"]["isRunning"])
        self.pid = self.h.proc.pid
        with open(f"/proc/{self.pid}/comm") as f:
            self.assertEqual(f.read().strip(), "mirava-harness")

    def flood(self, kind, args, seconds, settled=1.5, namespace=None):
        """Runs the flood for `seconds` (in `namespace`, the phone's when
        none; towards the receiver unless `args` name a target and port) and
        probes from the other LAN meanwhile, from 1.5 s in until 1.5 s before
        its end. Returns (flood figures, probe rounds, CPU cores used
        meanwhile, RSS growth in kB from `settled` seconds into the flood to
        the end of the probe)."""
        flood = launch(kind, dict(dict(target=self.ip, port=PORT), **args, seconds=seconds), namespace)
        started = time.monotonic()
        try:
            time.sleep(1.5)  # let the flood take what it can
            cpu0, _ = figures_of(self.pid)
            wall0 = time.monotonic()
            probe = launch("transport_info_probe",
                           {"target": self.other.renderer_ip, "port": PORT, "seconds": seconds - 3.0,
                            "interval": 0.4, "timeout": 10, "limit": ANSWER_LIMIT}, self.other.ns)
            samples = []  # (seconds into the flood, RSS kB, open descriptors), every 0.25 s
            while probe.poll() is None and time.monotonic() - started < seconds + 30:
                samples.append((time.monotonic() - started, figures_of(self.pid)[1],
                                len(os.listdir(f"/proc/{self.pid}/fd"))))
                time.sleep(0.25)
            rounds = result_of(probe, timeout=30)["rounds"]
            cpu1, rss1 = figures_of(self.pid)
            cores = (cpu1 - cpu0) / (time.monotonic() - wall0)
            figures = result_of(flood, timeout=seconds + 30)
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait(10)
        rss0 = next((rss for at, rss, _ in samples if at >= settled), rss1)
        answers = [r["best"]["seconds"] for r in rounds]
        print(f"\n{kind}: flood={figures}\n  answers max={max(answers, default=None)}s rounds={len(rounds)} "
              f"retried={sum(r['tries'] == 2 for r in rounds)} cores={cores:.2f} rss={rss0}kB->{rss1}kB "
              f"max descriptors={max((d for _, _, d in samples), default=None)}\n"
              f"  rss samples={[rss for _, rss, _ in samples]}", file=sys.stderr)
        return figures, rounds, cores, rss1 - rss0

    def assert_served(self, rounds, cores, rss_growth_kb, rss_limit_kb=8 * 1024, cores_limit=1.0):
        self.assertGreaterEqual(len(rounds), 5, rounds)
        slow = [r for r in rounds if "error" in r["best"] or r["best"]["seconds"] >= ANSWER_LIMIT]
        self.assertEqual(slow, [], "GetTransportInfo from the other phone was not answered in time")
        self.assertLess(cores, cores_limit)
        self.assertLess(rss_growth_kb, rss_limit_kb + RSS_SLACK_KB)

    def test_descriptor_exhaustion_by_subscribes_whose_callback_never_answers(self):
        # A descriptor limit that stands for a desktop's 1024 at a smaller
        # scale: without bounds the NOTIFYs to the dead callback, 3 s each,
        # take every descriptor within a second of this flood and the
        # accept fails with EMFILE. With them the receiver stays below it
        # (the loop's pause on EMFILE is tested on loopback, in C++).
        self.start(open_files=64)
        figures, rounds, cores, rss = self.flood(
            "subscribe_flood", {"source": self.phone, "parallel": 24, "rate": 500, "max_opens": 100000}, seconds=8)
        self.assert_served(rounds, cores, rss)
        self.assertGreater(figures["answered"], 100, figures)
        # The log file cannot always be opened meanwhile; its echo on
        # standard error has every line.
        self.assertTrue(any("error=too many notifications in progress" in line for line in self.h.stderr_lines))
        # The stop closes the port and the process ends by itself.
        kind, snap = self.h.call("stop_receiver", timeout=10)
        self.assertEqual(snap["service"]["message"], "Service Stopped")
        self.assertFalse(netlan.port_open(self.ip, PORT))
        self.assertEqual(self.h.close(timeout=10), 0)
        self.h = None

    def test_stalled_readers_of_a_large_reply(self):
        self.start()
        # A cast URL has 16 KiB at most; one of "&" is five times that in
        # every reply that carries it escaped (about 80 kB), far more than a
        # reader with a 4 kB receive buffer takes in.
        prefix = f"http://{self.phone}:9/"
        url = prefix + "&amp;" * (16 * 1024 - len(prefix))
        status, _ = netlan.soap(self.ip, PORT, "AVTransport", "SetAVTransportURI",
                                f"<CurrentURI>{url}</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")
        self.assertEqual(status, 200)
        request = lan_floods.soap_request(self.ip, PORT, "GetMediaInfo")
        # Two rounds of readers: the allocator settles once the first has
        # been dropped and its replies freed.
        seconds = 15
        figures, rounds, cores, rss = self.flood(
            "stalled_readers", {"sockets": 64, "request_hex": request.hex(), "max_opens": 40000}, seconds,
            settled=WRITE_DEADLINE + 2.0)
        # Sixteen large replies live at a time, and the allocator's arenas
        # take a few rounds to settle; a leak per connection would show over
        # the thousands of connections the flood opens.
        self.assert_served(rounds, cores, rss, rss_limit_kb=32 * 1024)
        # Every reader that got a connection slot was reset at the write
        # deadline, and none outlived it (a lifetime counts from the
        # reader's connect: the routing of a 900 kB reply adds to it).
        self.assertTrue(figures["long_lived"], figures)
        self.assertLess(max(figures["long_lived"]), WRITE_DEADLINE + 4.0, figures)
        self.assertLess(figures["oldest_open"], WRITE_DEADLINE + 4.0, figures)

    def test_idle_local_connections_to_a_session_port_at_the_desktop_descriptor_limit(self):
        # Any local process can connect to a playback session's loopback
        # port. More idle connections than the descriptor limit leave the
        # server 16 of them: the rest are closed as they come, so that
        # descriptors do not run out and nothing spins.
        self.start(open_files=1024)
        clip = os.path.join(self.h.home, "clip.bin")
        with open(clip, "wb") as f:
            f.write(bytes(range(256)) * 64)
        kind, session = self.h.call("prepare_local_media_playback", {"url": "file://" + clip})
        self.assertEqual(kind, "ok", session)
        url = session["playbackUrl"]
        port = int(url.split(":")[2].split("/")[0])
        figures, rounds, cores, rss = self.flood(
            "idle_connections", {"target": "127.0.0.1", "port": port, "sockets": 1100}, seconds=8,
            namespace=self.cfg["renderer_ns"])
        self.assert_served(rounds, cores, rss, cores_limit=0.3)
        self.assertEqual(figures["open_at_end"], 16, figures)
        self.assertEqual(figures["closed_by_server"], 1100 - 16, figures)
        # Once they are gone (the server sees them close a moment later) the
        # player's requests are served again.
        for _ in range(10):
            fetched = subprocess.run(netlan.in_renderer(self.cfg, "curl", "-sS", "--max-time", "10", "-r",
                                                        "256-259", url), capture_output=True, timeout=30)
            if fetched.returncode == 0:
                break
            time.sleep(0.2)
        self.assertEqual(fetched.stdout, bytes(range(4)), fetched.stderr)

    def test_slowloris_from_one_host(self):
        self.start()
        figures, rounds, cores, rss = self.flood(
            "slowloris", {"sockets": 200, "interval": 3.0, "max_opens": 400000}, seconds=8)
        self.assert_served(rounds, cores, rss)
        # All but sixteen are closed at once, again and again.
        self.assertGreater(figures["closed_by_server"], 184, figures)


if __name__ == "__main__":
    unittest.main()
