"""Fixtures for the NUMA balancing policy tests.

    class MyTest(NumaTestCase):
        NODES = {0: dict(cpus="0-3", memtotal=8 * GiB), 1: dict(cpus="4-7", memtotal=8 * GiB)}

        def test_something(self):
            ct = self.host.add_ve("ct1", mem={0: GiB})
            pve = self.register(ct)            # a VE record in the policy's record store
            self.policy.update_numa_stats()
            self.assertIn("AVG weights: ...", self.log.texts("debug"))

NumaTestCase installs a host model as the daemon's host, makes `time.time()` read the
model clock (`self.host.advance(seconds)`, a negative step goes back), resets the
process-wide `QuonNumaPolicy.AVG_LOADS` before and after each test, and builds
`self.policy` with a RecordingLogger as `self.log`.

Records can also be set up by hand, without a statistics update: `node_record` and
`ve_record` give Node and VE records with the figures the balancing code reads, and
`set_table` installs Node records as the policy's node table.
"""

import unittest

import quonpolicies.QuonNumaPolicy as numa_module
from corvad import host as host_module
from corvad.model import GiB, HostModel
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from support.fixtures import RecordingLogger

TWO_NODES = {0: dict(cpus="0-3", memtotal=8 * GiB), 1: dict(cpus="4-7", memtotal=8 * GiB)}


def reset_avg_loads():
    """Put None back under every load type of the one AVG_LOADS dict, in place."""
    avg_loads = QuonNumaPolicy.AVG_LOADS
    for load in list(avg_loads):
        avg_loads[load] = None


class CpuTimes:
    """A per-CPU time record: cumulative user and system ticks."""

    def __init__(self, cpuuser, cpusystem):
        self.cpuuser = cpuuser
        self.cpusystem = cpusystem

    def __repr__(self):
        return "CpuTimes(%r, %r)" % (self.cpuuser, self.cpusystem)


def make_policy(cls=QuonNumaPolicy):
    """A policy object whose logger records every call."""
    policy = cls()
    policy.logger = RecordingLogger()
    return policy


def node_record(n, capacity=None, load_weight=None, ves=()):
    """A Node record of host node n with the given capacity and load weights (dicts load
    type -> figure), as a statistics update would have left them."""
    node = QuonNumaPolicy.Node(n)
    if capacity is not None:
        node.capacity = dict(capacity)
    if load_weight is not None:
        node.load_weight = dict(load_weight)
    node.ves = list(ves)
    return node


def ve_record(ve, node=None, usage=None, usage_node=None, rss=None):
    """A VE record of host VE `ve` with figures set by hand (usage_node: load type -> node
    id -> figure)."""
    pve = QuonNumaPolicy.VE(ve)
    pve.node = node
    if usage is not None:
        pve.usage = dict(usage)
    if usage_node is not None:
        pve.usage_node = {load: dict(per_node) for load, per_node in usage_node.items()}
    if rss is not None:
        pve.rss = rss
    return pve


def set_table(policy, *nodes):
    """Make `nodes` the policy's own node table, in the given order."""
    policy.node_info = {int(node): node for node in nodes}
    return policy.node_info


def spy(testcase, obj, name):
    """Record the arguments of every call of obj.name, still calling through; undone at
    the end of the test. Returns the list of argument tuples."""
    calls = []
    real = getattr(obj, name)

    def recording(*args):
        calls.append(args)
        return real(*args)

    setattr(obj, name, recording)
    testcase.addCleanup(obj.__dict__.pop, name, None)
    return calls


class NumaTestCase(unittest.TestCase):
    """A host model with the nodes of NODES, the model clock, a fresh AVG_LOADS and a policy."""

    NODES = TWO_NODES
    HOST_OPTIONS = {}

    def setUp(self):
        reset_avg_loads()
        self.addCleanup(reset_avg_loads)
        self.host = HostModel(self.NODES, **self.HOST_OPTIONS)
        self.addCleanup(host_module.set_host, None)
        clock = self.host.patch_time()
        clock.start()
        self.addCleanup(clock.stop)
        self.policy = make_policy()
        self.log = self.policy.logger

    def register(self, ve):
        """Attach a new VE record for host VE `ve` to the policy's record store."""
        pve = QuonNumaPolicy.VE(ve)
        self.policy.set_policy_data(ve, pve)
        return pve

    def set_module_global(self, name, value):
        """Rebind a global of the policy module for this test."""
        self.addCleanup(setattr, numa_module, name, getattr(numa_module, name))
        setattr(numa_module, name, value)

    def records(self, method=None):
        """The logger's (method, format, args, text) records, of one method when given."""
        return [r for r in self.log.records if method is None or r[0] == method]


def watch(obj, label, log, names=None, pairs=False):
    """Make obj note each read of its attributes (or only of `names`) in log, as
    "<label>.<name>", or as the pair (label, name) with `pairs`."""

    class Watched(type(obj)):
        def __getattribute__(self, name):
            if names is None or name in names:
                log.append((label, name) if pairs else label + "." + name)
            return super().__getattribute__(name)

    obj.__class__ = Watched
    return obj
