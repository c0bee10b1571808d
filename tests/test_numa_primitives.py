"""The balancing primitives: quality measure, busiest and idliest node, overload test, moves,
and which nodes can hold a VE."""

import math
import unittest

from corvad.model import GiB
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from support.fixtures import assert_flat_allocations
from support.numa import NumaTestCase, node_record, set_table, ve_record, watch

THREE_NODES = {n: dict(cpus=[2 * n, 2 * n + 1], memtotal=4 * GiB) for n in range(3)}
CAPACITY = {"mem": 100.0, "cpu": 10.0}



class QualityAndOverloadTest(NumaTestCase):
    NODES = THREE_NODES

    def set_weights(self, load_type, weights):
        return set_table(self.policy, *[node_record(n, CAPACITY, {load_type: w})
                                        for n, w in enumerate(weights)])

    def test_quality_function(self):
        cases = [
            ({"mem": 0.5, "cpu": 0.5}, {"mem": 0.5, "cpu": 0.5}, 0.0),
            ({"mem": 0.5, "cpu": 0.5}, {"mem": 0.7, "cpu": 0.9}, 0.17000000000000004),
        ]
        for avg, weights, expected in cases:
            with self.subTest(weights=weights):
                QuonNumaPolicy.AVG_LOADS.update(avg)
                result = self.policy.quality_function(weights)
                self.assertIs(type(result), float)
                self.assertEqual(result, expected)
        # Memory counts a quarter as much as CPU for the same distance from the average.
        QuonNumaPolicy.AVG_LOADS.update({"mem": 0.3, "cpu": 0.3})
        mem_off = self.policy.quality_function({"mem": 0.7, "cpu": 0.3})
        cpu_off = self.policy.quality_function({"mem": 0.3, "cpu": 0.7})
        self.assertAlmostEqual(mem_off * 4, cpu_off, places=15)

    def test_quality_reads_its_tables_through_the_object(self):
        QuonNumaPolicy.AVG_LOADS.update({"mem": 0.5, "cpu": 0.5})
        self.policy.AVG_LOADS = {"mem": 0.7, "cpu": 0.9}
        self.assertEqual(self.policy.quality_function({"mem": 0.7, "cpu": 0.9}), 0.0)
        del self.policy.AVG_LOADS
        self.policy.LOAD_WEIGHTS_PCT = {"mem": 0, "cpu": 0}
        self.assertEqual(self.policy.quality_function({"mem": 0.7, "cpu": 0.9}), 0.0)

    def test_quality_before_any_update(self):
        with self.assertRaises(TypeError):
            self.policy.quality_function({"mem": 0.5, "cpu": 0.5})

    def test_busiest_and_idliest(self):
        cases = [
            ("find_busiest_node", "cpu", [0.4, 0.6, 0.6], [0, 1, 2], 1),
            ("find_busiest_node", "cpu", [0.4, 0.6, 0.6], [2, 1, 0], 2),
            ("find_idliest_node", "mem", [0.3, 0.9, 0.3], [2, 0], 2),
            ("find_idliest_node", "mem", [0.3, 0.9, 0.3], [1, 0, 2], 0),
            ("find_idliest_node", "mem", [0.3, 0.9, 0.3], [1], 1),
        ]
        for method, load_type, weights, nodes, expected in cases:
            with self.subTest(method=method, nodes=nodes):
                self.set_weights(load_type, weights)
                self.assertEqual(getattr(self.policy, method)(load_type, nodes), expected)
        for method, builtin in [("find_busiest_node", "max"), ("find_idliest_node", "min")]:
            with self.subTest(method=method, nodes=[]):
                with self.assertRaises(ValueError) as cm:
                    getattr(self.policy, method)("cpu", [])
                self.assertEqual(str(cm.exception), builtin + "() arg is an empty sequence")
        with self.assertRaises(KeyError):
            self.policy.find_busiest_node("cpu", [0, 7])

    def test_node_is_overloaded(self):
        cases = [
            ("cpu", 0.5, 0.5, False),   # not above the average
            ("cpu", 0.5, 0.54, False),  # 8 percent above
            ("cpu", 0.5, 0.55, True),   # the excess computes to just above 10
            ("cpu", 0.2, 0.45, False),  # far above, but a light node
            ("mem", 0.2, 0.31, True),
            ("mem", 0.1, 0.25, False),
        ]
        for load_type, avg, weight, expected in cases:
            with self.subTest(load_type=load_type, avg=avg, weight=weight):
                QuonNumaPolicy.AVG_LOADS[load_type] = avg
                node = node_record(0, CAPACITY, {load_type: weight})
                self.assertIs(self.policy.node_is_overloaded(load_type, node), expected)

    def test_overload_thresholds_are_read_through_the_object(self):
        QuonNumaPolicy.AVG_LOADS["cpu"] = 0.2
        node = node_record(0, CAPACITY, {"cpu": 0.45})
        self.policy.MIN_MAX_LOADS_PCT = {"cpu": 40, "mem": 30}
        self.assertIs(self.policy.node_is_overloaded("cpu", node), True)
        self.policy.IMBALANCE_PCT = {"cpu": 300, "mem": 110}
        self.assertIs(self.policy.node_is_overloaded("cpu", node), False)

    def test_overload_errors(self):
        node = node_record(0, CAPACITY, {"cpu": 0.6})
        with self.assertRaises(TypeError):
            self.policy.node_is_overloaded("cpu", node)
        QuonNumaPolicy.AVG_LOADS["cpu"] = 0
        with self.assertRaises(ZeroDivisionError):
            self.policy.node_is_overloaded("cpu", node)
        with self.assertRaises(KeyError):
            self.policy.node_is_overloaded("mem", node)


