"""The density policy's VE hooks and its node search."""

import threading
import unittest
from unittest import mock

import quonpolicies.QuonDensity as density
from corvad.ldmgr.policy import Policy
from support.density import (DensityHost, Spy, TracingLogger, debug_records, lock_is_free,
                             trace_host_calls, track)
from support.fixtures import assert_flat_allocations

HOOKS = ("ve_activated", "ve_config_updated", "ve_deactivated")


class RecordingLock:
    """A threading.Lock that counts how often it is taken."""

    def __init__(self):
        self.lock = threading.Lock()
        self.taken = 0

    def acquire(self, *args, **kwargs):
        self.taken += 1
        return self.lock.acquire(*args, **kwargs)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()


class HookTest(unittest.TestCase):
    def setUp(self):
        self.events = []
        for hook in HOOKS:
            patcher = mock.patch.object(Policy, hook, autospec=True,
                                        side_effect=self.base_hook(hook))
            patcher.start()
            self.addCleanup(patcher.stop)
        self.fresh()

    def fresh(self):
        # node 0 has 2 CPUs, node 1 has 4; both 1000 bytes of memory
        self.host = DensityHost({0: "0-1", 1: "2-5"}, keep_actions=64)
        self.p = self.host.policy()
        del self.events[:]

    def base_hook(self, hook):
        def record(policy, ve):
            self.events.append((hook, policy._ves_lock.locked(), ve.name in policy._ves))
        return record

    def queued(self):
        return self.p._unpinned_ves

    def test_service_ve(self):
        svc = self.host.add_service_ve()
        # (hook, times the lock is taken, actions on the VE)
        cases = [("ve_activated", 0, []), ("ve_config_updated", 1, ["numa_enforce_settings"]),
                 ("ve_deactivated", 0, [])]
        for hook, taken, actions in cases:
            with self.subTest(hook=hook):
                self.p._ves_lock = lock = RecordingLock()
                self.host.model.actions.clear()
                del self.events[:]
                self.assertIsNone(getattr(self.p, hook)(svc))
                self.assertEqual(self.events, [(hook, False, False)])
                self.assertEqual(lock.taken, taken)
                self.assertEqual([a.call for a in self.host.model.actions], actions)
                self.assertEqual((self.p._ves, self.queued()), ({}, set()))
                self.assertEqual(self.p.logger.records, [])

    def test_base_hooks_run_outside_the_lock(self):
        ve = self.host.add_ve("ct1")
        real_enforce = ve.numa_enforce_settings

        def enforce():
            self.events.append(("enforce", self.p._ves_lock.locked(), "ct1" in self.p._ves))
            real_enforce()

        ve.numa_enforce_settings = enforce
        for hook, events in [
                ("ve_activated", [("ve_activated", False, False), ("enforce", True, False)]),
                ("ve_config_updated", [("ve_config_updated", False, True),
                                       ("enforce", False, True)]),
                ("ve_deactivated", [("ve_deactivated", False, False)])]:
            with self.subTest(hook=hook):
                del self.events[:]
                getattr(self.p, hook)(ve)
                self.assertEqual(self.events, events)

    def test_node_search(self):
        # (loads, vCPUs, mem_min, mem_min of a VE already on node 0, the node chosen or None)
        cases = [((10, 20), 1, 0, 0, 0),
                 ((20, 10), 1, 0, 0, 1),
                 ((15, 15), 1, 0, 0, 0),       # equal loads: table order
                 ((10, 20), 2, 0, 0, 0),       # as many vCPUs as the node has CPUs
                 ((10, 20), 3, 0, 0, 1),
                 ((10, 20), 5, 0, 0, None),    # more vCPUs than any node has
                 ((10, 20), 1, 700, 300, 0),   # exactly the room left
                 ((10, 20), 1, 701, 300, 1),
                 ((10, 20), 1, 1001, 0, None)]
        for loads, nr_cpus, mem_min, resident, node in cases:
            with self.subTest(loads=loads, nr_cpus=nr_cpus, mem_min=mem_min, resident=resident):
                self.fresh()
                self.host.set_loads(*loads)
                track(self.p, self.host.add_ve("resident", mem_min=resident), 0)
                ve = self.host.add_ve("ct1", nr_cpus=nr_cpus, mem_min=mem_min)
                self.assertIsNone(self.p.ve_activated(ve))
                records = debug_records(self.p.logger)
                self.assertEqual(records[0], ("Try to pin %r on %r.", ("ct1", "activate")))
                if node is None:
                    self.assertEqual(records[1:],
                                     [("VE %r is too fat. Skip cpu pinning.", ("ct1",))])
                    self.assertEqual(self.host.pins(ve), [])
                    self.assertIn("ct1", self.queued())
                else:
                    self.assertEqual(records[1:], [("Cpu pin %r to node %r", ("ct1", node))])
                    self.assertEqual(self.host.pins(ve), [[node]])
                    self.assertNotIn("ct1", self.queued())
                self.assertEqual(self.p._ves["ct1"].node_id, node)
                self.assertEqual(self.p.logger.texts()[0], "Try to pin 'ct1' on 'activate'.")

    def test_pinning_reads_and_calls_in_order(self):
        trace = self.events
        host = DensityHost({0: "0-1", 1: "2-5", 2: "6-9"})
        p = host.policy(TracingLogger(trace))
        host.set_loads(10, 20, 30)
        track(p, Spy(host.add_ve("resident", mem_min=900), "resident", trace), 1)
        trace_host_calls(host.model, trace)
        p.logger = Spy(p.logger, "logger", trace)
        Policy.ve_activated.side_effect = lambda policy, ve: trace.append("base ve_activated")
        # 3 vCPUs do not fit node 0; node 1 lacks the memory; node 2 takes it
        ve = Spy(host.add_ve("ct1", nr_cpus=3, mem_min=200), "ct1", trace)
        del trace[:]
        p.ve_activated(ve)
        table = ["host.get_cpu_stats()", "host.get_numa_stats()"] * 3 + ["resident.mem_min"]
        self.assertEqual(trace, [
            "base ve_activated", "ct1.VE_TYPE", "ct1.numa_enforce_settings", "ct1.name",
            "ct1.name", "ct1.numa_configured", "ct1.get_cpus_nodes"] + table + [
            "logger.debug", "ct1.name", "debug: Try to pin 'ct1' on 'activate'.",
            "ct1.nr_cpus", "ct1.mem_min", "ct1.mem_min",
            "logger.debug", "ct1.name", "debug: Cpu pin 'ct1' to node 2",
            "ct1.set_cpus_by_nodes"])

    def test_ves_left_alone(self):
        # (how the VE is set up, node_id afterwards, queued)
        cases = [(dict(numa=[1]), None, True),    # NUMA settings of its own
                 (dict(cpu_nodes=[1]), 1, False)]  # vCPUs already bound to one node
        for setup, node, queued in cases:
            with self.subTest(setup=setup):
                self.fresh()
                ve = self.host.add_ve("ct1", numa=setup.get("numa"))
                if "cpu_nodes" in setup:
                    ve.cpu_nodes = setup["cpu_nodes"]
                self.p.ve_activated(ve)
                self.assertEqual(self.p._ves["ct1"].node_id, node)
                self.assertEqual("ct1" in self.queued(), queued)
                self.assertEqual(self.p.logger.records, [])
                self.assertEqual(self.host.pins(ve), [])
                self.assertEqual(self.host.model.calls("numa_enforce_settings", ve), [None])

    def test_configuration_updates(self):
        self.host.set_loads(10, 20)
        ve = self.host.add_ve("ct1", mem_min=1001)
        self.p.ve_activated(ve)
        self.assertIn("ct1", self.queued())

        # Now it fits: pinned, and still queued for the controller.
        ve.mem_min = 100
        self.p.logger.clear()
        self.p.ve_config_updated(ve)
        self.assertEqual(debug_records(self.p.logger)[0],
                         ("Try to pin %r on %r.", ("ct1", "configuration update")))
        self.assertEqual((self.p._ves["ct1"].node_id, self.host.pins(ve)), (0, [[0]]))
        self.assertIn("ct1", self.queued())

        # Bound to several nodes now: the earlier pin stands.
        ve.cpu_nodes = [0, 1]
        self.p.logger.clear()
        self.p.ve_config_updated(ve)
        self.assertEqual((self.p._ves["ct1"].node_id, self.host.pins(ve)), (0, [[0]]))
        self.assertEqual(self.p.logger.records, [])

        # Its own NUMA settings now: the node is forgotten and the VE queued.
        self.p._unpinned_ves.clear()
        ve.set(numa=[1])
        self.p.ve_config_updated(ve)
        self.assertIsNone(self.p._ves["ct1"].node_id)
        self.assertEqual(self.queued(), {"ct1"})
        self.assertEqual(self.host.pins(ve), [[0]])

    def test_reactivation_replaces_the_record(self):
        ve = self.host.add_ve("ct1")
        self.p.ve_activated(ve)
        first = self.p._ves["ct1"]
        self.p.ve_activated(ve)
        self.assertIsNot(self.p._ves["ct1"], first)
        self.assertEqual(self.p._ves["ct1"].node_id, 0)  # read back from the VE
        self.assertEqual(self.host.pins(ve), [[0]])

    def test_try_to_pin_unknown_name(self):
        self.assertIsNone(self.p.try_to_pin_ve("nobody", "activate"))
        self.assertEqual(self.p.logger.records, [])

    def test_deactivation_forgets_every_trace(self):
        # (tracked before, queued before)
        for tracked, queued in [(True, True), (True, False), (False, True), (False, False)]:
            with self.subTest(tracked=tracked, queued=queued):
                self.fresh()
                ve = self.host.add_ve("ct1")
                other = track(self.p, self.host.add_ve("ct2"), 1)
                self.p._unpinned_ves.add("ct2")
                if tracked:
                    track(self.p, ve, 0)
                if queued:
                    self.p._unpinned_ves.add("ct1")
                self.assertIsNone(self.p.ve_deactivated(ve))
                self.assertEqual(self.events, [("ve_deactivated", False, False)])
                self.assertEqual(self.p._ves, {"ct2": other})
                self.assertEqual(self.queued(), {"ct2"})
                self.assertTrue(lock_is_free(self.p))

    def test_deactivation_forgets_under_the_lock(self):
        p = self.p

        class SnapshotLock(RecordingLock):
            """Notes whether "ct1" is tracked and queued as the lock is taken and given back."""

            def __init__(self):
                super().__init__()
                self.seen = []

            def snapshot(self, when):
                self.seen.append((when, "ct1" in p._ves, "ct1" in p._unpinned_ves))

            def acquire(self, *args, **kwargs):
                taken = super().acquire(*args, **kwargs)
                self.snapshot("acquire")
                return taken

            def release(self):
                self.snapshot("release")
                super().release()

        ve = self.host.add_ve("ct1")
        track(p, ve, 0)
        p._unpinned_ves.add("ct1")
        p._ves_lock = lock = SnapshotLock()
        p.ve_deactivated(ve)
        self.assertEqual(lock.seen, [("acquire", True, True), ("release", False, False)])
        self.assertEqual(self.events, [("ve_deactivated", False, False)])

    def test_failures(self):
        def fail(target, method, exc):
            return lambda: target.fail(method, exc)

        # (hook, what fails, the exception, tracked afterwards, queued afterwards)
        boom = RuntimeError("boom")
        cases = [
            ("ve_activated", "set_cpus_by_nodes", boom, True, False),
            ("ve_activated", "numa_enforce_settings", boom, False, False),
            ("ve_activated", "base hook", boom, False, False),
            ("ve_activated", "logger", boom, True, False),
            ("ve_config_updated", "get_cpus_nodes", boom, True, False),
            ("ve_config_updated", "numa_enforce_settings", boom, True, False),
            ("ve_deactivated", "base hook", boom, False, False),
        ]
        for hook, what, exc, tracked, queued in cases:
            with self.subTest(hook=hook, what=what):
                self.fresh()
                ve = self.host.add_ve("ct1")
                if hook != "ve_activated":
                    self.p.ve_activated(ve)
                    self.host.model.actions.clear()
                    ve.cpu_nodes = None
                    self.p._ves["ct1"]._node_id = None
                if what == "base hook":
                    getattr(Policy, hook).side_effect = exc
                elif what == "logger":
                    self.p.logger.debug = mock.Mock(side_effect=exc)
                else:
                    ve.fail(what, exc)
                with self.assertRaises(RuntimeError) as cm:
                    getattr(self.p, hook)(ve)
                self.assertIs(cm.exception, exc)
                self.assertTrue(lock_is_free(self.p))
                self.assertEqual("ct1" in self.p._ves, tracked)
                self.assertEqual("ct1" in self.queued(), queued)
                if tracked:
                    self.assertIsNone(self.p._ves["ct1"].node_id)
                getattr(Policy, hook).side_effect = self.base_hook(hook)


class HookAllocationTest(unittest.TestCase):
    def test_allocations_stay_flat(self):
        host = DensityHost({0: "0-1", 1: "2-5"}, keep_actions=4)
        p = host.policy()
        ve = host.add_ve("ct1")
        fat = host.add_ve("fat", nr_cpus=9)
        svc = host.add_service_ve()
        failing = host.add_ve("failing")
        failing.fail("set_cpus_by_nodes", RuntimeError("busy"))

        def cycle(target):
            def run():
                p.logger.clear()
                target.cpu_nodes = None
                p.ve_activated(target)
                p.ve_config_updated(target)
                p.ve_deactivated(target)
            return run

        for target in (ve, fat, svc, failing):
            with self.subTest(ve=target.name):
                assert_flat_allocations(self, cycle(target))
        stranger = host.add_ve("stranger")
        assert_flat_allocations(self, lambda: p.ve_deactivated(stranger))
        with mock.patch.object(density, "QuonDensity", object):
            assert_flat_allocations(self, lambda: p.ve_activated(ve))


if __name__ == "__main__":
    unittest.main()
