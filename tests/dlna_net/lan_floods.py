"""Hostile LAN peers for the receiver's flood tests, and the probes that
watch it meanwhile.

Run as a program inside the namespace the peer lives in:
    lan_floods.py KIND JSON-ARGUMENTS
prints one JSON line of figures when it ends. Every flood is bounded in
time (its "seconds") and in the connections it opens ("max_opens").
"""
import json
import os
import selectors
import socket
import struct
import sys
import time

import netlan

TCP_STATE_ESTABLISHED = 1
TCP_STATE_SYN_SENT = 2


def _tcp_state(sock):
    try:
        return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]
    except OSError:
        return 0


def _receive(s):
    """What a non-blocking socket has: None when nothing yet, b"" when it is closed or failed."""
    try:
        return s.recv(4096)
    except BlockingIOError:
        return None
    except OSError:
        return b""


def _open(target, port, source=None, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex((target, port))
    return s


def soap_request(host, port, action, arguments=""):
    urn = "urn:schemas-upnp-org:service:AVTransport:1"
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            f'<u:{action} xmlns:u="{urn}"><InstanceID>0</InstanceID>{arguments}</u:{action}>'
            '</s:Body></s:Envelope>').encode()
    head = (f"POST /AVTransport/control HTTP/1.1\r\nHost: {host}:{port}\r\n"
            'Content-Type: text/xml; charset="utf-8"\r\n'
            f'SOAPACTION: "{urn}#{action}"\r\nContent-Length: {len(body)}\r\n\r\n')
    return head.encode() + body


def slowloris(a):
    """`sockets` connections from one address, each sending one byte of a
    request every `interval` seconds; one the server closes is opened again
    at once."""
    target, port, seconds = a["target"], a["port"], a["seconds"]
    request = f"GET /description.xml HTTP/1.1\r\nHost: {target}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    end = time.monotonic() + seconds
    opens = closed = 0

    def open_one():
        nonlocal opens
        opens += 1
        s = _open(target, port)
        sel.register(s, selectors.EVENT_READ, {"sent": 0, "next": time.monotonic()})

    for _ in range(a["sockets"]):
        open_one()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            data = _receive(s)
            if data is None:
                continue
            if not data:
                sel.unregister(s)
                s.close()
                closed += 1
                if opens < a["max_opens"] and time.monotonic() < end:
                    open_one()
        now = time.monotonic()
        for key in list(sel.get_map().values()):
            state = key.data
            if now >= state["next"] and state["sent"] < len(request) - 1:
                try:
                    key.fileobj.send(request[state["sent"]:state["sent"] + 1])
                    state["sent"] += 1
                except (BlockingIOError, OSError):
                    pass
                state["next"] = now + a["interval"]
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return {"opens": opens, "closed_by_server": closed}


def stalled_readers(a):
    """`sockets` connections that each ask for `request` and never read the
    reply; one the server drops (TCP state no longer established) is opened
    again at once. Reports how long each dropped connection had lived and
    the age of the oldest one still open at the end."""
    target, port, seconds = a["target"], a["port"], a["seconds"]
    request = bytes.fromhex(a["request_hex"])
    start = time.monotonic()
    end = start + seconds
    opens = 0
    live = []  # [socket, opened at, bytes sent]

    def open_one():
        nonlocal opens
        opens += 1
        live.append([_open(target, port, rcvbuf=4096), time.monotonic(), 0])

    for _ in range(a["sockets"]):
        open_one()
    lifetimes = []
    while time.monotonic() < end:
        time.sleep(0.05)
        for entry in list(live):
            s, opened, sent = entry
            state = _tcp_state(s)
            if state == TCP_STATE_SYN_SENT:
                continue
            if state == TCP_STATE_ESTABLISHED:
                if sent < len(request):
                    try:
                        entry[2] += s.send(request[sent:])
                    except (BlockingIOError, OSError):
                        pass
                continue
            lifetimes.append(round(time.monotonic() - opened, 3))
            live.remove(entry)
            s.close()
            if opens < a["max_opens"] and time.monotonic() < end:
                open_one()
    now = time.monotonic()
    oldest = max((now - opened for _, opened, _ in live), default=0.0)
    for s, _, _ in live:
        s.close()
    long_lived = sorted(t for t in lifetimes if t > 1.0)
    return {"opens": opens, "dropped": len(lifetimes), "long_lived": long_lived, "oldest_open": round(oldest, 3)}


