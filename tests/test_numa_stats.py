"""The NUMA statistics update: node table, node exclusion, VE validation, home nodes,
adjusted weights, averages and node VE lists."""

import unittest

import quonpolicies.QuonNumaPolicy as module
from corvad.model import GiB
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from support.fixtures import assert_flat_allocations
from support.numa import (NumaTestCase, make_policy, node_record, set_table, spy, ve_record,
                          watch)

CAPACITY = {"cpu": 8.0, "mem": 16.0 * GiB}


class StatsProbe:
    """The host's statistics record, noting each read of memtotal."""

    def __init__(self, real, order):
        self._real = real
        self._order = order

    def __getattr__(self, name):
        if name == "memtotal":
            self._order.append("memtotal")
        return getattr(self._real, name)


def debug_record(text):
    return ("debug", text, (), text)



class CallLog:
    """A logger that notes in log each read of one of its methods and each call of it."""

    def __init__(self, log):
        self._log = log

    def __getattr__(self, method):
        self._log.append("logger." + method)
        return lambda fmt, *args: self._log.append(method + "()")


class NodeTableTest(NumaTestCase):
    def test_first_call_builds_the_table_and_later_calls_keep_it(self):
        order = []
        for name in ("update_stats", "get_cpu_count"):
            real = getattr(self.host, name)
            setattr(self.host, name, lambda real=real, name=name: order.append(name) or real())
            self.addCleanup(vars(self.host).pop, name)
        self.host.stats = StatsProbe(self.host.stats, order)
        logged = spy(self, self.host, "log_debug")
        records = []
        self.policy.get_policy_data = lambda cls: records

        self.policy.update_numa_stats()
        table = self.policy.node_info
        self.assertEqual(vars(QuonNumaPolicy)["node_info"], {})
        self.assertEqual(list(table), [0, 1])
        for n, node in table.items():
            self.assertIs(type(node), QuonNumaPolicy.Node)
            self.assertEqual(node.n, n)
        self.assertEqual(order, ["update_stats", "get_cpu_count", "memtotal"])
        self.assertEqual(list(self.policy.host_capacity.items()),
                         [("cpu", 8.0), ("mem", float(self.host.stats.memtotal))])
        self.assertTrue(all(type(v) is float for v in self.policy.host_capacity.values()))
        self.assertEqual(logged, [("update NUMA stats: %s", self.host.numa.stats)])
        self.assertIs(self.policy.all_ves_data, records)

        nodes = list(table.values())
        del order[:]
        self.host.advance(10)
        self.policy.update_numa_stats()
        self.assertIs(self.policy.node_info, table)
        self.assertEqual(list(table.values()), nodes)
        self.assertEqual(order, [])
        self.assertEqual(len(logged), 2)
        self.assertTrue(all(node.tv_update == self.host.clock for node in nodes))

    def test_log_records_are_finished_texts(self):
        self.policy.update_numa_stats()
        weights = [node.load_weight for node in self.policy.node_info.values()]
        self.assertEqual(self.log.records, [debug_record(text) for text in [
            "NUMA node[0] weights: %s" % weights[0],
            "NUMA node[1] weights: %s" % weights[1],
            "AVG weights: %s" % QuonNumaPolicy.AVG_LOADS,
            "adjusted NUMA node[0] weights: %s" % weights[0],
            "NUMA[0] VEs: []",
            "adjusted NUMA node[1] weights: %s" % weights[1],
            "NUMA[1] VEs: []",
        ]])
        self.assertEqual(list(QuonNumaPolicy.AVG_LOADS.items()), [
            ("mem", (weights[0]["mem"] + weights[1]["mem"]) / 2),
            ("cpu", (weights[0]["cpu"] + weights[1]["cpu"]) / 2)])

    def exclude(self, fault):
        self.host.unfix()
        self.host.numa.cpu_list[1] = [4, 5, 6, 7]
        self.policy = make_policy()
        self.log = self.policy.logger
        self.policy.update_numa_stats()
        fault()
        self.host.advance(10)
        self.log.clear()
        self.policy.update_numa_stats()

    def test_a_node_that_cannot_be_sampled_is_excluded(self):
        def no_ram():
            self.host.fix_node(1, memtotal=0)

        def no_cpus():
            self.host.numa.cpu_list[1] = []

        def later():
            def update():
                raise NotImplementedError("later")
            self.policy.node_info[1].update = update

        for fault, message in [(no_ram, "Node has no RAM"), (no_cpus, "Node has no CPUs"),
                               (later, "later")]:
            with self.subTest(fault.__name__):
                self.exclude(fault)
                node_0 = self.policy.node_info[0]
                self.assertEqual(list(self.policy.node_info), [0])
                method, fmt, args, text = self.log.records[1]
                self.assertEqual((method, fmt, text), (
                    "warning", "Exclude NUMA node %i: %s", "Exclude NUMA node 1: " + message))
                self.assertEqual(args[0], 1)
                self.assertIsInstance(args[1], RuntimeError)
                self.assertEqual(self.log.records[2][0], "debug")
                self.assertTrue(self.log.records[2][3].startswith("NUMA node[1] weights: {"))
                self.assertEqual(node_0.tv_update, self.host.clock)
                self.assertEqual(QuonNumaPolicy.AVG_LOADS, node_0.load_weight)

                # Out for good: the table is not built anew while it has a node.
                self.log.clear()
                self.policy.update_numa_stats()
                self.assertEqual(list(self.policy.node_info), [0])
                self.assertIs(self.policy.node_info[0], node_0)
                self.assertEqual(self.log.texts("warning"), [])

    def test_other_failures_leave_at_once(self):
        pve = self.register(self.host.add_ve("ct1", mem={0: GiB}))
        QuonNumaPolicy.AVG_LOADS.update({"mem": 0.1, "cpu": 0.2})
        self.host.fix_node(0, memtotal=0)
        self.host.fix_node(1, memusage=0)
        with self.assertRaises(AssertionError) as cm:
            self.policy.update_numa_stats()
        self.assertEqual(str(cm.exception), "Invalid load_weight[mem]: 0.0")
        self.assertEqual(list(self.policy.node_info), [0, 1])
        self.assertEqual(self.log.texts("warning"), ["Exclude NUMA node 0: Node has no RAM"])
        self.assertEqual(pve.usage, {"cpu": None, "mem": None})
        self.assertEqual(QuonNumaPolicy.AVG_LOADS, {"mem": 0.1, "cpu": 0.2})

    def test_every_node_excluded(self):
        self.register(self.host.add_ve("ct1", mem={0: GiB}))
        self.policy.update_numa_stats()
        old_nodes = list(self.policy.node_info.values())
        old_capacity = self.policy.host_capacity
        self.host.fix_node(0, memtotal=0)
        self.host.fix_node(1, memtotal=0)
        with self.assertRaises(ZeroDivisionError):
            self.policy.update_numa_stats()
        self.assertEqual(self.policy.node_info, {})
        self.assertEqual(self.log.texts("error"), ["No node for ct1, drop from balance list"])

        self.host.unfix()
        updates = spy(self, self.host, "update_stats")
        self.policy.update_numa_stats()
        self.assertEqual(list(self.policy.node_info), [0, 1])
        self.assertTrue(all(node not in old_nodes for node in self.policy.node_info.values()))
        self.assertEqual(len(updates), 1)
        self.assertIsNot(self.policy.host_capacity, old_capacity)
        self.assertEqual(self.policy.all_ves_data[0].node, 0)

    def test_record_classes_come_from_the_module_class(self):
        made = []

        class RecordVE(QuonNumaPolicy.VE):
            pass

        class RecordNode(QuonNumaPolicy.Node):
            def __init__(self, n):
                made.append(n)
                super().__init__(n)

        class Standin:
            VE = RecordVE
            Node = RecordNode

        ours = RecordVE(self.host.add_ve("ct1", mem={1: GiB}))
        self.policy.set_policy_data(ours.ve, ours)
        self.register(self.host.add_ve("ct2", mem={0: GiB}))
        self.set_module_global("QuonNumaPolicy", Standin)
        self.policy.update_numa_stats()
        self.assertEqual(made, [0, 1])
        self.assertTrue(all(type(n) is RecordNode for n in self.policy.node_info.values()))
        self.assertEqual(self.policy.all_ves_data, [ours])
        self.assertEqual(ours.node, 1)

    def test_log_methods_are_read_before_what_they_are_given(self):
        log = []

        class ModuleClass:
            def __getattr__(self, name):
                log.append("QuonNumaPolicy." + name)
                return getattr(QuonNumaPolicy, name)

        def no_ram():
            raise RuntimeError("Node has no RAM")

        pve = ve_record(self.host.add_ve("ct1"), rss=GiB,
                        usage_node={"cpu": {0: 1.0, 1: 0.0}, "mem": {0: GiB, 1: 0}})
        pve.update = lambda: None
        self.policy.set_policy_data(pve.ve, pve)
        node_0 = node_record(0, CAPACITY, {"mem": 0.5, "cpu": 0.25})
        node_1 = node_record(1, CAPACITY, {"mem": 0.1, "cpu": 0.1})
        node_0.update, node_1.update = lambda: None, no_ram
        set_table(self.policy, node_0, node_1)
        self.policy.logger = CallLog(log)
        self.set_module_global("QuonNumaPolicy", ModuleClass())
        watch(self.policy, "policy", log, {"get_policy_data"})
        watch(pve, "pve", log, {"ve"})
        for node in (node_0, node_1):
            watch(node, "node%d" % node.n, log, {"n", "load_weight", "ves"})

        self.policy.update_numa_stats()
        self.assertEqual(log, [
            "policy.get_policy_data", "QuonNumaPolicy.VE",
            "logger.debug", "node0.n", "node0.load_weight", "debug()",
            "logger.warning", "node1.n", "warning()", "node1.n",
            "logger.debug", "node1.n", "node1.load_weight", "debug()",
            "pve.ve", "pve.ve", "logger.debug", "pve.ve", "debug()",
            "node0.load_weight", "node0.load_weight", "logger.debug", "debug()",
            "logger.debug", "node0.n", "node0.load_weight", "debug()",
            "logger.debug", "node0.ves", "pve.ve", "debug()",
        ])

    def test_steps_are_called_through_the_object(self):
        calls = []

        class Probe(QuonNumaPolicy):
            def validate_ves(self):
                calls.append("validate_ves")
                return super().validate_ves()

            def adjust_loads_and_compute_avgs(self):
                calls.append("adjust_loads_and_compute_avgs")
                return super().adjust_loads_and_compute_avgs()

            def get_best_node(self, ve):
                calls.append(("get_best_node", ve))
                return 1

        policy = make_policy(Probe)
        pve = ve_record(self.host.add_ve("ct1", mem={0: GiB}))
        policy.set_policy_data(pve.ve, pve)
        own_averages = policy.AVG_LOADS = {"mem": None, "cpu": None}
        self.assertIsNone(policy.update_numa_stats())
        self.assertEqual(calls, ["validate_ves", "adjust_loads_and_compute_avgs",
                                 ("get_best_node", pve)])
        self.assertEqual(pve.node, 1)
        self.assertEqual(policy.node_info[1].ves, [pve])
        self.assertEqual(QuonNumaPolicy.AVG_LOADS, {"mem": None, "cpu": None})
        self.assertIsInstance(own_averages["cpu"], float)

    def test_allocations_stay_flat(self):
        self.register(self.host.add_ve("ct1", mem={0: GiB, 1: GiB}, cpu={0: 1.0}))
        self.register(self.host.add_ve("ct2", mem={1: GiB}, rss=-1))
        self.register(self.host.add_ve("ct3", limit=64 * GiB))

        start = self.host.clock

        def pass_():
            # The clock swings forth and back, so that every other pass takes a CPU sample
            # while the model's counters stay put.
            self.log.clear()
            self.host.clock = start + 1 if self.host.clock == start else start
            self.policy.update_numa_stats()

        # A pass frees a few dozen objects back to the interpreter's free lists, so the
        # count wobbles; a leak of one block per pass would still show over this many passes.
        flat = dict(repeat=1000, slack=60)
        assert_flat_allocations(self, pass_, **flat)
        self.host.numa.cpu_list[1] = []

        def rebuild_and_exclude():
            self.policy.node_info = {}
            pass_()

        assert_flat_allocations(self, rebuild_and_exclude, **flat)
        self.host.fix_node(0, memusage=0)
        assert_flat_allocations(self, rebuild_and_exclude, **flat)


