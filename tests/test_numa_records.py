"""The NUMA policy's records: CPU-use averaging, the node record and the VE record."""

import copy
import unittest
from unittest import mock

import quonpolicies.QuonNumaPolicy as module
from corvad.model import GiB, MiB, NumaStats, VEMemStat
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy, get_cpu_usage
from support.fixtures import assert_flat_allocations
from support.numa import CpuTimes, NumaTestCase, spy, watch

Node = QuonNumaPolicy.Node
VE = QuonNumaPolicy.VE


class GetCpuUsageTest(unittest.TestCase):
    def setUp(self):
        for name in ("SC_CLK_TCK", "AVG_WINDOW"):
            self.addCleanup(setattr, module, name, getattr(module, name))
        module.SC_CLK_TCK = 100

    def test_worked_example(self):
        prev = {3: 10000}
        result = get_cpu_usage({3: CpuTimes(1000, 100)}, prev, 2000, 0.2)
        self.assertIs(type(result), float)
        self.assertEqual(result, 0.25)
        self.assertEqual(prev, {3: 11000})
        self.assertIs(type(prev[3]), int)

    def test_cases(self):
        # (clock ticks per second, counters, previous ms, delta_ms, avrg, result, ms afterwards)
        cases = [
            ("nothing to sample", 100, {}, {}, 1000, 0, 0.0, {}),
            ("no time passed", 100, {0: CpuTimes(500, 0)}, {0: 10}, 0, 1.2, 1.0, {0: 10}),
            ("clock went back", 100, {0: CpuTimes(500, 0)}, {0: 10}, -5, 1.2, 1.0, {0: 10}),
            ("first sight of a CPU", 100, {0: CpuTimes(40, 10)}, {}, 1000, 0, 0.0, {0: 500}),
            ("vanished CPU keeps its entry", 100, {0: CpuTimes(40, 10)}, {0: 300, 9: 7}, 1000, 0,
             0.2 / 6, {0: 500, 9: 7}),
            ("two CPUs add up", 100, {0: CpuTimes(100, 0), 1: CpuTimes(0, 50)}, {0: 0, 1: 0},
             2000, 0, (0.5 + 0.25) / 6, {0: 1000, 1: 500}),
            ("rate not dividing 1000", 300, {0: CpuTimes(1000, 0)}, {0: 2400}, 1000, 0, 0.6 / 6,
             {0: 3000}),
            ("rate above 1000", 2000, {0: CpuTimes(1000, 0)}, {0: 0}, 1000, 0.6, 0.5, {0: 0}),
        ]
        for name, rate, counters, prev, delta_ms, avrg, result, after in cases:
            with self.subTest(name):
                module.SC_CLK_TCK = rate
                got = get_cpu_usage(counters, prev, delta_ms, avrg)
                self.assertIs(type(got), float)
                self.assertEqual(got, result)
                self.assertEqual(prev, after)

    def test_constants_are_read_at_each_call(self):
        module.AVG_WINDOW = 1
        self.assertEqual(get_cpu_usage({0: CpuTimes(100, 0)}, {0: 0}, 1000, 0.5), (1.0 + 0.5) / 2)
        module.SC_CLK_TCK = 1000
        self.assertEqual(get_cpu_usage({0: CpuTimes(100, 0)}, {0: 0}, 1000, 0.5), (0.1 + 0.5) / 2)

    def test_bad_records_raise(self):
        cases = [
            ({0: object()}, AttributeError),
            ({0: CpuTimes(None, 0)}, TypeError),
        ]
        for counters, error in cases:
            with self.subTest(error=error.__name__):
                with self.assertRaises(error):
                    get_cpu_usage(counters, {}, 1000, 0)
        with self.assertRaises(TypeError):
            get_cpu_usage({}, {}, None, 0)


FIELDS = ["n", "host", "memstats", "cpustats", "prev_cpu_usage", "tv_update", "ves", "capacity",
          "load_weight", "cpuusage", "low_memory_threshold"]


def snapshot(record):
    return {name: copy.copy(value) if isinstance(value, (dict, list)) else value
            for name, value in vars(record).items()}



