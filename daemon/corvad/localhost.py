"""This machine as a host object, read-only.

Topology and figures come from /sys/devices/system/node, /proc/meminfo,
/proc/stat, /proc/zoneinfo and /sys/kernel/mm/ksm; nothing is ever written.
Bindings, THP and KSM settings are only recorded, as on the model. There are
no VEs: this stand-in cannot see any on a plain machine.
"""
import contextlib
import os
import re
import time

from corvad.model import HostModel
from corvad.util.limits import PAGE_SIZE
from corvad.util.misc import parse_range_list

NODE_DIR = "/sys/devices/system/node"
KSM_DIR = "/sys/kernel/mm/ksm"
STAT_NAMES = ("cpuuser", "cpunice", "cpusystem", "cpuidle", "cpuiowait", "cpuirq",
              "cpusoftirq", "cpusteal")  # /proc/stat columns; guest time is inside user


def read(path):
    with open(path) as f:
        return f.read()


def meminfo(text, prefix=""):
    """Fields of a meminfo text, in bytes."""
    fields = {}
    for line in text.splitlines():
        m = re.match(prefix + r"(\w+(?:\(\w+\))?):\s+(\d+)( kB)?$", line)
        if m:
            fields[m.group(1)] = int(m.group(2)) * (1024 if m.group(3) else 1)
    return fields


def proc_stat():
    counters = {}
    for line in read("/proc/stat").splitlines():
        m = re.match(r"cpu(\d+) (.*)", line)
        if m:
            values = [int(v) for v in m.group(2).split()]
            counters[int(m.group(1))] = dict(zip(STAT_NAMES, values))
    return counters


def node_ids():
    try:
        names = os.listdir(NODE_DIR)
    except OSError:
        return []
    return sorted(int(m.group(1)) for m in map(re.compile(r"node(\d+)$").match, names) if m)


def zone_high():
    # One figure serves every node: the largest per-node sum of the zones' high
    # watermarks, in bytes.
    highs, node = {}, None
    for line in read("/proc/zoneinfo").splitlines():
        m = re.match(r"Node (\d+), zone", line)
        if m:
            node = int(m.group(1))
        m = re.match(r"\s+high\s+(\d+)$", line)
        if m and node is not None:
            highs[node] = highs.get(node, 0) + int(m.group(1)) * PAGE_SIZE
    return max(highs.values(), default=0)


def ksm_figure(name):
    try:
        return int(read(os.path.join(KSM_DIR, name)))
    except (OSError, ValueError):
        return -1  # negative: not valid


class LocalHost(HostModel):
    def __init__(self, install=True):
        ids = node_ids()
        if ids:
            nodes = {n: dict(cpus=parse_range_list(read("%s/node%d/cpulist" % (NODE_DIR, n))),
                             memtotal=self._node_meminfo(n)["MemTotal"]) for n in ids}
        else:  # no NUMA in sysfs: one node with everything
            nodes = {0: dict(cpus=sorted(proc_stat()), memtotal=meminfo(read("/proc/meminfo"))["MemTotal"])}
        self._single_node = not ids
        super().__init__(nodes, zone_high=zone_high(), install=install)

    def _node_meminfo(self, n):
        return meminfo(read("%s/node%d/meminfo" % (NODE_DIR, n)), prefix=r"Node \d+ ")

    def time(self):
        return time.time()

    def advance(self, seconds):
        if seconds > 0:
            time.sleep(seconds)

    def patch_time(self):
        return contextlib.nullcontext()

    def patch_sysfs(self):
        return contextlib.nullcontext()  # the real files are there

    def _node_memory(self, n):
        if self._single_node:
            info = meminfo(read("/proc/meminfo"))
            total, free, avail = info["MemTotal"], info["MemFree"], info["MemAvailable"]
        else:
            info = self._node_meminfo(n)
            total, free = info["MemTotal"], info["MemFree"]
            # Nodes report no MemAvailable; count the page cache as reclaimable.
            avail = min(free + info.get("FilePages", 0), total)
        return {"memtotal": total, "memusage": total - free, "memfree": free, "memavailable": avail}

    def _cpu_figures(self):
        return {c: self._pinned(("cpu", c), times) for c, times in proc_stat().items()}

    def _host_figures(self):
        info = meminfo(read("/proc/meminfo"))
        return self._pinned("stats", {
            "memtotal": info["MemTotal"], "memfree": info["MemFree"],
            "memavail": info.get("MemAvailable", -1),
            "ksm_pages_to_scan": ksm_figure("pages_to_scan"),
            "ksm_pg_sharing": ksm_figure("pages_sharing")})

    def _cpu_demand(self, n):
        return None  # unknown without sampling
