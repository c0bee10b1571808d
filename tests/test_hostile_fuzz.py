"""Seeded fuzzing with hostile daemons.

Each scenario drives one policy class (all four take turns) through a random sequence of hooks,
while the daemon's objects turn on it: logger calls, statistics refreshes, the record store,
base hooks and overrides, node ids, VE names, host VEs and the density module's shuffle run
random actions that change the tables and lists the hooks walk, drop records, re-enter hooks,
recurse through replaced methods, return wrong types and raise Exceptions and BaseExceptions.
Each scenario runs in its own interpreter; any Python exception is an acceptable answer, but a
signal, an abort, a sanitizer report, an "Exception ignored" or a density lock left held is not.

    QUON_FUZZ_SCENARIOS   how many scenarios (default: fewer in the sanitizer build)
    QUON_FUZZ_SEED        the seed of the first scenario; scenario i has seed SEED + i

    python3.9 tests/test_hostile_fuzz.py --replay SEED

runs one scenario in this process, step by step, in the environment the test ran in (the
build's PYTHONPATH, and the sanitizer's variables for the sanitizer build).
"""

import builtins
import collections
import concurrent.futures
import gc
import os
import random
import sys
import threading
import unittest

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quonpolicies.QuonDensity as density
import quonpolicies.QuonKSMAdvisorPolicy as ksm_module
import quonpolicies.QuonNumaPolicy as numa_module
import quonpolicies.QuonPolicyPerf as perf_module
from corvad.ldmgr.policy import Policy
from corvad.model import GiB, MiB, HostModel
from corvad.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE, VE_TYPE_VM
from quonpolicies.QuonDensity import QuonDensity
from quonpolicies.QuonKSMAdvisorPolicy import QuonKSMAdvisorPolicy
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from quonpolicies.QuonPolicyPerf import QuonPolicyPerf
from support.fixtures import RecordingLogger
from support.hostile import (SANITIZED, CountingLock, Name, NodeId, Number, hostile,
                             recursion_limit_for_build, run_isolated)

SCENARIOS = int(os.environ.get("QUON_FUZZ_SCENARIOS", "800" if SANITIZED else "1600"))
SEED = int(os.environ.get("QUON_FUZZ_SEED", "1729"))
STEPS = 80
ACTIONS_PER_STEP = 40   # what the callbacks of one step may do at most
NESTING = 2             # callbacks inside callbacks (re-entered hooks included)

POLICIES = {"numa": QuonNumaPolicy, "ksm": QuonKSMAdvisorPolicy, "density": QuonDensity,
            "perf": QuonPolicyPerf}


class Stop(BaseException):
    """A BaseException of the daemon's own, as KeyboardInterrupt is one of the interpreter's."""


class Boom(Exception):
    pass


EXCEPTIONS = [ValueError, KeyError, RuntimeError, TypeError, AttributeError, LookupError,
              ZeroDivisionError, Boom, KeyboardInterrupt, SystemExit, GeneratorExit, Stop]

NUMA_OVERRIDES = ["get_suitable_nodes", "get_best_node", "find_busiest_node", "find_idliest_node",
                  "quality_function", "node_is_overloaded", "should_move_load", "can_move",
                  "move_load", "unpin_pve", "balancing_is_safe", "node_under_pressure",
                  "get_numa_pve", "register_numa_pve", "try_fast_pin", "migration_is_fast",
                  "check_guarantee_restriction", "validate_ves", "adjust_loads_and_compute_avgs"]
DENSITY_OVERRIDES = ["get_numa_usage", "try_to_pin_ve", "_QuonDensity__try_to_pin_ve",
                     "_controller"]
# (method, the method it is replaced by on the object): native methods that call each other
NUMA_LOOPS = [("get_suitable_nodes", "get_best_node"),
              ("balancing_is_safe", "get_numa_migrations"),
              ("register_numa_pve", "ve_activated"), ("get_numa_pve", "register_numa_pve"),
              ("validate_ves", "update_numa_stats"),
              ("adjust_loads_and_compute_avgs", "update_numa_stats")]
DENSITY_LOOPS = [("get_numa_usage", "_controller")]

HOST_CALLS = ["update_stats", "get_cpu_stats", "get_numa_stats", "log_debug", "get_cpu_count"]
VE_CALLS = ["numa_configured", "numa_enforce_settings", "set_node_list", "set_cpus_by_nodes",
            "get_cpus_nodes", "get_rss", "reset_numa_settings"]
VE_READS = ["mem_min", "nr_cpus", "config", "effective_limit", "VE_TYPE", "numa"]
HOST_FIGURES = ["memtotal", "memfree", "memavail", "ksm_pages_to_scan", "ksm_pg_sharing"]
BAD_FIGURES = [None, -1, 0, -1.5, float("nan"), "x", 10 ** 30]

SCENARIO = None  # the scenario running in this process, for the hostile classes below

MODULES = {"numa": [numa_module], "perf": [perf_module, numa_module], "ksm": [ksm_module],
           "density": [density, ksm_module]}


