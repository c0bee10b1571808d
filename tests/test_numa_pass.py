"""The balancing pass: moves off overloaded nodes, the move budget, over-committed nodes,
unpinning, the safety test and the placement map."""
import unittest

from corvad.model import GiB

from support.fixtures import assert_flat_allocations
from support.numa_placement import PolicyCase, watch


class SafetyTest(PolicyCase):
    def test_limits_against_host_memory(self):
        self.host.fix_stats(memtotal=8 * GiB)  # 1.25 times that is exactly 10 GiB
        cases = [([], True), ([10 * GiB], False), ([10 * GiB - 1], True),
                 ([6 * GiB, 4 * GiB], False), ([6 * GiB, 4 * GiB - 1], True)]
        for case, (limits, safe) in enumerate(cases):
            with self.subTest(limits=limits):
                self.set_nodes({0: (0.5, 0.5)})
                for i, limit in enumerate(limits):
                    self.add_record("ct%d-%d" % (case, i), 0, limit=limit)
                self.assertIs(self.policy.balancing_is_safe(), safe)

    def test_unsafe_pass_moves_nothing_and_shares_one_list(self):
        self.host.fix_stats(memtotal=8 * GiB)
        nodes = self.set_nodes({0: (1.0, 0.5), 1: (0.0, 0.5)})
        self.set_avg(cpu=0.5, mem=0.5)
        homed = self.add_record("ct1", 0, cpu=4.0, limit=5 * GiB)
        loose = self.add_record("ct2", None, limit=5 * GiB)
        self.policy.numa_timeout, self.policy.nr_ve_moved = 10, 3

        placement = self.policy.get_numa_migrations()

        self.assertEqual(list(placement), [homed.ve, loose.ve])
        self.assertEqual(placement[homed.ve], [0, 1])
        self.assertIs(placement[homed.ve], placement[loose.ve])
        self.assertEqual((homed.node, nodes[0].ves, nodes[0].load_weight["cpu"]), (0, [homed], 1.0))
        self.assertEqual(self.log.records, [])
        self.assertEqual((self.policy.numa_timeout, self.policy.nr_ve_moved), (60, 0))


