"""One benchmark run against one build: every workload once, on the lean host.

    PYTHONPATH=<build dir>:daemon PYTHONHASHSEED=0 python3.9 bench/worker.py [--calibrate]

Prints one JSON object: the thread CPU time of each row in nanoseconds, what the policies
answered and did (placement maps, pins, tunables, numa_timeout) per workload, and the
directory the modules came from. Only the policy calls are timed; the host's figures are
refreshed between them.

--calibrate runs every workload twice instead, to tell the host's share of each row: once with
the host's Python-level functions that the policies call (the daemon's record store, Host())
timed on their own; once with the lean host's C-level callables counting their calls, which are
then priced at what each kind costs called from C, and under a profile hook that names any
Python-level function of the daemon or of this directory that a policy called directly and that
the first run did not time.
"""
import argparse
import collections
import functools
import gc
import itertools
import json
import operator
import os
import random
import statistics
import sys
import time

import leanhost
from leanhost import GiB, MiB, LeanHost, numa_ves, serve_cpulists
from corvad.ldmgr import policy as policy_module
from corvad.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE

leanhost.install_daemon_stubs()

import quonpolicies.QuonDensity as density_module  # noqa: E402  (after the stubs)
import quonpolicies.QuonKSMAdvisorPolicy as advisor_module  # noqa: E402
import quonpolicies.QuonNumaPolicy as numa_module  # noqa: E402
import quonpolicies.QuonPolicyPerf as perf_module  # noqa: E402

QuonNumaPolicy = numa_module.QuonNumaPolicy
clock = time.thread_time_ns
consume = collections.deque(maxlen=0).extend
HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON = os.path.dirname(os.path.dirname(os.path.abspath(policy_module.__file__)))


class Timer:
    """Sums the CPU time of policy calls per row."""

    def __init__(self):
        self.ns = collections.Counter()

    def call(self, row, fn, *args):
        start = clock()
        result = fn(*args)
        self.ns[row] += clock() - start
        return result

    def many(self, row, fn, args, n):
        """`fn(*args)` n times, in a loop that runs in C."""
        start = clock()
        consume(itertools.starmap(fn, itertools.repeat(args, n)))
        self.ns[row] += clock() - start


class HostTimer(Timer):
    """Also sums, per row, the time spent inside the host functions wrapped by `time_host`."""

    spent = [0]  # nanoseconds in the wrapped functions, so far

    def __init__(self):
        super().__init__()
        self.host_ns = collections.Counter()

    def call(self, row, fn, *args):
        before = self.spent[0]
        result = super().call(row, fn, *args)
        self.host_ns[row] += self.spent[0] - before
        return result

    def many(self, row, fn, args, n):
        before = self.spent[0]
        super().many(row, fn, args, n)
        self.host_ns[row] += self.spent[0] - before


def time_host():
    """Wraps the daemon's Python-level functions that the policies call so that HostTimer
    sees the time spent in them. Inside one short call wall time is CPU time, and the wall
    clock is the cheaper one to read; what reading it costs is taken off each call. Returns the
    code objects of the functions and of the wrapper."""
    spent = HostTimer.spent
    wall = time.perf_counter_ns
    overhead = statistics.median(-(wall() - wall()) for _ in range(10001))

    def wrap(real):
        def timed(*args):
            start = wall()
            try:
                return real(*args)
            finally:
                spent[0] += wall() - start - overhead
        return timed

    codes = {wrap(None).__code__}
    for name in ("set_policy_data", "get_policy_data", "rm_policy_data"):
        real = vars(policy_module.Policy)[name]
        setattr(policy_module.Policy, name, wrap(real))
        codes.add(real.__code__)
    for module in (numa_module, density_module):
        real = module.Host
        module.Host = wrap(real)
        codes.add(real.__code__)
    return codes


