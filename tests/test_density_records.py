"""The density policy's records: VERef around a host VE, and the Numa node sampler."""

import builtins
import io
import unittest
from unittest import mock

import quonpolicies.QuonDensity as density
from support.density import DensityHost
from support.fixtures import assert_flat_allocations

VERef = density.QuonDensity.VERef
Numa = density.QuonDensity.Numa


class FakeVE:
    """A host VE that records its calls; `cpus_nodes` is what get_cpus_nodes() returns."""

    def __init__(self, cpus_nodes=(), configured=False):
        self.calls = []
        self.cpus_nodes = cpus_nodes
        self.configured = configured
        self.name, self.mem_min, self.nr_cpus = object(), object(), object()
        self.config = mock.Mock(limit=object())
        self.rss = object()

    def numa_enforce_settings(self):
        self.calls.append(("numa_enforce_settings",))

    def numa_configured(self):
        self.calls.append(("numa_configured",))
        return self.configured

    def reset_numa_settings(self):
        self.calls.append(("reset_numa_settings",))

    def get_rss(self):
        return self.rss

    def get_cpus_nodes(self):
        return self.cpus_nodes() if callable(self.cpus_nodes) else self.cpus_nodes

    def set_node_list(self, nodes):
        self.calls.append(("set_node_list", nodes))

    def set_cpus_by_nodes(self, nodes):
        self.calls.append(("set_cpus_by_nodes", nodes))


class VERefTest(unittest.TestCase):
    def test_new_record(self):
        ve = FakeVE()
        ver = VERef(ve)
        self.assertEqual(list(vars(ver)), ["_ve", "_node_id"])
        self.assertIs(ver._ve, ve)
        self.assertIsNone(ver.node_id)
        self.assertEqual(ve.calls, [("numa_enforce_settings",)])
        with self.assertRaises(AttributeError):
            ver.node_id = 1

    def test_failing_enforce_leaves_no_record(self):
        ve = FakeVE()
        ve.numa_enforce_settings = mock.Mock(side_effect=OSError("no cgroup"))
        with self.assertRaises(OSError):
            VERef(ve)

    def test_values_come_from_the_host_ve_unchanged(self):
        ve = FakeVE(configured=object())
        ver = VERef(ve)
        for method, value in [("get_name", ve.name), ("get_mem_limit", ve.config.limit),
                              ("get_mem_min", ve.mem_min), ("get_mem_rss", ve.rss),
                              ("get_vcpu_num", ve.nr_cpus), ("numa_configured", ve.configured)]:
            with self.subTest(method=method):
                self.assertIs(getattr(ver, method)(), value)

    def test_refresh_node_cpus_pin(self):
        # (node before, get_cpus_nodes() result, node after)
        cases = [(None, {3}, 3), (None, set(), None), (5, {1, 2}, 5), (5, [7], 7),
                 (5, set(), 5), (None, [0, 0], None)]
        for before, nodes, after in cases:
            with self.subTest(before=before, nodes=nodes):
                ver = VERef(FakeVE(cpus_nodes=lambda: type(nodes)(nodes)))
                ver._node_id = before
                self.assertIsNone(ver.refresh_node_cpus_pin())
                self.assertEqual(ver.node_id, after)

    def test_refresh_with_odd_answers(self):
        class OneWithoutPop:
            def __len__(self):
                return 1

        for answer, exc in [(None, TypeError), (OneWithoutPop(), AttributeError)]:
            with self.subTest(answer=answer):
                ver = VERef(FakeVE(cpus_nodes=answer))
                with self.assertRaises(exc):
                    ver.refresh_node_cpus_pin()
                self.assertIsNone(ver.node_id)

    def test_pinning_calls(self):
        for method, call in [("pin_to_node_cpus", "set_cpus_by_nodes"),
                             ("pin_to_node", "set_node_list")]:
            with self.subTest(method=method):
                ve = FakeVE()
                ver = VERef(ve)
                self.assertIsNone(getattr(ver, method)(2))
                getattr(ver, method)(2)
                self.assertEqual(ve.calls[1:], [(call, [2]), (call, [2])])
                self.assertIsNot(ve.calls[1][1], ve.calls[2][1])
                self.assertEqual(ver.node_id, 2)

                setattr(ve, call, mock.Mock(side_effect=RuntimeError("busy")))
                with self.assertRaises(RuntimeError):
                    getattr(ver, method)(4)
                self.assertEqual(ver.node_id, 2)

    def test_reset_node_list(self):
        for configured, calls, node in [(True, [("numa_configured",)], 1),
                                        (0, [("numa_configured",), ("reset_numa_settings",)],
                                         None)]:
            with self.subTest(configured=configured):
                ve = FakeVE(configured=configured)
                ver = VERef(ve)
                ver._node_id = 1
                del ve.calls[:]
                self.assertIsNone(ver.reset_node_list())
                self.assertEqual(ve.calls, calls)
                self.assertEqual(ver.node_id, node)


class TrackedFile(io.StringIO):
    def __init__(self, text, fail=None):
        super().__init__(text)
        self.fail = fail
        self.reads = 0

    def read(self, *args):
        self.reads += 1
        if self.fail:
            raise self.fail
        return super().read(*args)


