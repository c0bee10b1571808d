"""Daemons whose objects turn on the policy while a hook runs: loggers, statistics refreshes,
record stores, overrides and the names and ids the policy is given change its tables and lists
under it, drop its records, re-enter it, recurse through it or raise BaseExceptions.

Each case asserts what the interpreter gives for the same algorithm written as plain Python:
its result or its Python exception, never a crash, the density lock free afterwards. A case that
could take the process down runs in a child interpreter (support.hostile.run_isolated), so that
one crash does not hide the others."""

import builtins
import contextlib
import gc
import sys
import textwrap
import threading
import unittest
from unittest import mock

import quonpolicies.QuonDensity as density
import quonpolicies.QuonKSMAdvisorPolicy as ksm_module
import quonpolicies.QuonNumaPolicy as numa_module
from corvad import host as host_module
from corvad.model import GiB, HostModel
from quonpolicies.QuonDensity import QuonDensity
from quonpolicies.QuonKSMAdvisorPolicy import QuonKSMAdvisorPolicy
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from quonpolicies.QuonPolicyPerf import QuonPolicyPerf
from support.density import DensityHost, lock_is_free, track
from support.fixtures import LoggedHost, assert_flat_allocations
from support.hostile import (CountingLock, Name, NodeId, TriggerLogger, free_depth, hostile,
                             raised, raiser, recursion_limit_for_build, run_isolated, run_source,
                             unraisable_errors)
from support.numa import TWO_NODES, NumaTestCase, make_policy, reset_avg_loads

RECURSION_TEXT = "maximum recursion depth exceeded"
CHANGED_SIZE = "dictionary changed size during iteration"


class IsolatedCase(unittest.TestCase):
    def isolated(self, func, *args):
        """What func(*args) returns in a child interpreter; fails on any crash of the child."""
        outcome = run_isolated(func, *args)
        if outcome.kind != "clean":
            self.fail(outcome.describe())
        return outcome.value

    def source(self, code):
        outcome = run_source(code)
        if outcome.kind != "clean":
            self.fail(outcome.describe())
        return outcome.value


@contextlib.contextmanager
def numa_host(nodes=TWO_NODES):
    """A host model on the model clock, for scenarios that run in a child interpreter."""
    reset_avg_loads()
    host = HostModel(nodes)
    with host.patch_time():
        yield host


def numa_policy(host, names=("ct0", "ct1", "ct2"), **figures):
    """A policy with one VE record per name, every VE's memory on node 0, after one update."""
    policy = make_policy()
    policy.logger = TriggerLogger()
    for name in names:
        ve = host.add_ve(name, mem={0: GiB}, **figures)
        policy.set_policy_data(ve, QuonNumaPolicy.VE(ve))
    policy.update_numa_stats()
    return policy


def clear_copies(policy, record):
    """Empties every list that holds `record` except the policy's own `all_ves_data`: the
    copies a hook walks included, as a daemon that looks for them with gc could."""
    for holder in gc.get_referrers(record):
        if type(holder) is list and holder is not policy.all_ves_data:
            holder.clear()


def provoke_handled_error():
    """One Python error through each module, handled: the recursion cases below are about
    recursion, not about the first error a process sees (that is FirstErrorTest's)."""
    for call in (lambda: QuonNumaPolicy.get_best_node(None, None),
                 lambda: QuonDensity.get_numa_usage(None),
                 lambda: QuonKSMAdvisorPolicy.get_ksm_params(None)):
        try:
            call()
        except AttributeError:
            pass


# ---- 1. items and lists walked across calls into Python

def density_walk_case():
    """A density host whose loads are apart (node 1 busiest): q0-q2 queued, b0 and b1 on the
    busiest node, "late" tracked but neither queued nor on the busiest node; all of them too wide
    for any node. The module's shuffle sorts each list and keeps it in `kept`."""
    host = DensityHost({0: "0-1", 1: "2-3"})
    logger = TriggerLogger()
    policy = host.policy(logger)
    host.set_loads(0, 30)
    for name in ("q0", "q1", "q2", "late"):
        track(policy, host.add_ve(name, nr_cpus=4), None)
    policy._unpinned_ves.update(["q0", "q1", "q2"])
    for name in ("b0", "b1"):
        track(policy, host.add_ve(name, nr_cpus=4), 1)
    kept = []

    def keep(names):
        names.sort()
        kept.append(names)
    return policy, logger, kept, keep


GHOSTS = ["ghost%d" % i for i in range(99)]

# name: (debug text that triggers, change of the list that pass walks, how often)
KEPT_LIST_CHANGES = {
    "grow on every try": ("from unpinned", lambda p, names: names.extend(GHOSTS + ["x"]), None),
    "grow once, up to a tracked VE": ("from unpinned",
                                      lambda p, names: names.extend(GHOSTS + ["late"]), 1),
    "clear": ("from unpinned", lambda p, names: names.clear(), 1),
    "replace the rest": ("from unpinned", lambda p, names: names.__setitem__(
        slice(1, None), ["late"]), 1),
    "drop the names": ("from unpinned", lambda p, names: (
        names.clear(), p._ves.clear(), p._unpinned_ves.clear()), 1),
    "busiest: append one": ("from busiest", lambda p, names: names.append("late"), 1),
    "busiest: grow": ("from busiest", lambda p, names: names.extend(GHOSTS + ["late"]), 1),
    "busiest: clear": ("from busiest", lambda p, names: names.clear(), 1),
}


