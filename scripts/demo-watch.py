#!/usr/bin/env python3
"""Prints the service's per-disk health table whenever it changes.

Polls /v1/health every few seconds and prints a compact table (CS, status,
node, disk, health, latencies, SCSI failures, main SMART values) when a
status, health, failure count or SMART value differs from the previous print; also reports the
alerts the analyzer raises (from the service's log) and new calls of the fake cluster tool
(fencing). Ends when the service process ends or on Ctrl-C.
Python 3 standard library only.
"""

import argparse
import json
import os
import re
import sys
import time
import urllib.error
import urllib.request


def fetch(url):
    """(status, decoded JSON or None); status 0 when nothing listens."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, json.loads(r.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        return e.code, None
    except (urllib.error.URLError, OSError, ValueError):
        return 0, None


def num(v, fmt):
    return "-" if v is None else format(v, fmt)


def ms(v):
    return "-" if v is None else f"{v * 1000:.1f}"


def state(rows):
    """What a reprint waits for: status, health, failure counts and SMART, not
    the latencies, which move a little on every scrape."""
    keys = ("CSID", "Device", "CSStatus", "SCSIFailures", "SMART5", "SMART187", "SMART188",
            "SMART197", "SMART198", "SMART233", "SMARTSelfcheck")
    return sorted((tuple(r.get(k) for k in keys), num(r.get("Health"), ".2f")) for r in rows)


def render(rows):
    head = ("CS", "STATUS", "NODE", "DISK", "HEALTH", "CS ms", "RD ms", "WR ms", "SCSI",
            "S5", "S197", "S233", "SMART")
    body = []
    for r in sorted(rows, key=lambda r: (r["CSID"], r["Device"])):
        selfcheck = r.get("SMARTSelfcheck")
        body.append((
            str(r["CSID"]), r.get("CSStatus") or "-", r.get("Node") or "-", r["Device"],
            num(r.get("Health"), ".2f"), ms(r.get("CSAVGLatency")),
            ms(r.get("DiskReadAVGLatency")), ms(r.get("DiskWriteAVGLatency")),
            num(r.get("SCSIFailures"), ".0f"), num(r.get("SMART5"), ".0f"),
            num(r.get("SMART197"), ".0f"), num(r.get("SMART233"), ".0f"),
            "-" if selfcheck is None else ("ok" if selfcheck else "FAIL"),
        ))
    widths = [max(len(row[i]) for row in [head] + body) for i in range(len(head))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in [head] + body]
    return "\n".join(lines)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


ALERT = re.compile(r'msg="(Failed CS|Slow CS|Slow Disk) alert"')
FIELD = re.compile(r'\b(csid|device|node)=("[^"]*"|\S+)')


def alert_text(line):
    """The alert logged on line, as one short sentence, or None."""
    m = ALERT.search(line)
    if not m or "subsys=analyzer" not in line:
        return None
    f = {k: v.strip('"') for k, v in FIELD.findall(line)}
    return f"{m.group(1)} alert: CS {f.get('csid')} disk {f.get('device')} on {f.get('node')}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--url", required=True, help="base URL of the service")
    p.add_argument("--pid", type=int, help="stop when this process ends")
    p.add_argument("--fence-log", help="argument log of the fake cluster tool")
    p.add_argument("--log", help="the service's log, named when it ends")
    p.add_argument("--interval", type=float, default=3.0)
    a = p.parse_args()

    last, said, fences, logged = None, None, 0, 0
    started = time.monotonic()
    while True:
        if a.pid and not alive(a.pid):
            print(f"demo: the service has ended; see {a.log or 'its log'}", flush=True)
            return 1
        status, rows = fetch(a.url + "/v1/health")
        if status == 200 and rows:
            now = state(rows)
            if now != last:
                print(time.strftime("%H:%M:%S") + "  /v1/health\n" + render(rows) + "\n",
                      flush=True)
                last = now
            said = None
        else:
            refused = ("the service runs but does not listen (no HTTP server in this build?)"
                       if time.monotonic() - started > 20 else "waiting for the service to listen")
            msg = {0: refused,
                   404: "the service does not serve /v1/health in this build"}.get(
                       status, f"waiting for the first scrape (/v1/health answers {status}"
                       + (", no CS yet)" if status == 200 else ")"))
            if msg != said:
                print("demo: " + msg + " ...", flush=True)
                said = msg
        if a.log:
            lines = read_lines(a.log)
            for line in lines[logged:]:
                text = alert_text(line)
                if text:
                    print(time.strftime("%H:%M:%S") + "  " + text, flush=True)
            logged = len(lines)
        if a.fence_log:
            calls = read_lines(a.fence_log)
            for call in calls[fences:]:
                print(time.strftime("%H:%M:%S") + f"  fencing: dravik {call}", flush=True)
            fences = len(calls)
        time.sleep(a.interval)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
