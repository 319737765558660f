#!/usr/bin/env python3
"""Peak resident memory of the service against a Prometheus (or a proxy in
front of it) that answers every query with a huge body.

  bench/huge_answers.py [--mode gzip|plain] [--seconds 60] [BINARY]

A small HTTP server of its own on 127.0.0.1 answers the configuration
(a scrape interval of 10 s, so a scrape every 5 s), answers the discovery
query with one disk, so that every scrape runs its queriers (eight at
once), and answers every other instant query with a body that unpacks to
1 GiB: in "gzip" mode a gzip
stream of blanks (about 1 MB on the wire), in "plain" mode 1 GiB of blanks
sent as they are. The service (BINARY, default build/release/
dravik-disks-monitor) runs as a sidecar inside test/e2e/ns-exec.sh's
private mount namespace, so it touches nothing of the host. The script
samples the service's VmRSS every 100 ms for --seconds and prints the peak,
then stops the service and the server. Needs root (the namespace)."""

import argparse
import http.server
import os
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

GIB = 1 << 30
CHUNK = 1 << 20
DISCOVERY = (b'{"status":"success","data":{"resultType":"vector","result":[{"metric":'
             b'{"csid":"1","node":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","instance":"n1",'
             b'"device":"sda"},"value":[1,"1"]}]}}')
CONFIG = (b'{"status":"success","data":{"yaml":"global:\\n  scrape_interval: 10s\\n'
          b'  evaluation_interval: 10s\\n"}}')


def gzip_of_blanks(size):
    """A gzip member holding size blanks, made once (about 1 MB)."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b" " * CHUNK
    out = [c.compress(block) for _ in range(size // CHUNK)]
    out.append(c.flush())
    return b"".join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "gzip"
    gz = b""

    def log_message(self, *args):
        pass

    def _drain(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, body, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._drain()
        if self.path.endswith("/api/v1/status/config"):
            self._send(CONFIG)
        else:
            self.send_error(404)

    def do_POST(self):
        form = urllib.parse.parse_qs(self._drain().decode())
        if not self.path.endswith("/api/v1/query"):
            self.send_error(404)
            return
        if form.get("query") == ["cluster_csd_disk_info"]:
            self._send(DISCOVERY)
            return
        try:
            if self.mode == "gzip":
                self._send(self.gz, [("Content-Encoding", "gzip")])
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(GIB))
            self.end_headers()
            block = b" " * CHUNK
            for _ in range(GIB // CHUNK):
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["gzip", "plain"], default="gzip")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("binary", nargs="?", default=os.path.join(root, "build/release/dravik-disks-monitor"))
    args = ap.parse_args()

    Handler.mode = args.mode
    if args.mode == "gzip":
        Handler.gz = gzip_of_blanks(GIB)
    srv = Server(("127.0.0.1", 0), Handler)
    port = srv.server_address[1]
    serving = threading.Thread(target=srv.serve_forever, name="fake-prom", daemon=True)
    serving.start()

    state = tempfile.mkdtemp(prefix="huge-answers-")
    cmd = [os.path.join(root, "test/e2e/ns-exec.sh"), "--state", state, "--",
           args.binary, "sidecar", "--log.stdout", "--log.level=info",
           "--prometheus.address=http://127.0.0.1:%d" % port,
           "--web.listen-address=127.0.0.1:0", "--fencing.enable=false"]
    log = open(os.path.join(state, "service.log"), "w")
    svc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    peak = 0
    end = time.monotonic() + args.seconds
    try:
        while time.monotonic() < end:
            if svc.poll() is not None:
                print("the service ended early with status %d; see %s/service.log"
                      % (svc.returncode, state), file=sys.stderr)
                return 1
            r = rss_kib(svc.pid)
            if r:
                peak = max(peak, r)
            time.sleep(0.1)
    finally:
        if svc.poll() is None:
            svc.send_signal(signal.SIGTERM)
            try:
                svc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                svc.kill()
                svc.wait()
        srv.shutdown()
    print("mode=%s seconds=%g peak_rss_mib=%.0f" % (args.mode, args.seconds, peak / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