def walk_kept_list(case, repeat=0):
    """One controller run with the kept list of a pass changed under it; with `repeat`, also how
    far the allocated blocks grew over `repeat` more runs (None where they are not counted)."""
    policy, logger, kept, keep = density_walk_case()
    text, change, times = KEPT_LIST_CHANGES[case]
    logger.on(text, lambda record: change(policy, kept[-1]), method="debug", times=times)

    def run():
        try:
            return policy.controller()
        except BaseException as exc:
            return raised(exc)
    with mock.patch.object(density, "shuffle", keep):
        result = run()
        tried = [["unpinned" if "unpinned" in fmt else "busiest", args[0]]
                 for method, fmt, args, text in logger.records if "on rebalance" in fmt]
        lengths = [len(names) for names in kept]
        growth = None
        if repeat:
            def again():
                logger.clear()
                del kept[:]
                logger.triggers[0][3] = times
                run()
            for _ in range(5):
                again()
            gc.collect()
            start = sys.getallocatedblocks()
            for _ in range(repeat):
                again()
            gc.collect()
            growth = sys.getallocatedblocks() - start if start else None
    return {"result": result, "tried": tried, "kept": lengths,
            "locked": policy._ves_lock.locked(), "growth": growth}


def walk_copy(case):
    """A NUMA hook walking a copy of a list of records that a read of the first record empties
    (clear_copies); returns what the hook returned and what it did to the records after the
    first, which a walk that went on would have done differently."""
    with numa_host() as host:
        policy = numa_policy(host, limit=2 * GiB)
        policy.logger.clear()
        first, second = policy.all_ves_data[:2]
        cleared = []

        def once(record, name):
            if not cleared:
                cleared.append(name)
                clear_copies(policy, record)
        if case == "validate_ves":
            second.rss = -1  # would be dropped, were it reached
            hostile(first, reads={"rss": once})
            result = policy.validate_ves()
            return {"result": result, "records": len(policy.all_ves_data)}
        if case == "adjust_loads_and_compute_avgs":
            hostile(first, reads={"node": once})
            result = policy.adjust_loads_and_compute_avgs()
            weighed = [text.split("]")[0] for text in policy.logger.texts("debug")
                       if text.startswith("VE[")]
            return {"result": result, "weighed": weighed}
        if case == "get_low_memory_param":
            # ct0 cannot grow, so it keeps its home; ct1 and ct2 could, and would lose it.
            first.ve.effective_limit = first.rss
            host.fix_node(0, memfree=0)
            hostile(first, reads={"rss": once})
            placement = policy.get_low_memory_param()
            return {str(ve): nodes for ve, nodes in placement.items()}
        raise ValueError(case)


def builtins_that_leave():
    """The module's __builtins__ is a mapping that takes itself out of the module on its
    first lookup: the function that is looking a builtin up keeps using it, as a frame does."""
    class Builtins:
        def __getitem__(self, name):
            vars(numa_module).pop("__builtins__", None)
            return getattr(builtins, name)

    saved = vars(numa_module)["__builtins__"]
    vars(numa_module)["__builtins__"] = Builtins()
    try:
        with numa_host() as host:
            record = QuonNumaPolicy.VE(host.add_ve("ct1", mem={0: GiB}))
            return {"result": record.update(), "usage": record.usage}
    finally:
        vars(numa_module)["__builtins__"] = saved


