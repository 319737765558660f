#!/usr/bin/env python3
"""Prints the service's per-disk health table whenever it changes.

Polls /v1/health every few seconds and, when a status, health, failure count
or SMART value differs from the previous print, prints the table as the
program's own `health` command lists it (what an operator sees); also reports
the alerts the analyzer raises (from the service's log) and new calls of the
fake cluster tool (fencing). Ends when the service process ends or on Ctrl-C.
Python 3 standard library only.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.parse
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


def state(rows):
    """What a reprint waits for: status, health, failure counts and SMART, not
    the latencies, which move a little on every scrape."""
    keys = ("CSID", "Device", "CSStatus", "SCSIFailures", "SMART5", "SMART187", "SMART188",
            "SMART197", "SMART198", "SMART233", "SMARTSelfcheck")
    return sorted((tuple(r.get(k) for k in keys), num(r.get("Health"), ".2f")) for r in rows)


def listing(binary, url):
    """The table of `health` for the service at url, or its error."""
    address = urllib.parse.urlsplit(url).netloc
    try:
        p = subprocess.run([binary, "health", f"--monitor.address={address}"],
                           capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        return "demo: the health command did not end within 20 s"
    if p.returncode != 0:
        return f"demo: the health command failed ({p.returncode}): {p.stderr.strip()}"
    return p.stdout.rstrip("\n")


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
    p.add_argument("--bin", required=True, help="the program, whose health command prints")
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
                print(time.strftime("%H:%M:%S") + "  dravik-disks-monitor health\n" +
                      listing(a.bin, a.url) + "\n", flush=True)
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
