#!/usr/bin/env python3
"""Measurements for bench/prometheus_bench.sh (Python 3 standard library only).

  cpu PID...                      CPU seconds (utime + stime) of each process
  status PID                      "RSS_KIB THREADS" of a process
  discoveries LOG                 the number of discovery queries in a query log
  wait-discovery LOG COUNT SECS   waits until LOG holds COUNT discovery queries;
                                  prints the time (epoch seconds); exit 1 on timeout
  sample PID DIR                  samples the process every 0.1 s until DIR/stop
                                  exists: resident memory, threads, the lifetime
                                  of every thread named "scrape", and the CPU of
                                  every thread since DIR/open appeared; then
                                  writes DIR/sampler.json
  spans LOG T0 T1                 per-scrape spans of the service's queries as
                                  Prometheus logged them, for scrapes that started
                                  in [T0, T1) (JSON)
  table RESULTS                   prints the result table from the JSON the
                                  script collected
  watch PID FILE                  appends to FILE every 0.1 s, until the
                                  process ends: its resident memory, and the
                                  birth of every thread named "scrape" (JSON
                                  lines)
  collection QUERY_LOG SERVICE_LOG WATCH PERIOD ROWS
                                  per window "T0 T1" in ROWS (one a line):
                                  the scrapes that started in it, those that
                                  started late, the latest start, the scrape
                                  requests the service dropped, and the
                                  service's peak and starting resident memory

A scrape's tick is the birth of its thread: the Monitor starts a thread
named "scrape" when its timer expires, and re-arms the timer for one period
from then (a dropped request re-arms it too). A scrape starts late when its
discovery query starts more than a second after its tick would have come:
the thread's birth more than a period after the tick before it (the timer
was handled late), plus the wait from the birth to the query (behind the
scrape before it, or for CPU).

The discovery query is the instant query "cluster_csd_disk_info" that starts
every scrape of the service; Prometheus's query log (query_log_file) records
each query when it has been evaluated, with its evaluation time.
"""

import bisect
import json
import os
import re
import statistics
import sys
import time
from datetime import datetime

DISCOVERY = "cluster_csd_disk_info"
TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    with open(path, encoding="ascii") as f:
        return f.read().rsplit(")", 1)[1].split()  # from the state on


def cpu_seconds(pid):
    fields = stat_fields(f"/proc/{pid}/stat")
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def thread_cpu(pid, tid):
    """(start time in ticks, CPU seconds) of a thread: the start time tells a
    thread from a later one that got the same id."""
    fields = stat_fields(f"/proc/{pid}/task/{tid}/stat")
    return fields[19], (int(fields[11]) + int(fields[12])) / TICK