class BorrowedItemsTest(IsolatedCase):
    def test_the_controller_walks_its_lists_as_they_are_now(self):
        unpinned = lambda *names: [["unpinned", n] for n in names]
        busiest = lambda *names: [["busiest", n] for n in names]
        # (change, what controller() gives, the VEs tried in order, the kept lists' lengths)
        cases = [
            ("grow on every try", 10, unpinned("q0", "q1", "q2") + busiest("b0", "b1"),
             [303, 2]),
            ("grow once, up to a tracked VE", 10,
             unpinned("q0", "q1", "q2", "late") + busiest("b0", "b1"), [103, 2]),
            ("clear", 10, unpinned("q0") + busiest("b0", "b1"), [0, 2]),
            ("replace the rest", 10, unpinned("q0", "late") + busiest("b0", "b1"), [2, 2]),
            ("drop the names", {"type": "KeyError", "text": "'q0'", "context": None},
             unpinned("q0"), [0]),
            ("busiest: append one", 10, unpinned("q0", "q1", "q2") + busiest("b0", "b1", "late"),
             [3, 3]),
            # The busiest pass looks every name up: the first untracked one is a KeyError.
            ("busiest: grow", {"type": "KeyError", "text": "'ghost0'", "context": None},
             unpinned("q0", "q1", "q2") + busiest("b0", "b1", "ghost0"), [3, 102]),
            ("busiest: clear", 10, unpinned("q0", "q1", "q2") + busiest("b0"), [3, 0]),
        ]
        for case, result, tried, kept in cases:
            with self.subTest(case):
                self.assertEqual(self.isolated(walk_kept_list, case),
                                 {"result": result, "tried": tried, "kept": kept,
                                  "locked": False, "growth": None})

    def test_no_growth_over_repeated_walks(self):
        for case in ("grow on every try", "replace the rest", "busiest: grow"):
            with self.subTest(case):
                growth = self.isolated(walk_kept_list, case, 50)["growth"]
                if growth is None:
                    self.skipTest("allocated blocks are not counted with PYTHONMALLOC=malloc")
                self.assertLessEqual(growth, 10)

    def test_copies_are_walked_as_they_are_now(self):
        # (hook, what it gives once the copy it walks is emptied at its first record)
        cases = [
            ("validate_ves", {"result": None, "records": 3}),
            ("adjust_loads_and_compute_avgs", {"result": None, "weighed": ["VE[ct0"]}),
            ("get_low_memory_param", {"ct0": [0], "ct1": [0], "ct2": [0]}),
        ]
        for hook, expected in cases:
            with self.subTest(hook):
                self.assertEqual(self.isolated(walk_copy, hook), expected)

    def test_builtins_that_leave_during_a_lookup(self):
        self.assertEqual(self.isolated(builtins_that_leave),
                         {"result": None, "usage": {"cpu": 0.0, "mem": GiB}})


class LiveTablesTest(NumaTestCase):
    """Dicts changed while a hook walks them raise as the interpreter's dict iterators do;
    lists changed while a hook walks them are walked to their end as it stands at each step."""

    def setUp(self):
        super().setUp()
        self.policy.logger = self.log = TriggerLogger()
        self.ves = [self.host.add_ve("ct%d" % i, mem={0: GiB}) for i in range(3)]
        for ve in self.ves:
            self.register(ve)
        self.policy.update_numa_stats()

    def test_dicts_changed_during_a_walk(self):
        def grow_table():
            self.policy.node_info[7] = self.policy.node_info[0]

        def shrink_table():
            self.policy.node_info.pop(1, None)

        def node_refresh():
            self.log.on("NUMA node[0] weights", lambda record: grow_table(), times=1)
            return self.policy.update_numa_stats

        def node_lists():
            self.log.on("adjusted NUMA node[0]", lambda record: shrink_table(), times=1)
            return self.policy.adjust_loads_and_compute_avgs

        def pressure():
            self.policy.node_under_pressure = lambda n: shrink_table()
            return self.policy.get_low_memory_param

        def suitable_nodes():
            hostile(self.ves[0], reads={"effective_limit": lambda *_: grow_table()})
            return lambda: self.policy.get_suitable_nodes(self.policy.all_ves_data[0])

        def validation():
            hostile(self.policy.all_ves_data[0], reads={"usage_node": lambda *_: shrink_table()})
            return self.policy.validate_ves

        for case in (node_refresh, node_lists, pressure, suitable_nodes, validation):
            with self.subTest(case.__name__):
                self.setUp()
                hook = case()
                with self.assertRaises(RuntimeError) as cm:
                    hook()
                self.assertEqual(str(cm.exception), CHANGED_SIZE)

    def test_no_growth_on_changed_walks(self):
        p = self.policy

        def changed_table():
            self.log.clear()
            self.log.triggers[:] = []
            self.log.on("NUMA node[0] weights", lambda record: p.node_info.setdefault(
                7, p.node_info[0]), times=1)
            try:
                p.update_numa_stats()
            finally:
                p.node_info.pop(7, None)

        def emptied_list():
            self.log.clear()
            self.ves[0].numa.update_stats = lambda: p.all_ves_data.clear()
            p.update_numa_stats()
        for call in (changed_table, emptied_list):
            with self.subTest(call.__name__):
                assert_flat_allocations(self, call)

    def test_records_walked_to_the_end_of_the_list(self):
        p = self.policy
        # Not in the record store: only the first record's refresh puts it in the walked list.
        late = QuonNumaPolicy.VE(self.host.add_ve("late", mem={1: GiB}))

        def add_late():
            if late not in p.all_ves_data:
                p.all_ves_data.append(late)
        self.ves[0].numa.update_stats = add_late
        p.update_numa_stats()
        self.assertIn(late, p.all_ves_data)
        self.assertEqual(late.rss, GiB)  # refreshed by the same walk

    def test_records_walk_ends_when_the_list_is_emptied(self):
        p = self.policy
        second = p.all_ves_data[1]
        del second.rss
        self.ves[0].numa.update_stats = lambda: p.all_ves_data.clear()
        p.update_numa_stats()
        self.assertEqual(p.all_ves_data, [])
        self.assertFalse(hasattr(second, "rss"))

    def test_node_list_walked_to_its_end(self):
        p = self.policy
        node = p.node_info[0]
        a, b, c = p.all_ves_data
        for ve in self.ves:
            ve.config.guarantee = 3 * GiB
        node.ves = [a, b]

        def add_c(*_):
            if c not in node.ves:
                node.ves.append(c)
        hostile(self.ves[0], reads={"config": add_c})
        newcomer = QuonNumaPolicy.VE(self.host.add_ve("ct9"))
        # 9 GiB of guarantees do not fit the 8 GiB node; without ct2 they would.
        self.assertIs(p.check_guarantee_restriction(newcomer, 0), False)

    def test_density_table_changed_during_the_usage_walk(self):
        host = DensityHost({0: "0-1", 1: "2-3"})
        p = host.policy()
        ve = host.add_ve("ct1")
        track(p, ve, 0)
        hostile(ve, reads={"mem_min": lambda *_: p._ves.setdefault("other", p._ves["ct1"])})
        with self.assertRaises(RuntimeError) as cm:
            p.get_numa_usage()
        self.assertEqual(str(cm.exception), CHANGED_SIZE)


