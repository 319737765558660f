#!/usr/bin/env python3
"""One-shot assertions of the end-to-end test (run.sh polls them).

Each subcommand checks one thing once and exits with
  0   the check holds,
  1   it does not hold (yet): the reason is printed on stdout,
  77  the service lacks the feature under test: the reason is printed.
The expected cluster comes from `sim_cluster.py --describe` (--describe FILE).
Python 3 standard library only.
"""

import argparse
import csv
import datetime
import gzip
import io
import json
import math
import os
import re
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77

ROW_KEYS = [
    "CSID", "Node", "Device", "CSStatus", "CSAVGLatency", "Health", "SCSIFailures",
    "DiskReadAVGLatency", "DiskWriteAVGLatency", "SMART5", "SMART187", "SMART188",
    "SMART197", "SMART198", "SMART233", "SMARTSelfcheck",
]
CS_KEYS = ["id", "node_name", "node_id", "devices", "last_scrape", "metrics", "devices_metrics"]
PROCESS_METRICS = [
    "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
    "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
    "process_resident_memory_bytes", "process_start_time_seconds",
]
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def need(cond, msg):
    if not cond:
        raise Failed(msg)


# -- HTTP and formats -----------------------------------------------------------


def get(url, timeout=5):
    """(status, content type, body text); connection errors raise Failed."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read().decode("utf-8", "replace")
    except (urllib.error.URLError, OSError) as e:
        raise Failed(f"GET {url}: {e}") from None


def get_json(url):
    """(status, content type, body text, decoded value); JSON objects keep
    their key order, so the order of members can be checked."""
    status, ctype, body = get(url)
    try:
        value = json.loads(body)
    except ValueError:
        raise Failed(f"GET {url}: status {status}, body is not JSON: {body[:200]!r}") from None
    return status, ctype, body, value


LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)(\s+\S+)?$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?\s*')


def parse_exposition(text):
    """List of (name, labels, value) of a Prometheus text exposition."""
    out = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        if not m:
            raise Failed(f"unparsable exposition line: {line!r}")
        labels = {}
        body = m.group(3) or ""
        pos = 0
        while pos < len(body):
            lm = LABEL.match(body, pos)
            if not lm:
                raise Failed(f"unparsable labels in: {line!r}")
            labels[lm.group(1)] = lm.group(2)
            pos = lm.end()
        out.append((m.group(1), labels, float(m.group(4))))
    return out


def scrape(base):
    status, _, body = get(base + "/metrics")
    need(status == 200, f"/metrics answered {status}")
    return parse_exposition(body)


def prom_query(prom, q):
    status, _, body = get(prom + "/api/v1/query?" + urllib.parse.urlencode({"query": q}))
    need(status == 200, f"Prometheus query {q!r} answered {status}: {body[:200]}")
    ans = json.loads(body)
    need(ans.get("status") == "success", f"Prometheus query {q!r} failed: {body[:200]}")
    return ans["data"]["result"]


def close(a, b, rel=1e-9, abs_tol=1e-12):
    return math.isclose(a, b, rel_tol=rel, abs_tol=abs_tol)


def same_value(got, want, rel=1e-9):
    if want is None or isinstance(want, (bool, str)):
        return got == want and type(got) is type(want)
    return isinstance(got, (int, float)) and not isinstance(got, bool) \
        and close(float(got), float(want), rel, rel)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def expected_cses(desc):
    return {c["id"]: c for c in desc["cses"]}


# -- checks -------------------------------------------------------------------


def check_prom_scrape(a):
    """Prometheus scrapes the simulated cluster and sees every disk."""
    desc = load(a.describe)
    up = prom_query(a.prom, 'up{job="cluster"}')
    need(up and up[0]["value"][1] == "1", f'up{{job="cluster"}} is {up}')
    got = {(s["metric"].get("csid"), s["metric"].get("node"), s["metric"].get("instance"),
            s["metric"].get("device")) for s in prom_query(a.prom, "cluster_csd_disk_info")}
    want = {(str(r["CSID"]), expected_cses(desc)[r["CSID"]]["node_id"], r["Node"], r["Device"])
            for r in desc["rows"]}
    need(got == want, f"cluster_csd_disk_info series: missing {sorted(want - got)}, "
         f"unexpected {sorted(got - want)}")
    st = prom_query(a.prom, "master:mdsd_cs_status == 1")
    need(len(st) == len(desc["cses"]), f"master:mdsd_cs_status == 1 gives {len(st)} series, "
         f"want {len(desc['cses'])}")


def check_prom_target(a):
    """Prometheus scrapes the service's /metrics."""
    up = prom_query(a.prom, f'up{{job="{a.job}"}}')
    need(up and up[0]["value"][1] == "1", f'up{{job="{a.job}"}} is {up}')


