# Set-up shared by the end-to-end test (test/e2e/run.sh) and the demo
# (scripts/demo.sh): ports, the simulated cluster, a real Prometheus and the
# service in its private mount namespace, each started in the background and
# recorded by name in pids.
#
# Sourced by bash. The caller sets:
#   work          directory for configuration, state and logs
#   bin           the service binary
#   cluster_name  the cluster name the namespace supplies
#   prom_port     Prometheus's port, once picked
#   am_port       Alertmanager's port, when Prometheus is to send alerts to
#                 one (then also hook_port, the port of its webhook receiver)

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
declare -A pids=() # name -> pid of every process started here

# pick_ports PORT...: one TCP port on 127.0.0.1 per argument, all distinct:
# the port itself when it is free, any free port for 0 or a taken one.
pick_ports() {
  python3 - "$@" <<'EOF'
import socket, sys
socks = []
for want in map(int, sys.argv[1:]):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", want))
    except OSError:
        s.close()
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# stop NAME: SIGTERM, then SIGKILL after 10 s; leaves the exit status in
# $work/NAME.rc.
stop() {
  local name=$1 pid=${pids[$1]:-} rc
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rc=$?
  echo "$rc" >"$work/$name.rc"
  unset "pids[$name]"
}

# stop_every_and_clean TAG KEEP: stops every process started here, then
# removes $work, unless KEEP is 1 (then it says where $work is kept).
stop_every_and_clean() {
  local tag=$1 keep=$2 name
  for name in "${!pids[@]}"; do stop "$name"; done
  if [ "$keep" = 1 ]; then
    echo "$tag: kept $work"
  else
    chmod -R u+rwx "$work" 2>/dev/null
    rm -rf "$work"
  fi
}

# start_sim PORT [ARG...]: the simulated cluster; its output goes to
# $work/sim.log.
start_sim() {
  local port=$1
  shift
  python3 "$e2e_dir/sim_cluster.py" --listen "127.0.0.1:$port" "$@" >"$work/sim.log" 2>&1 &
  pids[sim]=$!
}

# write_prometheus_config INTERVAL SIM_PORT SERVICE_PORT: $work/prometheus.yml
# scraping the simulated cluster (its labels kept) and the service, and
# evaluating the shipped alert rules (deploy/prometheus/), so that its Alerts
# page shows them; prometheus_rules is left naming the file it loads. With
# am_port set, that file is a copy in $work/rules.yml whose "for" durations
# are cut to 4 s, so that alerts fire within a short run, and the alerts go
# to Alertmanager there. With load_recording=1 it also evaluates the shipped
# recording rules, from a copy in $work/recording.yml evaluated at INTERVAL
# (or recording_interval when set) instead of every minute, so that their
# averages appear within seconds; prometheus_recording is left naming that
# copy.
write_prometheus_config() {
  local alerting= recording=
  prometheus_rules=$(cd "$e2e_dir/../../deploy/prometheus" && pwd)/dravik-disks-monitor.rules.yml
  if [ -n "${am_port:-}" ]; then
    sed -E 's/^( +for:) .*/\1 4s/' "$prometheus_rules" >"$work/rules.yml"
    prometheus_rules=$work/rules.yml
    alerting="alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:$am_port']"
  fi
  if [ "${load_recording:-}" = 1 ]; then
    prometheus_recording=$work/recording.yml
    sed -E "s/^( +interval:) 1m\$/\1 ${recording_interval:-$1}/" \
      "$e2e_dir/../../deploy/prometheus/dravik-disks-monitor.recording.yml" >"$prometheus_recording"
    recording="  - '$prometheus_recording'"
  fi
  cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: $1
  evaluation_interval: $1
rule_files:
  - '$prometheus_rules'
$recording
$alerting
scrape_configs:
  - job_name: cluster
    honor_labels: true
    static_configs:
      - targets: ['127.0.0.1:$2']
  - job_name: disks-monitor
    static_configs:
      - targets: ['127.0.0.1:$3']
EOF
}

# start_prometheus: Prometheus on $prom_port with $work/prometheus.yml and
# its data in $work/prometheus-data (kept across restarts); its output is
# appended to $work/prometheus.log.
start_prometheus() {
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus-data" \
    --web.listen-address="127.0.0.1:$prom_port" >>"$work/prometheus.log" 2>&1 &
  pids[prometheus]=$!
}

# write_global_prometheus_config INTERVAL SIM_PORT SOURCE_PORT: a second
# Prometheus's configuration, $work/prometheus-global.yml. It stands for
# the global Prometheus of several data centres: it federates the
# sidecar's series (diskmon_*, disksmon_*) from the Prometheus on
# SOURCE_PORT, their labels kept, and evaluates the alert rules that one
# evaluates ($prometheus_rules, so after write_prometheus_config), sending
# them nowhere. It also scrapes the simulated cluster itself, without the
# recording rules: a Prometheus for a service whose recording rules are
# missing.
write_global_prometheus_config() {
  cat >"$work/prometheus-global.yml" <<EOF
global:
  scrape_interval: $1
  evaluation_interval: $1
rule_files:
  - '$prometheus_rules'
scrape_configs:
  - job_name: cluster
    honor_labels: true
    static_configs:
      - targets: ['127.0.0.1:$2']
  - job_name: federate-disks
    honor_labels: true
    metrics_path: /federate
    params:
      'match[]': ['{__name__=~"diskmon_.*|disksmon_.*"}']
    static_configs:
      - targets: ['127.0.0.1:$3']
EOF
}

# start_global_prometheus PORT: Prometheus with $work/prometheus-global.yml,
# recorded as prometheus-global; its output goes to
# $work/prometheus-global.log.
start_global_prometheus() {
  prometheus --config.file="$work/prometheus-global.yml" \
    --storage.tsdb.path="$work/prometheus-global-data" --web.listen-address="127.0.0.1:$1" \
    >>"$work/prometheus-global.log" 2>&1 &
  pids[prometheus-global]=$!
}

# prometheus_ready: Prometheus answers that it is ready.
prometheus_ready() {
  curl -sf -o /dev/null "http://127.0.0.1:$prom_port/-/ready" || {
    echo "Prometheus not ready"
    return 1
  }
}

# start_alertmanager: Alertmanager on $am_port (no cluster port), sending
# every alert and its resolution at once to the webhook receiver on
# $hook_port when that is set (else only showing them); its output goes to
# $work/alertmanager.log.
start_alertmanager() {
  local hook=
  [ -n "${hook_port:-}" ] && hook="
    webhook_configs:
      - url: http://127.0.0.1:$hook_port/
        send_resolved: true"
  cat >"$work/alertmanager.yml" <<EOF
route:
  receiver: test
  group_by: [alertname, csid, device]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: test$hook
EOF
  prometheus-alertmanager --config.file="$work/alertmanager.yml" \
    --storage.path="$work/alertmanager-data" --web.listen-address="127.0.0.1:$am_port" \
    --cluster.listen-address= >>"$work/alertmanager.log" 2>&1 &
  pids[alertmanager]=$!
}

# alertmanager_ready: Alertmanager answers that it is ready.
alertmanager_ready() {
  curl -sf -o /dev/null "http://127.0.0.1:$am_port/-/ready" || {
    echo "Alertmanager not ready"
    return 1
  }
}

# start_webhook FILE: the webhook receiver on $hook_port, appending each
# notification to FILE.
start_webhook() {
  python3 "$e2e_dir/webhook.py" --listen "127.0.0.1:$hook_port" --out "$1" \
    >"$work/webhook.log" 2>&1 &
  pids[webhook]=$!
}

# start_service NAME PORT [FLAG...]: the service in its own namespace, state
# in $work/NAME (or $work/$service_state when set), stdout and stderr to
# $work/NAME.log; the log directory as ns-exec.sh --log-fs $log_fs makes it
# when log_fs is set.
start_service() {
  local name=$1 port=$2
  shift 2
  "$e2e_dir/ns-exec.sh" --state "$work/${service_state:-$name}" --cluster "$cluster_name" \
    ${log_fs:+--log-fs "$log_fs"} -- \
    "$bin" sidecar --log.stdout --log.level=debug \
    --prometheus.address="http://127.0.0.1:$prom_port" \
    --web.listen-address="127.0.0.1:$port" "$@" >"$work/$name.log" 2>&1 &
  pids[$name]=$!
}
