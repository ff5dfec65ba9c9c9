"""The layering check itself: it must fail on each kind of fault it exists
for, in a tree made here, and pass a tree that is in order."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def inc(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


# A small tree in order: every layer includes only those below it.
IN_ORDER = {
    "base/result.h": "",
    "urls/schemes.h": inc("base/result.h"),
    "platform/files.h": inc("base/result.h", "urls/schemes.h"),
    "runtime/task.h": inc("platform/files.h", "base/result.h"),
    "models/records.h": inc("runtime/task.h"),
    "upnp/server.h": inc("models/records.h"),
    "dlna/ssdp.cpp": inc("upnp/server.h", "dlna/ssdp.h") + "#include <boost/asio.hpp>\n",
    "dlna/ssdp.h": "",
    "app_state/state.h": inc("dlna/ssdp.h"),
    "commands/setup.cpp": inc("app_state/state.h"),
    "shell/shell.cpp": inc("commands/setup.cpp", "platform/files.h"),
    "main.cpp": inc("shell/shell.cpp"),
}


class CheckLayers(unittest.TestCase):
    def problems(self, extra):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {**IN_ORDER, **extra})
            return check_layers.check(root)

    def test_a_tree_in_order_passes(self):
        self.assertEqual(self.problems({}), [])

    def test_upward_includes_fail(self):
        cases = {
            "base reaches platform": {"base/result.h": inc("platform/files.h")},
            "the URL rules reach runtime": {"urls/schemes.h": inc("runtime/task.h")},
            "platform reaches runtime": {"platform/files.h": inc("runtime/task.h")},
            "runtime reaches models": {"runtime/task.h": inc("models/records.h")},
            "models reach a domain module": {"models/records.h": inc("upnp/server.h")},
            "a new domain folder reaches app state": {"downloads/queue.cpp": inc("app_state/state.h")},
            "a domain module reaches commands": {"upnp/server.h": inc("commands/setup.cpp")},
            "app state reaches the shell": {"app_state/state.h": inc("shell/shell.cpp")},
            "a nested file is ranked by its top folder": {"models/json/reader.cpp": inc("dlna/ssdp.h")},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                problems = self.problems(extra)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn("above it", problems[0])

    def test_folder_cycles_fail_in_any_layer(self):
        cases = {
            "two domain folders": ({"upnp/server.h": inc("dlna/ssdp.h")}, "dlna <-> upnp"),
            "three new domain folders": (
                {"transmux/a.h": inc("local_media/b.h"), "local_media/b.h": inc("thumbnails/c.h"),
                 "thumbnails/c.h": inc("transmux/a.h")},
                "local_media <-> thumbnails <-> transmux"),
            "the two app folders": ({"app_state/state.h": inc("commands/setup.cpp")}, "app_state <-> commands"),
            "the two base folders": ({"base/result.h": inc("urls/schemes.h")}, "base <-> urls"),
        }
        for name, (extra, group) in cases.items():
            with self.subTest(name):
                problems = self.problems(extra)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn("folder cycle " + group, problems[0])


if __name__ == "__main__":
    unittest.main()
