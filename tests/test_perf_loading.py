"""The performance policy module: its definitions, its two classes, which class answers each
hook, the construction chain, and how the import fails without its base module."""

import inspect
import textwrap
import unittest
from unittest import mock

import quonpolicies.QuonNumaPolicy as numa_module
import quonpolicies.QuonPolicyPerf as module
from corvad.ldmgr import policy as daemon_policy
from corvad.ldmgr.policy import KSMPolicy, NumaPolicy, Policy, StoragePolicy
from corvad.model import GiB, HostModel
from corvad.util import limits
from quonpolicies.QuonPolicyPerf import QuonKsmPolicy, QuonPolicyPerf
from support.fixtures import assert_flat_allocations
from support.isolated import run_snippet
from support.perf import MissingGlobal

QuonNumaPolicy = numa_module.QuonNumaPolicy

STANDARD = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__",
            "__file__", "__cached__"]
DEFINITIONS = ["NumaPolicy", "KSMPolicy", "StoragePolicy", "PAGE_SIZE", "QuonNumaPolicy",
               "QuonKsmPolicy", "QuonPolicyPerf"]
IMPORTS = ["corvad.ldmgr.policy", "corvad.util.limits", "quonpolicies.QuonNumaPolicy"]


def host():
    return HostModel({0: dict(cpus="0-1", memtotal=4 * GiB), 1: dict(cpus="2-3", memtotal=4 * GiB)})