class ValidationTest(NumaTestCase):
    def setUp(self):
        super().setUp()
        self.ct = self.host.add_ve("ct1", limit=GiB, mem={0: GiB})

    def test_drop_rules(self):
        def negative_rss():
            self.ct.rss = -1

        def zero_rss():
            self.ct.rss = 0

        def negative_memory_on_two_nodes():
            self.ct.fix_node(0, memtotal=-1)
            self.ct.fix_node(1, memtotal=-1)

        def no_memory():
            self.ct.set(mem={})

        def negative_cpu_use():
            # The counters go back between two samples.
            self.ct.fix_cpu(0, cpuuser=0)

        cases = [(negative_rss, True), (zero_rss, False), (negative_memory_on_two_nodes, True),
                 (no_memory, False), (negative_cpu_use, False)]
        for fault, dropped in cases:
            with self.subTest(fault.__name__):
                self.ct.unfix()
                self.ct.set(mem={0: GiB})
                self.ct.fix_cpu(0, cpuuser=500)
                self.policy = make_policy()
                self.log = self.policy.logger
                pve = self.register(self.ct)
                self.host.advance(1)
                self.policy.update_numa_stats()
                self.host.advance(1)
                fault()
                self.log.clear()
                self.policy.update_numa_stats()
                errors = self.records("error")
                nodes_with_pve = [n for n, node in self.policy.node_info.items()
                                  if pve in node.ves]
                if dropped:
                    self.assertEqual(errors, [("error", "Drop %s from balance list", (pve,),
                                               "Drop ct1 from balance list")])
                    self.assertNotIn(pve, self.policy.all_ves_data)
                    self.assertEqual(nodes_with_pve, [])
                else:
                    self.assertEqual(errors, [])
                    self.assertEqual(self.policy.all_ves_data, [pve])
                    self.assertEqual(nodes_with_pve, [pve.node])
                if fault is negative_cpu_use:
                    self.assertLess(pve.usage_node["cpu"][0], 0)

    def test_no_node_large_enough(self):
        self.ct.set(limit=9 * GiB)
        pve = self.register(self.ct)
        self.policy.update_numa_stats()
        self.assertEqual(self.records("error"), [(
            "error", "No node for %s, drop from balance list", (pve,),
            "No node for ct1, drop from balance list")])
        self.assertIsNone(pve.node)
        self.assertEqual(self.policy.all_ves_data, [])
        self.assertTrue(all(node.ves == [] for node in self.policy.node_info.values()))
        self.assertEqual(pve.usage["mem"], GiB)

    def test_missing_node_figures(self):
        pve = self.register(self.ct)
        del self.ct.numa.stats.memstats[1]
        with self.assertRaises(KeyError):
            self.policy.update_numa_stats()
        self.assertEqual(self.policy.all_ves_data, [pve])