class NodeTest(NumaTestCase):
    NODES = {0: dict(cpus="0-3", memtotal=8 * GiB), 1: dict(cpus="4-7", memtotal=4 * GiB)}

    def setUp(self):
        super().setUp()
        self.set_module_global("SC_CLK_TCK", 100)

    def pin_counters(self, n, ticks):
        for c in self.host.numa.cpu_list[n]:
            self.host.fix_cpu(c, cpuuser=ticks.get(c, 0), cpusystem=0)
        self.host.numa.update_stats()

    def test_construction(self):
        node = Node(1)
        self.assertEqual(list(vars(node)), FIELDS)
        self.assertIs(node.host, self.host)
        self.assertIs(node.memstats, self.host.numa.stats.memstats[1])
        self.assertIs(node.cpustats, self.host.numa.stats.cpustats[1])
        self.assertEqual((node.prev_cpu_usage, node.ves, node.capacity, node.load_weight),
                         ({}, [], {}, {}))
        self.assertEqual(node.tv_update, self.host.clock)
        self.assertIs(type(node.cpuusage), int)
        self.assertEqual(node.cpuusage, 0)
        self.assertEqual((str(node), int(node)), ("1", 1))
        other = Node(0)
        for mine, theirs in [(node.prev_cpu_usage, other.prev_cpu_usage), (node.ves, other.ves),
                             (node.capacity, other.capacity),
                             (node.load_weight, other.load_weight)]:
            self.assertIsNot(mine, theirs)

    def test_low_memory_threshold(self):
        floor = 134217728
        for high in [16 * MiB, float(floor), 256 * MiB]:
            with self.subTest(high=high):
                self.host.numa.zoneinfo["high"] = high
                nodes = [Node(0), Node(1)]
                expected = high if high >= floor else floor
                for node in nodes:
                    # On a tie the zone figure itself is kept: a float stays a float.
                    self.assertEqual(node.low_memory_threshold, expected)
                    self.assertIs(type(node.low_memory_threshold), type(expected))

    def test_updates_measure_cpu_use(self):
        self.pin_counters(0, {})
        node = Node(0)
        self.host.advance(1)
        node.update()
        self.assertEqual(list(node.capacity.items()), [("cpu", 4.0), ("mem", float(8 * GiB))])
        self.assertTrue(all(type(v) is float for v in node.capacity.values()))
        self.assertEqual(list(node.load_weight), ["mem", "cpu"])
        self.assertEqual(node.load_weight["mem"], node.memstats.memusage / (8.0 * GiB))
        self.assertIs(type(node.cpuusage), float)
        self.assertEqual(node.cpuusage, 0.0)
        self.assertEqual(node.load_weight["cpu"], 0.0)
        self.assertEqual(node.prev_cpu_usage, {0: 0, 1: 0, 2: 0, 3: 0})

        # Two CPUs busy for a whole second out of two: one CPU in use.
        self.host.advance(2)
        self.pin_counters(0, {0: 100, 2: 100})
        node.update()
        self.assertEqual(node.cpuusage, 1.0 / 6)
        self.assertEqual(node.load_weight["cpu"], (1.0 / 6) / 4.0)
        self.assertEqual(node.tv_update, self.host.clock)
        self.assertEqual(node.prev_cpu_usage, {0: 1000, 1: 0, 2: 1000, 3: 0})

        # The wall clock stepped back: no interval, the counters stay the baseline.
        self.host.advance(-5)
        self.pin_counters(0, {0: 900, 2: 900})
        previous = node.cpuusage
        node.update()
        self.assertEqual(node.cpuusage, 5 * previous / 6)
        self.assertEqual(node.tv_update, self.host.clock)
        self.assertEqual(node.prev_cpu_usage, {0: 1000, 1: 0, 2: 1000, 3: 0})

    def test_two_clock_readings(self):
        node = Node(0)
        node.tv_update = 1000.0
        calls = []
        self.set_module_global(
            "get_cpu_usage", lambda *args: calls.append(args) or 0.5)
        with mock.patch("time.time", side_effect=[1002.5, 1007.0]):
            node.update()
        self.assertEqual(len(calls), 1)
        cpustats, prev, delta_ms, avrg = calls[0]
        self.assertIs(cpustats, node.cpustats)
        self.assertIs(prev, node.prev_cpu_usage)
        self.assertEqual((delta_ms, avrg), (2500.0, 0))
        self.assertEqual(node.tv_update, 1007.0)
        self.assertEqual(node.load_weight["cpu"], 0.5 / 4.0)

    def test_reads_follow_the_update_steps(self):
        log = []
        watch(self.host.numa, "numa", log)
        watch(self.host.numa.stats.memstats[0], "memstats", log)
        update = watch(Node(0), "node", log).update
        del log[:]
        update()
        self.assertEqual(log, [
            "node.memstats", "memstats.memtotal",
            "node.host", "numa.cpu_list", "node.n",
            "node.memstats", "memstats.memtotal",
            "node.memstats", "memstats.memusage", "node.capacity", "node.load_weight",
            "node.load_weight",
            "node.tv_update",
            "node.cpustats", "node.prev_cpu_usage", "node.cpuusage",
            "node.cpuusage",
            "node.cpuusage", "node.capacity", "node.load_weight",
        ])

    def test_refusals_change_nothing(self):
        def no_ram():
            self.host.fix_node(1, memtotal=0)

        def no_cpus():
            self.host.numa.cpu_list[1] = []

        def no_cpu_list():
            del self.host.numa.cpu_list[1]

        cases = [(no_ram, RuntimeError, "Node has no RAM"),
                 (no_cpus, RuntimeError, "Node has no CPUs"),
                 (no_cpu_list, KeyError, "1")]
        for fault, error, message in cases:
            with self.subTest(fault.__name__):
                self.host.numa.cpu_list[1] = [4, 5, 6, 7]
                self.host.unfix()
                self.host.numa.update_stats()
                node = Node(1)
                node.update()
                self.host.advance(1)
                before = snapshot(node)
                fault()
                with self.assertRaises(error) as cm:
                    node.update()
                self.assertEqual(str(cm.exception), message)
                self.assertEqual(snapshot(node), before)

    def test_no_memory_in_use(self):
        self.host.fix_node(0, memusage=0)
        node = Node(0)
        before = snapshot(node)
        with self.assertRaises(AssertionError) as cm:
            node.update()
        self.assertEqual(str(cm.exception), "Invalid load_weight[mem]: 0.0")
        self.assertEqual(node.capacity, {"cpu": 4.0, "mem": float(8 * GiB)})
        self.assertEqual(node.load_weight, {"mem": 0.0})
        for name in ("tv_update", "prev_cpu_usage", "cpuusage"):
            self.assertEqual(getattr(node, name), before[name])

    def test_counter_going_backwards(self):
        self.pin_counters(0, {0: 500})
        node = Node(0)
        node.update()
        self.host.advance(1)
        node.update()
        weight = node.load_weight["cpu"]
        self.host.advance(1)
        self.pin_counters(0, {0: 100})
        with self.assertRaises(AssertionError) as cm:
            node.update()
        self.assertLess(node.cpuusage, 0)
        self.assertEqual(str(cm.exception), "Invalid stats cpuusage: {}".format(node.cpuusage))
        self.assertEqual(node.tv_update, self.host.clock)
        self.assertEqual(node.load_weight["cpu"], weight)

    def test_allocations_stay_flat(self):
        node = Node(0)

        def tick():
            self.host.advance(1)
            node.update()

        assert_flat_allocations(self, tick)
        self.host.fix_node(0, memtotal=0)
        assert_flat_allocations(self, node.update)
        self.host.unfix()
        self.host.fix_node(0, memusage=0)
        assert_flat_allocations(self, node.update)