class MoveTest(NumaTestCase):
    """The worked trial: averages 0.55, equal capacities, a VE using 2 CPUs and 20 bytes with
    15 resident."""

    def setUp(self):
        super().setUp()
        QuonNumaPolicy.AVG_LOADS.update({"mem": 0.55, "cpu": 0.55})
        self.ct = self.host.add_ve("ct101", limit=50, nr_cpus=2)
        self.pve = ve_record(self.ct, node=0, usage={"cpu": 2.0, "mem": 20}, rss=15,
                             usage_node={"cpu": {0: 2.0, 1: 0.0}, "mem": {0: 20, 1: 0}})
        self.src = node_record(0, CAPACITY, {"mem": 0.8, "cpu": 0.9}, ves=[self.pve])
        self.dst = node_record(1, CAPACITY, {"mem": 0.3, "cpu": 0.2})
        set_table(self.policy, self.src, self.dst)

    def test_trial_accepts_the_worked_move_and_changes_nothing(self):
        calls = []
        quality = self.policy.quality_function
        self.policy.quality_function = lambda lw: calls.append(dict(lw)) or quality(lw)
        self.assertIs(self.policy.should_move_load(self.pve, self.src, self.dst), True)
        self.assertEqual(calls, [
            {"mem": 0.8, "cpu": 0.9}, {"mem": 0.3, "cpu": 0.2},
            {"mem": 0.6000000000000001, "cpu": 0.7}, {"mem": 0.44999999999999996, "cpu": 0.4}])
        self.assertEqual(sum(map(quality, calls[:2])), 0.27625)
        self.assertEqual(sum(map(quality, calls[2:])), 0.04812499999999999)
        self.assertEqual(self.src.load_weight, {"mem": 0.8, "cpu": 0.9})
        self.assertEqual(self.dst.load_weight, {"mem": 0.3, "cpu": 0.2})
        self.assertEqual((self.src.ves, self.dst.ves, self.pve.node), ([self.pve], [], 0))

    def test_trial_refuses_to_fill_the_destination(self):
        quality = self.policy.quality_function
        # (destination's memory weight, its weight after the trial, accepted)
        cases = [(0.9, 1.05, False), (0.85, 1.0, False), (0.8, 0.95, True)]
        for mem, after, accepted in cases:
            with self.subTest(mem=mem):
                self.dst.load_weight = {"mem": mem, "cpu": 0.2}
                trial = {"mem": mem + 15 / 100.0, "cpu": 0.2 + 2.0 / 10.0}
                self.assertAlmostEqual(trial["mem"], after, places=12)
                gain = (quality(self.src.load_weight) + quality(self.dst.load_weight)
                        - quality({"mem": 0.8 - 20 / 100.0, "cpu": 0.9 - 2.0 / 10.0})
                        - quality(trial))
                # The gain alone would be enough; only the memory decides.
                self.assertGreaterEqual(round(gain, 2), 0.18 if mem == 0.9 else 0.01)
                self.assertIs(self.policy.should_move_load(self.pve, self.src, self.dst),
                              accepted)

    def test_trial_gain_threshold(self):
        # (precision, quality gain, accepted): the gain is rounded to the precision, ties to
        # even, and must reach 10 ** -precision.
        cases = [(2, 0.004, False), (2, 0.006, True), (2, 0.01, True), (2, 0.0149, True),
                 (2, -0.3, False), (0, 0.5, False), (0, 1.5, True), (1, 0.04, False)]
        for precision, gain, accepted in cases:
            with self.subTest(precision=precision, gain=gain):
                self.policy.SHOULD_MOVE_PRECISION = precision
                values = iter([gain, 0.0, 0.0, 0.0])
                self.policy.quality_function = lambda lw: next(values)
                self.assertIs(self.policy.should_move_load(self.pve, self.src, self.dst),
                              accepted)

    def test_move_load(self):
        self.src.load_weight = {"mem": 0.1, "cpu": 0.9}
        src_weights, dst_weights = self.src.load_weight, self.dst.load_weight
        other = ve_record(self.ct, node=1)
        self.dst.ves.append(other)
        self.assertIsNone(self.policy.move_load(self.pve, self.src, self.dst))
        self.assertEqual((self.src.ves, self.dst.ves), ([], [other, self.pve]))
        self.assertIs(type(self.pve.node), int)
        self.assertEqual(self.pve.node, 1)
        self.assertIs(self.src.load_weight, src_weights)
        self.assertIs(self.dst.load_weight, dst_weights)
        # The source loses all the VE's memory, the destination gains what is resident.
        self.assertEqual(src_weights, {"mem": 0.1 - 20 / 100.0, "cpu": 0.9 - 2.0 / 10.0})
        self.assertLess(src_weights["mem"], 0)
        self.assertEqual(dst_weights, {"mem": 0.3 + 15 / 100.0, "cpu": 0.2 + 2.0 / 10.0})

    def test_reads_follow_the_statements(self):
        log = []

        class Math:
            def __getattribute__(self, name):
                log.append("math." + name)
                return getattr(math, name)

        self.set_module_global("math", Math())
        policy, ve = watch(self.policy, "policy", log), watch(self.pve, "ve", log)
        src, dst = watch(self.src, "src", log), watch(self.dst, "dst", log)
        move = ["ve.usage", "src.capacity", "ve.rss", "dst.capacity",
                "ve.usage", "src.capacity", "ve.usage", "dst.capacity"]
        quality = ["policy.quality_function"] + ["policy.AVG_LOADS", "policy.LOAD_WEIGHTS_PCT"] * 2
        cases = [
            (policy.should_move_load, ["src.load_weight", "dst.load_weight"] + quality * 2
             + ["policy._QuonNumaPolicy__move"] + move + quality * 2
             + ["policy.SHOULD_MOVE_PRECISION", "math.pow", "policy.SHOULD_MOVE_PRECISION"]),
            (policy.move_load, ["policy._QuonNumaPolicy__move", "src.load_weight",
                                "dst.load_weight"] + move + ["src.ves", "dst.ves", "dst.n"]),
        ]
        for method, reads in cases:
            with self.subTest(method.__name__):
                del log[:]
                method(ve, src, dst)
                self.assertEqual(log, reads)

    def test_move_load_of_a_ve_not_on_the_source(self):
        with self.assertRaises(ValueError):
            self.policy.move_load(self.pve, self.dst, self.src)
        self.assertEqual(self.dst.load_weight["mem"], 0.3 - 20 / 100.0)
        self.assertEqual(self.src.load_weight["mem"], 0.8 + 15 / 100.0)

    def test_moves_go_through_the_private_method_on_the_object(self):
        calls = []
        self.policy._QuonNumaPolicy__move = lambda *args: calls.append(args)
        self.policy.move_load(self.pve, self.src, self.dst)
        self.assertEqual(len(calls), 1)
        ve, lw_src, lw_dst, src, dst = calls[0]
        self.assertIs(ve, self.pve)
        self.assertIs(lw_src, self.src.load_weight)
        self.assertIs(lw_dst, self.dst.load_weight)
        self.assertEqual((src, dst), (self.src, self.dst))
        self.policy.should_move_load(self.pve, self.dst, self.src)
        ve, lw_src, lw_dst, src, dst = calls[1]
        self.assertEqual((lw_src, lw_dst), (self.dst.load_weight, self.src.load_weight))
        self.assertIsNot(lw_src, self.dst.load_weight)
        self.assertIsNot(lw_dst, self.src.load_weight)

    def test_move_needs_an_updated_record(self):
        fresh = QuonNumaPolicy.VE(self.ct)
        with self.assertRaises(TypeError):
            self.policy.should_move_load(fresh, self.src, self.dst)
        fresh.usage = {"cpu": 1.0, "mem": 1}
        with self.assertRaises(AttributeError):
            self.policy.should_move_load(fresh, self.src, self.dst)

    def test_allocations_stay_flat(self):
        def trial_and_back():
            self.policy.should_move_load(self.pve, self.src, self.dst)
            self.policy.move_load(self.pve, self.src, self.dst)
            self.policy.move_load(self.pve, self.dst, self.src)
            self.src.load_weight = {"mem": 0.8, "cpu": 0.9}
            self.dst.load_weight = {"mem": 0.3, "cpu": 0.2}

        assert_flat_allocations(self, trial_and_back)
        assert_flat_allocations(self, lambda: self.policy.move_load(self.pve, self.dst, self.src))


