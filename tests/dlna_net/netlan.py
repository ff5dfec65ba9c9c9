"""A private two-host LAN for the receiver's network tests.

A renderer namespace and a phone namespace joined by a veth pair, with
addresses on a private /24 and a multicast route on each side. Nothing here
touches the machine's own network namespace: the receiver runs only inside
the renderer namespace, and the test's phone side only inside the phone
namespace. Every wait is bounded.

A test file calls run_in_phone_namespace(__file__) from its main: the outer
run builds the LAN, runs the same file again inside the phone namespace and
removes the LAN afterwards, whatever happened.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
SKIP = 77


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


class Lan:
    def __init__(self):
        tag = str(os.getpid() % 100000)
        self.renderer_ns = f"mrv-r-{tag}"
        self.phone_ns = f"mrv-p-{tag}"
        self.lonely_ns = f"mrv-l-{tag}"  # loopback only
        self.renderer_if = f"mvr{tag}"
        self.phone_if = f"mvp{tag}"
        octet = 1 + os.getpid() % 250
        self.renderer_ip = f"10.231.{octet}.1"
        self.phone_ip = f"10.231.{octet}.2"

    def env(self):
        return {
            "MIRAVA_NET_RENDERER_NS": self.renderer_ns, "MIRAVA_NET_PHONE_NS": self.phone_ns,
            "MIRAVA_NET_LONELY_NS": self.lonely_ns, "MIRAVA_NET_RENDERER_IP": self.renderer_ip,
            "MIRAVA_NET_PHONE_IP": self.phone_ip, "MIRAVA_NET_PHONE_IF": self.phone_if,
            "MIRAVA_NET_RENDERER_IF": self.renderer_if,
        }

    def up(self):
        for ns in (self.renderer_ns, self.phone_ns, self.lonely_ns):
            _ip("netns", "add", ns)
            _ip("-n", ns, "link", "set", "lo", "up")
        _ip("link", "add", self.renderer_if, "netns", self.renderer_ns, "type", "veth",
            "peer", "name", self.phone_if, "netns", self.phone_ns)
        for ns, ifname, address in ((self.renderer_ns, self.renderer_if, self.renderer_ip),
                                    (self.phone_ns, self.phone_if, self.phone_ip)):
            _ip("-n", ns, "addr", "add", address + "/24", "dev", ifname)
            _ip("-n", ns, "link", "set", ifname, "up")
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)

    def down(self):
        for ns in (self.renderer_ns, self.phone_ns, self.lonely_ns):
            _ip("netns", "del", ns, check=False)


def run_in_phone_namespace(path):
    """Main of a network test file."""
    if os.environ.get("MIRAVA_NET_INSIDE") == "1":
        return False  # the caller runs its tests
    if os.geteuid() != 0 or subprocess.run(["which", "ip"], capture_output=True).returncode != 0:
        print("SKIP: network namespace tests need root and iproute2")
        sys.exit(SKIP)
    lan = Lan()
    try:
        lan.up()
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        lan.down()
        print(f"SKIP: cannot create network namespaces: {getattr(e, 'stderr', e)}")
        sys.exit(SKIP)
    try:
        env = dict(os.environ, MIRAVA_NET_INSIDE="1", **lan.env())
        code = subprocess.run(["ip", "netns", "exec", lan.phone_ns, sys.executable, path, *sys.argv[1:]],
                              env=env, timeout=600).returncode
    finally:
        lan.down()
    sys.exit(code)


def config():
    e = os.environ
    return {k: e["MIRAVA_NET_" + k.upper()] for k in
            ("renderer_ns", "phone_ns", "lonely_ns", "renderer_ip", "phone_ip", "phone_if", "renderer_if")}


def in_renderer(cfg, *command):
    return ["ip", "netns", "exec", cfg["renderer_ns"], *command]


# ---- phone side -----------------------------------------------------------

def msearch(phone_ip, st, wait=1.5, st_line=None):
    """Multicasts one M-SEARCH and collects the answers for `wait` seconds:
    a list of (arrival time, text)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    try:
        s.bind((phone_ip, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(phone_ip))
        line = st_line if st_line is not None else f"ST: {st}\r\n"
        request = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                   f"MX: 1\r\n{line}\r\n")
        start = time.monotonic()
        s.sendto(request.encode(), (SSDP_GROUP, 1900))
        answers = []
        while True:
            left = wait - (time.monotonic() - start)
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data, _ = s.recvfrom(8192)
            except socket.timeout:
                break
            answers.append((time.monotonic() - start, data.decode("utf-8", "replace")))
        return answers
    finally:
        s.close()


