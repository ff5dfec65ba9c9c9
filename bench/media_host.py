"""The media host of the benches that cast: a network namespace of the
bench's own, joined to the namespace the bench runs in by a veth pair on
private addresses. Mirava fetches received media through its outbound
proxy, which refuses this machine's loopback, so a bench serves what it
casts from here, where Mirava reaches it as it would a host on the LAN.

Run as root, from a namespace the bench made for itself (the addresses are
fixed). The namespace's name and the pair's interfaces carry the bench's
PID; `down` ends every process started in it, bounded, and removes it.
"""
import os
import socket
import subprocess
import sys
import time

# The bench's side and the media host's, a /30 of their own.
NEAR_IP = "10.231.0.1"
MEDIA_IP = "10.231.0.2"


def run_in_own_namespace():
    """Runs the calling bench again inside a network namespace of its own
    (loopback up) and exits with its status; returns at once in that run."""
    if os.environ.get("MIRAVA_BENCH_NS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("run as root: the bench creates network namespaces")
    command = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               "env", "MIRAVA_BENCH_NS=1", sys.executable, *sys.argv]
    sys.exit(subprocess.call(command))


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


class MediaHost:
    def __init__(self):
        tag = str(os.getpid())
        self.ns = "mrvmedia-" + tag
        self.near_if = ("mvn" + tag)[:15]
        self.far_if = ("mvf" + tag)[:15]
        self.ip = MEDIA_IP
        self.procs = []

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        _ip("netns", "add", self.ns)
        try:
            _ip("-n", self.ns, "link", "set", "lo", "up")
            _ip("link", "add", self.near_if, "type", "veth", "peer", "name", self.far_if, "netns", self.ns)
            _ip("addr", "add", NEAR_IP + "/30", "dev", self.near_if)
            _ip("link", "set", self.near_if, "up")
            _ip("-n", self.ns, "addr", "add", MEDIA_IP + "/30", "dev", self.far_if)
            _ip("-n", self.ns, "link", "set", self.far_if, "up")
            self._wait_reachable()
        except Exception:
            self.down()
            raise

    def _wait_reachable(self, seconds=10):
        """Until a connection to a closed port of the host is refused (not
        left unanswered): the pair's path works."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                socket.create_connection((self.ip, 9), 0.5).close()
                return
            except ConnectionRefusedError:
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the media host %s is not reachable" % self.ip)

    def popen(self, argv, **kwargs):
        """A process in the media host's namespace (same pid as `argv`'s,
        since `ip netns exec` replaces itself with it)."""
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns, *argv], **kwargs)
        self.procs.append(proc)
        return proc

    def listening(self, proc, port, seconds=10):
        """Whether `proc` (started here) listens on `port` within `seconds`,
        seen without connecting: a live source serves one client only."""
        wanted = ":%04X " % port
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                with open("/proc/%d/net/tcp" % proc.pid) as f:
                    if any(wanted in line and " 0A " in line for line in f):
                        return True
            except OSError:
                return False
            if proc.poll() is not None:
                return False
            time.sleep(0.01)
        return False

    def url(self, port, path):
        return "http://%s:%d%s" % (self.ip, port, path)

    @staticmethod
    def stop(proc, seconds=10):
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            pass

    def down(self):
        for proc in self.procs:
            self.stop(proc)
        self.procs = []
        _ip("netns", "del", self.ns, check=False)
