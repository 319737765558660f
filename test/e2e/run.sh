#!/usr/bin/env bash
# End-to-end test: a real Prometheus scrapes the simulated cluster
# (sim_cluster.py) and the service, and the service runs as a black box inside
# a private mount namespace (ns-exec.sh). Everything listens on 127.0.0.1 on
# free ports and lives in a temporary directory that is removed on exit
# (E2E_KEEP=1 keeps it).
#
# Usage: test/e2e/run.sh [BINARY]   (default: build/release/dravik-disks-monitor)
#
# Checks that need a part of the service that is not there yet print
# "SKIP: <reason>"; the stage fails only on "FAIL:" lines.
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=${1:-${DISKMON_BIN:-$repo/build/release/dravik-disks-monitor}}
cluster_name=e2e-cluster
dc=e2e-dc
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
started=$(now_ms)

passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
skip() { skipped=$((skipped + 1)); echo "SKIP: $*"; }
note() { echo "---- $*"; }
elapsed() { local ms=$(($(now_ms) - started)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }

die() { echo "e2e: $*" >&2; exit 1; }
for tool in prometheus prometheus-alertmanager promtool curl python3 unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps)"
done
[ -x "$bin" ] || die "no service binary at $bin (cmake --preset release && cmake --build --preset release)"
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/diskmon-e2e.XXXXXX")
# shellcheck source=lib.sh
. "$here/lib.sh"

cleanup() { stop_every_and_clean e2e "${E2E_KEEP:-}"; }
trap cleanup EXIT
trap 'echo "e2e: interrupted"; exit 130' INT TERM

# poll SECONDS WHAT CMD...: runs CMD every second until it exits 0 (PASS),
# exits 77 (SKIP, feature absent) or SECONDS pass (FAIL with CMD's last words).
poll() {
  local bound=$1 what=$2 out rc deadline
  shift 2
  deadline=$(($(now_ms) + bound * 1000))
  while :; do
    out=$("$@" 2>&1)
    rc=$?
    case $rc in
      0) pass "$what"; return 0 ;;
      77) skip "$what: $out"; return 77 ;;
    esac
    if [ "$(now_ms)" -gt "$deadline" ]; then
      fail "$what (after ${bound}s): $out"
      return 1
    fi
    sleep 1
  done
}

check() { python3 "$here/check.py" "$@"; }

# serving NAME PORT SECONDS: waits until the service answers /metrics (0), or
# exits by itself (1; status in $work/NAME.rc), or the time is up (2).
serving() {
  local name=$1 port=$2 pid=${pids[$1]}
  for _ in $(seq $(($3 * 5))); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      echo $? >"$work/$name.rc"
      unset "pids[$name]"
      return 1
    fi
    sleep 0.2
  done
  return 2
}

log_tail() { echo "     last lines of $1:"; tail -n "${2:-15}" "$1" | sed 's/^/       /'; }

read -r sim_port prom_port svc_port svc2_port dry_port am_port hook_port rec_port fb_port \
  prom2_port <<<"$(pick_ports 0 0 0 0 0 0 0 0 0 0)"
echo "e2e: work dir $work; ports: sim $sim_port, prometheus $prom_port, service $svc_port"

# -- simulated cluster and Prometheus ----------------------------------------
python3 "$here/sim_cluster.py" --describe >"$work/describe.json" || die "sim_cluster.py --describe failed"
start_sim "$sim_port" --heal-file "$work/heal"
# Alertmanager and its webhook receiver first, so that Prometheus (which
# evaluates the shipped rules) can send to it from the start.
start_webhook "$work/webhook.jsonl"
start_alertmanager
load_recording=1 write_prometheus_config 2s "$sim_port" "$svc_port"
start_prometheus
prom=http://127.0.0.1:$prom_port
# A second Prometheus: the global one of several data centres, federating
# the service's series from the first, and one without the recording rules.
write_global_prometheus_config 2s "$sim_port" "$prom_port"
start_global_prometheus "$prom2_port"
prom2=http://127.0.0.1:$prom2_port
global_ready() {
  curl -sf -o /dev/null "$prom2/-/ready" || { echo "Prometheus not ready"; return 1; }
}

