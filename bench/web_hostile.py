#!/usr/bin/env python3
"""Careless and hostile clients against the HTTP API (run on demand; not a test).

    ulimit -n 8192; bench/web_hostile.py build/release/bench/bench_web [--only=non-readers]

Starts bench_web (a fake cluster of 1,000 disks) on 127.0.0.1 and reports the
server's resident memory (VmRSS, VmHWM):
 1. while 2,000 connections each hold a half-sent header of 1 MB, and once
    they are closed again;
 2. while 200 connections each hold a half-sent body of 8 MB;
then the latency of GET /metrics (one request every 20 ms on a connection of
its own) during a burst of 10,000 send-and-close GET /metrics requests.
Last, against a server of its own with 2,000 disks:
 3. 1,000 connections, each with a 4 KiB receive buffer, send a /v1/cs
    filtered on every CS id (an answer as large as the whole list, but built
    for that request alone) three times pipelined and never read: the
    resident memory and the latency of GET /metrics (one every 0.5 s, each
    on a new connection) while they stay open for 30 s, then the memory once
    they are closed and what the first of them had received.
--only=non-readers runs only the last case.
"""
import http.client
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

PORT = 18991


def mem(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return f"VmRSS {fields['VmRSS']}, VmHWM {fields['VmHWM']}"


def get(path, port=PORT, timeout=60):
    start = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        r.read()
        status = r.status
    return status, time.monotonic() - start


def stalled(n, head, size):
    """n connections, each sending head and then up to size bytes, unfinished."""
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.setblocking(False)
        try:
            s.send(head)
        except BlockingIOError:
            pass
        conns.append([s, size])
    chunk = b"x" * 65536
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and any(c[1] > 0 for c in conns):
        progress = False
        for c in conns:
            if c[1] <= 0:
                continue
            try:
                sent = c[0].send(chunk[: min(len(chunk), c[1])])
                c[1] -= sent
                progress = progress or sent > 0
            except BlockingIOError:
                pass
            except ConnectionError:
                c[1] = 0
        if not progress:
            break  # every socket is full: the server reads no more
    return [c[0] for c in conns]


def burst(total, parallel):
    request = b"GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n"
    left = [total]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                s = socket.create_connection(("127.0.0.1", PORT))
                s.sendall(request)
                s.close()
            except OSError:
                pass

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    return threads


def start(binary, port, disks):
    server = subprocess.Popen(
        [binary, f"--port={port}", "--seconds=900", f"--disks={disks}"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    for _ in range(600):
        try:
            get("/v1/health?id=1", port)
            break
        except OSError:
            time.sleep(0.1)
    return server


def kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def non_readers(binary, n=1000, disks=2000, hold=30):
    port = PORT + 1
    server = start(binary, port, disks)
    try:
        ids = ",".join(str(i) for i in range(1, disks + 1))
        target = f"/v1/cs?id={ids}"
        size = len(urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=60).read())
        get("/metrics", port)
        print(f"{disks} disks, idle:", mem(server.pid))
        request = f"GET {target} HTTP/1.1\r\nHost: b\r\n\r\n".encode() * 3

        samples = []  # (seconds since start, RSS KiB, /metrics status, seconds)
        stop = threading.Event()
        start_time = time.monotonic()

        def sampler():
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    status, took = get("/metrics", port, timeout=30)
                except (OSError, http.client.HTTPException):
                    status, took = 0, time.monotonic() - t0
                samples.append((t0 - start_time, kib(server.pid), status, took))
                stop.wait(max(0.0, 0.5 - (time.monotonic() - t0)))

        watcher = threading.Thread(target=sampler)
        watcher.start()
        conns = []
        try:
            for _ in range(n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(10)
                s.connect(("127.0.0.1", port))
                try:
                    s.sendall(request)
                except OSError:
                    pass
                conns.append(s)
            opened = time.monotonic() - start_time
            time.sleep(max(0.0, hold - opened))
        finally:
            stop.set()
            watcher.join()
            first = b""
            if conns:
                conns[0].setblocking(False)
                try:
                    while True:
                        chunk = conns[0].recv(1 << 20)
                        if not chunk:
                            break
                        first += chunk
                except OSError:
                    pass
            for s in conns:
                s.close()
        rss = [s[1] for s in samples]
        lat = [s[3] for s in samples if s[2] == 200]
        bad = [(round(s[0], 1), s[2]) for s in samples if s[2] != 200]
        print(
            f"{n} clients with 4 KiB receive buffers, each sending GET /v1/cs filtered "
            f"({size / 1e6:.1f} MB answer) three times pipelined, never reading, for {hold} s "
            f"(all connected after {opened:.1f} s):"
        )
        print(
            f"  resident memory: peak {max(rss) / 1024:.0f} MiB (VmHWM "
            f"{kib(server.pid, 'VmHWM') / 1024:.0f} MiB), at the end {rss[-1] / 1024:.0f} MiB"
        )
        print(
            f"  GET /metrics meanwhile: {len(samples)} requests, {len(lat)} answered 200, "
            f"median {statistics.median(lat) * 1000 if lat else float('nan'):.1f} ms, "
            f"max {max(lat) * 1000 if lat else float('nan'):.1f} ms; not 200: {bad[:10]}"
        )
        slowest = sorted(samples, key=lambda x: -x[3])[:3]
        print("  slowest: " + ", ".join(f"{t * 1000:.0f} ms at {at:.1f} s" for at, _, _, t in slowest))
        status = re.match(rb"HTTP/1\.1 (\d{3})", first)
        print(
            f"  the first client had {len(first)} bytes waiting, starting with status "
            f"{status.group(1).decode() if status else 'none'}"
        )
        time.sleep(2)
        print("  after closing them:", mem(server.pid))
    finally:
        server.terminate()
        server.wait()


def main():
    binary = sys.argv[1]
    if "--only=non-readers" in sys.argv[2:]:
        non_readers(binary)
        return
    server = start(binary, PORT, 1000)
    try:
        get("/metrics")
        print("idle:", mem(server.pid))

        conns = stalled(2000, b"GET /v1/cs HTTP/1.1\r\nHost: b\r\nX-Long: ", 1_000_000)
        print("2,000 half-sent headers of 1 MB:", mem(server.pid))
        status, took = get("/metrics")
        print(f"  GET /metrics meanwhile: {status} in {took * 1000:.1f} ms")
        for s in conns:
            s.close()
        time.sleep(2)
        print("  after closing them:", mem(server.pid))

        conns = stalled(
            200, b"POST /v1/cs HTTP/1.1\r\nHost: b\r\nContent-Length: 8000000\r\n\r\n", 7_999_999
        )
        print("200 half-sent bodies of 8 MB:", mem(server.pid))
        for s in conns:
            s.close()
        time.sleep(2)
        print("  after closing them:", mem(server.pid))

        times = []
        fresh = []
        keepalive = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        threads = burst(10000, 32)
        start = time.monotonic()
        while any(t.is_alive() for t in threads):
            try:
                t0 = time.monotonic()
                keepalive.request("GET", "/metrics")
                r = keepalive.getresponse()
                r.read()
                times.append(time.monotonic() - t0 if r.status == 200 else float("inf"))
            except (OSError, http.client.HTTPException):
                times.append(float("inf"))
                keepalive = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            if len(times) % 10 == 0:
                try:
                    fresh.append(get("/metrics")[1])
                except OSError:
                    fresh.append(float("inf"))
            time.sleep(0.02)
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        times.sort()
        ok = [t for t in times if t != float("inf")]
        print(
            f"10,000 send-and-close GET /metrics in {elapsed:.1f} s; "
            f"GET /metrics on a new connection meanwhile: {sorted(fresh)} s; "
            f"GET /metrics on a keep-alive connection meanwhile: "
            f"{len(times)} requests, {len(times) - len(ok)} failed, "
            f"median {statistics.median(ok) * 1000:.1f} ms, "
            f"p99 {ok[int(len(ok) * 0.99) - 1] * 1000:.1f} ms, max {ok[-1] * 1000:.1f} ms"
        )
        status, took = get("/metrics")
        print(f"  afterwards: {status} in {took * 1000:.1f} ms;", mem(server.pid))
    finally:
        server.terminate()
        server.wait()
    non_readers(binary)


if __name__ == "__main__":
    main()
