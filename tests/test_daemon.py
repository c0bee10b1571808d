"""The daemon stand-in's own contract: policy framework, host model, main command."""
import builtins
import io
import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import corvad
from corvad import host as host_module
from corvad.daemon import DEFAULT_SCENARIO, host_scenario, load_scenario, run
from corvad.host import Host
from corvad.ldmgr.policies.NoOpPolicy import NoOpPolicy
from corvad.ldmgr.policy import KSMPolicy, NumaPolicy, Policy, StoragePolicy
from corvad.model import GiB, HZ, HostModel
from corvad.util.misc import parse_range_list
from corvad.ve_type import VE_TYPE_SERVICE, VE_TYPE_VM

DAEMON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(corvad.__file__)))


def small_host():
    return HostModel(nodes={0: dict(cpus="0-1", memtotal=4 * GiB, used=GiB),
                            1: dict(cpus=[2, 3], memtotal=4 * GiB, used=GiB)})


class Tracked:
    def __init__(self, ve):
        self.ve = ve


class PinToFirstNode(NumaPolicy):
    """Tracks every VE but the service VE and places all of them on the first node;
    its KSM hook always fails."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def ve_activated(self, ve):
        super().ve_activated(ve)
        self.calls.append(("ve_activated", ve.name))
        if ve.VE_TYPE != VE_TYPE_SERVICE:
            self.set_policy_data(ve, Tracked(ve))

    def ve_deactivated(self, ve):
        super().ve_deactivated(ve)
        self.calls.append(("ve_deactivated", ve.name))
        self.rm_policy_data(Tracked, ve)

    def update_numa_stats(self):
        self.calls.append(("update_numa_stats", None))
        self.host.numa.update_stats()

    def get_numa_migrations(self):
        self.calls.append(("get_numa_migrations", None))
        first = self.host.numa.nodes_ids[0]
        return {r.ve: [first] for r in self.get_policy_data(Tracked)}

    def get_ksm_params(self):
        raise RuntimeError("ksm broke")


class PolicyFrameworkTest(unittest.TestCase):
    def setUp(self):
        self.host = small_host()
        self.addCleanup(host_module.set_host, None)

    def test_constructors_pass_on_through_every_base(self):
        order = []

        class FakeNuma(NumaPolicy):
            def __init__(self):
                super().__init__()
                order.append("FakeNuma")

        class FakeKsm(KSMPolicy):
            def __init__(self):
                super().__init__()
                order.append("FakeKsm")
                self.host.thptune({"enabled": "always"})

            def get_ksm_params(self):
                return {"merge_across_nodes": int(not isinstance(self, NumaPolicy))}

            def get_thp_params(self):
                return {"khugepaged/scan_sleep_millisecs": 1000}

        class FakePerf(FakeNuma, FakeKsm, StoragePolicy):
            def __init__(self):
                super().__init__()
                order.append("FakePerf")

        perf = FakePerf()
        self.assertEqual(order, ["FakeKsm", "FakeNuma", "FakePerf"])
        self.assertEqual(self.host.calls("thptune"), [{"enabled": "always"}])
        self.assertIs(perf.host, Host())
        self.assertIn(perf.numa_controller, perf.controllers)
        self.assertIsInstance(perf.numa_controller(), int)
        # NumaPolicy comes first in the MRO but leaves the KSM and THP hooks to FakeKsm.
        self.assertEqual(perf.get_ksm_params(), {"merge_across_nodes": 0})
        self.assertEqual(perf.get_thp_params(), {"khugepaged/scan_sleep_millisecs": 1000})
        ve = self.host.add_ve("ct1")
        for hook in ("ve_activated", "ve_config_updated", "ve_deactivated"):
            self.assertIsNone(getattr(perf, hook)(ve))
        for level in ("debug", "warning", "warn", "error"):
            self.assertTrue(callable(getattr(perf.logger, level)))
        self.assertIsInstance(perf.active_vm, int)

        class FakeAdvisor(KSMPolicy):
            def get_ksm_params(self):
                return {"run": 0}

        class FakeDensity(FakeAdvisor, NoOpPolicy):
            def __init__(self):
                super().__init__()
                self.controllers.add(self.controller)

            def controller(self):
                return 10
            controller = Policy.controller(controller)

        density = FakeDensity()
        self.assertEqual([run() for run in density.controllers], [10])
        self.assertEqual(density.get_ksm_params(), {"run": 0})

    def test_record_store_keeps_one_record_per_class_and_ve_in_attach_order(self):
        policy = Policy()
        ves = [self.host.add_ve("ct%d" % i) for i in range(3)]

        class Other:
            pass
        records = [Tracked(ve) for ve in ves]
        for ve, record in zip(reversed(ves), reversed(records)):
            policy.set_policy_data(ve, record)
        other = Other()
        policy.set_policy_data(ves[0], other)
        self.assertEqual(policy.get_policy_data(Tracked), records[::-1])

        replacement = Tracked(ves[1])
        policy.set_policy_data(ves[1], replacement)
        policy.get_policy_data(Tracked).clear()  # callers get a list of their own
        self.assertEqual(policy.get_policy_data(Tracked), [records[2], replacement, records[0]])

        policy.rm_policy_data(Tracked, ves[2])
        policy.rm_policy_data(Tracked, ves[2])
        self.assertEqual(policy.get_policy_data(Tracked), [replacement, records[0]])
        self.assertEqual(policy.get_policy_data(Other), [other])


class HostModelTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(host_module.set_host, None)

    def test_statistics_refresh_in_place_and_follow_the_clock(self):
        h = small_host()
        ve = h.add_ve("vm1", VE_TYPE_VM, mem={0: GiB, 1: 2 * GiB}, cpu={1: 1.0})
        mem, cpu = h.numa.stats.memstats[1], h.numa.stats.cpustats[1][2]
        ve_mem, ve_cpu = ve.numa.stats.memstats[1], ve.numa.stats.cpustats[1][3]
        ve.numa.update_stats()
        busy, ve_busy = cpu.cpuuser + cpu.cpusystem, ve_cpu.cpuuser + ve_cpu.cpusystem
        idle = h.get_cpu_stats()[2]["cpuidle"]

        with h.patch_time():
            h.advance(10)
            self.assertEqual(time.time(), h.clock)
        h.numa.update_stats()
        ve.numa.update_stats()

        self.assertIs(h.numa.stats.memstats[1], mem)
        self.assertIs(h.numa.stats.cpustats[1][2], cpu)
        self.assertIs(ve.numa.stats.cpustats[1][3], ve_cpu)
        # One CPU of use on a two-CPU node for 10 s keeps each CPU half busy.
        half = 0.5 * 10 * HZ
        self.assertAlmostEqual(cpu.cpuuser + cpu.cpusystem - busy, half, delta=1)
        self.assertAlmostEqual(ve_cpu.cpuuser + ve_cpu.cpusystem - ve_busy, half, delta=1)
        self.assertAlmostEqual(h.get_cpu_stats()[2]["cpuidle"] - idle, half, delta=1)
        self.assertEqual(ve_mem.memtotal, 2 * GiB)
        self.assertEqual(mem.memfree, 4 * GiB - GiB - 2 * GiB)
        self.assertEqual(h.get_numa_stats()[1]["memfree"], mem.memfree)

    def test_scripted_figures_and_failures(self):
        h = small_host()
        ve = h.add_ve("ct1", mem={0: GiB})
        h.fix_stats(memavail=-1, ksm_pages_to_scan=None)
        h.fix_node(0, memfree=None)
        h.update_stats()
        h.numa.update_stats()
        self.assertEqual((h.stats.memavail, h.stats.ksm_pages_to_scan), (-1, None))
        self.assertIsNone(h.numa.stats.memstats[0].memfree)
        self.assertIsNone(h.get_numa_stats()[0]["memfree"])
        h.unfix()
        h.update_stats()
        self.assertGreater(h.stats.memavail, 0)

        for obj, method, args in ((h, "update_stats", ()), (h.numa, "update_stats", ()),
                                  (ve, "set_node_list", ([1],)), (ve.numa, "update_stats", ())):
            with self.subTest(obj=obj, method=method):
                obj.fail(method, OSError("injected"))
                with self.assertRaisesRegex(OSError, "injected"):
                    getattr(obj, method)(*args)
                obj.heal()
                getattr(obj, method)(*args)
        self.assertEqual(h.calls("set_node_list", ve), [[1]])

    def test_parse_range_list(self):
        for text, ids in (("0-3,8,10-11\n", [0, 1, 2, 3, 8, 10, 11]), ("5\n", [5]),
                          ("\n", []), ("0-0,2-3", [0, 2, 3])):
            with self.subTest(text=text):
                self.assertEqual(list(parse_range_list(text)), ids)
        for text in ("3-1\n", "a\n", "1-\n"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                parse_range_list(text)

    def test_sysfs_cpu_lists_are_served_for_those_paths_only(self):
        h = HostModel(nodes={0: dict(cpus=[0, 1, 2, 3, 8], memtotal=GiB), 1: dict(cpus=[], memtotal=GiB)})
        path = "/sys/devices/system/node/node{}/cpulist"
        real_open = builtins.open
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain")
            with open(plain, "w") as f:
                f.write("plain file")
            with h.patch_sysfs():
                texts = []
                for n in (0, 1):
                    with open(path.format(n)) as f:
                        texts.append(f.read())
                with self.assertRaises(FileNotFoundError):
                    open(path.format(2))
                with open(plain) as f:
                    self.assertEqual(f.read(), "plain file")
        self.assertIs(builtins.open, real_open)
        self.assertEqual(texts, ["0-3,8\n", "\n"])
        self.assertEqual(parse_range_list(texts[0]), h.numa.cpu_list[0])
        self.assertEqual(h.calls("open"), [path.format(n) for n in (0, 1, 2)])


class MainCommandTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(host_module.set_host, None)

    def test_runs_the_default_scenario_and_survives_a_failing_hook(self):
        scenario = load_scenario(DEFAULT_SCENARIO)
        policies = []

        def factory():
            policies.append(PinToFirstNode())
            return policies[-1]

        out = io.StringIO()
        real_time, real_open = time.time, builtins.open
        self.assertEqual(run(factory, scenario, out), 0)
        self.assertIs(time.time, real_time)
        self.assertIs(builtins.open, real_open)

        text, (policy,) = out.getvalue(), policies
        rounds = scenario.rounds
        hooks = [hook for hook, _ in policy.calls]
        self.assertEqual(hooks.count("update_numa_stats"), rounds)
        self.assertEqual(hooks.count("get_numa_migrations"), rounds)
        self.assertEqual(text.count("get_ksm_params() raised RuntimeError: ksm broke"), rounds)
        self.assertEqual(text.count("NumaPolicy.numa_controller"), rounds)
        for hook in ("get_low_memory_param", "update_ksm_stats", "get_thp_params"):
            self.assertNotIn(hook, text)  # base answers are not called

        started = [ve.name for r in sorted(scenario.starts) if r <= rounds for ve in scenario.starts[r]]
        stopped = [ve.name for r in sorted(scenario.stops) if r <= rounds for ve in scenario.stops[r]]
        self.assertTrue(stopped)
        self.assertEqual([ve for hook, ve in policy.calls if hook == "ve_activated"], started)
        self.assertEqual([ve for hook, ve in policy.calls if hook == "ve_deactivated"], stopped)
        first = scenario.host.numa.nodes_ids[0]
        for ve in scenario.host.ves.values():
            with self.subTest(ve=ve.name):
                if ve.VE_TYPE == VE_TYPE_SERVICE:
                    self.assertIsNone(ve.node_list)
                elif ve.name not in stopped:
                    self.assertEqual(ve.node_list, [first])
                    self.assertIn("%s [%s]" % (ve.name, first), text)

    @unittest.skipUnless(os.path.exists("/proc/stat"), "needs Linux /proc")
    def test_host_mode_reads_this_machine_and_writes_nothing(self):
        real_open, opened = builtins.open, []

        def spy(file, mode="r", *args, **kwargs):
            opened.append((file, mode))
            return real_open(file, mode, *args, **kwargs)

        with mock.patch("builtins.open", spy):
            scenario = host_scenario(rounds=1, round_seconds=0)
            self.assertEqual(run(PinToFirstNode, scenario, io.StringIO()), 0)
        self.assertTrue(opened)
        self.assertEqual([f for f, mode in opened if set(mode) & set("wax+")], [])
        h = scenario.host
        self.assertGreater(h.stats.memtotal, 0)
        for n in h.numa.nodes_ids:
            self.assertLessEqual(set(h.numa.cpu_list[n]), set(h.get_cpu_stats()))

    def test_missing_policy_is_a_clean_error(self):
        env = dict(os.environ, PYTHONPATH=DAEMON_DIR)  # no quonpolicies on the path
        with tempfile.TemporaryDirectory() as tmp:
            proc = subprocess.run([sys.executable, "-m", "corvad", "--policy", "QuonDensity", "--rounds", "1"],
                                  cwd=tmp, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("cannot load policy QuonDensity", proc.stderr)
        self.assertNotIn("Traceback", proc.stderr + proc.stdout)


if __name__ == "__main__":
    unittest.main()