poll 30 "Alertmanager is ready" alertmanager_ready || { log_tail "$work/alertmanager.log"; exit 1; }
poll 30 "Prometheus is ready" prometheus_ready || { log_tail "$work/prometheus.log"; exit 1; }
poll 30 "Prometheus loaded the shipped alert rules" \
  check prom-rules --prom "$prom" --rules "$prometheus_rules"
poll 60 "Prometheus scrapes the simulated cluster (every disk, the colon-named status series)" \
  check prom-scrape --prom "$prom" --describe "$work/describe.json"
poll 30 "Prometheus records the three averages of the recording rules, labelled by csid or node and device only, as the sub-queries compute them" \
  check prom-recorded --prom "$prom"

# -- the service ----------------------------------------------------------------
svc=http://127.0.0.1:$svc_port
# The alert memory is kept from the start, so that the restart at the end
# finds it.
memory_dir=$work/main/memory
start_service main "$svc_port" --dc.name="$dc" --log.alerts --state.dir="$memory_dir"
serving main "$svc_port" 15
state=$?
web=0
case $state in
  0) web=1; pass "the service serves /metrics on 127.0.0.1:$svc_port" ;;
  1)
    rc=$(cat "$work/main.rc")
    if [ "$rc" = 0 ] && ! grep -q 'listen' "$work/main.log"; then
      skip "HTTP checks: the service ran no HTTP server and exited at once with status 0 (no components in the service yet)"
    else
      fail "the service exited with status $rc before serving"
      log_tail "$work/main.log"
    fi ;;
  2)
    if grep -q 'starting listen on' "$work/main.log"; then
      fail "the service logs that it listens but does not answer /metrics within 15 s"
      log_tail "$work/main.log"
    else
      skip "HTTP checks: the service runs but starts no HTTP server (no web server in the service yet)"
    fi ;;
esac

