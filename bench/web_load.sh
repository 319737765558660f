#!/usr/bin/env bash
# Load test of the HTTP API with wrk (run on demand; not part of the tests).
# Needs wrk, curl and python3.
#
#   bench/web_load.sh [SERVICE [PROMETHEUS]]
#
#   SERVICE     host:port of a running service ("127.0.0.1:9988"). Without it
#               the script builds bench_web (BUILD, default build/release),
#               serves a fake cluster of DISKS disks on 127.0.0.1:PORT and
#               also prints the handler's encoding times and the peak memory.
#   PROMETHEUS  host:port of the Prometheus that scrapes the service
#               ("127.0.0.1:9090"). With it, the same loads run against
#               Prometheus's answers to the same data:
#               /federate?match[]=diskmon_cs_disk_health beside /metrics and
#               /api/v1/query?query=diskmon_cs_disk_health beside /v1/health.
#
# Environment: DURATION of each wrk run (default 30s), CONNECTIONS of the
# busy runs (100), FEW connections of the latency runs (10), IDLE keep-alive
# connections held open during the second round (1000), DISKS, PORT, BUILD,
# SETTLE seconds after the last run before the resident memory is read again
# (60), ONLY (an extended regular expression: only the rows whose target
# matches it; IDLE=0 skips the second round), WRK (the load command, "wrk";
# "nice -n 19 wrk" keeps a client on the same machine from competing with
# the service and Prometheus for the CPU, as a remote client would). For a
# service that scrapes: SERVICE_PID (its resident memory and its
# scrape threads are watched), SERVICE_LOG (its log at level debug, for the
# scrape requests it dropped), QUERY_LOG (Prometheus's query log, for the
# start of every scrape's discovery query) and PERIOD (its scrape period in
# seconds, 7.5). Without SERVICE: CHANGE_MS, how often its own server's
# records are replaced by changed copies, as a scrape replaces them (0:
# never, the default).
#
# Each target is loaded with FEW and with CONNECTIONS connections, first
# alone, then again while IDLE idle keep-alive connections (each has made
# one request to the service) are held open. One table at the end: answers
# with status 2xx per second, p99 latency and errors (other statuses, socket
# errors) per row, and the change of both figures that the idle connections
# bring; then, per row, what collection did meanwhile: the scrapes that
# started, those that started more than a second after their tick, the
# latest start (seconds after the tick), the scrape requests the service
# dropped, and the service's resident memory at its peak and before the row
# (see bench/prometheus_bench.py). A first row without load shows how
# collection goes on its own; the rows that load Prometheus show what its
# load does to collection, apart from the service's own load. The service's targets at 10,000 disks:
# /v1/health >= 400 requests/s with p99 < 500 ms at 100 connections and p99
# < 50 ms at 10; /v1/cs >= 100 requests/s; idle connections change neither
# figure by more than 10 %.
set -euo pipefail

cd "$(dirname "$0")/.."
SERVICE=${1:-}
PROMETHEUS=${2:-}
BUILD=${BUILD:-build/release}
PORT=${PORT:-18988}
DISKS=${DISKS:-10000}
DURATION=${DURATION:-30s}
CONNECTIONS=${CONNECTIONS:-100}
FEW=${FEW:-10}
IDLE=${IDLE:-1000}
SETTLE=${SETTLE:-60}
SERVICE_PID=${SERVICE_PID:-}
SERVICE_LOG=${SERVICE_LOG:-/dev/null}
QUERY_LOG=${QUERY_LOG:-/dev/null}
PERIOD=${PERIOD:-7.5}
CHANGE_MS=${CHANGE_MS:-0}
measure() { python3 bench/prometheus_bench.py "$@"; }

ulimit -n 8192
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

pid=""
if [ -z "$SERVICE" ]; then
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD" -j2 --target bench_web >/dev/null
  BIN=$(find "$BUILD" -name bench_web -type f -perm -u+x | head -1)
  SERVICE="127.0.0.1:$PORT"
  # The allocator settings the service makes at its start (main.cc).
  GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=1048576 \
    "$BIN" --port="$PORT" --seconds=3600 --disks="$DISKS" --change-ms="$CHANGE_MS" \
    >"$tmp/bench_web.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  SERVICE_PID=$pid
  for _ in $(seq 1 600); do
    curl -sf -o /dev/null "http://$SERVICE/v1/health?id=1" && break
    sleep 0.1
  done
  echo "== bench_web pid $pid, $DISKS disks"
  grep -E '^(encode|shared)' "$tmp/bench_web.out" || true
fi

if [ -n "$SERVICE_PID" ]; then
  # python3 itself, not a subshell, so that cleanup's kill ends it; its
  # output must not hold the caller's pipe open either.
  python3 bench/prometheus_bench.py watch "$SERVICE_PID" "$tmp/watch" >/dev/null 2>&1 &
  pids+=($!)
fi

# The rows: name, URL, a request header to add (none when empty).
rows=(
  "service /v1/health|http://$SERVICE/v1/health|"
  "service /v1/health gzip|http://$SERVICE/v1/health|Accept-Encoding: gzip"
  "service /v1/cs|http://$SERVICE/v1/cs|"
  "service /v1/cs gzip|http://$SERVICE/v1/cs|Accept-Encoding: gzip"
  "service /v1/explain|http://$SERVICE/v1/explain|"
  "service /v1/explain gzip|http://$SERVICE/v1/explain|Accept-Encoding: gzip"
  "service /metrics gzip|http://$SERVICE/metrics|Accept-Encoding: gzip"
)
if [ -n "$PROMETHEUS" ]; then
  rows+=(
    "prometheus query health|http://$PROMETHEUS/api/v1/query?query=diskmon_cs_disk_health|"
    "prometheus query health gzip|http://$PROMETHEUS/api/v1/query?query=diskmon_cs_disk_health|Accept-Encoding: gzip"
    "prometheus federate health gzip|http://$PROMETHEUS/federate?match%5B%5D=diskmon_cs_disk_health|Accept-Encoding: gzip"
  )
