#!/usr/bin/env python3
"""Serves a folder on the loopback interface only: serve.py FOLDER PORT [--timeout SECONDS]
(PORT 0 picks a free port).

Prints the page's address once it listens. Only files inside FOLDER are served: a link that leads
out of it is not followed, a folder without index.html is not listed, and a path that names no
file (a NUL byte, text the file system cannot hold) is a bad request. A connection that sends
nothing for SECONDS (default 30) is closed, so idle clients hold no thread. Module scripts and
WebAssembly need their own media types, which not every Python's table knows."""
import argparse
import functools
import http.server
import os


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".js": "text/javascript",
        ".mjs": "text/javascript",
        ".wasm": "application/wasm",
        ".css": "text/css",
        ".html": "text/html",
    }

    def __init__(self, *args, directory, timeout, **kwargs):
        # The socket's timeout, set by the base class before it reads the request line.
        self.timeout = timeout
        self.root = os.path.realpath(directory)
        super().__init__(*args, directory=directory, **kwargs)

    def send_head(self):
        path = self.translate_path(self.path)
        try:
            os.fsencode(path)
            if "\0" in path:
                raise ValueError
        except (UnicodeError, ValueError):
            self.send_error(400, "The path names no file")
            return None
        # The file that would be sent, a folder's index included, must lie inside the folder.
        served = path
        if os.path.isdir(path):
            for index in ("index.html", "index.htm"):
                if os.path.isfile(os.path.join(path, index)):
                    served = os.path.join(path, index)
                    break
        if not self.inside(path) or not self.inside(served):
            self.send_error(404)
            return None
        return super().send_head()

    def inside(self, path):
        real = os.path.realpath(path)
        return real == self.root or real.startswith(self.root + os.sep)

    def list_directory(self, path):
        self.send_error(404)
        return None

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    parser = argparse.ArgumentParser(description="Serves FOLDER on 127.0.0.1:PORT.")
    parser.add_argument("folder")
    parser.add_argument("port", type=int)
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds an idle connection stays open (default 30)")
    args = parser.parse_args()
    if not os.path.isdir(args.folder):
        parser.error(f"{args.folder} is not a folder")
    if args.timeout <= 0:
        parser.error("--timeout must be above 0")
    handler = functools.partial(Handler, directory=args.folder, timeout=args.timeout)
    with http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler) as server:
        print(f"http://127.0.0.1:{server.server_port}/", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
