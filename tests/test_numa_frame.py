"""The NUMA balancing policy class as the daemon sees it: layout, constants, constructor."""

import os
import unittest

import quonpolicies.QuonNumaPolicy as module
from corvad.ldmgr.policy import NumaPolicy
from corvad.model import GiB, HostModel
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy

MEMBERS = [
    "host_cpu_load", "get_suitable_nodes", "get_best_node", "validate_ves",
    "adjust_loads_and_compute_avgs", "quality_function", "find_busiest_node",
    "find_idliest_node", "node_is_overloaded", "_QuonNumaPolicy__move", "move_load",
    "should_move_load", "can_move", "balance_out_node", "migration_is_fast", "get_numa_pve",
    "register_numa_pve", "try_fast_pin", "numa_policy_active", "ve_activated",
    "ve_config_updated", "ve_deactivated", "update_numa_stats", "check_guarantee_restriction",
    "unpin_pve", "node_under_pressure", "get_low_memory_param", "balancing_is_safe",
    "get_numa_migrations", "__init__",
]


class LayoutTest(unittest.TestCase):
    def test_class_dict_order(self):
        self.assertEqual(list(vars(QuonNumaPolicy)), [
            "__module__", "__doc__", "MAX_NR_MIGRATE", "IMBALANCE_PCT", "LOAD_WEIGHTS_PCT",
            "MIN_MAX_LOADS_PCT", "AVG_LOADS", "SMALL_MIGRATION_SIZE", "SAFE_THRESHOLD",
            "DEFAULT_VM_AUTO_GUARANTEE", "SHOULD_MOVE_PRECISION", "node_info", "Node", "VE",
        ] + MEMBERS)
        self.assertNotIn("__move", vars(QuonNumaPolicy))

    def test_names_and_docstrings(self):
        self.assertEqual(QuonNumaPolicy.__bases__, (NumaPolicy,))
        self.assertEqual(QuonNumaPolicy.__module__, "quonpolicies.QuonNumaPolicy")
        for cls, qualname in [(QuonNumaPolicy.Node, "QuonNumaPolicy.Node"),
                              (QuonNumaPolicy.VE, "QuonNumaPolicy.VE")]:
            with self.subTest(qualname=qualname):
                self.assertEqual(cls.__qualname__, qualname)
                self.assertEqual(cls.__bases__, (object,))
                self.assertIsNone(cls.__doc__)
                self.assertEqual(cls.__module__, "quonpolicies.QuonNumaPolicy")
        self.assertEqual(QuonNumaPolicy.__doc__, (
            "Basis NUMA load manager policy.\n\n"
            "    Balance small workloads among NUMA nodes. Takes in account both CPU\n"
            "    and memory VE usage.\n"
            "    Huge loads (more than one node capacity) can be problem (or not).\n    "))
        move = vars(QuonNumaPolicy)["_QuonNumaPolicy__move"]
        self.assertEqual((move.__name__, move.__qualname__), ("__move", "QuonNumaPolicy.__move"))
        quality = QuonNumaPolicy.quality_function
        self.assertEqual(quality.__doc__, "\n        less better\n        ")
        for name in MEMBERS:
            member = vars(QuonNumaPolicy)[name]
            if isinstance(member, property):
                self.assertIsNone(member.fset)
                self.assertIsNone(member.fdel)
                member = member.fget
            with self.subTest(name=name):
                self.assertEqual(member.__qualname__, "QuonNumaPolicy." + member.__name__)
                self.assertIsNone(member.__defaults__)
                if name != "quality_function":
                    self.assertIsNone(member.__doc__)

    def test_constants(self):
        cases = [
            (module, "MSEC_PER_SEC", 1000, int),
            (module, "SC_CLK_TCK", os.sysconf(os.sysconf_names["SC_CLK_TCK"]), int),
            (module, "AVG_WINDOW", 5, int),
            (QuonNumaPolicy, "MAX_NR_MIGRATE", 5, int),
            (QuonNumaPolicy, "SMALL_MIGRATION_SIZE", 33554432, int),
            (QuonNumaPolicy, "SAFE_THRESHOLD", 1.25, float),
            (QuonNumaPolicy, "DEFAULT_VM_AUTO_GUARANTEE", 0.8, float),
            (QuonNumaPolicy, "SHOULD_MOVE_PRECISION", 2, int),
        ]
        for owner, name, value, kind in cases:
            with self.subTest(name=name):
                self.assertIs(type(getattr(owner, name)), kind)
                self.assertEqual(getattr(owner, name), value)
        tables = [("IMBALANCE_PCT", {"cpu": 110, "mem": 110}),
                  ("LOAD_WEIGHTS_PCT", {"cpu": 100, "mem": 50}),
                  ("MIN_MAX_LOADS_PCT", {"cpu": 50, "mem": 30})]
        for name, value in tables:
            with self.subTest(name=name):
                table = getattr(QuonNumaPolicy, name)
                self.assertEqual(list(table.items()), list(value.items()))
                self.assertTrue(all(type(v) is int for v in table.values()))
        self.assertEqual(list(QuonNumaPolicy.AVG_LOADS), ["mem", "cpu"])
        self.assertEqual(vars(QuonNumaPolicy)["node_info"], {})
        ids = {id(getattr(QuonNumaPolicy, name))
               for name in ("IMBALANCE_PCT", "LOAD_WEIGHTS_PCT", "MIN_MAX_LOADS_PCT",
                            "AVG_LOADS", "node_info")}
        self.assertEqual(len(ids), 5)


class ConstructorTest(unittest.TestCase):
    def setUp(self):
        self.host = HostModel({0: dict(cpus="0-1", memtotal=2 * GiB)})

    def test_base_constructor_runs_and_nothing_else_is_set(self):
        p = QuonNumaPolicy()
        self.assertIs(p.host, self.host)
        self.assertIn(p.numa_controller, p.controllers)
        self.assertEqual(p.node_info, {})
        self.assertIs(p.node_info, QuonNumaPolicy.node_info)
        self.assertFalse(hasattr(p, "host_capacity"))
        self.assertIs(QuonNumaPolicy().AVG_LOADS, p.AVG_LOADS)

    def test_argument_fails_before_the_base_constructor(self):
        calls = []

        class Probe(QuonNumaPolicy):
            pass

        original = NumaPolicy.__init__
        NumaPolicy.__init__ = lambda self: calls.append(self) or original(self)
        try:
            with self.assertRaises(TypeError) as cm:
                QuonNumaPolicy(1)
            self.assertEqual(str(cm.exception),
                             "__init__() takes 1 positional argument but 2 were given")
            Probe()
        finally:
            NumaPolicy.__init__ = original
        self.assertEqual(len(calls), 1)

    def test_super_continues_along_the_mro(self):
        order = []

        class Left(NumaPolicy):
            def __init__(self):
                order.append("left")
                super().__init__()

        class Both(QuonNumaPolicy, Left):
            pass

        Both()
        self.assertEqual(order, ["left"])

    def test_read_only_properties(self):
        p = QuonNumaPolicy()
        for name in ("host_cpu_load", "numa_policy_active"):
            with self.subTest(name=name):
                with self.assertRaises(AttributeError):
                    setattr(p, name, 1)


if __name__ == "__main__":
    unittest.main()
