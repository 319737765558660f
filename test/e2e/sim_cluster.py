#!/usr/bin/env python3
"""Simulated storage cluster exporter.

Serves, on /metrics in the Prometheus text format, the series that the disks
monitor reads from Prometheus for a small made-up cluster: chunk server (CS)
discovery, CS operation times and statuses, node disk latencies, kernel SCSI
failure counters and SMART attributes.

Scenarios:
  steady  every value is constant, so tests can compare exactly what the
          service reports; the disks are of every kind (ATA HDD, ATA SSD,
          SAS, NVMe, no SMART) with small distinct attribute values, and one
          HDD is slow enough to raise a "Slow Disk" alert.
  demo    a mixed picture that moves over time: healthy disks, a slow HDD, a
          worn SSD, a SMART-degraded disk with growing pending sectors, a SAS
          disk with a growing kernel SCSI failure count, a busy CS that turns
          slow at its peaks and a failed CS.

--describe prints the cluster (and, for every disk, the row that the service's
/v1/health should show, with the health computed for the default analyzer
thresholds, plus its disk "kind" and the "problem" simulated on it, empty for a
healthy disk) as JSON and exits; GET /describe serves the same document.

--fence-log FILE: the file into which a fake cluster tool appends its argument
lists, one invocation per line. A CS named by "rm-cs --ill ID" there is
reported with status "ill" from then on, as the real cluster would.

--heal-file FILE: while FILE exists, no latency is above 4 ms: the slow disk
and the slow CS recover (the failed CS stays failed), so that alerts on them
resolve; removing the file brings the old values back.

Stopping the SMART series of a disk midway, as when its exporter dies: the
disk keeps its latencies and SCSI counters, but every smart_* series of it
is gone from /metrics, so the service's SMART checker can no longer judge it.
  --smart-stop CSID/DEVICE (e.g. 1025/sda; may be repeated) with
  --smart-stop-after SECONDS (default 60): the disk's SMART series stop that
  many seconds after the start, for good.
  POST /control/smart-stop?disk=CSID/DEVICE stops them at once;
  POST /control/smart-resume?disk=CSID/DEVICE brings them back (and cancels
  a timed stop). Both answer 200 "ok", 404 for an unknown disk, 400 for a
  disk without SMART or a missing disk parameter.
While stopped, /describe shows the disk without SMART values, its expected
health without the SMART checker, "SMART series stopped" in its problem, and
the disk under "smart_stopped".

Python 3 standard library only.
"""

import argparse
import http.server
import json
import math
import os
import sys
import threading
import time
import urllib.parse
import uuid

UUID_NAMESPACE = uuid.UUID("6f1c3c1e-4d0a-4c4e-9a55-2b0d7c1e9e11")
CS_STATUSES = ("active", "ill", "failed")

# Default analyzer thresholds, as the shipped configuration sets them.
THRESHOLDS = {
    "hdd": (0.02, 0.1),
    "ssd": (0.002, 0.1),
    "cs": (0.03, 0.3),
    "scsi_weight": 4.0,
    "scsi_limit": 70.0,
    # SMART attribute id: (weight, limit)
    "smart": {5: (2, 70), 187: (1, 70), 188: (1, 20), 197: (1, 70), 198: (1, 70), 233: (1, 100)},
}


class Disk:
    """One disk of a CS. kind: hdd, ssd (ATA with a wear-out indicator),
    sas (SCSI SMART counters), nvme (wear levelling), plain (no SMART)."""

    def __init__(self, name, kind, read, write, reads=40.0, writes=25.0):
        self.name = name
        self.kind = kind
        self.read = read  # mean seconds per read
        self.write = write  # mean seconds per write
        self.reads = reads  # completed reads per second
        self.writes = writes
        self.scsi = {"timeout": 0.0, "medium_error": 0.0}  # failures by "err"
        self.scsi_growth = {}  # err -> failures per second (demo)
        self.smart_healthy = 1
        self.realloc = 0.0  # ATA 5, or SCSI grown defects for sas
        self.uncorrect = 0.0  # ATA 187
        self.timeouts = 0.0  # ATA 188
        self.pending = 0.0  # ATA 197
        self.pending_growth = 0.0  # per second (demo)
        self.offline = 0.0  # ATA 198
        self.scsi_read_unc = 0.0  # sas
        self.scsi_write_unc = 0.0
        self.scsi_verify_unc = 0.0
        self.wear = 100.0  # normalized wear-out indicator (ssd, nvme)
        self.jitter = 0.0  # relative latency swing (demo)
        self.phase = 0.0
        self.problem = ""  # what is simulated wrong with it, for people ("" = nothing)

    def has_smart(self):
        return self.kind != "plain"

    def is_ssd(self):
        return self.kind in ("ssd", "nvme")


