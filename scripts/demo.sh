#!/usr/bin/env bash
# Live demo: a simulated storage cluster (test/e2e/sim_cluster.py, demo
# scenario), a real Prometheus scraping it and the service, and the service
# itself inside a private mount namespace (test/e2e/ns-exec.sh) so that its
# fixed paths (/etc/disks-monitor, /var/log/disks-monitor, /usr/bin/dravik)
# never touch the host; its /var/log/disks-monitor is demo-run/service/alert-logs,
# so alerts.csv can be read from the host during and after the run. Prints
# the per-disk health as it changes, listed by the program's own health
# command and marked with the simulated problems, with the latest alerts and
# fencing calls beneath (redrawn in place on a terminal); Ctrl-C stops
# everything and lists the logged alerts. All files live in demo-run/ under
# the repository.
#
# Usage: scripts/demo.sh [BINARY]   (default: build/release/dravik-disks-monitor)
# Ports: 9100 (cluster), 9090 (Prometheus), 9988 (service) when free,
# otherwise free ones; DEMO_SIM_PORT, DEMO_PROM_PORT, DEMO_SVC_PORT override.
set -uo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$repo/build/release/dravik-disks-monitor}
work=$repo/demo-run
cluster_name=demo-cluster
# shellcheck source=../test/e2e/lib.sh
. "$repo/test/e2e/lib.sh"

die() { echo "demo: $*" >&2; exit 1; }
for tool in prometheus prometheus-alertmanager curl python3 unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps)"
done
[ -x "$bin" ] || die "no service binary at $bin (make release)"

stop_all() { for name in service prometheus alertmanager sim; do stop "$name"; done; }
# The service's /var/log/disks-monitor (ns-exec.sh binds it from its state
# directory), readable from the host while it runs and after.
alert_dir=$work/service/alert-logs
# Lists the service's alert log once, after the service has stopped.
alerts_listed=
list_alerts() {
  [ -z "$alerts_listed" ] || return 0
  alerts_listed=1
  echo
  echo "  Alerts logged in $alert_dir/alerts.csv (dravik-disks-monitor alerts):"
  echo
  "$bin" alerts --log.dir="$alert_dir" || true
}
trap 'echo; echo "demo: stopping"; stop_all; list_alerts; echo "demo: stopped; logs are in $work"; exit 0' INT TERM
trap stop_all EXIT

# A fresh working directory (the namespace's overlay layers are root-owned).
if [ -d "$work" ]; then chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"; fi
mkdir -p "$work/service"

read -r sim_port prom_port svc_port am_port <<<"$(pick_ports "${DEMO_SIM_PORT:-9100}" \
  "${DEMO_PROM_PORT:-9090}" "${DEMO_SVC_PORT:-9988}" "${DEMO_AM_PORT:-9093}")"

start_sim "$sim_port" --scenario demo --fence-log "$work/service/dravik.calls"
start_alertmanager
write_prometheus_config 4s "$sim_port" "$svc_port"
start_prometheus
for _ in $(seq 150); do
  prometheus_ready >/dev/null && break
  kill -0 "${pids[prometheus]}" 2>/dev/null || die "Prometheus did not start; see $work/prometheus.log"
  sleep 0.2
done

start_service service "$svc_port" --log.alerts

cat >"$work/banner.txt" <<EOF

  dravik-disks-monitor demo (Ctrl-C stops everything)

  Health table   http://127.0.0.1:$svc_port/v1/health
  CS records     http://127.0.0.1:$svc_port/v1/cs
  Metrics        http://127.0.0.1:$svc_port/metrics
  Prometheus     http://127.0.0.1:$prom_port/graph?g0.expr=diskmon_cs_disk_health&g0.tab=1
  Alertmanager   http://127.0.0.1:$am_port/#/alerts
  Cluster        http://127.0.0.1:$sim_port/metrics  (what it is: /describe)
  Alert rules    http://127.0.0.1:$prom_port/alerts  (the shipped rules, "for" cut to 4 s)
  Service log    $work/service.log  (others: $work/{prometheus,alertmanager,sim}.log)
  alerts.csv     $alert_dir/alerts.csv
  Fencing        $work/service/dravik.calls (arguments of the fake /usr/bin/dravik)

  In another terminal:
    $bin health --monitor.address=127.0.0.1:$svc_port
    $bin explain --monitor.address=127.0.0.1:$svc_port
    $bin alerts --log.dir=$alert_dir

  The simulated cluster: 3 nodes, 6 CSes. A slow HDD, a busy CS on NVMe, a
  worn SATA SSD, a disk with failing SMART and growing pending sectors, a SAS
  disk with a growing kernel SCSI failure count, a failed CS, healthy disks;
  the table names each row's problem.

EOF
cat "$work/banner.txt"

python3 "$repo/scripts/demo-watch.py" --url "http://127.0.0.1:$svc_port" --bin "$bin" \
  --pid "${pids[service]}" --fence-log "$work/service/dravik.calls" --log "$work/service.log" \
  --sim-url "http://127.0.0.1:$sim_port" --banner "$work/banner.txt"
status=$?
stop_all
list_alerts
exit $status
