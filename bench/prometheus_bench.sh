#!/usr/bin/env bash
# The service beside a real Prometheus (run on demand; not part of the tests).
#
#   bench/prometheus_bench.sh [--quick] [--disks D] [BINARY]
#   make bench-prometheus BENCH_ARGS="--disks 30000"
#
# Starts the simulated cluster exporter (test/e2e/sim_cluster.py) at D disks
# (default 10,000) and a real Prometheus scraping it and the service every
# 15 s (so the service scrapes every 7.5 s), waits until Prometheus holds 16
# minutes of history (the service's 15-minute sub-queries see a full window),
# then runs the service (default build/release/dravik-disks-monitor) in its
# private mount namespace (test/e2e/ns-exec.sh) and measures, in windows of
# equal length W:
#
#   1. Prometheus alone, the last W of the history wait;
#   2. the service, from the start of one scrape to the start of the scrape
#      W / period later (after two scrapes of warm-up): its CPU (utime +
#      stime), resident memory, threads and scrape wall times, and
#      Prometheus's CPU;
#   3. Prometheus alone again, the service stopped.
#
# Prometheus's CPU spent for the service is its CPU rate in 2 minus the mean
# of its rates in 1 and 3, times the length of 2, divided by the scrapes in 2.
# Scrapes are counted by the service's discovery queries in Prometheus's
# query log. Then the service starts again and bench/web_load.sh runs the
# load table against it and the same Prometheus; each row of that table also
# tells how many scrapes started late or were dropped while it ran, and the
# service's resident memory (DURATION=10s shortens each row).
#
# --queries MODE: what the service asks Prometheus for: "default" (its own
# nineteen queries at every scrape), "recorded" (--prometheus.recorded-queries,
# Prometheus loading the shipped recording rules, evaluated every minute)
# or "recorded-slow" (also --prometheus.slow-query-period=1m). With the
# recording rules the Prometheus-alone windows include their evaluation.
# --quick: 3 minutes of history and W = 60 s (8 scrapes), for a try.
# --window SECONDS, --history SECONDS: override W and the history wait.
# --no-load: skip the load table.
# BENCH_KEEP=1 keeps the work directory (logs, query log, results.json).
# Needs root (or unprivileged user namespaces), prometheus, python3, curl,
# and for the load table what web_load.sh needs (wrk).
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
e2e=$repo/test/e2e
disks=10000
history=960
window=180
load=1
mode=full
queries=default
bin=

usage() {
  echo "usage: $0 [--quick] [--disks D] [--queries default|recorded|recorded-slow] [--window SECONDS] [--history SECONDS] [--no-load] [BINARY]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --quick) mode=quick; history=180; window=60; shift ;;
    --disks) disks=${2:?}; shift 2 ;;
    --queries) queries=${2:?}; shift 2 ;;
    --window) window=${2:?}; shift 2 ;;
    --history) history=${2:?}; shift 2 ;;
    --no-load) load=0; shift ;;
    -*) usage ;;
    *) bin=$1; shift ;;
  esac
done
bin=${bin:-$repo/build/release/dravik-disks-monitor}
case $queries in
  default) svc_flags=() ;;
  recorded) svc_flags=(--prometheus.recorded-queries) ;;
  recorded-slow) svc_flags=(--prometheus.recorded-queries --prometheus.slow-query-period=1m) ;;
  *) usage ;;
esac
interval=15s
period=7.5
[ "$history" -ge "$window" ] || { echo "the history wait must be at least the window" >&2; exit 2; }
# How long the first scrapes may take to show: a scrape of a large cluster
# takes Prometheus tens of seconds to answer (2 minutes per 10,000 disks).
first_scrapes=$(( disks > 10000 ? disks * 120 / 10000 : 120 ))

die() { echo "prometheus_bench: $*" >&2; exit 1; }
for tool in prometheus curl python3 unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps)"
done
[ -x "$bin" ] || die "no service binary at $bin (cmake --preset release && cmake --build --preset release)"
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

now() { date +%s.%N; }
note() { echo "---- $(date -u +%H:%M:%S) $*"; }
measure() { python3 "$here/prometheus_bench.py" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/diskmon-bench.XXXXXX")
cluster_name=bench-cluster # lib.sh: the cluster the namespace names
export cluster_name
# shellcheck source=test/e2e/lib.sh
. "$e2e/lib.sh"
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  stop_every_and_clean prometheus_bench "${BENCH_KEEP:-}"
}
trap cleanup EXIT
trap 'echo "prometheus_bench: interrupted"; exit 130' INT TERM