def hostile_container(base, methods):
    """A subclass of dict, list or set whose `methods` act first."""
    namespace = {}
    for name in methods:
        def method(self, *args, name=name, real=getattr(base, name)):
            SCENARIO.maybe_act("%s.%s" % (base.__name__, name))
            return real(self, *args)
        namespace[name] = method
    return type("Hostile" + base.__name__.capitalize(), (base,), namespace)


HostileDict = hostile_container(dict, ["__getitem__", "__setitem__", "__delitem__",
                                       "__contains__", "__iter__", "__len__", "keys", "values",
                                       "items", "get", "pop", "copy", "setdefault"])
HostileList = hostile_container(list, ["__getitem__", "__setitem__", "__iter__", "__len__",
                                       "__contains__", "append", "remove", "extend", "pop",
                                       "copy", "sort", "index"])
HostileSet = hostile_container(set, ["__contains__", "__iter__", "__len__", "add", "discard"])


class Truth:
    """An answer whose truth is decided, by the daemon, when it is asked for."""

    def __bool__(self):
        SCENARIO.maybe_act("truth")
        return SCENARIO.rng.random() < 0.5


class HostileFile:
    """What a replaced `open` gives: a real file whose entry, exit and read act first; the exit
    may swallow the error of the `with` body."""

    def __init__(self, real):
        self.real = real

    def __enter__(self):
        SCENARIO.maybe_act("file.__enter__")
        self.real.__enter__()
        return self

    def __exit__(self, *exc):
        SCENARIO.maybe_act("file.__exit__")
        self.real.__exit__(*exc)
        return Truth() if SCENARIO.rng.random() < 0.2 else None

    def read(self):
        SCENARIO.maybe_act("file.read")
        return self.real.read()


class LeavingBuiltins:
    """A module's __builtins__ that acts on each lookup and may take itself out of the module
    while a lookup runs."""

    def __init__(self, module):
        self.module = module

    def __getitem__(self, name):
        SCENARIO.maybe_act("builtins[%s]" % name)
        if SCENARIO.rng.random() < 0.3:
            vars(self.module)["__builtins__"] = vars(builtins)
        return getattr(builtins, name)


class Caller:
    """Stands in for a module global that is called: acts, then calls the real one."""

    def __init__(self, real, label):
        self.real, self.label = real, label

    def __call__(self, *args, **kwargs):
        SCENARIO.maybe_act(self.label)
        return self.real(*args, **kwargs)

    def __getattr__(self, name):
        SCENARIO.maybe_act(self.label + "." + name)
        value = getattr(self.real, name)
        return Caller(value, self.label + "." + name) if callable(value) else value


class FuzzLogger(RecordingLogger):
    def _record(self, method, msg, *args):
        SCENARIO.maybe_act("logger." + method)
        if len(self.records) > 200:
            del self.records[:100]
        super()._record(method, msg, *args)


class HostileBase(Policy):
    """The daemon's base hooks and record store, after every policy class in the MRO."""

    def ve_activated(self, ve):
        SCENARIO.maybe_act("base ve_activated")
        super().ve_activated(ve)

    def ve_config_updated(self, ve):
        SCENARIO.maybe_act("base ve_config_updated")
        super().ve_config_updated(ve)

    def ve_deactivated(self, ve):
        SCENARIO.maybe_act("base ve_deactivated")
        super().ve_deactivated(ve)

    def set_policy_data(self, ve, record):
        SCENARIO.maybe_act("set_policy_data")
        super().set_policy_data(ve, record)

    def get_policy_data(self, record_class):
        SCENARIO.maybe_act("get_policy_data")
        if SCENARIO.wrong():
            return SCENARIO.junk_item()
        return super().get_policy_data(record_class)

    def rm_policy_data(self, record_class, ve):
        SCENARIO.maybe_act("rm_policy_data")
        super().rm_policy_data(record_class, ve)


def policy_class(base, overrides):
    namespace = {}
    for name in overrides:
        def override(self, *args, name=name):
            SCENARIO.maybe_act("override " + name)
            if SCENARIO.wrong():
                return SCENARIO.junk_item()
            return getattr(super(cls, self), name)(*args)
        namespace[name] = override
    cls = type("Fuzzed" + base.__name__, (base, HostileBase), namespace)
    return cls