class BalanceOutNodeTest(PolicyCase):
    NODES = {n: dict(cpus="%d-%d" % (8 * n, 8 * n + 7), memtotal=16 * GiB) for n in range(3)}

    def one_move(self, weight, avg, moved_before):
        self.set_nodes({0: (0.0, 0.25), 1: (weight, 0.25)})
        self.set_avg(cpu=avg, mem=0.25)
        self.add_record("ct101", 1, cpu=1.0)  # one CPU of eight: 0.125 of the node
        self.policy.nr_ve_moved = moved_before
        self.policy.numa_timeout = 60
        return self.policy.balance_out_node("cpu", 1, [0])

    def test_rendered_lines(self):
        cases = [
            (0.61234, 0.5, 0, 60, ["balance out node 1: cpu: 0.6123", "node overloaded",
                                   "try to move load to node 0", "moving ve[ct101]",
                                   "node 1 balanced out: cpu:0.4873"]),
            (0.73734, 0.6, 4, 60, ["balance out node 1: cpu: 0.7373", "node overloaded",
                                   "try to move load to node 0", "moving ve[ct101]",
                                   "node 1 balanced out: cpu:0.6123"]),
            (0.73734, 0.5, 4, 10, ["balance out node 1: cpu: 0.7373", "node overloaded",
                                   "try to move load to node 0", "moving ve[ct101]",
                                   "max_nr_migrate (5) reached",
                                   "node 1 still overloaded: cpu:0.6123"]),
        ]
        for weight, avg, moved_before, timeout, lines in cases:
            with self.subTest(weight=weight, avg=avg, moved_before=moved_before):
                self.log.clear()
                self.assertIs(self.one_move(weight, avg, moved_before), True)
                self.assertEqual(self.debug_texts(), lines)
                self.assertEqual(self.policy.nr_ve_moved, moved_before + 1)
                self.assertEqual(self.policy.numa_timeout, timeout)
                self.assertEqual(self.policy.node_info[1].ves, [])

    def test_how_lines_are_passed(self):
        self.one_move(0.61234, 0.5, 0)
        node = self.policy.node_info[1]
        first, moving, last = self.log.records[0], self.log.records[3], self.log.records[-1]
        self.assertEqual(first[1:3], ("balance out node %s: %s: %.4f", ("1", "cpu", 0.61234)))
        self.assertIs(type(first[2][0]), str)
        self.assertEqual(moving[1:3], ("moving ve[ct101]", ()))
        self.assertEqual(last[1], "node %s %s: %s:%.4f")
        self.assertIs(last[2][0], node)

    def test_logger_read_before_what_it_is_given(self):
        logger, name, budget = ("policy", "logger"), ("ct101", "name"), ("policy", "MAX_NR_MIGRATE")
        cases = [(0.61234, 0.5, 0, [logger] * 4 + [name, logger]),
                 (0.73734, 0.5, 4, [logger] * 4 + [name, budget, logger, budget, logger])]
        reads = []
        watch(reads, self.policy, "policy", "logger", "MAX_NR_MIGRATE")
        for weight, avg, moved_before, expected in cases:
            with self.subTest(moved_before=moved_before):
                self.set_nodes({0: (0.0, 0.25), 1: (weight, 0.25)})
                self.set_avg(cpu=avg, mem=0.25)
                pve = self.add_record("ct101", 1, cpu=1.0)
                self.policy.nr_ve_moved = moved_before
                del reads[:]
                watch(reads, pve.ve, "ct101", "name")
                watch(reads, self.policy.node_info[1], "node", "n", "load_weight")

                self.assertIs(self.policy.balance_out_node("cpu", 1, [0]), True)

                # The first line takes str(node), then the weight; the last one takes the node
                # itself, which the logger turns into text as it formats the line.
                self.assertEqual(reads[:3], [logger, ("node", "n"), ("node", "load_weight")])
                self.assertEqual(reads[-3:], [logger, ("node", "load_weight"), ("node", "n")])
                self.assertEqual([r for r in reads if r in (logger, name, budget)], expected)
                del self.host.ves["ct101"]

    def test_budget_read_through_the_object(self):
        self.policy.MAX_NR_MIGRATE = 1
        self.one_move(0.73734, 0.5, 0)
        self.assertIn(("debug", "max_nr_migrate (%ld) reached", (1,), "max_nr_migrate (1) reached"),
                      self.log.records)
        self.assertEqual(self.policy.numa_timeout, 10)

    def test_order_of_tries_and_refusals(self):
        # Equal use keeps the order of the node's list; a full destination refuses every move
        # and a destination smaller than the VEs' limits cannot take them.
        # Enough records that an unstable sort would show.
        # NaN among the uses orders as the interpreter's sort leaves it.
        use = {"%s%02d" % (kind, i): (i * 7) % 3 + 1.0 for kind in "sc" for i in range(24)}
        use.update(("n%02d" % i, float("nan") if i % 4 == 1 else i % 5 + 1.0) for i in range(24))
        cases = [(1.0, GiB, "should not move ve[", "s"), (0.25, 32 * GiB, "can not move ve[", "c"),
                 (1.0, GiB, "should not move ve[", "n")]
        for dst_mem, limit, text, kind in cases:
            with self.subTest(text=text, kind=kind):
                self.log.clear()
                self.set_nodes({0: (0.0, dst_mem), 1: (0.875, 0.25)})
                self.set_avg(cpu=0.5, mem=0.25)
                names = [name for name in use if name[0] == kind]
                for name in names:
                    self.add_record(name, 1, cpu=use[name], limit=limit)
                self.assertIsNone(self.policy.balance_out_node("cpu", 1, [0]))
                tried = sorted(names, key=use.get, reverse=True)
                self.assertEqual(self.debug_texts()[3:], [
                    text + name + "]" for name in tried] + ["no more ves to balance out"])
                self.assertEqual(len(self.policy.node_info[1].ves), len(names))

    def test_destinations(self):
        self.set_nodes({0: (0.0, 0.25), 1: (0.9, 0.25), 2: (0.1, 0.25)})
        self.set_avg(cpu=0.5, mem=0.25)
        self.add_record("ct1", 1, cpu=1.0)
        with self.assertRaises(AssertionError) as caught:
            self.policy.balance_out_node("cpu", 1, [1])
        self.assertEqual(caught.exception.args, ())

        # Idlest destination first, each with a fresh copy of the node's VEs; moves that leave
        # the node overloaded still end in None once the destinations run out.
        self.log.clear()
        targets = [2, 0]
        self.policy.nr_ve_moved = 0
        self.assertIsNone(self.policy.balance_out_node("cpu", 1, targets))
        self.assertEqual(targets, [2, 0])
        self.assertEqual(self.debug_texts(), [
            "balance out node 1: cpu: 0.9000", "node overloaded", "try to move load to node 0",
            "moving ve[ct1]", "no more ves to balance out", "try to move load to node 2",
            "no more ves to balance out"])
        self.assertEqual(self.policy.nr_ve_moved, 1)


