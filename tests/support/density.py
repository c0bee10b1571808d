"""A host for the density policy whose node loads the tests set exactly.

Every CPU's time counters are pinned, so a node's CPU share changes only when a test adds CPU
time with `add_cpu_time`; memory in use is pinned per node with `set_mem_used`. With no CPU
time added, a node's "load" is used / memtotal * 50.
"""

import contextlib
import threading
from unittest import mock

import quonpolicies.QuonDensity as density
from corvad.ldmgr import policy as policy_module
from corvad.model import HostModel
from corvad.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE
from support.fixtures import RecordingLogger

MEMTOTAL = 1000

LOCK_TYPE = type(threading.Lock())


class DensityHost:
    """nodes: node id -> CPU list text ("0-1"), or (text, memtotal)."""

    def __init__(self, nodes, keep_actions=256):
        layout = {}
        for n, node in nodes.items():
            cpus, memtotal = node if isinstance(node, tuple) else (node, MEMTOTAL)
            layout[n] = dict(cpus=cpus, memtotal=memtotal)
        self.model = HostModel(layout, keep_actions=keep_actions)
        self.counters = {}
        for n in self.model.numa.nodes_ids:
            for cpu in self.model.numa.cpu_list[n]:
                self.set_cpu(cpu, busy=0, idle=0)
            self.set_mem_used(n, 0)

    def set_cpu(self, cpu, busy, idle):
        """Pin one CPU's counters: `busy` ticks of user time and `idle` ticks idle."""
        self.counters[cpu] = [busy, idle]
        self.model.fix_cpu(cpu, cpuuser=busy, cpusystem=0, cpuidle=idle)

    def add_cpu_time(self, n, busy, idle):
        """Every CPU of node n gains `busy` busy ticks and `idle` idle ticks."""
        for cpu in self.model.numa.cpu_list[n]:
            old_busy, old_idle = self.counters[cpu]
            self.set_cpu(cpu, old_busy + busy, old_idle + idle)

    def set_mem_used(self, n, used):
        """Memory of node n that is not available; its load becomes used / memtotal * 50."""
        memtotal = self.model.nodes[n].memtotal
        self.model.fix_node(n, memavailable=memtotal - used, memfree=memtotal - used)

    def set_loads(self, *loads):
        """Loads in percent for the nodes in host order (None: left as it is), through their
        memory in use."""
        for n, load in zip(self.model.numa.nodes_ids, loads):
            if load is not None:
                self.set_mem_used(n, self.model.nodes[n].memtotal * load / 50)

    def add_ve(self, name, nr_cpus=1, mem_min=0, ve_type=VE_TYPE_CT, **kwargs):
        return self.model.add_ve(name, ve_type=ve_type, nr_cpus=nr_cpus, mem_min=mem_min, **kwargs)

    def add_service_ve(self, name="svc0"):
        return self.add_ve(name, ve_type=VE_TYPE_SERVICE)

    def policy(self, logger=None):
        """A QuonDensity constructed on this host, logging into a RecordingLogger."""
        logger = RecordingLogger() if logger is None else logger
        with logger_for_policies(logger), self.model.patch_sysfs():
            return density.QuonDensity()

    def pins(self, ve=None):
        """The node lists given to set_cpus_by_nodes (of one VE, when given)."""
        return self.model.calls("set_cpus_by_nodes", ve)


@contextlib.contextmanager
def logger_for_policies(logger):
    with mock.patch.object(policy_module, "get_logger", lambda policy: logger):
        yield


def lock_is_free(policy):
    """Whether the policy's lock can be taken at once (it is released again)."""
    lock = policy._ves_lock
    if not lock.acquire(blocking=False):
        return False
    lock.release()
    return True


def track(policy, ve, node_id=None):
    """Put a VE record into the policy's table without the hooks, bound to `node_id`."""
    ver = policy.VERef(ve)
    ver._node_id = node_id
    policy._ves[ve.name] = ver
    return ver


def debug_records(logger):
    """The (format, args) of each debug call."""
    return [(fmt, args) for method, fmt, args, _ in logger.records if method == "debug"]


class Spy:
    """Stands in for `target`: notes each attribute read in `trace` as "<label>.<name>", then
    answers it from the target, so the trace shows the order of reads and calls."""

    def __init__(self, target, label, trace):
        object.__setattr__(self, "_spied", (target, label, trace))

    def __getattribute__(self, name):
        target, label, trace = object.__getattribute__(self, "_spied")
        trace.append("%s.%s" % (label, name))
        return getattr(target, name)


class TracingLogger(RecordingLogger):
    """A RecordingLogger that also notes each call in `trace` as "<method>: <text>"."""

    def __init__(self, trace):
        super().__init__()
        self.trace = trace

    def _record(self, method, msg, *args):
        super()._record(method, msg, *args)
        self.trace.append("%s: %s" % (method, self.records[-1][3]))


def trace_host_calls(model, trace, names=("get_cpu_stats", "get_numa_stats")):
    """Note each call of the host model's `names` in `trace` as "host.<name>()"."""
    for name in names:
        def call(real=getattr(model, name), name=name):
            trace.append("host.%s()" % name)
            return real()
        setattr(model, name, call)