# ---- 2. recursion through native methods

def recursion_cases():
    """name -> builder of (the call that recurses, a normal call once the loop is undone)."""

    def suitable_is_best():
        host, p, pve = numa_one_ve()
        p.get_suitable_nodes = p.get_best_node

        def again():
            del p.get_suitable_nodes
            return p.get_best_node(pve)
        return lambda: p.get_best_node(object()), again

    def override():
        class SelfReferring(QuonNumaPolicy):
            def get_suitable_nodes(self, ve):
                return self.get_best_node(ve)
        host, p, pve = numa_one_ve()
        p.__class__ = SelfReferring

        def again():
            p.__class__ = QuonNumaPolicy
            return p.get_best_node(pve)
        return lambda: p.get_best_node(object()), again

    def migrations():
        host, p, pve = numa_one_ve()
        p.balancing_is_safe = p.get_numa_migrations

        def again():
            del p.balancing_is_safe
            return sorted(str(ve) for ve in p.get_numa_migrations())
        return p.get_numa_migrations, again

    def activation():
        host, p, pve = numa_one_ve()
        p.register_numa_pve = p.ve_activated

        def again():
            del p.register_numa_pve
            return [p.ve_activated(pve.ve), p.get_numa_pve(pve.ve) is pve]
        return lambda: p.ve_activated(pve.ve), again

    def record_property(name):
        def build():
            host, p, pve = numa_one_ve()
            real = pve.ve
            pve.ve = pve

            def read():
                value = getattr(pve, name)
                return value() if name == "numa_configured" else value

            def again():
                pve.ve = real
                return read()
            return read, again
        return build

    def node_text():
        host, p, pve = numa_one_ve()
        node = p.node_info[0]
        node.n = node

        def again():
            node.n = 0
            return str(node)
        return lambda: str(node), again

    def density_usage():
        host = DensityHost({0: "0-1", 1: "2-3"})
        p = host.policy()
        p.get_numa_usage = p._controller

        def again():
            locked = p._ves_lock.locked()
            del p.get_numa_usage
            return [locked, p.controller()]
        return p.controller, again

    def veref():
        host = DensityHost({0: "0-1"})
        p = host.policy()
        ver = p.VERef(host.add_ve("ct1"))
        real = ver._ve
        ver._ve = ver

        def again():
            ver._ve = real
            return ver.numa_configured()
        return ver.numa_configured, again

    def ksm_stats(cls):
        def build():
            host = HostModel(TWO_NODES)
            p = cls()
            host.update_stats = p.update_ksm_stats

            def again():
                del host.update_stats
                return p.update_ksm_stats()
            return p.update_ksm_stats, again
        return build

    return {
        "get_suitable_nodes replaced by get_best_node": suitable_is_best,
        "get_suitable_nodes overridden to call get_best_node": override,
        "balancing_is_safe replaced by get_numa_migrations": migrations,
        "register_numa_pve replaced by ve_activated": activation,
        "VE record whose VE is itself: effective_limit": record_property("effective_limit"),
        "VE record whose VE is itself: nr_cpus": record_property("nr_cpus"),
        "VE record whose VE is itself: numa_configured": record_property("numa_configured"),
        "Node whose id is itself: str": node_text,
        "density get_numa_usage replaced by _controller": density_usage,
        "VERef whose VE is itself: numa_configured": veref,
        "KSM advisor stats refresh replaced by update_ksm_stats": ksm_stats(QuonKSMAdvisorPolicy),
        "perf stats refresh replaced by update_ksm_stats": ksm_stats(QuonPolicyPerf),
    }


