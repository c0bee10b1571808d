"""The KSM advisor policy: its class, its decision table and the stats refresh."""

import unittest
from unittest import mock

import quonpolicies.QuonKSMAdvisorPolicy as module
from corvad.ldmgr.policy import KSMPolicy, NumaPolicy
from corvad.model import GiB, HostModel
from quonpolicies.QuonKSMAdvisorPolicy import QuonKSMAdvisorPolicy
from support.fixtures import LoggedHost, LoggedStats, LookupLogging, assert_flat_allocations
from support.isolated import run_snippet
from support.perf import MissingGlobal


class LookupHost(LookupLogging, LoggedHost):
    pass


class TracedVms(QuonKSMAdvisorPolicy):
    """Logs the read of `active_vm` among the host's figure reads."""

    @property
    def active_vm(self):
        self.host.log.append("active_vm")
        return self.vms

    @active_vm.setter
    def active_vm(self, value):
        self.vms = value


def policy(active_vm, cls=QuonKSMAdvisorPolicy, **figures):
    HostModel({0: dict(cpus="0-1", memtotal=GiB)})
    p = cls()
    p.host = LoggedHost(**figures)
    p.active_vm = active_vm
    return p


class ModuleTest(unittest.TestCase):
    def test_definitions_in_order(self):
        self.assertEqual([k for k in vars(module) if not k.startswith("__")],
                         ["KSMPolicy", "NumaPolicy", "QuonKSMAdvisorPolicy"])
        self.assertIs(module.KSMPolicy, KSMPolicy)
        self.assertIs(module.NumaPolicy, NumaPolicy)

    def test_one_absolute_import_statement(self):
        imports = run_snippet("""
            import builtins, json
            imports = []
            real_import = builtins.__import__
            def watch(name, globals=None, locals=None, fromlist=(), level=0):
                if globals and globals.get("__name__") == "quonpolicies.QuonKSMAdvisorPolicy":
                    imports.append([name, list(fromlist or ()), level])
                return real_import(name, globals, locals, fromlist, level)
            builtins.__import__ = watch
            import quonpolicies.QuonKSMAdvisorPolicy
            print(json.dumps(imports))
        """)
        self.assertEqual(imports, [["corvad.ldmgr.policy", ["KSMPolicy", "NumaPolicy"], 0]])


class ClassTest(unittest.TestCase):
    def test_class_layout(self):
        self.assertEqual(QuonKSMAdvisorPolicy.__bases__, (KSMPolicy,))
        self.assertEqual(list(vars(QuonKSMAdvisorPolicy))[:4],
                         ["__module__", "__doc__", "update_ksm_stats", "get_ksm_params"])
        self.assertEqual(QuonKSMAdvisorPolicy.__qualname__, "QuonKSMAdvisorPolicy")
        doc = QuonKSMAdvisorPolicy.__doc__
        self.assertEqual(doc.split("\n"), [
            "",
            "    Basically this policy enables KSM advisor to automatically adjust scan speed.",
            "",
            "    It also scales /sys/kernel/mm/ksm/advisor_max_cpu parameter proportionally",
            "    to memory load, to decrease the performance penalty of ksm on small load.",
            "    "])
        self.assertNotIn("__init__", vars(QuonKSMAdvisorPolicy))

    def test_methods_behave_as_functions(self):
        fn = vars(QuonKSMAdvisorPolicy)["get_ksm_params"]
        self.assertIs(QuonKSMAdvisorPolicy.get_ksm_params, fn)
        self.assertEqual((fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__, fn.__defaults__),
                         ("get_ksm_params", "QuonKSMAdvisorPolicy.get_ksm_params",
                          "quonpolicies.QuonKSMAdvisorPolicy", None, None))
        p = policy(16, memtotal=100, memavail=10)
        bound = p.get_ksm_params
        self.assertIs(bound.__self__, p)
        self.assertIs(bound.__func__, fn)
        self.assertEqual(fn(p), bound())
        self.assertEqual(fn(self=p), bound())
        for call, text in [
                (lambda: bound(1), "get_ksm_params() takes 1 positional argument but 2 were given"),
                (lambda: fn(), "get_ksm_params() missing 1 required positional argument: 'self'"),
                (lambda: fn(p, self=p), "get_ksm_params() got multiple values for argument 'self'"),
                (lambda: bound(x=1), "get_ksm_params() got an unexpected keyword argument 'x'")]:
            with self.subTest(text=text):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)