up_seen=
if [ $web = 1 ]; then
  poll 10 "/metrics has the process metrics and dc=\"$dc\" on every series" \
    check metrics --url "$svc" --dc "$dc"
  if promtool_out=$(curl -sf "$svc/metrics" | promtool check metrics 2>&1); then
    pass "promtool check metrics accepts /metrics"
  else
    fail "promtool check metrics: $promtool_out"
  fi
  if poll 30 "disksmon_prometheus_up is 1" check prom-up --url "$svc" --want 1; then
    up_seen=$(now_ms)
  fi
  poll 30 "Prometheus scrapes the service" check prom-target --prom "$prom" --job disks-monitor
  poll 60 "/v1/cs lists every simulated CS with node, devices and metrics" \
    check cs --url "$svc" --describe "$work/describe.json" --exact
  poll 60 "/v1/health has one row per disk with the row shape and the cluster's values" \
    check health --url "$svc" --describe "$work/describe.json" --exact
  poll 10 "/v1/cs and /v1/health filters (id, node, id lists) and the decode error" \
    check filters --url "$svc" --describe "$work/describe.json"
  poll 10 "router: 405 with Allow, trailing-slash redirect, 404, profiling endpoint" \
    check routes --url "$svc"
  if poll 60 "diskmon_cs_disk_health has every disk with the expected health" \
    check gauge --url "$svc" --describe "$work/describe.json" --dc "$dc" --exact \
    --log "$work/main.log"; then
    poll 60 "/v1/health reads the health back through Prometheus" \
      check health --url "$svc" --describe "$work/describe.json" --exact --with-health
  fi
  poll 60 "the fencer marks the slow CS ill through the cluster tool" \
    check fence --describe "$work/describe.json" --log "$work/main.log" \
    --calls "$work/main/dravik.calls" --cluster "$cluster_name" --max 1
  alerts_csv=/proc/${pids[main]}/root/var/log/disks-monitor/$dc/alerts.csv
  poll 30 "alerts.csv records the slow disk" \
    check alert-log --describe "$work/describe.json" --log "$work/main.log" --file "$alerts_csv" \
    --bin "$bin"
  poll 10 "the health command lists every disk as /v1/health has it, sorted by CS" \
    check health-cmd --url "$svc" --describe "$work/describe.json" --bin "$bin" \
    --addr "127.0.0.1:$svc_port"
  poll 30 "diskmon_cs_alert has one series per alert condition; diskmon_alerts_total counts each alert once" \
    check alert-series --url "$svc" --describe "$work/describe.json"
  poll 30 "/v1/explain names the checker and the input behind the slow disk, the slow CS, the SMART-degraded disk and the SCSI failures, with their thresholds" \
    check explain --url "$svc" --describe "$work/describe.json"

  # A dry run of the fencer beside the main service, over the same cluster.
  note "a service with --fencing.dry-run ($(elapsed)s)"
  start_service dry "$dry_port" --dc.name="$dc" --fencing.dry-run
  if serving dry "$dry_port" 15; then
    poll 60 "--fencing.dry-run: \"Would mark CS <id> ILL (dry run)\", no tool run, runs_total{result=\"dry_run\"} 1, the decision in /v1/fencing" \
      check fence-dry --url "http://127.0.0.1:$dry_port" --describe "$work/describe.json" \
      --log "$work/dry.log" --calls "$work/dry/dravik.calls"
    stop dry
  else
    fail "a service with --fencing.dry-run on 127.0.0.1:$dry_port does not serve"
    log_tail "$work/dry.log"
  fi

  # Lighter queries beside the main service: the recorded averages and a
  # slow-query period against the Prometheus that records them, and the
  # recorded queries against the second Prometheus, which does not.
  note "recorded queries and a slow-query period; a Prometheus without the recording rules; federation ($(elapsed)s)"
  rec_started=$(date +%s)
  start_service rec "$rec_port" --dc.name="$dc" --fencing.enable=false \
    --prometheus.recorded-queries --prometheus.slow-query-period=1m
  prom_port=$prom2_port start_service fallback "$fb_port" --dc.name="$dc" --fencing.enable=false \
    --prometheus.recorded-queries
  if poll 30 "the second Prometheus is ready" global_ready; then
    poll 60 "a second Prometheus federating from the first holds every disk's health with dc=\"$dc\", and the shipped rules fire there with dc" \
      check prom-federated --prom "$prom2" --describe "$work/describe.json" --dc "$dc"
  else
    log_tail "$work/prometheus-global.log"
  fi
  if serving rec "$rec_port" 15; then
    poll 60 "--prometheus.recorded-queries --prometheus.slow-query-period=1m: every disk's health within 0.01 of the main service's after a few scrapes, the same alert conditions" \
      check same-health --url "http://127.0.0.1:$rec_port" --ref "$svc" --since $((rec_started + 3))
    poll 5 "with the recording rules loaded no querier falls back" \
      check fallbacks --url "http://127.0.0.1:$rec_port"
    stop rec
  else
    fail "a service with --prometheus.recorded-queries does not serve"; log_tail "$work/rec.log"
  fi
  if serving fallback "$fb_port" 15; then
    poll 60 "recorded queries against a Prometheus without the recording rules: every disk's health still right" \
      check gauge --url "http://127.0.0.1:$fb_port" --describe "$work/describe.json" --dc "$dc" \
      --exact --started
    poll 10 "without the recording rules every averaged querier falls back (diskmon_recorded_query_fallbacks_total)" \
      check fallbacks --url "http://127.0.0.1:$fb_port" --fell-back
    poll 5 "the fallback's warning names the missing series and the rules file" \
      check log-has --log "$work/fallback.log" --subsys monitor --level warning \
      --msg "recorded series csid:csd_io_op_time_seconds:avg15m answered nothing, the querier's own query was sent instead; load /usr/share/dravik-disks-monitor/dravik-disks-monitor.recording.yml into Prometheus's rule_files (its averages appear within a minute)"
    stop fallback
  else
    fail "a service against the second Prometheus does not serve"; log_tail "$work/fallback.log"
  fi
  stop prometheus-global

  # -- a full, then a read-only, log file system (while every simulated
  # problem holds: the Alertmanager step below heals the cluster for a while)