class Discovery(Timer):
    """Counts, per row, the calls of the lean host's callables (count_c_calls) and notes the
    daemon's and this directory's Python-level functions that a policy calls directly."""

    def __init__(self):
        super().__init__()
        self.found = collections.defaultdict(set)
        self.c_calls = collections.defaultdict(collections.Counter)
        self.callers = {Timer.call.__code__, Timer.many.__code__}

    def _watch(self, row):
        def hook(frame, event, arg):
            if event == "call" and frame.f_back is not None and frame.f_back.f_code in self.callers:
                code = frame.f_code
                if code.co_filename.startswith((DAEMON, HERE)):
                    self.found[row].add(code)
        return hook

    def _watched(self, row, run):
        before = collections.Counter(leanhost.COUNTS)
        sys.setprofile(self._watch(row))
        try:
            return run()
        finally:
            sys.setprofile(None)
            self.c_calls[row].update(leanhost.COUNTS - before)

    def call(self, row, fn, *args):
        return self._watched(row, lambda: super(Discovery, self).call(row, fn, *args))

    def many(self, row, fn, args, n):
        self._watched(row, lambda: super(Discovery, self).many(row, fn, args, n))


def c_call_costs(n=100000):
    """Nanoseconds per call of each kind of the lean host's C-level callables, called from C."""
    calls = []
    kinds = {"ignore": (itertools.chain, ("update NUMA stats: %s", calls)),
             "answer": (itertools.repeat(1).__next__, ()),
             "record": (calls.append, ([0],)),
             "new set": (functools.partial(set, tuple(range(8))), ())}
    costs = {}
    for kind, (fn, args) in kinds.items():
        timer = Timer()
        timer.many(kind, fn, args, n)
        costs[kind] = timer.ns[kind] / n
        del calls[:]
    return costs


def settle():
    """Collect, then keep the set-up's objects out of the collector's way during the timed
    calls, so that what a collection costs there depends on the policy's own allocations."""
    gc.collect()
    gc.freeze()


# ---- what the daemon sees

def node_list(nodes):
    """A list of nodes as JSON; any other container keeps its type's name."""
    return list(nodes) if type(nodes) is list else {type(nodes).__name__: list(nodes)}


def by_name(placement):
    return {ve.name: node_list(nodes) for ve, nodes in placement.items()}


def pins(ves):
    """Every set_node_list and set_cpus_by_nodes call, per VE that had any."""
    calls = {}
    for ve in ves:
        if ve.node_lists or ve.cpu_pins:
            calls[ve.name] = {"set_node_list": [node_list(a) for a in ve.node_lists],
                              "set_cpus_by_nodes": [node_list(a) for a in ve.cpu_pins]}
    return calls


def stored_names(policy):
    return [pve.ve.name for pve in policy.get_policy_data(QuonNumaPolicy.VE)]


# ---- workloads

def numa_policy(host, ves, cls=QuonNumaPolicy):
    """A policy with a record for every VE it would keep, before any statistics update."""
    for load in list(QuonNumaPolicy.AVG_LOADS):
        QuonNumaPolicy.AVG_LOADS[load] = None
    policy = cls()
    for ve in ves:
        if ve.VE_TYPE != VE_TYPE_SERVICE and not ve.numa_configured():
            policy.set_policy_data(ve, QuonNumaPolicy.VE(ve))
    return policy


def balancing_pass(t, row, policy):
    t.call(row, policy.update_numa_stats)
    placement = t.call(row, policy.get_numa_migrations)
    return {"placement": by_name(placement), "numa_timeout": policy.numa_timeout}


def numa_pass(t, seed, nr_nodes, nr_ves, warmup=2, passes=5):
    row = "numa pass %dn/%dve" % (nr_nodes, nr_ves)
    host = LeanHost(nr_nodes, seed=seed)
    host.churn = nr_nodes
    ves = numa_ves(host, nr_ves, random.Random(seed))
    policy = numa_policy(host, ves)
    # The first passes build up the smoothed CPU loads and settle the first moves.
    for _ in range(warmup):
        host.advance(10)
        policy.update_numa_stats()
        policy.get_numa_migrations()
    settle()
    out = []
    for _ in range(passes):
        host.advance(10)
        out.append(balancing_pass(t, row, policy))
    return {"passes": out, "pins": pins(ves)}


