"""The performance policy's KSM and THP tuning: the KSM tunables, the khugepaged scan interval
and the statistics refresh, on QuonPolicyPerf objects and on the KSM class alone."""

import collections
import unittest
from types import SimpleNamespace
from unittest import mock

import quonpolicies.QuonPolicyPerf as module
from corvad.ldmgr.policy import NumaPolicy
from corvad.model import GiB, MiB, HostModel
from corvad.util.limits import PAGE_SIZE
from quonpolicies.QuonPolicyPerf import QuonKsmPolicy, QuonPolicyPerf
from support.fixtures import (MISSING, LoggedHost, LoggedStats, LookupLogging,
                              assert_flat_allocations)
from support.perf import MissingGlobal

MEMTOTAL = 100 * GiB
THRESHOLD = QuonKsmPolicy.ksm_threshold * MEMTOTAL  # the boundary the policy computes
AT = int(THRESHOLD)
SHARED_4MIB = 4 * MiB // PAGE_SIZE  # pages worth 4 MiB

NEED = ["memtotal", "memfree", "memavail", "ksm_pages_to_scan"]
FREE_TEST = ["memfree", "ksm_threshold", "memtotal"]
SHARING = ["ksm_pg_sharing"]
UNMERGE_TEST = ["memfree", "ksm_threshold", "memtotal", "ksm_pg_sharing"]
RUN = ["memtotal", "memavail", "memtotal", "ksm_threshold", "ksm_pages_to_scan"]
class FakeHost(LoggedHost):
    """The parts of the host object the tuning reads, with every read and call logged."""

    FIGURES = dict(memtotal=MEMTOTAL, memfree=0, memavail=0, ksm_pages_to_scan=500,
                   ksm_pg_sharing=0)


class LookupHost(LookupLogging, FakeHost):
    pass


class WatchedInstanceTest(type):
    """Stands in for the daemon's NumaPolicy: logs each instance test in the host's log."""

    def __instancecheck__(cls, obj):
        obj.host.log.append("isinstance")
        return isinstance(obj, NumaPolicy)


def watched_numa_policy():
    return mock.patch.object(module, "NumaPolicy", WatchedInstanceTest("NumaPolicy", (), {}))


class TracedThreshold:
    """Logs each read of `ksm_threshold` in the host's log, in order with the figures."""

    @property
    def ksm_threshold(self):
        self.host.log.append("ksm_threshold")
        return QuonKsmPolicy.ksm_threshold


class ProbedLoad(TracedThreshold):
    """Stands in for the host CPU load; `cpu_load` is set per object."""

    cpu_load = None

    @property
    def host_cpu_load(self):
        self.host.log.append("host_cpu_load")
        return self.cpu_load


class TracedPerf(TracedThreshold, QuonPolicyPerf):
    pass


class TracedKsm(TracedThreshold, QuonKsmPolicy):
    pass


class ProbedPerf(ProbedLoad, QuonPolicyPerf):
    pass


class ProbedKsm(ProbedLoad, QuonKsmPolicy):
    pass


class NumaKsm(QuonKsmPolicy, NumaPolicy):
    """A NUMA policy without the host CPU load."""


def make(cls=TracedPerf, active_vm=20, nodes_ids=(0, 1), **figures):
    HostModel({0: dict(cpus="0-1", memtotal=4 * GiB)}, keep_actions=1)
    p = cls()
    p.host = FakeHost(nodes_ids, **figures)
    p.active_vm = active_vm
    return p


def quiet(p):
    """Bounds the host's log, so that repeated calls allocate nothing that stays."""
    p.host.log = collections.deque(maxlen=64)
    return p