class ModuleTest(unittest.TestCase):
    def test_namespace_in_definition_order(self):
        self.assertEqual(list(vars(module)), STANDARD + DEFINITIONS)
        self.assertEqual((module.__name__, module.__package__, module.__doc__),
                         ("quonpolicies.QuonPolicyPerf", "quonpolicies", None))
        for name, value in [("NumaPolicy", NumaPolicy), ("KSMPolicy", KSMPolicy),
                            ("StoragePolicy", StoragePolicy)]:
            with self.subTest(name=name):
                self.assertIs(vars(module)[name], value)
        self.assertIs(module.PAGE_SIZE, limits.PAGE_SIZE)

    def test_base_class_is_the_daemons_own(self):
        self.assertIs(module.QuonNumaPolicy, QuonNumaPolicy)

    def test_loads_the_base_module_first(self):
        # A fresh interpreter: the NUMA balancing module is loaded by this module's import
        # statement, in the order of the definitions, and yields the one class object.
        seen = run_snippet("""
            import builtins, json, sys
            imports = []
            real_import = builtins.__import__
            def watch(name, globals=None, locals=None, fromlist=(), level=0):
                if globals and globals.get("__name__") == "quonpolicies.QuonPolicyPerf":
                    imports.append([name, list(fromlist or ()), level,
                                    "quonpolicies.QuonNumaPolicy" in sys.modules])
                return real_import(name, globals, locals, fromlist, level)
            builtins.__import__ = watch
            import quonpolicies.QuonPolicyPerf as perf
            builtins.__import__ = real_import
            numa = sys.modules["quonpolicies.QuonNumaPolicy"]
            print(json.dumps([imports, perf.QuonNumaPolicy is numa.QuonNumaPolicy,
                              perf.QuonPolicyPerf.__bases__[0] is numa.QuonNumaPolicy]))
        """)
        imports, same_class, same_base = seen
        self.assertEqual(imports, [
            ["corvad.ldmgr.policy", ["NumaPolicy", "KSMPolicy", "StoragePolicy"], 0, False],
            ["corvad.util.limits", ["PAGE_SIZE"], 0, False],
            ["quonpolicies.QuonNumaPolicy", ["QuonNumaPolicy"], 0, False],
        ])
        self.assertTrue(same_class)
        self.assertTrue(same_base)

    def test_failing_definitions(self):
        # Each case breaks one step of the definitions in a fresh interpreter. The importer
        # must see the very exception, neither module may stay in sys.modules, and the
        # half-built namespace holds exactly what the steps before the failure bound.
        refuse = """
            refusal = ModuleNotFoundError("refused by the test", name={0!r})
            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name == {0!r}:
                        raise refusal
            sys.meta_path.insert(0, Refuse())
        """
        cases = [
            ("base module refused", refuse.format("quonpolicies.QuonNumaPolicy"),
             "ModuleNotFoundError", "refused by the test", True,
             ["KSMPolicy", "NumaPolicy", "PAGE_SIZE", "StoragePolicy"], IMPORTS),
            ("base module fails to load", refuse.format("corvad.ve_type"),
             "ModuleNotFoundError", "refused by the test", True,
             ["KSMPolicy", "NumaPolicy", "PAGE_SIZE", "StoragePolicy"], IMPORTS),
            ("daemon without PAGE_SIZE",
             "import corvad.util.limits as limits; del limits.PAGE_SIZE",
             "ImportError", "cannot import name 'PAGE_SIZE' from 'corvad.util.limits' (", False,
             ["KSMPolicy", "NumaPolicy", "StoragePolicy"], IMPORTS[:2]),
            ("daemon without StoragePolicy",
             "import corvad.ldmgr.policy as policy; del policy.StoragePolicy",
             "ImportError", "cannot import name 'StoragePolicy' from 'corvad.ldmgr.policy' (",
             False, ["KSMPolicy", "NumaPolicy"], IMPORTS[:1]),
        ]
        prelude = textwrap.dedent("""
            import builtins, json, sys
            refusal = None
            namespace = {}
            imports = []
            real_import = builtins.__import__
            def watch(name, globals=None, locals=None, fromlist=(), level=0):
                if globals and globals.get("__name__") == "quonpolicies.QuonPolicyPerf":
                    namespace["dict"] = globals
                    imports.append(name)
                return real_import(name, globals, locals, fromlist, level)
        """)
        body = textwrap.dedent("""
            builtins.__import__ = watch
            try:
                import quonpolicies.QuonPolicyPerf
                error = None
            except Exception as e:
                error = [type(e).__name__, str(e), e is refusal]
            builtins.__import__ = real_import
            print(json.dumps([
                error, sorted(k for k in namespace["dict"] if not k.startswith("__")),
                imports, [name for name in sys.modules if name.startswith("quonpolicies.")]]))
        """)
        for label, setup, kind, text, identical, bound, imports in cases:
            with self.subTest(label):
                result = run_snippet(prelude + textwrap.dedent(setup) + body)
                error, names, seen_imports, loaded = result
                self.assertEqual(error[0], kind)
                self.assertTrue(error[1].startswith(text), error[1])
                self.assertEqual(error[2], identical)
                self.assertEqual(names, bound)
                self.assertEqual(seen_imports, imports)
                self.assertEqual(loaded, [])


