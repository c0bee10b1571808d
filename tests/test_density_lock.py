"""The density policy's one lock: VE hooks and controller runs of one policy never interleave
their work, from any number of threads."""

import random
import sys
import threading
import time
import unittest

from support.density import LOCK_TYPE, DensityHost, lock_is_free

TIMEOUT = 60


class Guard:
    """Wraps daemon calls that the policy makes only while holding its lock: records calls made
    without the lock and calls that overlap, giving other threads a chance to run inside."""

    def __init__(self, policy):
        self.policy = policy
        self.count = threading.Lock()
        self.inside = 0
        self.unlocked = []
        self.overlaps = 0
        self.calls = 0

    def wrap(self, obj, method):
        real = getattr(obj, method)

        def call(*args, **kwargs):
            if not self.policy._ves_lock.locked():
                self.unlocked.append(method)
            with self.count:
                self.inside += 1
                self.calls += 1
                if self.inside > 1:
                    self.overlaps += 1
            try:
                time.sleep(0)
                return real(*args, **kwargs)
            finally:
                with self.count:
                    self.inside -= 1

        setattr(obj, method, call)


class LockTest(unittest.TestCase):
    def setUp(self):
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        self.addCleanup(sys.setswitchinterval, interval)

    def test_one_plain_lock_per_policy(self):
        host = DensityHost({0: "0-1"})
        first, second = host.policy(), host.policy()
        self.assertIs(type(first._ves_lock), LOCK_TYPE)
        self.assertIsNot(first._ves_lock, second._ves_lock)

    def test_a_hook_waits_for_a_controller_run(self):
        host = DensityHost({0: "0-1", 1: "2-3"})
        p = host.policy()
        entered, release = threading.Event(), threading.Event()
        real = host.model.get_cpu_stats

        def slow_stats():
            entered.set()
            release.wait(TIMEOUT)
            return real()

        host.model.get_cpu_stats = slow_stats
        ve = host.add_ve("ct1")
        run = threading.Thread(target=p.controller)
        hook = threading.Thread(target=p.ve_activated, args=(ve,))
        run.start()
        self.assertTrue(entered.wait(TIMEOUT))
        hook.start()
        hook.join(0.2)
        # The hook is parked on the lock: it has not started its table work.
        self.assertTrue(hook.is_alive())
        self.assertEqual(host.model.calls("numa_enforce_settings", ve), [])
        self.assertNotIn("ct1", p._ves)
        release.set()
        run.join(TIMEOUT)
        hook.join(TIMEOUT)
        self.assertFalse(run.is_alive() or hook.is_alive())
        self.assertEqual(host.model.calls("numa_enforce_settings", ve), [None])
        self.assertTrue(lock_is_free(p))

    def test_hooks_and_controller_runs_from_many_threads(self):
        host = DensityHost({0: "0-3", 1: "4-7", 2: "8-11"}, keep_actions=16)
        host.set_loads(40, 0, 10)  # far apart: every controller run searches
        p = host.policy()
        guard = Guard(p)
        for method in ("get_cpu_stats", "get_numa_stats"):
            guard.wrap(host.model, method)
        names = ["t%d-%d" % (t, i) for t in range(4) for i in range(4)]
        for name in names:
            # room for two of them on a node: many wait in the queue, and stopping one
            # makes room for another
            ve = host.add_ve(name, nr_cpus=1 + len(name) % 3, mem_min=400)
            for method in ("set_cpus_by_nodes", "get_cpus_nodes"):
                guard.wrap(ve, method)
        errors = []

        def ve_worker(t):
            rnd = random.Random(t)
            mine = [host.model.ves[n] for n in names if n.startswith("t%d-" % t)]
            for _ in range(150):
                ve = rnd.choice(mine)
                hook = rnd.choice((p.ve_activated, p.ve_config_updated, p.ve_deactivated))
                if hook == p.ve_config_updated:
                    ve.cpu_nodes = None  # as if its binding was lost: pin it again
                hook(ve)
            for ve in mine[:2]:
                p.ve_activated(ve)
            for ve in mine[2:]:
                p.ve_deactivated(ve)

        def controller_worker():
            for _ in range(150):
                if p.controller() != 10:
                    errors.append("controller returned something else")

        def guarded(target, *args):
            def run():
                try:
                    target(*args)
                except BaseException as exc:  # reported in the test's thread
                    errors.append(exc)
            return threading.Thread(target=run)

        threads = [guarded(ve_worker, t) for t in range(4)]
        threads += [guarded(controller_worker) for _ in range(3)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + TIMEOUT
        for thread in threads:
            thread.join(max(0, deadline - time.monotonic()))
        self.assertFalse([t for t in threads if t.is_alive()], "threads still waiting: deadlock")
        self.assertEqual(errors, [])
        self.assertGreater(guard.calls, 1000)
        self.assertEqual((guard.unlocked, guard.overlaps), ([], 0))
        self.assertTrue(lock_is_free(p))

        active = sorted(n for n in names if int(n[-1]) < 2)
        self.assertEqual(sorted(p._ves), active)
        self.assertLessEqual(p._unpinned_ves, set(active))
        for name, ver in p._ves.items():
            ve = host.model.ves[name]
            self.assertIs(ver._ve, ve)
            if ver.node_id is not None:
                self.assertEqual(ve.cpu_nodes, [ver.node_id])
        # Another run still works on the tables the threads left.
        self.assertEqual(p.controller(), 10)


if __name__ == "__main__":
    unittest.main()
