"""How the policy modules load: names, sys.modules, standard attributes and failures."""

import os
import shutil
import sys
import tempfile
import unittest

from support.isolated import TESTS, module_dir, run_snippet

DAEMON = os.path.join(os.path.dirname(TESTS), "daemon")
MODULES = ("QuonNumaPolicy", "QuonKSMAdvisorPolicy")


class PackageImportTest(unittest.TestCase):
    def test_dotted_name_and_package(self):
        for name in MODULES:
            with self.subTest(name=name):
                info = run_snippet("""
                    import json, sys
                    import quonpolicies.%s as m
                    print(json.dumps([m.__name__, m.__package__, m.__doc__,
                                      sys.modules[m.__name__] is m,
                                      m.__spec__.name, m.__file__ == m.__spec__.origin,
                                      list(vars(m))[:8]]))
                """ % name)
                self.assertEqual(info[:5], ["quonpolicies." + name, "quonpolicies", None, True,
                                            "quonpolicies." + name])
                self.assertTrue(info[5])
                self.assertEqual(info[6], ["__name__", "__doc__", "__package__", "__loader__",
                                           "__spec__", "__builtins__", "__file__", "__cached__"])

    def test_bare_name(self):
        path = [os.path.join(module_dir(), "quonpolicies"), DAEMON]
        for name in MODULES:
            with self.subTest(name=name):
                info = run_snippet("""
                    import json, sys
                    import %s as m
                    print(json.dumps([m.__name__, m.__package__, %r in sys.modules]))
                """ % (name, "quonpolicies." + name), path=path)
                self.assertEqual(info, [name, "", False])

    def test_numa_definitions_in_order(self):
        names = run_snippet("""
            import json
            import quonpolicies.QuonNumaPolicy as m
            print(json.dumps([k for k in vars(m) if not k.startswith("__")]))
        """)
        self.assertEqual(names, ["math", "time", "os", "NumaPolicy", "Host", "VE_TYPE_SERVICE",
                                 "MSEC_PER_SEC", "SC_CLK_TCK", "AVG_WINDOW", "get_cpu_usage",
                                 "QuonNumaPolicy"])

    def test_module_is_in_sys_modules_while_definitions_run(self):
        # A finder that only watches: it sees which module object stands in sys.modules when
        # the definitions import the daemon's VE types.
        seen = run_snippet("""
            import json, sys
            seen = {}
            class Watch:
                def find_spec(self, name, path=None, target=None):
                    if name == "corvad.ve_type":
                        mod = sys.modules.get("quonpolicies.QuonNumaPolicy")
                        seen["present"] = mod is not None
                        seen["bound"] = sorted(k for k in vars(mod) if not k.startswith("__"))
                    return None
            sys.meta_path.insert(0, Watch())
            import quonpolicies.QuonNumaPolicy as m
            seen["same"] = m is sys.modules["quonpolicies.QuonNumaPolicy"]
            print(json.dumps(seen))
        """)
        self.assertEqual(seen, {"present": True,
                                "bound": ["Host", "NumaPolicy", "math", "os", "time"],
                                "same": True})


class FailingDefinitionTest(unittest.TestCase):
    """A daemon without corvad.ve_type: the import fails with the interpreter's own error."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        shutil.copytree(os.path.join(DAEMON, "corvad"), os.path.join(cls.tmp, "corvad"))
        os.remove(os.path.join(cls.tmp, "corvad", "ve_type.py"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_missing_daemon_module(self):
        result = run_snippet("""
            import json, sys
            half = {}
            class Watch:
                def find_spec(self, name, path=None, target=None):
                    if name == "corvad.ve_type":
                        half["module"] = sys.modules.get("quonpolicies.QuonNumaPolicy")
                    return None
            sys.meta_path.insert(0, Watch())
            try:
                import quonpolicies.QuonNumaPolicy
            except ImportError as e:
                error = [type(e).__name__, str(e), e.name]
            mod = half["module"]
            print(json.dumps([error, "quonpolicies.QuonNumaPolicy" in sys.modules,
                              sorted(k for k in vars(mod) if not k.startswith("__"))]))
        """, path=[module_dir(), self.tmp])
        error, still_there, bound = result
        self.assertEqual(error, ["ModuleNotFoundError", "No module named 'corvad.ve_type'",
                                 "corvad.ve_type"])
        self.assertFalse(still_there)
        self.assertEqual(bound, ["Host", "NumaPolicy", "math", "os", "time"])

    def test_missing_name_gives_the_import_statement_error(self):
        with open(os.path.join(self.tmp, "corvad", "ve_type.py"), "w") as f:
            f.write("VE_TYPE_CT = 0\n")
        try:
            result = run_snippet("""
                import json, sys
                try:
                    import quonpolicies.QuonNumaPolicy
                except ImportError as e:
                    print(json.dumps([type(e).__name__, str(e), e.name, e.path,
                                      "quonpolicies.QuonNumaPolicy" in sys.modules]))
            """, path=[module_dir(), self.tmp])
        finally:
            os.remove(os.path.join(self.tmp, "corvad", "ve_type.py"))
        path = os.path.join(self.tmp, "corvad", "ve_type.py")
        self.assertEqual(result, [
            "ImportError",
            "cannot import name 'VE_TYPE_SERVICE' from 'corvad.ve_type' (%s)" % path,
            "corvad.ve_type", path, False])

    def test_failing_import_hook_error_passes_unchanged(self):
        # Whatever the failing definition raises reaches the importer as that very object.
        result = run_snippet("""
            import json, sys
            boom = RuntimeError("boom")
            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name == "corvad.ldmgr.policy":
                        raise boom
            sys.meta_path.insert(0, Refuse())
            try:
                import quonpolicies.QuonKSMAdvisorPolicy
            except RuntimeError as e:
                print(json.dumps([e is boom, "quonpolicies.QuonKSMAdvisorPolicy" in sys.modules]))
        """)
        self.assertEqual(result, [True, False])


if __name__ == "__main__":
    unittest.main()