fi

# wrk's output -> "ok_requests/s p99_ms errors": answers other than 2xx
# (503 when the handler queue is full) and socket errors count as errors,
# not as requests served.
summary() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /m$/) return substr(v, 1, length(v) - 1) * 60000
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    / requests in / {total = $1; secs = ms(substr($4, 1, length($4) - 1)) / 1000}
    /^ +99%/ {p99 = ms($2)}
    /Socket errors/ {gsub(/,/, ""); err += $4 + $6 + $8 + $10}
    /Non-2xx/ {err += $NF; non2xx = $NF}
    END {printf "%.1f %.1f %d\n", (secs > 0 ? (total - non2xx) / secs : 0), p99, err}'
}

# round NAME: every row at FEW and CONNECTIONS connections.
round() {
  local idle=$1
  for row in "${rows[@]}"; do
    IFS='|' read -r name url extra <<<"$row"
    [ -z "${ONLY:-}" ] || [[ $name =~ $ONLY ]] || continue
    for c in "$FEW" "$CONNECTIONS"; do
      header=()
      [ -n "$extra" ] && header=(-H "$extra")
      t0=$(date +%s.%N)
      res=$(${WRK:-wrk} -t2 -c"$c" -d"$DURATION" --timeout 30s --latency "${header[@]}" "$url" | summary)
      echo "$t0 $(date +%s.%N)" >>"$tmp/windows"
      echo "$name|$c|$idle|$res" >>"$tmp/results"
      echo "  $name, $c connections, $idle idle: $res" >&2
    done
  done
}

echo "== round 1: no idle connections" >&2
# A row without load first: how collection goes on its own (on a shared
# machine scrapes may start late without any load of ours).
if [ -n "$SERVICE_PID" ]; then
  t0=$(date +%s.%N)
  sleep "$DURATION"
  echo "$t0 $(date +%s.%N)" >>"$tmp/windows"
  echo "no load|0|0|0.0 0.0 0" >>"$tmp/results"
fi
round 0

if [ "$IDLE" -gt 0 ]; then
echo "== round 2: $IDLE idle keep-alive connections" >&2
python3 - "$SERVICE" "$IDLE" >"$tmp/idle.out" 2>&1 <<'PY' &
import socket, sys, time

host, port = sys.argv[1].rsplit(":", 1)
n = int(sys.argv[2])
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

conns = []
for _ in range(n):
    s = socket.create_connection((host, int(port)))
    s.sendall(req)
    read_response(s)
    conns.append(s)
print(f"ready: {len(conns)} idle connections", flush=True)
time.sleep(36000)
PY
pids+=($!)
for _ in $(seq 1 600); do
  grep -q ready "$tmp/idle.out" 2>/dev/null && break
  sleep 0.1
done
cat "$tmp/idle.out" >&2
round "$IDLE"
fi

last_end=$(date +%s.%N)
if [ -n "$SERVICE_PID" ] && [ "$SETTLE" -gt 0 ]; then
  echo "== $SETTLE s without load" >&2
  sleep "$SETTLE"
fi
measure collection "$QUERY_LOG" "$SERVICE_LOG" "$tmp/watch" "$PERIOD" "$tmp/windows" \
  >"$tmp/collection" 2>/dev/null || true
paste -d'|' "$tmp/results" "$tmp/collection" >"$tmp/table"

echo
printf '%-34s %6s %6s %10s %10s %7s %10s %10s %7s %5s %7s %7s %8s %8s\n' target conns idle \
  "ok req/s" "p99 ms" errors "d req/s" "d p99" scrapes late "late s" dropped "RSS MiB" "before"
awk -F'|' '
  {split($4, r, " "); key = $1 "|" $2
   if ($3 == 0) {rps[key] = r[1]; p99[key] = r[2]}
   line[NR] = $0; rr[NR] = r[1]; pp[NR] = r[2]; ee[NR] = r[3]; k[NR] = key; idle[NR] = $3
   n = NR}
  END {
    for (i = 1; i <= n; i++) {
      split(line[i], f, "|")
      d1 = ""; d2 = ""
      if (idle[i] != 0 && rps[k[i]] > 0) d1 = sprintf("%+.0f%%", 100 * (rr[i] / rps[k[i]] - 1))
      if (idle[i] != 0 && p99[k[i]] > 0) d2 = sprintf("%+.0f%%", 100 * (pp[i] / p99[k[i]] - 1))
      split(f[5], c, " ")
      if (c[1] == "") for (j = 1; j <= 6; j++) c[j] = "-"
      printf "%-34s %6s %6s %10.1f %10.1f %7d %10s %10s %7s %5s %7s %7s %8s %8s\n", f[1], f[2],
        f[3], rr[i], pp[i], ee[i], d1, d2, c[1], c[2], c[3], c[4], c[5], c[6]
    }
  }' "$tmp/table"
echo "(scrapes, late, late s, dropped: collection during the row, when the service"
echo " scrapes and SERVICE_LOG and QUERY_LOG are given; late: started > 1 s after the tick)"

if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
  rss=$(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$SERVICE_PID/status")
  before=$(head -1 "$tmp/table" | awk -F'|' '{split($5, c, " "); print c[6]}')
  echo "== service resident memory: ${before:--} MiB before the load, $rss MiB" \
    "$(python3 -c "print(f'{$(date +%s.%N) - $last_end:.0f}')") s after it ended"
fi