# (label, active_vm, figures, expected tunables, figure reads after the four first ones)
KSM_DECISIONS = [
    ("few VMs, nothing shared", 15, dict(memfree=80 * GiB),
     [("run", 0)], SHARING),
    ("few VMs, no room to unmerge", 15, dict(memfree=10 * GiB, ksm_pg_sharing=SHARED_4MIB),
     [("run", 0)], SHARING + UNMERGE_TEST),
    ("few VMs, room to unmerge", 15, dict(memfree=30 * GiB, ksm_pg_sharing=SHARED_4MIB),
     [("run", 2)], SHARING + UNMERGE_TEST),
    ("much free, room to unmerge", 20, dict(memfree=30 * GiB, ksm_pg_sharing=SHARED_4MIB),
     [("run", 2)], FREE_TEST + SHARING + UNMERGE_TEST),
    ("much free, nothing shared", 20, dict(memfree=30 * GiB),
     [("run", 0)], FREE_TEST + SHARING),
    ("room exactly the shared size", 20, dict(memfree=AT + 4 * MiB, ksm_pg_sharing=SHARED_4MIB),
     [("run", 0)], FREE_TEST + SHARING + UNMERGE_TEST),
    ("room one byte above the shared size", 20,
     dict(memfree=AT + 4 * MiB + 1, ksm_pg_sharing=SHARED_4MIB),
     [("run", 2)], FREE_TEST + SHARING + UNMERGE_TEST),
    ("negative shared pages", 20, dict(memfree=30 * GiB, ksm_pg_sharing=-1),
     [("run", 0)], FREE_TEST + SHARING),
    ("free exactly at the threshold runs", 16, dict(memfree=AT, memavail=AT),
     [("run", 1), ("sleep_millisecs", 1), ("pages_to_scan", 450)], FREE_TEST + RUN),
    ("one byte more free stops", 16, dict(memfree=AT + 1),
     [("run", 0)], FREE_TEST + SHARING),
    ("available one byte below the threshold", 16, dict(memavail=AT - 1),
     [("run", 1), ("sleep_millisecs", 1), ("pages_to_scan", 800)], FREE_TEST + RUN),
]

# (label, active_vm, figures, exception)
KSM_ERRORS = [
    ("no memory at all", 16, dict(memtotal=0, memfree=0, memavail=0), ZeroDivisionError),
    ("memfree None", 16, dict(memfree=None), TypeError),
    ("active_vm None", None, {}, TypeError),
    ("ksm_pg_sharing None", 15, dict(ksm_pg_sharing=None), TypeError),
    ("pages_to_scan not a number", 16, dict(ksm_pages_to_scan="500"), TypeError),
    ("memavail missing", 16, dict(memavail=MISSING), AttributeError),
]


