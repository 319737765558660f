#!/usr/bin/env bash
# Load test of the HTTP API over a fake cluster of 10,000 disks (run on
# demand; not part of the tests). Needs wrk, curl and python3.
#
#   bench/web_load.sh                  # builds bench_web in build/release
#   BUILD=build/mine PORT=18990 bench/web_load.sh
#
# 1. wrk, one connection for 10 s against /v1/health, then 100 connections
#    for 30 s against /v1/health and /metrics (gzip);
# 2. 1,000 idle keep-alive connections held open while curl requests
#    /metrics 200 times;
# then the peak RSS of the server (VmHWM). Everything runs on 127.0.0.1.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/release}
PORT=${PORT:-18988}
DISKS=${DISKS:-10000}
DURATION=${DURATION:-30s}
CONNECTIONS=${CONNECTIONS:-100}
IDLE=${IDLE:-1000}
URL="http://127.0.0.1:${PORT}"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" -j2 --target bench_web >/dev/null
BIN=$(find "$BUILD" -name bench_web -type f -perm -u+x | head -1)

ulimit -n 8192
out=$(mktemp)
"$BIN" --port="$PORT" --seconds=600 --disks="$DISKS" >"$out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 1 300); do
  curl -sf -o /dev/null "$URL/v1/health?id=1" && break
  sleep 0.1
done
echo "== bench_web pid $pid, $DISKS disks"
grep '^encode' "$out"

summary() {  # wrk output -> requests/s, p99, errors
  awk '/Requests\/sec/ {rps=$2}
       /^ +99%/ {p99=$2}
       /Socket errors/ {sock=$0}
       /Non-2xx/ {non2xx=$NF}
       END {printf "requests/s %s  p99 %s  errors: %s %s\n", rps, p99,
            (sock == "" ? "no socket errors" : sock), (non2xx == "" ? "" : "non-2xx " non2xx)}'
}

echo "== wrk -c1 -d10s /v1/health (one connection: latency without queueing)"
wrk -t1 -c1 -d10s --timeout 30s --latency "$URL/v1/health" | tee /dev/stderr | summary
echo "== wrk -c$CONNECTIONS -d$DURATION /v1/health"
wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --timeout 30s --latency "$URL/v1/health" | tee /dev/stderr | summary
echo "== wrk -c$CONNECTIONS -d$DURATION /metrics (Accept-Encoding: gzip)"
wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --timeout 30s --latency -H 'Accept-Encoding: gzip' "$URL/metrics" \
  | tee /dev/stderr | summary

echo "== $IDLE idle keep-alive connections while curl requests /metrics"
python3 - "$PORT" "$IDLE" "$pid" "$URL" <<'PY'
import socket, subprocess, sys, time

port, n, pid, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
req = b"GET /v1/health?id=1 HTTP/1.1\r\nHost: x\r\n\r\n"

def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
                 .split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)

def threads():
    with open(f"/proc/{pid}/status") as f:
        return int([l for l in f if l.startswith("Threads:")][0].split()[1])

conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    read_response(s)
    conns.append(s)
print(f"{len(conns)} connections open and idle; server threads: {threads()}")

times = []
for _ in range(200):
    t = time.monotonic()
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", "Accept-Encoding: gzip",
                    url + "/metrics"], check=True)
    times.append(time.monotonic() - t)
times.sort()
print(f"curl /metrics x200: p50 {times[99]*1000:.1f} ms  p99 {times[197]*1000:.1f} ms  "
      f"max {times[-1]*1000:.1f} ms")

alive = 0
for s in conns:
    try:
        s.sendall(req)
        read_response(s)
        alive += 1
    except Exception:
        pass
    s.close()
print(f"{alive}/{n} idle connections still served a request afterwards")
PY

echo "== peak RSS: $(grep VmHWM /proc/$pid/status | awk '{print $2, $3}')"
