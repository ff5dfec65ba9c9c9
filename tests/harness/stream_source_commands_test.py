"""analyze_stream_kind and analyze_hls_variants through the harness, against
a loopback server holding media made by ffmpeg."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Harness

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


class StreamSourceCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mirava-media-")
        media = os.path.join(cls.dir, "m")
        subprocess.run([os.path.join(FIXTURES, "make_media.sh"), media], check=True, timeout=120)
        script = {"routes": {
            "/m/": {"dir": media},
            "/p/ts": {"headers": [["Content-Type", "video/mp2t"]], "body": "x"},
            "/gone/index.m3u8": {"status": 404},
        }}
        path = os.path.join(cls.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        cls.server = subprocess.Popen(
            ["python3", os.path.join(FIXTURES, "http_server.py"), path, "--lifetime", "200"],
            stdout=subprocess.PIPE, text=True)
        cls.base = "http://127.0.0.1:%s" % cls.server.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_variants_of_an_ffmpeg_master_in_playlist_order(self):
        with Harness() as h:
            kind, variants = h.call("analyze_hls_variants", {"url": self.base + "/m/master.m3u8"})
            self.assertEqual(kind, "ok")
            self.assertEqual(variants, [
                {"label": "180p", "url": self.base + "/m/v0/index.m3u8", "bandwidth": 730400,
                 "width": 320, "height": 180},
                {"label": "90p", "url": self.base + "/m/v1/index.m3u8", "bandwidth": 290400,
                 "width": 160, "height": 90},
            ])
            for url in [self.base + "/m/vod/index.m3u8", self.base + "/gone/index.m3u8", self.base + "/p/ts"]:
                with self.subTest(url=url):
                    self.assertEqual(h.call("analyze_hls_variants", {"url": url}), ("ok", []))

    def test_stream_kinds(self):
        cases = [
            (self.base + "/m/master.m3u8", "vod"),      # the first variant has its end tag
            (self.base + "/m/vod/index.m3u8", "vod"),
            (self.base + "/gone/index.m3u8", "live"),   # no playlist: the URL rule
            (self.base + "/p/ts", "live"),              # by the HEAD probe
            (self.base + "/m/clip.mp4", "vod"),
            ("rtmp://127.0.0.1/app/room", "live"),
        ]
        with Harness() as h:
            for url, want in cases:
                with self.subTest(url=url):
                    self.assertEqual(h.call("analyze_stream_kind", {"url": url}), ("ok", want))

    def test_argument_errors_come_from_the_table(self):
        with Harness() as h:
            for cmd in ["analyze_stream_kind", "analyze_hls_variants"]:
                for args in [{}, {"url": 5}]:
                    with self.subTest(cmd=cmd, args=args):
                        kind, text = h.call(cmd, args)
                        self.assertEqual(kind, "err")
                        self.assertIn("url", text)


if __name__ == "__main__":
    unittest.main()