class SuitableNodesTest(NumaTestCase):
    def setUp(self):
        super().setUp()
        self.ct = self.host.add_ve("ct101", limit=4 * GiB, nr_cpus=4)
        self.pve = ve_record(self.ct, usage_node={"mem": {0: GiB, 1: 2 * GiB}})

    def table(self, *capacities):
        return set_table(self.policy, *[node_record(n, {"cpu": cpu, "mem": mem})
                                        for n, (cpu, mem) in enumerate(capacities)])

    def test_suitable_nodes(self):
        cases = [
            ("exact fit on both", [(4.0, 4.0 * GiB), (4.0, 4.0 * GiB)], [0, 1]),
            ("memory short", [(8.0, 4.0 * GiB - 1), (4.0, 8.0 * GiB)], [1]),
            ("CPUs short", [(3.0, 8.0 * GiB), (8.0, 8.0 * GiB)], [1]),
            ("nothing fits", [(3.0, 8.0 * GiB), (8.0, 1.0 * GiB)], []),
            ("no table", [], []),
        ]
        for name, capacities, expected in cases:
            with self.subTest(name):
                self.table(*capacities)
                suitable = self.policy.get_suitable_nodes(self.pve)
                self.assertEqual(suitable, expected)
                self.assertIsNot(suitable, self.policy.get_suitable_nodes(self.pve))
                best = self.policy.get_best_node(self.pve)
                self.assertEqual(best, max(expected, key=self.pve.usage_node["mem"].get)
                                 if expected else None)
                for n in range(3):
                    for dst in [n] + [node for k, node in self.policy.node_info.items() if k == n]:
                        self.assertIs(self.policy.can_move(self.pve, dst), n in expected)

    def test_cpus_are_tested_only_for_nodes_with_memory(self):
        self.table((8.0, 1.0 * GiB))
        self.ct.nr_cpus = None
        self.assertEqual(self.policy.get_suitable_nodes(self.pve), [])
        self.table((8.0, 8.0 * GiB))
        with self.assertRaises(TypeError):
            self.policy.get_suitable_nodes(self.pve)

    def test_best_node(self):
        self.table((8.0, 8.0 * GiB), (8.0, 8.0 * GiB))
        self.assertEqual(self.policy.get_best_node(self.pve), 1)
        self.pve.usage_node["mem"] = {0: GiB, 1: GiB}
        self.assertEqual(self.policy.get_best_node(self.pve), 0)
        self.policy.get_suitable_nodes = lambda ve: [1, 0]
        self.assertEqual(self.policy.get_best_node(self.pve), 1)
        self.policy.get_suitable_nodes = lambda ve: [0, 5]
        with self.assertRaises(KeyError):
            self.policy.get_best_node(self.pve)
        self.policy.get_suitable_nodes = lambda ve: []
        self.assertIsNone(self.policy.get_best_node(self.pve))

    def test_can_move_asks_the_object(self):
        self.table((8.0, 8.0 * GiB), (8.0, 8.0 * GiB))
        self.policy.get_suitable_nodes = lambda ve: [1]
        self.assertIs(self.policy.can_move(self.pve, self.policy.node_info[0]), False)
        self.assertIs(self.policy.can_move(self.pve, 1), True)
        with self.assertRaises(TypeError):
            self.policy.can_move(self.pve, None)

    def test_allocations_stay_flat(self):
        self.table((8.0, 8.0 * GiB), (8.0, 8.0 * GiB))
        assert_flat_allocations(self, lambda: self.policy.get_best_node(self.pve))
        assert_flat_allocations(self, lambda: self.policy.can_move(self.pve, 7))
        self.ct.nr_cpus = None
        assert_flat_allocations(self, lambda: self.policy.get_best_node(self.pve))


if __name__ == "__main__":
    unittest.main()