def numa_one_ve():
    """A NUMA policy on two nodes with one VE whose memory is on node 1, after an update."""
    reset_avg_loads()
    host = HostModel(TWO_NODES)
    p = make_policy()
    ve = host.add_ve("ct1", mem={1: GiB})
    pve = QuonNumaPolicy.VE(ve)
    p.set_policy_data(ve, pve)
    p.update_numa_stats()
    return host, p, pve


def recurse(case, repeat=0):
    """Runs one recursion case; with `repeat`, also how far the allocated blocks grew over
    `repeat` more runs of it (None where the interpreter does not count them)."""
    provoke_handled_error()
    with recursion_limit_for_build():
        call, again = recursion_cases()[case]()
        before = free_depth()
        try:
            call()
            error = None
        except BaseException as exc:
            error = raised(exc)
        depth_kept = free_depth() == before
        growth = None
        if repeat:
            def run():
                try:
                    call()
                except RecursionError:
                    pass
            for _ in range(5):
                run()
            gc.collect()
            start = sys.getallocatedblocks()
            for _ in range(repeat):
                run()
            gc.collect()
            growth = sys.getallocatedblocks() - start if start else None
        return {"error": error, "depth kept": depth_kept, "again": again(), "growth": growth}


class RecursionTest(IsolatedCase):
    AGAIN = {
        "get_suitable_nodes replaced by get_best_node": 1,
        "get_suitable_nodes overridden to call get_best_node": 1,
        "balancing_is_safe replaced by get_numa_migrations": ["ct1"],
        "register_numa_pve replaced by ve_activated": [None, True],
        "VE record whose VE is itself: effective_limit": GiB,
        "VE record whose VE is itself: nr_cpus": 1,
        "VE record whose VE is itself: numa_configured": False,
        "Node whose id is itself: str": "0",
        "density get_numa_usage replaced by _controller": [False, 10],
        "VERef whose VE is itself: numa_configured": False,
        "KSM advisor stats refresh replaced by update_ksm_stats": None,
        "perf stats refresh replaced by update_ksm_stats": None,
    }

    def test_recursion_raises_recursion_error(self):
        self.assertEqual(set(self.AGAIN), set(recursion_cases()))
        for case, again in self.AGAIN.items():
            with self.subTest(case):
                result = self.isolated(recurse, case)
                error = result["error"]
                self.assertIsNotNone(error, "no error at all")
                self.assertEqual(error["type"], "RecursionError")
                self.assertTrue(error["text"].startswith(RECURSION_TEXT), error["text"])
                # The depth count is balanced again, and the policy works as before.
                self.assertTrue(result["depth kept"])
                self.assertEqual(result["again"], again)

    def test_no_growth_over_repeated_recursion(self):
        for case in ("get_suitable_nodes replaced by get_best_node",
                     "density get_numa_usage replaced by _controller"):
            with self.subTest(case):
                growth = self.isolated(recurse, case, 30)["growth"]
                if growth is None:
                    self.skipTest("allocated blocks are not counted with PYTHONMALLOC=malloc")
                self.assertLessEqual(growth, 10)


# ---- 3. the first error of a process

FIRST_ERRORS = {
    "QuonNumaPolicy": """
        from corvad.model import HostModel
        from quonpolicies.QuonNumaPolicy import QuonNumaPolicy

        class SelfReferring(QuonNumaPolicy):
            def get_suitable_nodes(self, ve):
                return self.get_best_node(ve)
        host = HostModel({0: dict(cpus="0-3", memtotal=8 << 30)})
        policy = SelfReferring()
        policy.update_numa_stats()
        call = lambda: policy.get_best_node(object())
        """,
    "QuonKSMAdvisorPolicy": """
        from corvad.model import HostModel
        from quonpolicies.QuonKSMAdvisorPolicy import QuonKSMAdvisorPolicy
        host = HostModel({0: dict(cpus="0-3", memtotal=8 << 30)})
        policy = QuonKSMAdvisorPolicy()
        host.update_stats = lambda: policy.update_ksm_stats()
        call = policy.update_ksm_stats
        """,
    "QuonPolicyPerf": """
        from corvad.model import HostModel
        from quonpolicies.QuonPolicyPerf import QuonPolicyPerf
        host = HostModel({0: dict(cpus="0-3", memtotal=8 << 30)})
        policy = QuonPolicyPerf()
        host.update_stats = lambda: policy.update_ksm_stats()
        call = policy.update_ksm_stats
        """,
    "QuonDensity": """
        from support.density import DensityHost
        policy = DensityHost({0: "0-1"}).policy()
        policy.get_numa_usage = lambda: policy._controller()
        call = policy.controller
        """,
}

FIRST_ERROR_CALL = """
from support.hostile import raised, recursion_limit_for_build
with recursion_limit_for_build():
    try:
        call()
    except BaseException as exc:
        report(raised(exc))
    else:
        report(None)
"""


