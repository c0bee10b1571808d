"""The density constructor and its node usage table."""

import builtins
import unittest
from unittest import mock

import quonpolicies.QuonDensity as density
from corvad import host as host_module
from corvad.ldmgr.policy import Policy
from support.density import (LOCK_TYPE, DensityHost, TracingLogger, debug_records, lock_is_free,
                             trace_host_calls, track)
from support.fixtures import RecordingLogger, assert_flat_allocations

FIELDS = ["_controller_timeout", "_ves", "_ves_lock", "_numa_nodes", "_cpus_per_node",
          "_unpinned_ves", "_host_in_balance"]
ROW_KEYS = ["node_id", "capacity", "load", "free_memory", "ve_mem_min"]


class ConstructorTest(unittest.TestCase):
    def test_fields(self):
        host = DensityHost({1: "4-7", 0: "0-1"})
        p = host.policy()
        self.assertEqual([k for k in vars(p) if k in FIELDS], FIELDS)
        self.assertIn(p.controller, p.controllers)
        self.assertIs(type(p._controller_timeout), int)
        self.assertEqual(p._controller_timeout, 10)
        self.assertEqual((p._ves, p._unpinned_ves), ({}, set()))
        self.assertIs(type(p._unpinned_ves), set)
        self.assertIs(type(p._ves_lock), LOCK_TYPE)
        self.assertIs(p._host_in_balance, True)
        self.assertEqual([n.numa_id for n in p._numa_nodes], [1, 0])
        self.assertEqual(list(p._cpus_per_node.items()), [(1, 4), (0, 2)])

    def test_controller_registered_before_the_fields(self):
        seen = []

        def add(controller):
            seen.append((controller.__func__.__name__, hasattr(controller.__self__, "_ves")))

        host = DensityHost({0: "0"})
        with mock.patch.object(Policy, "__init__", autospec=True,
                               side_effect=lambda self: setattr(self, "controllers",
                                                                mock.Mock(add=add))
                               or setattr(self, "logger", RecordingLogger())):
            host.policy()
        self.assertEqual(seen, [("controller", False)])

    def test_nodes_without_memory(self):
        # (nodes, the node ids kept, or None when the constructor must fail)
        cases = [({0: "0-1", 1: ("2-3", 0)}, [0]),
                 ({0: ("0", 0), 1: "1", 2: ("2", 0)}, [1]),
                 ({0: ("0", 0), 1: ("1", 0)}, None),
                 ({}, None)]
        for nodes, kept in cases:
            with self.subTest(nodes=nodes):
                host = DensityHost(nodes)
                logger = RecordingLogger()
                if kept is None:
                    with self.assertRaises(AssertionError) as cm:
                        host.policy(logger)
                    self.assertEqual(cm.exception.args, ("OMG! Is it possible?",))
                else:
                    p = host.policy(logger)
                    self.assertEqual([n.numa_id for n in p._numa_nodes], kept)
                    self.assertEqual(list(p._cpus_per_node), kept)
                dropped = [n for n in nodes if n not in (kept or [])]
                self.assertEqual(logger.records,
                                 [("warning", "NUMA node %i without RAM", (n,),
                                   "NUMA node %d without RAM" % n) for n in dropped])
                self.assertEqual(host.model.calls("open"),
                                 ["/sys/devices/system/node/node%d/cpulist" % n for n in nodes])

    def test_construction_reads_in_order(self):
        trace = []
        host = DensityHost({0: "0-1", 1: ("2-3", 0)})
        trace_host_calls(host.model, trace)
        real_host = density.Host

        def traced_open(path):
            trace.append("open " + path)
            return builtins.open(path)

        with mock.patch.object(density, "Host", lambda: trace.append("Host()") or real_host()), \
                mock.patch.object(density, "open", traced_open, create=True):
            host.policy(TracingLogger(trace))
        node = ["Host()", "open /sys/devices/system/node/node%d/cpulist",
                "host.get_cpu_stats()", "host.get_numa_stats()"]
        self.assertEqual(trace, ["Host()"] + [step.replace("%d", "0") for step in node]
                         + [step.replace("%d", "1") for step in node]
                         + ["warning: NUMA node 1 without RAM"])

    def test_failures_propagate(self):
        host = DensityHost({0: "0-1", 1: "2-3"})
        previous = host_module.set_host(None)
        try:
            with self.assertRaises(RuntimeError):
                host.policy()
        finally:
            host_module.set_host(previous)
        host.model.fail("get_cpu_stats", OSError("no /proc/stat"))
        with self.assertRaises(OSError):
            host.policy()