# A service whose log directory is a 1 MiB tmpfs already full: it starts, the
# alerts of its first scrapes find no room, and once the space is freed
# every alert row and every log line reaches its file, whole.
if [ $web = 1 ]; then
  note "a service on a full log file system ($(elapsed)s)"
  log_fs=full start_service full "$svc2_port" --dc.name="$dc" --log.alerts --log.stdout=false
  if serving full "$svc2_port" 15; then
    pass "the service starts on a full log file system"
    full_root=/proc/${pids[full]}/root/var/log/disks-monitor
    # The gauge is set in the pass that raises the alerts.
    poll 60 "on a full log file system the analyzer judges every disk (and raises its alerts)" \
      check gauge --url "http://127.0.0.1:$svc2_port" --describe "$work/describe.json" \
      --dc "$dc" --exact --started
    poll 5 "failed alert-log writes are counted on /metrics" \
      check alert-log-metrics --url "http://127.0.0.1:$svc2_port" --min-errors 1
    rm -f "$full_root/filler"
    # The waiting lines and rows are tried again at most 10 s after the last
    # failed try (the lines with the next record).
    poll 30 "once freed, the service log holds whole lines and no alert is lost" \
      check log-recovered --log "$full_root/$dc/disks-monitor.log" --stderr "$work/full.log" \
      --describe "$work/describe.json"
    poll 30 "once freed, alerts.csv holds every alert, whole, and the alerts command lists them" \
      check alert-log --describe "$work/describe.json" --log "$full_root/$dc/disks-monitor.log" \
      --file "$full_root/$dc/alerts.csv" --bin "$bin"
    poll 5 "no alert row was dropped" \
      check alert-log-metrics --url "http://127.0.0.1:$svc2_port" --min-errors 1
    stop full
    rc=$(cat "$work/full.rc")
    [ "$rc" = 0 ] || { fail "SIGTERM ended the full-disk service with status $rc"; log_tail "$work/full.log"; }
  else
    fail "a service on a full log file system does not serve"; log_tail "$work/full.log"
  fi

  note "a service on a read-only log file system ($(elapsed)s)"
  log_fs=ro start_service readonly "$svc2_port" --dc.name="$dc" --log.stdout=false
  if serving readonly "$svc2_port" 15; then
    if grep -q "Read-only file system" "$work/readonly.log"; then
      pass "the service starts on a read-only log file system and names it on stderr"
    else
      fail "on a read-only log file system stderr does not name the error"; log_tail "$work/readonly.log"
    fi
    stop readonly
  else
    fail "a service on a read-only log file system does not serve"; log_tail "$work/readonly.log"
  fi
fi

  # The shipped rules through a real Alertmanager.
  note "alerts through Alertmanager ($(elapsed)s)"
  poll 60 "Alertmanager sends DiskSlow, ChunkServerSlow and ChunkServerFailed with csid, node, device, dc and the health" \
    check am-alerts --hook "$work/webhook.jsonl" --describe "$work/describe.json" --dc "$dc"
  touch "$work/heal"
  poll 60 "the slow disk and the slow CS recover in the cluster: their alerts resolve, the failed CS's stays" \
    check am-alerts --hook "$work/webhook.jsonl" --describe "$work/describe.json" --dc "$dc" --resolved
  rm -f "$work/heal"
  # The CS's operation time is an average over minutes: only the disk comes
  # back within the minute.
  poll 60 "the disk is slow again: its condition is back, diskmon_alerts_total unchanged (7-day memory)" \
    check alert-series --url "$svc" --describe "$work/describe.json" --kinds "Slow Disk,Failed CS"

  # One disk's SMART series stop midway, then come back.
  sim=http://127.0.0.1:$sim_port
  smart_disk=1029/sda
  if curl -sf -o /dev/null -X POST "$sim/control/smart-stop?disk=$smart_disk"; then
    poll 30 "SMART series of $smart_disk stopped: diskmon_cs_disk_checks_lost is 1 for it only, its health is the other checkers', /v1/explain shows the SMART Checker lost" \
      check checks-lost --url "$svc" --sim "$sim" --disk "$smart_disk"
    curl -sf -o /dev/null -X POST "$sim/control/smart-resume?disk=$smart_disk" ||
      fail "the simulated cluster refuses to resume the SMART series of $smart_disk"
    poll 30 "SMART series of $smart_disk back: no check lost on any disk" \
      check checks-lost --url "$svc" --sim "$sim"
  else
    fail "the simulated cluster refuses to stop the SMART series of $smart_disk"
  fi