class ExcludedHomeNodeTest(NumaTestCase):
    NODES = {0: dict(cpus="0-3", memtotal=4 * GiB), 1: dict(cpus="4-7", memtotal=8 * GiB)}

    def test_home_node_excluded_since(self):
        # (limit, home node afterwards): a record homed on an excluded node looks for a new
        # home as if it had none, and sits out the pass when nothing else fits.
        for limit, rehomed in [(2 * GiB, 0), (6 * GiB, None)]:
            with self.subTest(limit=limit):
                self.host.unfix()
                self.policy = make_policy()
                self.log = self.policy.logger
                ct = self.host.add_ve("ct%d" % (limit // GiB), limit=limit, mem={1: GiB})
                pve = self.register(ct)
                self.policy.update_numa_stats()
                self.assertEqual(pve.node, 1)
                self.host.fix_node(1, memtotal=0)
                for _ in range(2):
                    self.log.clear()
                    self.policy.update_numa_stats()
                    self.assertEqual(pve.node, rehomed)
                    self.assertEqual(self.policy.node_info[0].ves, [pve] if rehomed == 0 else [])
                    no_node = ["No node for %s, drop from balance list" % ct]
                    self.assertEqual(self.log.texts("error"), [] if rehomed == 0 else no_node)
                ct.running = False
                del self.host.ves[ct.name]


class AdjustmentTest(NumaTestCase):
    """Weights adjusted on records set up by hand: the worked example of two nodes of 8 CPUs
    and 16 GiB, and a VE homed on node 0 with use on both."""

    def setUp(self):
        super().setUp()
        self.ct = self.host.add_ve("ct101")

    def pve(self, ct, node, cpu, mem):
        return ve_record(ct, node=node, usage_node={"cpu": cpu, "mem": mem})

    def test_worked_example(self):
        cases = [
            (0.125, 0.0625, "{'mem': 0.0625, 'cpu': 0.25}", 0.3125),
            (0.03125, 0, "{'mem': 0, 'cpu': 0.25}", 0.28125),
        ]
        for node_1_mem, adjusted_mem, node_1_text, avg_mem in cases:
            with self.subTest(node_1_mem=node_1_mem):
                self.log.clear()
                node_0 = node_record(0, CAPACITY, {"mem": 0.5, "cpu": 0.25})
                node_1 = node_record(1, CAPACITY, {"mem": node_1_mem, "cpu": 0.5})
                set_table(self.policy, node_0, node_1)
                pve = self.pve(self.ct, 0, {0: 1.0, 1: 2.0}, {0: 4 * GiB, 1: GiB})
                self.policy.all_ves_data = [pve]
                self.assertIsNone(self.policy.adjust_loads_and_compute_avgs())
                self.assertEqual(node_0.load_weight, {"mem": 0.5625, "cpu": 0.5})
                self.assertEqual(node_1.load_weight, {"mem": adjusted_mem, "cpu": 0.25})
                self.assertIs(type(node_1.load_weight["mem"]), type(adjusted_mem))
                self.assertEqual(list(QuonNumaPolicy.AVG_LOADS.items()),
                                 [("mem", avg_mem), ("cpu", 0.375)])
                self.assertEqual((node_0.ves, node_1.ves), ([pve], []))
                self.assertEqual(self.log.records, [debug_record(text) for text in [
                    "VE[ct101] weights: {'mem': {0: 0.25, 1: 0.0625}, "
                    "'cpu': {0: 0.125, 1: 0.25}}",
                    "AVG weights: {'mem': %r, 'cpu': 0.375}" % avg_mem,
                    "adjusted NUMA node[0] weights: {'mem': 0.5625, 'cpu': 0.5}",
                    "NUMA[0] VEs: ['ct101']",
                    "adjusted NUMA node[1] weights: " + node_1_text,
                    "NUMA[1] VEs: []",
                ]])

    def test_walk_order_shows_through_the_clamp(self):
        capacity = {"cpu": 1.0, "mem": 1.0}
        ct2 = self.host.add_ve("ct102")
        results = {}
        for order in ("ab", "ba"):
            node_0 = node_record(0, capacity, {"mem": 0.0, "cpu": 0.1})
            node_1 = node_record(1, capacity, {"mem": 0.0, "cpu": 0.1})
            set_table(self.policy, node_0, node_1)
            a = self.pve(self.ct, 0, {0: 0.0, 1: 0.3}, {0: 0, 1: 0})
            b = self.pve(ct2, 1, {0: 0.05, 1: 0.0}, {0: 0, 1: 0})
            self.policy.all_ves_data = [a, b] if order == "ab" else [b, a]
            self.policy.adjust_loads_and_compute_avgs()
            results[order] = node_1.load_weight["cpu"]
            self.assertEqual((node_0.ves, node_1.ves), ([a], [b]))
            # Nothing to take off: an exact 0.0 is not negative and stays a float.
            self.assertIs(type(node_1.load_weight["mem"]), float)
        # a first: node 1 drops to 0 before b adds its share; b first: a's 0.3 wipes it out.
        self.assertAlmostEqual(results["ab"], 0.05, places=12)
        self.assertIs(type(results["ba"]), int)
        self.assertEqual(results["ba"], 0)

    def test_reads_follow_the_adjustment_steps(self):
        # Per load type on the other node: the subtraction, the clamp (its argument, then its
        # target), then the home node's share against the home node's own capacity.
        log = []
        node_0 = node_record(0, CAPACITY, {"mem": 0.5, "cpu": 0.25})
        node_1 = node_record(1, CAPACITY, {"mem": 0.125, "cpu": 0.5})
        set_table(self.policy, node_0, node_1)
        self.policy.all_ves_data = [self.pve(self.ct, 0, {0: 1.0, 1: 2.0}, {0: GiB, 1: GiB})]
        for node in (node_0, node_1):
            watch(node, "node%d" % node.n, log, {"capacity", "load_weight"})
        self.policy.adjust_loads_and_compute_avgs()
        one_load = ["node1.capacity", "node1.load_weight", "node1.load_weight",
                    "node1.load_weight", "node0.load_weight", "node0.capacity"]
        # The home node comes first in the table: its own weights only set the VE's shares.
        self.assertEqual(log[:14], ["node0.capacity", "node0.capacity"] + one_load * 2)
        self.assertEqual((node_1.load_weight, node_0.load_weight),
                         ({"mem": 0.0625, "cpu": 0.25}, {"mem": 0.5625, "cpu": 0.5}))

    def test_one_node(self):
        node = node_record(0, CAPACITY, {"mem": 0.5, "cpu": 0.25})
        set_table(self.policy, node)
        pve = self.pve(self.ct, None, {0: 1.0}, {0: GiB})
        self.policy.all_ves_data = [pve]
        self.policy.adjust_loads_and_compute_avgs()
        self.assertEqual(pve.node, 0)
        self.assertEqual(node.load_weight, {"mem": 0.5, "cpu": 0.25})
        self.assertEqual(QuonNumaPolicy.AVG_LOADS, node.load_weight)

    def test_missing_figures(self):
        set_table(self.policy, node_record(0, CAPACITY, {"mem": 0.5, "cpu": 0.25}))
        self.policy.all_ves_data = [self.pve(self.ct, 0, {}, {0: GiB})]
        with self.assertRaises(KeyError):
            self.policy.adjust_loads_and_compute_avgs()


if __name__ == "__main__":
    unittest.main()