class NodeUsageTableTest(unittest.TestCase):
    def setUp(self):
        self.host = DensityHost({0: "0-1", 1: "2-3", 2: "4-5"})
        self.p = self.host.policy()

    def test_rows_in_node_order(self):
        self.host.set_loads(10, 20, 30)
        table = self.p.get_numa_usage()
        self.assertIs(type(table), list)
        self.assertEqual([list(row) for row in table], [ROW_KEYS] * 3)
        self.assertEqual([(row["node_id"], row["load"], row["ve_mem_min"]) for row in table],
                         [(0, 10.0, 0), (1, 20.0, 0), (2, 30.0, 0)])
        self.assertEqual({type(row["ve_mem_min"]) for row in table}, {int})
        self.assertIsNot(table, self.p.get_numa_usage())

    def test_ve_mem_min_sums_the_pinned_ves(self):
        for name, mem_min, node in [("a", 100, 1), ("b", 200, 1), ("c", 400, None),
                                    ("d", 50, 2)]:
            track(self.p, self.host.add_ve(name, mem_min=mem_min), node)
        table = self.p.get_numa_usage()
        self.assertEqual([row["ve_mem_min"] for row in table], [0, 300, 50])

    def test_ve_on_a_node_without_a_row_is_left_out(self):
        host = DensityHost({0: "0-1", 1: ("2-3", 0), 2: "4-5"})
        p = host.policy()
        a = track(p, host.add_ve("a", mem_min=100), 1)
        track(p, host.add_ve("b", mem_min=200), 2)
        a._ve.mem_min = None  # would fail the sum if it were counted
        table = p.get_numa_usage()
        self.assertEqual([(row["node_id"], row["ve_mem_min"]) for row in table], [(0, 0), (2, 200)])

    def test_ve_bound_to_a_node_without_memory_does_not_block_the_policy(self):
        host = DensityHost({0: "0-1", 1: ("2-3", 0), 2: "4-5"})
        p = host.policy()
        stuck = host.add_ve("stuck", mem_min=100)
        stuck.cpu_nodes = [1]
        p.ve_activated(stuck)
        self.assertEqual(p._ves["stuck"].node_id, 1)

        host.set_loads(0, None, 40)
        ve = host.add_ve("ct1", mem_min=100)
        p.ve_activated(ve)
        self.assertEqual(host.pins(ve), [[0]])
        self.assertEqual(p.controller(), 10)
        self.assertTrue(lock_is_free(p))
        self.assertIn(("Start rebalancing VEs among NUMA-nodes", ()), debug_records(p.logger))

    def test_cpu_share_since_the_previous_table(self):
        self.host.add_cpu_time(0, busy=50, idle=50)
        first = self.p.get_numa_usage()
        second = self.p.get_numa_usage()
        self.host.add_cpu_time(1, busy=30, idle=10)
        third = self.p.get_numa_usage()
        loads = [[row["load"] for row in table] for table in (first, second, third)]
        self.assertEqual(loads, [[25.0, 0.0, 0.0], [25.0, 0.0, 0.0], [25.0, 37.5, 0.0]])

    def test_failures_propagate(self):
        ver = track(self.p, self.host.add_ve("a", mem_min=100), 0)
        # (what fails, the exception)
        cases = [(lambda: self.host.model.fail("get_numa_stats", OSError), OSError),
                 (lambda: setattr(ver._ve, "mem_min", None), TypeError),
                 (lambda: setattr(ver, "_node_id", [0]), TypeError)]
        for fail, exc in cases:
            with self.subTest(exc=exc):
                fail()
                with self.assertRaises(exc):
                    self.p.get_numa_usage()
                self.host.model.heal()
                ver._ve.mem_min, ver._node_id = 100, 0

    def test_allocations_stay_flat(self):
        track(self.p, self.host.add_ve("a", mem_min=100), 1)
        ghost = track(self.p, self.host.add_ve("b", mem_min=100), 9)

        def table():
            self.host.add_cpu_time(0, busy=1, idle=1)
            self.p.get_numa_usage()

        def failing():
            ghost._ve.mem_min = None
            ghost._node_id = 0
            try:
                self.p.get_numa_usage()
            finally:
                ghost._node_id = 9

        for call in (table, failing):
            with self.subTest(call=call.__name__):
                assert_flat_allocations(self, call)


if __name__ == "__main__":
    unittest.main()