# until SECONDS WHAT CMD...: runs CMD every second until it succeeds.
until_ok() {
  local deadline=$(($(date +%s) + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || die "timed out: $what"
    sleep 1
  done
}

read -r sim_port prom_port svc_port <<<"$(pick_ports 0 0 0)"
prom=http://127.0.0.1:$prom_port
note "work dir $work; $disks disks; ports: sim $sim_port, prometheus $prom_port, service $svc_port"

# -- the simulated cluster and Prometheus -----------------------------------------
start_sim "$sim_port" --disks "$disks"
# The recording rules at their shipped interval (one minute).
if [ "$queries" = default ]; then
  write_prometheus_config "$interval" "$sim_port" "$svc_port"
else
  load_recording=1 recording_interval=1m write_prometheus_config "$interval" "$sim_port" "$svc_port"
fi
# The query log counts the service's scrapes; a large cluster takes a while
# to serve.
sed -i "/^global:/a\\  scrape_timeout: 14s\\n  query_log_file: $work/query.log" "$work/prometheus.yml"
start_prometheus
until_ok 60 "Prometheus ready" prometheus_ready
sim_up() {
  [ "$(curl -sf "$prom/api/v1/query" --data-urlencode 'query=count(cluster_csd_disk_info)' |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else 0)')" = "$disks" ]
}
until_ok 120 "Prometheus scrapes every simulated disk" sim_up
read -r cses nodes <<<"$(python3 -c '
import json, sys
d = json.load(sys.stdin)
print(len(d["cses"]), len(d["nodes"]))' < <(curl -sf "http://127.0.0.1:$sim_port/describe"))"
prom_version=$(prometheus --version 2>&1 | head -1 | awk '{print $3}')
note "Prometheus $prom_version scrapes $disks disks on $cses CSes; waiting ${history}s for history"

# -- 1: Prometheus alone ------------------------------------------------------------
sleep $((history - window))
note "window 1: Prometheus alone for ${window}s"
b1_t0=$(now) b1_c0=$(measure cpu "${pids[prometheus]}")
sleep "$window"
b1_t1=$(now) b1_c1=$(measure cpu "${pids[prometheus]}")

# -- 2: the service ----------------------------------------------------------------
start_service main "$svc_port" "${svc_flags[@]}"
svc_pid=${pids[main]}
until_ok 30 "the service answers /metrics" curl -sf -o /dev/null "http://127.0.0.1:$svc_port/metrics"
measure sample "$svc_pid" "$work" &
sampler=$!
# Two scrapes of warm-up; the window runs from the start of the third to the
# start of the one W / period later.
scrapes=$(python3 -c "import math; print(max(1, round($window / $period)))")
measure wait-discovery "$work/query.log" 3 "$first_scrapes" >/dev/null || die "the service does not scrape"
note "window 2: the service for $scrapes scrapes"
w_t0=$(now)
read -r w_p0 w_s0 <<<"$(measure cpu "${pids[prometheus]}" "$svc_pid")"
touch "$work/open"
# A scrape that overruns the period makes the service drop the next one:
# allow a minute per scrape.
measure wait-discovery "$work/query.log" $((3 + scrapes)) $((scrapes * 60)) >/dev/null ||
  die "the service did not start $scrapes scrapes in $((scrapes * 60))s"
w_t1=$(now)
read -r w_p1 w_s1 <<<"$(measure cpu "${pids[prometheus]}" "$svc_pid")"
touch "$work/stop"
wait "$sampler"
sampler=
# Give the last scrape of the window its end in the query log.
sleep "$period"
stop main
# A scrape starts shortly before its discovery query is logged.
measure spans "$work/query.log" "$(python3 -c "print($w_t0 - $period / 2)")" \
  "$(python3 -c "print($w_t1 - $period / 2)")" >"$work/spans.json"

# -- 3: Prometheus alone again -------------------------------------------------
sleep 5  # the stopped service's last queries
# As long as window 2, which ends with a scrape rather than after W.
w_len=$(python3 -c "print(f'{$w_t1 - $w_t0:.1f}')")
note "window 3: Prometheus alone for ${w_len}s"
b2_t0=$(now) b2_c0=$(measure cpu "${pids[prometheus]}")
sleep "$w_len"
b2_t1=$(now) b2_c1=$(measure cpu "${pids[prometheus]}")

python3 - "$work/results.json" <<EOF
import json, sys
json.dump({
    "mode": "$mode, queries: $queries", "disks": $disks, "cses": $cses, "nodes": $nodes,
    "prometheus": "$prom_version", "interval": "$interval", "period": $period,
    "scrapes": $scrapes, "window": [$w_t0, $w_t1],
    "dropped": $(grep -c 'too many scrape requests' "$work/main.log"),
    "svc_cpu": $w_s1 - $w_s0,
    "prom_cpu_with": $w_p1 - $w_p0, "with_seconds": $w_t1 - $w_t0,
    "prom_cpu_base1": $b1_c1 - $b1_c0, "base1_seconds": $b1_t1 - $b1_t0,
    "prom_cpu_base2": $b2_c1 - $b2_c0, "base2_seconds": $b2_t1 - $b2_t0,
    "sampler": json.load(open("$work/sampler.json")),
    "spans": json.load(open("$work/spans.json")),
}, open(sys.argv[1], "w"))
EOF
table=$(measure table "$work/results.json") || die "no table (results in $work/results.json)"

# -- the load table --------------------------------------------------------------
load_out=
if [ $load = 1 ]; then
  # web_load.sh takes the service's and Prometheus's addresses when it reads
  # its arguments (WEB_LOAD=addresses or WEB_LOAD=own overrides the guess).
  how=${WEB_LOAD:-$(grep -qE '\$\{?(1|#|@)' "$here/web_load.sh" && echo addresses || echo own)}
  if [ "$how" = addresses ]; then
    service_state=main start_service load "$svc_port" "${svc_flags[@]}"
    until_ok 30 "the service answers /metrics again" curl -sf -o /dev/null "http://127.0.0.1:$svc_port/metrics"
    before=$(measure discoveries "$work/query.log")
    measure wait-discovery "$work/query.log" $((before + 2)) "$first_scrapes" >/dev/null ||
      die "the restarted service does not scrape"
    note "load: bench/web_load.sh 127.0.0.1:$svc_port 127.0.0.1:$prom_port"
    l_t0=$(now)
    # Per row of the load: the scrapes that started late and the scrape
    # requests dropped, told from the service's log, its scrape threads and
    # the query log; the service's resident memory.
    load_out=$(DISKS=$disks SERVICE_PID=${pids[load]} SERVICE_LOG=$work/load.log \
      QUERY_LOG=$work/query.log PERIOD=$period \
      "$here/web_load.sh" "127.0.0.1:$svc_port" "127.0.0.1:$prom_port" \
      2>"$work/web_load.err") || load_out+=$'\n'"web_load.sh failed; its stderr: $work/web_load.err"
    l_t1=$(now)
    sleep "$period"
    stop load
    # Whether collection kept its pace while the service served the load.
    load_out+=$'\n'"== scrape requests the service dropped during the load (its log): $(grep -c 'too many scrape requests' "$work/load.log")"
    load_out+=$'\n'$(measure spans "$work/query.log" "$l_t0" "$l_t1" | python3 -c "
import json, sys
s = json.load(sys.stdin)
spans = sorted(x['span'] for x in s)
print(f'== scrapes during the load: {len(s)} in {$l_t1 - $l_t0:.0f} s '
      f'(one per {$period} s would be {($l_t1 - $l_t0) / $period:.0f}); '
      + (f'Prometheus span of their queries: median {spans[len(spans) // 2] * 1000:.0f} ms, '
         f'max {spans[-1] * 1000:.0f} ms' if spans else 'none'))")
  else
    # A web_load.sh that takes no addresses runs its own server over a fake
    # cluster of the same size, not the service.
    note "load: bench/web_load.sh (its own server over $disks fake disks; it takes no addresses)"
    read -r web_port <<<"$(pick_ports 0)"
    load_out=$(BUILD=${BUILD:-$repo/build/release} PORT=$web_port DISKS=$disks \
      DURATION=$([ $mode = quick ] && echo 10s || echo 30s) "$here/web_load.sh" \
      2>"$work/web_load.err") || load_out+=$'\n'"web_load.sh failed; its stderr: $work/web_load.err"
  fi
fi

echo
echo "$table"
if [ -n "$load_out" ]; then
  echo
  echo "== load (bench/web_load.sh)"
  echo "$load_out"
fi
echo
echo "Notes: CPU figures are utime + stime from /proc. On a virtual machine they"
echo "still grow with other load (a third or more at a load average of 6 to 10 on"
echo "2 cores): measure on a quiet machine. Wall times (scrape wall time, query"
echo "spans, load latencies) depend on other load even more."
echo "Prometheus's CPU for the service includes scraping the service's /metrics."
echo "CPU by thread: threads sampled every 0.1 s; a thread that ends between two"
echo "samples loses its last CPU, so these rows may add up to less than the total."
