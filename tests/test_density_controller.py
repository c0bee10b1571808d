"""The density policy's rebalancing controller."""

import unittest
from unittest import mock

import quonpolicies.QuonDensity as density
from support.density import (DensityHost, Spy, TracingLogger, debug_records, lock_is_free,
                             trace_host_calls, track)
from support.fixtures import assert_flat_allocations

START = ("Start rebalancing VEs among NUMA-nodes", ())
STOP = ("Stop rebalancing VEs", ())


def unpinned_log(name):
    return ("Try to pin %r (from unpinned) on rebalance.", (name,))


def busiest_log(name):
    return ("Try to pin %r (from busiest) on rebalance.", (name,))


def too_fat(name):
    return ("VE %r is too fat. Skip cpu pinning.", (name,))


def pinned(name, node):
    return ("Cpu pin %r to node %r", (name, node))


class ControllerTest(unittest.TestCase):
    def setUp(self):
        self.shuffled = []
        self.order = sorted
        patcher = mock.patch.object(density, "shuffle", self.shuffle)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.fresh({0: "0-1", 1: "2-5", 2: "6-7"})

    def fresh(self, nodes, keep_actions=256):
        self.host = DensityHost(nodes, keep_actions)
        self.p = self.host.policy()
        del self.shuffled[:]

    def shuffle(self, names):
        """Records what each pass hands to shuffle, then puts it in `self.order`."""
        self.shuffled.append(list(names))
        names[:] = self.order(names)

    def run_controller(self):
        self.p.logger.clear()
        self.host.model.actions.clear()
        result = self.p.controller()
        self.assertTrue(lock_is_free(self.p))
        return result, debug_records(self.p.logger)

    def test_balance_flag(self):
        # (spread of the loads, debug records of the run, flag afterwards)
        runs = [(25, [], True), (25.5, [START], False), (40, [], False), (25, [STOP], True),
                (0, [], True), (30, [START], False), (25, [STOP], True)]
        for spread, records, flag in runs:
            with self.subTest(spread=spread, flag=flag):
                self.host.set_loads(0, spread, spread / 2)
                del self.shuffled[:]
                self.assertEqual(self.run_controller(), (10, records))
                self.assertIs(self.p._host_in_balance, flag)
                # Both passes run on every run that finds the loads apart.
                self.assertEqual(self.shuffled, [] if spread <= 25 else [[], []])

    def test_returns_the_timeout_read_at_return(self):
        for loads in [(0, 0, 0), (0, 30, 0)]:
            with self.subTest(loads=loads):
                self.host.set_loads(*loads)
                self.p._controller_timeout = 7
                self.assertEqual(self.run_controller()[0], 7)

    def test_single_node(self):
        self.fresh({0: "0-3"})
        self.host.set_loads(90)
        track(self.p, self.host.add_ve("ct1"), 0)
        self.p._unpinned_ves.add("ct1")
        self.assertEqual(self.run_controller(), (10, []))
        self.assertEqual(self.host.pins(), [])

    def test_ties_take_the_last_busiest_and_the_first_freest(self):
        self.fresh({0: "0-1", 1: "2-3", 2: "4-5", 3: "6-7"})
        self.host.set_loads(30, 0, 0, 30)
        a = track(self.p, self.host.add_ve("a"), 0)
        b = track(self.p, self.host.add_ve("b"), 3)
        self.assertEqual(self.run_controller(),
                         (10, [START, busiest_log("b"), pinned("b", 1)]))
        self.assertEqual(self.shuffled, [[], ["b"]])
        self.assertEqual((a.node_id, b.node_id), (0, 1))
        self.assertEqual(self.host.pins(b._ve), [[1]])

    def test_unpinned_pass(self):
        # (queued VEs: name -> (node, mem_min, own NUMA nodes or None) or None when untracked;
        #  debug records of the run after START, queue afterwards)
        cases = [
            ({"ghost": None, "own": (None, 0, [0])},
             [busiest_log("resident"), pinned("resident", 0)], {"ghost", "own"}),
            ({"q1": (None, 100, None)},
             [unpinned_log("q1"), pinned("q1", 0)], set()),
            ({"q1": (1, 100, None)},   # pinned meanwhile: searched for again
             [unpinned_log("q1"), pinned("q1", 0)], set()),
            ({"f1": (None, 1001, None), "f2": (None, 1001, None)},
             [unpinned_log("f1"), too_fat("f1"), unpinned_log("f2"), too_fat("f2"),
              busiest_log("resident"), pinned("resident", 0)], {"f1", "f2"}),
        ]
        for queued, records, after in cases:
            with self.subTest(queued=sorted(queued)):
                self.fresh({0: "0-1", 1: "2-5", 2: "6-7"})
                self.host.set_loads(0, 30, 10)
                resident = track(self.p, self.host.add_ve("resident"), 1)
                for name, setup in queued.items():
                    if setup is not None:
                        node, mem_min, own = setup
                        track(self.p, self.host.add_ve(name, mem_min=mem_min, numa=own), node)
                    self.p._unpinned_ves.add(name)
                self.assertEqual(self.run_controller(), (10, [START] + records))
                self.assertEqual(self.p._unpinned_ves, after)
                self.assertEqual(sorted(self.shuffled[0]), sorted(queued))
                moved = [r[1][0] for r in records if r[0] == pinned("", 0)[0]]
                for name in moved:
                    self.assertEqual(self.p._ves[name].node_id, 0)
                if "resident" not in moved:
                    self.assertEqual(resident.node_id, 1)
                    self.assertEqual(len(self.shuffled), 1)  # no busiest pass

    def test_busiest_pass(self):
        self.host.set_loads(0, 30, 10)
        track(self.p, self.host.add_ve("elsewhere"), 2)
        track(self.p, self.host.add_ve("nowhere"), None)
        self.assertEqual(self.run_controller(), (10, [START]))
        self.assertEqual(self.shuffled, [[], []])
        self.assertEqual(self.host.pins(), [])

        for name in ("x", "y", "z"):
            track(self.p, self.host.add_ve(name), 1)
        # (order the shuffle leaves, the VE moved)
        for order, moved in [(sorted, "x"), (lambda names: sorted(names, reverse=True), "z")]:
            with self.subTest(moved=moved):
                self.order = order
                del self.shuffled[:]
                for name in "xyz":
                    self.p._ves[name]._node_id = 1
                self.assertEqual(self.run_controller()[1],
                                 [busiest_log(moved), pinned(moved, 0)])
                self.assertEqual(self.shuffled, [[], ["x", "y", "z"]])
                self.assertEqual([n for n in "xyz" if self.p._ves[n].node_id == 0], [moved])

    def test_busiest_ve_that_fits_only_its_own_node(self):
        self.host.set_loads(0, 30, 10)
        # 4 vCPUs fit only node 1; the one after it in the shuffle is never tried
        wide = track(self.p, self.host.add_ve("a-wide", nr_cpus=4), 1)
        track(self.p, self.host.add_ve("b-small"), 1)
        self.assertEqual(self.run_controller()[1],
                         [START, busiest_log("a-wide"), pinned("a-wide", 1)])
        self.assertEqual(self.host.pins(), [[1]])
        self.assertEqual(wide.node_id, 1)

    def test_reads_and_calls_in_order(self):
        trace = []
        self.host = DensityHost({0: "0-1", 1: "2-5", 2: "6-7"})
        self.p = self.host.policy(TracingLogger(trace))
        self.host.set_loads(0, 30, 10)
        # (name, node, mem_min, own NUMA nodes)
        for name, node, mem_min, own in [("resident", 1, 0, None), ("own", None, 0, [0]),
                                         ("fat", None, 1001, None)]:
            ve = self.host.add_ve(name, mem_min=mem_min, numa=own)
            track(self.p, Spy(ve, name, trace), node)
        self.p._unpinned_ves.update(["own", "fat"])
        trace_host_calls(self.host.model, trace)
        self.p.logger = Spy(self.p.logger, "logger", trace)
        del trace[:]
        self.assertEqual(self.p.controller(), 10)
        table = ["host.get_cpu_stats()", "host.get_numa_stats()"] * 3 + ["resident.mem_min"]
        self.assertEqual(trace, table + [
            "logger.debug", "debug: Start rebalancing VEs among NUMA-nodes",
            "fat.numa_configured",
            "logger.debug", "debug: Try to pin 'fat' (from unpinned) on rebalance.",
            "fat.nr_cpus", "fat.mem_min", "fat.mem_min", "fat.mem_min",
            "logger.debug", "fat.name", "debug: VE 'fat' is too fat. Skip cpu pinning.",
            "own.numa_configured",
            "logger.debug", "debug: Try to pin 'resident' (from busiest) on rebalance.",
            "resident.nr_cpus", "resident.mem_min",
            "logger.debug", "resident.name", "debug: Cpu pin 'resident' to node 0",
            "resident.set_cpus_by_nodes"])

    def test_failures(self):
        boom = RuntimeError("boom")
        # (what fails, flag afterwards)
        cases = [(lambda: self.host.model.fail("get_numa_stats", boom), True),
                 (lambda: self.host.model.ves["ct1"].fail("set_cpus_by_nodes", boom), False),
                 (lambda: setattr(self, "order", mock.Mock(side_effect=boom)), False)]
        for fail, flag in cases:
            with self.subTest(flag=flag):
                self.fresh({0: "0-1", 1: "2-5", 2: "6-7"})
                self.order = sorted
                self.host.set_loads(0, 30, 10)
                track(self.p, self.host.add_ve("ct1"), 1)
                fail()
                with self.assertRaises(RuntimeError) as cm:
                    self.p.controller()
                self.assertIs(cm.exception, boom)
                self.assertTrue(lock_is_free(self.p))
                self.assertIs(self.p._host_in_balance, flag)
                self.assertEqual(self.p._ves["ct1"].node_id, 1)

    def test_allocations_stay_flat(self):
        self.fresh({0: "0-1", 1: "2-5", 2: "6-7"}, keep_actions=4)
        ve = track(self.p, self.host.add_ve("ct1"), 1)
        flip = [0]

        def rebalance():
            # The loads swap on every run, so every run moves the VE.
            flip[0] ^= 1
            self.host.set_loads(*((0, 30, 10) if flip[0] else (30, 0, 10)))
            self.p.logger.clear()
            del self.shuffled[:]
            self.p.controller()

        def in_balance():
            self.host.set_loads(0, 0, 0)
            self.p.logger.clear()
            self.p.controller()

        def failing():
            self.host.set_loads(0, 30, 10)
            ve._node_id = 1
            ve._ve.fail("set_cpus_by_nodes", RuntimeError("busy"))
            try:
                self.p.logger.clear()
                del self.shuffled[:]
                self.p.controller()
            finally:
                ve._ve.heal()

        for call in (rebalance, in_balance, failing):
            with self.subTest(call=call.__name__):
                assert_flat_allocations(self, call, warmup=100)


if __name__ == "__main__":
    unittest.main()