class PassTest(PolicyCase):
    NODES = {n: dict(cpus="%d-%d" % (8 * n, 8 * n + 7), memtotal=16 * GiB) for n in range(5)}

    def test_move_budget(self):
        # Node 0 needs four moves, node 1 gets the fifth and stays overloaded, node 2 can
        # still make one move; nodes 3 and 4 are idle.
        self.set_nodes({0: (1.0, 0.25), 1: (0.875, 0.25), 2: (0.625, 0.25),
                        3: (0.0, 0.25), 4: (0.0, 0.25)})
        self.set_avg(cpu=0.5, mem=0.25)
        ves = {}
        for home, names in [(0, "abcd"), (1, "ef"), (2, "g")]:
            for name in names:
                ves[name] = self.add_record(name, home, cpu=1.0)

        placement = self.policy.get_numa_migrations()

        moving = [t for t in self.debug_texts() if t.startswith("moving")]
        self.assertEqual(moving, ["moving ve[%s]" % v for v in "abcdeg"])
        closing = [t for t in self.debug_texts() if t.startswith(("node 0 ", "node 1 ", "node 2 "))]
        self.assertEqual(closing, ["node 0 balanced out: cpu:0.5000",
                                   "node 1 still overloaded: cpu:0.7500",
                                   "node 2 balanced out: cpu:0.5000"])
        self.assertEqual(self.debug_texts().count("max_nr_migrate (5) reached"), 1)
        self.assertEqual(self.debug_texts()[-7:], [
            "balance out node 3: cpu: 0.5000", "node load is acceptable", "--",
            "balance out node 0: mem: 0.2500", "node load is acceptable", "--", "--"])
        self.assertEqual((self.policy.nr_ve_moved, self.policy.numa_timeout), (6, 10))
        # Node 0's VEs went to node 3, the later ones to node 4: a node balanced out never
        # receives load again for the same load type.
        homes = {name: pve.node for name, pve in ves.items()}
        self.assertEqual(homes, {"a": 3, "b": 3, "c": 3, "d": 3, "e": 4, "f": 1, "g": 4})
        self.assertEqual({pve.ve.name: placement[pve.ve] for pve in ves.values()},
                         {name: [home] for name, home in homes.items()})

    def test_load_type_ends_early(self):
        cases = [
            ("busiest not overloaded", {0: (0.5, 0.25), 1: (0.5, 0.25)}, 0.5, True,
             ["balance out node 0: cpu: 0.5000", "node load is acceptable", "--"]),
            ("busiest without VEs", {0: (0.5, 0.25), 1: (0.9, 0.25), 2: (0.8, 0.25)}, 0.5, False,
             ["balance out node 1: cpu: 0.9000", "node overloaded", "no ves to balance out",
              "--"]),
            ("last node, no destination", {0: (0.9, 0.25)}, 0.5, True,
             ["balance out node 0: cpu: 0.9000", "node overloaded", "--"]),
        ]
        for label, weights, avg, with_ve, cpu_lines in cases:
            with self.subTest(label):
                self.log.clear()
                self.set_nodes(weights)
                self.set_avg(cpu=avg, mem=0.25)
                if with_ve:
                    self.add_record(label, 0, cpu=1.0)
                self.policy.get_numa_migrations()
                self.assertEqual(self.debug_texts(), cpu_lines + [
                    "balance out node 0: mem: 0.2500", "node load is acceptable", "--", "--"])
                self.assertEqual(self.policy.nr_ve_moved, 0)

    def test_over_committed_nodes(self):
        # Node 0: 4 + 4 + 2 GiB of limits on 8 GiB; node 1: 4 + 4 GiB exactly fit; node 2:
        # 2 + 4 + 4 GiB, the first two below their limits.
        nodes = self.set_nodes({0: (0.5, 0.5), 1: (0.5, 0.5), 2: (0.5, 0.5)}, mem=8.0 * GiB)
        self.set_avg(cpu=0.5, mem=0.5)
        home = {}
        for n, figures in [(0, [(4, 1), (4, 4), (2, 1)]), (1, [(4, 1), (4, 1)]),
                           (2, [(2, 1), (4, 1), (4, 4)])]:
            for i, (limit, rss) in enumerate(figures):
                pve = self.add_record("ct%d%d" % (n, i), n, cpu=1.0, mem=GiB, rss=rss * GiB,
                                      limit=limit * GiB)
                home[pve.ve.name] = n if (n == 1 or limit == rss) else None

        placement = self.policy.get_numa_migrations()

        full = [0, 1, 2]
        self.assertEqual({ve.name: nodes for ve, nodes in placement.items()},
                         {name: full if n is None else [n] for name, n in home.items()})
        loose = [nodes for nodes in placement.values() if nodes == full]
        self.assertTrue(all(nodes is loose[0] for nodes in loose))
        self.assertEqual({p.ve.name: p.node for p in self.policy.all_ves_data}, home)
        self.assertEqual([[p.ve.name for p in node.ves] for node in nodes.values()],
                         [["ct01"], ["ct10", "ct11"], ["ct22"]])
        self.assertEqual(nodes[0].load_weight, {"mem": 0.25, "cpu": 0.25})
        self.assertEqual(self.debug_texts()[-5:], ["Unpin VE: ct00", "Unpin VE: ct02",
                                                   "Unpin VE: ct20", "Unpin VE: ct21", "--"])

    def test_over_committed_node_reads_rss_before_the_limit(self):
        self.set_nodes({0: (0.5, 0.5)}, mem=8.0 * GiB)
        self.set_avg(cpu=0.5, mem=0.5)
        reads = []
        for name, limit, rss in [("a", 4, 1), ("b", 4, 4), ("c", 2, 1)]:
            pve = self.add_record(name, 0, rss=rss * GiB, limit=limit * GiB)
            watch(reads, pve, name, "rss", "effective_limit")

        self.policy.get_numa_migrations()

        limits = [(name, "effective_limit") for name in "abc"]  # the safety test, the node's sum
        self.assertEqual(reads, limits + limits + [
            (name, attr) for name in "abc" for attr in ("rss", "effective_limit")])
        self.assertEqual([p.node for p in self.policy.all_ves_data], [None, 0, None])

    def test_empty_node_table(self):
        self.set_nodes({})
        loose = self.add_record("ct1", None)
        self.assertEqual(self.policy.get_numa_migrations(), {loose.ve: []})
        self.assertEqual(self.debug_texts(), ["--"])

    def test_no_records(self):
        self.set_nodes({0: (0.5, 0.5)})
        self.set_avg(cpu=0.5, mem=0.5)
        self.assertEqual(self.policy.get_numa_migrations(), {})

    def test_flat_allocations(self):
        def balanced_pass():
            self.set_nodes({0: (1.0, 0.25), 1: (0.875, 0.25), 2: (0.0, 0.25)}, mem=8.0 * GiB)
            self.set_avg(cpu=0.5, mem=0.25)
            for name in "abc":
                self.add_record(name, 0, cpu=1.0, rss=GiB, limit=4 * GiB)
            self.host.ves.clear()
            self.policy.get_numa_migrations()

        def failing_move():
            self.set_nodes({0: (1.0, 0.25), 1: (0.0, 0.25)})
            self.set_avg(cpu=0.5, mem=0.25)
            del self.add_record("x", 0, cpu=1.0).rss
            self.host.ves.clear()
            self.policy.get_numa_migrations()

        self.log.records = _Discard()
        for call in (balanced_pass, failing_move):
            with self.subTest(call.__name__):
                assert_flat_allocations(self, call)
        balanced_pass()
        self.assertGreater(self.policy.nr_ve_moved, 0)  # the walk above made moves
        self.assertRaises(AttributeError, failing_move)