class GetKsmParamsTest(unittest.TestCase):
    def assertTunables(self, params, expected):
        self.assertEqual(list(params.items()), expected)
        self.assertEqual([type(v) for v in params.values()], [int] * len(expected))

    def test_decisions(self):
        self.assertEqual(THRESHOLD, AT)  # the boundary cases below sit exactly on it
        for label, active_vm, figures, expected, reads in KSM_DECISIONS:
            with self.subTest(label):
                p = make(active_vm=active_vm, **figures)
                self.assertTunables(p.get_ksm_params(), [("merge_across_nodes", 0)] + expected)
                self.assertEqual(p.host.log, NEED + reads)

    def test_sleep_by_host_memory(self):
        cases = [(8 * GiB, 20), (16 * GiB, 10), (32 * GiB, 5), (64 * GiB, 2), (128 * GiB, 1),
                 (160 * GiB, 1), (160 * GiB + 1, 0), (200 * GiB, 0), (1, 171798691840)]
        for memtotal, sleep in cases:
            with self.subTest(memtotal=memtotal):
                params = make(active_vm=16, memtotal=memtotal).get_ksm_params()
                self.assertEqual(params["run"], 1)
                self.assertIs(type(params["sleep_millisecs"]), int)
                self.assertEqual(params["sleep_millisecs"], sleep)

    def test_pages_to_scan_clamps(self):
        short, enough = AT - 1, AT
        cases = [(100, enough, 64), (114, enough, 64), (115, enough, 65), (500, enough, 450),
                 (2000, enough, 1250), (1000, short, 1250), (950, short, 1250),
                 (949, short, 1249), (0, short, 300)]
        for pages, memavail, expected in cases:
            with self.subTest(pages=pages, short=memavail == short):
                p = make(active_vm=16, memavail=memavail, ksm_pages_to_scan=pages)
                self.assertEqual(p.get_ksm_params()["pages_to_scan"], expected)

    def test_negative_figure_returns_merge_only(self):
        for name in NEED:
            with self.subTest(name=name):
                figures = dict(memfree=30 * GiB, ksm_pg_sharing=SHARED_4MIB)
                figures[name] = -1
                p = make(**figures)
                self.assertTunables(p.get_ksm_params(), [("merge_across_nodes", 0)])
                self.assertEqual(p.host.log, NEED)
        # The figures are tested in order and the first negative one ends the tests.
        p = make(memtotal=-1, memfree=None)
        self.assertTunables(p.get_ksm_params(), [("merge_across_nodes", 0)])

    def test_merge_across_nodes_by_instance_test(self):
        for cls, merge in [(TracedPerf, 0), (TracedKsm, 1), (NumaKsm, 0)]:
            for figures in [dict(memavail=-1), dict()]:
                with self.subTest(cls=cls.__name__, figures=figures):
                    params = make(cls, active_vm=16, **figures).get_ksm_params()
                    self.assertEqual(next(iter(params.items())), ("merge_across_nodes", merge))
                    self.assertIs(type(params["merge_across_nodes"]), int)
                    self.assertEqual(len(params), 1 if figures else 4)

    def test_instance_test_before_the_figures(self):
        for label, figures, run in [("negative figure", dict(memavail=-1), None),
                                    ("stopped", dict(memfree=30 * GiB), 0),
                                    ("running", {}, 1)]:
            with self.subTest(label):
                p = make(active_vm=20, **figures)
                with watched_numa_policy():
                    params = p.get_ksm_params()
                self.assertEqual(params["merge_across_nodes"], 0)
                self.assertEqual(params.get("run"), run)
                self.assertEqual(p.host.log[:5], ["isinstance"] + NEED)
                self.assertEqual(p.host.log.count("isinstance"), 1)

    def test_threshold_read_through_the_object(self):
        class Generous(QuonPolicyPerf):
            ksm_threshold = 0.5

        def instance_attribute():
            p = make(QuonPolicyPerf)
            p.ksm_threshold = 0.5
            return p

        cases = [("class attribute", lambda: make(QuonPolicyPerf), 0, 1000),
                 ("object attribute", instance_attribute, 1, 10000),
                 ("subclass attribute", lambda: make(Generous), 1, 10000)]
        for label, build, run, thp in cases:
            with self.subTest(label):
                p = build()
                p.host.figures.update(memfree=30 * GiB, memavail=30 * GiB)
                self.assertEqual(p.get_ksm_params()["run"], run)
                self.assertEqual(p.get_thp_params()["khugepaged/scan_sleep_millisecs"], thp)

    def test_page_size_read_at_call_time(self):
        p = make(memfree=30 * GiB, ksm_pg_sharing=SHARED_4MIB)
        saved = module.PAGE_SIZE
        module.PAGE_SIZE = 16 * MiB  # the shared pages now outweigh the 10 GiB of room
        try:
            self.assertEqual(p.get_ksm_params()["run"], 0)
        finally:
            module.PAGE_SIZE = saved
        self.assertEqual(p.get_ksm_params()["run"], 2)

    def test_failures(self):
        for label, active_vm, figures, exc in KSM_ERRORS:
            with self.subTest(label):
                with self.assertRaises(exc):
                    make(active_vm=active_vm, **figures).get_ksm_params()
        for name, figures in [("PAGE_SIZE", dict(memfree=30 * GiB, ksm_pg_sharing=1)),
                              ("NumaPolicy", {})]:
            with self.subTest(missing=name):
                p = make(**figures)
                with MissingGlobal(module, name), self.assertRaises(NameError) as cm:
                    p.get_ksm_params()
                self.assertEqual(str(cm.exception), "name %r is not defined" % name)

    def test_new_dict_every_call(self):
        p = make(active_vm=16)
        first = p.get_ksm_params()
        first["run"] = 7
        second = p.get_ksm_params()
        self.assertIsNot(first, second)
        self.assertEqual(second["run"], 1)

    def test_allocations_stay_flat(self):
        rows = [(a, f) for _, a, f, *_ in KSM_DECISIONS] + [(a, f) for _, a, f, _ in KSM_ERRORS]
        rows.append((20, dict(memavail=-1)))
        for active_vm, figures in rows:
            with self.subTest(active_vm=active_vm, figures=figures):
                p = quiet(make(active_vm=active_vm, **figures))
                assert_flat_allocations(self, p.get_ksm_params)
        with MissingGlobal(module, "PAGE_SIZE"):
            p = quiet(make(memfree=30 * GiB, ksm_pg_sharing=1))
            assert_flat_allocations(self, p.get_ksm_params)