class FirstErrorTest(IsolatedCase):
    def test_first_error_at_the_recursion_limit(self):
        # A fresh process per module, in which nothing has raised before.
        for module, setup in FIRST_ERRORS.items():
            with self.subTest(module):
                error = self.source(textwrap.dedent(setup) + FIRST_ERROR_CALL)
                self.assertIsNotNone(error, "no error at all")
                self.assertEqual(error["type"], "RecursionError")
                self.assertTrue(error["text"].startswith(RECURSION_TEXT), error["text"])


# ---- 4. str() of str subclasses

# (case, value, what str() of it gives, or the exception str() raises)
STR_CASES = [
    ("plain str subclass", Name("n0"), "n0"),
    ("own text", Name("n0", shown="node zero"), "node zero"),
    ("non-str text", Name("n0", shown=5), TypeError),
    ("failing __str__", Name("n0", on_str=raiser(LookupError("no text"))), LookupError),
    ("int subclass", NodeId(0, shown="node zero"), "node zero"),
]


class StrSubclassTest(NumaTestCase):
    def check_str(self, record, attribute):
        for case, value, expected in STR_CASES:
            with self.subTest(case, attribute=attribute):
                setattr(record, attribute, value)
                if isinstance(expected, type):
                    with self.assertRaises(expected):
                        str(record)
                else:
                    self.assertEqual(str(record), expected)

    def test_node_str(self):
        self.check_str(QuonNumaPolicy.Node(0), "n")

    def test_ve_str(self):
        self.check_str(QuonNumaPolicy.VE(self.host.add_ve("ct1")), "ve")

    def test_non_str_result(self):
        node = QuonNumaPolicy.Node(0)
        node.n = Name("n0", shown=5)
        with self.assertRaises(TypeError) as cm:
            str(node)
        self.assertEqual(str(cm.exception), "__str__ returned non-string (type int)")

    def named_host(self, name, ids):
        host_module.set_host(None)
        self.host = HostModel({ids[0]: dict(cpus="0-3", memtotal=8 * GiB),
                               ids[1]: dict(cpus="4-7", memtotal=8 * GiB)})
        self.policy = make_policy()
        self.log = self.policy.logger
        self.register(self.host.add_ve(name, mem={ids[0]: GiB}))

    def test_debug_texts_render_ids_and_names_with_str(self):
        ids = [Name("n0", shown="node-0"), Name("n1", shown="node-1")]
        self.named_host(Name("ct1", shown="CT-1"), ids)
        self.policy.update_numa_stats()
        texts = self.log.texts("debug")
        for prefix in ["NUMA node[node-0] weights: ", "NUMA node[node-1] weights: ",
                       "VE[CT-1] weights: ", "adjusted NUMA node[node-0] weights: ",
                       "adjusted NUMA node[node-1] weights: ", "NUMA[node-0] VEs: ['ct1']",
                       "NUMA[node-1] VEs: []"]:
            with self.subTest(prefix):
                self.assertTrue(any(text.startswith(prefix) for text in texts), texts)

    def test_debug_texts_propagate_str_errors(self):
        failing = raiser(LookupError("no text"))
        # (VE name, node ids, what update_numa_stats raises)
        cases = [("VE name", Name("ct1", on_str=failing), ["n0", "n1"], LookupError),
                 ("VE name, non-str text", Name("ct1", shown=5), ["n0", "n1"], TypeError),
                 ("node id", "ct1", [Name("n0", on_str=failing), "n1"], LookupError)]
        for case, name, ids, expected in cases:
            with self.subTest(case):
                self.named_host(name, ids)
                with self.assertRaises(expected):
                    self.policy.update_numa_stats()


# ---- 5. the density lock

class Discarding(set):
    """A queue whose discard() runs `body` first."""

    def __init__(self, body):
        super().__init__()
        self.body = body

    def discard(self, item):
        self.body()
        super().discard(item)


# hook -> how its locked body is made to run `body`
LOCKED_BODIES = {
    "controller": lambda p, body: setattr(p, "_controller", body),
    "ve_activated": lambda p, body: setattr(p, "try_to_pin_ve", lambda *args: body()),
    "ve_config_updated": lambda p, body: setattr(p, "try_to_pin_ve", lambda *args: body()),
    "ve_deactivated": lambda p, body: setattr(p, "_unpinned_ves", Discarding(body)),
}