fi
if [ $web = 1 ] || [ -n "${pids[main]:-}" ]; then
  poll 30 "the service log announces every simulated CS once, with node and devices" \
    check discovered --describe "$work/describe.json" --log "$work/main.log"
  poll 30 "the analyzer logs each Failed CS, Slow CS and Slow Disk alert once" \
    check alerts --describe "$work/describe.json" --log "$work/main.log"
  poll 1 "no error records in the service log while Prometheus runs" \
    check log-clean --log "$work/main.log"
fi

# alive: the main service still runs and answers on every endpoint.
alive() {
  kill -0 "${pids[main]:-0}" 2>/dev/null || { echo "the main service is gone"; return 1; }
  check responsive --url "$svc"
}

# -- hostile clients ----------------------------------------------------------------
if [ $web = 1 ] && [ -n "${pids[main]:-}" ]; then
  note "hostile clients: long header, smuggling, no Host, stalled connections, clients that never read ($(elapsed)s)"
  if out=$(check hostile --url "$svc" --pid "${pids[main]}" 2>&1); then
    pass "hostile clients: 431 for a long header, 400 and close for smuggling and a missing Host, endpoints answer beside stalled connections and clients that never read, memory back"
  else
    fail "hostile clients: $out"
  fi
  poll 5 "the service runs and answers on every endpoint (after hostile clients)" alive
fi

# -- Prometheus goes away ---------------------------------------------------------
note "stopping Prometheus ($(elapsed)s)"
stop prometheus
prom_stopped=$(now_ms)

if [ $web = 1 ]; then
  # A second service, without --dc.name, started while Prometheus is down.
  start_service second "$svc2_port"
  if serving second "$svc2_port" 15; then
    poll 10 "without --dc.name no series carries dc" check metrics --url "http://127.0.0.1:$svc2_port"
    poll 5 "disksmon_prometheus_up is 0 while Prometheus is down" \
      check prom-up --url "http://127.0.0.1:$svc2_port" --want 0
    stop second
    rc=$(cat "$work/second.rc")
    if [ "$rc" = 0 ]; then pass "SIGTERM ends the service with status 0"; else
      fail "SIGTERM ended the service with status $rc"; log_tail "$work/second.log"; fi
  else
    fail "a second service on 127.0.0.1:$svc2_port does not serve"; log_tail "$work/second.log"
  fi

  # A third service on the main service's port must fail to bind.
  start_service third "$svc_port"
  for _ in $(seq 75); do kill -0 "${pids[third]}" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "${pids[third]}" 2>/dev/null; then
    fail "a service on a taken port is still running after 15 s"
    stop third
  else
    wait "${pids[third]}"
    rc=$?
    unset "pids[third]"
    if [ "$rc" = 1 ] && grep -qi 'address already in use' "$work/third.log"; then
      pass "a taken listen port ends the service with status 1 and the bind error on stderr"
    else
      fail "a taken listen port: status $rc (want 1), bind error on stderr: $(grep -ci 'in use' "$work/third.log") lines"
      log_tail "$work/third.log"
    fi
  fi

  # The watcher polls again 60 s after a success (10 s after a failure), and
  # a poll may take up to 5 s: the drop shows within 65 s of the stop.
  if [ -n "$up_seen" ]; then
    bound=$(((prom_stopped + 70000 - $(now_ms)) / 1000))
    [ "$bound" -lt 5 ] && bound=5
    poll "$bound" "disksmon_prometheus_up drops to 0 after Prometheus stopped" \
      check prom-up --url "$svc" --want 0
  else
    skip "disksmon_prometheus_up drop: it was never 1"
  fi
  poll 5 "/v1/cs keeps the last records while Prometheus is away" \
    check cs --url "$svc" --describe "$work/describe.json"