class ClassLayoutTest(unittest.TestCase):
    def test_ksm_policy_class(self):
        self.assertEqual(QuonKsmPolicy.__bases__, (KSMPolicy,))
        self.assertEqual(list(vars(QuonKsmPolicy)), [
            "__module__", "ksm_threshold", "__init__", "update_ksm_stats", "get_thp_params",
            "get_ksm_params", "__doc__"])
        self.assertIsNone(QuonKsmPolicy.__doc__)
        self.assertEqual((QuonKsmPolicy.__qualname__, QuonKsmPolicy.__module__),
                         ("QuonKsmPolicy", "quonpolicies.QuonPolicyPerf"))
        self.assertIs(type(QuonKsmPolicy.ksm_threshold), float)
        self.assertEqual(QuonKsmPolicy.ksm_threshold, 0.2)
        for name in ["__init__", "update_ksm_stats", "get_thp_params", "get_ksm_params"]:
            fn = vars(QuonKsmPolicy)[name]
            with self.subTest(name=name):
                self.assertEqual((fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__,
                                  fn.__defaults__),
                                 (name, "QuonKsmPolicy." + name, "quonpolicies.QuonPolicyPerf",
                                  None, None))

    def test_policy_class(self):
        self.assertEqual(QuonPolicyPerf.__bases__, (QuonNumaPolicy, QuonKsmPolicy, StoragePolicy))
        self.assertEqual(list(vars(QuonPolicyPerf)), ["__module__", "__init__", "__doc__"])
        self.assertIsNone(QuonPolicyPerf.__doc__)
        self.assertEqual(QuonPolicyPerf.__qualname__, "QuonPolicyPerf")
        self.assertIs(type(QuonPolicyPerf), type)
        self.assertEqual(QuonPolicyPerf.__mro__, (
            QuonPolicyPerf, QuonNumaPolicy, NumaPolicy, QuonKsmPolicy, KSMPolicy, StoragePolicy,
            Policy, object))
        init = vars(QuonPolicyPerf)["__init__"]
        self.assertEqual((init.__qualname__, init.__module__),
                         ("QuonPolicyPerf.__init__", "quonpolicies.QuonPolicyPerf"))

    def test_namespaces_through_prepare(self):
        # A daemon whose KSM base has a metaclass with __prepare__: both classes are built in
        # the namespace it supplies, filled in statement order, and get that metaclass.
        result = run_snippet("""
            import json
            import corvad.ldmgr.policy as policy
            namespaces = {}
            class Meta(type):
                @classmethod
                def __prepare__(mcs, name, bases):
                    namespaces[name] = ns = {}
                    return ns
            policy.KSMPolicy = Meta("KSMPolicy", (policy.KSMPolicy,), {})
            import quonpolicies.QuonPolicyPerf as perf
            print(json.dumps([list(namespaces["QuonKsmPolicy"]), list(namespaces["QuonPolicyPerf"]),
                              type(perf.QuonKsmPolicy) is Meta, type(perf.QuonPolicyPerf) is Meta]))
        """)
        self.assertEqual(result, [
            ["__module__", "__qualname__", "ksm_threshold", "__init__", "update_ksm_stats",
             "get_thp_params", "get_ksm_params"],
            ["__module__", "__qualname__", "__init__"], True, True])


class HookOwnerTest(unittest.TestCase):
    OWNERS = [
        ("__init__", QuonPolicyPerf),
        ("ve_activated", QuonNumaPolicy),
        ("ve_config_updated", QuonNumaPolicy),
        ("ve_deactivated", QuonNumaPolicy),
        ("update_numa_stats", QuonNumaPolicy),
        ("get_numa_migrations", QuonNumaPolicy),
        ("get_low_memory_param", QuonNumaPolicy),
        ("host_cpu_load", QuonNumaPolicy),
        ("numa_policy_active", QuonNumaPolicy),
        ("AVG_LOADS", QuonNumaPolicy),
        ("node_info", QuonNumaPolicy),
        ("update_ksm_stats", QuonKsmPolicy),
        ("get_ksm_params", QuonKsmPolicy),
        ("get_thp_params", QuonKsmPolicy),
        ("ksm_threshold", QuonKsmPolicy),
    ]

    def setUp(self):
        host()
        self.policy = QuonPolicyPerf()

    def test_each_hook_is_answered_by_its_class(self):
        for name, owner in self.OWNERS:
            with self.subTest(name=name):
                self.assertTrue(name in vars(owner), "%s defines no %s" % (owner.__name__, name))
                self.assertIs(inspect.getattr_static(self.policy, name), vars(owner)[name])
        bound = self.policy.get_ksm_params
        self.assertIs(bound.__func__, vars(QuonKsmPolicy)["get_ksm_params"])
        self.assertIs(bound.__self__, self.policy)

    def test_class_tables_are_shared_with_numa_policy_objects(self):
        numa = QuonNumaPolicy()
        other = QuonPolicyPerf()
        avg_loads = vars(QuonNumaPolicy)["AVG_LOADS"]
        for p in (numa, self.policy, other):
            self.assertIs(p.AVG_LOADS, avg_loads)
            self.assertIs(p.node_info, vars(QuonNumaPolicy)["node_info"])
        self.assertEqual(list(avg_loads), ["mem", "cpu"])
        self.assertEqual(self.policy.node_info, {})
        for cls in (QuonPolicyPerf, QuonKsmPolicy):
            self.assertNotIn("AVG_LOADS", vars(cls))