class MulticastListener:
    """Collects the SSDP datagrams that reach the phone on 239.255.255.250:1900."""

    def __init__(self, phone_ip):
        self.datagrams = []
        self._lock = threading.Lock()
        self._stop = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 1900))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(SSDP_GROUP) + socket.inet_aton(phone_ip))
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop:
            try:
                data, _ = self.sock.recvfrom(8192)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self.datagrams.append(data.decode("utf-8", "replace"))

    def matching(self, needle):
        with self._lock:
            return [d for d in self.datagrams if needle in d]

    def wait_for(self, needle, count, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.matching(needle)) >= count:
                return True
            time.sleep(0.05)
        return len(self.matching(needle)) >= count

    def close(self):
        self._stop = True
        self.thread.join(2)
        self.sock.close()


def exchange(host, port, raw, timeout=8, source_ip=None):
    """Sends `raw` on a connection of its own (from `source_ip` when given)
    and returns what came back until the server closed."""
    source = (source_ip, 0) if source_ip else None
    with socket.create_connection((host, port), timeout=timeout, source_address=source) as s:
        s.sendall(raw)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply


def http(host, port, method, path, headers=None, body=b"", timeout=8, host_header=True):
    """One request on its own connection; (status, headers dict, body bytes),
    or None when the server closed without replying."""
    lines = [f"{method} {path} HTTP/1.1"]
    if host_header:
        lines.append(f"Host: {host}:{port}")
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body:
        lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    reply = exchange(host, port, raw, timeout)
    if not reply:
        return None
    head, _, payload = reply.partition(b"\r\n\r\n")
    head_lines = head.decode().split("\r\n")
    status = int(head_lines[0].split()[1])
    fields = []
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name.strip(), value.strip()))
    return status, fields, payload