def idle_connections(a):
    """`sockets` connections that send nothing, held until `seconds` have
    passed; none is opened again. Reports how many the server closed and
    how many were still open at the end."""
    import resource
    target, port, seconds = a["target"], a["port"], a["seconds"]
    wanted = a["sockets"] + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    end = time.monotonic() + seconds
    live = [_open(target, port) for _ in range(a["sockets"])]
    closed = 0
    while time.monotonic() < end and live:
        time.sleep(0.1)
        for s in list(live):
            if _tcp_state(s) == TCP_STATE_SYN_SENT:
                continue
            if _receive(s) == b"":
                live.remove(s)
                s.close()
                closed += 1
    for s in live:
        s.close()
    return {"opened": a["sockets"], "closed_by_server": closed, "open_at_end": len(live)}


def subscribe_flood(a):
    """SUBSCRIBEs, `parallel` at a time and at most `rate` a second, whose
    callback (a listener on the flooding host that never accepts: once its
    queue is full the connection attempts hang) never answers."""
    target, port, seconds = a["target"], a["port"], a["seconds"]
    callback = socket.socket()
    callback.bind((a["source"], 0))
    callback.listen(0)
    callback_port = callback.getsockname()[1]
    request = (f"SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: {target}:{port}\r\n"
               f"CALLBACK: <http://{a['source']}:{callback_port}/gena>\r\nNT: upnp:event\r\n"
               "TIMEOUT: Second-300\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    end = time.monotonic() + seconds
    opens = answered = 0

    started = time.monotonic()
    waiting = 0  # connections to open once the rate allows

    def open_one():
        nonlocal opens
        opens += 1
        s = _open(target, port, source=a["source"])
        sel.register(s, selectors.EVENT_WRITE, {"reply": b""})

    for _ in range(a["parallel"]):
        open_one()
    while time.monotonic() < end:
        while waiting and opens < a["rate"] * (time.monotonic() - started):
            waiting -= 1
            open_one()
        for key, events in sel.select(timeout=0.05):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, key.data)
                    continue
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
            else:
                data = _receive(s)
                if data is None:
                    continue
            if data:
                key.data["reply"] += data
                continue
            if key.data["reply"].startswith(b"HTTP/1.1 200"):
                answered += 1
            sel.unregister(s)
            s.close()
            if opens + waiting < a["max_opens"]:
                waiting += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    callback.close()
    return {"opens": opens, "answered": answered}


def transport_info_probe(a):
    """Every `interval` seconds for `seconds`: one GetTransportInfo, timed.
    An attempt slower than `limit` (or failed) is retried once; a round
    keeps its faster attempt."""
    target, port = a["target"], a["port"]
    request = soap_request(target, port, "GetTransportInfo")
    end = time.monotonic() + a["seconds"]

    def attempt():
        started = time.monotonic()
        try:
            reply = netlan.exchange(target, port, request, a["timeout"])
        except OSError as e:
            return {"seconds": round(time.monotonic() - started, 3), "error": str(e)}
        took = round(time.monotonic() - started, 3)
        if b"<CurrentTransportState>" not in reply:
            return {"seconds": took, "error": "no transport state in " + repr(reply[:80])}
        return {"seconds": took}

    rounds = []
    while time.monotonic() < end:
        first = attempt()
        if "error" not in first and first["seconds"] < a["limit"]:
            rounds.append({"best": first, "tries": 1})
        else:
            second = attempt()
            best = second if "error" not in second and ("error" in first or second["seconds"] < first["seconds"]) \
                else first
            rounds.append({"best": best, "first": first, "tries": 2})
        time.sleep(a["interval"])
    return {"rounds": rounds}


KINDS = {"slowloris": slowloris, "stalled_readers": stalled_readers, "subscribe_flood": subscribe_flood,
         "idle_connections": idle_connections, "transport_info_probe": transport_info_probe}

if __name__ == "__main__":
    print(json.dumps(KINDS[sys.argv[1]](json.loads(sys.argv[2]))), flush=True)
    sys.stdout.flush()
    os._exit(0)
