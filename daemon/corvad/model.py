"""A scriptable host: NUMA nodes, CPUs, memory and VEs, driven by a model clock.

    h = HostModel(nodes={0: dict(cpus="0-3", memtotal=8 * GiB),
                         1: dict(cpus=[4, 5, 6, 7], memtotal=8 * GiB, cpu=0.5)})
    ct = h.add_ve("ct101", limit=2 * GiB, guarantee=GiB, nr_cpus=2,
                  mem={0: GiB}, cpu={0: 1.5})
    with h.patch():          # time.time() reads the model clock; sysfs CPU lists
        policy = SomePolicy()
        h.advance(10)        # CPU counters grow with the CPU use over 10 s
        ...

The model installs itself as the daemon's host object (corvad.host.Host()).
It answers the calls that policies make on the host object and on host VE
objects, and records every action (bindings, settings, THP tuning, sysfs reads)
in `actions`. It never touches the kernel.

Scripting: change model figures directly (`ve.cpu[0] = 3.0`, `ve.rss = -1`,
`ve.effective_limit = None`, `h.numa.zoneinfo["high"] = 0`); pin figures that
the host reports, None and negative values included, with `fix_stats`,
`fix_node` and `fix_cpu` (on a VE: `fix_node`, `fix_cpu`); make a call raise
with `fail(method, exc)` on the host, `h.numa`, a VE or `ve.numa`.
"""
import builtins
import collections
import contextlib
import errno
import io
import logging
import os
import re
from unittest import mock

from corvad import host as host_module
from corvad.util.misc import format_range_list, parse_range_list
from corvad.ve_type import VE_TYPE_CT, VE_TYPE_NAMES, VE_TYPE_VM

MiB = 1 << 20
GiB = 1 << 30
HZ = os.sysconf("SC_CLK_TCK")  # counters are in clock ticks, as the kernel reports them
USER_SHARE = 0.9               # share of busy time counted as user time

Action = collections.namedtuple("Action", "call target arg")

NODE_FIGURES = ("memtotal", "memusage", "memfree", "memavailable")
CPU_FIGURES = ("cpuuser", "cpusystem", "cpuidle")


class Record:
    """Named figures, refreshed in place."""

    FIELDS = ()

    def __init__(self):
        for name in self.FIELDS:
            setattr(self, name, 0)

    def refresh(self, figures):
        for name in self.FIELDS:
            if name in figures:
                setattr(self, name, figures[name])

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__,
                           ", ".join("%s=%r" % (n, getattr(self, n)) for n in self.FIELDS))


class MemStat(Record):
    FIELDS = ("memtotal", "memusage", "memfree")


class VEMemStat(Record):
    FIELDS = ("memtotal",)  # the VE's memory on the node


class HostCpuTimes(Record):
    FIELDS = CPU_FIGURES


class VECpuTimes(Record):
    FIELDS = ("cpuuser", "cpusystem")


class HostStats(Record):
    FIELDS = ("memtotal", "memfree", "memavail", "ksm_pages_to_scan", "ksm_pg_sharing")


class NumaStats:
    """Per-node memory records and per-CPU time records, node id -> ..."""

    def __init__(self, memstats, cpustats):
        self.memstats = memstats
        self.cpustats = cpustats

    def __str__(self):
        parts = []
        for n, mem in self.memstats.items():
            try:
                busy = sum(t.cpuuser + t.cpusystem for t in self.cpustats[n].values())
            except (TypeError, KeyError):
                busy = "?"
            parts.append("node%s %r busy_ticks=%s" % (n, mem, busy))
        return "; ".join(parts)


class Scriptable:
    """Failure injection and pinned figures for the model's objects."""

    def __init__(self):
        self._fixed = {}
        self._failing = set()

    def fail(self, method, exc):
        """Make every call of `method` raise `exc` (a class or an instance) until heal()."""
        getattr(self, method)

        def failing(*args, **kwargs):
            raise exc.with_traceback(None) if isinstance(exc, BaseException) else exc()
        self.__dict__[method] = failing
        self._failing.add(method)

    def heal(self, method=None):
        """Undo fail() for `method`, or for every method."""
        for name in [method] if method else list(self._failing):
            self.__dict__.pop(name, None)
            self._failing.discard(name)

    def unfix(self):
        """Forget every pinned figure; the model's own figures show again."""
        self._fixed.clear()

    def _fix(self, key, allowed, figures):
        unknown = set(figures) - set(allowed)
        if unknown:
            raise TypeError("unknown figures %s; known: %s" % (sorted(unknown), ", ".join(allowed)))
        self._fixed.setdefault(key, {}).update(figures)

    def _pinned(self, key, figures):
        fixed = self._fixed.get(key)
        if fixed:
            figures.update(fixed)
        return figures