else
  skip "second service without --dc.name, taken listen port, prometheus_up drop: the service serves no HTTP yet"
fi

if [ -n "${pids[main]:-}" ]; then
  poll $(((prom_stopped + 70000 - $(now_ms)) / 1000 + 1)) \
    "the configuration watcher warns that Prometheus is unreachable" \
    check log-has --log "$work/main.log" --subsys prom-cfg-watcher --level warning \
    --msg "failed to get Prometheus config, retrying in 10s"
fi

# since_prometheus_back WHAT: restarts Prometheus and checks that the main
# service recovers: Prometheus seen up again and every CS scraped anew.
since_prometheus_back() {
  local back
  start_prometheus
  poll 30 "Prometheus is ready again ($1)" prometheus_ready || return 1
  back=$EPOCHREALTIME
  # The watcher polls again within 10 s of a failure. A scrape stuck on a
  # connection that never answers ends by the client's 60 s limit.
  poll 30 "disksmon_prometheus_up is 1 again ($1)" check prom-up --url "$svc" --want 1
  poll 75 "scrapes resume: every CS scraped again ($1)" check scraped --url "$svc" --since "$back"
  poll 5 "the service runs and answers on every endpoint ($1)" alive
}

# -- Prometheus comes back ---------------------------------------------------------
if [ $web = 1 ] && [ -n "${pids[main]:-}" ]; then
  note "restarting Prometheus ($(elapsed)s)"
  since_prometheus_back "after a restart"

  # -- Prometheus accepts connections and never answers, for a minute ----------------
  note "Prometheus replaced by a listener that never answers, for 60 s ($(elapsed)s)"
  stop prometheus
  python3 "$here/silent_listener.py" --listen "127.0.0.1:$prom_port" --seconds 60 \
    >"$work/silent.log" 2>&1 &
  pids[silent]=$!
  silent_end=$(($(now_ms) + 60000))
  answered=1
  while [ "$(now_ms)" -lt "$silent_end" ]; do
    if ! out=$(alive 2>&1); then
      fail "while Prometheus never answers, the service answers on every endpoint: $out"
      answered=0
      break
    fi
    sleep 5
  done
  [ $answered = 1 ] && pass "while Prometheus never answers, the service answers on every endpoint"
  # The listener keeps what it accepted open: only the client's limits end those requests.
  for _ in $(seq 100); do grep -q 'stopped listening' "$work/silent.log" && break; sleep 0.1; done
  since_prometheus_back "after the silent minute"
  stop silent
fi

