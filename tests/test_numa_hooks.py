"""The VE hooks: which VEs are tracked, the record store calls, and fast pinning of a VE as it
starts."""
import unittest
from unittest import mock

import quonpolicies.QuonNumaPolicy as module
from corvad.model import GiB, MiB
from corvad.ve_type import VE_TYPE_SERVICE
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy

from support.fixtures import assert_flat_allocations
from support.numa_placement import PolicyCase, RecordedPolicy, StoreRecorder, watch

HOOKS = ("ve_activated", "ve_config_updated", "ve_deactivated")


class Recorded(RecordedPolicy):
    """Also records the two tests of fast pinning."""

    def migration_is_fast(self, ve, node):
        self.calls.append(("migration_is_fast", node))
        return super().migration_is_fast(ve, node)

    def check_guarantee_restriction(self, pve, node):
        self.calls.append(("check_guarantee_restriction", node))
        return super().check_guarantee_restriction(pve, node)


class HookCase(PolicyCase):
    policy_class = Recorded

    def add_ve(self, name, **figures):
        ve = self.host.add_ve(name, **figures)
        bind = ve.set_node_list

        def set_node_list(nodes):
            self.policy.calls.append(("set_node_list", ve, nodes))
            bind(nodes)
        ve.set_node_list = set_node_list
        return ve

    def start(self, ve):
        """The daemon's start of a VE, with the calls it made and the VE's record after it."""
        del self.policy.calls[:]
        self.policy.ve_activated(ve)
        calls = list(self.policy.calls)
        pve = self.policy.get_numa_pve(ve)
        del self.policy.calls[:]
        return calls, pve

    def record_calls(self, ve, *names):
        """The calls the hooks make for `ve`, in the form `calls` holds them."""
        rc = QuonNumaPolicy.VE
        forms = {"get": ("get_policy_data", rc), "rm": ("rm_policy_data", rc, ve),
                 "nodes_ids": ("set_node_list", ve, self.host.numa.nodes_ids)}
        return [forms[n] if n in forms else (n, ve) for n in names]


