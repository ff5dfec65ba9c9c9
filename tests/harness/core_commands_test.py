"""Start-up state, settings and media-list commands, through the harness."""
import json
import os
import shutil
import tempfile
import unittest

from harness import Harness


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Home:
    """A fresh home folder, removed afterwards."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="mirava-home-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def task(task_id, status, output_path, message="Queued"):
    return {
        "id": task_id,
        "item": {"id": "i-" + task_id, "url": "http://example.invalid/a.mp4", "title": "a.mp4",
                 "receivedAt": "2026-03-01T12:15:07+00:00", "source": "DLNA", "streamKind": "vod"},
        "streamKind": "vod", "outputPath": output_path, "status": status, "progress": 0.5,
        "downloadedSize": 1234, "speed": "1 MB/s", "message": message,
        "createdAt": "2026-03-01T12:15:07+00:00",
    }


class FirstStart(unittest.TestCase):
    def test_files_log_and_snapshot(self):
        with Home() as home:
            h = Harness(home)
            kind, snap = h.call("get_app_state")
            self.assertEqual(kind, "ok")
            self.assertEqual(snap["service"], {"isRunning": False, "deviceIp": "", "httpPort": None,
                                               "message": "Starting"})
            self.assertEqual(snap["receivedItems"], [])
            self.assertRegex(snap["settings"]["deviceName"], r"^Mirava-[0-9A-F]{4}$")
            self.assertTrue(snap["downloadDirectory"].endswith("/Downloads/Mirava"))
            self.assertEqual(h.close(), 0)
            self.assertEqual(h.events, [], "reading the state sends no event")

            first = read(h.log_path).splitlines()[0]
            self.assertRegex(first, r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] diagnostics ready file=")
            self.assertTrue(first.endswith(h.log_path))
            self.assertEqual(os.stat(h.log_path).st_mode & 0o777, 0o600)

            settings = read(os.path.join(h.data_dir, "settings.json"))
            self.assertEqual(len(settings.split("\n")), 7)
            self.assertFalse(settings.endswith("\n"))
            self.assertEqual(json.loads(settings), snap["settings"])
            self.assertEqual(read(os.path.join(h.data_dir, "downloads.json")), "[]")

    def test_log_goes_under_localappdata_when_set(self):
        with Home() as home:
            local = os.path.join(home, "local")
            h = Harness(home, env={"LOCALAPPDATA": local})
            self.assertEqual(h.call("get_app_state")[0], "ok")
            h.close()
            self.assertTrue(os.path.exists(os.path.join(local, "Tellowmere", "Mirava", "MiravaLumexDiagnostics.log")))


class SettingsCommands(unittest.TestCase):
    def test_device_name_is_trimmed_saved_and_announced(self):
        with Home() as home:
            h = Harness(home)
            udn = h.call("get_app_state")[1]["settings"]["udn"]
            kind, snap = h.call("set_device_name", {"deviceName": " Box "})
            self.assertEqual((kind, snap["settings"]["deviceName"]), ("ok", "Box"))
            self.assertEqual(json.loads(read(os.path.join(h.data_dir, "settings.json")))["deviceName"], "Box")
            h.drain()
            self.assertEqual([e["event"] for e in h.events], ["mirava-state"])
            self.assertEqual(h.events[0]["payload"]["settings"]["deviceName"], "Box")

            # Blank names (ideographic spaces and line breaks included) draw a fresh default.
            for blank in ["", " \t\n", "\u3000"]:
                snap = h.call("set_device_name", {"deviceName": blank})[1]
                self.assertRegex(snap["settings"]["deviceName"], r"^Mirava-[0-9A-F]{4}$")
                self.assertEqual(snap["settings"]["udn"], udn)
            snap = h.call("set_device_name", {"deviceName": "\u3000Den\u3000"})[1]
            self.assertEqual(snap["settings"]["deviceName"], "Den")
            h.close()

    def test_bad_arguments_change_nothing(self):
        with Home() as home:
            h = Harness(home)
            h.call("get_app_state")
            path = os.path.join(h.data_dir, "settings.json")
            before = (read(path), os.stat(path).st_mtime_ns)
            cases = [
                ("set_auto_play", {"enabled": 1}),
                ("set_auto_play", {"enabled": "true"}),
                ("set_dark_mode", {}),
                ("set_device_name", {"name": "x"}),
                ("set_device_name", {"deviceName": None}),
                ("remove_media_item", {"id": 5}),
            ]
            for cmd, args in cases:
                with self.subTest(cmd=cmd, args=args):
                    kind, text = h.call(cmd, args)
                    self.assertEqual(kind, "err")
                    self.assertIn(cmd, text)
            kind, text = h.call("Get_App_State")
            self.assertEqual(kind, "err")
            self.assertIn("Get_App_State", text)
            h.drain()
            self.assertEqual(h.events, [])
            self.assertEqual((read(path), os.stat(path).st_mtime_ns), before)
            # Members a command does not read are ignored.
            self.assertEqual(h.call("set_auto_play", {"enabled": True, "extra": [1]})[0], "ok")
            h.close()

    def test_failed_save_rejects_keeps_value_and_sends_nothing(self):
        with Home() as home:
            h = Harness(home)
            h.call("get_app_state")
            path = os.path.join(h.data_dir, "settings.json")
            os.remove(path)
            os.mkdir(path)  # the rename over it must fail, even for root
            kind, text = h.call("set_dark_mode", {"enabled": False})
            self.assertEqual(kind, "err")
            self.assertRegex(text, r"\(os error \d+\)$")
            h.drain()
            self.assertEqual(h.events, [])
            self.assertFalse(h.call("get_app_state")[1]["settings"]["darkMode"])
            h.close()

    def test_read_only_settings_file_rejects_and_stays_read_only(self):
        with Home() as home:
            h = Harness(home)
            h.call("get_app_state")
            path = os.path.join(h.data_dir, "settings.json")
            before = read(path)
            os.chmod(path, 0o444)
            auto_play = json.loads(before)["autoPlay"]
            kind, text = h.call("set_auto_play", {"enabled": not auto_play})
            self.assertEqual((kind, text), ("err", "Permission denied (os error 13)"))
            h.drain()
            self.assertEqual(h.events, [])
            self.assertEqual(read(path), before)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o444)

            # A file the user made writable again keeps the mode the user chose.
            os.chmod(path, 0o640)
            self.assertEqual(h.call("set_auto_play", {"enabled": not auto_play})[0], "ok")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
            self.assertEqual(json.loads(read(path))["autoPlay"], not auto_play)
            h.close()

    def test_remove_unknown_media_item_still_announces(self):
        with Home() as home:
            h = Harness(home)
            kind, snap = h.call("remove_media_item", {"id": "nope"})
            self.assertEqual((kind, snap["receivedItems"]), ("ok", []))
            h.drain()
            self.assertEqual([e["event"] for e in h.events], ["mirava-state"])
            h.close()


class Restore(unittest.TestCase):
    def write_downloads(self, home, text):
        data = os.path.join(home, ".local", "share", "Tellowmere", "Mirava", "data")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "downloads.json"), "w", encoding="utf-8") as f:
            f.write(text)
        return data

    def test_restore_rules(self):
        with Home() as home:
            present = os.path.join(home, "present.mp4")
            with open(present, "wb") as f:
                f.write(b"x")
            data = self.write_downloads(home, json.dumps([
                task("active", "downloading", present),
                task("done-missing", "completed", os.path.join(home, "gone.mp4"), "Completed"),
                task("pending-missing", "pending", ""),
                task("failed-missing", "failed", os.path.join(home, "gone.mp4"), "boom"),
            ]))
            h = Harness(home)
            downloads = {t["id"]: t for t in h.call("get_app_state")[1]["downloads"]}
            h.close()
            expect = {
                "active": ("stopped", "Stopped after restart", "", 1234),
                "done-missing": ("failed", "Downloaded file is missing.", "1 MB/s", 0),
                "pending-missing": ("stopped", "Stopped after restart", "", 0),
                "failed-missing": ("failed", "boom", "1 MB/s", 0),
            }
            for task_id, (status, message, speed, size) in expect.items():
                with self.subTest(task=task_id):
                    t = downloads[task_id]
                    self.assertEqual((t["status"], t["message"], t["speed"], t["downloadedSize"]),
                                     (status, message, speed, size))
                    self.assertEqual(t["progress"], 0.5)
            saved = json.loads(read(os.path.join(data, "downloads.json")))
            self.assertEqual([t["status"] for t in saved], ["stopped", "failed", "stopped", "failed"])

    def test_damaged_files_are_kept_aside(self):
        with Home() as home:
            damaged = json.dumps([task("a", "completed", "/nowhere")]).replace('"vod"', '"VOD"', 1)
            data = self.write_downloads(home, damaged)
            with open(os.path.join(data, "settings.json"), "w") as f:
                f.write('\ufeff{"deviceName":"x"}')
            h = Harness(home)
            snap = h.call("get_app_state")[1]
            h.close()
            self.assertEqual(snap["downloads"], [])
            self.assertEqual(read(os.path.join(data, "downloads.json")), "[]")
            self.assertEqual(read(os.path.join(data, "downloads.json.bad")), damaged)
            self.assertTrue(os.path.exists(os.path.join(data, "settings.json.bad")))

    def test_unwritable_data_folder_ends_start_up(self):
        with Home() as home:
            # A file where the data folder's parent must be: creation fails even for root.
            os.makedirs(os.path.join(home, ".local", "share"))
            with open(os.path.join(home, ".local", "share", "Tellowmere"), "w") as f:
                f.write("")
            h = Harness(home)
            code = h.close()
            self.assertEqual(code, 101)
            self.assertTrue(any(line.startswith("Failed to setup app: ") for line in h.stderr_lines))


class RequestLines(unittest.TestCase):
    def test_lines_nested_past_the_limit_are_refused_and_the_harness_goes_on(self):
        too_deep = {"id": None, "err": "The request line nests deeper than 512 levels."}
        far = 100_000
        cases = [
            ("deep in args", '{"id":1,"cmd":"get_app_state","args":' + '{"a":' * far + "1" + "}" * far + "}",
             too_deep),
            ("deep in id", '{"id":' + "[" * far + "]" * far + ',"cmd":"get_app_state"}', too_deep),
            ("one past the limit", '{"id":2,"cmd":"nope","args":' + "[" * 512 + "]" * 512 + "}", too_deep),
            ("at the limit", '{"id":3,"cmd":"nope","args":{"a":' + "[" * 510 + "]" * 510 + "}}",
             {"id": 3, "err": "Unknown command nope."}),
        ]
        with Harness() as h:
            for name, line, want in cases:
                with self.subTest(name):
                    h.proc.stdin.write(line + "\n")
                    h.proc.stdin.flush()
                    self.assertEqual(h.reply(want["id"]), want)
            self.assertEqual(h.call("get_app_state")[0], "ok")
            self.assertIsNone(h.proc.poll())

    def test_the_id_comes_back_as_the_bridge_writes_json(self):
        # The bridge's number forms and texts as sent, not Python's.
        cases = [
            ('{"cmd":"nope","id":0.985041}', 0.985041, '{"id":0.985041,"err":"Unknown command nope."}'),
            ('{"cmd":"nope","id":1e15}', 1e15, '{"id":1e+15,"err":"Unknown command nope."}'),
            ('{"cmd":"nope","id":1e21}', 1e21, '{"id":1e+21,"err":"Unknown command nope."}'),
            ('{"cmd":"nope","id":"Caf\\u00e9 \\u0001"}', "Caf\u00e9 \u0001",
             '{"id":"Caf\u00e9 \\u0001","err":"Unknown command nope."}'),
        ]
        with Harness() as h:
            for line, call_id, want in cases:
                with self.subTest(line):
                    h.proc.stdin.write(line + "\n")
                    h.proc.stdin.flush()
                    h.reply(call_id)
                    self.assertIn(want, h.raw_lines)


if __name__ == "__main__":
    unittest.main()