def numa_hooks(t, seed, count=200):
    host = LeanHost(8, seed=seed)
    rng = random.Random(seed)
    stored = numa_ves(host, 1000, rng)
    policy = numa_policy(host, stored)
    host.advance(10)
    policy.update_numa_stats()
    new = numa_ves(host, count, rng, prefix="new", start=1000)
    settle()
    for ve in new:
        t.call("numa ve_activated", policy.ve_activated, ve)
    for i, ve in enumerate(stored[:count]):
        if i % 10 == 1:
            ve.set_configured(True)
        elif i % 10 == 4:
            ve.effective_limit = 2 * host.memtotal
        elif i % 10 == 7:
            ve.config.guarantee = ve.config.limit
        t.call("numa ve_config_updated", policy.ve_config_updated, ve)
    for ve in new:
        t.call("numa ve_deactivated", policy.ve_deactivated, ve)
    return {"pins": pins(stored + new), "stored": stored_names(policy)}


def numa_low_memory(t, seed, cycles=16, pressed=(2, 5)):
    host = LeanHost(8, seed=seed)
    ves = numa_ves(host, 1000, random.Random(seed))
    policy = numa_policy(host, ves)
    for n in pressed:
        in_node = sum(ve.mem.get(n, 0) for ve in ves)
        host.used[n] = host.memtotal - in_node - 64 * MiB  # below the 128 MiB threshold
    settle()
    out = []
    for _ in range(cycles):
        host.advance(10)
        policy.update_numa_stats()
        placement = t.call("numa get_low_memory_param", policy.get_low_memory_param)
        out.append(by_name(placement))
    return {"placements": out}


def density(t, seed, count=1000, runs=40):
    host = LeanHost(8, memtotal=128 * GiB, used=2 * GiB, seed=seed)
    rng = random.Random(seed)
    with serve_cpulists(host):
        policy = density_module.QuonDensity()
    ves = []
    for i in range(count):
        # Some VEs fit on no node: too many vCPUs, or too much memory.
        ves.append(host.add_ve(
            "ct%d" % i, limit=2 * GiB, nr_cpus=rng.choice((1, 2, 2, 4, 8, 12)),
            mem_min=int((100 if i % 60 == 5 else rng.uniform(0.2, 0.9)) * GiB),
            configured=i % 40 == 3, ve_type=VE_TYPE_SERVICE if i % 50 == 7 else VE_TYPE_CT))
    bound = {}  # VE -> node its vCPUs were last pinned to
    seen = collections.Counter()
    host_busy = dict.fromkeys(host.numa.nodes_ids, 0.0)  # CPUs busy with the host's own work

    def follow_pins(candidates):
        for ve in candidates:
            if len(ve.cpu_pins) > seen[ve]:
                seen[ve] = len(ve.cpu_pins)
                bound[ve] = ve.cpu_pins[-1][0]

    def refresh():
        # Pinned VEs use their minimum memory and a hundredth of a CPU per vCPU on their node.
        mem = dict.fromkeys(host.numa.nodes_ids, 0)
        busy = dict(host_busy)
        for ve, n in bound.items():
            mem[n] += ve.mem_min
            busy[n] += ve.nr_cpus / 100
        host.refresh_memory(in_use=mem)
        for n, cpus in host.numa.cpu_list.items():
            ticks = int(100 * min(busy[n] / len(cpus), 1.0))
            host.add_cpu_time(n, ticks, 100 - ticks)

    refresh()
    settle()
    for ve in ves:
        t.call("density ve_activated", policy.ve_activated, ve)
        follow_pins((ve,))
        refresh()

    # The host's own work fills node 0: the controller has to rebalance.
    host.used[0] += 64 * GiB
    host_busy[0] = 6.0
    random.seed(seed)
    results = []
    for _ in range(runs):
        refresh()
        results.append(t.call("density controller", policy.controller))
        follow_pins(ves)
        # A VE stops now and then.
        gone = rng.choice(sorted(bound, key=operator.attrgetter("name")))
        policy.ve_deactivated(gone)
        del bound[gone]
    return {"pins": pins(ves), "controller": results}