class TrackingTest(HookCase):
    def test_who_is_tracked_on_start(self):
        # The statistics update has not run yet in the last case, so no node suits any VE.
        cases = [
            ("service VE", dict(ve_type=VE_TYPE_SERVICE), True,
             ["base.ve_activated", "get"]),
            ("own NUMA settings", dict(numa=[1]), True,
             ["base.ve_activated", "get", "set", "rm", "get"]),
            ("larger than every node", dict(limit=9 * GiB), True,
             ["base.ve_activated", "get", "set", "rm", "nodes_ids", "get"]),
            ("before the first statistics update", dict(), False,
             ["base.ve_activated", "get", "set", "rm", "nodes_ids", "get"]),
        ]
        for label, figures, after_update, names in cases:
            with self.subTest(label):
                self.setUp()  # a fresh host and policy for each case
                if after_update:
                    self.policy.update_numa_stats()
                    self.log.clear()
                ve = self.add_ve("ct1", **figures)
                calls, pve = self.start(ve)
                expected = self.record_calls(ve, *names)
                for i, name in enumerate(names):
                    if name == "set":
                        self.assertIs(type(calls[i][2]), QuonNumaPolicy.VE)
                        self.assertIs(calls[i][2].ve, ve)
                        expected[i] = calls[i]
                self.assertEqual(calls, expected)
                self.assertIsNone(pve)
                if "nodes_ids" in names:
                    self.assertIs(calls[names.index("nodes_ids")][2], self.host.numa.nodes_ids)
                self.assertEqual(self.log.records, [])

    def test_inactive_policy_runs_only_the_base_hooks(self):
        self.policy.update_numa_stats()
        ve = self.add_ve("ct1")
        self.policy.controllers.discard(self.policy.numa_controller)
        self.assertIs(self.policy.numa_policy_active, False)
        for hook in HOOKS:
            with self.subTest(hook):
                del self.policy.calls[:]
                self.assertIsNone(getattr(self.policy, hook)(ve))
                self.assertEqual(self.policy.calls, [("base." + hook, ve)])
        self.policy.controllers.add(self.policy.numa_controller)
        self.assertIs(self.policy.numa_policy_active, True)

    def test_names_read_from_the_module_at_call_time(self):
        ve = self.add_ve("ct1")
        self.policy.controllers.discard(self.policy.numa_controller)
        # super() starts after whatever class the module's global names.
        with mock.patch.object(module, "QuonNumaPolicy", StoreRecorder):
            for hook in HOOKS:
                getattr(self.policy, hook)(ve)
        self.assertEqual(self.policy.calls, [])
        self.policy.controllers.add(self.policy.numa_controller)
        self.policy.update_numa_stats()
        with mock.patch.object(module, "VE_TYPE_SERVICE", ve.VE_TYPE):
            calls, _ = self.start(ve)
        self.assertEqual(calls, self.record_calls(ve, "base.ve_activated", "get"))

    def test_config_update_keeps_a_fitting_record(self):
        self.policy.update_numa_stats()
        ve = self.add_ve("ct1", mem={1: GiB})
        _, pve = self.start(ve)
        usage, home = dict(pve.usage), pve.node
        self.policy.ve_config_updated(ve)
        self.assertEqual(self.policy.calls, self.record_calls(ve, "base.ve_config_updated", "get")
                         + [("set_policy_data", ve, pve)])
        self.assertIs(self.policy.get_numa_pve(ve), pve)
        self.assertEqual((pve.usage, pve.node), (usage, home))

        # Grown beyond every node: forgotten and allowed everywhere.
        ve.set(limit=9 * GiB)
        del self.policy.calls[:]
        self.policy.ve_config_updated(ve)
        self.assertEqual(self.policy.calls, self.record_calls(
            ve, "base.ve_config_updated", "get") + [("set_policy_data", ve, pve)]
            + self.record_calls(ve, "rm", "nodes_ids"))
        self.assertIsNone(self.policy.get_numa_pve(ve))

    def test_stop(self):
        self.policy.update_numa_stats()
        tracked, loose = self.add_ve("ct1", mem={0: GiB}), self.add_ve("ct2", numa=[0])
        for ve, names in [(tracked, ["base.ve_deactivated", "get", "rm"]),
                          (loose, ["base.ve_deactivated", "get"])]:
            with self.subTest(ve=ve.name):
                self.start(ve)
                self.policy.ve_deactivated(ve)
                self.assertEqual(self.policy.calls, self.record_calls(ve, *names))
                self.assertIsNone(self.policy.get_numa_pve(ve))

    def test_first_failing_read_wins(self):
        # `ve.VE_TYPE == VE_TYPE_SERVICE`: the VE is read before the module's global.
        self.addCleanup(setattr, module, "VE_TYPE_SERVICE", module.VE_TYPE_SERVICE)
        del module.VE_TYPE_SERVICE
        for has_type, error in [(False, AttributeError), (True, NameError)]:
            with self.subTest(has_type=has_type):
                ve = self.add_ve("ct%d" % has_type)
                if not has_type:
                    del ve.VE_TYPE
                with self.assertRaises(error) as caught:
                    self.policy.register_numa_pve(ve)
                if error is NameError:
                    self.assertEqual(str(caught.exception), "name 'VE_TYPE_SERVICE' is not defined")

    def test_lookup(self):
        self.policy.update_numa_stats()
        ve = self.add_ve("ct1")
        self.assertIsNone(self.policy.get_numa_pve(ve))
        first, second = QuonNumaPolicy.VE(ve), QuonNumaPolicy.VE(ve)
        with mock.patch.object(self.policy, "get_policy_data", return_value=[first, second]):
            self.assertIs(self.policy.get_numa_pve(ve), second)