class CS:
    def __init__(self, csid, node, status="active", op_time=0.01):
        self.id = csid
        self.node = node
        self.status = status
        self.op_time = op_time
        self.op_jitter = 0.0
        self.disks = []
        self.problem = ""  # what is simulated wrong with the CS as a whole


class Node:
    def __init__(self, index, name, seed):
        self.index = index
        self.name = name
        self.id = str(uuid.uuid5(UUID_NAMESPACE, f"{seed}/{name}"))
        self.next_sd = 0
        self.next_nvme = 0

    def device(self, kind):
        if kind == "nvme":
            name = f"nvme{self.next_nvme}n1"
            self.next_nvme += 1
            return name
        name = "sd" + chr(ord("a") + self.next_sd)
        self.next_sd += 1
        return name


class Cluster:
    def __init__(self, scenario, nodes, cses, fence_log=None, heal_file=None):
        self.scenario = scenario
        self.heal_file = heal_file
        self.nodes = nodes
        self.cses = cses
        self.fence_log = fence_log
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.cached = None  # ((fenced, healed, SMART stopped), exposition bytes) of steady
        self.smart_lock = threading.Lock()
        self.smart_timed = {}  # (csid, device) -> monotonic time at which its SMART stops
        self.smart_held = set()  # (csid, device) whose SMART was stopped by a request

    # -- time-dependent values ------------------------------------------------

    def elapsed(self):
        return 0.0 if self.scenario == "steady" else time.monotonic() - self.start

    @staticmethod
    def swing(base, rel, phase, t):
        return base * (1.0 + rel * math.sin(t / 20.0 + phase))

    def fenced(self):
        """CS ids that the fake cluster tool has marked ill."""
        if not self.fence_log:
            return set()
        try:
            with open(self.fence_log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            return set()
        ids = set()
        for line in lines:
            args = line.split()
            if "rm-cs" in args and "--ill" in args and args[-1].lstrip("-").isdigit():
                ids.add(int(args[-1]))
        return ids

    def healed(self):
        """True while the heal file exists."""
        return bool(self.heal_file) and os.path.exists(self.heal_file)

    # -- stopped SMART series -------------------------------------------------

    def find_disk(self, disk_id):
        """The (csid, device) key of "CSID/DEVICE", and the Disk or None."""
        csid, _, dev = disk_id.partition("/")
        if not csid.lstrip("-").isdigit() or not dev:
            return None, None
        key = (int(csid), dev)
        for cs in self.cses:
            if cs.id == key[0]:
                for d in cs.disks:
                    if d.name == dev:
                        return key, d
        return key, None

    def stop_smart_after(self, key, seconds):
        with self.smart_lock:
            self.smart_timed[key] = time.monotonic() + seconds

    def set_smart_stopped(self, key, stopped):
        with self.smart_lock:
            if stopped:
                self.smart_held.add(key)
            else:
                self.smart_held.discard(key)
                self.smart_timed.pop(key, None)

    def smart_stopped(self):
        """The (csid, device) keys whose SMART series are stopped now."""
        now = time.monotonic()
        with self.smart_lock:
            return self.smart_held | {k for k, at in self.smart_timed.items() if now >= at}

    def snapshot(self):
        """Current values of every CS and disk as plain dicts."""
        t = self.elapsed()
        ill = self.fenced()
        cap = (lambda v: min(v, 0.004)) if self.healed() else (lambda v: v)
        smart_off = self.smart_stopped()
        out = []
        for cs in self.cses:
            status = "ill" if cs.id in ill and cs.status == "active" else cs.status
            disks = []
            for d in cs.disks:
                stopped = (cs.id, d.name) in smart_off and d.has_smart()
                problem = d.problem
                if stopped:
                    problem = (problem + "; " if problem else "") + "SMART series stopped"
                disks.append({
                    "name": d.name,
                    "kind": d.kind,
                    "problem": problem,
                    "read": cap(self.swing(d.read, d.jitter, d.phase, t)),
                    "write": cap(self.swing(d.write, d.jitter, d.phase + 1.0, t)),
                    "reads": d.reads,
                    "writes": d.writes,
                    "scsi": {e: float(math.floor(v + d.scsi_growth.get(e, 0.0) * t))
                             for e, v in d.scsi.items()},
                    "smart": d.has_smart() and not stopped,
                    "smart_stopped": stopped,
                    "healthy": d.smart_healthy,
                    "realloc": d.realloc,
                    "uncorrect": d.uncorrect,
                    "timeouts": d.timeouts,
                    "pending": float(math.floor(d.pending + d.pending_growth * t)),
                    "offline": d.offline,
                    "scsi_read_unc": d.scsi_read_unc,
                    "scsi_write_unc": d.scsi_write_unc,
                    "scsi_verify_unc": d.scsi_verify_unc,
                    "wear": d.wear,
                })
            out.append({
                "cs": cs,
                "status": status,
                "op_time": (None if cs.op_time is None else
                            cap(self.swing(cs.op_time, cs.op_jitter, cs.id, t))),
                "disks": disks,
            })
        return out

    # -- exposition -----------------------------------------------------------

    def samples(self):
        """(family, type, help) -> list of (labels, value), in a stable order."""
        fams = {}

        def add(name, kind, help_text, labels, value):
            fams.setdefault((name, kind, help_text), []).append((labels, value))

        for snap in self.snapshot():
            cs = snap["cs"]
            node = cs.node
            csid = str(cs.id)
            if snap["op_time"] is not None:
                add("csd_io_op_time_seconds", "gauge", "Mean time per CS I/O operation.",
                    {"csid": csid}, snap["op_time"])
            for st in CS_STATUSES:
                add("master:mdsd_cs_status", "gauge", "CS status as the master MDS sees it.",
                    {"csid": csid, "status": st}, 1.0 if st == snap["status"] else 0.0)
            for d in snap["disks"]:
                dev = d["name"]
                add("cluster_csd_disk_info", "gauge", "Disks of every CS.",
                    {"csid": csid, "node": node.id, "instance": node.name, "device": dev}, 1.0)
                nd = {"node": node.id, "device": dev}
                add("instance_device:node_disk_read_time_seconds:rate5m", "gauge",
                    "Seconds spent reading per second.", nd, d["read"] * d["reads"])
                add("instance_device:node_disk_reads_completed:rate5m", "gauge",
                    "Reads completed per second.", nd, d["reads"])
                add("instance_device:node_disk_write_time_seconds:rate5m", "gauge",
                    "Seconds spent writing per second.", nd, d["write"] * d["writes"])
                add("instance_device:node_disk_writes_completed:rate5m", "gauge",
                    "Writes completed per second.", nd, d["writes"])
                for err, n in d["scsi"].items():
                    add("kernel_scsi_failures_total", "counter",
                        "SCSI failures reported by the kernel.", dict(nd, err=err), n)
                self.smart_samples(add, node, d)
        return fams

    @staticmethod
    def smart_samples(add, node, d):
        if not d["smart"]:
            return
        nd = {"node": node.id, "disk": "/dev/" + d["name"]}
        add("smart_device_smart_enabled", "gauge", "SMART enabled.", nd, 1.0)
        add("smart_device_smart_healthy", "gauge", "SMART overall health.", nd,
            float(d["healthy"]))
        kind = d["kind"]
        if kind in ("hdd", "ssd"):
            ata = [
                ("smart_reallocated_sector_ct", d["realloc"]),
                ("smart_reported_uncorrect", d["uncorrect"]),
                ("smart_command_timeout", d["timeouts"]),
                ("smart_current_pending_sector", d["pending"]),
                ("smart_offline_uncorrectable", d["offline"]),
            ]
            for name, raw in ata:
                add(name, "gauge", "ATA SMART attribute.", dict(nd, value="raw"), raw)
                # The normalized form of the same attribute must not reach the service.
                add(name, "gauge", "ATA SMART attribute.", dict(nd, value="normalized"), 200.0)
            if kind == "ssd":
                add("smart_media_wearout_indicator", "gauge", "SSD media wearout indicator.",
                    dict(nd, value="normalized"), d["wear"])
                add("smart_media_wearout_indicator", "gauge", "SSD media wearout indicator.",
                    dict(nd, value="raw"), 0.0)
        elif kind == "sas":
            for name, v in (("smart_scsi_read_errors_uncorrected", d["scsi_read_unc"]),
                            ("smart_scsi_write_errors_uncorrected", d["scsi_write_unc"]),
                            ("smart_scsi_verify_errors_uncorrected", d["scsi_verify_unc"]),
                            ("smart_scsi_reallocated_sector_ct", d["realloc"])):
                add(name, "gauge", "SCSI SMART counter.", nd, v)
        elif kind == "nvme":
            add("smart_nvme_intel_wear_leveling", "gauge", "NVMe wear levelling.",
                dict(nd, type="normalized"), d["wear"])
            add("smart_nvme_intel_wear_leveling", "gauge", "NVMe wear levelling.",
                dict(nd, type="raw"), 7340032.0)

    def exposition(self):
        lines = []
        for (name, kind, help_text), series in self.samples().items():
            lines.append(f"# HELP {name} {help_text}")
            lines.append(f"# TYPE {name} {kind}")
            for labels, value in series:
                body = ",".join(f'{k}="{escape(v)}"' for k, v in labels.items())
                lines.append(f"{name}{{{body}}} {format_value(value)}")
        return "\n".join(lines) + "\n"

    def exposition_bytes(self):
        """The exposition as UTF-8. The steady scenario's values change only
        with the fenced CSes and the heal file, so its text is built once per
        fenced set and healing."""
        if self.scenario != "steady":
            return self.exposition().encode("utf-8")
        key = (frozenset(self.fenced()), self.healed(), frozenset(self.smart_stopped()))
        with self.lock:
            if self.cached is None or self.cached[0] != key:
                self.cached = (key, self.exposition().encode("utf-8"))
            return self.cached[1]

    # -- description ----------------------------------------------------------

    def describe(self):
        nodes = [{"node_id": n.id, "node_name": n.name} for n in self.nodes]
        cses, rows, fences, alerts, smart_stopped = [], [], [], [], []
        for snap in self.snapshot():
            cs = snap["cs"]
            cses.append({
                "id": cs.id,
                "node_id": cs.node.id,
                "node_name": cs.node.name,
                "devices": [d["name"] for d in snap["disks"]],
                "status": snap["status"],
                "op_time": snap["op_time"],
            })
            healths, raised = expected_judgement(snap)
            if any(kind != "Failed CS" for kind, _ in raised):
                fences.append(cs.id)
            alerts += [{"type": kind, "CSID": cs.id, "Device": dev, "Node": cs.node.name}
                       for kind, dev in raised]
            for d in snap["disks"]:
                if d["smart_stopped"]:
                    smart_stopped.append(f"{cs.id}/{d['name']}")
                row = health_row(cs, snap, d)
                row["Health"] = healths[d["name"]]
                row["kind"] = d["kind"]
                row["problem"] = d["problem"] or cs.problem
                rows.append(row)
        return {
            "scenario": self.scenario,
            "static": self.scenario == "steady",
            "nodes": nodes,
            "cses": cses,
            "rows": rows,
            # CSes that get a "Slow CS" or "Slow Disk" alert with default thresholds.
            "slow_cses": fences,
            # Every alert the analyzer raises once, with default thresholds
            # (for the steady scenario; the demo's values move).
            "alerts": alerts,
            # Disks whose SMART series are stopped now, as "CSID/DEVICE".
            "smart_stopped": smart_stopped,
        }


def escape(v):
    return str(v).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def format_value(v):
    if v == math.floor(v) and abs(v) < 1e15:
        return str(int(v))
    return repr(float(v))


# -- what the service should report ------------------------------------------


def health_row(cs, snap, d):
    """The /v1/health row of one disk, by the metric accessors' rules."""
    smart = d["smart"]
    kind = d["kind"]
    ata = kind in ("hdd", "ssd")
    if not smart:
        s5 = s187 = s188 = s197 = s198 = s233 = selfcheck = None
    else:
        s5 = d["realloc"] if kind in ("hdd", "ssd", "sas") else None
        if ata:
            s187 = d["uncorrect"]
        elif kind == "sas":
            s187 = d["scsi_write_unc"] + d["scsi_read_unc"] + d["scsi_verify_unc"]
        else:
            s187 = None
        s188 = d["timeouts"] if ata else None
        s197 = d["pending"] if ata else None
        s198 = d["offline"] if ata else None
        s233 = d["wear"] if kind in ("ssd", "nvme") else None
        selfcheck = d["healthy"] > 0
    return {
        "CSID": cs.id,
        "Node": cs.node.name,
        "Device": d["name"],
        "CSStatus": snap["status"],
        "CSAVGLatency": snap["op_time"],
        "Health": None,
        "SCSIFailures": float(sum(d["scsi"].values())),
        "DiskReadAVGLatency": d["read"],
        "DiskWriteAVGLatency": d["write"],
        "SMART5": s5,
        "SMART187": s187,
        "SMART188": s188,
        "SMART197": s197,
        "SMART198": s198,
        "SMART233": s233,
        "SMARTSelfcheck": selfcheck,
    }


def latency_health(x, pair):
    ok, fatal = pair
    return x * (-1 / (fatal - ok)) + fatal / (fatal - ok)


def clamp(h):
    return min(1.0, max(0.0, h))


def smart_health(d):
    kind = d["kind"]
    values = {
        5: d["realloc"] if kind in ("hdd", "ssd", "sas") else 0.0,
        187: (d["uncorrect"] if kind in ("hdd", "ssd") else
              d["scsi_write_unc"] + d["scsi_read_unc"] + d["scsi_verify_unc"]
              if kind == "sas" else 0.0),
        188: d["timeouts"] if kind in ("hdd", "ssd") else 0.0,
        197: d["pending"] if kind in ("hdd", "ssd") else 0.0,
        198: d["offline"] if kind in ("hdd", "ssd") else 0.0,
        233: 100.0 - d["wear"] if kind in ("ssd", "nvme") else 0.0,
    }
    health, count = 1.0, 0
    for attr, (weight, limit) in THRESHOLDS["smart"].items():
        factor = 1 - min(limit, values[attr] * weight) / 100
        health *= factor
        if factor < 1:
            count += 1
    if count > 1:
        health *= 0.8 ** (count - 1)
    return health


def expected_judgement(snap):
    """Combined health per disk with the default thresholds, and the alerts
    the checkers raise for the CS as (type, device) pairs."""
    disks = snap["disks"]
    health = {d["name"]: 1.0 for d in disks}
    alerts = []
    if snap["status"] == "failed":
        alerts += [("Failed CS", d["name"]) for d in disks]
    if snap["op_time"] is not None:
        cs_h = latency_health(snap["op_time"], THRESHOLDS["cs"])
        if cs_h < 0:
            alerts += [("Slow CS", d["name"]) for d in disks]
        for d in disks:
            health[d["name"]] *= clamp(cs_h)
    for d in disks:
        n = sum(d["scsi"].values())
        health[d["name"]] *= clamp(
            1 - min(THRESHOLDS["scsi_limit"], n * THRESHOLDS["scsi_weight"]) / 100)
        pair = THRESHOLDS["ssd"] if d["kind"] in ("ssd", "nvme") else THRESHOLDS["hdd"]
        disk_h = latency_health(max(d["read"], d["write"]), pair)
        if disk_h < 0:
            alerts.append(("Slow Disk", d["name"]))
        health[d["name"]] *= clamp(disk_h)
        if d["smart"]:
            health[d["name"]] *= clamp(smart_health(d))
    return health, alerts


# -- scenarios ----------------------------------------------------------------


def node_names(count):
    return [f"storage-node-{i + 1:02d}" for i in range(count)]


# Disks of the four unwell CSes that steady_cluster adds after the others.
EXTRA_DISKS = 6


def steady_shape(args):
    """Disk counts of the regular CSes: nodes * cs-per-node CSes of 1..max-disks
    disks, or, with --disks, as many CSes as make that total with the extra
    ones (the last regular CS may get fewer disks)."""
    if args.disks is None:
        return [1 + ci % args.max_disks for ci in range(args.nodes * args.cs_per_node)]
    left, counts = args.disks - EXTRA_DISKS, []
    while left > 0:
        counts.append(min(left, 1 + len(counts) % args.max_disks))
        left -= counts[-1]
    return counts


def steady_cluster(args):
    kinds = ["hdd", "ssd", "sas", "nvme", "hdd", "plain"]
    shape = steady_shape(args)
    node_count = args.nodes if args.disks is None else max(1, -(-len(shape) // args.cs_per_node))
    nodes = [Node(i, name, args.seed) for i, name in enumerate(node_names(node_count))]
    cses = []
    csid = args.first_csid
    k = 0  # disk counter across the cluster
    for ci, count in enumerate(shape):
        node = nodes[ci // args.cs_per_node]
        # A sized cluster repeats its values every few CSes and disks, so that
        # they stay healthy however many there are.
        cs = CS(csid, node, op_time=0.004 + 0.001 * (ci if args.disks is None else ci % 16))
        for _ in range(count):
            vk = k if args.disks is None else k % 32
            kind = kinds[k % len(kinds)]
            ssd = kind in ("ssd", "nvme")
            d = Disk(node.device(kind), kind,
                     read=(0.0004 if ssd else 0.004) + 0.0001 * vk,
                     write=(0.0008 if ssd else 0.006) + 0.0001 * vk)
            # At most one ATA counter is raised per disk, to a value that
            # differs between neighbours, so misrouted samples show.
            attr = ("realloc", "uncorrect", "timeouts", "pending", "offline")[k % 5]
            setattr(d, attr, float(1 + k % 3))
            d.scsi_read_unc, d.scsi_write_unc, d.scsi_verify_unc = float(k % 2), 1.0, 0.0
            d.wear = 99.0 - vk
            d.scsi = {"timeout": float(k % 4 == 1), "medium_error": 0.0}
            cs.disks.append(d)
            k += 1
        cses.append(cs)
        csid += 1
    # One deliberately slow HDD on the last CS with an HDD: raises "Slow Disk".
    for cs in reversed(cses):
        hdds = [d for d in cs.disks if d.kind == "hdd"]
        if hdds:
            hdds[-1].read, hdds[-1].write = 0.15, 0.12
            hdds[-1].problem = "slow HDD"
            break
    # Four more CSes, each showing one way of being unwell, after the others
    # and on the nodes in turn.
    extra = [
        ("active", 0.35),   # slow CS: a "Slow CS" alert per disk, health 0
        ("failed", None),   # failed CS: a "Failed CS" alert per disk, no I/O time
        ("active", 0.006),  # a SMART-degraded HDD (three attributes: the 0.8 rule)
        ("active", 0.007),  # a disk the kernel reports SCSI failures for
    ]
    for i, (status, op_time) in enumerate(extra):
        node = nodes[i % len(nodes)]
        cs = CS(csid, node, status=status, op_time=op_time)
        d = Disk(node.device("hdd"), "hdd", read=0.008, write=0.01)
        cs.problem = ("slow CS", "failed CS", "SMART degraded", "kernel SCSI failures")[i]
        if i == 0:
            cs.disks = [d, Disk(node.device("hdd"), "hdd", read=0.009, write=0.011)]
        elif i == 1:
            cs.disks = [d, Disk(node.device("hdd"), "hdd", read=0.007, write=0.009)]
        elif i == 2:
            d.smart_healthy = 0
            d.realloc, d.pending, d.offline = 10.0, 5.0, 4.0
            cs.disks = [d]
        else:
            d.scsi = {"timeout": 7.0, "medium_error": 3.0}
            cs.disks = [d]
        cses.append(cs)
        csid += 1
    return Cluster("steady", nodes, cses, args.fence_log, args.heal_file)


def demo_cluster(args):
    nodes = [Node(i, name, args.seed) for i, name in enumerate(node_names(3))]
    a, b, c = nodes
    first = args.first_csid

    def hdd(node, read=0.006, write=0.009):
        d = Disk(node.device("hdd"), "hdd", read, write)
        d.jitter, d.phase = 0.15, node.next_sd
        return d

    cses = []
    cs = CS(first, a, op_time=0.012)  # a slow HDD beside a healthy one
    healthy = hdd(a)
    slow = hdd(a, read=0.11, write=0.13)
    slow.jitter = 0.25
    slow.problem = "slow HDD"
    cs.disks = [healthy, slow]
    cses.append(cs)

    cs = CS(first + 1, a, op_time=0.25)  # a busy CS on NVMe, slow at its peaks
    cs.op_jitter = 0.3
    cs.problem = "busy CS, slow at its peaks"
    nv = Disk(a.device("nvme"), "nvme", 0.0003, 0.0006)
    nv.wear, nv.jitter = 96.0, 0.2
    cs.disks = [nv]
    cses.append(cs)

    cs = CS(first + 2, b, op_time=0.008)  # a worn SATA SSD and a healthy HDD
    ssd = Disk(b.device("ssd"), "ssd", 0.0009, 0.0016)
    ssd.wear, ssd.jitter = 88.0, 0.2
    ssd.problem = "worn SSD"
    cs.disks = [ssd, hdd(b)]
    cses.append(cs)

    cs = CS(first + 3, b, op_time=0.015)  # SMART degraded, getting worse
    bad = hdd(b, read=0.012, write=0.016)
    bad.smart_healthy = 0
    bad.realloc, bad.uncorrect, bad.pending = 24.0, 3.0, 6.0
    bad.pending_growth = 1 / 15
    bad.problem = "SMART failing, pending sectors growing"
    cs.disks = [bad]
    cses.append(cs)

    cs = CS(first + 4, c, op_time=0.011)  # a SAS disk the kernel keeps failing on
    sas = Disk(c.device("sas"), "sas", 0.007, 0.01)
    sas.jitter = 0.1
    sas.scsi = {"timeout": 3.0, "medium_error": 1.0}
    sas.scsi_growth = {"timeout": 1 / 12, "medium_error": 1 / 40}
    sas.scsi_read_unc, sas.scsi_write_unc = 2.0, 1.0
    sas.problem = "kernel SCSI failures growing"
    cs.disks = [sas, hdd(c)]
    cses.append(cs)

    cs = CS(first + 5, c, status="failed", op_time=None)  # failed CS: no I/O
    cs.problem = "failed CS"
    cs.disks = [hdd(c), hdd(c)]
    cses.append(cs)
    return Cluster("demo", nodes, cses, args.fence_log, args.heal_file)


# -- server -------------------------------------------------------------------


class Handler(http.server.BaseHTTPRequestHandler):
    cluster = None
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # noqa: N802 (http.server's naming)
        path = self.path.split("?", 1)[0]
        if path == "/metrics":
            self.reply(200, "text/plain; version=0.0.4; charset=utf-8",
                       self.cluster.exposition_bytes())
        elif path == "/describe":
            self.reply(200, "application/json", json.dumps(self.cluster.describe()) + "\n")
        elif path == "/":
            self.reply(200, "text/html",
                       '<a href="/metrics">metrics</a> <a href="/describe">describe</a>\n')
        else:
            self.reply(404, "text/plain", "404 page not found\n")

    def do_POST(self):  # noqa: N802 (http.server's naming)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path, _, query = self.path.partition("?")
        actions = {"/control/smart-stop": True, "/control/smart-resume": False}
        if path not in actions:
            self.reply(404, "text/plain", "404 page not found\n")
            return
        disk_id = urllib.parse.parse_qs(query).get("disk", [""])[0]
        key, disk = self.cluster.find_disk(disk_id)
        if key is None:
            self.reply(400, "text/plain", "want disk=CSID/DEVICE\n")
        elif disk is None:
            self.reply(404, "text/plain", f"no disk {disk_id}\n")
        elif not disk.has_smart():
            self.reply(400, "text/plain", f"disk {disk_id} has no SMART series\n")
        else:
            self.cluster.set_smart_stopped(key, actions[path])
            self.reply(200, "text/plain", "ok\n")

    def reply(self, code, ctype, body):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):  # quiet: Prometheus scrapes every few seconds
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", default="127.0.0.1:9100", help="host:port (port 0: any free)")
    p.add_argument("--scenario", choices=("steady", "demo"), default="steady")
    p.add_argument("--nodes", type=int, default=3, help="nodes (steady)")
    p.add_argument("--cs-per-node", type=int, default=2, help="CSes per node (steady)")
    p.add_argument("--max-disks", type=int, default=3, help="CSes get 1..N disks (steady)")
    p.add_argument("--disks", type=int,
                   help="steady: this many disks in all, on as many CSes and nodes as it "
                        "takes (--cs-per-node per node, 1..--max-disks disks each); the values "
                        "repeat every few disks and stay healthy (replaces --nodes)")
    p.add_argument("--first-csid", type=int, default=1025)
    p.add_argument("--seed", default="e2e", help="seed of the node UUIDs")
    p.add_argument("--fence-log", help="argument log of the fake cluster tool")
    p.add_argument("--heal-file", help="while this file exists, no latency is above 4 ms")
    p.add_argument("--smart-stop", action="append", default=[], metavar="CSID/DEVICE",
                   help="stop this disk's SMART series --smart-stop-after seconds after the start")
    p.add_argument("--smart-stop-after", type=float, default=60.0, metavar="SECONDS")
    p.add_argument("--port-file", help="write the bound port here once listening")
    p.add_argument("--describe", action="store_true", help="print the cluster as JSON and exit")
    args = p.parse_args()
    if min(args.nodes, args.cs_per_node, args.max_disks) < 1:
        p.error("--nodes, --cs-per-node and --max-disks must be at least 1")
    if args.disks is not None and (args.scenario != "steady" or args.disks <= EXTRA_DISKS):
        p.error(f"--disks needs the steady scenario and more than {EXTRA_DISKS} disks")

    cluster = demo_cluster(args) if args.scenario == "demo" else steady_cluster(args)
    for disk_id in args.smart_stop:
        key, disk = cluster.find_disk(disk_id)
        if disk is None:
            p.error(f"--smart-stop {disk_id}: no such disk (want CSID/DEVICE of the cluster)")
        if not disk.has_smart():
            p.error(f"--smart-stop {disk_id}: the disk has no SMART series")
        cluster.stop_smart_after(key, args.smart_stop_after)
    if args.describe:
        json.dump(cluster.describe(), sys.stdout, indent=1)
        sys.stdout.write("\n")
        return

    host, _, port = args.listen.rpartition(":")
    Handler.cluster = cluster
    server = http.server.ThreadingHTTPServer((host or "127.0.0.1", int(port)), Handler)
    server.daemon_threads = True
    bound = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{bound}\n")
        os.replace(tmp, args.port_file)
    print(f"sim_cluster: {args.scenario} cluster on http://{host}:{bound}/metrics",
          file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
