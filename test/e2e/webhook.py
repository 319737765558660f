#!/usr/bin/env python3
"""Alertmanager webhook receiver for the end-to-end test.

Answers every POST with 200 and appends its body (Alertmanager's JSON
notification) as one line to --out, so that the test can read what
Alertmanager sent. Python 3 standard library only.
"""

import argparse
import http.server
import json
import threading


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", required=True, help="host:port")
    p.add_argument("--out", required=True, help="file that gets one JSON line per notification")
    a = p.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 (http.server's naming)
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            try:
                line = json.dumps(json.loads(body))
            except ValueError:
                self.send_response(400)
                self.end_headers()
                return
            with lock, open(a.out, "a", encoding="utf-8") as f:
                f.write(line + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, fmt, *args):
            pass

    host, port = a.listen.rsplit(":", 1)
    http.server.ThreadingHTTPServer((host, int(port)), Handler).serve_forever()


if __name__ == "__main__":
    main()