class FastPinTest(HookCase):
    def setUp(self):
        super().setUp()
        self.policy.update_numa_stats()

    def test_memory_outside_the_best_node(self):
        for outside, pinned in [(32 * MiB, False), (32 * MiB - 1, True), (0, True)]:
            with self.subTest(outside=outside):
                ve = self.add_ve("ct%d" % outside, mem={0: GiB, 1: outside})
                calls, pve = self.start(ve)
                self.assertEqual(pve.node, 0 if pinned else None)
                self.assertEqual(calls[-1] == ("set_node_list", ve, [0]), pinned)
                self.assertEqual(self.host.calls("set_node_list", ve), [[0]] if pinned else [])

    def test_guarantees_on_the_best_node(self):
        # Node 0 holds 8 GiB; the VE already homed there guarantees 6 GiB of it.
        other = self.add_ve("other", mem={0: GiB}, guarantee=6 * GiB)
        self.start(other)
        self.policy.update_numa_stats()
        self.assertEqual([p.ve for p in self.policy.node_info[0].ves], [other])
        for guarantee, pinned in [(2 * GiB, False), (2 * GiB - 1, True)]:
            with self.subTest(guarantee=guarantee):
                ve = self.add_ve("ct%d" % guarantee, mem={0: GiB}, guarantee=guarantee)
                calls, pve = self.start(ve)
                self.assertEqual(pve.node, 0 if pinned else None)
                self.assertIn(("check_guarantee_restriction", 0), calls)
                self.assertEqual(self.host.calls("set_node_list", ve), [[0]] if pinned else [])

    def test_own_record_counts_once(self):
        ve = self.add_ve("ct1", mem={0: GiB}, guarantee=2 * GiB)
        _, pve = self.start(ve)
        node = self.policy.node_info[0]
        other = QuonNumaPolicy.VE(self.add_ve("other", guarantee=6 * GiB - 1))
        cases = [([other], True), ([other, pve], True), ([other, pve, other], False)]
        for ves, fits in cases:
            with self.subTest(ves=[str(p) for p in ves]):
                node.ves = ves
                self.assertIs(self.policy.check_guarantee_restriction(pve, 0), fits)
                self.assertIs(self.policy.check_guarantee_restriction(pve, node), fits)

    def test_binding_call_looked_up_before_its_argument(self):
        big, small = self.add_ve("big", limit=9 * GiB), self.add_ve("small", mem={0: GiB})
        pve = QuonNumaPolicy.VE(small)
        self.policy.set_policy_data(small, pve)
        cases = [  # allowed on all nodes: ve.set_node_list(self.host.numa.nodes_ids)
            (self.policy.register_numa_pve, big, (self.policy, "policy", "host"),
             [("ve", "set_node_list"), ("policy", "host")]),
            # fast pin: pve.ve.set_node_list([pve.node])
            (self.policy.try_fast_pin, pve, (pve, "pve", "node"),
             [("pve", "node"), ("ve", "set_node_list"), ("pve", "node")])]
        for call, arg, (obj, label, name), expected in cases:
            with self.subTest(call.__name__):
                reads = []
                watch(reads, obj, label, name)
                watch(reads, big if arg is big else small, "ve", "set_node_list")
                call(arg)
                self.assertEqual(reads, expected)
        self.assertEqual(self.host.calls("set_node_list"), [self.host.numa.nodes_ids, [0]])

    def test_home_node_already_best(self):
        ve = self.add_ve("ct1", mem={1: GiB})
        self.start(ve)
        calls, pve = self.start(ve)
        self.assertEqual(pve.node, 1)
        self.assertNotIn("migration_is_fast", [c[0] for c in calls])
        self.assertEqual(calls[-1], ("get_policy_data", QuonNumaPolicy.VE))
        self.assertEqual(self.host.calls("set_node_list", ve), [[1]])

    def test_unsafe_balancing_warns_and_keeps_the_record(self):
        # Host memory is 16 GiB: limits of 20 GiB make binding VEs to single nodes unsafe.
        for i in range(5):
            self.start(self.add_ve("big%d" % i, limit=4 * GiB, mem={i % 2: GiB}))
        self.policy.update_numa_stats()
        self.log.clear()
        ve = self.add_ve("ct1", mem={0: GiB})
        calls, pve = self.start(ve)
        self.assertIsNone(pve.node)
        self.assertNotIn("migration_is_fast", [c[0] for c in calls])
        self.assertEqual(self.log.records, [("warn", "Balancing is not save!", (),
                                             "Balancing is not save!")])

    def test_failures_leave_the_work_done(self):
        ve = self.add_ve("ct1", mem={0: GiB})
        ve.fail("numa_configured", OSError("gone"))
        self.assertRaises(OSError, self.start, ve)
        self.assertIsInstance(self.policy.get_numa_pve(ve), QuonNumaPolicy.VE)
        ve.heal()
        ve.set_node_list = mock.Mock(side_effect=OSError("busy"))
        self.assertRaises(OSError, self.start, ve)
        self.assertEqual(self.policy.get_numa_pve(ve).node, 0)

    def test_flat_allocations(self):
        ve = self.add_ve("ct1", mem={0: GiB})
        broken = self.add_ve("ct2", mem={0: GiB})
        broken.fail("numa_configured", OSError("gone"))
        self.log.records = []

        def cycle():
            del self.policy.calls[:]
            self.host.actions.clear()
            self.policy.ve_activated(ve)
            self.policy.ve_config_updated(ve)
            self.policy.ve_deactivated(ve)

        def failing():
            del self.policy.calls[:]
            self.policy.ve_activated(broken)

        for call in (cycle, failing):
            with self.subTest(call.__name__):
                assert_flat_allocations(self, call)
        cycle()
        self.assertIn(("set_node_list", ve, [0]), self.policy.calls)
        self.assertRaises(OSError, failing)


if __name__ == "__main__":
    unittest.main()