class Scenario:
    def __init__(self, seed, out=sys.stdout):
        self.seed = seed
        self.rng = random.Random(seed)
        self.out = out
        self.acting = 0
        self.budget = 0
        self.paused = True
        self.saved_globals = []
        self.limit = None
        self.kept = []    # the lists the density module handed to shuffle
        self.locks = []   # (lock, whether one thread may take it again)

    def note(self, text):
        self.out.write(("  " * self.acting) + text + "\n")
        self.out.flush()

    # ---- the daemon's behaviour

    def maybe_act(self, where):
        if self.paused or self.acting >= NESTING or self.budget <= 0:
            return
        if self.rng.random() >= self.hostility:
            return
        self.budget -= 1
        action = self.rng.choice(self.actions)
        self.note("%s -> %s" % (where, action.__name__))
        self.acting += 1
        try:
            action()
        finally:
            self.acting -= 1

    def wrong(self):
        return not self.paused and self.acting < NESTING and self.rng.random() < self.p_wrong

    def junk(self):
        """A value of a wrong type. No sequences: a sequence times one of the host's figures
        (billions) is a sequence of billions of items, in the interpreter too."""
        return self.rng.choice([None, -1, 0, 1.5, float("nan"), {}, set(), object(), Truth(),
                                self.number(0.5)])

    def number(self, value):
        return Number(value, on_op=lambda op: self.maybe_act("number " + op))

    def junk_item(self):
        """A wrong key, list item or answer, a text and a hostile name among them."""
        if self.rng.random() < 0.3:
            return self.rng.choice(["x", self.hostile_name("junk")])
        return self.junk()

    def callbacks(self, label):
        """on_str / on_eq / on_hash callbacks that act, for a hostile id or name."""
        return dict(on_str=lambda *_: self.maybe_act(label + " str"),
                    on_eq=lambda *_: self.maybe_act(label + " eq"),
                    on_hash=lambda *_: self.maybe_act(label + " hash"))

    def hostile_name(self, text):
        return Name(text, **self.callbacks("name " + text))

    def wrap(self, obj, method, label):
        real = getattr(obj, method)

        def call(*args, **kwargs):
            self.maybe_act(label)
            if self.wrong():
                return self.junk_item()
            return real(*args, **kwargs)
        setattr(obj, method, call)

    # ---- building

    def build(self):
        rng = self.rng
        self.kind = rng.choice(sorted(POLICIES))
        self.hostility = rng.choice([0.02, 0.1, 0.25, 0.5])
        self.p_wrong = rng.choice([0.0, 0.02, 0.1])
        nodes, cpu = {}, 0
        for i in range(rng.randint(1, 3)):
            width = rng.randint(1, 4)
            n = NodeId(i, **self.callbacks("node %d" % i)) if rng.random() < 0.3 else i
            nodes[n] = dict(cpus=list(range(cpu, cpu + width)),
                            memtotal=rng.choice([GiB, 2 * GiB, 8 * GiB]))
            cpu += width
        host = self.host = HostModel(nodes, zone_high=16 * MiB, keep_actions=16)
        ids = list(host.numa.nodes_ids)
        self.ves = []
        for i in range(rng.randint(1, 6)):
            name = "ct%d" % i
            if rng.random() < 0.3:
                name = self.hostile_name(name)
            ve = host.add_ve(name, ve_type=rng.choice([VE_TYPE_CT, VE_TYPE_VM, VE_TYPE_SERVICE]),
                             limit=rng.choice([GiB // 2, GiB, 4 * GiB]),
                             guarantee=rng.choice([0, GiB // 4, GiB]),
                             nr_cpus=rng.randint(1, 4), mem={rng.choice(ids): GiB // 2},
                             cpu={rng.choice(ids): rng.choice([0.0, 0.5, 2.0])},
                             mem_min=rng.choice([None, 0, GiB // 2]),
                             numa=rng.choice([None, None, None, [rng.choice(ids)]]))
            if rng.random() < 0.2:
                for figure in rng.sample(["effective_limit", "mem_min", "rss", "nr_cpus"], 2):
                    setattr(ve, figure, self.number(getattr(ve, figure)))
            if rng.random() < 0.3:
                reads = {r: (lambda label: lambda *_: self.maybe_act(label))("ve read " + r)
                         for r in rng.sample(VE_READS, rng.randint(0, 3))}
                hostile(ve, reads=reads, **self.callbacks("ve %d" % i))
            for method in rng.sample(VE_CALLS, rng.randint(0, 3)):
                self.wrap(ve, method, "ve." + method)
            if rng.random() < 0.3:
                self.wrap(ve.numa, "update_stats", "ve.numa.update_stats")
            self.ves.append(ve)
        for method in rng.sample(HOST_CALLS, rng.randint(0, 3)):
            self.wrap(host, method, "host." + method)
        if rng.random() < 0.5:
            self.wrap(host.numa, "update_stats", "host.numa.update_stats")

        base = POLICIES[self.kind]
        pool = (NUMA_OVERRIDES if self.kind in ("numa", "perf") else []) + (
            DENSITY_OVERRIDES if self.kind == "density" else [])
        cls = policy_class(base, rng.sample(pool, rng.randint(0, min(4, len(pool)))))
        self.note("seed %d: %s, %d nodes, %d VEs, hostility %s, wrong types %s" % (
            self.seed, cls.__name__, len(ids), len(self.ves), self.hostility, self.p_wrong))
        if self.kind == "density":
            density.shuffle = self.shuffle
        hostile_init = rng.random() < 0.2
        # Until the policy exists, the daemon can only fail, collect or change figures.
        self.actions = [self.act_raise, self.act_gc, self.act_figures]
        self.paused = not hostile_init
        self.budget = ACTIONS_PER_STEP
        self.policy = None
        try:
            with self.host.patch_sysfs():
                self.policy = cls()
        except BaseException as exc:
            self.note("construction raised %s" % type(exc).__name__)
            return False
        finally:
            self.paused = True
        p = self.policy
        p.logger = FuzzLogger()
        p.active_vm = rng.choice([0, 20])
        if self.kind == "density":
            p._ves_lock = self.lock(rng.random() < 0.5)
        self.actions = self.action_list()
        if rng.random() < 0.3:
            self.act_recursion()
        return True

    def lock(self, reentrant):
        lock = CountingLock(threading.RLock() if reentrant else threading.Lock())
        self.locks.append((lock, reentrant))
        return lock

    def shuffle(self, names):
        self.kept.append(names)
        del self.kept[:-4]
        self.maybe_act("shuffle")
        self.rng.shuffle(names)

    # ---- the hooks, as the daemon and a curious caller make them

    def hook_names(self):
        names = ["ve_activated", "ve_config_updated", "ve_deactivated", "controllers"]
        if self.kind in ("numa", "perf"):
            names += ["update_numa_stats"] * 3 + ["get_numa_migrations", "get_low_memory_param",
                                                  "numa_internal", "numa_internal"]
        if self.kind != "numa":
            names += ["update_ksm_stats", "get_ksm_params"]
        if self.kind == "perf":
            names += ["get_thp_params"]
        if self.kind == "density":
            names += ["density_internal", "controllers"]
        return names

    def call_hook(self, name):
        p, rng = self.policy, self.rng
        if name in ("ve_activated", "ve_config_updated", "ve_deactivated"):
            return getattr(p, name)(rng.choice(self.ves))
        if name == "controllers":
            for controller in sorted(p.controllers, key=lambda c: c.__name__):
                controller()
            return None
        if name == "numa_internal":
            return self.numa_internal()
        if name == "density_internal":
            return self.density_internal()
        return getattr(p, name)()

    def records(self):
        found = getattr(self.policy, "all_ves_data", None)
        if not isinstance(found, list) or not found:
            found = QuonNumaPolicy.get_policy_data(self.policy, QuonNumaPolicy.VE)
        return list(found) or [QuonNumaPolicy.VE(self.rng.choice(self.ves))]

    def node_ids(self):
        table = getattr(self.policy, "node_info", None)
        ids = list(table) if isinstance(table, dict) else []
        return ids or list(self.host.numa.nodes_ids)

    def node(self):
        table = getattr(self.policy, "node_info", None)
        nodes = list(table.values()) if isinstance(table, dict) else []
        return self.rng.choice(nodes) if nodes else QuonNumaPolicy.Node(self.node_ids()[0])

    def numa_internal(self):
        p, rng = self.policy, self.rng
        ids = self.node_ids()
        load = rng.choice(["cpu", "mem"])
        record, node, other = rng.choice(self.records()), self.node(), self.node()
        calls = [
            lambda: p.get_best_node(record), lambda: p.get_suitable_nodes(record),
            lambda: p.balance_out_node(load, rng.choice(ids), ids[1:]),
            lambda: p.find_busiest_node(load, ids), lambda: p.find_idliest_node(load, ids),
            lambda: p.should_move_load(record, node, other), lambda: p.can_move(record, other),
            lambda: p.move_load(record, node, other),
            lambda: p.check_guarantee_restriction(record, rng.choice(ids)),
            lambda: p.migration_is_fast(record, rng.choice(ids)), lambda: p.unpin_pve(record),
            lambda: p.try_fast_pin(record), lambda: p.node_is_overloaded(load, node),
            lambda: p.quality_function(getattr(node, "load_weight", {})),
            lambda: str(node), lambda: int(node), node.update, record.update, lambda: str(record),
            lambda: record.effective_limit, lambda: p.host_cpu_load,
            lambda: p.numa_policy_active, p.validate_ves, p.adjust_loads_and_compute_avgs,
        ]
        return rng.choice(calls)()

    def density_internal(self):
        p, rng = self.policy, self.rng
        ves = getattr(p, "_ves", None)
        refs = list(ves.values()) if isinstance(ves, dict) else []
        ver = rng.choice(refs) if refs else p.VERef(rng.choice(self.ves))
        samplers = getattr(p, "_numa_nodes", None)
        sampler = rng.choice(samplers) if isinstance(samplers, list) and samplers else None
        calls = [
            p.get_numa_usage,
            lambda: p.try_to_pin_ve(rng.choice(self.ves).name, "fuzz"),
            lambda: p._QuonDensity__try_to_pin_ve(ver, p.get_numa_usage()),
            ver.refresh_node_cpus_pin, ver.reset_node_list, ver.numa_configured,
            lambda: ver.pin_to_node_cpus(rng.choice(self.node_ids())), lambda: ver.node_id,
        ]
        if sampler is not None:
            calls += [sampler.get_usage, sampler.get_cpu_usage, sampler.get_capacity]
        calls.append(lambda: p.Numa(rng.choice(self.node_ids())))
        return rng.choice(calls)()

    def lock_held(self):
        return any(lock.locked() for lock, _ in self.locks)

    def plain_lock_held(self):
        return any(lock.locked() and not reentrant for lock, reentrant in self.locks)

    # ---- actions

    def action_list(self):
        actions = [self.act_raise, self.act_reenter, self.act_gc, self.act_figures,
                   self.act_drop_records, self.act_store, self.act_wrong_attribute,
                   self.act_numbers, self.act_containers, self.act_module_global,
                   self.act_squeeze, self.act_hostile_record]
        if self.kind in ("numa", "perf"):
            actions += [self.act_node_table, self.act_node_table, self.act_records_list,
                        self.act_records_list, self.act_node_ves, self.act_node_ves,
                        self.act_weights, self.act_weights, self.act_avg_loads,
                        self.act_recursion, self.act_record_loop]
        if self.kind == "density":
            actions += [self.act_ves_table, self.act_ves_table, self.act_queue, self.act_queue,
                        self.act_kept, self.act_kept, self.act_kept, self.act_lock,
                        self.act_recursion, self.act_record_loop]
        if self.kind in ("ksm", "perf", "density"):
            actions += [self.act_stats_loop]
        return actions

    def act_raise(self):
        raise self.rng.choice(EXCEPTIONS)("raised by the daemon")

    def act_reenter(self):
        names = self.hook_names()
        if self.plain_lock_held():
            # A plain lock taken twice by one thread waits for ever, in Python as well.
            names = [n for n in names if n not in ("ve_activated", "ve_config_updated",
                                                  "ve_deactivated", "controllers")]
        name = self.rng.choice(names)
        self.note("re-enter " + name)
        if self.rng.random() < 0.5:
            self.call_hook(name)
        else:
            try:
                self.call_hook(name)
            except BaseException as exc:
                self.note("re-entered %s raised %s" % (name, type(exc).__name__))

    def act_gc(self):
        gc.collect()

    def act_figures(self):
        rng, host = self.rng, self.host
        kind = rng.randrange(3)
        if kind == 0:
            host.fix_stats(**{rng.choice(HOST_FIGURES): rng.choice(BAD_FIGURES)})
        elif kind == 1:
            host.fix_node(rng.choice(list(host.numa.nodes_ids)),
                          **{rng.choice(["memtotal", "memusage", "memfree"]):
                             rng.choice(BAD_FIGURES)})
        else:
            setattr(rng.choice(self.ves), rng.choice(["effective_limit", "mem_min", "nr_cpus",
                                                      "rss"]), rng.choice(BAD_FIGURES))

    def lists_with(self, record):
        return [holder for holder in gc.get_referrers(record) if type(holder) is list]

    def act_drop_records(self):
        """Takes a record out of every list and the store: only what the hook holds keeps it."""
        p, rng = self.policy, self.rng
        store = getattr(p, "_policy_data", None)
        if not isinstance(store, dict) or not store:
            return
        table = rng.choice(list(store.values()))
        if not isinstance(table, dict) or not table:
            return
        ve = rng.choice(list(table))
        record = table.pop(ve)
        for holder in self.lists_with(record):
            if holder is not self.kept and rng.random() < 0.8:
                while record in holder:
                    holder.remove(record)
        del record
        gc.collect()

    def act_store(self):
        p, rng = self.policy, self.rng
        store = getattr(p, "_policy_data", None)
        if not isinstance(store, dict):
            p._policy_data = {}
            return
        kind = rng.randrange(3)
        if kind == 0:
            store.clear()
        elif kind == 1 and store:
            table = rng.choice(list(store.values()))
            if isinstance(table, dict):
                table[rng.choice(self.ves)] = self.junk_item()
        else:
            p._policy_data = dict(store)

    def act_wrong_attribute(self):
        names = {"numa": ["node_info", "all_ves_data", "host_capacity", "controllers"],
                 "perf": ["node_info", "all_ves_data", "ksm_threshold", "controllers"],
                 "ksm": ["active_vm", "controllers"],
                 "density": ["_ves", "_unpinned_ves", "_cpus_per_node", "_numa_nodes",
                             "_controller_timeout", "_host_in_balance"]}[self.kind]
        setattr(self.policy, self.rng.choice(names), self.junk())

    def act_node_table(self):
        p, rng = self.policy, self.rng
        table = getattr(p, "node_info", None)
        if not isinstance(table, dict):
            p.node_info = {}
            return
        kind = rng.randrange(6)
        keys = list(table)
        if kind == 0:
            table.clear()
        elif kind == 1 and keys:
            table.pop(rng.choice(keys), None)
        elif kind == 2:
            table[rng.choice([NodeId(9, **self.callbacks("node 9")), "x", 9])] = (
                rng.choice(list(table.values())) if table else self.junk_item())
        elif kind == 3:
            p.node_info = dict(table) if rng.random() < 0.5 else {}
        elif kind == 4 and keys:
            table[rng.choice(keys)] = self.junk_item()
        else:
            for key in keys[:1]:
                table[key] = table.pop(key)

    def act_records_list(self):
        p, rng = self.policy, self.rng
        records = getattr(p, "all_ves_data", None)
        if not isinstance(records, list):
            p.all_ves_data = []
            return
        self.change_list(records, lambda: rng.choice(records) if records else self.junk_item())

    def change_list(self, items, item):
        rng = self.rng
        kind = rng.randrange(7)
        if kind == 0:
            items.clear()
        elif kind == 1:
            items.append(item())
        elif kind == 2 and items:
            items.pop(rng.randrange(len(items)))
        elif kind == 3:
            items.extend(item() for _ in range(rng.choice([1, 50, 120])))
        elif kind == 4:
            items[rng.randrange(len(items) + 1):] = [item()]
        elif kind == 5 and items:
            items[rng.randrange(len(items))] = item()
        else:
            items.reverse()

    def act_node_ves(self):
        node = self.node()
        ves = getattr(node, "ves", None)
        if not isinstance(ves, list):
            node.ves = []
            return
        records = self.records()
        self.change_list(ves, lambda: self.rng.choice(records))

    def act_weights(self):
        rng = self.rng
        node = self.node()
        attribute = rng.choice(["load_weight", "capacity"])
        weights = getattr(node, attribute, None)
        if not isinstance(weights, dict) or rng.random() < 0.1:
            setattr(node, attribute, rng.choice([{}, {"cpu": 0.5, "mem": 0.5}, self.junk()]))
            return
        kind = rng.randrange(4)
        if kind == 0:
            weights.clear()
        elif kind == 1:
            weights.pop(rng.choice(["cpu", "mem"]), None)
        elif kind == 2:
            weights[rng.choice(["cpu", "mem"])] = rng.choice(BAD_FIGURES + [0.5, 2.0])
        else:
            weights[rng.choice(["io", "cpu ", 7])] = 1.0

    def act_avg_loads(self):
        avg = QuonNumaPolicy.AVG_LOADS
        kind = self.rng.randrange(3)
        if kind == 0:
            avg.clear()
        elif kind == 1:
            avg[self.rng.choice(["cpu", "mem"])] = self.rng.choice(BAD_FIGURES + [0.5])
        else:
            avg.update(cpu=None, mem=None)

    def act_recursion(self):
        p, rng = self.policy, self.rng
        loops = NUMA_LOOPS if self.kind in ("numa", "perf") else DENSITY_LOOPS
        if self.kind == "ksm":
            return self.act_stats_loop()
        method, target = rng.choice(loops)
        if method in vars(p):
            del vars(p)[method]
            self.note("loop off: %s" % method)
        else:
            setattr(p, method, getattr(p, target))
            self.note("loop on: %s -> %s" % (method, target))

    def act_record_loop(self):
        """A record whose VE is the record itself (or a node whose id is the node)."""
        rng = self.rng
        if self.kind == "density":
            ves = getattr(self.policy, "_ves", None)
            refs = list(ves.values()) if isinstance(ves, dict) else []
            if refs:
                ver = rng.choice(refs)
                if hasattr(ver, "_ve"):
                    ver._ve = ver if rng.random() < 0.5 else rng.choice(self.ves)
            return
        if rng.random() < 0.5:
            record = rng.choice(self.records())
            record.ve = record if rng.random() < 0.5 else rng.choice(self.ves)
        else:
            node = self.node()
            node.n = node if rng.random() < 0.5 else rng.choice(self.node_ids())

    def act_stats_loop(self):
        if "update_stats" in vars(self.host) and self.rng.random() < 0.5:
            del vars(self.host)["update_stats"]
        else:
            self.host.update_stats = self.policy.update_ksm_stats

    def act_ves_table(self):
        p, rng = self.policy, self.rng
        ves = getattr(p, "_ves", None)
        if not isinstance(ves, dict):
            p._ves = {}
            return
        kind = rng.randrange(5)
        names = list(ves)
        if kind == 0:
            ves.clear()
        elif kind == 1 and names:
            ves.pop(rng.choice(names), None)
        elif kind == 2:
            ve = rng.choice(self.ves)
            ves[ve.name] = rng.choice(list(ves.values())) if ves else self.junk_item()
        elif kind == 3:
            p._ves = dict(ves)
        else:
            ves[self.hostile_name("ghost")] = self.junk_item()

    def act_queue(self):
        p, rng = self.policy, self.rng
        queue = getattr(p, "_unpinned_ves", None)
        if not isinstance(queue, set):
            p._unpinned_ves = set()
            return
        kind = rng.randrange(4)
        if kind == 0:
            queue.clear()
        elif kind == 1:
            queue.update(rng.choice(self.ves).name for _ in range(3))
        elif kind == 2:
            queue.add(rng.choice(["ghost", self.hostile_name("ghost")]))
        else:
            queue.discard(rng.choice(self.ves).name)

    def act_kept(self):
        if not self.kept:
            return
        names = self.rng.choice(self.kept)
        pool = [ve.name for ve in self.ves] + ["ghost"]
        self.change_list(names, lambda: self.rng.choice(pool))

    def act_lock(self):
        p, rng = self.policy, self.rng
        lock = getattr(p, "_ves_lock", None)
        if not isinstance(lock, CountingLock):
            return
        kind = rng.randrange(3)
        if kind == 0 and lock.locked():
            lock.release()
        elif kind == 1:
            lock.fail_release = None if lock.fail_release else rng.choice(EXCEPTIONS)("release")
        elif not self.lock_held():
            p._ves_lock = self.lock(rng.random() < 0.5)


    def act_numbers(self):
        """Figures, weights and counters that run the daemon's code when used."""
        rng, host = self.rng, self.host
        kind = rng.randrange(4)
        if kind == 0:
            figure = rng.choice(HOST_FIGURES)
            host.fix_stats(**{figure: self.number(float(getattr(host.stats, figure) or 0))})
        elif kind == 1:
            n = rng.choice(list(host.numa.nodes_ids))
            figure = rng.choice(["memtotal", "memusage", "memfree", "memavailable"])
            host.fix_node(n, **{figure: self.number(host._node_memory(n)[figure])})
        elif kind == 2:
            cpu = rng.choice(list(host._cpu_sec))
            host.fix_cpu(cpu, cpuuser=self.number(rng.randrange(10 ** 6)),
                         cpusystem=self.number(0), cpuidle=self.number(rng.randrange(10 ** 6)))
        elif self.kind in ("numa", "perf"):
            node = self.node()
            weights = getattr(node, "load_weight", None)
            if isinstance(weights, dict):
                for load in ("cpu", "mem"):
                    weights[load] = self.number(rng.random())
            avg = QuonNumaPolicy.AVG_LOADS
            avg[rng.choice(["cpu", "mem"])] = self.number(rng.random())

    def act_containers(self):
        """A table of the policy becomes a dict, list or set subclass whose methods act."""
        p, rng = self.policy, self.rng
        names = {"numa": ["node_info", "all_ves_data", "_policy_data", "controllers"],
                 "perf": ["node_info", "all_ves_data", "_policy_data", "controllers"],
                 "ksm": ["_policy_data", "controllers"],
                 "density": ["_ves", "_unpinned_ves", "_cpus_per_node", "_numa_nodes",
                             "_policy_data", "controllers"]}[self.kind]
        targets = [(p, name) for name in names]
        if self.kind in ("numa", "perf"):
            node = self.node()
            targets += [(node, "ves"), (node, "load_weight"), (node, "capacity")]
        obj, name = rng.choice(targets)
        value = getattr(obj, name, None)
        for base, cls in ((dict, HostileDict), (list, HostileList), (set, HostileSet)):
            if isinstance(value, base) and not isinstance(value, cls):
                setattr(obj, name, cls(value))
                return

    def act_module_global(self):
        """A global of a policy module is replaced, until the next heal()."""
        rng = self.rng
        module = rng.choice(MODULES[self.kind])
        names = [n for n in ("time", "get_cpu_usage", "Host", "VE_TYPE_SERVICE", "itemgetter",
                             "NumaPolicy", "PAGE_SIZE", "MSEC_PER_SEC", "SC_CLK_TCK",
                             "AVG_WINDOW", "sum", "round", "open", "__builtins__")
                 if n in vars(module) or n in ("sum", "round", "open")]
        name = rng.choice(names)
        missing = object()
        real = vars(module).get(name, missing)
        self.saved_globals.append((module, name, real, missing))
        current = getattr(builtins, name) if real is missing else real
        if name == "__builtins__":
            module.__builtins__ = LeavingBuiltins(module)
        elif name == "open":
            module.open = lambda *args: HostileFile(builtins.open(*args))
        elif isinstance(current, (int, float)) and not isinstance(current, bool):
            setattr(module, name, self.number(current))
        elif callable(current) or name == "time":
            setattr(module, name, Caller(current, "%s.%s" % (module.__name__, name)))
        else:
            setattr(module, name, self.junk())

    def act_squeeze(self):
        """The recursion limit comes down to a few frames below the current depth, until the
        step ends: every call the hook makes from here on may be the one that fails."""
        depth, frame = 0, sys._getframe()
        while frame is not None:
            depth, frame = depth + 1, frame.f_back
        if self.limit is None:
            self.limit = sys.getrecursionlimit()
        sys.setrecursionlimit(depth + self.rng.randint(5, 40))

    def act_hostile_record(self):
        """A record the policy keeps (a VE or Node record, a VERef) acts on its reads."""
        rng = self.rng
        if self.kind in ("numa", "perf"):
            pool = self.records() + [self.node()]
        elif self.kind == "density":
            ves = getattr(self.policy, "_ves", None)
            pool = [v for v in ves.values()] if isinstance(ves, dict) else []
        else:
            pool = []
        pool = [r for r in pool if not type(r).__name__.startswith("Hostile") and
                hasattr(r, "__dict__")]
        if not pool:
            return
        record = rng.choice(pool)
        reads = rng.sample(["ve", "node", "usage", "usage_node", "rss", "load_weight",
                            "capacity", "ves", "n", "memstats", "_ve", "_node_id", "guarantee",
                            "effective_limit"], 3)
        hostile(record, reads={r: (lambda label: lambda *_: self.maybe_act(label))(
            "record read " + r) for r in reads})

    # ---- the run

    def trim(self):
        """Keeps the lists the actions grow short enough for the hooks' quadratic walks."""
        p = self.policy
        table = getattr(p, "node_info", None)
        nodes = list(table.values()) if isinstance(table, dict) else []
        for holder in [getattr(p, "all_ves_data", None)] + [
                getattr(node, "ves", None) for node in nodes] + self.kept:
            if isinstance(holder, list) and len(holder) > 300:
                del holder[300:]

    def heal(self):
        """Puts the tables back to types the hooks can work with, now and then, so that a
        scenario goes on testing more than its first broken table."""
        p = self.policy
        for module, name, real, missing in reversed(self.saved_globals):
            if real is missing:
                vars(module).pop(name, None)
            else:
                setattr(module, name, real)
        del self.saved_globals[:]
        self.host.unfix()
        self.host.heal()
        for ve in self.ves:
            ve.heal()
        if self.kind in ("numa", "perf"):
            if not isinstance(getattr(p, "node_info", None), dict):
                p.node_info = {}
            if not isinstance(getattr(p, "all_ves_data", None), list):
                p.all_ves_data = []
            if not isinstance(QuonNumaPolicy.AVG_LOADS.get("cpu", 0), (int, float, type(None))):
                QuonNumaPolicy.AVG_LOADS.update(cpu=None, mem=None)
        if self.kind == "density":
            if not isinstance(getattr(p, "_ves", None), dict):
                p._ves = {}
            if not isinstance(getattr(p, "_unpinned_ves", None), set):
                p._unpinned_ves = set()
        if not isinstance(getattr(p, "controllers", None), set):
            p.controllers = set()
        if not isinstance(getattr(p, "_policy_data", None), dict):
            p._policy_data = {}
        p.logger = FuzzLogger()

    def run(self):
        global SCENARIO
        SCENARIO = self
        steps = 0
        with recursion_limit_for_build():
            self.host = None
            if not self.build():
                return {"steps": 0, "built": False}
            with self.host.patch():
                for step in range(STEPS):
                    # The model's own work between the daemon's calls is not hostile.
                    self.paused = True
                    self.trim()
                    self.host.advance(self.rng.choice([10, 10, 0, -5]))
                    if self.rng.random() < 0.3:
                        self.heal()
                    name = self.rng.choice(self.hook_names())
                    self.note("step %d: %s" % (step, name))
                    self.budget = ACTIONS_PER_STEP
                    self.paused = False
                    try:
                        self.call_hook(name)
                    except BaseException as exc:
                        self.note("step %d raised %s" % (step, type(exc).__name__))
                    self.paused = True
                    if self.limit is not None:
                        sys.setrecursionlimit(self.limit)
                        self.limit = None
                    steps += 1
                    if self.lock_held():
                        self.note("step %d left the density lock held" % step)
                        return {"steps": steps, "built": True, "lock held": step}
        return {"steps": steps, "built": True}


def run_scenario(seed):
    """The worker: one scenario, in the interpreter it runs in."""
    return Scenario(seed).run()


class HostileFuzzTest(unittest.TestCase):
    def test_hostile_scenarios(self):
        seeds = [SEED + i for i in range(SCENARIOS)]
        timeout = 240 if SANITIZED else 120
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            outcomes = list(pool.map(lambda seed: run_isolated(run_scenario, seed,
                                                               timeout=timeout), seeds))
        failures = []
        for seed, outcome in zip(seeds, outcomes):
            finished = isinstance(outcome.value, dict) and "lock held" not in outcome.value
            if outcome.kind != "clean" or not finished:
                failures.append((seed, outcome))
        if failures:
            kinds = collections.Counter(
                outcome.kind if outcome.kind != "clean" else "lock held or unfinished"
                for _, outcome in failures)
            lines = ["%d of %d hostile scenarios failed (%s); seeds: %s" % (
                len(failures), len(seeds), ", ".join("%s %d" % kv for kv in kinds.most_common()),
                " ".join(str(seed) for seed, _ in failures[:40]) +
                (" ..." if len(failures) > 40 else ""))]
            for seed, outcome in failures[:5]:
                lines.append("\n==== seed %d: %s; replay (same environment): python3.9 "
                             "tests/test_hostile_fuzz.py --replay %d" % (seed, outcome.kind, seed))
                lines.append("\n".join(outcome.stdout.splitlines()[:1]))
                lines.append(outcome.describe(lines=30))
            self.fail("\n".join(lines))


def replay(seed):
    if os.environ.get("PYTHONHASHSEED") != "0":
        # Sets of names iterate in hash order; the scenario ran with a fixed seed.
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, [sys.executable] + sys.argv)
    print(Scenario(seed).run())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--replay":
        replay(int(sys.argv[2]))
    else:
        unittest.main()
