"""The daemon's schedule of policy hooks, run on a scenario or on this machine.

A run constructs the policy and calls ve_activated for the VEs running at its
start (round 0). Then per round it advances the clock, runs the balancing pass
(update_numa_stats, get_numa_migrations), get_low_memory_param, the KSM and THP
hooks (update_ksm_stats, get_ksm_params, get_thp_params) and every controller
in `controllers`; then come the round's VE events: the scenario's changes
(ve_config_updated when a VE's configuration changed), VEs that start
(ve_activated) and VEs that stop (ve_deactivated). Only hooks that the policy itself defines are called, not
the daemon's base answers. A hook that raises is reported and the run goes on.

Placement maps are applied to the host's VEs (set_node_list where the nodes
changed); KSM and THP tunables are only recorded.
"""
import json
import os
import traceback

from corvad.host import set_host
from corvad.model import GiB, MiB, HostModel, size
from corvad.ve_type import VE_TYPE_NAMES

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scenarios")
DEFAULT_SCENARIO = os.path.join(SCENARIO_DIR, "default.json")
UNITS = {"K": 1 << 10, "M": MiB, "G": GiB, "T": 1 << 40}
CONFIG_FIELDS = ("limit", "guarantee", "nr_cpus", "mem_min", "numa")  # changes that are a config update


def parse_size(value):
    """Bytes from an int or a text such as "512M", "1.5G"."""
    if isinstance(value, str) and value[-1:].upper() in UNITS:
        return int(float(value[:-1]) * UNITS[value[-1].upper()])
    return int(value)


def ve_fields(spec):
    """A scenario's VE figures in the model's units."""
    fields = {}
    for key, value in spec.items():
        if key in ("limit", "guarantee", "mem_min", "rss", "effective_limit"):
            value = parse_size(value)
        elif key == "mem":
            value = {int(n): parse_size(v) for n, v in value.items()}
        elif key == "cpu":
            value = {int(n): float(v) for n, v in value.items()}
        fields[key] = value
    return fields


class Scenario:
    """A host with VEs, and what happens to them round by round."""

    def __init__(self, host, name, rounds=5, round_seconds=10.0):
        self.host = host
        self.name = name
        self.rounds = rounds
        self.round_seconds = round_seconds
        self.starts = {}    # round -> [VE]; round 0: running when the daemon starts
        self.stops = {}     # round -> [VE]
        self.changes = {}   # round -> [(VE, fields)]


def load_scenario(path, install=True):
    """Build a scenario from a JSON file (see daemon/scenarios/default.json)."""
    with open(path) as f:
        data = json.load(f)
    nodes = {}
    for n, spec in data["nodes"].items():
        nodes[int(n)] = dict(cpus=spec["cpus"], memtotal=parse_size(spec["memtotal"]),
                             used=parse_size(spec["used"]) if "used" in spec else None,
                             cache=parse_size(spec.get("cache", 0)), cpu=float(spec.get("cpu", 0)))
    ksm = data.get("ksm", {})
    host = HostModel(nodes, zone_high=parse_size(data.get("zone_high", "16M")),
                     ksm_pages_to_scan=ksm.get("pages_to_scan", 100),
                     ksm_pg_sharing=ksm.get("pages_sharing", 0), install=install)
    scenario = Scenario(host, os.path.basename(path), data.get("rounds", 5), data.get("round_seconds", 10.0))
    types = {name: t for t, name in VE_TYPE_NAMES.items()}
    for spec in data["ves"]:
        spec = dict(spec)
        template, count = spec.pop("name"), spec.pop("count", None)
        start, stop = spec.pop("start", 0), spec.pop("stop", None)
        ve_type = types[spec.pop("type", "container")]
        for i in range(count or 1):
            name = template.format(i + 1) if count else template
            ve = host.add_ve(name, ve_type, running=start == 0, **ve_fields(spec))
            scenario.starts.setdefault(start, []).append(ve)
            if stop is not None:
                scenario.stops.setdefault(stop, []).append(ve)
    for change in data.get("changes", []):
        change = dict(change)
        when, ve = change.pop("round"), host.ves[change.pop("ve")]
        scenario.changes.setdefault(when, []).append((ve, ve_fields(change)))
    return scenario


def host_scenario(rounds=3, round_seconds=1.0):
    """This machine, read-only, with no VEs."""
    from corvad.localhost import LocalHost
    return Scenario(LocalHost(), "this host", rounds, round_seconds)


def callable_name(func):
    return getattr(func, "__qualname__", None) or repr(func)


