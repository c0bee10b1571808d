"""Every policy under bad figures and failing daemon calls: Python exceptions only, never a
crash (run under the sanitizers by CI), and the density lock always free again."""

import random
import unittest

from corvad.model import GiB, MiB, HostModel
from corvad.ve_type import VE_TYPE_SERVICE, VE_TYPE_VM
from quonpolicies.QuonDensity import QuonDensity
from quonpolicies.QuonKSMAdvisorPolicy import QuonKSMAdvisorPolicy
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from quonpolicies.QuonPolicyPerf import QuonPolicyPerf
from support.fixtures import RecordingLogger

NODES = {0: dict(cpus="0-3", memtotal=8 * GiB), 1: dict(cpus="4-7", memtotal=8 * GiB),
         2: dict(cpus="8-9", memtotal=2 * GiB)}
BAD_VALUES = [None, -1, 0, -1.5, float("nan"), "x", 10 ** 30]
HOST_FIGURES = ["memtotal", "memfree", "memavail", "ksm_pages_to_scan", "ksm_pg_sharing"]
NODE_FIGURES = ["memtotal", "memusage", "memfree"]
VE_ATTRIBUTES = ["effective_limit", "mem_min", "nr_cpus", "rss", "VE_TYPE", "name"]
FAILING = [(None, "update_stats"), ("numa", "update_stats"), (None, "get_cpu_count"),
           (None, "log_debug"), ("ve", "set_node_list"), ("ve", "set_cpus_by_nodes"),
           ("ve", "get_rss"), ("ve", "numa_configured"), ("ve", "get_cpus_nodes"),
           ("ve.numa", "update_stats")]


def hooks(policy):
    names = ["update_numa_stats", "get_numa_migrations", "get_low_memory_param",
             "update_ksm_stats", "get_ksm_params", "get_thp_params"]
    calls = [getattr(policy, name) for name in names if hasattr(policy, name)]
    # The registered controllers, run as the daemon runs them.
    calls.append(lambda: [controller() for controller in list(policy.controllers)])
    return calls


class BadInputTest(unittest.TestCase):
    def run_policy(self, cls, seed, steps=150):
        rng = random.Random(seed)
        host = HostModel(NODES, zone_high=16 * MiB)
        ves = [host.add_ve("ct%d" % i, ve_type=rng.choice([0, VE_TYPE_VM, VE_TYPE_SERVICE]),
                           limit=rng.choice([GiB, 4 * GiB]), guarantee=rng.choice([0, GiB]),
                           nr_cpus=rng.choice([1, 2, 4]), mem={rng.randrange(3): GiB // 2},
                           cpu={rng.randrange(3): 0.5}) for i in range(6)]
        with host.patch():
            policy = cls()
            policy.logger = RecordingLogger()
            policy.active_vm = 20
            for step in range(steps):
                host.advance(rng.choice([10, 0, -5]))
                self.corrupt(rng, host, ves)
                call = rng.choice(hooks(policy) + ["activated", "config", "deactivated"])
                try:
                    if isinstance(call, str):
                        ve = rng.choice(ves)
                        getattr(policy, "ve_" + {"activated": "activated", "config":
                                                 "config_updated",
                                                 "deactivated": "deactivated"}[call])(ve)
                    else:
                        call()
                except Exception:
                    pass  # any Python exception is an acceptable answer to bad input
                if isinstance(policy, QuonDensity):
                    self.assertFalse(policy._ves_lock.locked(), "lock left held (step %d)" % step)

    def corrupt(self, rng, host, ves):
        host.unfix()
        host.heal()
        host.numa.heal()
        for ve in ves:
            ve.heal()
            ve.numa.heal()
        kind = rng.randrange(5)
        if kind == 0:
            host.fix_stats(**{rng.choice(HOST_FIGURES): rng.choice(BAD_VALUES)})
        elif kind == 1:
            host.fix_node(rng.randrange(3), **{rng.choice(NODE_FIGURES): rng.choice(BAD_VALUES)})
        elif kind == 2:
            ve = rng.choice(ves)
            setattr(ve, rng.choice(VE_ATTRIBUTES), rng.choice(BAD_VALUES))
        elif kind == 3:
            owner, method = rng.choice(FAILING)
            ve = rng.choice(ves)
            target = {None: host, "numa": host.numa, "ve": ve, "ve.numa": ve.numa}[owner]
            target.fail(method, RuntimeError("daemon call failed"))

    def test_no_crash_on_bad_input(self):
        for cls in (QuonNumaPolicy, QuonKSMAdvisorPolicy, QuonDensity, QuonPolicyPerf):
            for seed in range(10):
                with self.subTest(policy=cls.__name__, seed=seed):
                    self.run_policy(cls, seed)


if __name__ == "__main__":
    unittest.main()
