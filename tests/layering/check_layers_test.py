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

    def test_namespaces_that_fit_their_folder_pass(self):
        cases = {
            "a folder's own namespace": {"upnp/server.h": "namespace mirava::upnp {\nstruct Server;\n}\n"},
            "the root in base": {"base/result.h": "namespace mirava {\nstruct Error {};\n}  // namespace mirava\n"},
            "one nested in its own, in one line": {
                "models/json/shortest_decimal.h": "namespace mirava::models::json_detail {\nvoid f();\n}\n"},
            "one nested in its own, as a block": {
                "runtime/watch.h": "namespace mirava::runtime {\nnamespace detail {\nstruct Shared {};\n}\n}\n"},
            "anonymous ones, at the top and inside": {
                "dlna/ssdp.cpp": "namespace {\nint a;\n}\nnamespace mirava::dlna {\nnamespace {\nint b;\n}\n}\n"},
            "aliases": {"dlna/ssdp.cpp": "namespace asio = boost::asio;\nnamespace mirava::dlna {\n"
                                         "namespace ip = boost::asio::ip;\n}\n"},
            "namespaces named only in comments and strings": {
                "shell/shell.cpp": '// namespace mirava { class Log; }\nconst char* s = "namespace x {";\n'
                                   "/* namespace y {\n} */\nnamespace mirava::shell {\n}\n"},
            "the program's own file": {"main.cpp": "namespace mirava {\n}\nint main() {}\n"},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                self.assertEqual(self.problems(extra), [])

    def test_namespaces_outside_their_folder_fail(self):
        cases = {
            "another folder's namespace": (
                {"upnp/server.h": "\nnamespace mirava::dlna {\nstruct Server;\n}\n"},
                ["upnp/server.h:2: opens namespace mirava::dlna; a file of src/upnp/ declares in mirava::upnp"]),
            "a forward declaration into another folder's namespace": (
                {"shell/shell.cpp": inc("commands/setup.cpp") + "namespace mirava::runtime {\nclass Log;\n}\n"},
                ["shell/shell.cpp:2: opens namespace mirava::runtime; a file of src/shell/ declares in mirava::shell"]),
            "one nested by hand into another folder's": (
                {"app_state/state.h": "namespace mirava::app_state {\n}\nnamespace mirava {\n"
                                      "namespace windows_update {\nclass Updater;\n}\n}\n"},
                ["app_state/state.h:3: opens namespace mirava;",
                 "app_state/state.h:4: opens namespace mirava::windows_update;"]),
            "plain mirava outside base": (
                {"models/records.h": inc("runtime/task.h") + "namespace mirava {\nstruct Record {};\n}\n"},
                ["models/records.h:2: opens namespace mirava; a file of src/models/ declares in mirava::models"]),
            "a name that only begins with the folder's": (
                {"upnp/server.h": "namespace mirava::upnpx {\n}\n"}, ["upnp/server.h:1: opens namespace mirava::upnpx;"]),
            "a folder's namespace in base": (
                {"base/result.h": "namespace mirava::models {\n}\n"},
                ["base/result.h:1: opens namespace mirava::models; a file of src/base/ declares in mirava"]),
        }
        for name, (extra, expected) in cases.items():
            with self.subTest(name):
                problems = self.problems(extra)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, start in zip(problems, expected):
                    self.assertTrue(problem.startswith(start), (problem, start))


if __name__ == "__main__":
    unittest.main()