class HostNuma(Scriptable):
    """The host's NUMA part: node ids, CPU lists, zone figures, per-node statistics."""

    def __init__(self, model, nodes_ids, cpu_list, zone_high):
        super().__init__()
        self._model = model
        self.nodes_ids = nodes_ids
        self.cpu_list = cpu_list
        self.zoneinfo = {"high": zone_high}
        self.stats = NumaStats({n: MemStat() for n in nodes_ids},
                               {n: {c: HostCpuTimes() for c in cpu_list[n]} for n in nodes_ids})

    def update_stats(self):
        """Refresh the per-node records in place; the record objects never change."""
        cpus = self._model._cpu_figures()
        for n in self.nodes_ids:
            self.stats.memstats[n].refresh(self._model._mem_figures(n))
            for c, times in self.stats.cpustats[n].items():
                times.refresh(cpus.get(c, {}))


class Node:
    """Model figures of one NUMA node."""

    def __init__(self, cpus, memtotal, used=None, cache=0, cpu=0.0):
        self.cpus = parse_range_list(cpus) if isinstance(cpus, str) else list(cpus)
        self.memtotal = memtotal
        # The host's own use; a node with memory always has some in use.
        self.used = min(256 * MiB, memtotal // 8) if used is None else used
        self.cache = cache   # reclaimable: free + cache is available
        self.cpu = cpu       # CPUs kept busy by the host itself


class HostModel(Scriptable):
    """The scriptable host object.

    nodes: node id -> dict(cpus=list or "0-3" text, memtotal=bytes,
           used=bytes the host itself uses, cache=reclaimable bytes,
           cpu=CPUs the host itself keeps busy).
    zone_high: what numa.zoneinfo["high"] holds, bytes.
    migrate_rate: bytes per second of a VE's memory that moves to the nodes
           its node list allows.
    keep_actions: how many recent actions `actions` keeps.
    install: make this the daemon's one host object at once.
    """

    def __init__(self, nodes, zone_high=16 * MiB, ksm_pages_to_scan=100, ksm_pg_sharing=0,
                 clock=1000.0, migrate_rate=64 * MiB, keep_actions=256, install=True):
        super().__init__()
        self.nodes = {n: Node(**spec) for n, spec in nodes.items()}
        self.ves = {}
        self.clock = clock
        self.migrate_rate = migrate_rate
        self.ksm = {"pages_to_scan": ksm_pages_to_scan, "pages_sharing": ksm_pg_sharing}
        self.thp = {}
        self.actions = collections.deque(maxlen=keep_actions)
        self._cpu_sec = {c: [0.0, 0.0, 0.0] for node in self.nodes.values() for c in node.cpus}
        self.numa = HostNuma(self, list(self.nodes), {n: node.cpus for n, node in self.nodes.items()},
                             zone_high)
        self.stats = HostStats()
        self.numa.update_stats()
        self.update_stats()
        if install:
            host_module.set_host(self)

    # ---- building and scripting

    def add_ve(self, name, ve_type=VE_TYPE_CT, limit=GiB, guarantee=0, nr_cpus=1, mem=None,
               cpu=None, rss=None, mem_min=None, effective_limit=None, numa=None, running=True):
        """Add a VE. mem: node -> bytes; cpu: node -> CPUs busy; numa: the node list of
        the VE's own NUMA settings (None: it has none). rss defaults to its memory,
        mem_min to its guarantee, effective_limit to its limit."""
        ve = HostVE(self, name, ve_type, limit, guarantee, nr_cpus, mem or {}, cpu or {},
                    rss, mem_min, effective_limit, numa, running)
        self.ves[name] = ve
        return ve

    def fix_stats(self, **figures):
        """Pin figures of `stats` (memtotal, memfree, memavail, ksm_pages_to_scan, ksm_pg_sharing)."""
        self._fix("stats", HostStats.FIELDS, figures)
        self.stats.refresh(figures)

    def fix_node(self, n, **figures):
        """Pin node n's memory figures in numa.stats and get_numa_stats()."""
        self._fix(("node", n), NODE_FIGURES, figures)
        self.numa.stats.memstats[n].refresh(figures)

    def fix_cpu(self, cpu, **figures):
        """Pin CPU time counters (ticks) of one host CPU."""
        self._fix(("cpu", cpu), CPU_FIGURES, figures)

    def time(self):
        """The model clock, in seconds; patch_time() makes time.time() read it."""
        return self.clock

    def advance(self, seconds):
        """Move the clock; CPU counters and memory migration follow. A negative step
        moves the clock back and changes nothing else."""
        if seconds > 0:
            self._run_cpus(seconds)
            self._migrate_memory(seconds)
        self.clock += seconds

    def set_clock(self, t):
        self.advance(t - self.clock)

    def patch_time(self):
        return mock.patch("time.time", self.time)

    @contextlib.contextmanager
    def patch_sysfs(self):
        """Serve the nodes' sysfs CPU lists through builtins.open; other paths open as usual."""
        real_open = builtins.open
        path_re = re.compile(r"/sys/devices/system/node/node(0|[1-9][0-9]*)/cpulist\Z")

        def sysfs_open(file, mode="r", *args, **kwargs):
            match = path_re.match(file) if isinstance(file, str) else None
            if match is None:
                return real_open(file, mode, *args, **kwargs)
            self._record("open", None, file)
            n = int(match.group(1))
            if n not in self.numa.cpu_list:
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), file)
            if set(mode) - set("rt"):
                raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), file)
            return io.StringIO(self.cpulist_text(n))

        with mock.patch("builtins.open", sysfs_open):
            yield

    @contextlib.contextmanager
    def patch(self):
        """patch_time() and patch_sysfs() together."""
        with self.patch_time(), self.patch_sysfs():
            yield

    def cpulist_text(self, n):
        return format_range_list(self.numa.cpu_list[n]) + "\n"

    def calls(self, call, target=None):
        """Arguments of the recorded actions named `call` (on `target`, when given)."""
        return [a.arg for a in self.actions if a.call == call and (target is None or a.target is target)]

    def active_vms(self):
        return sum(1 for ve in self.ves.values() if ve.running and ve.VE_TYPE == VE_TYPE_VM)

    def describe(self):
        """One line per node: memory in use and free, CPUs busy."""
        lines = []
        for n in self.numa.nodes_ids:
            mem = self._mem_figures(n)
            cpus = len(self.numa.cpu_list[n])
            demand = self._cpu_demand(n)
            cpu = "%d cpus" % cpus if demand is None else "cpu %.1f/%d" % (min(demand, cpus), cpus)
            lines.append("node %s: mem %s/%s free %s  %s" % (
                n, size(mem["memusage"]), size(mem["memtotal"]), size(mem["memfree"]), cpu))
        return lines

    # ---- the host object's calls

    def update_stats(self):
        self.stats.refresh(self._host_figures())

    def get_cpu_count(self):
        return sum(len(cpus) for cpus in self.numa.cpu_list.values())

    def get_numa_stats(self):
        stats = {}
        for n in self.numa.nodes_ids:
            mem = self._mem_figures(n)
            stats[n] = {"memtotal": mem["memtotal"], "memavailable": mem["memavailable"],
                        "memfree": mem["memfree"]}
        return stats

    def get_cpu_stats(self):
        return self._cpu_figures()

    def log_debug(self, fmt, *args):
        logging.getLogger("corvad.host").debug(fmt, *args)

    def thptune(self, settings):
        self._record("thptune", None, settings)
        self.thp.update(settings)

    # ---- what the daemon applies (recorded; the model takes the KSM scan batch)

    def apply_ksm(self, params):
        self._record("ksm", None, params)
        if "pages_to_scan" in params:
            self.ksm["pages_to_scan"] = params["pages_to_scan"]
        if params.get("run") == 2:
            self.ksm["pages_sharing"] = 0

    def apply_thp(self, params):
        self._record("thp", None, params)

    # ---- figures, in the host's units (bytes, clock ticks)

    def _mem_figures(self, n):
        return self._pinned(("node", n), self._node_memory(n))

    def _node_memory(self, n):
        node = self.nodes[n]
        in_ves = sum(ve.mem.get(n, 0) for ve in self.ves.values() if ve.running)
        avail = min(max(node.memtotal - node.used - in_ves, 0), node.memtotal)
        free = max(avail - node.cache, 0)
        return {"memtotal": node.memtotal, "memusage": node.memtotal - free,
                "memfree": free, "memavailable": avail}

    def _cpu_figures(self):
        return {c: self._pinned(("cpu", c), {"cpuuser": int(u * HZ), "cpusystem": int(s * HZ),
                                             "cpuidle": int(i * HZ)})
                for c, (u, s, i) in self._cpu_sec.items()}

    def _host_figures(self):
        mems = [self._node_memory(n) for n in self.numa.nodes_ids]  # node pins stay per node
        return self._pinned("stats", {
            "memtotal": sum(m["memtotal"] for m in mems),
            "memfree": sum(m["memfree"] for m in mems),
            "memavail": sum(m["memavailable"] for m in mems),
            "ksm_pages_to_scan": self.ksm["pages_to_scan"],
            "ksm_pg_sharing": self.ksm["pages_sharing"]})

    def _cpu_demand(self, n):
        return self.nodes[n].cpu + sum(ve.cpu_on_nodes().get(n, 0.0)
                                       for ve in self.ves.values() if ve.running)

    def _run_cpus(self, seconds):
        running = [ve for ve in self.ves.values() if ve.running]
        for n, cpus in self.numa.cpu_list.items():
            if not cpus:
                continue
            use = [(ve, ve.cpu_on_nodes().get(n, 0.0)) for ve in running]
            demand = self.nodes[n].cpu + sum(u for _, u in use)
            scale = min(1.0, len(cpus) / demand) if demand > 0 else 0.0  # a full node runs slower
            busy = demand * scale / len(cpus)
            for c in cpus:
                acc = self._cpu_sec[c]
                acc[0] += busy * seconds * USER_SHARE
                acc[1] += busy * seconds * (1 - USER_SHARE)
                acc[2] += (1 - busy) * seconds
            for ve, u in use:
                per_cpu = u * scale / len(cpus) * seconds
                for c in cpus:
                    ve._cpu_sec[c][0] += per_cpu * USER_SHARE
                    ve._cpu_sec[c][1] += per_cpu * (1 - USER_SHARE)

    def _migrate_memory(self, seconds):
        # Memory outside a VE's node list moves into the allowed nodes, filling
        # them in list order; what does not fit stays where it is.
        for ve in self.ves.values():
            allowed = [n for n in ve.node_list or () if n in self.nodes]
            if not ve.running or not allowed or set(allowed) >= set(self.nodes):
                continue
            budget = int(self.migrate_rate * seconds)
            for n in list(ve.mem):
                if n in allowed or not isinstance(ve.mem[n], int):
                    continue
                for m in allowed:
                    moved = min(ve.mem[n], budget, self._room(m))
                    if moved > 0:
                        ve.mem[n] -= moved
                        ve.mem[m] = ve.mem.get(m, 0) + moved
                        budget -= moved

    def _room(self, n):
        node = self.nodes[n]
        return node.memtotal - node.used - node.cache - sum(
            ve.mem.get(n, 0) for ve in self.ves.values() if ve.running)

    def _record(self, call, target, arg):
        self.actions.append(Action(call, target, arg))


