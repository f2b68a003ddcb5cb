#!/usr/bin/env python3
"""web/serve.py on a loopback port it picks itself, over raw sockets: what it serves, what it
refuses, and that idle connections are closed. serve_test.py [SERVE_PY]"""
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVE = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "web/serve.py")
IDLE_TIMEOUT = 1.0


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        top = pathlib.Path(cls.scratch.name)
        (top / "secret.txt").write_text("secret outside the folder")
        (top / "outside").mkdir()
        (top / "outside/secret.txt").write_text("secret in a folder outside")
        root = top / "page"
        root.mkdir()
        (root / "index.html").write_text("<p>the page</p>")
        (root / "app.js").write_text("export {};")
        (root / "sub").mkdir()
        (root / "sub/file.txt").write_text("a file in a folder")
        (root / "inside-link").symlink_to("sub/file.txt")
        (root / "out-link").symlink_to("../secret.txt")
        (root / "out-folder").symlink_to("../outside")
        (root / "linked-index").mkdir()
        (root / "linked-index/index.html").symlink_to("../../secret.txt")
        cls.server = subprocess.Popen([sys.executable, str(SERVE), str(root), "0", "--timeout", str(IDLE_TIMEOUT)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        address = cls.server.stdout.readline().strip()
        prefix = "http://127.0.0.1:"
        if not address.startswith(prefix):
            cls.server.kill()
            raise RuntimeError(f"serve.py printed {address!r}")
        cls.port = int(address[len(prefix):].rstrip("/"))

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)
        cls.scratch.cleanup()

    def request(self, raw):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as connection:
            connection.sendall(raw)
            reply = b""
            while chunk := connection.recv(65536):
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        return int(lines[0].split()[1]), lines[1:], body

    def get(self, path):
        return self.request(b"GET " + path + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")

    def test_paths(self):
        # path, status, a text the body holds (or None), a text it must not hold
        cases = [
            (b"/", 200, b"the page", None),
            (b"/index.html", 200, b"the page", None),
            (b"/sub/file.txt", 200, b"a file in a folder", None),
            (b"/inside-link", 200, b"a file in a folder", None),
            (b"/sub/", 404, None, b"file.txt"),
            (b"/out-folder/", 404, None, b"secret.txt"),
            (b"/out-link", 404, None, b"secret"),
            (b"/out-folder/secret.txt", 404, None, b"secret"),
            (b"/linked-index/", 404, None, b"secret"),
            (b"/../secret.txt", 404, None, b"secret"),
            (b"/%2e%2e/secret.txt", 404, None, b"secret"),
            (b"/%00", 400, None, b"Traceback"),
            (b"/sub/file.txt%00.html", 400, None, b"a file"),
            (b"/a\x00b", 400, None, b"Traceback"),
            (b"/%ed%a0%80", 400, None, b"Traceback"),
        ]
        for path, status, holds, lacks in cases:
            with self.subTest(path=path):
                got, _, body = self.get(path)
                self.assertEqual(got, status, body)
                if holds is not None:
                    self.assertIn(holds, body)
                if lacks is not None:
                    self.assertNotIn(lacks, body)

    def test_media_types(self):
        for path, media_type in [(b"/app.js", "text/javascript"), (b"/index.html", "text/html")]:
            with self.subTest(path=path):
                status, headers, _ = self.get(path)
                self.assertEqual(status, 200)
                headers = [header.lower() for header in headers]
                self.assertIn(f"content-type: {media_type}", headers)
                self.assertIn("cache-control: no-store", headers)

    def test_idle_connections_are_closed(self):
        # Nothing sent, and half a request line: the server closes both after its timeout, and
        # serves others meanwhile.
        for sent in [b"", b"GET / HT"]:
            with self.subTest(sent=sent):
                with socket.create_connection(("127.0.0.1", self.port), timeout=30) as idle:
                    idle.sendall(sent)
                    self.assertEqual(self.get(b"/")[0], 200)
                    start = time.monotonic()
                    try:
                        reply = idle.recv(65536)
                    except TimeoutError:
                        self.fail("the idle connection stayed open for 30 s")
                    self.assertGreaterEqual(time.monotonic() - start, IDLE_TIMEOUT / 2)
                    self.assertNotIn(b"200 OK", reply)

    def test_zz_no_traceback(self):
        # Runs last (unittest orders by name): every refusal above was a response, not a crash.
        self.assertEqual(self.get(b"/")[0], 200)
        self.server.terminate()
        _, errors = self.server.communicate(timeout=30)
        self.assertNotIn("Traceback", errors)
        self.assertNotIn("Exception", errors)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