class SamplerTest(unittest.TestCase):
    def setUp(self):
        self.host = DensityHost({0: "0-1", 1: "2", 2: ""}, keep_actions=8)

    def sampler(self, n):
        with self.host.model.patch_sysfs():
            return Numa(n)

    def set_sample(self, total, idle):
        # node 1 has the one CPU 2
        self.host.set_cpu(2, busy=total - idle, idle=idle)

    def test_construction(self):
        texts = []
        with mock.patch.object(density, "parse_range_list",
                               lambda text: texts.append(text) or [0, 1]):
            node = self.sampler(0)
        self.assertEqual(texts, ["0-1\n"])
        self.assertEqual(list(vars(node)),
                         ["_numa_id", "_host", "_cpu_list", "_cpu_stats", "_cpu_usage_cache"])
        self.assertIs(node._host, self.host.model)
        self.assertEqual((node.numa_id, node._cpu_list, node.get_cpu_num()), (0, [0, 1], 2))
        self.assertIsInstance(node._cpu_stats, Numa.CpuStat)
        self.assertIsNone(node._cpu_usage_cache)
        with self.assertRaises(AttributeError):
            node.numa_id = 1

    def test_cpulist_file_is_read_once_and_closed(self):
        path = "/sys/devices/system/node/node1/cpulist"
        # (how the file fails, the parser, the exception that leaves the constructor)
        cases = [(None, None, None),
                 (OSError(5, "Input/output error"), None, OSError),
                 (None, ValueError("bad range"), ValueError)]
        for fail, parse_error, exc in cases:
            with self.subTest(fail=fail, parse_error=parse_error):
                opened = []

                def fake_open(*args, **kwargs):
                    opened.append((args, kwargs, TrackedFile("2\n", fail)))
                    return opened[-1][2]

                def parse(text):
                    if parse_error:
                        raise parse_error
                    return [2]

                with mock.patch.object(builtins, "open", fake_open), \
                        mock.patch.object(density, "parse_range_list", parse):
                    if exc is None:
                        Numa(1)
                    else:
                        with self.assertRaises(exc):
                            Numa(1)
                [(args, kwargs, f)] = opened
                self.assertEqual((args, kwargs), ((path,), {}))
                self.assertEqual(f.reads, 1)
                self.assertTrue(f.closed)

    def test_missing_node_file(self):
        with self.assertRaises(FileNotFoundError):
            self.sampler(7)

    def test_cpu_sample_sums_every_counter(self):
        node = self.sampler(0)
        self.host.model.fix_cpu(0, cpuuser=30, cpusystem=10, cpuidle=60)
        self.host.model.fix_cpu(1, cpuuser=5, cpusystem=0, cpuidle=1)
        sample = node._get_cpu_stats()
        self.assertEqual(sample, (106, 61))
        self.assertEqual([type(x) for x in sample], [int, int])

    def test_cpu_usage_windows(self):
        # (first sample, later samples with the result of each get_cpu_usage call; a result
        # marked True also replaces the accepted sample)
        cases = [
            ((1000, 600), [((1000, 600), 0.0, False)]),
            ((1000, 600), [((1100, 650), 0.5, True), ((1100, 650), 0.5, False)]),
            ((1000, 600), [((1100, 700), 0.0, True), ((1100, 700), 0.0, False)]),
            ((1000, 600), [((1100, 650), 0.5, True), ((1300, 850), 0.0, True),
                           ((1400, 875), 0.75, True)]),
        ]
        for first, steps in cases:
            with self.subTest(first=first, steps=steps):
                self.set_sample(*first)
                node = self.sampler(1)
                for sample, share, accepted in steps:
                    before = node._cpu_stats
                    self.set_sample(*sample)
                    result = node.get_cpu_usage()
                    self.assertIs(type(result), float)
                    self.assertEqual(result, share)
                    if accepted:
                        self.assertEqual(node._cpu_stats, sample)
                    else:
                        self.assertIs(node._cpu_stats, before)

    def test_node_without_cpus(self):
        node = self.sampler(2)
        self.host.add_cpu_time(0, busy=10, idle=10)
        self.assertEqual((node.get_cpu_num(), node._get_cpu_stats(), node.get_cpu_usage()),
                         (0, (0, 0), 0.0))

    def test_usage_row(self):
        self.set_sample(1000, 600)
        node = self.sampler(1)
        self.set_sample(1100, 650)
        self.host.model.fix_node(1, memtotal=1000, memavailable=250, memfree=200)
        usage = node.get_usage()
        self.assertEqual(list(usage.items()),
                         [("node_id", 1), ("capacity", 1000), ("load", 62.5),
                          ("free_memory", 200)])
        self.host.model.fix_node(1, memtotal=2000)
        self.assertEqual(node.get_capacity(), 2000)
        self.assertEqual(node.get_mem_stats(),
                         {"memtotal": 2000, "memavailable": 250, "memfree": 200})

    def test_missing_figures(self):
        node = self.sampler(0)
        kept = node._cpu_stats
        # (host answer that lacks something, the sampler call, the exception)
        cases = [("get_cpu_stats", {0: {"cpuidle": 1}}, node.get_cpu_usage, KeyError),
                 ("get_cpu_stats", {0: {"cpuuser": 1}, 1: {"cpuuser": 1}}, node.get_usage,
                  KeyError),
                 ("get_numa_stats", {1: {}}, node.get_capacity, KeyError),
                 ("get_numa_stats", {0: {"memtotal": 0, "memavailable": 0, "memfree": 0}},
                  node.get_usage, ZeroDivisionError)]
        for method, answer, call, exc in cases:
            with self.subTest(method=method, answer=answer):
                with mock.patch.object(self.host.model, method, lambda: answer):
                    with self.assertRaises(exc):
                        call()
                self.assertIs(node._cpu_stats, kept)

    def test_allocations_stay_flat(self):
        node = self.sampler(0)

        def sample():
            self.host.add_cpu_time(0, busy=1, idle=1)
            node.get_usage()

        for call in (sample, lambda: self.sampler(0), lambda: self.sampler(7)):
            with self.subTest(call=call):
                assert_flat_allocations(self, call)


if __name__ == "__main__":
    unittest.main()
