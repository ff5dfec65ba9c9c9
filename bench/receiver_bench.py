#!/usr/bin/env python3
"""Benchmark of the receiver against a peer renderer (Debian's gmediarender),
side by side in one run. Run by hand as root; not part of the test suite.

Each server runs alone in a renderer namespace of its own, pinned to one
core, with a bridge that joins it to load namespaces, each on its own veth
pair and address of one /24, where wrk (pinned to other cores) and the search
timer run. The receiver takes at most 16 connections at once from one
address, and a client that reconnects briefly holds two, so a run with N
clients spreads them over ceil(N/8) load namespaces: their wrk processes start together for the same duration, their
requests per second are summed, and latency percentiles come from merging
the parts' full histograms (soap.lua prints them), computed as wrk does.
The peer is measured the same way. Nothing leaves the namespaces this script
creates, and it removes them at the end.

Figures: SOAP GetTransportInfo and SetAVTransportURI at 1 and 32 concurrent
clients (median and 99th-percentile latency, requests per second), the time
from an M-SEARCH to its first answer, and the server's resident memory
before and after a minute of load.

Usage: sudo bench/receiver_bench.py [--build build] [--seconds 10] [--soak 60]
"""
import argparse
import math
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


# The receiver closes, at accept, connections beyond 16 open at once from one
# client address. Each wrk client reconnects as soon as it has read a reply,
# while the server may still be letting the old connection go, so one client
# can briefly hold two: each load namespace runs at most half the cap.
CONNECTIONS_PER_ADDRESS = 16
CLIENTS_PER_ADDRESS = CONNECTIONS_PER_ADDRESS // 2
CLIENT_COUNTS = (1, 32)
SOAK_CLIENTS = 32


REACH_CODE = r"""
import socket, sys, time
for _ in range(20):
    try:
        socket.create_connection((sys.argv[1], 9), 1).close()
        sys.exit(0)
    except ConnectionRefusedError:
        sys.exit(0)
    except OSError:
        time.sleep(0.5)
sys.exit(1)
"""


def load_parts(clients):
    """How many clients each load namespace runs: ceil(clients/8) parts, as even as can be."""
    parts = math.ceil(clients / CLIENTS_PER_ADDRESS)
    return [clients // parts + (1 if i < clients % parts else 0) for i in range(parts)]


class Lan:
    """A renderer namespace with a bridge, and load namespaces each joined to
    that bridge by a veth pair of its own, all on one /24: every load
    namespace reaches the server at the same URL from its own address."""

    def __init__(self, name, octet, loads):
        letter = name[0]
        self.server_ns = f"mrvb-{name}-s-{TAG}"
        self.bridge = f"mb{letter}b{TAG}"
        self.server_ip = f"10.232.{octet}.1"
        self.load_ns = [f"mrvb-{name}-l{i}-{TAG}" for i in range(loads)]
        self.ports = [f"mb{letter}s{i}{TAG}" for i in range(loads)]
        self.load_ifs = [f"mb{letter}l{i}{TAG}" for i in range(loads)]
        self.load_ips = [f"10.232.{octet}.{2 + i}" for i in range(loads)]

    def up(self):
        for ns in (self.server_ns, *self.load_ns):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", self.server_ns, "link", "add", self.bridge, "type", "bridge", "mcast_snooping", "0")
        ip("-n", self.server_ns, "addr", "add", self.server_ip + "/24", "dev", self.bridge)
        ip("-n", self.server_ns, "link", "set", self.bridge, "up")
        ip("-n", self.server_ns, "route", "add", "224.0.0.0/4", "dev", self.bridge)
        for ns, port, ifname, address in zip(self.load_ns, self.ports, self.load_ifs, self.load_ips):
            ip("link", "add", port, "netns", self.server_ns, "type", "veth", "peer", "name", ifname, "netns", ns)
            ip("-n", self.server_ns, "link", "set", port, "master", self.bridge)
            ip("-n", self.server_ns, "link", "set", port, "up")
            ip("-n", ns, "addr", "add", address + "/24", "dev", ifname)
            ip("-n", ns, "link", "set", ifname, "up")
            ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)
            # The receiver's replies say "Connection: close", so wrk closes
            # each connection itself and keeps it in TIME_WAIT; without reuse
            # one load host runs out of ports within seconds and every later
            # figure measures its port search. Every load namespace of both
            # servers gets the same settings.
            for setting in ("net.ipv4.tcp_tw_reuse=1", "net.ipv4.ip_local_port_range=1024 65535"):
                subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", setting], check=True, timeout=10)
        # Before any server listens, a connection from every load namespace
        # is refused (not left unanswered) once its path through the bridge works.
        for i in range(len(self.load_ns)):
            if subprocess.run(self.in_load(i, sys.executable, "-c", REACH_CODE, self.server_ip),
                              capture_output=True, timeout=30).returncode != 0:
                raise RuntimeError(f"{self.load_ns[i]} does not reach {self.server_ip}")

    def down(self):
        for ns in (*self.load_ns, self.server_ns):
            ip("netns", "del", ns, check=False)

    def in_load(self, index, *command):
        return ["ip", "netns", "exec", self.load_ns[index], *command]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def drain(stream):
    threading.Thread(target=lambda: [None for _ in stream], daemon=True).start()