class Daemon:
    def __init__(self, scenario, policy_factory, out, verbose=False):
        self.scenario = scenario
        self.host = scenario.host
        self.factory = policy_factory
        self.out = out
        self.verbose = verbose
        self.policy = None

    def run(self, rounds=None):
        """Run the schedule; 0 when done, 1 when the policy could not be constructed."""
        sc, host = self.scenario, self.host
        rounds = sc.rounds if rounds is None else rounds
        self.say("corvad stand-in: %s on %s: %d NUMA nodes, %d CPUs, %s; %d VEs; %d rounds of %gs" % (
            callable_name(self.factory), sc.name, len(host.numa.nodes_ids), host.get_cpu_count(),
            size(host.stats.memtotal), len(host.ves), rounds, sc.round_seconds), 0)
        set_host(host)
        host.actions.clear()
        with host.patch():
            ok, self.policy = self.call("construct " + callable_name(self.factory), self.factory, show=None)
            if not ok:
                return 1
            self.start(0)
            for r in range(1, rounds + 1):
                self.round(r)
            self.final_state()
        return 0

    def round(self, r):
        sc, host = self.scenario, self.host
        host.advance(sc.round_seconds)
        self.say("round %d  t=+%gs  active VMs %d" % (r, r * sc.round_seconds, host.active_vms()), 0)
        for line in host.describe():
            self.say(line, 2)
        self.balance()
        if self.answers("get_low_memory_param"):
            ok, placement = self.hook("get_low_memory_param", show=None)
            if ok:
                self.apply_placement(placement)
        self.tune()
        for controller in sorted(getattr(self.policy, "controllers", ()), key=callable_name):
            self.call("controller " + callable_name(controller), controller,
                      show=lambda delay: "next run in %ss" % (delay,))
        # VE events of the round come after its periodic hooks, before the next pass.
        for ve, fields in sc.changes.get(r, []):
            ve.set(**fields)
            self.say("%s changes %s" % (ve, show_fields(fields)))
            if set(fields) & set(CONFIG_FIELDS):
                self.hook("ve_config_updated", ve)
        self.start(r)
        for ve in sc.stops.get(r, []):
            ve.running = False
            self.policy.active_vm = host.active_vms()
            self.hook("ve_deactivated", ve)

    def start(self, r):
        for ve in self.scenario.starts.get(r, []):
            ve.running = True
            self.policy.active_vm = self.host.active_vms()
            self.hook("ve_activated", ve)

    def balance(self):
        if self.answers("update_numa_stats"):
            ok, _ = self.hook("update_numa_stats", show=None)
            if not ok:
                self.say("balancing skipped this round", 2)
                return
        if self.answers("get_numa_migrations"):
            ok, placement = self.hook("get_numa_migrations", show=None)
            if ok:
                self.apply_placement(placement)
                self.say("numa_timeout %r" % (getattr(self.policy, "numa_timeout", None),), 2)

    def tune(self):
        if self.answers("update_ksm_stats"):
            self.hook("update_ksm_stats", show=None)
        for name, apply in (("get_ksm_params", self.host.apply_ksm), ("get_thp_params", self.host.apply_thp)):
            if self.answers(name):
                ok, params = self.hook(name)
                if ok and isinstance(params, dict):
                    apply(params)
                    self.host.actions.clear()

    def apply_placement(self, placement):
        if placement is None:
            self.say("placement: none", 2)
            return
        try:
            self.say("placement: " + (", ".join("%s %s" % (ve, nodes) for ve, nodes in placement.items())
                                      or "empty"), 2)
            for ve, nodes in placement.items():
                current = ve.node_list if ve.node_list is not None else self.host.numa.nodes_ids
                if list(nodes) != list(current):
                    ve.set_node_list(list(nodes))
                    self.say("daemon binds %s to nodes %s" % (ve, list(nodes)), 3)
        except Exception as exc:
            self.say("cannot apply placement %r: %s" % (placement, exc_text(exc)), 2)
        self.host.actions.clear()

    def answers(self, hook):
        """Whether the policy defines `hook` itself rather than keeping the daemon's base answer."""
        for cls in type(self.policy).__mro__:
            if hook in cls.__dict__:
                return not cls.__module__.startswith("corvad.")
        return False

    def hook(self, name, *args, show=repr):
        if args:  # VE hooks return nothing of interest
            show = None
        return self.call("%s(%s)" % (name, ", ".join(map(str, args))), getattr(self.policy, name), *args,
                         show=show)

    def call(self, label, func, *args, show=repr):
        """Run one policy call; the daemon never stops because a policy raised."""
        if self.verbose:  # the call's log records follow its label
            self.say(label)
        try:
            result = func(*args)
        except Exception as exc:
            if self.verbose:
                self.say("raised " + exc_text(exc), 2)
            else:
                self.say("%s raised %s" % (label, exc_text(exc)))
            if self.verbose:
                for line in traceback.format_exception(type(exc), exc, exc.__traceback__.tb_next):
                    self.say(line.rstrip("\n"), 3)
            self.report_actions()
            return False, None
        if show is not None:
            self.say(("-> %s" if self.verbose else label + " -> %s") % show(result), 2 if self.verbose else 1)
        elif not self.verbose:
            self.say(label)
        self.report_actions()
        return True, result

    def report_actions(self):
        for action in self.host.actions:
            target = "host" if action.target is None else str(action.target)
            arg = "" if action.arg is None else repr(action.arg)
            self.say("%s.%s(%s)" % (target, action.call, arg), 3)
        self.host.actions.clear()

    def final_state(self):
        self.say("final state", 0)
        if not self.host.ves:
            self.say("no VEs")
        for ve in self.host.ves.values():
            mem = " ".join("%s:%s" % (n, size(v)) for n, v in ve.mem.items() if v)
            self.say("%-8s %-9s %-7s nodes %-10s vcpus on %-10s mem %s" % (
                ve, ve.type_name, "running" if ve.running else "stopped",
                ve.node_list if ve.node_list is not None else "all",
                ve.cpu_nodes if ve.cpu_nodes is not None else "all", mem))

    def say(self, text, depth=1):
        for line in text.split("\n"):
            print("  " * depth + line, file=self.out)


def show_fields(fields):
    def show(key, value):
        if key == "mem":
            return "{%s}" % ", ".join("%s: %s" % (n, size(v)) for n, v in value.items())
        return size(value) if key in ("limit", "guarantee", "mem_min", "rss", "effective_limit") else str(value)
    return ", ".join("%s=%s" % (key, show(key, value)) for key, value in fields.items())


def exc_text(exc):
    return "%s: %s" % (type(exc).__name__, exc) if str(exc) else type(exc).__name__


def run(policy_factory, scenario, out, rounds=None, verbose=False):
    return Daemon(scenario, policy_factory, out, verbose).run(rounds)