class GetKsmParamsTest(unittest.TestCase):
    STOPPED = {"run": 0, "sleep_millisecs": 20, "smart_scan": 1, "advisor_mode": "none",
               "merge_across_nodes": 1}

    def test_too_few_vms_stops_without_reading_memory(self):
        p = policy(15, memtotal=100, memavail=0)
        params = p.get_ksm_params()
        self.assertEqual(list(params.items()), list(self.STOPPED.items()))
        self.assertEqual(p.host.log, [])

    def test_decision_table(self):
        # (memtotal, memavail, expected advisor_max_cpu or None when KSM stops)
        cases = [
            (100, 21, None),          # more than a fifth available
            (100, 20, 80),            # exactly a fifth: runs; 9 * 0.8 = 7.2
            (1000, 0, 100),           # mem_load 1.0
            (6, 1, 90),               # mem_load 5/6: 9 * load = 7.5 rounds to 8
            (18, 1, 90),              # mem_load 17/18: 8.5 rounds to 8
            (100, 17, 80),            # 7.47 rounds down
            (1000, 52, 100),          # 8.532 rounds up
            (100, -6, 110),           # negative figures are not rejected: 9.54
            (100, -5, 100),           # 9.45
            (-1, -1, 10),             # mem_load -0.0
        ]
        for memtotal, memavail, ceiling in cases:
            with self.subTest(memtotal=memtotal, memavail=memavail):
                p = policy(16, memtotal=memtotal, memavail=memavail)
                params = p.get_ksm_params()
                if ceiling is None:
                    self.assertEqual(list(params.items()), list(self.STOPPED.items()))
                    self.assertEqual(p.host.log, ["memavail", "memtotal"])
                else:
                    self.assertEqual(list(params), ["run", "sleep_millisecs", "smart_scan",
                                                    "advisor_mode", "merge_across_nodes",
                                                    "advisor_max_cpu"])
                    self.assertEqual((params["run"], params["advisor_mode"]), (1, "scan-time"))
                    self.assertIs(type(params["advisor_max_cpu"]), int)
                    self.assertEqual(params["advisor_max_cpu"], ceiling)
                    self.assertEqual(p.host.log, ["memavail", "memtotal", "memtotal",
                                                    "memavail", "memtotal"])

    def test_merge_across_nodes_by_instance_test(self):
        class NumaKsm(QuonKSMAdvisorPolicy, NumaPolicy):
            pass

        self.assertEqual(policy(0).get_ksm_params()["merge_across_nodes"], 1)
        self.assertEqual(policy(0, cls=NumaKsm).get_ksm_params()["merge_across_nodes"], 0)
        self.assertIs(type(policy(0).get_ksm_params()["merge_across_nodes"]), int)

    def test_numa_policy_read_from_the_globals_at_call_time(self):
        p = policy(0)
        with mock.patch.object(module, "NumaPolicy", KSMPolicy):
            self.assertEqual(p.get_ksm_params()["merge_across_nodes"], 0)
        self.assertEqual(p.get_ksm_params()["merge_across_nodes"], 1)
        with MissingGlobal(module, "NumaPolicy"), self.assertRaises(NameError) as cm:
            p.get_ksm_params()
        self.assertEqual(str(cm.exception), "name 'NumaPolicy' is not defined")

    def test_instance_test_before_any_read(self):
        class Watched(type):
            def __instancecheck__(cls, obj):
                obj.host.log.append("isinstance")
                return False

        p = policy(16, cls=TracedVms, memtotal=100, memavail=0)
        with mock.patch.object(module, "NumaPolicy", Watched("Watched", (), {})):
            self.assertEqual(p.get_ksm_params()["advisor_max_cpu"], 100)
        self.assertEqual(p.host.log, ["isinstance", "active_vm", "memavail", "memtotal",
                                        "memtotal", "memavail", "memtotal"])

    def test_new_dict_every_call(self):
        p = policy(20, memtotal=100, memavail=0)
        first = p.get_ksm_params()
        first["run"] = 7
        second = p.get_ksm_params()
        self.assertIsNot(first, second)
        self.assertEqual(second["run"], 1)

    def test_bad_figures_raise(self):
        for figures, exc in [(dict(memtotal=0, memavail=0), ZeroDivisionError),
                             (dict(memtotal=None, memavail=0), TypeError),
                             (dict(memtotal=100, memavail=None), TypeError)]:
            with self.subTest(figures=figures):
                with self.assertRaises(exc):
                    policy(16, **figures).get_ksm_params()
        p = policy(None, memtotal=100, memavail=0)
        with self.assertRaises(TypeError):
            p.get_ksm_params()

    def test_allocations_stay_flat(self):
        for figures in [dict(memtotal=100, memavail=0), dict(memtotal=0, memavail=0),
                        dict(memtotal=None, memavail=0)]:
            with self.subTest(figures=figures):
                assert_flat_allocations(self, policy(16, **figures).get_ksm_params)


class UpdateKsmStatsTest(unittest.TestCase):
    def test_refresh_then_one_debug_record(self):
        p = policy(0, memtotal=1)
        stats = []
        p.host.log_debug = lambda fmt, *args: stats.append((fmt,) + args)
        self.assertIsNone(p.update_ksm_stats())
        self.assertEqual(p.host.log, ["update_stats"])
        self.assertEqual(len(stats), 1)
        self.assertEqual(stats[0][0], "update stats: %s")
        self.assertIsInstance(stats[0][1], LoggedStats)

    def test_lookups_in_order(self):
        # The refresh first; then log_debug is looked up before the record is read.
        p = policy(0, memtotal=1)
        p.host = LookupHost(memtotal=1)
        p.update_ksm_stats()
        calls = p.host.log
        self.assertEqual(calls[:4], ["lookup update_stats", "update_stats", "lookup log_debug",
                                     "lookup stats"])
        self.assertEqual(calls[4][:2], ("log_debug", "update stats: %s"))
        self.assertIsInstance(calls[4][2], LoggedStats)
        self.assertEqual(len(calls), 5)

    def test_with_the_host_model(self):
        h = HostModel({0: dict(cpus="0-1", memtotal=4 * GiB)})
        p = QuonKSMAdvisorPolicy()
        p.update_ksm_stats()
        self.assertIs(p.host, h)
        assert_flat_allocations(self, p.update_ksm_stats)


if __name__ == "__main__":
    unittest.main()
