"""A lean host for the benchmark, so that what is timed is the policies' own work.

It answers the calls the policies make on the host and on host VEs with the shapes the
scriptable host (corvad.model) gives, but every method the policies call is a C-level callable:

- calls whose answer is ignored (logger methods, `log_debug`, `update_stats`, `thptune`,
  `numa_enforce_settings`, `reset_numa_settings`, the daemon base classes' VE hooks) are
  `itertools.chain`, which takes any positional arguments and does nothing until iterated;
- calls that answer a figure are the bound `__next__` of an `itertools.repeat`;
- `set_node_list` and `set_cpus_by_nodes` are the bound `append` of a list on the VE, so the
  pins can be compared afterwards; `get_cpus_nodes` makes a new set of all nodes;
- `time.time` reads a model clock that moves only in `LeanHost.advance`.

A calibration run can have them count their calls instead (count_c_calls), to tell what they
cost the policies.

Statistics are plain `__slots__` records that `advance` refreshes in place, between policy
calls. The host model is deliberately simple: each VE's CPU use per node jitters from step to
step and a few big VEs change how much memory they use, so uneven nodes stay uneven and the
passes keep finding work; memory does not follow a VE's placement.
"""
import builtins
import collections
import contextlib
import functools
import io
import itertools
import os
import random
import re
import time

from corvad import host as host_module
from corvad.ldmgr import policy as policy_module
from corvad.util.misc import format_range_list
from corvad.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE, VE_TYPE_VM

MiB = 1 << 20
GiB = 1 << 30
HZ = os.sysconf("SC_CLK_TCK")

COUNTS = None  # while set (count_c_calls), the callables below count their calls by kind


def c_level(kind, fn):
    """`fn`, or while calls are counted, a wrapper that counts its calls under `kind`."""
    if COUNTS is None:
        return fn

    def counted(*args):
        COUNTS[kind] += 1
        return fn(*args)
    return counted


def ignore():
    """A callable that takes any positional arguments and does nothing with them."""
    return c_level("ignore", itertools.chain)


def answer(value):
    """A callable without arguments that returns `value`."""
    return c_level("answer", itertools.repeat(value).__next__)


def recorder(calls):
    """A callable of one argument that appends it to the list `calls`."""
    return c_level("record", calls.append)


def new_set(items):
    """A callable without arguments that returns a new set of `items`."""
    return c_level("new set", functools.partial(set, tuple(items)))


class Logger:
    __slots__ = ("debug", "warning", "warn", "error")


LOGGER = Logger()


def install_daemon_stubs():
    """The lean logger for every policy, and base-class VE hooks that cost nothing. For the
    benchmark process only."""
    for method in Logger.__slots__:
        setattr(LOGGER, method, ignore())
    policy_module.get_logger = lambda policy: LOGGER
    for hook in ("ve_activated", "ve_config_updated", "ve_deactivated"):
        setattr(policy_module.Policy, hook, ignore())


def count_c_calls():
    """From now on the lean host's callables, those made from now on and the stubs, count
    their calls in COUNTS."""
    global COUNTS
    COUNTS = collections.Counter()
    install_daemon_stubs()


class CpuTimes:
    __slots__ = ("cpuuser", "cpusystem")

    def __init__(self):
        self.cpuuser = self.cpusystem = 0


class MemStat:
    __slots__ = ("memtotal", "memusage", "memfree")


class VEMem:
    __slots__ = ("memtotal",)

    def __init__(self, memtotal):
        self.memtotal = memtotal


class HostStats:
    __slots__ = ("memtotal", "memfree", "memavail", "ksm_pages_to_scan", "ksm_pg_sharing")


class NumaStats:
    __slots__ = ("memstats", "cpustats")

    def __init__(self, memstats, cpustats):
        self.memstats = memstats
        self.cpustats = cpustats


class HostNuma:
    __slots__ = ("nodes_ids", "cpu_list", "zoneinfo", "stats", "update_stats")


class VENuma:
    __slots__ = ("stats", "update_stats")


class VEConfig:
    __slots__ = ("limit", "guarantee")


class VE:
    """A host VE: hashable, equal only to itself. `mem` (node -> bytes) and `cpu` (node ->
    CPUs busy) are its model figures; `node_lists` and `cpu_pins` collect the arguments of
    set_node_list and set_cpus_by_nodes."""

    __slots__ = ("name", "VE_TYPE", "config", "effective_limit", "mem_min", "nr_cpus", "numa",
                 "get_rss", "numa_configured", "numa_enforce_settings", "reset_numa_settings",
                 "set_node_list", "set_cpus_by_nodes", "get_cpus_nodes", "log_debug",
                 "mem", "cpu", "node_lists", "cpu_pins")

    def __repr__(self):
        return "<VE %s>" % self.name

    def set_rss(self, rss):
        self.get_rss = answer(rss)

    def set_configured(self, configured):
        self.numa_configured = answer(bool(configured))


