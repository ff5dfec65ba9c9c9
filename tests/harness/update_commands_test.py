"""The update commands through the harness, against a loopback https feed
whose certificate is signed by a CA made for this run."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Harness

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
ARCHIVE = bytes((i * 7) & 0xFF for i in range(50000))
BIG_ARCHIVE_SIZE = 1 << 20


class UpdateCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-update-")
        subprocess.run([os.path.join(FIXTURES, "make_test_ca.sh"), cls.dir], check=True, timeout=120)
        feed = {"platform": "windows", "versionCode": 1006, "versionName": "0.1.6",
                "zipUrl": "https://127.0.0.1:@PORT@/dl/Mirava-0.1.6.zip",
                "sha256": hashlib.sha256(ARCHIVE).hexdigest().upper(), "releaseNotes": " Fixes. "}
        big = dict(feed, zipUrl="https://127.0.0.1:@PORT@/dl/big.zip",
                   sha256=hashlib.sha256(b"x" * BIG_ARCHIVE_SIZE).hexdigest())
        script = {"routes": {
            "/mirava/windows/stable/update.json": {"body": json.dumps(feed)},
            "/dl/Mirava-0.1.6.zip": {"body_hex": ARCHIVE.hex()},
            "/big/update.json": {"body": json.dumps(big)},
            "/dl/big.zip": {"body_size": BIG_ARCHIVE_SIZE},
        }}
        path = os.path.join(cls.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        cls.server = subprocess.Popen(
            ["python3", os.path.join(FIXTURES, "http_server.py"), path, "--lifetime", "250",
             "--tls-cert", os.path.join(cls.dir, "server.pem"), "--tls-key", os.path.join(cls.dir, "server.key")],
            stdout=subprocess.PIPE, text=True)
        cls.port = int(cls.server.stdout.readline().strip())
        cls.feed_url = "https://127.0.0.1:%d/mirava/windows/stable/update.json" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def harness(self, feed_url=None, **options):
        return Harness(args=["--update-feed", feed_url or self.feed_url,
                             "--update-ca", os.path.join(self.dir, "ca.pem")], **options)

    def test_context_is_linux_with_the_feed_it_checks(self):
        with self.harness() as h:
            self.assertEqual(h.call("get_update_context", {}), ("ok", {
                "platform": "linux", "versionName": "0.1.5", "versionCode": 1005,
                "feedUrl": self.feed_url, "portableUpdaterAvailable": True}))

    def test_check_then_install_ends_at_the_helper_start(self):
        with self.harness() as h:
            status, reply = h.call("check_windows_update", {}, timeout=60)
            self.assertEqual(status, "ok", reply)
            self.assertEqual(reply["status"], "updateAvailable")
            update = reply["update"]
            self.assertEqual(update, {
                "versionCode": 1006, "versionName": "0.1.6",
                "zipUrl": "https://127.0.0.1:%d/dl/Mirava-0.1.6.zip" % self.port,
                "fileName": "Mirava-0.1.6.zip", "sha256": hashlib.sha256(ARCHIVE).hexdigest(),
                "releaseNotes": "Fixes."})

            # A record the check did not return is refused before any request.
            tampered = dict(update, zipUrl="https://127.0.0.1:%d/dl/other.zip" % self.port)
            status, text = h.call("download_and_install_windows_update", {"update": tampered}, timeout=60)
            self.assertEqual((status, text), ("err", "This update is not the one the last update check found. "
                                                     "Check for updates again."))
            updates = os.path.join(h.data_dir, "updates")
            self.assertFalse(os.path.exists(updates))

            status, text = h.call("download_and_install_windows_update", {"update": update}, timeout=60)
            self.assertEqual(status, "err")
            self.assertTrue(text.startswith("Unable to start the Windows update helper: "), text)
            with open(os.path.join(updates, "Mirava-0.1.6.zip"), "rb") as f:
                self.assertEqual(f.read(), ARCHIVE)
            self.assertFalse(os.path.exists(os.path.join(updates, "Mirava-0.1.6.zip.download")))
            with open(os.path.join(updates, "apply-windows-update.ps1"), "rb") as f:
                script = f.read()
            self.assertTrue(script.startswith(b"[CmdletBinding()]"))
            self.assertNotIn(b"\r", script)

            # Mirava keeps running.
            self.assertEqual(h.call("get_app_state", {})[0], "ok")

    def test_a_started_helper_ends_the_process_at_once_with_code_0(self):
        # A stand-in for PowerShell on the search path records how it was started.
        bin_dir = tempfile.mkdtemp(prefix="mirava-helper-", dir=self.dir)
        recorded = os.path.join(bin_dir, "arguments")
        with open(os.path.join(bin_dir, "powershell.exe"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s.part && mv %s.part %s\n" % (recorded, recorded, recorded))
        os.chmod(os.path.join(bin_dir, "powershell.exe"), 0o755)
        h = self.harness(env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        try:
            status, reply = h.call("check_windows_update", {}, timeout=60)
            self.assertEqual((status, reply["status"]), ("ok", "updateAvailable"), reply)
            install = h.send("download_and_install_windows_update", {"update": reply["update"]})
            self.assertEqual(h.proc.wait(timeout=60), 0)
            updates = os.path.join(h.data_dir, "updates")
            archive = os.path.join(updates, "Mirava-0.1.6.zip")
            with open(archive, "rb") as f:
                self.assertEqual(f.read(), ARCHIVE)
            self.assertEqual(sorted(os.listdir(updates)), ["Mirava-0.1.6.zip", "apply-windows-update.ps1"])
            for _ in range(500):  # the helper runs on after the harness, bounded
                if os.path.exists(recorded):
                    break
                time.sleep(0.02)
            with open(recorded) as f:
                arguments = f.read().splitlines()
            harness = os.path.realpath(os.environ.get("MIRAVA_HARNESS", shutil.which("mirava-harness") or ""))
            self.assertEqual(arguments, [
                "-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass",
                "-File", os.path.join(updates, "apply-windows-update.ps1"), "-ProcessId", str(h.proc.pid),
                "-InstallDir", os.path.dirname(harness), "-ArchivePath", archive,
                "-AppExeName", os.path.basename(harness)])
        finally:
            h.close()
        # The page's call is never answered.
        self.assertNotIn(install, h.replies)

    def test_a_full_disk_leaves_no_partial_archive(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
            self.skipTest("needs a mount namespace of its own (root)")
        home = tempfile.mkdtemp(prefix="mirava-home-", dir=self.dir)
        updates = os.path.join(home, ".local", "share", "Tellowmere", "Mirava", "data", "updates")
        os.makedirs(updates)
        # The updates folder is a 64 KiB tmpfs, seen only by this harness.
        prefix = ["unshare", "--mount", "--propagation", "private",
                  "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"', updates]
        with self.harness(self.feed_url.replace("/mirava/windows/stable/update.json", "/big/update.json"),
                          home=home, prefix=prefix) as h:
            status, reply = h.call("check_windows_update", {}, timeout=60)
            self.assertEqual((status, reply["status"]), ("ok", "updateAvailable"), reply)
            self.assertEqual(h.call("download_and_install_windows_update", {"update": reply["update"]}, timeout=60),
                             ("err", "No space left on device (os error 28)"))
            seen = "/proc/%d/root%s" % (h.proc.pid, updates)
            self.assertEqual(os.listdir(seen), [])
            self.assertEqual(h.call("get_app_state", {})[0], "ok")

    def test_malformed_install_argument_names_the_key(self):
        with self.harness() as h:
            status, text = h.call("download_and_install_windows_update", {"update": {"versionCode": 1006}})
            self.assertEqual(status, "err")
            self.assertEqual(text, "Command download_and_install_windows_update got an invalid argument update: "
                                   "missing field `versionName`.")
            self.assertEqual(h.call("download_and_install_windows_update", {})[0], "err")


if __name__ == "__main__":
    unittest.main()
