"""The class statement of the policy modules: metaclass, __prepare__, namespace order and
__mro_entries__, seen through a daemon whose policy bases are unusual."""

import os
import shutil
import tempfile
import unittest

from support.isolated import TESTS, module_dir, run_snippet

DAEMON = os.path.join(os.path.dirname(TESTS), "daemon")

EXTRA = '''

class RecordingNamespace(dict):
    def __setitem__(self, key, value):
        NAMESPACE_LOG.append(key)
        super().__setitem__(key, value)


NAMESPACE_LOG = []
PREPARED = []


class Meta(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        PREPARED.append((name, bases))
        return RecordingNamespace()

    def __new__(mcs, name, bases, namespace):
        return super().__new__(mcs, name, bases, dict(namespace))


class MetaKSMPolicy(KSMPolicy, metaclass=Meta):
    pass


class Alias:
    """Not a class: stands for MetaKSMPolicy in a bases list."""

    def __mro_entries__(self, bases):
        PREPARED.append(("mro_entries", bases))
        return (MetaKSMPolicy,)


PlainKSMPolicy = KSMPolicy
KSMPolicy = Alias()
del PREPARED[:], NAMESPACE_LOG[:]  # only the policy module's class statements count
'''


class ClassStatementTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        shutil.copytree(os.path.join(DAEMON, "corvad"), os.path.join(self.tmp, "corvad"))
        with open(os.path.join(self.tmp, "corvad", "ldmgr", "policy.py"), "a") as f:
            f.write(EXTRA)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_mro_entries_metaclass_and_namespace_order(self):
        result = run_snippet("""
            import json
            from corvad.ldmgr import policy
            import quonpolicies.QuonKSMAdvisorPolicy as m
            cls = m.QuonKSMAdvisorPolicy
            print(json.dumps([
                [[p[0], [getattr(b, "__name__", type(b).__name__) for b in p[1]]]
                 for p in policy.PREPARED],
                policy.NAMESPACE_LOG,
                type(cls).__name__,
                [b.__name__ for b in cls.__bases__],
                [type(b).__name__ for b in cls.__orig_bases__],
            ]))
        """, path=[module_dir(), self.tmp])
        prepared, log, meta, bases, orig = result
        self.assertEqual(prepared, [["mro_entries", ["Alias"]],
                                    ["QuonKSMAdvisorPolicy", ["MetaKSMPolicy"]]])
        self.assertEqual(log, ["__module__", "__doc__", "__qualname__", "update_ksm_stats",
                               "get_ksm_params", "__orig_bases__"])
        self.assertEqual(meta, "Meta")
        self.assertEqual(bases, ["MetaKSMPolicy"])
        self.assertEqual(orig, ["Alias"])


if __name__ == "__main__":
    unittest.main()
