#!/usr/bin/env python3
"""Careless and hostile clients against the HTTP API (run on demand; not a test).

    ulimit -n 8192; bench/web_hostile.py build/release/bench/bench_web

Starts bench_web (a fake cluster of 1,000 disks) on 127.0.0.1 and reports the
server's resident memory (VmRSS, VmHWM):
 1. while 2,000 connections each hold a half-sent header of 1 MB, and once
    they are closed again;
 2. while 200 connections each hold a half-sent body of 8 MB;
then the latency of GET /metrics (one request every 20 ms on a connection of
its own) during a burst of 10,000 send-and-close GET /metrics requests.
"""
import http.client
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

PORT = 18991
URL = f"http://127.0.0.1:{PORT}"


def mem(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return f"VmRSS {fields['VmRSS']}, VmHWM {fields['VmHWM']}"


def get(path):
    start = time.monotonic()
    with urllib.request.urlopen(URL + path, timeout=60) as r:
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


def main():
    binary = sys.argv[1]
    server = subprocess.Popen(
        [binary, f"--port={PORT}", "--seconds=900", "--disks=1000"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        for _ in range(300):
            try:
                get("/v1/health?id=1")
                break
            except OSError:
                time.sleep(0.1)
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


if __name__ == "__main__":
    main()