def check_prom_rules(a):
    """Prometheus loaded the alert rules file: every alert rule of it, by group,
    is among the rules it evaluates, with no evaluation error."""
    want = {}
    group = None
    with open(a.rules, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*-\s*(name|alert):\s*(\S+)\s*$", line)
            if m and m.group(1) == "name":
                group = m.group(2)
            elif m:
                want.setdefault(group, set()).add(m.group(2))
    need(want, f"no alert rule found in {a.rules}")
    status, _, body = get(a.prom + "/api/v1/rules?type=alert")
    need(status == 200, f"Prometheus /api/v1/rules answered {status}: {body[:200]}")
    groups = json.loads(body)["data"]["groups"]
    # Groups of other files (the recording rules) hold no alert rule.
    others = [g for g in groups if not os.path.samefile(g["file"], a.rules)]
    need(all(not g["rules"] for g in others),
         f"alert rules come from {sorted({g['file'] for g in others})} too, want only {a.rules}")
    groups = [g for g in groups if os.path.samefile(g["file"], a.rules)]
    got = {g["name"]: {r["name"] for r in g["rules"]} for g in groups}
    need(got == want, f"Prometheus evaluates the alert rules {got}, want {want}")
    # A rule evaluated at least once and failing shows its error here.
    bad = [(r["name"], r["lastError"]) for g in groups for r in g["rules"] if r.get("lastError")]
    need(not bad, f"Prometheus fails to evaluate rules: {bad}")


# The recording rules' averages, the labels they keep and the sub-query
# each stands for (the queriers' own queries).
RECORDED = [
    ("csid:csd_io_op_time_seconds:avg15m", ("csid",),
     "avg_over_time(csd_io_op_time_seconds[15m:])"),
    ("node_device:node_disk_read_time_seconds:avg15m", ("node", "device"),
     "avg_over_time((instance_device:node_disk_read_time_seconds:rate5m /\n\t\t"
     "instance_device:node_disk_reads_completed:rate5m>0)[15m:])"),
    ("node_device:node_disk_write_time_seconds:avg15m", ("node", "device"),
     "avg_over_time((instance_device:node_disk_write_time_seconds:rate5m /\n\t\t\t\t"
     "instance_device:node_disk_writes_completed:rate5m>0)[15m:])"),
]
RECORDED_QUERIERS = {"cs_op_time", "disk_read_time", "disk_write_time"}


def check_prom_recorded(a):
    """Prometheus records the three averages with only the labels the
    queriers route by, for the same CSes and disks and with the same values
    as the sub-queries they stand for (the simulated cluster's values are
    constant)."""
    for name, keys, sub in RECORDED:
        got = {}
        for s in prom_query(a.prom, name):
            labels = set(s["metric"]) - {"__name__"}
            need(labels == set(keys), f"{name} has labels {sorted(labels)}, want {list(keys)}")
            got[tuple(s["metric"][k] for k in keys)] = float(s["value"][1])
        need(got, f"no {name} series yet")
        want = {tuple(s["metric"].get(k) for k in keys): float(s["value"][1])
                for s in prom_query(a.prom, sub)}
        need(set(got) == set(want), f"{name}: missing {sorted(set(want) - set(got))}, "
             f"unexpected {sorted(set(got) - set(want))}")
        bad = [(k, got[k], want[k]) for k in sorted(got) if not close(got[k], want[k], 1e-6, 1e-9)]
        need(not bad, f"{name} differs from its sub-query: {bad[:3]}")


def disk_healths(samples):
    return {(l.get("csid"), l.get("node"), l.get("device")): v
            for n, l, v in samples if n == "diskmon_cs_disk_health"}


def alert_conditions(samples):
    return {(l.get("alert"), l.get("csid"), l.get("device"))
            for n, l, v in samples if n == "diskmon_cs_alert" and v == 1}


def check_same_health(a):
    """The service at --url, having scraped since --since, judges every disk
    as the service at --ref does, within --tolerance, and sees the same alert
    conditions."""
    samples, ref = scrape(a.url), scrape(a.ref)
    last = [v for n, _, v in samples if n == "diskmon_scrape_last_success_timestamp_seconds"]
    need(last and last[0] >= a.since, f"no successful scrape since {a.since:.1f} (last {last})")
    got, want = disk_healths(samples), disk_healths(ref)
    need(want, "the reference service exports no health yet")
    need(set(got) == set(want), f"diskmon_cs_disk_health series: missing "
         f"{sorted(set(want) - set(got))}, unexpected {sorted(set(got) - set(want))}")
    bad = [(k, got[k], want[k]) for k in sorted(got) if abs(got[k] - want[k]) > a.tolerance]
    need(not bad, f"{len(bad)} disks differ by more than {a.tolerance}: {bad[:3]}")
    conditions, want_conditions = alert_conditions(samples), alert_conditions(ref)
    need(want_conditions, "the reference service sees no alert condition")
    need(conditions == want_conditions,
         f"alert conditions {sorted(conditions)}, want {sorted(want_conditions)}")


def check_fallbacks(a):
    """diskmon_recorded_query_fallbacks_total has a series for each querier
    with a recorded series: all 0, or with --fell-back all at least 1."""
    got = {l.get("querier"): v for n, l, v in scrape(a.url)
           if n == "diskmon_recorded_query_fallbacks_total"}
    need(set(got) == RECORDED_QUERIERS,
         f"diskmon_recorded_query_fallbacks_total for {sorted(got)}, want {sorted(RECORDED_QUERIERS)}")
    if a.fell_back:
        need(all(v >= 1 for v in got.values()), f"fallbacks {got}, want every one at least 1")
    else:
        need(all(v == 0 for v in got.values()), f"fallbacks {got}, want none")


def check_prom_federated(a):
    """A Prometheus federating from the first holds every disk's health with
    the sidecar's dc label, and the shipped alert rules fire there for every
    alert condition of the cluster, with dc."""
    desc = load(a.describe)
    cses = expected_cses(desc)
    got = {}
    for s in prom_query(a.prom, "diskmon_cs_disk_health"):
        m = s["metric"]
        got[(m.get("csid"), m.get("node"), m.get("device"))] = m
    want = {(str(r["CSID"]), cses[r["CSID"]]["node_id"], r["Device"]) for r in desc["rows"]}
    need(set(got) == want, f"federated diskmon_cs_disk_health: missing {sorted(want - set(got))}, "
         f"unexpected {sorted(set(got) - want)}")
    wrong = [k for k, m in got.items() if m.get("dc") != a.dc]
    need(not wrong, f"federated health series without dc={a.dc}: {sorted(wrong)[:3]}")
    fired = {}
    for s in prom_query(a.prom, 'ALERTS{alertstate="firing"}'):
        m = s["metric"]
        fired[(m.get("alertname"), m.get("csid"), m.get("device"))] = m
    want_alerts = {(RULE_OF_KIND[x["type"]], str(x["CSID"]),
                    x["Device"] if x["type"] == "Slow Disk" else None) for x in desc["alerts"]}
    missing = sorted(want_alerts - set(fired), key=str)
    need(not missing, f"not firing there: {missing} (firing: {sorted(fired, key=str)})")
    wrong = [k for k in want_alerts if fired[k].get("dc") != a.dc]
    need(not wrong, f"alerts without dc={a.dc}: {sorted(wrong, key=str)}")


def check_metrics(a):
    """/metrics: text exposition with the process metrics; dc label as configured."""
    status, ctype, body = get(a.url + "/metrics")
    need(status == 200, f"/metrics answered {status}: {body[:200]}")
    need(ctype.startswith("text/plain"), f"/metrics Content-Type is {ctype!r}")
    samples = parse_exposition(body)
    names = {n for n, _, _ in samples}
    missing = [m for m in PROCESS_METRICS if m not in names]
    need(not missing, f"/metrics lacks {missing}")
    if a.dc is not None:
        bad = [(n, l) for n, l, _ in samples if l.get("dc") != a.dc]
        need(not bad, f"{len(bad)} series without dc={a.dc!r}, e.g. {bad[:3]}")
    else:
        bad = [(n, l) for n, l, _ in samples if "dc" in l]
        need(not bad, f"{len(bad)} series carry a dc label without --dc.name, e.g. {bad[:3]}")


def check_prom_up(a):
    """disksmon_prometheus_up has the wanted value."""
    got = [(l, v) for n, l, v in scrape(a.url) if n == "disksmon_prometheus_up"]
    if not got:
        raise Skipped("the service does not export disksmon_prometheus_up yet "
                      "(no Prometheus config watcher)")
    need(len(got) == 1, f"disksmon_prometheus_up has {len(got)} series: {got}")
    labels, value = got[0]
    need(set(labels) <= {"dc"}, f"disksmon_prometheus_up has labels {labels}")
    need(value == a.want, f"disksmon_prometheus_up is {value:g}, want {a.want:g}")


def api_absent(status, path):
    if status == 404:
        raise Skipped(f"{path} answers 404: the service has no HTTP API yet")


def check_cs(a):
    """/v1/cs lists every simulated CS with its node, devices and metrics."""
    desc = load(a.describe)
    status, ctype, body, value = get_json(a.url + "/v1/cs")
    api_absent(status, "/v1/cs")
    need(status == 200, f"/v1/cs answered {status}: {body[:200]}")
    need(ctype.startswith("application/json"), f"/v1/cs Content-Type is {ctype!r}")
    need(value is not None, "/v1/cs is null: no CS known yet")
    for rec in value:
        need(list(rec) == CS_KEYS, f"/v1/cs record keys are {list(rec)}, want {CS_KEYS}")
    got = {r["id"]: r for r in value}
    want = expected_cses(desc)
    need(set(got) == set(want), f"/v1/cs ids are {sorted(got)}, want {sorted(want)}")
    for csid, w in want.items():
        r = got[csid]
        need(r["node_id"] == w["node_id"], f"CS {csid}: node_id {r['node_id']}, want {w['node_id']}")
        need(r["node_name"] == w["node_name"],
             f"CS {csid}: node_name {r['node_name']!r}, want {w['node_name']!r}")
        need(sorted(r["devices"]) == sorted(w["devices"]),
             f"CS {csid}: devices {r['devices']}, want {w['devices']}")
        need(RFC3339.match(r["last_scrape"] or ""),
             f"CS {csid}: last_scrape {r['last_scrape']!r} is not RFC 3339")
        metrics = r["metrics"] or {}
        need(isinstance(metrics, dict), f"CS {csid}: metrics is {metrics!r}")
        st = metrics.get("cs_status", {})
        need(st.get("value") == w["status"], f"CS {csid}: cs_status is {st!r}, want {w['status']!r}")
        need(st.get("description") == "Status of the CS as seen by master MDS",
             f"CS {csid}: cs_status description {st.get('description')!r}")
        if w["op_time"] is not None:
            op = metrics.get("cs_op_time", {}).get("value")
            need(op is not None and (not a.exact or close(op, w["op_time"])),
                 f"CS {csid}: cs_op_time is {op!r}, want {w['op_time']!r}")
        dm = r["devices_metrics"] or {}
        need(sorted(dm) == sorted(w["devices"]),
             f"CS {csid}: devices_metrics has {sorted(dm)}, want {sorted(w['devices'])}")


def rfc3339_seconds(text):
    """Seconds since the epoch of an RFC 3339 time (fraction to microseconds)."""
    m = re.match(r"^(.*T\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$", text or "")
    need(m, f"{text!r} is not RFC 3339")
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    t = datetime.datetime.fromisoformat(m.group(1) + zone).timestamp()
    return t + float("0." + (m.group(2) or "0"))


def check_scraped(a):
    """Every CS in /v1/cs was scraped at or after --since."""
    status, _, body, value = get_json(a.url + "/v1/cs")
    need(status == 200, f"/v1/cs answered {status}: {body[:200]}")
    need(value, "/v1/cs lists no CS")
    stale = [(r["id"], r["last_scrape"]) for r in value if rfc3339_seconds(r["last_scrape"]) < a.since]
    need(not stale, f"{len(stale)} of {len(value)} CSes not scraped since {a.since:.1f}, e.g. {stale[:3]}")


RESPONSIVE_PATHS = ["/metrics", "/v1/cs", "/v1/health", "/v1/health?id=1", "/debug/pprof/cmdline"]


def check_responsive(a):
    """Every endpoint of the service answers, without a server error, in time."""
    for path in RESPONSIVE_PATHS:
        status, _, body = get(a.url + path, timeout=a.timeout)
        need(status < 500, f"GET {path} answered {status}: {body[:200]}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failed(f"no VmRSS for pid {pid}")


def raw_exchange(host, port, data, timeout=5):
    """Sends data on a connection of its own and reads until the server
    closes (or timeout): the status of the first answer (0: none) and
    whether the server closed the connection."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may answer and close before all is sent
        got, closed = b"", False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
        m = re.match(rb"HTTP/1\.[01] (\d{3}) ", got)
        return (int(m.group(1)) if m else 0), closed
    finally:
        s.close()


def check_hostile(a):
    """Hostile clients: an oversized header is refused with 431, a smuggling
    Transfer-Encoding or an HTTP/1.1 request without Host with 400 and a
    close; every endpoint answers in time while a crowd of stalled half-sent
    headers and a crowd of clients that ask for a filtered list three times
    over and never read are open, and once they go the resident memory is
    back within 10 % of where it was."""
    u = urllib.parse.urlsplit(a.url)
    host, port = u.hostname, u.port
    _, _, _, listed = get_json(a.url + "/v1/cs")
    ids = ",".join(str(r["id"]) for r in listed or []) or "1"
    unread = (b"GET /v1/cs?id=" + ids.encode() + b" HTTP/1.1\r\nHost: e2e\r\n\r\n") * 3

    def non_readers(n):
        """n connections with small receive buffers that ask for the filtered
        list three times over and never read."""
        conns = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conns.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect((host, port))
            s.sendall(unread)
        return conns

    # Every endpoint has run once, and every handler thread at once, so that
    # their lasting memory (the threads' heaps) is in.
    check_responsive(a)
    warm = []
    try:
        warm = non_readers(a.non_readers)
        check_responsive(a)
    finally:
        for s in warm:
            s.close()
    time.sleep(1)
    before = rss_kib(a.pid)
    head = b"GET /metrics HTTP/1.1\r\nHost: e2e\r\n"
    status, _ = raw_exchange(host, port, head + b"X-Long: " + b"a" * (70 << 10) + b"\r\n\r\n")
    need(status == 431, f"a 70 KiB header field: answered {status or 'nothing'}, want 431")
    for te in (b"identity", b"chunked, identity"):
        req = (b"POST /v1/cs HTTP/1.1\r\nHost: e2e\r\nTransfer-Encoding: " + te +
               b"\r\nContent-Length: 5\r\n\r\n0\r\n\r\nGET /metrics HTTP/1.1\r\nHost: e2e\r\n\r\n")
        status, closed = raw_exchange(host, port, req)
        need(status == 400 and closed,
             f"Transfer-Encoding: {te.decode()}: answered {status or 'nothing'}, "
             f"closed {closed}; want 400 and a close")
    status, closed = raw_exchange(host, port, b"GET /metrics HTTP/1.1\r\n\r\n")
    need(status == 400 and closed,
         f"HTTP/1.1 without Host: answered {status or 'nothing'}, closed {closed}; "
         "want 400 and a close")
    stalled = []
    try:
        for i in range(a.stalled):
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(head + b"X-Stalled-%d: " % i + b"s" * (16 << 10))
            stalled.append(s)
        stalled += non_readers(a.non_readers)
        check_responsive(a)
        peak = rss_kib(a.pid)
    finally:
        for s in stalled:
            s.close()
    check_responsive(a)
    # The server notices the closed connections on its own time: wait a little.
    deadline = time.monotonic() + 10
    while True:
        after = rss_kib(a.pid)
        if after <= before * 1.1 or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    need(after <= before * 1.1,
         f"resident memory {after} KiB after the stalled connections closed, "
         f"{before} KiB before (peak {peak} KiB): more than 10 % above")


def check_health(a):
    """/v1/health: one row per disk, the row shape, the values of the cluster."""
    desc = load(a.describe)
    status, ctype, body, value = get_json(a.url + "/v1/health")
    api_absent(status, "/v1/health")
    need(status == 200, f"/v1/health answered {status}: {body[:200]}")
    need(ctype.startswith("application/json"), f"/v1/health Content-Type is {ctype!r}")
    need(value is not None, "/v1/health is null: no CS known yet")
    for row in value:
        need(list(row) == ROW_KEYS, f"/v1/health row keys are {list(row)}, want {ROW_KEYS}")
    rows = value
    got = {(r["CSID"], r["Node"], r["Device"]): r for r in rows}
    need(len(got) == len(rows), "/v1/health repeats a (CSID, Node, Device) row")
    want = {(r["CSID"], r["Node"], r["Device"]): r for r in desc["rows"]}
    need(set(got) == set(want), f"/v1/health rows: missing {sorted(set(want) - set(got))}, "
         f"unexpected {sorted(set(got) - set(want))}")
    fields = ROW_KEYS[3:] if a.exact else ["CSStatus", "SMARTSelfcheck"]
    for key, w in sorted(want.items()):
        r = got[key]
        for f in fields:
            if f == "Health":
                if not a.with_health:
                    need(r[f] is None or isinstance(r[f], (int, float)),
                         f"{key}: Health is {r[f]!r}")
                    continue
                need(same_value(r[f], w[f], rel=1e-6), f"{key}: Health is {r[f]!r}, "
                     f"want {w[f]!r} (default thresholds)")
                continue
            need(same_value(r[f], w[f]), f"{key}: {f} is {r[f]!r}, want {w[f]!r}")


def check_filters(a):
    """The id and node filters of /v1/cs and /v1/health, and the decode error."""
    desc = load(a.describe)
    cses = desc["cses"]
    status, _, _ = get(a.url + "/v1/cs")
    api_absent(status, "/v1/cs")

    def ids(path):
        status, _, body, value = get_json(a.url + path)
        need(status == 200, f"{path} answered {status}: {body[:200]}")
        return sorted(r["id"] for r in value or [])

    def rows(path):
        status, _, body, value = get_json(a.url + path)
        need(status == 200, f"{path} answered {status}: {body[:200]}")
        return sorted((r["CSID"], r["Device"]) for r in value or [])

    first, second, last = cses[0], cses[1], cses[-1]
    node = desc["nodes"][1]["node_id"]
    on_node = sorted(c["id"] for c in cses if c["node_id"] == node)
    cases = [
        (f"/v1/cs?id={first['id']}", [first["id"]]),
        (f"/v1/cs?ID={first['id']}", [first["id"]]),
        (f"/v1/cs?node={node}", on_node),
        (f"/v1/cs?node={node.upper()}", on_node),
        (f"/v1/cs?node=urn:uuid:{node}", on_node),
        (f"/v1/cs?node={node.replace('-', '')}", on_node),
        (f"/v1/cs?id={first['id']},{last['id']}", sorted([first["id"], last["id"]])),
        (f"/v1/cs?id={second['id']}&node={node}", sorted(set(on_node) | {second["id"]})),
        (f"/v1/cs?id={first['id']}&node=", [first["id"]]),
        ("/v1/cs?foo=1", sorted(c["id"] for c in cses)),
    ]
    for path, want in cases:
        got = ids(path)
        need(got == want, f"{path} gives CSes {got}, want {want}")
    status, _, body = get(a.url + "/v1/cs?id=999999")
    need(status == 200 and body == "null\n", f"/v1/cs?id=999999 answered {status} {body!r}, "
         "want 200 'null\\n'")
    want_rows = sorted((first["id"], d) for d in first["devices"])
    need(rows(f"/v1/health?id={first['id']}") == want_rows,
         f"/v1/health?id={first['id']} rows are {rows('/v1/health?id=%d' % first['id'])}, "
         f"want {want_rows}")
    want_rows = sorted((c["id"], d) for c in cses if c["node_id"] == node for d in c["devices"])
    got_rows = rows(f"/v1/health?node={node}")
    need(got_rows == want_rows, f"/v1/health?node={node} rows are {got_rows}, want {want_rows}")

    for path, message in [
        ("/v1/cs?id=x", 'schema: error converting value for index 0 of "id"'),
        ("/v1/health?id=x", 'schema: error converting value for index 0 of "id"'),
        (f"/v1/cs?id={first['id']}&id=y", 'schema: error converting value for index 1 of "id"'),
        ("/v1/cs?id=%", 'schema: error converting value for index 0 of "id"'),
        ("/v1/health?id=%4", 'schema: error converting value for index 0 of "id"'),
    ]:
        status, ctype, body, value = get_json(a.url + path)
        need(status == 500, f"{path} answered {status}, want 500")
        need(ctype.startswith("application/json"), f"{path} Content-Type is {ctype!r}")
        need(body == json.dumps({"code": 500, "message": message}, separators=(",", ":")) + "\n",
             f"{path} body is {body!r}, want code 500 and message {message!r}")
    status, _, body, value = get_json(a.url + "/v1/cs?node=not-a-uuid")
    prefix = 'schema: error converting value for index 0 of "node". Details: '
    msg = value.get("message", "") if isinstance(value, dict) else ""
    need(status == 500 and msg.startswith(prefix),
         f"/v1/cs?node=not-a-uuid answered {status} {body!r}, want 500 with {prefix!r}...")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def request(url, method="GET"):
    """(status, headers) of one request, redirects not followed."""
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(urllib.request.Request(url, method=method), timeout=5) as r:
            r.read()
            return r.status, r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.headers
    except (urllib.error.URLError, OSError) as e:
        raise Failed(f"{method} {url}: {e}") from None


def check_routes(a):
    """The router's answers beside the routes, and the profiling endpoints."""
    status, _ = request(a.url + "/v1/cs")
    api_absent(status, "/v1/cs")
    status, headers = request(a.url + "/v1/cs", "POST")
    allow = headers.get("Allow", "")
    need(status == 405 and "GET" in allow and "OPTIONS" in allow,
         f"POST /v1/cs answered {status} with Allow {allow!r}, want 405 with GET, OPTIONS")
    status, headers = request(a.url + "/v1/health/")
    need(status == 301 and headers.get("Location", "").endswith("/v1/health"),
         f"GET /v1/health/ answered {status} to {headers.get('Location')!r}, "
         "want 301 to /v1/health")
    status, _ = request(a.url + "/no/such/path")
    need(status == 404, f"GET /no/such/path answered {status}, want 404")
    status, _ = request(a.url + "/debug/pprof/cmdline")
    need(status == 200, f"GET /debug/pprof/cmdline answered {status}, want 200 (pprof is on)")


def check_gauge(a):
    """diskmon_cs_disk_health: one series per disk with the expected health."""
    desc = load(a.describe)
    got = {}
    for n, l, v in scrape(a.url):
        if n == "diskmon_cs_disk_health":
            got[(l.get("csid"), l.get("node"), l.get("device"))] = (l, v)
    if not got:
        need(not a.started, "no diskmon_cs_disk_health series yet")
        raise Skipped("the service does not export diskmon_cs_disk_health yet (no analyzer)")
    cses = expected_cses(desc)
    want = {(str(r["CSID"]), cses[r["CSID"]]["node_id"], r["Device"]): r for r in desc["rows"]}
    need(set(got) == set(want), f"diskmon_cs_disk_health series: missing "
         f"{sorted(set(want) - set(got))}, unexpected {sorted(set(got) - set(want))}")
    if a.exact and all(v == 1 for _, v in got.values()) and a.log \
            and not slow_alerts(read_lines(a.log)):
        raise Skipped("every disk's health is 1 and no slow alert was logged "
                      "(no checkers in the analyzer yet)")
    want_labels = {"node", "csid", "device"} | ({"dc"} if a.dc else set())
    for key, (labels, value) in sorted(got.items()):
        need(set(labels) == want_labels, f"{key}: labels {sorted(labels)}, want {sorted(want_labels)}")
        need(not a.dc or labels["dc"] == a.dc, f"{key}: dc={labels.get('dc')!r}")
        need(0 <= value <= 1, f"{key}: health {value} outside 0..1")
        if a.scsi_weight is not None:
            # The disks with SCSI failures, judged with another "SCSI Failures"
            # weight: their SCSI factor replaced, the rest of the health kept.
            n = want[key]["SCSIFailures"] or 0
            if n:
                factor = lambda w: 1 - min(SCSI_LIMIT, n * w) / 100
                health = want[key]["Health"] / factor(SCSI_WEIGHT) * factor(a.scsi_weight)
                need(close(value, health, 1e-6, 1e-6),
                     f"{key}: health {value!r}, want {health!r} (SCSI weight {a.scsi_weight:g})")
        elif a.exact:
            need(close(value, want[key]["Health"], 1e-6, 1e-6),
                 f"{key}: health {value!r}, want {want[key]['Health']!r} (default thresholds)")


# The "SCSI Failures" thresholds of test/e2e/analyzers.yml.
SCSI_WEIGHT, SCSI_LIMIT = 4.0, 70.0


def check_gauge_value(a):
    """A gauge of the service (one series) has the wanted value, or one above
    a bound."""
    got = [v for n, l, v in scrape(a.url) if n == a.name]
    need(len(got) == 1, f"{a.name} has {len(got)} series, want one")
    if a.want is not None:
        need(got[0] == a.want, f"{a.name} is {got[0]!r}, want {a.want!r}")
    if a.above is not None:
        need(got[0] > a.above, f"{a.name} is {got[0]!r}, want above {a.above!r}")


def check_memory_held(a):
    """After a restart with the alert memory restored: the checkers see the
    cluster's alert conditions of these kinds (diskmon_cs_alert) on the fresh
    service, yet it let none of them out: diskmon_alerts_total counts none,
    alerts.csv holds the header only and the cluster tool was not run again."""
    desc = load(a.describe)
    samples = scrape(a.url)
    kinds = a.kinds.split(",")
    got = {(l.get("alert"), l.get("csid"), l.get("device"))
           for n, l, v in samples if n == "diskmon_cs_alert" and v == 1 and l.get("alert") in kinds}
    want = {(x["type"], str(x["CSID"]), "" if x["type"] in ("Slow CS", "Failed CS") else x["Device"])
            for x in desc["alerts"] if x["type"] in kinds}
    need(want <= got, f"conditions not seen yet: {sorted(want - got)}")
    raised = {l.get("alert"): v for n, l, v in samples if n == "diskmon_alerts_total" and v}
    need(not raised, f"the restarted service let alerts out again: diskmon_alerts_total {raised}")
    with open(a.alert_log, encoding="utf-8", newline="") as f:
        rows = parse_alert_csv(f.read(), "alerts.csv")
    need(rows == [ALERT_CSV_HEADER], f"the fresh alerts.csv holds {rows[1:]}, want no row")
    calls = read_lines(a.calls)
    need(len(calls) == a.calls_before,
         f"the cluster tool ran {len(calls) - a.calls_before} more times: {calls[a.calls_before:]}")


def check_memory_file(a):
    """The alert memory file holds every alert of the cluster (by CS, device
    and kind), each once."""
    try:
        with open(a.file, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        raise Failed(f"no {a.file}")
    need(doc.get("version") == 1, f"{a.file}: version {doc.get('version')!r}, want 1")
    got = [(x.get("alert"), x.get("csid"), x.get("device")) for x in doc.get("alerts", [])]
    want = {(x["type"], x["CSID"], x["Device"]) for x in load(a.describe)["alerts"]}
    need(len(got) == len(set(got)), f"{a.file} repeats alerts: {got}")
    need(set(got) == want, f"{a.file}: missing {sorted(want - set(got))}, "
         f"unexpected {sorted(set(got) - want)}")


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def slow_alerts(log_lines):
    return [l for l in log_lines if re.search(r'msg="Slow (Disk|CS) alert"', l)]


def check_fence(a):
    """The fencer ran the cluster tool for a slow CS, within fencing.max."""
    desc = load(a.describe)
    log = read_lines(a.log)
    if not slow_alerts(log):
        raise Skipped("no \"Slow Disk\"/\"Slow CS\" alert in the service log yet "
                      "(no analyzer checkers)")
    calls = read_lines(a.calls)
    if not calls and not any("subsys=fencer" in l for l in log):
        raise Skipped("the service log shows no fencer (no subsys=fencer record)")
    need(calls, "the cluster tool was never run although a slow alert was raised")
    want = {f"-c {a.cluster} rm-cs --ill {csid}" for csid in desc["slow_cses"]}
    bad = [c for c in calls if c not in want]
    need(not bad, f"unexpected cluster tool calls {bad}, want one of {sorted(want)}")
    need(len(set(calls)) <= a.max, f"{len(set(calls))} CSes fenced, fencing.max is {a.max}")
    # Each fenced CS counts toward the limit from then on: no second run
    # for it, and a slow alert for any CS after that is refused.
    need(len(calls) == len(set(calls)), f"a CS was fenced more than once: {calls}")
    fenced_csids = {c.rsplit(" ", 1)[1] for c in calls}
    later = [l for l in slow_alerts(log)
             if (m := re.search(r'csid=(\d+)', l)) and m.group(1) not in fenced_csids]
    if len(set(calls)) >= a.max and later:
        need(any('msg="Maximum number of ILL CSes is reached. Skip fencing."' in l
                 and "subsys=fencer" in l for l in log),
             "a slow alert for another CS came with the limit reached, but the fencer "
             "logged no \"Maximum number of ILL CSes is reached. Skip fencing.\"")


def check_alert_series(a):
    """diskmon_cs_alert has one series per alert condition of the cluster
    (device empty for the CS-wide kinds) and no other; diskmon_alerts_total
    counts every alert raised once."""
    desc = load(a.describe)
    samples = scrape(a.url)
    kinds = a.kinds.split(",") if a.kinds else ["Slow Disk", "Slow CS", "Failed CS"]
    got = {(l.get("alert"), l.get("csid"), l.get("device"))
           for n, l, v in samples if n == "diskmon_cs_alert" and v == 1 and l.get("alert") in kinds}
    want = {(x["type"], str(x["CSID"]), "" if x["type"] in ("Slow CS", "Failed CS") else x["Device"])
            for x in desc["alerts"] if x["type"] in kinds}
    need(got == want, f"diskmon_cs_alert series {sorted(got)}, want {sorted(want)}")
    totals = {l.get("alert"): v for n, l, v in samples if n == "diskmon_alerts_total"}
    for kind in ("Slow Disk", "Slow CS", "Failed CS"):
        n = sum(1 for x in desc["alerts"] if x["type"] == kind)
        need(totals.get(kind) == n, f"diskmon_alerts_total{{alert={kind!r}}} is "
             f"{totals.get(kind)}, want {n}")


def check_fence_dry(a):
    """A dry run logs "Would mark CS <id> ILL (dry run)" for a slow CS, runs
    no cluster tool, counts the run as dry_run and shows the decision."""
    desc = load(a.describe)
    slow = {str(c) for c in desc["slow_cses"]}
    need(slow, "the cluster has no slow CS")
    log = read_lines(a.log)
    would = [logfmt(l) for l in log if "Would mark CS" in l]
    need(would, "no \"Would mark CS <id> ILL (dry run)\" line yet")
    for f in would:
        need(f.get("level") == "warning" and f.get("subsys") == "fencer",
             f"the dry-run line is not a fencer warning: {f}")
        need(f.get("msg") == f"Would mark CS {f.get('csid')} ILL (dry run)" and f.get("csid") in slow,
             f"dry-run line {f} names no slow CS of {sorted(slow)}")
    calls = read_lines(a.calls)
    need(not calls, f"the cluster tool ran in a dry run: {calls}")
    samples = scrape(a.url)
    values = {(n, l.get("result")): v for n, l, v in samples if n.startswith("diskmon_fencing_")}
    need(values.get(("diskmon_fencing_dry_run", None)) == 1, "diskmon_fencing_dry_run is not 1")
    need(values.get(("diskmon_fencing_runs_total", "dry_run")) == 1,
         f"diskmon_fencing_runs_total{{result=\"dry_run\"}} is "
         f"{values.get(('diskmon_fencing_runs_total', 'dry_run'))}, want 1")
    need(values.get(("diskmon_fencing_runs_total", "success")) == 0,
         "diskmon_fencing_runs_total{result=\"success\"} is not 0")
    status, ctype, body, v = get_json(a.url + "/v1/fencing")
    need(status == 200 and ctype == "application/json", f"/v1/fencing answered {status} {ctype}")
    need(list(v) == ["Enabled", "DryRun", "Limit", "Ill", "Recent"], f"/v1/fencing keys {list(v)}")
    need(v["Enabled"] is True and v["DryRun"] is True and v["Limit"] == 1, f"/v1/fencing: {body}")
    dry = [d for d in v["Recent"] or [] if d["Result"] == "dry run"]
    need(len(dry) == 1 and str(dry[0]["CSID"]) in slow, f"/v1/fencing decisions: {v['Recent']}")
    need(rfc3339_seconds(dry[0]["Time"]) is not None, f"decision time {dry[0]['Time']!r}")
    need({"CSID": dry[0]["CSID"], "Source": "fencer"} in (v["Ill"] or []),
         f"/v1/fencing Ill {v['Ill']} lacks the dry-run mark")


RULE_OF_KIND = {"Slow Disk": "DiskSlow", "Slow CS": "ChunkServerSlow", "Failed CS": "ChunkServerFailed"}


def check_am_alerts(a):
    """Alertmanager sent the webhook every alert of the cluster's conditions
    (DiskSlow, ChunkServerSlow, ChunkServerFailed) with csid, node, device
    and dc and the disk's health; with --resolved, the slow ones have been
    resolved since while the failed CS still fires."""
    desc = load(a.describe)
    latest = {}  # (alertname, csid, device) -> the last alert Alertmanager sent for it
    for line in read_lines(a.hook):
        for alert in json.loads(line).get("alerts", []):
            l = alert.get("labels", {})
            latest[(l.get("alertname"), l.get("csid"), l.get("device"))] = alert
    want = {(RULE_OF_KIND[x["type"]], str(x["CSID"]),
             x["Device"] if x["type"] == "Slow Disk" else None) for x in desc["alerts"]}
    for key in sorted(want, key=str):
        alert = latest.get(key)
        need(alert, f"Alertmanager sent no {key[0]} for CS {key[1]} device {key[2]} "
             f"(got {sorted(latest, key=str)})")
        l = alert["labels"]
        need(l.get("dc") == a.dc and re.fullmatch(r"[0-9a-f-]{36}", l.get("node", "")),
             f"{key[0]} labels {l}: want dc={a.dc} and the node's UUID")
        health = alert.get("annotations", {}).get("health", "")
        need(re.fullmatch(r"\d+\.\d\d", health), f"{key[0]} health annotation {health!r}")
        status = alert.get("status")
        if a.resolved and key[0] != "ChunkServerFailed":
            need(status == "resolved", f"{key[0]} for CS {key[1]} is {status}, want resolved")
        else:
            need(status == "firing", f"{key[0]} for CS {key[1]} is {status}, want firing")


ALERT_CSV_HEADER = [
    "CS ID", "Node", "Device", "Status", "Time", "Health", "SCSI Failures", "CS AVG IOLAT",
    "DISK READ AVG LAT", "DISK WRITE AVG LAT", "SMART 5", "SMART 187", "SMART 188",
    "SMART 197", "SMART 198", "SMART 233", "SMART Healthy",
]
ALERT_CSV_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def parse_alert_csv(text, name):
    """The rows of an alert log's text, each checked for shape; header first."""
    rows = list(csv.reader(io.StringIO(text, newline="")))
    for i, r in enumerate(rows, 1):
        need(len(r) == 17, f"{name} line {i}: {len(r)} fields, want 17: {r}")
        if i == 1:
            continue
        need(ALERT_CSV_TIME.match(r[4]), f"{name} line {i}: time {r[4]!r}")
        need(re.fullmatch(r"-?\d+\.\d{6}|NaN|[+-]Inf", r[5]), f"{name} line {i}: health {r[5]!r}")
        need(r[3] in ("Failed CS", "Slow CS", "Slow Disk"), f"{name} line {i}: status {r[3]!r}")
    return rows


def alert_keys(rows):
    """(type, csid, device) of every alert row (the header skipped)."""
    return [(r[3], r[0], r[2]) for r in rows[1:]]


def check_alert_log(a):
    """alerts.csv holds a row for every alert, once, and `alerts` lists them."""
    desc = load(a.describe)
    log = read_lines(a.log)
    if not slow_alerts(log):
        raise Skipped("no slow alert in the service log yet (no analyzer checkers)")
    try:
        with open(a.file, encoding="utf-8", newline="") as f:
            text = f.read()
    except FileNotFoundError:
        if not any("subsys=logger" in l for l in log):
            raise Skipped("no alerts.csv and no subsys=logger record (no alert logger)")
        raise Failed(f"no {a.file}")
    rows = parse_alert_csv(text, "alerts.csv")
    need(rows and rows[0] == ALERT_CSV_HEADER, f"alerts.csv header {rows[:1]}")
    got = alert_keys(rows)
    twice = sorted({g for g in got if got.count(g) > 1})
    need(not twice, f"alerts.csv repeats alerts: {twice}")
    slow_rows = [r for r in desc["rows"] if r["CSID"] in desc["slow_cses"] and r["Health"] == 0]
    for r in slow_rows:
        hit = [g for g in got if g[1] == str(r["CSID"]) and g[2] == r["Device"]
               and g[0] in ("Slow Disk", "Slow CS")]
        need(hit, f"alerts.csv has no slow alert row for CS {r['CSID']} {r['Device']}: {got}")
    if desc.get("static"):
        want = {(x["type"], str(x["CSID"]), x["Device"]) for x in desc["alerts"]}
        need(set(got) == want, f"alerts.csv: missing {sorted(want - set(got))}, "
             f"unexpected {sorted(set(got) - want)}")
    if a.bin:
        check_alerts_listing(a.bin, os.path.dirname(a.file), rows)


def check_alerts_listing(binary, directory, rows):
    """`alerts --log.dir=directory` prints the header line and one line per row."""
    try:
        p = subprocess.run([binary, "alerts", f"--log.dir={directory}"],
                           capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        raise Failed("the alerts command did not finish within 20 s")
    need(p.returncode == 0, f"alerts exited with {p.returncode}: {p.stderr.strip()}")
    lines = p.stdout.split("\n")
    need(lines[-1] == "", "the listing does not end with a line feed")
    lines = lines[:-1]
    need(len(lines) == len(rows), f"the listing has {len(lines)} lines for {len(rows)} CSV rows")
    need(lines[0].split() == ["CS", "Node", "Disk", "Status", "Time", "Health(%)", "SCSI",
                              "Failures", "CS", "IOLAT(s)", "Disk", "RD_LAT(s)", "WR_LAT(s)",
                              "SMART", "5", "187", "188", "197", "198", "233", "Healthy"],
         f"listing header {lines[0]!r}")
    for line, r in zip(lines[1:], rows[1:]):
        need(line.startswith(" ") and line.endswith(" "), f"listing line {line!r}")
        need(line.split()[0] == r[0] and r[2] in line and r[3] in line and r[4] in line,
             f"listing line {line!r} for row {r}")


def check_alert_log_rotated(a):
    """After a restart: a fresh alerts.csv with the header only, and one rotated
    file alerts-<UTC stamp>.csv(.gz) holding the first run's rows."""
    current = os.path.join(a.dir, "alerts.csv")
    try:
        with open(current, encoding="utf-8", newline="") as f:
            rows = parse_alert_csv(f.read(), "alerts.csv")
    except FileNotFoundError:
        raise Failed(f"no {current}")
    need(rows == [ALERT_CSV_HEADER], f"the new alerts.csv holds {rows}, want the header only")
    stamp = re.compile(r"^alerts-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.csv(\.gz)?$")
    rotated = sorted(n for n in os.listdir(a.dir) if stamp.match(n))
    need(len(rotated) == 1, f"rotated alert logs {rotated}, want one")
    path = os.path.join(a.dir, rotated[0])
    if path.endswith(".gz"):
        with gzip.open(path, "rt", encoding="utf-8", newline="") as f:
            text = f.read()
    else:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    old = parse_alert_csv(text, rotated[0])
    need(old and old[0] == ALERT_CSV_HEADER, f"{rotated[0]} header {old[:1]}")
    need(len(old) >= 1 + a.min_rows, f"{rotated[0]} holds {len(old) - 1} alerts, want at least "
         f"{a.min_rows}")


HEALTH_CMD_HEADER = ["CS", "Status", "Node", "Disk", "Health", "SCSI Failures", "CS IOLAT(s)",
                     "Disk RD_LAT(s)", "WR_LAT(s)", "SMART 5", "187", "188", "197", "198", "233",
                     "Healthy"]


def cmd_number(v, decimals, what):
    """A number of /v1/health as the health command prints it: fixed point,
    the exact value rounded half to even (as Python's format does), the
    non-finite values as the service writes them, "n/a" for null."""
    if v is None:
        return "n/a"
    if v in ("NaN", "+Inf", "-Inf"):
        return v
    need(isinstance(v, (int, float)) and not isinstance(v, bool), f"{what} is {v!r}")
    return f"{v:.{decimals}f}"


def cmd_cells(r):
    """The 16 cells the health command prints for one /v1/health row."""
    what = f"CS {r['CSID']} {r['Device']}"
    sc = r["SMARTSelfcheck"]
    return (str(r["CSID"]), "n/a" if r["CSStatus"] is None else r["CSStatus"], r["Node"],
            r["Device"], cmd_number(r["Health"], 2, what + " Health"),
            cmd_number(r["SCSIFailures"], 0, what + " SCSIFailures"),
            cmd_number(r["CSAVGLatency"], 2, what + " CSAVGLatency"),
            cmd_number(r["DiskReadAVGLatency"], 2, what + " DiskReadAVGLatency"),
            cmd_number(r["DiskWriteAVGLatency"], 2, what + " DiskWriteAVGLatency"),
            *(cmd_number(r[k], 0, f"{what} {k}")
              for k in ("SMART5", "SMART187", "SMART188", "SMART197", "SMART198", "SMART233")),
            "n/a" if sc is None else ("true" if sc else "false"))


def parse_health_listing(text):
    """The cells of each line of the health command's table, split at the
    columns of its header line (cells may hold blanks)."""
    need(text.endswith("\n"), f"the listing does not end with a line feed: {text!r}")
    lines = text[:-1].split("\n")
    head = lines[0]
    starts, at = [], 0
    for title in HEALTH_CMD_HEADER:
        at = head.find(title, at)
        need(at >= 0, f"health header {head!r} lacks {title!r}")
        starts.append(at)
        at += len(title)
    need(starts[0] == 1 and head.endswith(" "), f"health header {head!r}")
    rows = []
    for line in lines[1:]:
        need(len(line) == len(head) and line.startswith(" "),
             f"health line {line!r} does not line up with the header {head!r}")
        ends = starts[1:] + [len(line)]
        rows.append(tuple(line[b:e].strip() for b, e in zip(starts, ends)))
    return rows


def check_health_cmd(a):
    """`health` lists the rows of /v1/health, sorted by CS, with the cell
    formats of the command."""
    desc = load(a.describe)
    status, _, body, before = get_json(a.url + "/v1/health")
    need(status == 200, f"/v1/health answered {status}: {body[:200]}")
    try:
        p = subprocess.run([a.bin, "health", f"--monitor.address={a.addr}"],
                           capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        raise Failed("the health command did not end within 20 s") from None
    need(p.returncode == 0, f"health exited {p.returncode}: {p.stderr.strip()}")
    need(p.stderr == "", f"health wrote to stderr: {p.stderr!r}")
    body = parse_health_listing(p.stdout)
    need(len(body) == len(desc["rows"]), f"health printed {len(body)} rows, want "
         f"{len(desc['rows'])}:\n{p.stdout}")
    got_ids = [int(f[0]) for f in body]
    need(got_ids == sorted(got_ids), f"health rows are not sorted by CS: {got_ids}")
    got = sorted((int(f[0]), f[2], f[3]) for f in body)
    want = sorted((r["CSID"], r["Node"], r["Device"]) for r in desc["rows"])
    need(got == want, f"health rows (CS, Node, Disk) are {got}, want {want}")
    # The records may change between the two reads: the listing must match
    # /v1/health as read just before or just after it.
    _, _, _, after = get_json(a.url + "/v1/health")
    printed = sorted(body)
    for rows in (before, after):
        if printed == sorted(cmd_cells(r) for r in rows or []):
            return
    want_cells = sorted(cmd_cells(r) for r in after or [])
    diff = [(g, w) for g, w in zip(printed, want_cells) if g != w]
    raise Failed(f"health lines differ from /v1/health (printed, from /v1/health): {diff[:3]}")


LOGFMT = re.compile(r'([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)')


def logfmt(line):
    """The fields of one key=value log record; quoted values unquoted."""
    fields = {}
    for key, value in LOGFMT.findall(line):
        if value.startswith('"'):
            value = json.loads(value)
        fields[key] = value
    return fields


def check_discovered(a):
    """The monitor's log announces every simulated CS once, with its node and disks."""
    desc = load(a.describe)
    records = [logfmt(l) for l in read_lines(a.log)]
    if not any(r.get("subsys") == "monitor" for r in records):
        raise Skipped("the service log has no subsys=monitor record (no monitor)")
    seen = {}
    for r in records:
        if r.get("msg") == "discovered new CS":
            need(r.get("csid") not in seen, f"CS {r.get('csid')} discovered twice")
            seen[r.get("csid")] = r
    want = {str(c["id"]): c for c in desc["cses"]}
    need(set(seen) == set(want), f"discovered CSes {sorted(seen)}, want {sorted(want)}")
    for csid, c in want.items():
        r = seen[csid]
        devices = r.get("devices", "").strip("[]").split()
        need(r.get("node_id") == c["node_id"] and r.get("node_name") == c["node_name"]
             and sorted(devices) == sorted(c["devices"]),
             f"CS {csid} discovered as node_id={r.get('node_id')} node_name="
             f"{r.get('node_name')} devices={r.get('devices')}, want {c['node_id']} "
             f"{c['node_name']} {c['devices']}")


ALERT_MSG = re.compile(r"(Failed CS|Slow CS|Slow Disk) alert")


def logged_alerts(log_lines):
    """(type, csid, device, node) of every alert the analyzer logged."""
    out = []
    for line in log_lines:
        r = logfmt(line)
        m = ALERT_MSG.fullmatch(r.get("msg", ""))
        if m and r.get("subsys") == "analyzer":
            out.append((m.group(1), r.get("csid"), r.get("device"), r.get("node")))
    return out


def check_alerts(a):
    """The analyzer logged each expected alert exactly once and no other."""
    desc = load(a.describe)
    if not desc["static"]:
        raise Skipped("the scenario's values move: its alerts are not fixed")
    records = [logfmt(l) for l in read_lines(a.log)]
    if not any(r.get("subsys") == "analyzer" for r in records):
        raise Skipped("the service log has no subsys=analyzer record (no analyzer)")
    got = logged_alerts(read_lines(a.log))
    want = [(x["type"], str(x["CSID"]), x["Device"], x["Node"]) for x in desc["alerts"]]
    twice = sorted({g for g in got if got.count(g) > 1})
    need(not twice, f"alerts logged more than once: {twice}")
    need(set(got) == set(want), f"logged alerts: missing {sorted(set(want) - set(got))}, "
         f"unexpected {sorted(set(got) - set(want))}")
    kinds = {k for k, *_ in got}
    need(kinds == {"Failed CS", "Slow CS", "Slow Disk"}, f"alert kinds logged: {sorted(kinds)}")


def check_alert_log_metrics(a):
    """The alert log's counters: write errors at least --min-errors, no row dropped."""
    m = scrape(a.url)
    errors = [v for name, _, v in m if name == "diskmon_alert_log_write_errors_total"]
    dropped = [v for name, _, v in m if name == "diskmon_alert_log_dropped_rows_total"]
    need(len(errors) == 1 and len(dropped) == 1,
         f"diskmon_alert_log_write_errors_total {errors}, diskmon_alert_log_dropped_rows_total "
         f"{dropped}: want one series each")
    need(errors[0] >= a.min_errors, f"diskmon_alert_log_write_errors_total is {errors[0]}, "
         f"want at least {a.min_errors}")
    need(dropped[0] == 0, f"diskmon_alert_log_dropped_rows_total is {dropped[0]}, want 0")


def check_log_recovered(a):
    """After a full file system was freed: the service log holds whole records
    only, every alert the analyzer raised among them, and standard error
    reported the failed writes at most once a minute."""
    try:
        with open(a.log, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise Failed(f"no {a.log}")
    need(data.endswith(b"\n"), f"{a.log} ends mid-line: {data[-80:]!r}")
    lines = data.decode("utf-8", errors="replace").splitlines()
    bad = [l for l in lines if not (l.startswith("time=") and "level=" in l)]
    need(not bad, f"{len(bad)} broken lines in {a.log}, e.g. {bad[:3]}")
    desc = load(a.describe)
    got = set(logged_alerts(lines))
    want = {(x["type"], str(x["CSID"]), x["Device"], x["Node"]) for x in desc["alerts"]}
    need(want <= got, f"alerts missing from the service log: {sorted(want - got)}")
    reports = [l for l in read_lines(a.stderr) if l.startswith("Failed to write to log")]
    need(reports, "no \"Failed to write to log\" on standard error")
    need(len(reports) <= 2, f"{len(reports)} \"Failed to write to log\" lines, want at most one "
         f"a minute: {reports[:3]}")


def check_log_has(a):
    """The service log holds a record with this message and subsystem."""
    records = [logfmt(l) for l in read_lines(a.log)]
    if not any(r.get("subsys") == a.subsys for r in records):
        raise Skipped(f"the service log has no subsys={a.subsys} record")
    hits = [r for r in records if r.get("msg") == a.msg and r.get("subsys") == a.subsys
            and (not a.level or r.get("level") == a.level)]
    need(hits, f"no {a.level or ''} record {a.msg!r} of subsys={a.subsys} in the log")


def check_log_clean(a):
    """No error, fatal or panic records in the service log."""
    bad = [l for l in read_lines(a.log) if re.search(r"\blevel=(error|fatal|panic)\b", l)]
    need(not bad, f"{len(bad)} error records, e.g.:\n" + "\n".join(bad[:5]))


# The checker and the input that lower the health of each simulated problem.
EXPLAIN_PROBLEMS = {
    "slow HDD": ("Slow Disk Checker", "disk_read_time", "pair"),
    "slow CS": ("Slow CS checker", "cs_op_time", "pair"),
    "SMART degraded": ("SMART Checker", "smart_reallocated_sector_ct", "pair"),
    "kernel SCSI failures": ("SCSI failures checker", "scsi_failures", "limit"),
}


def explanations(url):
    status, ctype, body, value = get_json(url + "/v1/explain")
    if status == 404:
        raise Skipped("the service has no /v1/explain")
    need(status == 200, f"/v1/explain answered {status}: {body[:200]}")
    need(ctype.startswith("application/json"), f"/v1/explain Content-Type {ctype!r}")
    need(isinstance(value, list), f"/v1/explain is not a list: {body[:200]}")
    return {(e["CSID"], e["Device"]): e for e in value}


def check_explain(a):
    """/v1/explain: one entry per disk with the gauge's health, and for each
    simulated problem the checker and the input that lowered the health, with
    the thresholds it was held against."""
    desc = load(a.describe)
    got = explanations(a.url)
    want = {(r["CSID"], r["Device"]): r for r in desc["rows"]}
    need(set(got) == set(want), f"/v1/explain disks: missing {sorted(set(want) - set(got))}, "
         f"unexpected {sorted(set(got) - set(want))}")
    cses = expected_cses(desc)
    for key, e in sorted(got.items()):
        need(e["Node"] == cses[key[0]]["node_id"], f"{key}: Node {e['Node']!r}")
        need(RFC3339.match(e["Updated"] or ""), f"{key}: Updated {e['Updated']!r}")
        need(close(e["Health"], want[key]["Health"], 1e-6, 1e-6),
             f"{key}: Health {e['Health']!r}, want {want[key]['Health']!r}")
        for c in e["Checks"] or []:
            need(c["Lost"] is False, f"{key}: {c['Checker']} lost: {c}")
    for key, row in sorted(want.items()):
        if row["problem"] not in EXPLAIN_PROBLEMS:
            continue
        checker, metric, kind = EXPLAIN_PROBLEMS[row["problem"]]
        checks = {c["Checker"]: c for c in got[key]["Checks"] or []}
        need(checker in checks, f"{key} ({row['problem']}): no check of {checker!r}: {got[key]}")
        c = checks[checker]
        need(c["Health"] is not None and c["Health"] < 1,
             f"{key} ({row['problem']}): {checker} health {c['Health']!r}, want below 1")
        inputs = {i["Metric"]: i for i in c["Inputs"] or []}
        need(metric in inputs, f"{key} ({row['problem']}): {checker} names no {metric}: {c}")
        i = inputs[metric]
        if kind == "pair":
            need("Ok" in i and "Fatal" in i and "Limit" not in i,
                 f"{key}: {metric} without its ok/fatal pair: {i}")
            need(i["Value"] > i["Ok"], f"{key}: {metric} {i['Value']} not beyond ok {i['Ok']}")
        else:
            need("Limit" in i and "Ok" not in i, f"{key}: {metric} without its limit: {i}")
            need(i["Value"] > 0, f"{key}: {metric} {i['Value']}")


def check_checks_lost(a):
    """diskmon_cs_disk_checks_lost is 1 for the disk whose SMART series the
    simulated cluster stopped (the SMART checker is lost) and 0 for every
    other disk; the disk's health is what the other checkers make of it, as
    the cluster's /describe now says."""
    desc = json.loads(get(a.sim + "/describe")[2])
    stopped = {tuple(d.split("/")) for d in desc["smart_stopped"]}
    if a.disk:
        need(stopped == {tuple(a.disk.split("/"))}, f"the cluster stopped SMART of {sorted(stopped)}")
    want_health = {(str(r["CSID"]), r["Device"]): r["Health"] for r in desc["rows"]}
    lost, health = {}, {}
    for n, l, v in scrape(a.url):
        key = (l.get("csid"), l.get("device"))
        if n == "diskmon_cs_disk_checks_lost":
            lost[key] = v
        elif n == "diskmon_cs_disk_health":
            health[key] = v
    if not lost:
        raise Skipped("the service does not export diskmon_cs_disk_checks_lost")
    need(set(lost) == set(want_health), f"diskmon_cs_disk_checks_lost series: missing "
         f"{sorted(set(want_health) - set(lost))}, unexpected {sorted(set(lost) - set(want_health))}")
    bad = {k: v for k, v in lost.items() if v != (1 if (k[0], k[1]) in stopped else 0)}
    need(not bad, f"diskmon_cs_disk_checks_lost: {sorted(bad.items())}, stopped {sorted(stopped)}")
    for key in stopped:
        need(close(health[key], want_health[key], 1e-6, 1e-6),
             f"{key}: health {health[key]!r}, want {want_health[key]!r} without SMART")
        e = explanations(a.url).get((int(key[0]), key[1]))
        need(e is not None, f"{key}: not in /v1/explain")
        smart = [c for c in e["Checks"] or [] if c["Checker"] == "SMART Checker"]
        need(smart and smart[0]["Lost"] is True and smart[0]["Health"] is None
             and "smart_device_enabled" in (smart[0]["Missing"] or []),
             f"{key}: /v1/explain does not show the SMART Checker lost: {e['Checks']}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="check", required=True)

    def add(name, fn, *opts):
        s = sub.add_parser(name)
        s.set_defaults(fn=fn)
        for o in opts:
            o(s)
        return s

    url = lambda s: s.add_argument("--url", required=True, help="http://host:port of the service")
    prom = lambda s: s.add_argument("--prom", required=True, help="Prometheus base URL")
    desc = lambda s: s.add_argument("--describe", required=True, help="sim_cluster.py --describe")
    exact = lambda s: s.add_argument("--exact", action="store_true", help="compare values exactly")
    dc = lambda s: s.add_argument("--dc", help="expected dc label (none: no dc label)")
    log = lambda s: s.add_argument("--log", required=True, help="the service's log")

    add("prom-scrape", check_prom_scrape, prom, desc)
    add("prom-target", check_prom_target, prom).add_argument("--job", required=True)
    add("prom-rules", check_prom_rules, prom).add_argument(
        "--rules", required=True, help="the alert rules file Prometheus loads")
    add("prom-recorded", check_prom_recorded, prom)
    s = add("same-health", check_same_health, url)
    s.add_argument("--ref", required=True, help="http://host:port of the reference service")
    s.add_argument("--since", type=float, required=True,
                   help="seconds since the epoch: a scrape must have succeeded since")
    s.add_argument("--tolerance", type=float, default=0.01)
    add("fallbacks", check_fallbacks, url).add_argument(
        "--fell-back", action="store_true", help="every querier fell back at least once")
    s = add("prom-federated", check_prom_federated, prom, desc)
    s.add_argument("--dc", required=True)
    add("metrics", check_metrics, url, dc)
    add("prom-up", check_prom_up, url).add_argument("--want", type=float, required=True)
    add("cs", check_cs, url, desc, exact)
    s = add("health", check_health, url, desc, exact)
    s.add_argument("--with-health", action="store_true", help="compare Health too")
    add("filters", check_filters, url, desc)
    add("routes", check_routes, url)
    s = add("gauge", check_gauge, url, desc, exact, dc)
    s.add_argument(
        "--log", help="the service's log: skip the values while no checker raised an alert")
    s.add_argument("--started", action="store_true",
                   help="the service has an analyzer that has not run yet: wait for the family "
                   "instead of skipping")
    s.add_argument("--scsi-weight", type=float,
                   help="compare the disks with SCSI failures only, with this \"SCSI Failures\" "
                   "weight in force")
    s = add("gauge-value", check_gauge_value, url)
    s.add_argument("--name", required=True)
    s.add_argument("--want", type=float)
    s.add_argument("--above", type=float)
    s = add("memory-held", check_memory_held, url, desc)
    s.add_argument("--kinds", required=True, help="the kinds of condition that hold (comma-separated)")
    s.add_argument("--alert-log", required=True, help="the fresh alerts.csv")
    s.add_argument("--calls", required=True, help="the fake cluster tool's calls")
    s.add_argument("--calls-before", type=int, required=True, help="its calls before the restart")
    s = add("memory-file", check_memory_file, desc)
    s.add_argument("--file", required=True, help="alerts-memory.json")
    s = add("fence", check_fence, desc, log)
    s.add_argument("--calls", required=True)
    s.add_argument("--cluster", required=True)
    s.add_argument("--max", type=int, default=1)
    add("alert-series", check_alert_series, url, desc).add_argument(
        "--kinds", help="compare the series of these kinds only (comma-separated)")
    s = add("am-alerts", check_am_alerts, desc)
    s.add_argument("--hook", required=True, help="the webhook receiver's notifications")
    s.add_argument("--dc", required=True)
    s.add_argument("--resolved", action="store_true", help="the slow alerts have resolved")
    s = add("fence-dry", check_fence_dry, url, desc, log)
    s.add_argument("--calls", required=True)
    s = add("alert-log", check_alert_log, desc, log)
    s.add_argument("--file", required=True)
    s.add_argument("--bin", help="the program: also check the alerts command's listing")
    s = add("alert-log-rotated", check_alert_log_rotated)
    s.add_argument("--dir", required=True, help="the directory of alerts.csv")
    s.add_argument("--min-rows", type=int, default=1, help="alerts the first run logged")
    s = add("health-cmd", check_health_cmd, url, desc)
    s.add_argument("--bin", required=True)
    s.add_argument("--addr", required=True)
    add("explain", check_explain, url, desc)
    s = add("checks-lost", check_checks_lost, url)
    s.add_argument("--sim", required=True, help="http://host:port of the simulated cluster")
    s.add_argument("--disk", help="CSID/DEVICE: the one disk whose SMART series are stopped")
    add("discovered", check_discovered, desc, log)
    add("alerts", check_alerts, desc, log)
    s = add("log-has", check_log_has, log)
    s.add_argument("--msg", required=True)
    s.add_argument("--subsys", required=True)
    s.add_argument("--level")
    add("log-clean", check_log_clean, log)
    add("alert-log-metrics", check_alert_log_metrics, url).add_argument(
        "--min-errors", type=float, default=0, help="least failed writes expected")
    s = add("log-recovered", check_log_recovered, log, desc)
    s.add_argument("--stderr", required=True, help="the service's standard error")
    add("scraped", check_scraped, url).add_argument(
        "--since", type=float, required=True, help="seconds since the epoch")
    add("responsive", check_responsive, url).add_argument(
        "--timeout", type=float, default=3, help="seconds each request may take")

    s = add("hostile", check_hostile, url)
    s.add_argument("--pid", type=int, required=True, help="the service's process")
    s.add_argument("--stalled", type=int, default=300, help="connections left half-sent")
    s.add_argument("--non-readers", type=int, default=100,
                   help="connections that ask for a filtered list and never read")
    s.add_argument("--timeout", type=float, default=3, help="seconds each request may take")

    a = p.parse_args()
    try:
        a.fn(a)
    except Failed as e:
        print(e)
        return 1
    except Skipped as e:
        print(e)
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
