"""Outside the balancing pass: unpinning on nodes short of free memory, and the host CPU load."""
import unittest
from unittest import mock

from corvad.model import GiB, MiB
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy

from support.fixtures import assert_flat_allocations
from support.numa_placement import PolicyCase, watch

THRESHOLD = 128 * MiB  # the model's zoneinfo "high" is below it


class LowMemoryTest(PolicyCase):
    def setUp(self):
        super().setUp()
        self.ves = {name: self.host.add_ve(name, limit=limit, mem=mem, rss=rss)
                    for name, limit, mem, rss in [("below", 2 * GiB, {1: GiB}, GiB),
                                                  ("below2", 2 * GiB, {1: GiB}, GiB),
                                                  ("at", GiB, {1: GiB}, GiB),
                                                  ("elsewhere", 2 * GiB, {0: GiB}, GiB)]}
        self.policy.update_numa_stats()
        for ve in self.ves.values():
            self.policy.ve_activated(ve)
        self.policy.update_numa_stats()
        self.log.clear()

    def test_before_the_first_statistics_update(self):
        policy = QuonNumaPolicy()
        policy.logger = self.log
        self.assertIsNone(policy.get_low_memory_param())
        self.assertEqual(self.log.records, [])

    def test_threshold(self):
        self.assertEqual(self.policy.node_info[1].low_memory_threshold, THRESHOLD)
        for memfree, pressure in [(THRESHOLD, False), (THRESHOLD - 1, True)]:
            with self.subTest(memfree=memfree):
                self.log.clear()
                self.host.fix_node(1, memfree=memfree)
                self.assertIs(self.policy.node_under_pressure(1), pressure)
                node = self.policy.node_info[1]
                expected = [("debug", "Node %d under memory pressure", (node,),
                             "Node 1 under memory pressure")]
                self.assertEqual(self.log.records, expected if pressure else [])
                self.assertIs(self.policy.node_under_pressure(node), pressure)

    def test_only_vms_below_their_limit_on_pressed_nodes_lose_their_home(self):
        records = {p.ve.name: p for p in self.policy.all_ves_data}
        self.assertEqual({n: p.node for n, p in records.items()},
                         {"below": 1, "below2": 1, "at": 1, "elsewhere": 0})
        node = self.policy.node_info[1]
        weights = dict(node.load_weight)

        self.host.fix_node(1, memfree=THRESHOLD - 1)
        placement = self.policy.get_low_memory_param()

        self.assertEqual(list(placement), [p.ve for p in self.policy.all_ves_data])
        self.assertEqual({ve.name: nodes for ve, nodes in placement.items()},
                         {"below": [0, 1], "below2": [0, 1], "at": [1], "elsewhere": [0]})
        self.assertIs(placement[records["below"].ve], placement[records["below2"].ve])
        self.assertEqual(node.ves, [records["at"]])
        self.assertEqual(node.load_weight["mem"], weights["mem"] - 1 / 8 - 1 / 8)
        self.assertEqual(self.log.texts(), ["Node 1 under memory pressure", "Unpin VE: below",
                                            "Unpin VE: below2"])

    def test_rss_read_before_the_limit(self):
        reads = []
        for pve in self.policy.all_ves_data:
            watch(reads, pve, pve.ve.name, "rss", "effective_limit")
        pressed = [pve.ve.name for pve in self.policy.node_info[1].ves]
        self.host.fix_node(1, memfree=THRESHOLD - 1)
        self.policy.get_low_memory_param()
        self.assertEqual(reads, [(name, attr) for name in pressed
                                 for attr in ("rss", "effective_limit")])

    def test_no_pressure_changes_nothing(self):
        loose = [p for p in self.policy.all_ves_data if p.ve.name in ("below", "elsewhere")]
        for pve in loose:
            self.policy.unpin_pve(pve)
        self.log.clear()
        placement = self.policy.get_low_memory_param()
        self.assertEqual({ve.name: nodes for ve, nodes in placement.items()},
                         {"below": [0, 1], "below2": [1], "at": [1], "elsewhere": [0, 1]})
        self.assertIs(placement[loose[0].ve], placement[loose[1].ve])
        self.assertEqual(self.log.records, [])

    def test_flat_allocations(self):
        self.host.fix_node(0, memfree=0)
        self.log.records = []

        def pressed():
            del self.log.records[:]
            for pve in self.policy.all_ves_data:
                if pve.node is None:
                    pve.node = 0
                    self.policy.node_info[0].ves.append(pve)
            self.policy.get_low_memory_param()

        def missing_node():
            self.policy.node_under_pressure(7)

        for call in (pressed, missing_node):
            with self.subTest(call.__name__):
                assert_flat_allocations(self, call)
        pressed()
        self.assertIn("Unpin VE: elsewhere", self.log.texts())
        self.assertRaises(KeyError, missing_node)


class HostCpuLoadTest(PolicyCase):
    NODES = {n: dict(cpus="%d-%d" % (4 * n, 4 * n + 3), memtotal=8 * GiB) for n in range(3)}

    def load(self, weights):
        """host_cpu_load over node records with these "cpu" weights (None: no weight) and the
        host object's debug calls it made."""
        table = {}
        for n, weight in weights.items():
            table[n] = QuonNumaPolicy.Node(n)
            table[n].load_weight = {"mem": 0.5} if weight is None else {"mem": 0.5, "cpu": weight}
        self.policy.node_info = table
        with mock.patch.object(self.host, "log_debug") as log_debug:
            load = self.policy.host_cpu_load
        return load, log_debug.call_args_list

    def test_cases(self):
        cases = [({}, -1), ({0: 0.25, 1: 0.75, 2: 0.5}, 0.5), ({0: 0.5, 2: 0.25}, 0.25),
                 ({0: 0.0, 1: 0.0, 2: 0.0}, 0.0), ({0: 0.5, 1: None}, -1), ({0: -0.25, 1: 1.0}, -1)]
        for weights, expected in cases:
            with self.subTest(weights=weights):
                load, logged = self.load(weights)
                self.assertEqual(load, expected)
                self.assertIs(type(load), int if expected == -1 else float)
                self.assertEqual(logged, [] if expected == -1 else [
                    mock.call("CPU load %.4f", expected)])

    def test_excluded_node_counts_in_the_divisor(self):
        self.host.fix_node(2, memtotal=0)  # "Node has no RAM": left out of the table
        self.policy.update_numa_stats()
        self.assertEqual(list(self.policy.node_info), [0, 1])
        for node, weight in zip(self.policy.node_info.values(), (0.5, 0.25)):
            node.load_weight["cpu"] = weight
        self.assertEqual(self.policy.host_cpu_load, 0.25)

    def test_no_host_nodes(self):
        self.host.numa.nodes_ids = []
        self.assertRaises(ZeroDivisionError, self.load, {0: 0.5})

    def test_flat_allocations(self):
        self.load({0: 0.25, 1: 0.75})
        self.host.log_debug = lambda fmt, value: None
        assert_flat_allocations(self, lambda: self.policy.host_cpu_load)
        self.policy.node_info[1].load_weight["cpu"] = -1.0
        assert_flat_allocations(self, lambda: self.policy.host_cpu_load)


if __name__ == "__main__":
    unittest.main()