def status(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def parse_ts(text):
    """RFC 3339 with up to nanoseconds -> epoch seconds."""
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$", text)
    if not m:
        raise ValueError(f"bad timestamp {text!r}")
    base = datetime.fromisoformat(m.group(1) + ("+00:00" if m.group(3) == "Z" else m.group(3)))
    return base.timestamp() + float(m.group(2) or 0)


def query_entries(path):
    """(query, end epoch, exec seconds, client path) of every logged query."""
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    e = json.loads(line)
                    timings = e.get("stats", {}).get("timings", {})
                    out.append((e["params"]["query"], parse_ts(e["ts"]),
                                float(timings.get("execTotalTime", 0.0)),
                                e.get("httpRequest", {}).get("path", "")))
                except (ValueError, KeyError):
                    continue  # a line being written
    except FileNotFoundError:
        pass
    return out


def discoveries(path):
    return sum(1 for q in query_entries(path) if q[0] == DISCOVERY)


def wait_discovery(path, count, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if discoveries(path) >= count:
            print(f"{time.time():.3f}")
            return 0
        time.sleep(0.1)
    return 1


def thread_group(comm):
    """Threads that differ only by a number share a row: "querier-3" -> "querier-*"."""
    return re.sub(r"\d+", "*", comm)


def sample(pid, folder):
    status_samples = []  # [time, rss, threads]
    tasks = {}  # (tid, start time) -> {"comm", "first", "last", "cpu", "base"}
    opened = False
    while not os.path.exists(os.path.join(folder, "stop")):
        now = time.time()
        try:
            status_samples.append([now, *status(pid)])
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            break  # the process has ended
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                    comm = f.read().strip()
                started, cpu = thread_cpu(pid, tid)
            except OSError:
                continue  # the thread has ended
            t = tasks.get((tid, started))
            if t is None or t["comm"] != comm:
                # A thread that starts inside the window has all its CPU in it.
                t = tasks[(tid, started)] = {"comm": comm, "first": now,
                                              "base": 0.0 if opened else None}
            t["last"], t["cpu"] = now, cpu
        if not opened and os.path.exists(os.path.join(folder, "open")):
            # The window opens: what the threads have used so far is not in it.
            opened = True
            for t in tasks.values():
                t["base"] = t["cpu"]
        time.sleep(0.1)
    with open(os.path.join(folder, "sampler.json"), "w", encoding="utf-8") as f:
        json.dump({"status": status_samples,
                   "scrapes": sorted([t["first"], t["last"], t["cpu"]]
                                     for t in tasks.values() if t["comm"] == "scrape"),
                   "cpu_by_thread": cpu_by_thread(tasks)}, f)


def cpu_by_thread(tasks):
    """[group, CPU seconds in the window, threads] per thread group; threads
    that ended before the window opened are left out."""
    groups = {}
    for t in tasks.values():
        if t["base"] is None:
            continue
        g = groups.setdefault(thread_group(t["comm"]), [0.0, 0])
        g[0] += t["cpu"] - t["base"]
        g[1] += 1
    return sorted(([k, *v] for k, v in groups.items()), key=lambda g: -g[1])


def spans(path, t0, t1):
    """Per scrape: seconds from the discovery query's start to the end of the
    last query before the next discovery, and the number of queries."""
    entries = sorted((q for q in query_entries(path) if q[3] == "/api/v1/query"),
                     key=lambda q: q[1])
    starts = [i for i, q in enumerate(entries) if q[0] == DISCOVERY]
    result = []
    for n, i in enumerate(starts):
        begin = entries[i][1] - entries[i][2]
        if not t0 <= begin < t1 or n + 1 == len(starts):
            continue  # outside, or the last one, which may not be complete
        group = entries[i:starts[n + 1]]
        result.append({"start": begin, "span": max(q[1] for q in group) - begin,
                       "queries": len(group)})
    return result


def fmt_ms(seconds):
    return f"{seconds * 1000:,.0f} ms"


def table(path):
    with open(path, encoding="utf-8") as f:
        r = json.load(f)
    n = r["scrapes"]
    svc = r["svc_cpu"] / n
    base_rate = (r["prom_cpu_base1"] / r["base1_seconds"] + r["prom_cpu_base2"] / r["base2_seconds"]) / 2
    with_rate = r["prom_cpu_with"] / r["with_seconds"]
    prom = (with_rate - base_rate) * r["with_seconds"] / n
    # What the sampler saw in the window; a scrape's thread starts shortly
    # before its discovery query opens or closes the window.
    t0, t1 = r["window"]
    margin = r["period"] / 2
    rss = [s[1] for s in r["sampler"]["status"] if t0 <= s[0] <= t1]
    threads = [s[2] for s in r["sampler"]["status"] if t0 <= s[0] <= t1]
    threads_seen = [s for s in r["sampler"]["scrapes"] if t0 - margin <= s[0] < t1 - margin]
    # A scrape task may wait for the one before it to finish: its work starts
    # with its discovery query, the first one inside the thread's lifetime.
    starts = sorted(x["start"] for x in r["spans"])
    walls = []
    for first, last, _ in threads_seen:
        own = [t for t in starts if first - 0.2 <= t <= last]
        walls.append(last - (own[0] if own else first))
    qspans = [s["span"] for s in r["spans"]]
    queries = sorted({s["queries"] for s in r["spans"]})

    def dist(values):
        if not values:
            return "n/a"
        return (f"median {fmt_ms(statistics.median(values))}, "
                f"max {fmt_ms(max(values))} ({len(values)} scrapes)")

    rows = [
        ("disks / CSes / nodes", f"{r['disks']:,} / {r['cses']:,} / {r['nodes']:,}"),
        ("scrape period", f"{r['period']:g} s (half Prometheus's scrape interval {r['interval']})"),
        ("measured window", f"{r['with_seconds']:.0f} s, {n} scrapes (discovery queries), "
                            f"{len(threads_seen)} scrape threads seen"),
        ("service CPU per scrape", fmt_ms(svc) + (", by thread:" if r["sampler"]["cpu_by_thread"] else "")),
        ("Prometheus CPU per scrape for the service", fmt_ms(prom)),
        ("  Prometheus CPU rate without / with / without",
         f"{r['prom_cpu_base1'] / r['base1_seconds'] * 100:.1f} % / {with_rate * 100:.1f} % / "
         f"{r['prom_cpu_base2'] / r['base2_seconds'] * 100:.1f} % of a core"),
        ("ratio service / Prometheus", f"{svc / prom * 100:.1f} %" if prom > 0 else "n/a"),
        ("service resident memory (VmRSS)",
         f"median {statistics.median(rss) / 1024:.0f} MiB, max {max(rss) / 1024:.0f} MiB"
         if rss else "n/a"),
        ("service threads", f"{min(threads)}..{max(threads)}" if threads else "n/a"),
        ("scrape wall time (discovery query to scrape thread's end)", dist(walls)),
        ("scrape thread lifetime (with waiting for the one before)",
         dist([s[1] - s[0] for s in threads_seen])),
        ("Prometheus's span of a scrape's queries", dist(qspans)),
        ("queries per scrape", ", ".join(map(str, queries)) or "n/a"),
        ("scrape requests dropped (service log, whole run)", str(r.get("dropped", "n/a"))),
    ]
    by_thread = r["sampler"]["cpu_by_thread"]
    for name, cpu, count in sorted(by_thread, key=lambda g: -g[1])[:8]:
        rows.append((f"  in {name} ({count} thread{'s' if count > 1 else ''} seen)",
                     f"{fmt_ms(cpu / n)} ({cpu / r['svc_cpu'] * 100:.0f} % of the service's)"
                     if r["svc_cpu"] else "n/a"))
    rows[4:4] = rows[len(rows) - len(by_thread[:8]):]
    del rows[len(rows) - len(by_thread[:8]):]
    width = max(len(k) for k, _ in rows)
    print(f"== beside a real Prometheus ({r['prometheus']}), {r['disks']:,} disks, {r['mode']}")
    for k, v in rows:
        print(f"{k:<{width}}  {v}")


def boot_epoch():
    """The epoch time of the boot, to 10 ms: thread start times count from it."""
    with open("/proc/uptime", encoding="ascii") as f:
        return time.time() - float(f.read().split()[0])


def watch(pid, path):
    boot = boot_epoch()
    seen = set()
    with open(path, "a", encoding="utf-8") as out:
        while True:
            now = time.time()
            try:
                rss, _ = status(pid)
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                return  # the process has ended
            lines = [json.dumps({"t": now, "rss": rss})]
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                        if f.read().strip() != "scrape":
                            continue
                    started, _ = thread_cpu(pid, tid)
                except OSError:
                    continue
                if (tid, started) not in seen:
                    seen.add((tid, started))
                    lines.append(json.dumps({"scrape": boot + int(started) / TICK}))
            out.write("\n".join(lines) + "\n")
            out.flush()
            time.sleep(0.1)


def read_watch(path):
    rss, births = [], []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue  # a line being written
                if "rss" in e:
                    rss.append((e["t"], e["rss"]))
                elif "scrape" in e:
                    births.append(e["scrape"])
    except FileNotFoundError:
        pass
    return rss, sorted(births)


def dropped_times(path):
    """Epoch seconds of the scrape requests the service's log says it dropped."""
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if "too many scrape requests" not in line:
                    continue
                m = re.search(r'time="?([0-9T:.+Z-]+)', line)
                if m:
                    out.append(parse_ts(m.group(1)))
    except FileNotFoundError:
        pass
    return out


def lateness(starts, births, period):
    """(start, seconds late) of every scrape whose thread was seen."""
    result = []
    for s in starts:
        i = bisect.bisect_right(births, s + 0.05) - 1
        if i < 0:
            continue
        b = births[i]
        late = s - b
        if i > 0:
            gap = b - births[i - 1]
            late += max(0.0, gap - max(1, round(gap / period)) * period)
        result.append((s, late))
    return result


def collection(query_log, service_log, watch_path, period, rows_path):
    starts = sorted(q[1] - q[2] for q in query_entries(query_log)
                    if q[0] == DISCOVERY and q[3] == "/api/v1/query")
    rss, births = read_watch(watch_path)
    late = lateness(starts, births, period)
    drops = dropped_times(service_log)
    with open(rows_path, encoding="ascii") as f:
        windows = [tuple(map(float, line.split())) for line in f if line.strip()]
    for t0, t1 in windows:
        inside = [x for s, x in late if t0 <= s < t1]
        n = sum(1 for s in starts if t0 <= s < t1)
        # Log times have whole seconds.
        dropped = sum(1 for d in drops if int(t0) <= d < t1)
        peak = max((r for t, r in rss if t0 <= t <= t1), default=0)
        # The last sample before the window, else its first one.
        before = [r for t, r in rss if t <= t0] or [r for t, r in rss if t <= t1][:1]
        scrapes = ([str(n), str(sum(1 for x in inside if x > 1.0)),
                    f"{max(inside, default=0.0):.1f}"] if query_log != "/dev/null" else ["-"] * 3)
        print(*scrapes, dropped if service_log != "/dev/null" else "-",
              f"{peak / 1024:.0f}" if peak else "-", f"{before[-1] / 1024:.0f}" if before else "-")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "cpu":
        print(" ".join(f"{cpu_seconds(int(p)):.2f}" for p in args))
    elif cmd == "status":
        print(*status(int(args[0])))
    elif cmd == "discoveries":
        print(discoveries(args[0]))
    elif cmd == "wait-discovery":
        return wait_discovery(args[0], int(args[1]), float(args[2]))
    elif cmd == "sample":
        sample(int(args[0]), args[1])
    elif cmd == "spans":
        json.dump(spans(args[0], float(args[1]), float(args[2])), sys.stdout)
    elif cmd == "table":
        table(args[0])
    elif cmd == "watch":
        watch(int(args[0]), args[1])
    elif cmd == "collection":
        collection(args[0], args[1], args[2], float(args[3]), args[4])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