class VERecordTest(NumaTestCase):
    def setUp(self):
        super().setUp()
        self.set_module_global("SC_CLK_TCK", 100)
        self.ct = self.host.add_ve("ct101", limit=4 * GiB, guarantee=GiB, nr_cpus=2,
                                   mem={0: GiB, 1: 2 * GiB}, rss=2 * GiB)

    def pin_counters(self, ticks):
        for c in self.host.numa.cpu_list[0] + self.host.numa.cpu_list[1]:
            self.ct.fix_cpu(c, cpuuser=ticks.get(c, 0), cpusystem=0)

    def test_construction_calls_nothing(self):
        pve = VE(object())
        self.assertEqual(list(vars(pve)),
                         ["ve", "usage_node", "tv_update", "prev_cpu_usage", "usage", "node"])
        self.assertEqual(list(pve.usage_node.items()), [("cpu", {}), ("mem", {})])
        self.assertEqual(list(pve.usage.items()), [("cpu", None), ("mem", None)])
        self.assertIsNone(pve.node)
        self.assertEqual(pve.tv_update, self.host.clock)
        with self.assertRaises(AttributeError):
            pve.rss

    def test_records_share_nothing(self):
        a, b = VE(self.ct), VE(self.ct)
        a.usage_node["cpu"][0] = 1.0
        a.usage_node["mem"][0] = 1
        a.prev_cpu_usage[0] = 1
        a.usage["cpu"] = 1.0
        self.assertEqual((b.usage_node, b.prev_cpu_usage, b.usage),
                         ({"cpu": {}, "mem": {}}, {}, {"cpu": None, "mem": None}))

    def test_updates(self):
        logged = spy(self, self.ct, "log_debug")
        pve = VE(self.ct)
        self.pin_counters({})
        self.host.advance(1)
        pve.update()
        self.assertEqual(logged, [("update NUMA stats: %s", self.ct.numa.stats)])
        self.assertEqual(pve.usage_node, {"cpu": {0: 0.0, 1: 0.0}, "mem": {0: GiB, 1: 2 * GiB}})
        self.assertEqual(list(pve.usage.items()), [("cpu", 0.0), ("mem", 3 * GiB)])
        self.assertEqual(pve.rss, 2 * GiB)

        # One CPU of node 0 busy all of two seconds: one sixth of it after smoothing.
        usage = pve.usage
        self.host.advance(2)
        self.pin_counters({1: 200})
        self.ct.set(mem={0: 3 * GiB, 1: 0}, rss=GiB)
        pve.update()
        self.assertEqual(pve.usage_node, {"cpu": {0: 1.0 / 6, 1: 0.0}, "mem": {0: 3 * GiB, 1: 0}})
        self.assertIs(pve.usage, usage)
        self.assertEqual(pve.usage, {"cpu": 1.0 / 6, "mem": 3 * GiB})
        self.assertEqual(pve.rss, GiB)

    def test_statistics_are_read_after_their_refresh(self):
        calls = []
        fresh = NumaStats({1: VEMemStat()}, {})
        fresh.memstats[1].memtotal = 7

        def update_stats():
            calls.append("update_stats")
            self.ct.numa.stats = fresh

        self.ct.numa.update_stats = update_stats
        self.ct.log_debug = lambda fmt, stats: calls.append((fmt, stats))
        self.ct.get_rss = lambda: calls.append("get_rss") or 5
        pve = VE(self.ct)
        pve.update()
        self.assertEqual(calls, ["update_stats", ("update NUMA stats: %s", fresh), "get_rss"])
        self.assertEqual((pve.usage_node, pve.usage, pve.rss),
                         ({"cpu": {}, "mem": {1: 7}}, {"cpu": 0, "mem": 7}, 5))

    def test_clock_going_back_measures_no_interval(self):
        calls = []
        self.set_module_global("get_cpu_usage", lambda *args: calls.append(args) or 0.5)
        pve = VE(self.ct)
        self.host.advance(-3)
        pve.update()
        self.assertEqual([c[2] for c in calls], [0, 0])
        self.assertTrue(all(type(c[2]) is int for c in calls))
        self.assertTrue(all(c[1] is pve.prev_cpu_usage for c in calls))
        self.assertEqual([c[3] for c in calls], [0, 0])
        self.assertEqual(pve.tv_update, self.host.clock)
        self.host.advance(4)
        pve.update()
        self.assertEqual([c[2:] for c in calls[2:]], [(4000.0, 0.5), (4000.0, 0.5)])

    def test_nodes_that_leave_the_statistics_keep_their_figures(self):
        pve = VE(self.ct)
        pve.update()
        del self.ct.numa.stats.memstats[1]
        del self.ct.numa.stats.cpustats[1]
        self.ct.set(mem={0: 2 * GiB, 1: 5 * GiB})
        pve.update()
        self.assertEqual(pve.usage_node["mem"], {0: 2 * GiB, 1: 2 * GiB})
        self.assertEqual(pve.usage["mem"], 4 * GiB)

        self.ct.numa.stats = NumaStats({}, {})
        empty = VE(self.ct)
        empty.update()
        self.assertEqual(empty.usage, {"cpu": 0, "mem": 0})
        self.assertTrue(all(type(v) is int for v in empty.usage.values()))

    def test_forwarders_read_the_ve_each_time(self):
        pve = VE(self.ct)
        self.assertEqual((pve.effective_limit, pve.guarantee, pve.nr_cpus), (4 * GiB, GiB, 2))
        self.ct.set(limit=GiB, guarantee=MiB, nr_cpus=8)
        self.assertEqual((pve.effective_limit, pve.guarantee, pve.nr_cpus), (GiB, MiB, 8))
        answer = object()
        self.ct.numa_configured = lambda: answer
        self.assertIs(pve.numa_configured(), answer)
        self.assertEqual(str(pve), "ct101")
        self.assertEqual("%s" % pve, "ct101")
        for name in ("effective_limit", "guarantee", "nr_cpus"):
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    setattr(pve, name, 1)

    def test_failures_keep_what_was_done(self):
        pve = VE(self.ct)
        self.host.advance(1)
        pve.update()
        self.host.advance(2)
        self.pin_counters({0: 200})
        self.ct.fail("get_rss", OSError("gone"))
        with self.assertRaises(OSError):
            pve.update()
        self.assertEqual(pve.usage_node["cpu"][0], 1.0 / 6)
        self.assertEqual(pve.usage["cpu"], 0.0)
        self.assertEqual(pve.tv_update, self.host.clock)

        self.ct.numa.fail("update_stats", RuntimeError("no stats"))
        with self.assertRaises(RuntimeError):
            pve.update()

    def test_allocations_stay_flat(self):
        pve = VE(self.ct)

        def tick():
            self.host.advance(1)
            pve.update()

        assert_flat_allocations(self, tick)
        self.ct.fail("get_rss", OSError)
        assert_flat_allocations(self, pve.update)


if __name__ == "__main__":
    unittest.main()