KSM_CASES = [  # active VMs, host statistics
    (4, dict(memtotal=64 * GiB, memfree=40 * GiB, memavail=48 * GiB, ksm_pages_to_scan=100,
             ksm_pg_sharing=0)),
    (4, dict(memtotal=64 * GiB, memfree=40 * GiB, memavail=48 * GiB, ksm_pages_to_scan=100,
             ksm_pg_sharing=100000)),
    (20, dict(memtotal=64 * GiB, memfree=40 * GiB, memavail=48 * GiB, ksm_pages_to_scan=100,
              ksm_pg_sharing=5000)),
    (20, dict(memtotal=64 * GiB, memfree=4 * GiB, memavail=6 * GiB, ksm_pages_to_scan=1200,
              ksm_pg_sharing=5000)),
    (20, dict(memtotal=64 * GiB, memfree=4 * GiB, memavail=20 * GiB, ksm_pages_to_scan=80,
              ksm_pg_sharing=0)),
    (20, dict(memtotal=-1, memfree=4 * GiB, memavail=6 * GiB, ksm_pages_to_scan=100,
              ksm_pg_sharing=0)),
]


def tunables(t, seed, calls=2000):
    host = LeanHost(8, seed=seed)
    ves = numa_ves(host, 200, random.Random(seed))
    numa = numa_policy(host, ves)
    perf = numa_policy(host, ves, perf_module.QuonPolicyPerf)
    advisor = advisor_module.QuonKSMAdvisorPolicy()
    for _ in range(2):
        host.advance(10)
        numa.update_numa_stats()
        perf.update_numa_stats()
    settle()
    out = collections.defaultdict(list)
    rows = [("advisor get_ksm_params", advisor.get_ksm_params),
            ("perf get_ksm_params", perf.get_ksm_params),
            ("perf get_thp_params", perf.get_thp_params)]
    for active_vm, figures in KSM_CASES:
        for name, value in figures.items():
            setattr(host.stats, name, value)
        advisor.active_vm = perf.active_vm = active_vm
        for row, hook in rows:
            out[row].append(hook())
            t.many(row, hook, (), calls)
    cpu_load = operator.attrgetter("host_cpu_load")
    for policy in (numa, perf):
        out["host_cpu_load"].append(cpu_load(policy))
        t.many("host_cpu_load", cpu_load, (policy,), calls)
    return dict(out)


WORKLOADS = [  # name, function, keyword arguments
    ("numa pass 8n/1000ve", numa_pass, dict(nr_nodes=8, nr_ves=1000)),
    ("numa pass 8n/4000ve", numa_pass, dict(nr_nodes=8, nr_ves=4000, warmup=1, passes=3)),
    ("numa pass 2n/100ve", numa_pass, dict(nr_nodes=2, nr_ves=100, passes=20)),
    ("numa hooks", numa_hooks, {}),
    ("numa low memory", numa_low_memory, {}),
    ("density", density, {}),
    ("tunables", tunables, {}),
]


def run(timer, seed, only=None):
    outputs = {}
    for name, workload, kwargs in WORKLOADS:
        if only and name not in only:
            continue
        outputs[name] = workload(timer, seed, **kwargs)
        gc.unfreeze()
    return outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calibrate", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", action="append", help="run only this workload (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the workload names")
    args = parser.parse_args()
    if args.list:
        json.dump([name for name, _, _ in WORKLOADS], sys.stdout)
        return
    if sys.flags.hash_randomization:
        sys.exit("set PYTHONHASHSEED=0: the order of sets of VE names must not change between runs")
    result = {"modules": os.path.dirname(os.path.dirname(os.path.abspath(numa_module.__file__)))}
    if args.calibrate:
        timer = HostTimer()
        codes = time_host()
        result["outputs"] = run(timer, args.seed, args.only)
        result["ns"] = dict(timer.ns)
        leanhost.count_c_calls()
        codes.add(leanhost.c_level("probe", id).__code__)
        discovery = Discovery()
        run(discovery, args.seed, args.only)
        costs = c_call_costs()
        result["host_ns"] = {
            row: timer.host_ns[row] + sum(costs[k] * n for k, n in discovery.c_calls[row].items())
            for row in timer.ns}
        result["untimed_host_calls"] = {
            row: sorted("%s:%s" % (os.path.relpath(c.co_filename, DAEMON), c.co_name)
                        for c in found - codes)
            for row, found in discovery.found.items() if found - codes}
    else:
        timer = Timer()
        result["outputs"] = run(timer, args.seed, args.only)
        result["ns"] = dict(timer.ns)
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