class LockReleaseTest(unittest.TestCase):
    def run_hook(self, hook, body, fail_release=None, fail_acquire=None):
        """Runs `hook` of a fresh policy whose locked body runs `body` (given the lock);
        returns (what the hook gave or the exception it raised, the lock, unraisable errors)."""
        host = DensityHost({0: "0-1", 1: "2-3"})
        p = host.policy()
        ve = host.add_ve("ct1")
        lock = CountingLock(fail_release=fail_release, fail_acquire=fail_acquire)
        p._ves_lock = lock
        LOCKED_BODIES[hook](p, lambda: body(lock))
        call = p.controller if hook == "controller" else lambda: getattr(p, hook)(ve)
        with unraisable_errors() as unraisable:
            try:
                result = call()
            except BaseException as exc:
                result = exc
        return result, lock, unraisable

    def test_release_once_with_the_semantics_of_with(self):
        def ok(lock):
            return 7

        def fails(lock):
            raise ZeroDivisionError("body failed")

        def interrupted(lock):
            raise KeyboardInterrupt

        def releases(lock):
            lock.release()
            return 7

        # (body, release error, exception expected (None: the body's result), its context,
        #  release calls)
        cases = [
            (ok, None, None, None, 1),
            (ok, LookupError("release failed"), LookupError, None, 1),
            (fails, None, ZeroDivisionError, None, 1),
            (fails, LookupError("release failed"), LookupError, ZeroDivisionError, 1),
            (interrupted, LookupError("release failed"), LookupError, KeyboardInterrupt, 1),
            (fails, KeyboardInterrupt(), KeyboardInterrupt, ZeroDivisionError, 1),
            (ok, SystemExit(3), SystemExit, None, 1),
            # Released by the body already: the hook's own release is the failing one.
            (releases, None, RuntimeError, None, 2),
        ]
        for hook in LOCKED_BODIES:
            for body, release_error, expected, context, releases in cases:
                with self.subTest(hook=hook, body=body.__name__, release=repr(release_error)):
                    result, lock, unraisable = self.run_hook(hook, body, release_error)
                    if expected is None:
                        self.assertEqual(result, 7 if hook == "controller" else None)
                    else:
                        self.assertIs(type(result), expected)
                        if release_error is not None:
                            self.assertIs(result, release_error)
                        if expected is RuntimeError:
                            self.assertEqual(str(result), "release unlocked lock")
                        self.assertIs(type(result.__context__),
                                      type(None) if context is None else context)
                    self.assertEqual((lock.acquires, lock.releases), (1, releases))
                    self.assertFalse(lock.locked())
                    self.assertEqual(unraisable, [])

    def test_failing_acquire(self):
        ran = []
        for hook in LOCKED_BODIES:
            with self.subTest(hook):
                failure = LookupError("acquire failed")
                result, lock, unraisable = self.run_hook(hook, ran.append, None, failure)
                self.assertIs(result, failure)
                self.assertEqual((lock.acquires, lock.releases, ran, unraisable), (1, 0, [], []))

    def test_no_growth_on_failing_release(self):
        host = DensityHost({0: "0-1", 1: "2-3"})
        p = host.policy()
        # Exception classes, not instances: an instance raised over and over keeps every
        # traceback it was ever raised with, which would grow in plain Python too.
        p._ves_lock = CountingLock(fail_release=LookupError)
        p._controller = raiser(ZeroDivisionError)
        with unraisable_errors(keep=False) as unraisable:
            assert_flat_allocations(self, p.controller)
        self.assertEqual(unraisable, [])


# ---- beyond the five

class HostileFile:
    """What the module's `open` gives: reading fails, and so does __exit__."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        raise ValueError("exit failed")

    def read(self):
        raise LookupError("read failed")


class Glued(str):
    """What a name's __str__ may give: a str subclass that refuses to be concatenated."""

    def __radd__(self, other):
        raise LookupError("no concatenation")

    def __add__(self, other):
        raise LookupError("no concatenation")