class DaemonRoundsTest(PolicyCase):
    def test_busy_node_gives_load_to_the_idle_one(self):
        # Three VEs keep node 0's four CPUs busy; node 1 idles.
        ves = [self.host.add_ve("ct%d" % i, mem={0: GiB}, cpu={0: 1.5}) for i in range(3)]
        self.policy.update_numa_stats()
        for ve in ves:
            self.policy.ve_activated(ve)
        self.assertEqual(self.host.calls("set_node_list"), [[0]] * 3)
        for _ in range(8):
            self.host.advance(10)
            self.policy.update_numa_stats()
        self.log.clear()

        placement = self.policy.get_numa_migrations()

        moved = [t[len("moving ve["):-1] for t in self.debug_texts() if t.startswith("moving")]
        self.assertTrue(moved)
        self.assertEqual(self.policy.nr_ve_moved, len(moved))
        self.assertEqual({ve.name: nodes for ve, nodes in placement.items()},
                         {ve.name: [1] if ve.name in moved else [0] for ve in ves})
        self.assertEqual(self.policy.numa_timeout, 60)


class UnpinTest(PolicyCase):
    def test_weights_drop_by_the_home_share_and_stop_at_zero(self):
        cases = [  # (node weight, VE's share) -> weight after
            (0.5, 0.125, 0.375), (0.1, 0.25, 0), (0.25, 0.25, 0.0)]
        for weight, share, after in cases:
            with self.subTest(weight=weight, share=share):
                nodes = self.set_nodes({0: (weight, weight), 1: (0.5, 0.5)})
                pve = self.add_record("ct1", 0, usage_node={
                    "cpu": {0: share * 8.0, 1: 3.0}, "mem": {0: share * 16 * GiB, 1: GiB}})
                self.log.clear()
                self.assertIsNone(self.policy.unpin_pve(pve))
                self.assertEqual(nodes[0].load_weight, {"mem": after, "cpu": after})
                for value in nodes[0].load_weight.values():
                    self.assertIs(type(value), type(after))
                self.assertEqual(nodes[1].load_weight, {"mem": 0.5, "cpu": 0.5})
                self.assertEqual((pve.node, nodes[0].ves), (None, []))
                self.assertEqual(self.log.records, [("debug", "Unpin VE: %s", (pve,), "Unpin VE: ct1")])
                del self.host.ves["ct1"]

    def test_memory_goes_first(self):
        nodes = self.set_nodes({0: (0.5, 0.5)})
        pve = self.add_record("ct1", 0, mem=4 * GiB)
        del nodes[0].capacity["cpu"]
        self.assertRaises(KeyError, self.policy.unpin_pve, pve)
        self.assertEqual(nodes[0].load_weight, {"mem": 0.25, "cpu": 0.5})
        self.assertEqual((pve.node, nodes[0].ves), (0, [pve]))


class _Discard(list):
    """A record list that keeps nothing, so repeated passes do not grow the logger."""

    def append(self, item):
        pass


if __name__ == "__main__":
    unittest.main()
