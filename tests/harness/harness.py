"""Drives mirava-harness: the real core behind a stand-in shell.

A Harness gets a fresh, empty home folder (HOME and the XDG variables point
into it), sends calls and collects replies and events. Every wait is bounded.
"""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

HARNESS = os.environ.get("MIRAVA_HARNESS", "mirava-harness")


class Harness:
    def __init__(self, home=None, env=None, prefix=None, args=None):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="mirava-home-")
        environment = {
            k: v for k, v in os.environ.items()
            if k not in ("LOCALAPPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME")
        }
        environment["HOME"] = self.home
        environment.update(env or {})
        command = (prefix or []) + [HARNESS] + (args or [])
        self.proc = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment, cwd=self.home, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.raw_lines = []  # every line as the harness wrote it
        self.events = []
        self.replies = {}
        self.stderr_lines = []
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    # paths of the user's files
    @property
    def data_dir(self):
        return os.path.join(self.home, ".local", "share", "Tellowmere", "Mirava", "data")

    @property
    def log_path(self):
        return os.path.join(self.home, ".local", "state", "Tellowmere", "Mirava", "MiravaLumexDiagnostics.log")

    def read_log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, *needles, timeout=10):
        """The log once it holds every needle. Lines reach the file in batches,
        a few milliseconds after the event that follows them, so a test that
        reads the log after an event waits for what it needs, bounded."""
        end = time.monotonic() + timeout
        while True:
            log = self.read_log()
            if all(n in log for n in needles) or time.monotonic() >= end:
                return log
            time.sleep(0.02)

    def _read(self):
        for line in self.proc.stdout:
            self.raw_lines.append(line.rstrip("\n"))
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def _pump(self, timeout):
        try:
            msg = self.lines.get(timeout=timeout)
        except queue.Empty:
            return False
        if msg is None:
            raise EOFError("harness ended")
        if "event" in msg:
            self.events.append(msg)
        else:
            self.replies[msg.get("id")] = msg
        return True

    def send(self, cmd, args=None):
        call_id = self.next_id
        self.next_id += 1
        request = {"id": call_id, "cmd": cmd}
        if args is not None:
            request["args"] = args
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return call_id

    def reply(self, call_id, timeout=20):
        end = time.monotonic() + timeout
        while call_id not in self.replies:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no reply to call {call_id}")
            self._pump(left)
        return self.replies.pop(call_id)

    def call(self, cmd, args=None, timeout=20):
        """The reply of one call: ("ok", value) or ("err", text)."""
        msg = self.reply(self.send(cmd, args), timeout)
        return ("ok", msg["ok"]) if "ok" in msg else ("err", msg["err"])

    def wait_event(self, name, predicate=lambda payload: True, timeout=20):
        end = time.monotonic() + timeout
        seen = 0
        while True:
            for event in self.events[seen:]:
                if event["event"] == name and predicate(event["payload"]):
                    return event["payload"]
            seen = len(self.events)
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no event {name}")
            self._pump(left)

    def drain(self, seconds=0.3):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._pump(max(0.0, end - time.monotonic()))

    def close(self, timeout=20):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        while True:
            try:
                if not self._pump(0.05):
                    break
            except EOFError:
                break
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
