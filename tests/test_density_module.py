"""The density module: its definitions, its classes, the names it reads at call time, and the
daemon stand-in running it."""

import operator
import textwrap
import os
import subprocess
import sys
import threading
import unittest
from unittest import mock

import quonpolicies.QuonDensity as density
from corvad.host import Host
from corvad.ldmgr.policies.NoOpPolicy import NoOpPolicy
from corvad.ve_type import VE_TYPE_CT
from quonpolicies.QuonKSMAdvisorPolicy import QuonKSMAdvisorPolicy
from support.density import DensityHost, lock_is_free
from support.isolated import TESTS, module_dir, run_snippet

QuonDensity = density.QuonDensity
DAEMON = os.path.join(os.path.dirname(TESTS), "daemon")
PLAIN = ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")


def own_names(cls):
    return [k for k in vars(cls) if k not in PLAIN]


class LoadingTest(unittest.TestCase):
    def test_definitions_in_order_with_the_base_loaded_first(self):
        info = run_snippet("""
            import json, sys
            import quonpolicies.QuonDensity as m
            base = sys.modules.get("quonpolicies.QuonKSMAdvisorPolicy")
            print(json.dumps([m.__name__, m.__package__, m.__doc__,
                              [k for k in vars(m) if not k.startswith("__")],
                              base is not None and m.QuonKSMAdvisorPolicy is base.QuonKSMAdvisorPolicy,
                              m.QuonDensity.__module__]))
        """)
        self.assertEqual(info, [
            "quonpolicies.QuonDensity", "quonpolicies", None,
            ["shuffle", "namedtuple", "itemgetter", "Lock", "Host", "NoOpPolicy", "Policy",
             "parse_range_list", "VE_TYPE_SERVICE", "QuonKSMAdvisorPolicy", "QuonDensity"],
            True, "quonpolicies.QuonDensity"])

    def test_bare_name(self):
        path = [os.path.join(module_dir(), "quonpolicies"), module_dir(), DAEMON]
        info = run_snippet("""
            import json, sys
            import QuonDensity as m
            print(json.dumps([m.__name__, m.QuonDensity.__module__,
                              m.QuonDensity.VERef.get_name.__module__,
                              "quonpolicies.QuonDensity" in sys.modules]))
        """, path=path)
        self.assertEqual(info, ["QuonDensity", "QuonDensity", "QuonDensity", False])

    def test_policy_controller_decorates_the_plain_function_once(self):
        info = run_snippet("""
            import json
            from corvad.ldmgr.policy import Policy
            calls = []
            class Wrapped:
                def __init__(self, func):
                    self.func = func
            def controller(func):
                calls.append(func)
                return Wrapped(func)
            Policy.controller = staticmethod(controller)
            import quonpolicies.QuonDensity as m
            import importlib
            importlib.import_module("quonpolicies.QuonDensity")
            f = calls[0]
            wrapped = vars(m.QuonDensity)["controller"]
            print(json.dumps([len(calls), hasattr(f, "__self__"), f.__name__, f.__qualname__,
                              isinstance(wrapped, Wrapped) and wrapped.func is f]))
        """)
        self.assertEqual(info, [1, False, "controller", "QuonDensity.controller", True])

    def test_failing_definition_removes_the_module(self):
        # (what fails, names bound before the failure)
        cases = [
            ("""
                class Refuse:
                    def find_spec(self, name, path=None, target=None):
                        if name == "quonpolicies.QuonKSMAdvisorPolicy":
                            raise boom
                sys.meta_path.insert(0, Refuse())
             """, ["Host", "Lock", "NoOpPolicy", "Policy", "VE_TYPE_SERVICE", "itemgetter",
                   "namedtuple", "parse_range_list", "shuffle"]),
            ("""
                from corvad.ldmgr.policy import Policy
                def controller(func):
                    raise boom
                Policy.controller = staticmethod(controller)
             """, ["Host", "Lock", "NoOpPolicy", "Policy", "QuonKSMAdvisorPolicy",
                   "VE_TYPE_SERVICE", "itemgetter", "namedtuple", "parse_range_list", "shuffle"]),
        ]
        for setup, bound in cases:
            with self.subTest(bound=bound):
                result = run_snippet(textwrap.dedent("""
                    import json, sys
                    boom = RuntimeError("boom")
                    half = {}
                    class Watch:
                        def find_spec(self, name, path=None, target=None):
                            if name == "corvad.ve_type":
                                half["module"] = sys.modules["quonpolicies.QuonDensity"]
                    sys.meta_path.insert(0, Watch())
                """) + textwrap.dedent(setup) + textwrap.dedent("""
                    try:
                        import quonpolicies.QuonDensity
                    except RuntimeError as e:
                        error = e
                    print(json.dumps([error is boom, "quonpolicies.QuonDensity" in sys.modules,
                                      sorted(k for k in vars(half["module"])
                                             if not k.startswith("__"))]))
                """))
                self.assertEqual(result, [True, False, bound])