class PhoneHttpServer:
    """An HTTP server on the phone: `answer(path)` gives (status, headers,
    body) for every GET and HEAD (HEAD sends the head alone, with the
    body's Content-Length); the paths asked for are kept in `seen`."""

    def __init__(self, phone_ip, answer):
        seen = self.seen = []

        class Handler(BaseHTTPRequestHandler):
            def reply(self, with_body):
                seen.append(self.path)
                status, headers, body = answer(self.path)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                self.reply(True)

            def do_HEAD(self):
                self.reply(False)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((phone_ip, 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


SERVICES = {
    "AVTransport": "urn:schemas-upnp-org:service:AVTransport:1",
    "RenderingControl": "urn:schemas-upnp-org:service:RenderingControl:1",
    "ConnectionManager": "urn:schemas-upnp-org:service:ConnectionManager:1",
}


def soap(host, port, service, action, arguments=""):
    urn = SERVICES[service]
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{urn}"><InstanceID>0</InstanceID>{arguments}</u:{action}>'
            '</s:Body></s:Envelope>').encode()
    result = http(host, port, "POST", f"/{service}/control",
                  {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{urn}#{action}"'}, body)
    assert result is not None, f"no reply to {action}"
    return result[0], result[2].decode()


def element(xml, name):
    m = re.search(rf"<{name}>(.*?)</{name}>", xml, re.S)
    return m.group(1) if m else None


class NotifyListener:
    """A GENA subscriber: collects the requests sent to phone_ip:port."""

    def __init__(self, phone_ip):
        self.requests = []
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((phone_ip, 0))
        self.server.listen(8)
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(3)
            data = b""
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
            conn.close()
            self.requests.append(data.decode("utf-8", "replace"))

    def wait(self, count, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(self.requests) < count:
            time.sleep(0.05)
        return self.requests

    def close(self):
        self._stop = True
        self.thread.join(2)
        self.server.close()


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


class Occupier:
    """A process in the renderer namespace that holds a port until closed."""

    def __init__(self, cfg, kind, port):
        code = ("import socket,sys,time\n"
                f"s=socket.socket(socket.AF_INET,socket.SOCK_{'STREAM' if kind == 'tcp' else 'DGRAM'})\n"
                # A TCP listener blocks the port whatever our options are;
                # SO_REUSEADDR only lets it bind past earlier TIME_WAITs.
                + ("s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n" if kind == "tcp" else "")
                + f"s.bind(('0.0.0.0',{port}))\n"
                + ("s.listen(4)\n" if kind == "tcp" else "")
                + "print('ready',flush=True)\ntime.sleep(120)\n")
        self.proc = subprocess.Popen(in_renderer(cfg, sys.executable, "-c", code), stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise RuntimeError(f"cannot occupy {kind} port {port}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


class SecondLan:
    """A second network on the renderer: one more veth pair from the renderer
    namespace to a namespace of its own (a phone on another LAN). The
    renderer's multicast route stays on the first network."""

    def __init__(self, cfg):
        tag = str(os.getpid() % 100000)
        self.renderer_ns = cfg["renderer_ns"]
        self.ns = f"mrv-q-{tag}"
        self.renderer_if = f"mvs{tag}"
        self.phone_if = f"mvq{tag}"
        octet = 1 + os.getpid() % 250
        self.renderer_ip = f"10.232.{octet}.1"
        self.phone_ip = f"10.232.{octet}.2"

    def __enter__(self):
        try:
            _ip("netns", "add", self.ns)
            _ip("-n", self.ns, "link", "set", "lo", "up")
            _ip("link", "add", self.renderer_if, "netns", self.renderer_ns, "type", "veth",
                "peer", "name", self.phone_if, "netns", self.ns)
            for ns, ifname, address in ((self.renderer_ns, self.renderer_if, self.renderer_ip),
                                        (self.ns, self.phone_if, self.phone_ip)):
                _ip("-n", ns, "addr", "add", address + "/24", "dev", ifname)
                _ip("-n", ns, "link", "set", ifname, "up")
            _ip("-n", self.ns, "route", "add", "224.0.0.0/4", "dev", self.phone_if)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        # Deleting the namespace would take the pair along, but only once the
        # kernel has cleaned the namespace up, later: the next test of this
        # process makes the same names at once. Deleting a link ends both of
        # its ends before it returns.
        _ip("-n", self.renderer_ns, "link", "del", self.renderer_if, check=False)
        _ip("netns", "del", self.ns, check=False)


class RemoteMulticastListener:
    """Collects the SSDP datagrams that reach `phone_ip` inside namespace `ns`
    for `seconds`, in a process of its own there; collect() returns them."""

    CODE = (
        "import json,socket,sys,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM,socket.IPPROTO_UDP)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('0.0.0.0',1900))\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,"
        "socket.inet_aton('239.255.255.250')+socket.inet_aton(sys.argv[1]))\n"
        "print('ready',flush=True)\n"
        "end=time.monotonic()+float(sys.argv[2]);got=[]\n"
        "while time.monotonic()<end:\n"
        "    s.settimeout(max(0.01,end-time.monotonic()))\n"
        "    try:\n"
        "        got.append(s.recvfrom(8192)[0].decode('utf-8','replace'))\n"
        "    except socket.timeout:\n"
        "        pass\n"
        "print(json.dumps(got),flush=True)\n")

    def __init__(self, ns, phone_ip, seconds):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", self.CODE, phone_ip,
                                      str(seconds)], stdout=subprocess.PIPE, text=True)
        self.seconds = seconds
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            self.proc.wait(10)
            raise RuntimeError("the remote multicast listener did not start")

    def collect(self):
        import json
        out, _ = self.proc.communicate(timeout=self.seconds + 10)
        return json.loads(out.strip().splitlines()[-1])