def start_mirava(lan, build, core):
    home = subprocess.run(["mktemp", "-d"], capture_output=True, text=True).stdout.strip()
    env = dict(os.environ, HOME=home)
    for k in ("LOCALAPPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"):
        env.pop(k, None)
    proc = subprocess.Popen(["ip", "netns", "exec", lan.server_ns, "taskset", "-c", str(core),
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
    return proc, f"http://{lan.server_ip}:8199/AVTransport/control"


def stop_mirava(proc):
    try:
        proc.stdin.write(json.dumps({"id": 2, "cmd": "stop_receiver"}) + "\n")
        proc.stdin.close()
        proc.wait(10)
    except (BrokenPipeError, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()


def start_gmediarender(lan, core):
    proc = subprocess.Popen(["ip", "netns", "exec", lan.server_ns, "taskset", "-c", str(core), "gmediarender",
                             "-I", lan.bridge, "-p", "49494", "-f", "Peer"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://{lan.server_ip}:49494/upnp/control/rendertransport1"
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if subprocess.run(lan.in_load(0, "python3", "-c", f"import socket;socket.create_connection(('{lan.server_ip}',"
                                      f"49494),1)"), capture_output=True).returncode == 0:
            return proc, url
        time.sleep(0.2)
    raise RuntimeError("gmediarender did not start")


def wrk_threads(part_clients, parts):
    # As many load threads in all as a single wrk had before (up to 4, the
    # default load cores), shared among the parts.
    return max(1, min(part_clients, 4 // parts))


def parse_wrk(out):
    def latency(label):
        m = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return None
        value, unit = float(m.group(1)), m.group(2)
        return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    counts = {}
    if socket_errors:
        for kind, n in re.findall(r"(\w+) (\d+)", socket_errors.group(1)):
            counts[kind] = int(n)
    histogram = [(int(v), int(c)) for v, c in re.findall(r"^BENCH_LATENCY_US (\d+) (\d+)$", out, re.M)]
    return {"rps": float(rps.group(1)) if rps else None, "p50_ms": latency("50"), "p99_ms": latency("99"),
            "non2xx": int(errors.group(1)) if errors else 0, "socket_errors": counts}, histogram


def percentile_ms(histogram, p):
    """wrk's own rule: the first bucket at which the running count reaches round(p/100*count + 0.5)."""
    total = sum(c for _, c in histogram)
    rank = math.floor(p / 100 * total + 0.5 + 0.5)
    running = 0
    for value, count in sorted(histogram):
        running += count
        if running >= rank:
            return value / 1000
    return None


def wrk(lan, url, action, clients, seconds, cores):
    """One measurement: the clients spread over ceil(clients/8) load namespaces, whose wrk processes
    run at once for the same time. Requests per second are summed and socket errors added up; p50
    and p99 come from the parts' merged histograms (the worst part's figures if wrk gave none)."""
    sizes = load_parts(clients)
    if len(sizes) > len(lan.load_ns):
        raise RuntimeError(f"{clients} clients need {len(sizes)} load namespaces")
    procs = []
    for i, size in enumerate(sizes):
        env = dict(os.environ, BENCH_ACTION=action, BENCH_MEDIA_URL=f"http://{lan.load_ips[i]}:9/bench.mp4")
        procs.append(subprocess.Popen(lan.in_load(i, "taskset", "-c", cores, "wrk",
                                                  f"-t{wrk_threads(size, len(sizes))}", f"-c{size}",
                                                  f"-d{seconds}s", "--latency", "-s", os.path.join(HERE, "soap.lua"),
                                                  url),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env))
    parts, merged = [], {}
    deadline = time.monotonic() + seconds + 60
    for size, proc in zip(sizes, procs):
        try:
            out, _ = proc.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        part, histogram = parse_wrk(out)
        part["clients"] = size
        parts.append(part)
        for value, count in histogram:
            merged[value] = merged.get(value, 0) + count
    socket_errors = {}
    for part in parts:
        for kind, n in part["socket_errors"].items():
            socket_errors[kind] = socket_errors.get(kind, 0) + n
    rps = [part["rps"] for part in parts]
    result = {"rps": sum(rps) if None not in rps else None, "non2xx": sum(part["non2xx"] for part in parts),
              "socket_errors": socket_errors, "parts": parts}
    if merged:
        histogram = sorted(merged.items())
        result.update(p50_ms=percentile_ms(histogram, 50), p99_ms=percentile_ms(histogram, 99),
                      latency_from="merged histograms")
    else:
        def worst(key):
            values = [part[key] for part in parts if part[key] is not None]
            return max(values) if values else None
        result.update(p50_ms=worst("p50_ms"), p99_ms=worst("p99_ms"), latency_from="worst part")
    return result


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


def search_time(lan, rounds):
    out = subprocess.run(lan.in_load(0, sys.executable, "-c", SEARCH_CODE, lan.load_ips[0],
                                     "urn:schemas-upnp-org:device:MediaRenderer:1", str(rounds)),
                         capture_output=True, text=True, timeout=rounds * 5 + 30).stdout.split()
    return {"median_ms": float(out[0]), "answered": int(out[1]), "rounds": rounds}


def measure(name, lan, proc, url, args):
    result = {"server": name, "load_average": os.getloadavg()}
    result["search"] = search_time(lan, args.search_rounds)
    for action in ("GetTransportInfo", "SetAVTransportURI"):
        for clients in CLIENT_COUNTS:
            result[f"{action}@{clients}"] = wrk(lan, url, action, clients, args.seconds, args.load_cores)
    result["rss_before_kib"] = rss_kib(proc.pid)
    half = max(1, args.soak // 2)
    result["soak"] = [wrk(lan, url, "GetTransportInfo", SOAK_CLIENTS, half, args.load_cores),
                      wrk(lan, url, "SetAVTransportURI", SOAK_CLIENTS, args.soak - half, args.load_cores)]
    for part in result["soak"]:
        del part["parts"]
    result["rss_after_kib"] = rss_kib(proc.pid)
    result["load_average_end"] = os.getloadavg()
    return result


def run_mirava(lans, args):
    proc, url = start_mirava(lans["mirava"], os.path.abspath(args.build), args.server_core)
    try:
        return measure("mirava", lans["mirava"], proc, url, args)
    finally:
        stop_mirava(proc)


def run_peer(lans, args):
    proc, url = start_gmediarender(lans["peer"], args.server_core)
    try:
        return measure("gmediarender", lans["peer"], proc, url, args)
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

    loads = len(load_parts(max(*CLIENT_COUNTS, SOAK_CLIENTS)))
    lans = {"mirava": Lan("mirava", 10 + os.getpid() % 100, loads),
            "peer": Lan("peer", 120 + os.getpid() % 100, loads)}
    results = []
    try:
        for lan in lans.values():
            lan.up()
        runs = [run_mirava, run_peer]
        if args.order == "peer-first":
            runs.reverse()
        for run in runs:
            results.append(run(lans, args))
    finally:
        for lan in lans.values():
            lan.down()

    print(json.dumps(results, indent=2))
    print(f"clients spread over up to {loads} load namespaces of at most {CLIENTS_PER_ADDRESS} each; "
          "requests/s summed over them, p50/p99 from their merged latency histograms")
    for r in results:
        errors = {key: r[key]["socket_errors"] for key in r if "@" in key and any(r[key]["socket_errors"].values())}
        errors.update({f"soak{i}": s["socket_errors"] for i, s in enumerate(r["soak"]) if any(s["socket_errors"].values())})
        print(f"{r['server']}: load average {r['load_average'][0]:.2f} -> {r['load_average_end'][0]:.2f}, "
              f"RSS {r['rss_before_kib']} -> {r['rss_after_kib']} KiB, socket errors: {errors or 'none'}")
    mine = next(r for r in results if r["server"] == "mirava")
    peer = next(r for r in results if r["server"] == "gmediarender")
    for key in ("GetTransportInfo@32", "SetAVTransportURI@32"):
        if mine[key]["rps"] and peer[key]["rps"]:
            print(f"{key}: throughput x{mine[key]['rps'] / peer[key]['rps']:.2f}, "
                  f"p50 {mine[key]['p50_ms']:.2f} ms vs {peer[key]['p50_ms']:.2f} ms, "
                  f"p99 {mine[key]['p99_ms']:.2f} ms vs {peer[key]['p99_ms']:.2f} ms")


if __name__ == "__main__":
    main()