class GetThpParamsTest(unittest.TestCase):
    KEY = "khugepaged/scan_sleep_millisecs"

    def thp(self, p):
        params = p.get_thp_params()
        self.assertEqual(list(params), [self.KEY])
        self.assertIs(type(params[self.KEY]), int)
        return params[self.KEY]

    def test_with_the_host_cpu_load(self):
        # The NUMA balancing policy's own property, fed through node records on the object.
        cases = [("no statistics yet", None, 1000, []),
                 ("a node without a cpu weight", {0: {"mem": 0.1}, 1: {"cpu": 0.2}}, 1000, []),
                 ("load 0.25", {0: {"cpu": 0.25}, 1: {"cpu": 0.25}}, 100, [0.25]),
                 ("load 0.25 from 0.5 and 0", {0: {"cpu": 0.5}, 1: {"cpu": 0.0}}, 100, [0.25]),
                 ("load 0", {0: {"cpu": 0.0}, 1: {"cpu": 0.0}}, 1000, [0.0]),
                 ("load 0.5", {0: {"cpu": 0.25}, 1: {"cpu": 0.75}}, 1000, [0.5])]
        for label, weights, expected, loads in cases:
            with self.subTest(label):
                p = make(QuonPolicyPerf, active_vm=3, memfree=50 * GiB)
                if weights is not None:
                    p.node_info = {n: SimpleNamespace(load_weight=w) for n, w in weights.items()}
                self.assertEqual(self.thp(p), expected)
                self.assertEqual(p.host.debug_records(), [("CPU load %.4f", x) for x in loads])

    def test_gates(self):
        # (label, class, active_vm, memfree, host CPU load, interval, reads)
        cases = [
            ("no VMs", ProbedPerf, 0, 50 * GiB, 0.25, 10000, []),
            ("free exactly at the threshold", ProbedPerf, 3, AT, 0.25, 10000, FREE_TEST),
            ("more free, load in the band", ProbedPerf, 3, AT + 1, 0.25, 100,
             FREE_TEST + ["host_cpu_load"]),
            ("load -1", ProbedPerf, 1, 50 * GiB, -1, 1000, FREE_TEST + ["host_cpu_load"]),
            ("not a NUMA policy", ProbedKsm, 3, 50 * GiB, 0.25, 1000, FREE_TEST),
        ]
        for label, cls, active_vm, memfree, load, expected, reads in cases:
            with self.subTest(label):
                p = make(cls, active_vm=active_vm, memfree=memfree)
                p.cpu_load = load
                self.assertEqual(self.thp(p), expected)
                self.assertEqual(p.host.log, reads)

    def test_instance_test_after_the_memory_test(self):
        # (label, active_vm, memfree, reads)
        cases = [("no VMs", 0, 50 * GiB, []),
                 ("not enough free", 3, AT, FREE_TEST),
                 ("enough free", 3, 50 * GiB, FREE_TEST + ["isinstance", "host_cpu_load"])]
        for label, active_vm, memfree, reads in cases:
            with self.subTest(label):
                p = make(ProbedPerf, active_vm=active_vm, memfree=memfree)
                p.cpu_load = 0.25
                with watched_numa_policy():
                    self.thp(p)
                self.assertEqual(p.host.log, reads)

    def test_chained_comparison(self):
        # `0 < load < 0.5`: the load is read once, each result is tested by its own truth,
        # and the upper test is made only when the lower one holds.
        class Load:
            def __init__(self, above_zero, below_threshold):
                self.results = (above_zero, below_threshold)
                self.seen = []

            def __gt__(self, other):  # reflected from `0 < load`
                self.seen.append((">", other, type(other)))
                return self.results[0]

            def __lt__(self, other):
                self.seen.append(("<", other, type(other)))
                return self.results[1]

        lower, upper = (">", 0, int), ("<", 0.5, float)
        cases = [([1], [1], 100, [lower, upper]),
                 ([], [1], 1000, [lower]),
                 ([1], (), 1000, [lower, upper])]
        for above, below, expected, seen in cases:
            with self.subTest(above=above, below=below):
                p = make(ProbedPerf, active_vm=3, memfree=50 * GiB)
                p.cpu_load = Load(above, below)
                self.assertEqual(self.thp(p), expected)
                self.assertEqual(p.cpu_load.seen, seen)
                self.assertEqual(p.host.log.count("host_cpu_load"), 1)

    def failing_cases(self):
        no_numa_nodes = make(QuonPolicyPerf, active_vm=3, nodes_ids=(), memfree=50 * GiB)
        no_numa_nodes.node_info = {0: SimpleNamespace(load_weight={"cpu": 0.5})}
        return [("no host CPU load", make(NumaKsm, active_vm=3, memfree=50 * GiB), AttributeError),
                ("memfree None", make(active_vm=3, memfree=None), TypeError),
                ("no host NUMA nodes", no_numa_nodes, ZeroDivisionError)]

    def test_failures(self):
        for label, p, exc in self.failing_cases():
            with self.subTest(label):
                with self.assertRaises(exc):
                    p.get_thp_params()
        p = make(QuonPolicyPerf, active_vm=3, memfree=50 * GiB)
        with MissingGlobal(module, "NumaPolicy"), self.assertRaises(NameError) as cm:
            p.get_thp_params()
        self.assertEqual(str(cm.exception), "name 'NumaPolicy' is not defined")

    def test_new_dict_every_call(self):
        p = make(ProbedPerf, active_vm=0)
        first = p.get_thp_params()
        first[self.KEY] = 1
        self.assertIsNot(p.get_thp_params(), first)
        self.assertEqual(p.get_thp_params(), {self.KEY: 10000})

    def test_allocations_stay_flat(self):
        policies = [make(QuonPolicyPerf, active_vm=0), make(QuonPolicyPerf, active_vm=3)]
        loaded = make(QuonPolicyPerf, active_vm=3, memfree=50 * GiB)
        loaded.node_info = {0: SimpleNamespace(load_weight={"cpu": 0.25}),
                            1: SimpleNamespace(load_weight={"cpu": 0.25})}
        policies.append(loaded)
        policies += [p for _, p, _ in self.failing_cases()]
        for p in policies:
            with self.subTest(policy=p):
                assert_flat_allocations(self, quiet(p).get_thp_params)


