#!/usr/bin/env python3
"""Shows the service's per-disk health table whenever it changes.

Polls /v1/health every few seconds and, once the first healths are read back
and whenever a status, health, failure count or SMART value differs from the
previous print, shows the table as the program's own `health` command lists
it (what an operator sees), each row marked with the problem the simulated
cluster carries on that disk (its /describe); also reports the alerts the
analyzer raises (from the service's log) and new calls of the fake cluster
tool (fencing).

On a terminal the screen is redrawn in place (cursor home, clear): the banner,
the table and the latest alerts and fencing calls beneath it. Otherwise each
table and each alert is appended as plain text. Ends when the service process
ends or on Ctrl-C. Python 3 standard library only.
"""

import argparse
import collections
import json
import os
import re
import shutil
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


def lowest_explanation(binary, url, rows):
    """The explain command's block for the disk of lowest health (the first
    block of its CS, lowest first), or its error."""
    rated = [r for r in rows if isinstance(r.get("Health"), (int, float))]
    if not rated:
        return None
    low = min(rated, key=lambda r: r["Health"])
    address = urllib.parse.urlsplit(url).netloc
    try:
        p = subprocess.run([binary, "explain", f"--monitor.address={address}",
                            f"--id={low['CSID']}", "--all"],
                           capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        return "demo: the explain command did not end within 20 s"
    if p.returncode != 0:
        return f"demo: the explain command failed ({p.returncode}): {p.stderr.strip()}"
    return p.stdout.strip("\n").split("\n\n")[0]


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


def marked(table, problems):
    """The health command's table with a Problem column: the simulated problem
    of each row's CS and disk (the first and fourth cells), "-" for none."""
    lines = table.split("\n")
    if not problems or len(lines) < 2 or not lines[0].lstrip().startswith("CS"):
        return table  # an error text, or no description of the cluster
    width = max(len(line) for line in lines)
    out = [lines[0].ljust(width) + "  Simulated problem"]
    for line in lines[1:]:
        cells = line.split()
        problem = problems.get((cells[0], cells[3])) if len(cells) > 3 else None
        out.append(line.ljust(width) + "  " + (problem or "-"))
    return "\n".join(out)


def simulated_problems(sim_url):
    """(CS id, disk) -> the problem the simulated cluster carries there ("" for
    none), from its /describe; None while it does not answer."""
    status, desc = fetch(sim_url + "/describe")
    if status != 200 or not isinstance(desc, dict):
        return None
    return {(str(r["CSID"]), r["Device"]): r.get("problem", "") for r in desc.get("rows", [])}


class Screen:
    """What the terminal shows, redrawn whole: banner, status or table, and
    the latest events. Without a terminal, parts are appended as they come."""

    HOME_CLEAR = "\x1b[H\x1b[2J"

    def __init__(self, tty, banner_file, keep):
        self.tty = tty
        self.banner_file = banner_file
        self.banner = ""
        if banner_file:
            with open(banner_file, encoding="utf-8") as f:
                self.banner = f.read()
        self.table = None
        self.explained = None
        self.status = None
        self.events = collections.deque(maxlen=keep)

    def say(self, status):
        if status == self.status:
            return
        self.status = status
        if self.tty:
            self.draw()
        else:
            print("demo: " + status + " ...", flush=True)

    def show(self, table):
        self.status, self.table = None, table
        if self.tty:
            self.draw()
        else:
            print(table + "\n", flush=True)

    def explain(self, text):
        """Shows text (why the lowest disk has its health) under the table."""
        self.explained = text
        if self.tty:
            self.draw()
        else:
            print(text + "\n", flush=True)

    def event(self, text):
        line = time.strftime("%H:%M:%S") + "  " + text
        self.events.append(line)
        if not self.tty:
            print(line, flush=True)

    def draw(self):
        body = []
        if self.status:
            body += ["demo: " + self.status + " ...", ""]
        if self.table:
            body += [self.table, ""]
        if self.explained:
            body += ["  Why the lowest disk has its health (dravik-disks-monitor explain):",
                     self.explained, ""]
        body.append(f"  Latest alerts and fencing calls (last {self.events.maxlen}):")
        events = ["  " + e for e in self.events] or ["  (none yet)"]
        banner = self.banner.rstrip("\n").split("\n") + [""]
        # A screen that would scroll keeps the table and events in view: the
        # banner shrinks to a line saying where its text is, then the oldest
        # events give way.
        rows = shutil.get_terminal_size().lines - 1
        used = sum(b.count("\n") + 1 for b in body)
        if len(banner) + used + len(events) > rows:
            banner = ["  dravik-disks-monitor demo (Ctrl-C stops everything); where to look: "
                      + str(self.banner_file), ""]
            events = events[-max(1, rows - len(banner) - used):]
        sys.stdout.write(self.HOME_CLEAR + "\n".join(banner + body + events) + "\n")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--url", required=True, help="base URL of the service")
    p.add_argument("--bin", required=True, help="the program, whose health command prints")
    p.add_argument("--pid", type=int, help="stop when this process ends")
    p.add_argument("--fence-log", help="argument log of the fake cluster tool")
    p.add_argument("--log", help="the service's log, named when it ends")
    p.add_argument("--sim-url", help="base URL of the simulated cluster (its /describe)")
    p.add_argument("--banner", help="file whose text heads every redrawn screen")
    p.add_argument("--keep", type=int, default=10, help="alerts and fencing calls kept in view")
    p.add_argument("--interval", type=float, default=3.0)
    a = p.parse_args()

    screen = Screen(sys.stdout.isatty(), a.banner, a.keep)
    last, problems, fences, logged, explained = None, None, 0, 0, False
    started = time.monotonic()
    while True:
        if a.pid and not alive(a.pid):
            screen.say(f"the service has ended; see {a.log or 'its log'}")
            return 1
        if a.sim_url and problems is None:
            problems = simulated_problems(a.sim_url)
        changed = False
        if a.log:
            lines = read_lines(a.log)
            for line in lines[logged:]:
                text = alert_text(line)
                if text:
                    screen.event(text)
                    changed = True
            logged = len(lines)
        if a.fence_log:
            calls = read_lines(a.fence_log)
            for call in calls[fences:]:
                screen.event(f"fencing: dravik {call}")
                changed = True
            fences = len(calls)
        status, rows = fetch(a.url + "/v1/health")
        if status == 200 and rows and any(r.get("Health") is not None for r in rows):
            now = state(rows)
            if now != last:
                screen.show(time.strftime("%H:%M:%S") + "  dravik-disks-monitor health\n" +
                            marked(listing(a.bin, a.url), problems))
                last = now
                if not explained:
                    # Once: the reasons behind the lowest health of the first table.
                    text = lowest_explanation(a.bin, a.url, rows)
                    if text:
                        screen.explain(text)
                        explained = True
            elif changed and screen.tty:
                screen.draw()
        else:
            refused = ("the service runs but does not listen (no HTTP server in this build?)"
                       if time.monotonic() - started > 20 else "waiting for the service to listen")
            if status == 200 and rows:
                msg = "waiting for the first healths (CSes found, not yet analyzed)"
            else:
                msg = {0: refused,
                       404: "the service does not serve /v1/health in this build"}.get(
                           status, f"waiting for the first scrape (/v1/health answers {status}"
                           + (", no CS yet)" if status == 200 else ")"))
            screen.say(msg)
            if changed and screen.tty:
                screen.draw()
        time.sleep(a.interval)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