class ClassTest(unittest.TestCase):
    def test_bases_and_hooks(self):
        self.assertEqual(QuonDensity.__bases__, (QuonKSMAdvisorPolicy, NoOpPolicy))
        mro = QuonDensity.__mro__
        self.assertLess(mro.index(QuonKSMAdvisorPolicy), mro.index(NoOpPolicy))
        for hook in ("update_ksm_stats", "get_ksm_params"):
            self.assertIs(getattr(QuonDensity, hook), vars(QuonKSMAdvisorPolicy)[hook])
        self.assertIsNone(density.__doc__)

    def test_namespaces_in_definition_order(self):
        cases = [
            (QuonDensity, "QuonDensity",
             ["VERef", "Numa", "__init__", "get_numa_usage", "_controller", "controller",
              "_QuonDensity__try_to_pin_ve", "try_to_pin_ve", "ve_activated", "ve_deactivated",
              "ve_config_updated"]),
            (QuonDensity.VERef, "QuonDensity.VERef",
             ["__init__", "get_name", "get_mem_limit", "get_mem_min", "get_mem_rss", "pin_to_node",
              "pin_to_node_cpus", "refresh_node_cpus_pin", "reset_node_list", "get_vcpu_num",
              "node_id", "numa_configured"]),
            (QuonDensity.Numa, "QuonDensity.Numa",
             ["CpuStat", "__init__", "numa_id", "get_mem_stats", "_get_cpu_stats", "get_cpu_usage",
              "get_capacity", "get_usage", "get_cpu_num"]),
        ]
        for cls, qualname, names in cases:
            with self.subTest(cls=qualname):
                self.assertEqual(list(vars(cls))[0], "__module__")
                self.assertEqual(own_names(cls), names)
                self.assertEqual(cls.__qualname__, qualname)
                self.assertIsNone(cls.__doc__)
                for name in names:
                    value = vars(cls)[name]
                    if isinstance(value, property):
                        self.assertEqual((value.fset, value.fdel), (None, None))
                        value = value.fget
                    elif isinstance(value, type):
                        continue
                    shown = "__try_to_pin_ve" if name.startswith("_QuonDensity") else name
                    self.assertEqual((value.__name__, value.__qualname__, value.__doc__),
                                     (shown, qualname + "." + shown, None))
        self.assertFalse(hasattr(QuonDensity, "__try_to_pin_ve"))
        self.assertEqual(QuonDensity.VERef.__bases__, (object,))
        self.assertEqual(QuonDensity.Numa.__bases__, (object,))

    def test_cpu_stat_is_a_named_tuple(self):
        CpuStat = QuonDensity.Numa.CpuStat
        self.assertTrue(issubclass(CpuStat, tuple))
        self.assertEqual((CpuStat.__name__, CpuStat._fields, CpuStat.__module__),
                         ("CpuStat", ("total", "idle"), "quonpolicies.QuonDensity"))
        self.assertEqual(CpuStat(3, 1).idle, 1)


class CallTimeNamesTest(unittest.TestCase):
    """The module's globals are read when the code runs, so replacing one takes effect."""

    def setUp(self):
        self.host = DensityHost({0: "0-1", 1: "2-3"})

    def patch(self, name, value):
        patcher = mock.patch.object(density, name, value)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_lock_host_and_parse_range_list(self):
        locks, hosts, texts = [], [], []

        def make_lock():
            locks.append(threading.Lock())
            return locks[-1]

        def parse(text):
            texts.append(text)
            return [0, 1] if len(texts) == 1 else [2, 3]

        self.patch("Lock", make_lock)
        self.patch("Host", lambda: hosts.append(1) or Host())
        self.patch("parse_range_list", parse)
        p = self.host.policy()
        self.assertEqual(len(locks), 1)
        self.assertIs(p._ves_lock, locks[0])
        self.assertEqual(len(hosts), 3)  # the constructor's, then one per node sampler
        self.assertEqual(texts, ["0-1\n", "2-3\n"])
        self.assertEqual(p._cpus_per_node, {0: 2, 1: 2})

    def test_itemgetter_shuffle_and_service_type(self):
        keys, shuffled = [], []
        self.patch("itemgetter", lambda key: keys.append(key) or operator.itemgetter(key))
        self.patch("shuffle", shuffled.append)
        p = self.host.policy()
        self.host.set_loads(0, 30)
        p.controller()
        self.assertEqual(keys, ["load"])
        self.assertEqual(shuffled, [[], []])

        self.patch("VE_TYPE_SERVICE", VE_TYPE_CT)
        ct = self.host.add_ve("ct1")
        p.ve_activated(ct)
        self.assertEqual(p._ves, {})

    def test_class_name_for_super(self):
        p = self.host.policy()

        class Elsewhere:
            pass

        self.patch("QuonDensity", Elsewhere)
        ve = self.host.add_ve("ct1")
        for hook in (p.ve_activated, p.ve_config_updated, p.ve_deactivated):
            with self.subTest(hook=hook.__name__):
                with self.assertRaises(TypeError):
                    hook(ve)
                self.assertTrue(lock_is_free(p))


class DaemonRunTest(unittest.TestCase):
    def test_main_command_runs_the_policy(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir(), DAEMON]))
        proc = subprocess.run([sys.executable, "-m", "corvad", "--policy", "QuonDensity", "-v"],
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        out = proc.stdout
        self.assertIn("set_cpus_by_nodes(", out)
        self.assertRegex(out, r"Cpu pin '\w+' to node \d+")
        self.assertIn("controller QuonDensity.controller", out)
        self.assertNotIn("raised", out)
        self.assertNotIn("Traceback", out + proc.stderr)


if __name__ == "__main__":
    unittest.main()