class UpdateKsmStatsTest(unittest.TestCase):
    def test_refresh_then_one_debug_record(self):
        p = make(QuonPolicyPerf)
        self.assertIsNone(p.update_ksm_stats())
        self.assertEqual(len(p.host.log), 2)
        self.assertEqual(p.host.log[0], "update_stats")
        call, fmt, stats = p.host.log[1]
        self.assertEqual((call, fmt), ("log_debug", "update stats: %s"))
        self.assertIsInstance(stats, LoggedStats)

    def test_lookups_in_order(self):
        # The refresh first; then log_debug is looked up before the record is read.
        p = make(QuonPolicyPerf)
        p.host = LookupHost()
        p.update_ksm_stats()
        log = p.host.log
        self.assertEqual(log[:4], ["lookup update_stats", "update_stats", "lookup log_debug",
                                   "lookup stats"])
        self.assertEqual(log[4][:2], ("log_debug", "update stats: %s"))
        self.assertIsInstance(log[4][2], LoggedStats)
        self.assertEqual(len(log), 5)

    def test_failing_refresh_logs_nothing(self):
        p = make(QuonPolicyPerf)

        def fail():
            raise RuntimeError("no stats")
        p.host.update_stats = fail
        with self.assertRaises(RuntimeError) as cm:
            p.update_ksm_stats()
        self.assertEqual(str(cm.exception), "no stats")
        self.assertEqual(p.host.log, [])
        assert_flat_allocations(self, p.update_ksm_stats)

    def test_with_the_host_model(self):
        h = HostModel({0: dict(cpus="0-1", memtotal=4 * GiB), 1: dict(cpus="2-3", memtotal=4 * GiB)})
        p = QuonPolicyPerf()
        before = h.stats.memfree
        h.add_ve("ct101", mem={0: GiB})
        p.update_ksm_stats()
        self.assertEqual(h.stats.memfree, before - GiB)
        assert_flat_allocations(self, p.update_ksm_stats)


if __name__ == "__main__":
    unittest.main()