class ConstructionTest(unittest.TestCase):
    def test_thp_always_once_per_construction(self):
        for cls in (QuonPolicyPerf, QuonKsmPolicy):
            with self.subTest(cls=cls.__name__):
                h = host()
                first, second = cls(), cls()
                settings = h.calls("thptune")
                self.assertEqual(settings, [{"enabled": "always"}] * 2)
                self.assertIsNot(settings[0], settings[1])
                for p in (first, second):
                    self.assertIs(p.host, h)

    def test_chain_through_the_daemon_constructors(self):
        # QuonKsmPolicy's constructor runs inside NumaPolicy's, after the common root has
        # given the object its host, and only because NumaPolicy passes construction on.
        trace = []

        def traced(cls):
            original = vars(cls)["__init__"]

            def init(self):
                trace.append(cls.__name__ + " in")
                original(self)
                trace.append(cls.__name__ + " out")
            return mock.patch.object(cls, "__init__", init)

        def not_passing_on(self):
            self.host = daemon_policy.Host()
            trace.append("NumaPolicy alone")

        cases = [
            ("cooperative", [traced(NumaPolicy), traced(Policy)],
             ["NumaPolicy in", "Policy in", "Policy out", "thptune", "NumaPolicy out"]),
            ("NumaPolicy stops the chain", [mock.patch.object(NumaPolicy, "__init__",
                                                              not_passing_on)],
             ["NumaPolicy alone"]),
        ]
        for label, patches, expected in cases:
            with self.subTest(label):
                del trace[:]
                h = host()
                h.thptune = lambda settings: trace.append("thptune")
                for patch in patches:
                    patch.start()
                try:
                    QuonPolicyPerf()
                finally:
                    for patch in patches:
                        patch.stop()
                self.assertEqual(trace, expected)

    def test_construction_failures(self):
        h = host()
        cases = [
            (module, "QuonPolicyPerf", QuonPolicyPerf, "name 'QuonPolicyPerf' is not defined"),
            (module, "QuonKsmPolicy", QuonPolicyPerf, "name 'QuonKsmPolicy' is not defined"),
            (module, "QuonKsmPolicy", QuonKsmPolicy, "name 'QuonKsmPolicy' is not defined"),
        ]
        for mod, name, cls, text in cases:
            with self.subTest(missing=name, cls=cls.__name__):
                with MissingGlobal(mod, name):
                    with self.assertRaises(NameError) as cm:
                        cls()
                self.assertEqual(str(cm.exception), text)
        with self.assertRaises(TypeError) as cm:
            QuonPolicyPerf(1)
        self.assertEqual(str(cm.exception), "__init__() takes 1 positional argument but 2 were given")
        self.assertEqual(h.calls("thptune"), [])

    def test_host_failure_reaches_the_caller(self):
        h = host()
        boom = RuntimeError("thptune failed")
        h.fail("thptune", boom)
        with self.assertRaises(RuntimeError) as cm:
            QuonPolicyPerf()
        self.assertIs(cm.exception, boom)

    def test_allocations_stay_flat(self):
        HostModel({0: dict(cpus="0-1", memtotal=4 * GiB)}, keep_actions=1)
        assert_flat_allocations(self, QuonPolicyPerf)
        assert_flat_allocations(self, lambda: QuonPolicyPerf(1))
        with MissingGlobal(module, "QuonKsmPolicy"):
            assert_flat_allocations(self, QuonPolicyPerf)


if __name__ == "__main__":
    unittest.main()