class LeanHost:
    """nr_nodes nodes of `cpus` CPUs and `memtotal` bytes each; `used` is the host's own
    memory per node. Installs itself as the daemon's host object."""

    def __init__(self, nr_nodes, cpus=8, memtotal=64 * GiB, used=GiB, zone_high=16 * MiB,
                 seed=1):
        self.rng = random.Random(seed)
        ids = list(range(nr_nodes))
        self.memtotal = memtotal
        self.used = {n: used for n in ids}  # the host's own memory per node
        self.ves = []
        self.big = []    # VEs whose memory use changes, `churn` of them per step
        self.churn = 0
        self.clock = 1000.0

        numa = self.numa = HostNuma()
        numa.nodes_ids = ids
        numa.cpu_list = {n: list(range(cpus * n, cpus * (n + 1))) for n in ids}
        numa.zoneinfo = {"high": zone_high}
        numa.stats = NumaStats({n: MemStat() for n in ids},
                               {n: {c: CpuTimes() for c in numa.cpu_list[n]} for n in ids})
        numa.update_stats = ignore()
        self.stats = HostStats()
        self.stats.ksm_pages_to_scan, self.stats.ksm_pg_sharing = 100, 0
        self.update_stats, self.log_debug, self.thptune = ignore(), ignore(), ignore()
        self.get_cpu_count = answer(cpus * nr_nodes)
        # The density policy's view: node figures and per-CPU counters as dicts, refreshed in place.
        self.node_figures = {n: {} for n in ids}
        self.cpu_figures = {c: {"cpuuser": 0, "cpusystem": 0, "cpuidle": 0}
                            for n in ids for c in numa.cpu_list[n]}
        self.get_numa_stats = answer(self.node_figures)
        self.get_cpu_stats = answer(self.cpu_figures)
        self.refresh_memory()
        self.set_clock(self.clock)
        host_module.set_host(self)

    # ---- VEs

    def add_ve(self, name, limit, mem=None, cpu=None, guarantee=0, mem_min=None, nr_cpus=1,
               ve_type=VE_TYPE_CT, configured=False, rss=None):
        numa = self.numa
        ve = VE()
        ve.name, ve.VE_TYPE, ve.nr_cpus = name, ve_type, nr_cpus
        ve.config = VEConfig()
        ve.config.limit, ve.config.guarantee = limit, guarantee
        ve.effective_limit = limit
        ve.mem_min = guarantee if mem_min is None else mem_min
        ve.mem = dict(mem or {})
        ve.cpu = dict(cpu or {})
        ve.numa = VENuma()
        ve.numa.stats = NumaStats(
            {n: VEMem(ve.mem.get(n, 0)) for n in numa.nodes_ids},
            {n: {c: CpuTimes() for c in numa.cpu_list[n]} for n in numa.nodes_ids})
        ve.numa.update_stats = ignore()
        ve.set_rss(sum(ve.mem.values()) if rss is None else rss)
        ve.set_configured(configured)
        ve.numa_enforce_settings, ve.reset_numa_settings = ignore(), ignore()
        ve.log_debug = ignore()
        ve.node_lists, ve.cpu_pins = [], []
        ve.set_node_list = recorder(ve.node_lists)
        ve.set_cpus_by_nodes = recorder(ve.cpu_pins)
        ve.get_cpus_nodes = new_set(self.numa.nodes_ids)
        self.ves.append(ve)
        return ve

    # ---- figures

    def set_clock(self, t):
        self.clock = t
        time.time = answer(float(t))

    def advance(self, seconds):
        """CPU counters grow by `seconds` of each VE's CPU use (jittered), `churn` of the big
        VEs take up a new amount of memory (a fifth to all of their limit), the memory
        figures are refreshed and the clock moves."""
        numa, rng = self.numa, self.rng
        for ve in rng.sample(self.big, min(self.churn, len(self.big))):
            scale = ve.effective_limit * rng.uniform(0.2, 1.0) / max(sum(ve.mem.values()), 1)
            ve.mem = {n: int(used * scale) for n, used in ve.mem.items()}
            for n, mem in ve.numa.stats.memstats.items():
                mem.memtotal = ve.mem.get(n, 0)
            ve.set_rss(sum(ve.mem.values()))
        demand = dict.fromkeys(numa.nodes_ids, 0.0)
        for ve in self.ves:
            for n, use in ve.cpu.items():
                use *= rng.uniform(0.8, 1.2)
                demand[n] += use
                # The VE's ticks on the node, spread over its CPUs as evenly as whole ticks go.
                cpus = ve.numa.stats.cpustats[n]
                each, rest = divmod(int(use * seconds * HZ), len(cpus))
                for i, t in enumerate(cpus.values()):
                    ticks = each + (i < rest)
                    t.cpuuser += ticks * 9 // 10
                    t.cpusystem += ticks - ticks * 9 // 10
        for n in numa.nodes_ids:
            cpus = numa.stats.cpustats[n]
            share = min(demand[n] / len(cpus), 1.0)
            self.add_cpu_time(n, int(share * seconds * HZ), int((1 - share) * seconds * HZ))
        self.refresh_memory()
        self.set_clock(self.clock + seconds)

    def add_cpu_time(self, n, busy, idle):
        """Every CPU of node n gains `busy` busy ticks and `idle` idle ticks."""
        for c, t in self.numa.stats.cpustats[n].items():
            t.cpuuser += busy * 9 // 10
            t.cpusystem += busy - busy * 9 // 10
            figures = self.cpu_figures[c]
            figures["cpuuser"], figures["cpusystem"] = t.cpuuser, t.cpusystem
            figures["cpuidle"] += idle

    def refresh_memory(self, in_use=None):
        """Node and host memory figures; `in_use` (node -> bytes) defaults to the VEs' memory."""
        if in_use is None:
            in_use = dict.fromkeys(self.numa.nodes_ids, 0)
            for ve in self.ves:
                for n, used in ve.mem.items():
                    in_use[n] += used
        total = free = 0
        for n, mem in self.numa.stats.memstats.items():
            usage = min(self.used[n] + in_use[n], self.memtotal)
            mem.memtotal, mem.memusage, mem.memfree = self.memtotal, usage, self.memtotal - usage
            self.node_figures[n].update(memtotal=self.memtotal, memavailable=mem.memfree,
                                        memfree=mem.memfree)
            total += self.memtotal
            free += mem.memfree
        stats = self.stats
        stats.memtotal, stats.memfree, stats.memavail = total, free, free


