#!/usr/bin/env python3
"""Benchmark of the receiver against a peer renderer (Debian's gmediarender),
side by side in one run. Run by hand as root; not part of the test suite.

Each server runs alone in a renderer namespace of its own, pinned to one
core, joined by a veth pair to a load namespace where wrk (pinned to other
cores) and the search timer run. Nothing leaves the namespaces this script
creates, and it removes them at the end.

Figures: SOAP GetTransportInfo and SetAVTransportURI at 1 and 32 concurrent
clients (median and 99th-percentile latency, requests per second), the time
from an M-SEARCH to its first answer, and the server's resident memory
before and after a minute of load.

Usage: sudo bench/receiver_bench.py [--build build] [--seconds 10] [--soak 60]
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TAG = str(os.getpid() % 100000)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


class Pair:
    """A renderer namespace and a load namespace on their own /24."""

    def __init__(self, name, octet):
        self.server_ns, self.load_ns = f"mrvb-{name}-s-{TAG}", f"mrvb-{name}-l-{TAG}"
        self.server_if, self.load_if = f"mb{name[0]}s{TAG}", f"mb{name[0]}l{TAG}"
        self.server_ip, self.load_ip = f"10.232.{octet}.1", f"10.232.{octet}.2"

    def up(self):
        for ns in (self.server_ns, self.load_ns):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", self.server_if, "netns", self.server_ns, "type", "veth",
           "peer", "name", self.load_if, "netns", self.load_ns)
        for ns, ifname, address in ((self.server_ns, self.server_if, self.server_ip),
                                    (self.load_ns, self.load_if, self.load_ip)):
            ip("-n", ns, "addr", "add", address + "/24", "dev", ifname)
            ip("-n", ns, "link", "set", ifname, "up")
            ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)
        # The receiver's replies say "Connection: close", so wrk closes each
        # connection itself and keeps it in TIME_WAIT; without reuse one load
        # host runs out of ports within seconds and every later figure
        # measures its port search. Both pairs get the same settings.
        for setting in ("net.ipv4.tcp_tw_reuse=1", "net.ipv4.ip_local_port_range=1024 65535"):
            subprocess.run(["ip", "netns", "exec", self.load_ns, "sysctl", "-q", "-w", setting], check=True,
                           timeout=10)

    def down(self):
        for ns in (self.server_ns, self.load_ns):
            ip("netns", "del", ns, check=False)

    def in_load(self, *command):
        return ["ip", "netns", "exec", self.load_ns, *command]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def drain(stream):
    threading.Thread(target=lambda: [None for _ in stream], daemon=True).start()


def start_mirava(pair, build, core):
    home = subprocess.run(["mktemp", "-d"], capture_output=True, text=True).stdout.strip()
    env = dict(os.environ, HOME=home)
    for k in ("LOCALAPPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"):
        env.pop(k, None)
    proc = subprocess.Popen(["ip", "netns", "exec", pair.server_ns, "taskset", "-c", str(core),
                             os.path.join(build, "mirava-harness")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, cwd=home, env=env)
    proc.stdin.write(json.dumps({"id": 1, "cmd": "start_receiver"}) + "\n")
    proc.stdin.flush()
    end = time.monotonic() + 20
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("harness ended")
        msg = json.loads(line)
        if msg.get("id") == 1:
            if "err" in msg:
                raise RuntimeError(msg["err"])
            break
    drain(proc.stdout)
    return proc, f"http://{pair.server_ip}:8199/AVTransport/control"


def stop_mirava(proc):
    try:
        proc.stdin.write(json.dumps({"id": 2, "cmd": "stop_receiver"}) + "\n")
        proc.stdin.close()
        proc.wait(10)
    except (BrokenPipeError, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()


def start_gmediarender(pair, core):
    proc = subprocess.Popen(["ip", "netns", "exec", pair.server_ns, "taskset", "-c", str(core), "gmediarender",
                             "-I", pair.server_if, "-p", "49494", "-f", "Peer"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://{pair.server_ip}:49494/upnp/control/rendertransport1"
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if subprocess.run(pair.in_load("python3", "-c", f"import socket;socket.create_connection(('{pair.server_ip}',"
                                       f"49494),1)"), capture_output=True).returncode == 0:
            return proc, url
        time.sleep(0.2)
    raise RuntimeError("gmediarender did not start")


def wrk(pair, url, action, clients, seconds, cores):
    env = dict(os.environ, BENCH_ACTION=action, BENCH_MEDIA_URL=f"http://{pair.load_ip}:9/bench.mp4")
    threads = min(clients, 4)
    out = subprocess.run(pair.in_load("taskset", "-c", cores, "wrk", f"-t{threads}", f"-c{clients}",
                                      f"-d{seconds}s", "--latency", "-s", os.path.join(HERE, "soap.lua"), url),
                         capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    def latency(label):
        m = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return None
        value, unit = float(m.group(1)), m.group(2)
        return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": float(rps.group(1)) if rps else None, "p50_ms": latency("50"), "p99_ms": latency("99"),
            "non2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else ""}


SEARCH_CODE = r"""
import socket, statistics, sys, time
load_ip, st, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for _ in range(rounds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((load_ip, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(load_ip))
    s.settimeout(2)
    msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
           "ST: " + st + "\r\n\r\n").encode()
    start = time.perf_counter()
    s.sendto(msg, ("239.255.255.250", 1900))
    try:
        s.recvfrom(8192)
        times.append((time.perf_counter() - start) * 1000)
    except socket.timeout:
        pass
    s.close()
    time.sleep(1.2)  # let each search's answers (and the peer's MX delay) pass
print(statistics.median(times) if times else -1, len(times))
"""


def search_time(pair, rounds):
    out = subprocess.run(pair.in_load(sys.executable, "-c", SEARCH_CODE, pair.load_ip,
                                      "urn:schemas-upnp-org:device:MediaRenderer:1", str(rounds)),
                         capture_output=True, text=True, timeout=rounds * 5 + 30).stdout.split()
    return {"median_ms": float(out[0]), "answered": int(out[1]), "rounds": rounds}


def measure(name, pair, proc, url, args):
    result = {"server": name, "load_average": os.getloadavg()}
    result["search"] = search_time(pair, args.search_rounds)
    for action in ("GetTransportInfo", "SetAVTransportURI"):
        for clients in (1, 32):
            result[f"{action}@{clients}"] = wrk(pair, url, action, clients, args.seconds, args.load_cores)
    result["rss_before_kib"] = rss_kib(proc.pid)
    half = max(1, args.soak // 2)
    wrk(pair, url, "GetTransportInfo", 32, half, args.load_cores)
    wrk(pair, url, "SetAVTransportURI", 32, args.soak - half, args.load_cores)
    result["rss_after_kib"] = rss_kib(proc.pid)
    return result


def run_mirava(pairs, args):
    proc, url = start_mirava(pairs["mirava"], os.path.abspath(args.build), args.server_core)
    try:
        return measure("mirava", pairs["mirava"], proc, url, args)
    finally:
        stop_mirava(proc)


def run_peer(pairs, args):
    proc, url = start_gmediarender(pairs["peer"], args.server_core)
    try:
        return measure("gmediarender", pairs["peer"], proc, url, args)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--soak", type=int, default=60)
    parser.add_argument("--search-rounds", type=int, default=20)
    parser.add_argument("--server-core", type=int, default=1)
    parser.add_argument("--load-cores", default="4-7")
    # On a shared machine, alternate the order between runs so that neither
    # server always gets the quieter half.
    parser.add_argument("--order", choices=("mirava-first", "peer-first"), default="mirava-first")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the bench creates network namespaces")

    pairs = {"mirava": Pair("mirava", 10 + os.getpid() % 100), "peer": Pair("peer", 120 + os.getpid() % 100)}
    results = []
    try:
        for pair in pairs.values():
            pair.up()
        runs = [run_mirava, run_peer]
        if args.order == "peer-first":
            runs.reverse()
        for run in runs:
            results.append(run(pairs, args))
    finally:
        for pair in pairs.values():
            pair.down()

    print(json.dumps(results, indent=2))
    mine = next(r for r in results if r["server"] == "mirava")
    peer = next(r for r in results if r["server"] == "gmediarender")
    for key in ("GetTransportInfo@32", "SetAVTransportURI@32"):
        if mine[key]["rps"] and peer[key]["rps"]:
            print(f"{key}: throughput x{mine[key]['rps'] / peer[key]['rps']:.2f}, "
                  f"p99 {mine[key]['p99_ms']:.2f} ms vs {peer[key]['p99_ms']:.2f} ms")


if __name__ == "__main__":
    main()