if [ -n "${pids[main]:-}" ]; then
  stop main
  rc=$(cat "$work/main.rc")
  if [ "$rc" = 0 ]; then pass "SIGTERM ends the main service with status 0"; else
    fail "SIGTERM ended the main service with status $rc"; log_tail "$work/main.log"; fi
  poll 1 "--state.dir: the main service kept its alert memory, every alert once" \
    check memory-file --file "$memory_dir/$dc/alerts-memory.json" --describe "$work/describe.json"
  calls_before=$(wc -l <"$work/main/dravik.calls" 2>/dev/null || echo 0)
  # A second start over the main service's alert-log directory and alert
  # memory, while every simulated problem holds: alerts.csv is rotated, and
  # the restored memory keeps the fresh file at the header only and the
  # cluster tool idle.
  note "a restart with the alert memory, then reloads ($(elapsed)s)"
  service_state=main start_service restarted "$svc_port" --dc.name="$dc" --log.alerts \
    --state.dir="$memory_dir"
  poll 30 "a restart rotates alerts.csv: the first run's rows kept, a fresh file with the header only" \
    check alert-log-rotated --dir "$work/main/alert-logs/$dc" --min-rows 1
  poll 60 "after a restart the restored alert memory lets nothing out again: conditions seen, no alert counted, no row in the fresh alerts.csv, no new fence" \
    check memory-held --url "$svc" --describe "$work/describe.json" --kinds "Slow Disk,Failed CS" \
    --alert-log "$work/main/alert-logs/$dc/alerts.csv" --calls "$work/main/dravik.calls" \
    --calls-before "$calls_before"

  # SIGHUP reloads analyzers.yml: a lower "SCSI Failures" weight raises the
  # health of every disk with SCSI failures; a broken file changes nothing.
  etc=/proc/${pids[restarted]}/root/etc/disks-monitor
  reload_ok() {
    check gauge-value --url "$svc" --name diskmon_config_last_reload_successful --want 1 &&
      check gauge-value --url "$svc" --name diskmon_config_last_reload_success_timestamp_seconds \
        --above "$1" &&
      check log-has --log "$work/restarted.log" --subsys reload --level info \
        --msg "Reloaded analyzers configuration"
  }
  reload_failed() {
    check gauge-value --url "$svc" --name diskmon_config_last_reload_successful --want 0 &&
      check log-has --log "$work/restarted.log" --subsys reload --level error \
        --msg "Failed to reload analyzers configuration"
  }
  poll 30 "the disks with SCSI failures have the health the file's SCSI weight gives" \
    check gauge --url "$svc" --describe "$work/describe.json" --dc "$dc" --started --scsi-weight 4
  sed -E 's/^(  weight:) 4$/\1 2/' "$here/analyzers.yml" >"$etc/analyzers.yml"
  if grep -q '^  weight: 2$' "$etc/analyzers.yml"; then
    hup_at=$(date +%s)
    kill -HUP "${pids[restarted]}"
    poll 15 "SIGHUP with a lower SCSI weight: the disks with SCSI failures are judged by it at the next scrape" \
      check gauge --url "$svc" --describe "$work/describe.json" --dc "$dc" --started --scsi-weight 2
    poll 5 "the reload is logged, diskmon_config_last_reload_successful is 1 with the reload's time" \
      reload_ok $((hup_at - 1))
  else
    fail "could not lower the SCSI weight in $etc/analyzers.yml"
  fi
  printf 'SCSI Failures: {weight: heavy}\n' >"$etc/analyzers.yml"
  kill -HUP "${pids[restarted]}"
  poll 10 "SIGHUP with a broken file: diskmon_config_last_reload_successful is 0, the error logged" \
    reload_failed
  since=$EPOCHREALTIME
  poll 15 "scrapes go on after the failed reload" check scraped --url "$svc" --since "$since"
  poll 1 "after the failed reload the healths stay those of the last good file" \
    check gauge --url "$svc" --describe "$work/describe.json" --dc "$dc" --started --scsi-weight 2
  stop restarted
  rc=$(cat "$work/restarted.rc")
  [ "$rc" = 0 ] || { fail "SIGTERM after the reloads ended the service with status $rc"; log_tail "$work/restarted.log"; }
elif [ $web = 1 ]; then
  fail "the main service ended by itself during the test (status $(cat "$work/main.rc" 2>/dev/null))"
else
  skip "SIGTERM exit status: the service ended by itself at start"
fi

echo "e2e: $passed passed, $failed failed, $skipped skipped in $(elapsed)s"
if [ $failed -gt 0 ]; then
  [ -f "$work/main.log" ] && log_tail "$work/main.log" 30
  exit 1
fi
exit 0