class VEConfig:
    def __init__(self, limit, guarantee):
        self.limit = limit
        self.guarantee = guarantee

    def __repr__(self):
        return "VEConfig(limit=%r, guarantee=%r)" % (self.limit, self.guarantee)


class VENuma(Scriptable):
    """A VE's NUMA statistics, one entry per host node."""

    def __init__(self, ve):
        super().__init__()
        self._ve = ve
        numa = ve._model.numa
        self.stats = NumaStats({n: VEMemStat() for n in numa.nodes_ids},
                               {n: {c: VECpuTimes() for c in numa.cpu_list[n]} for n in numa.nodes_ids})

    def update_stats(self):
        ve = self._ve
        for n, mem in self.stats.memstats.items():
            mem.refresh(ve._pinned(("node", n), {"memtotal": ve.mem.get(n, 0)}))
        for n, cpus in self.stats.cpustats.items():
            for c, times in cpus.items():
                u, s = ve._cpu_sec[c]
                times.refresh(ve._pinned(("cpu", c), {"cpuuser": int(u * HZ), "cpusystem": int(s * HZ)}))


class HostVE(Scriptable):
    """A host VE object: hashable, equal only to itself, prints as its name.

    Model state besides the daemon's attributes: mem (node -> bytes), cpu
    (node -> CPUs busy when unbound), rss, own_numa (node list of its own NUMA
    settings, or None), node_list and cpu_nodes (current bindings, None = all
    nodes), running.
    """

    def __init__(self, model, name, ve_type, limit, guarantee, nr_cpus, mem, cpu, rss,
                 mem_min, effective_limit, numa, running):
        super().__init__()
        self._model = model
        self.name = name
        self.VE_TYPE = ve_type
        self.config = VEConfig(limit, guarantee)
        self.effective_limit = limit if effective_limit is None else effective_limit
        self.mem_min = guarantee if mem_min is None else mem_min
        self.nr_cpus = nr_cpus
        self.mem = dict(mem)
        self.cpu = dict(cpu)
        self.rss = sum(self.mem.values()) if rss is None else rss
        # A VE with NUMA settings of its own runs bound by them.
        self.own_numa = None if numa is None else list(numa)
        self.node_list = None if numa is None else list(numa)
        self.cpu_nodes = None if numa is None else list(numa)
        self.running = running
        self._cpu_sec = {c: [0.0, 0.0] for c in model._cpu_sec}
        self.numa = VENuma(self)

    def __str__(self):
        return str(self.name)

    def __repr__(self):
        return "<HostVE %s>" % self.name

    @property
    def type_name(self):
        return VE_TYPE_NAMES.get(self.VE_TYPE, str(self.VE_TYPE))

    def set(self, limit=None, guarantee=None, nr_cpus=None, mem_min=None, numa=(), mem=None,
            cpu=None, rss=None):
        """Change the VE's model figures; the effective limit follows the limit, the
        minimum memory the guarantee, the rss the memory, unless given too."""
        if limit is not None:
            self.config.limit = self.effective_limit = limit
        if guarantee is not None:
            self.config.guarantee = self.mem_min = guarantee
        if mem_min is not None:
            self.mem_min = mem_min
        if nr_cpus is not None:
            self.nr_cpus = nr_cpus
        if numa != ():
            self.own_numa = None if numa is None else list(numa)
        if mem is not None:
            self.mem = dict(mem)
            self.rss = sum(self.mem.values())
        if rss is not None:
            self.rss = rss
        if cpu is not None:
            self.cpu = dict(cpu)

    def fix_node(self, n, **figures):
        """Pin the VE's memtotal on node n in numa.stats."""
        self._fix(("node", n), ("memtotal",), figures)

    def fix_cpu(self, cpu, **figures):
        """Pin the VE's time counters (ticks) on one CPU in numa.stats."""
        self._fix(("cpu", cpu), VECpuTimes.FIELDS, figures)

    def bound_nodes(self):
        """Nodes the vCPUs may run on: the CPU binding, else the node list, else all."""
        for nodes in (self.cpu_nodes, self.node_list):
            if nodes is not None:
                return [n for n in nodes if n in self._model.nodes]
        return list(self._model.numa.nodes_ids)

    def cpu_on_nodes(self):
        """CPU use per node: as given while unbound, spread evenly over the bound nodes."""
        bound = self.bound_nodes()
        if set(bound) >= set(self._model.nodes):
            return self.cpu
        total = sum(self.cpu.values())
        return {n: total / len(bound) for n in bound}

    # ---- the host VE object's calls

    def get_rss(self):
        return self.rss

    def numa_configured(self):
        return self.own_numa is not None

    def numa_enforce_settings(self):
        self._model._record("numa_enforce_settings", self, None)
        if self.own_numa is not None:
            self.node_list = list(self.own_numa)
            self.cpu_nodes = list(self.own_numa)

    def reset_numa_settings(self):
        self._model._record("reset_numa_settings", self, None)
        self.own_numa = self.node_list = self.cpu_nodes = None

    def set_node_list(self, nodes):
        self._model._record("set_node_list", self, nodes)
        self.node_list = nodes

    def set_cpus_by_nodes(self, nodes):
        self._model._record("set_cpus_by_nodes", self, nodes)
        self.cpu_nodes = nodes

    def get_cpus_nodes(self):
        return set(self.bound_nodes())

    def log_debug(self, fmt, *args):
        logging.getLogger("corvad.ve").debug("%s: " + fmt, self.name, *args)


def size(n):
    """Bytes as a short text: 1.5G, 300M."""
    if not isinstance(n, (int, float)):
        return repr(n)
    return "%.1fG" % (n / GiB) if abs(n) >= GiB else "%dM" % (n // MiB)