CPULIST = re.compile(r"/sys/devices/system/node/node(0|[1-9][0-9]*)/cpulist")


@contextlib.contextmanager
def serve_cpulists(host):
    """Serve the nodes' sysfs CPU lists through builtins.open; other paths open as usual."""
    real_open = builtins.open

    def sysfs_open(file, *args, **kwargs):
        match = CPULIST.fullmatch(file) if isinstance(file, str) else None
        if match is None:
            return real_open(file, *args, **kwargs)
        return io.StringIO(format_range_list(host.numa.cpu_list[int(match.group(1))]) + "\n")

    builtins.open = sysfs_open
    try:
        yield
    finally:
        builtins.open = real_open


def numa_ves(host, count, rng, prefix="ct", start=0):
    """`count` VEs for the balancing policy, homed unevenly (node 0 three times, node 1 twice
    as often as the others). Most are small; two per node are big enough (a tenth to a
    quarter of a node, up to a few CPUs) that moving one changes the balance, and those start
    on the first half of the nodes. Their limits sum
    to about 0.85 of the host's memory, so the first nodes are over-committed. Some are service
    VEs, have NUMA settings of their own, or fit on no node."""
    nodes = host.numa.nodes_ids
    weights = [3 if n == 0 else 2 if n == 1 else 1 for n in nodes]
    big_every = max(count // (2 * len(nodes)), 1)
    small = count - count // big_every
    small_limit = 0.5 * host.memtotal * len(nodes) / small
    small_cpu = 0.25 * host.get_cpu_count() / small
    ves = []
    for i in range(start, start + count):
        home = rng.choices(nodes, weights)[0]
        if i % big_every == 0:
            home = rng.choice(nodes[:max(len(nodes) // 2, 1)])
            limit = int(host.memtotal * rng.uniform(0.1, 0.25))
            used = int(limit * rng.uniform(0.5, 1.0))
            nr_cpus, cpu = 4, rng.uniform(0.5, 2.5)
        else:
            limit = int(small_limit * rng.uniform(0.4, 1.6))
            used = limit if rng.random() < 0.05 else int(limit * rng.uniform(0.1, 0.6))
            nr_cpus = rng.choice((1, 1, 2, 2, 4))
            cpu = nr_cpus * small_cpu * rng.uniform(0.2, 1.8) / 2
        limit = limit // MiB * MiB
        mem, cpu = {home: used}, {home: cpu}
        if rng.random() < 0.2 and len(nodes) > 1:
            # Part of the VE runs elsewhere: a little (a fast pin) or a lot.
            other = rng.choice([n for n in nodes if n != home])
            away = min(rng.choice((8 * MiB, 16 * MiB, used // 3)), used)
            mem = {home: used - away, other: away}
            cpu[other] = cpu[home] / 4
        figures = dict(limit=limit, mem=mem, cpu=cpu, nr_cpus=nr_cpus,
                       guarantee=int(limit * rng.choice((0, 0, 0.25, 0.5))),
                       ve_type=rng.choice((VE_TYPE_CT, VE_TYPE_VM)))
        if i % 50 == 7:
            figures["ve_type"] = VE_TYPE_SERVICE
        elif i % 40 == 3:
            figures["configured"] = True
        elif i % 97 == 11:
            figures["limit"] = 2 * host.memtotal
        ves.append(host.add_ve("%s%d" % (prefix, i), **figures))
        if i % big_every == 0:
            host.big.append(ves[-1])
    return ves
