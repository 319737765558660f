#!/usr/bin/env bash
# Live demo: a simulated storage cluster (test/e2e/sim_cluster.py, demo
# scenario), a real Prometheus scraping it and the service, and the service
# itself inside a private mount namespace (test/e2e/ns-exec.sh) so that its
# fixed paths (/etc/disks-monitor, /var/log/disks-monitor, /usr/bin/dravik)
# never touch the host. Prints the per-disk health as it changes; Ctrl-C stops
# everything. All files live in demo-run/ under the repository.
#
# Usage: scripts/demo.sh [BINARY]   (default: build/release/dravik-disks-monitor)
# Ports: 9100 (cluster), 9090 (Prometheus), 9988 (service) when free,
# otherwise free ones; DEMO_SIM_PORT, DEMO_PROM_PORT, DEMO_SVC_PORT override.
set -uo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$repo/build/release/dravik-disks-monitor}
run=$repo/demo-run
e2e=$repo/test/e2e
cluster_name=demo-cluster

die() { echo "demo: $*" >&2; exit 1; }
for tool in prometheus curl python3 unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps)"
done
[ -x "$bin" ] || die "no service binary at $bin (make release)"

# port WANTED: WANTED when it is free on 127.0.0.1, otherwise any free port.
port() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    s.close()
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

declare -A pids=()
stop_all() {
  local name pid
  for name in service prometheus sim; do
    pid=${pids[$name]:-}
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  for name in service prometheus sim; do
    pid=${pids[$name]:-}
    [ -n "$pid" ] || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    unset "pids[$name]"
  done
}
trap 'echo; echo "demo: stopping"; stop_all; echo "demo: stopped; logs are in $run"; exit 0' INT TERM
trap stop_all EXIT

# A fresh working directory (the namespace's overlay layers are root-owned).
if [ -d "$run" ]; then chmod -R u+rwx "$run" 2>/dev/null; rm -rf "$run"; fi
mkdir -p "$run/service"

sim_port=${DEMO_SIM_PORT:-$(port 9100)}
prom_port=${DEMO_PROM_PORT:-$(port 9090)}
svc_port=${DEMO_SVC_PORT:-$(port 9988)}

python3 "$e2e/sim_cluster.py" --scenario demo --listen "127.0.0.1:$sim_port" \
  --fence-log "$run/service/dravik.calls" >"$run/sim.log" 2>&1 &
pids[sim]=$!

cat >"$run/prometheus.yml" <<EOF
global:
  scrape_interval: 4s
  evaluation_interval: 4s
scrape_configs:
  - job_name: cluster
    honor_labels: true
    static_configs:
      - targets: ['127.0.0.1:$sim_port']
  - job_name: disks-monitor
    static_configs:
      - targets: ['127.0.0.1:$svc_port']
EOF
prometheus --config.file="$run/prometheus.yml" --storage.tsdb.path="$run/prometheus-data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$run/prometheus.log" 2>&1 &
pids[prometheus]=$!
for _ in $(seq 150); do
  curl -sf -o /dev/null "http://127.0.0.1:$prom_port/-/ready" && break
  kill -0 "${pids[prometheus]}" 2>/dev/null || die "Prometheus did not start; see $run/prometheus.log"
  sleep 0.2
done

"$e2e/ns-exec.sh" --state "$run/service" --cluster "$cluster_name" -- \
  "$bin" sidecar --log.stdout --log.level=debug --log.alerts \
  --prometheus.address="http://127.0.0.1:$prom_port" \
  --web.listen-address="127.0.0.1:$svc_port" >"$run/service.log" 2>&1 &
pids[service]=$!

cat <<EOF

  dravik-disks-monitor demo (Ctrl-C stops everything)

  Health table   http://127.0.0.1:$svc_port/v1/health
  CS records     http://127.0.0.1:$svc_port/v1/cs
  Metrics        http://127.0.0.1:$svc_port/metrics
  Prometheus     http://127.0.0.1:$prom_port/graph?g0.expr=diskmon_cs_disk_health&g0.tab=1
  Cluster        http://127.0.0.1:$sim_port/metrics  (what it is: /describe)
  Logs           $run/{service,prometheus,sim}.log
  Fencing        $run/service/dravik.calls (arguments of the fake /usr/bin/dravik)

  The simulated cluster: 3 nodes, 6 CSes. A slow HDD, a busy CS on NVMe, a
  worn SATA SSD, a disk with failing SMART and growing pending sectors, a SAS
  disk with a growing kernel SCSI failure count, a failed CS, healthy disks.

EOF

python3 "$repo/scripts/demo-watch.py" --url "http://127.0.0.1:$svc_port" \
  --pid "${pids[service]}" --fence-log "$run/service/dravik.calls" --log "$run/service.log"
status=$?
stop_all
exit $status