class FurtherHostileTest(NumaTestCase):
    def test_exit_error_carries_the_body_error(self):
        host = DensityHost({0: "0-1"})
        with mock.patch.object(density, "open", lambda path: HostileFile(), create=True):
            with self.assertRaises(ValueError) as cm:
                host.policy()
        self.assertEqual(str(cm.exception), "exit failed")
        self.assertIs(type(cm.exception.__context__), LookupError)

    def test_error_in_the_exclusion_handler_carries_the_exclusion(self):
        self.policy.update_numa_stats()
        self.host.fix_node(1, memtotal=0)
        self.policy.logger.warning = raiser(ValueError("warning failed"))
        with self.assertRaises(ValueError) as cm:
            self.policy.update_numa_stats()
        self.assertIs(type(cm.exception.__context__), RuntimeError)
        self.assertEqual(str(cm.exception.__context__), "Node has no RAM")

    def test_round_is_read_from_the_module(self):
        class Host(LoggedHost):
            FIGURES = dict(memtotal=100, memavail=10)
        host_module.set_host(Host())
        p = QuonKSMAdvisorPolicy()
        p.active_vm = 20
        with mock.patch.object(ksm_module, "round", lambda x: 0, create=True):
            self.assertEqual(p.get_ksm_params()["advisor_max_cpu"], 10)

    def glued_record(self):
        ve = self.host.add_ve("ct1", mem={0: GiB})
        pve = self.register(ve)
        self.policy.update_numa_stats()
        ve.name = Name("ct1", shown=Glued("CT"))
        return pve

    def test_weights_lines_concatenate_the_rendered_name(self):
        # "VE[" + str(name) + "] weights: " + ...: the concatenation is the name's to make.
        self.glued_record()
        with self.assertRaises(LookupError):
            self.policy.update_numa_stats()

    def test_balancing_texts_format_the_name(self):
        # f"should not move ve[{name}]": the name is rendered, never concatenated.
        p, pve = self.policy, self.glued_record()
        p.node_is_overloaded = lambda load_type, node: True
        p.should_move_load = lambda ve, src, dst: False
        p.node_info[0].ves = [pve]
        self.log.clear()
        self.assertIsNone(p.balance_out_node("cpu", 0, [1]))
        self.assertIn("should not move ve[CT]", self.log.texts("debug"))

    def test_base_exceptions_pass_unchanged(self):
        class Stop(BaseException):
            pass

        def numa_refresh(exc):
            self.host.numa.fail("update_stats", exc)
            return self.policy.update_numa_stats

        def node_figures(exc):
            self.policy.update_numa_stats()
            hostile(self.policy.node_info[1].memstats, reads={"memtotal": raiser(exc)})
            return self.policy.update_numa_stats

        def density_debug(exc):
            host = DensityHost({0: "0-1", 1: "2-3"})
            p = self.density = host.policy()
            host.set_loads(0, 30)
            p.logger.debug = raiser(exc)
            return p.controller

        def density_settings(exc):
            host = DensityHost({0: "0-1", 1: "2-3"})
            p = self.density = host.policy()
            ve = host.add_ve("ct1")
            ve.fail("numa_enforce_settings", exc)
            return lambda: p.ve_activated(ve)

        def ksm_figures(exc):
            class Host(LoggedHost):
                FIGURES = dict(memtotal=100, memavail=10)

                @property
                def stats(self):
                    raise exc
            host_module.set_host(Host())
            p = QuonKSMAdvisorPolicy()
            p.active_vm = 20
            return p.get_ksm_params

        for make in (numa_refresh, node_figures, density_debug, density_settings, ksm_figures):
            for exc_type in (KeyboardInterrupt, SystemExit, GeneratorExit, Stop):
                with self.subTest(make.__name__, exc=exc_type.__name__):
                    self.setUp()
                    self.density = None
                    exc = exc_type()
                    call = make(exc)
                    with self.assertRaises(exc_type) as cm:
                        call()
                    self.assertIs(cm.exception, exc)
                    if self.density is not None:
                        self.assertTrue(lock_is_free(self.density))

    def test_wrong_types_raise_as_the_interpreter_does(self):
        def no_records():
            self.policy.get_policy_data = lambda cls: None
            return self.policy.update_numa_stats

        def no_usage_table():
            p = DensityHost({0: "0-1"}).policy()
            p.get_numa_usage = lambda: 5
            return p.controller

        def suitable_number():
            self.policy.update_numa_stats()
            self.policy.get_suitable_nodes = lambda ve: 5
            pve = self.register(self.host.add_ve("ct1"))
            return lambda: self.policy.can_move(pve, self.policy.node_info[0])

        # (setup, exception, its text)
        cases = [(no_records, TypeError, "'NoneType' object is not iterable"),
                 (no_usage_table, AttributeError, "'int' object has no attribute 'sort'"),
                 (suitable_number, TypeError, "argument of type 'int' is not iterable")]
        for make, exc_type, text in cases:
            with self.subTest(make.__name__):
                self.setUp()
                with self.assertRaises(exc_type) as cm:
                    make()()
                self.assertEqual(str(cm.exception), text)

    def test_reentered_hooks(self):
        p = self.policy
        p.logger = TriggerLogger()
        self.register(self.host.add_ve("ct1", mem={0: GiB}))
        p.update_numa_stats()
        p.logger.on("NUMA node[0] weights", lambda record: p.update_numa_stats(), times=1)
        self.assertIsNone(p.update_numa_stats())

        # A controller run whose log call stops a VE of the pass under way: the next lookup of
        # the stopped VE fails as a dict lookup does.
        host = DensityHost({0: "0-1", 1: "2-3"})
        logger = TriggerLogger()
        d = host.policy(logger)
        d._ves_lock = CountingLock(threading.RLock())
        host.set_loads(0, 30)
        b0, b1 = (host.add_ve(name, nr_cpus=4) for name in ("b0", "b1"))
        track(d, b0, 1)
        track(d, b1, 1)
        logger.on("from busiest", lambda record: d.ve_deactivated(host.model.ves[record[2][0]]),
                  times=1)
        with mock.patch.object(density, "shuffle", lambda names: names.sort()):
            with self.assertRaises(KeyError) as cm:
                d.controller()
        self.assertEqual(cm.exception.args, ("b0",))
        self.assertFalse(d._ves_lock.locked())

    def test_record_dropped_while_in_use(self):
        p = self.policy
        p.update_numa_stats()
        ve = self.host.add_ve("ct1", mem={1: GiB})

        def drop():
            p.rm_policy_data(QuonNumaPolicy.VE, ve)
            gc.collect()
        ve.numa.update_stats = drop
        self.assertIsNone(p.ve_activated(ve))
        self.assertIsNone(p.get_numa_pve(ve))


if __name__ == "__main__":
    unittest.main()
