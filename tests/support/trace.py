"""One seeded random scenario through the daemon stand-in, printed as a trace of everything the
daemon can see of the policy.

    PYTHONPATH=<build>:<root>/daemon:<root>/tests python3.9 tests/support/trace.py --seed 7

The differential test runs this once per build and compares the two outputs line by line, so
every line is text that is the same on every run of one build: values are shown with repr()
(int against float, dict order, subclasses and bit-exact floats show), object addresses never.

A trace holds, in order:
  "scenario ..."     the host, the VEs and how the scenario set up its probes, then what it
                     changes from step to step (odd figures, failing calls, classes, globals)
  "== step N: ..."   what the scenario does next
  "hook ..."         a call the daemon makes on the policy, then "-> value" or "raised ..."
  "call ..."         a call the policy makes on a daemon object, with its answer
  "read ..."         an attribute the policy reads on a daemon object (objects in read mode)
  "op ..."           an operator the policy applies to a probing figure (a float, int or str
                     subclass), which the runtime's fast paths must leave to the subclass
  "base ..."         a call that reaches the daemon's policy base classes
  "override ..."     a call of a method that a derived policy of the scenario overrides
  "global ..."       a read or call of a module global that the scenario replaced
  "log ..."          a logger call: its format, its arguments and the text they give
  "action ..."       what the host model applied (bindings, THP tuning, sysfs reads)
  "state ..."        the policy's state as the daemon sees it, after every hook
  "daemon ..."       a hook's answer that the daemon could not apply

Objects in read mode override __getattribute__, so the runtime must take its generic path on
them; the others keep the generic attribute lookup of a plain class, so its fast paths run,
and only their calls and the policy's state show what they did.

The scenario decides everything from the seed, before and apart from what the policy does, so
both builds get the same scenario; their traces part at the first thing the policy does
differently.
"""

import argparse
import builtins
import collections
import collections.abc
import errno
import faulthandler
import os
import random
import re
import struct
import sys
import threading
import warnings

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from corvad import host as host_module  # noqa: E402
from corvad import model  # noqa: E402
from corvad.ldmgr import policy as policy_module  # noqa: E402
from corvad.model import GiB, MiB, HostModel  # noqa: E402
from corvad.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE, VE_TYPE_VM  # noqa: E402


# ---- the trace

class Tracer:
    """The trace lines of the step in progress. `on` is true only while policy code runs: the
    scenario's own work and the daemon's code (the model's methods, the logger's formatting)
    run with it off, so the trace holds what the policy does and nothing of the harness."""

    def __init__(self, out):
        self.out = out
        self.lines = []
        self.on = False

    def note(self, line):
        self.lines.append(line)

    def flush(self):
        # Written out step by step, so a worker that dies leaves the trace up to its last step.
        if self.lines:
            self.out.write("\n".join(self.lines))
            self.out.write("\n")
            self.out.flush()
            del self.lines[:]


T = Tracer(sys.stdout)

ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+|0x[0-9a-fA-F]{6,}")
MAX_DEPTH = 6


def plain(text):
    """`text` without object addresses, which differ from run to run."""
    return ADDRESS.sub("", text)


def show_float(x):
    if x != x:  # NaNs differ only in their bits, which repr() does not show
        return "nan(%s)" % struct.pack(">d", x).hex()
    return float.__repr__(x)


def show(value, depth=0):
    """A deterministic text of `value` that runs no code of the value's own (no dunder of a
    probing subclass, no repr() of an object that names its address)."""
    was, T.on = T.on, False
    try:
        return _show(value, depth)
    finally:
        T.on = was


def _show(v, depth):
    t = type(v)
    if v is None or t is bool or t is int:
        return repr(v)
    if t is float:
        return show_float(v)
    if t is str:
        return repr(v)
    if depth > MAX_DEPTH:
        return "..."
    if isinstance(v, model.HostVE):
        return "<ve %s>" % _show(vars(v).get("name"), depth + 1)
    if isinstance(v, bool):
        return "%s(%r)" % (t.__name__, bool(int.__int__(v)))
    if isinstance(v, int):
        return "%s(%s)" % (t.__name__, int.__repr__(v))
    if isinstance(v, float):
        return "%s(%s)" % (t.__name__, show_float(float.__float__(v)))
    if isinstance(v, str):
        return "%s(%s)" % (t.__name__, str.__repr__(v))
    if isinstance(v, dict):
        inner = ", ".join("%s: %s" % (_show(k, depth + 1), _show(x, depth + 1))
                          for k, x in dict.items(v))
        return ("{%s}" % inner) if t is dict else "%s({%s})" % (t.__name__, inner)
    if isinstance(v, (list, tuple)):
        items = [_show(x, depth + 1) for x in (list.__iter__(v) if isinstance(v, list)
                                              else tuple.__iter__(v))]
        if t is list:
            return "[%s]" % ", ".join(items)
        if t is tuple:
            return "(%s)" % ", ".join(items) + ("," if len(items) == 1 else "")
        return "%s(%s)" % (t.__name__, ", ".join(items))
    if isinstance(v, (set, frozenset)):
        # Shown sorted: a set of objects iterates in address order.
        items = sorted(_show(x, depth + 1) for x in (set.__iter__(v) if isinstance(v, set)
                                                     else frozenset.__iter__(v)))
        return "%s({%s})" % (t.__name__, ", ".join(items))
    if isinstance(v, DICT_VIEWS):
        return "%s([%s])" % (t.__name__, ", ".join(_show(x, depth + 1) for x in v))
    if isinstance(v, BaseException):
        return show_exc(v)
    if isinstance(v, type):
        return "<class %s>" % v.__qualname__
    if t.__module__.startswith("quonpolicies."):
        return show_policy_object(v, depth)
    if hasattr(v, "__self__") and hasattr(v, "__func__"):
        return "<bound %s of %s>" % (v.__func__.__qualname__, _show(v.__self__, depth + 1))
    if callable(v) and hasattr(v, "__qualname__"):
        return "<%s %s>" % (t.__name__, v.__qualname__)
    label = LABELS.get(id(v))
    if label is not None:
        return "<%s>" % label[1]
    try:
        return plain(repr(v))
    except Exception as exc:
        return "<%s: repr raised %s>" % (t.__name__, show_exc(exc))


DICT_VIEWS = (type({}.keys()), type({}.values()), type({}.items()))
KEY_FIELDS = {"VE": "ve", "Node": "n", "VERef": "_ve", "Numa": "_numa_id"}


def show_policy_object(v, depth):
    t = type(v)
    fields = vars(v) if hasattr(v, "__dict__") else {}
    key = KEY_FIELDS.get(t.__name__)
    if key is not None:
        return "%s(%s)" % (t.__qualname__, _show(fields.get(key, "<no %s>" % key), depth + 1))
    return "<%s>" % t.__qualname__


def show_exc(exc):
    """Type and text of an exception, with the exceptions it was raised in handling."""
    parts = []
    seen = set()
    while exc is not None and id(exc) not in seen and len(parts) < 4:
        seen.add(id(exc))
        try:
            text = str(exc)
        except Exception as inner:
            text = "<str raised %s>" % type(inner).__name__
        parts.append("%s(%s)" % (type(exc).__qualname__, repr(plain(text))))
        if exc.__cause__ is not None:
            exc, how = exc.__cause__, "cause"
        elif exc.__context__ is not None and not exc.__suppress_context__:
            exc, how = exc.__context__, "context"
        else:
            break
        parts.append(how)
    return " <- ".join(parts)


def show_args(args, kwargs=None, names=None):
    shown = []
    for i, arg in enumerate(args):
        name = names[i] if names and i < len(names) else None
        shown.append(("%s=%s" % (name, show(arg))) if name else show(arg))
    for key, arg in (kwargs or {}).items():
        shown.append("%s=%s" % (key, show(arg)))
    return ", ".join(shown)


def recorded_call(kind, text, func, *args, **kwargs):
    """Calls func with the trace off (it is daemon code) and notes "<kind> <text> -> result"."""
    was, T.on = T.on, False
    try:
        try:
            result = func(*args, **kwargs)
        except BaseException as exc:
            T.note("%s %s raised %s" % (kind, text, show_exc(exc)))
            raise
        T.note("%s %s -> %s" % (kind, text, show(result)))
        return result
    finally:
        T.on = was


# ---- probes: values, containers and objects that tell what the policy does with them

LABELS = {}  # id(object) -> (object, label); the object is kept so that its id stays unique


def label_of(obj):
    entry = LABELS.get(id(obj))
    return entry[1] if entry is not None else type(obj).__name__


def set_label(obj, label):
    LABELS[id(obj)] = (obj, label)
    return obj


def probe_class(base, ops, sticky_ops=()):
    """A subclass of int, float or str whose operators note themselves while the policy runs.
    The runtime must hand these to the subclass exactly as the interpreter would. With
    `sticky`, arithmetic keeps giving probes, so they spread into the policy's state."""
    namespace = {"sticky": False}

    def make(name):
        real = getattr(base, name)
        keep = name in sticky_ops

        def op(self, *args):
            result = real(self, *args)
            if keep and type(self).sticky and type(result) is base:
                result = type(self)(result)
            if T.on:
                T.note("op %s.%s(%s) -> %s" % (show(self), name, show_args(args), show(result)))
            return result
        op.__name__ = op.__qualname__ = name
        return op

    for name in ops:
        namespace[name] = make(name)
    return namespace


ARITHMETIC = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
              "__truediv__", "__rtruediv__", "__floordiv__", "__rfloordiv__", "__mod__",
              "__rmod__", "__pow__", "__rpow__", "__neg__", "__abs__", "__pos__"]
COMPARISONS = ["__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__"]
NUMBER_OPS = ARITHMETIC + COMPARISONS + ["__bool__", "__float__", "__int__", "__hash__",
                                         "__round__", "__trunc__", "__format__", "__str__",
                                         "__repr__", "__divmod__"]

PFloat = type("PFloat", (float,), probe_class(float, NUMBER_OPS, ARITHMETIC))
PInt = type("PInt", (int,), probe_class(int, NUMBER_OPS + ["__index__"], ARITHMETIC))
PStr = type("PStr", (str,), probe_class(str, COMPARISONS + [
    "__hash__", "__str__", "__repr__", "__format__", "__len__", "__add__",
    "__mod__", "__contains__", "__getitem__", "__iter__"]))


def container_class(base, methods):
    def make(name):
        real = getattr(base, name)

        def method(self, *args):
            if not T.on:
                return real(self, *args)
            return recorded_call("call", "%s.%s(%s)" % (self._label, name, show_args(args)),
                                 real, self, *args)
        method.__name__ = method.__qualname__ = name
        return method

    namespace = {name: make(name) for name in methods}
    namespace["__slots__"] = ("_label",)
    return namespace


DICT_METHODS = ["__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__",
                "__len__", "keys", "values", "items", "get", "pop", "setdefault", "update",
                "copy", "__eq__"]
LIST_METHODS = ["__getitem__", "__setitem__", "__contains__", "__iter__", "__len__",
                "append", "remove", "index", "count", "copy", "__eq__"]

PDict = type("PDict", (dict,), container_class(dict, DICT_METHODS))
PList = type("PList", (list,), container_class(list, LIST_METHODS))


def pdict(mapping, label):
    d = PDict(mapping)
    d._label = label
    return d


def plist(items, label):
    items = PList(items)
    items._label = label
    return items


class ModuleProxy:
    """Stands in for a module that a policy module imported: notes each attribute read."""

    def __init__(self, module, label):
        object.__setattr__(self, "_target", (module, label))

    def __getattr__(self, name):
        module, label = object.__getattribute__(self, "_target")
        value = getattr(module, name)
        if T.on:
            T.note("global %s.%s" % (label, name))
        if callable(value) and not isinstance(value, type):
            return traced_function("%s.%s" % (label, name), value)
        return value


def traced_function(label, func):
    def call(*args, **kwargs):
        if not T.on:
            return func(*args, **kwargs)
        return recorded_call("global", "%s(%s)" % (label, show_args(args, kwargs)),
                             func, *args, **kwargs)
    call.__qualname__ = call.__name__ = label
    return call


class TracedLock:
    """Stands in for the density policy's lock: notes every use."""

    def __init__(self):
        self.inner = threading.Lock()

    def acquire(self, *args, **kwargs):
        T.note("call lock.acquire(%s)" % show_args(args, kwargs))
        return self.inner.acquire(*args, **kwargs)

    def release(self):
        T.note("call lock.release()")
        return self.inner.release()

    def locked(self):
        return self.inner.locked()

    def __enter__(self):
        T.note("call lock.__enter__()")
        return self.inner.__enter__()

    def __exit__(self, *exc):
        T.note("call lock.__exit__(%s)" % show_args(exc))
        return self.inner.__exit__(*exc)


# ---- the host model, instrumented

API = {
    model.HostModel: ["update_stats", "get_cpu_count", "get_numa_stats", "get_cpu_stats",
                      "log_debug", "thptune", "time"],
    model.HostNuma: ["update_stats"],
    model.HostVE: ["get_rss", "numa_configured", "numa_enforce_settings",
                   "reset_numa_settings", "set_node_list", "set_cpus_by_nodes",
                   "get_cpus_nodes", "log_debug", "__str__", "__repr__"],
    model.VENuma: ["update_stats"],
}
# Calls whose dict answers the scenario may hand over as PDicts (see Run.wrap_answer).
DICT_ANSWERS = {"get_numa_stats", "get_cpu_stats"}


def log_text(fmt, args):
    """The text a logging call gives, as the logging module makes it."""
    if len(args) == 1 and isinstance(args[0], collections.abc.Mapping) and args[0]:
        args = args[0]
    try:
        text = str(fmt)
        return repr(plain(text % args if args else text))
    except Exception as exc:
        return "<format raised %s>" % show_exc(exc)


def api_method(base, name):
    real = getattr(base, name)

    def method(self, *args, **kwargs):
        if not T.on:
            return real(self, *args, **kwargs)
        text = "%s.%s(%s)" % (label_of(self), name, show_args(args, kwargs))
        if name == "log_debug" and args:
            was, T.on = T.on, False
            text += " text=" + log_text(args[0], args[1:])
            T.on = was
        result = recorded_call("call", text, real, self, *args, **kwargs)
        if name in DICT_ANSWERS and RUN is not None:
            result = RUN.wrap_answer(result, "%s.%s()" % (label_of(self), name))
        return result
    method.__name__ = method.__qualname__ = name
    return method


def reading_getattribute(self, name):
    if T.on:
        T.note("read %s.%s" % (LABELS[id(self)][1], name))
    return object.__getattribute__(self, name)


_classes = {}


def traced_class(base, reads):
    """The model class `base` with its daemon calls recorded, and with `reads` its attribute
    reads too. A class without reads keeps the generic attribute lookup, which is the one the
    runtime's attribute caches may speed up."""
    key = (base, reads)
    if key not in _classes:
        namespace = {name: api_method(base, name) for name in API.get(base, ())}
        if reads:
            namespace["__getattribute__"] = reading_getattribute
        _classes[key] = type(("Read" if reads else "Called") + base.__name__, (base,),
                             namespace) if namespace else base
    return _classes[key]


def instrument(obj, label, reads):
    set_label(obj, label)
    obj.__class__ = traced_class(type(obj), reads)
    return obj


# ---- the daemon's policy base classes, recorded

BASE_HOOKS = {
    policy_module.Policy: ["__init__", "ve_activated", "ve_config_updated", "ve_deactivated",
                           "update_numa_stats", "get_numa_migrations", "get_low_memory_param",
                           "update_ksm_stats", "get_ksm_params", "get_thp_params",
                           "set_policy_data", "get_policy_data", "rm_policy_data"],
    policy_module.NumaPolicy: ["__init__", "numa_controller"],
}


def record_base_hooks():
    for cls, names in BASE_HOOKS.items():
        for name in names:
            real = cls.__dict__[name]

            # Not muted: a base constructor passes on to the policy classes after it in the
            # MRO, whose work is the policy's.
            def hook(self, *args, real=real, label="%s.%s" % (cls.__name__, name)):
                T.note("base %s(%s)" % (label, show_args(args)))
                try:
                    result = real(self, *args)
                except BaseException as exc:
                    T.note("base %s raised %s" % (label, show_exc(exc)))
                    raise
                T.note("base %s -> %s" % (label, show(result)))
                return result
            hook.__name__, hook.__qualname__ = name, "%s.%s" % (cls.__qualname__, name)
            setattr(cls, name, hook)


class TraceLogger:
    """The logger the policy gets: every call is noted, with its format, arguments and text."""

    def _log(self, method, msg, args):
        was, T.on = T.on, False
        try:
            T.note("log %s(%s) text=%s" % (method, show_args((msg,) + args), log_text(msg, args)))
        finally:
            T.on = was

    def debug(self, msg, *args, **kwargs):
        self._log("debug", msg, args)

    def info(self, msg, *args, **kwargs):
        self._log("info", msg, args)

    def warning(self, msg, *args, **kwargs):
        self._log("warning", msg, args)

    def warn(self, msg, *args, **kwargs):
        self._log("warn", msg, args)

    def error(self, msg, *args, **kwargs):
        self._log("error", msg, args)

    def exception(self, msg, *args, **kwargs):
        self._log("exception", msg, args)

    def critical(self, msg, *args, **kwargs):
        self._log("critical", msg, args)


class ReadTraceLogger(TraceLogger):
    def __getattribute__(self, name):
        if T.on and not name.startswith("_"):
            T.note("read logger.%s" % name)
        return object.__getattribute__(self, name)


# ---- the scenario

POLICIES = [("quonpolicies.QuonNumaPolicy", "QuonNumaPolicy"),
            ("quonpolicies.QuonKSMAdvisorPolicy", "QuonKSMAdvisorPolicy"),
            ("quonpolicies.QuonDensity", "QuonDensity"),
            ("quonpolicies.QuonPolicyPerf", "QuonPolicyPerf")]
HOOK_ARGS = {"ve_activated": ("ve",), "ve_config_updated": ("ve",), "ve_deactivated": ("ve",)}
HOST_FIGURES = ["memtotal", "memfree", "memavail", "ksm_pages_to_scan", "ksm_pg_sharing"]
NODE_FIGURES = ["memtotal", "memusage", "memfree", "memavailable"]
VE_FIGURES = ["effective_limit", "mem_min", "nr_cpus", "rss", "VE_TYPE"]
VE_CALLS = ["get_rss", "numa_configured", "numa_enforce_settings", "set_node_list",
            "set_cpus_by_nodes", "get_cpus_nodes", "log_debug", "reset_numa_settings"]
FAILURES = [lambda: RuntimeError("daemon call failed"),
            lambda: OSError(errno.EIO, os.strerror(errno.EIO)),
            lambda: KeyError("gone"), lambda: TypeError("bad call"),
            lambda: ValueError("bad value"), lambda: AttributeError("no such thing")]
# Globals of the policy modules that a scenario may swap for recording stand-ins (modules,
# functions) or for the same number in another type; a policy class uses those of every
# module its classes come from.
GLOBAL_SWAPS = {
    "quonpolicies.QuonNumaPolicy": ["get_cpu_usage", "time", "math", "Host", "sum", "round",
                                    "AVG_WINDOW", "MSEC_PER_SEC", "VE_TYPE_SERVICE"],
    "quonpolicies.QuonDensity": ["itemgetter", "parse_range_list", "Host", "sum", "open",
                                 "VE_TYPE_SERVICE"],
    "quonpolicies.QuonPolicyPerf": ["PAGE_SIZE"],
    "quonpolicies.QuonKSMAdvisorPolicy": [],
}
# Attributes of the model's classes that a scenario may turn into properties and back.
RETAG_FIELDS = {
    model.HostVE: VE_FIGURES + ["config", "numa", "name"],
    model.HostModel: ["numa", "stats"],
    model.HostNuma: ["nodes_ids", "cpu_list", "zoneinfo", "stats"],
    model.NumaStats: ["memstats", "cpustats"],
    model.MemStat: list(model.MemStat.FIELDS),
    model.HostCpuTimes: list(model.HostCpuTimes.FIELDS),
    model.VECpuTimes: list(model.VECpuTimes.FIELDS),
    model.VEMemStat: list(model.VEMemStat.FIELDS),
    model.HostStats: list(model.HostStats.FIELDS),
    model.VEConfig: ["limit", "guarantee"],
}
MISSING = object()

RUN = None


class Run:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        # Draws made while the policy runs (the form of a daemon call's answer) come from
        # their own generator, so that they cannot shift the scenario's own draws.
        self.answer_rng = random.Random(seed * 7919 + 1)
        self.shuffle_rng = random.Random(seed * 104729 + 2)
        self.step_no = 0
        self.saved_globals = {}

    # -- odd figures

    def odd(self, value, numeric=False):
        """A figure the daemon might report instead of `value` (with `numeric`, a number the
        model itself can still compute with)."""
        rng = self.rng
        number = value if isinstance(value, (int, float)) and value == value else 1
        kinds = [-abs(number) - 1, float("nan"), float("inf"), 10 ** 30, 0, 0.0, float(number),
                 int(number) if abs(number) < 1e18 else 0, PFloat(number),
                 PInt(int(number) if abs(number) < 1e18 else 7), 2 ** 63, -0.0, 5e-324]
        if not numeric:
            kinds += [None, None, -float("inf"), -(10 ** 30), PStr("x"), "12", True]
        return rng.choice(kinds)

    def figure(self, value, p=0.04, numeric=False):
        """Mostly `value`; now and then an odd one, or the same number in another type. In
        scenarios with probes, many figures are the same number as a probe: the policy
        decides as with `value`, and the trace shows what it does with the number."""
        r = self.rng.random()
        if r < p:
            return self.odd(value, numeric)
        if r < 2 * p and isinstance(value, (int, float)):
            return self.rng.choice([float(value), PFloat(value), PInt(int(value)),
                                    int(value)])
        if type(value) in (int, float) and self.rng.random() < self.probes:
            return PInt(value) if type(value) is int else PFloat(value)
        return value

    # -- building

    def build(self):
        rng = self.rng
        self.probes = rng.choice([0.0, 0.0, 0.1, 0.5])
        n_nodes = rng.randint(1, 8)
        ids = list(range(n_nodes))
        if rng.random() < 0.15:  # node ids with gaps, as on hosts with offline nodes
            ids = sorted(rng.sample(range(n_nodes * 2), n_nodes))
        cpu = 0
        nodes = {}
        for n in ids:
            count = rng.choice([0] if rng.random() < 0.05 else [1, 2, 2, 3, 4, 4, 6, 8])
            cpus = list(range(cpu, cpu + count))
            cpu += count
            memtotal = self.figure(rng.choice([1, 2, 4, 8, 16, 32, 64]) * GiB
                                   + rng.randrange(0, 4) * 256 * MiB, p=0.02, numeric=True)
            if rng.random() < 0.03:
                memtotal = 0
            used = rng.choice([None, 0, 64 * MiB, 512 * MiB, GiB])
            nodes[n] = dict(cpus=cpus, memtotal=memtotal,
                            used=used if used is None else self.figure(used, p=0),
                            cache=self.figure(rng.choice([0, 0, 128 * MiB, GiB]), p=0),
                            cpu=rng.choice([0.0, 0.0, 0.25, 0.5, 1.0, 3.0]))
        self.nodes = ids
        self.mode = {kind: rng.random() < p for kind, p in (
            ("host", 0.5), ("numa", 0.5), ("stats", 0.3), ("records", 0.25), ("ve", 0.4),
            ("ve_numa", 0.3), ("ve_records", 0.15), ("config", 0.3), ("logger", 0.3))}
        self.dict_answers = rng.choice([0.0, 0.0, 0.5, 1.0])
        self.ve_tables = rng.random() < 0.2
        PFloat.sticky = PInt.sticky = rng.random() < 0.3
        zone_high = rng.choice([0, 16 * MiB, 64 * MiB, 256 * MiB,
                                self.figure(32 * MiB, p=0.1, numeric=True)])
        host = HostModel(nodes, zone_high=zone_high,
                         ksm_pages_to_scan=rng.choice([100, 500, 1250, 0]),
                         ksm_pg_sharing=rng.choice([0, 0, 1000, 10 ** 6]),
                         clock=rng.choice([1000.0, 1.5e9, 0.0, 1000]),
                         migrate_rate=rng.choice([0, 64 * MiB, GiB]), keep_actions=10 ** 6)
        self.host = host
        instrument(host, "host", self.mode["host"])
        instrument(host.numa, "host.numa", self.mode["numa"])
        if self.mode["stats"]:
            instrument(host.stats, "host.stats", True)
            instrument(host.numa.stats, "numa.stats", True)
        if self.mode["records"]:
            for n, mem in host.numa.stats.memstats.items():
                instrument(mem, "node%s.mem" % n, True)
            for n, times in host.numa.stats.cpustats.items():
                for c, t in times.items():
                    instrument(t, "cpu%s.times" % c, True)
        if rng.random() < 0.2:
            host.numa.nodes_ids = plist(host.numa.nodes_ids, "nodes_ids")
        if rng.random() < 0.15:
            host.numa.cpu_list = pdict(host.numa.cpu_list, "cpu_list")
        if rng.random() < 0.15:
            host.numa.stats.memstats = pdict(host.numa.stats.memstats, "numa.memstats")
        if rng.random() < 0.15:
            host.numa.stats.cpustats = pdict(host.numa.stats.cpustats, "numa.cpustats")
        self.ves = []
        for i in range(rng.randint(0, 60)):
            self.add_ve(running=rng.random() < 0.7)

    def add_ve(self, running):
        rng, host = self.rng, self.host
        i = len(self.ves)
        ve_type = rng.choice([VE_TYPE_CT] * 6 + [VE_TYPE_VM] * 3 + [VE_TYPE_SERVICE])
        text = ("vm%d" if ve_type == VE_TYPE_VM else "ct%d") % (100 + i)
        name = PStr(text) if rng.random() < 0.1 else text
        limit = rng.choice([GiB // 2, GiB, 2 * GiB, 4 * GiB, 16 * GiB, 128 * GiB])
        guarantee = rng.choice([0, 0, limit // 4, limit // 2, limit])
        mem = {n: self.figure(rng.choice([0, 64 * MiB, 256 * MiB, GiB, 3 * GiB]), p=0)
               for n in rng.sample(self.nodes, rng.randint(0, len(self.nodes)))}
        cpu = {n: self.figure(rng.choice([0.0, 0.1, 0.5, 1.0, 2.0, 4.0]), p=0)
               for n in rng.sample(self.nodes, rng.randint(0, len(self.nodes)))}
        numa = None
        if rng.random() < 0.1:
            numa = rng.sample(self.nodes, rng.randint(1, len(self.nodes)))
        ve = host.add_ve(name, ve_type=ve_type, limit=self.figure(limit),
                         guarantee=self.figure(guarantee), nr_cpus=self.figure(
                             rng.choice([1, 1, 2, 4, 8, 16])), mem=mem, cpu=cpu,
                         numa=numa, running=running)
        self.instrument_ve(ve, text)
        self.ves.append(ve)
        return ve

    def instrument_ve(self, ve, text):
        rng = self.rng
        label = "ve " + text
        instrument(ve, label, self.mode["ve"] and rng.random() < 0.7)
        instrument(ve.numa, label + ".numa", self.mode["ve_numa"])
        if self.mode["config"]:
            instrument(ve.config, label + ".config", True)
        if self.ve_tables and rng.random() < 0.5:
            stats = ve.numa.stats
            stats.memstats = pdict(stats.memstats, label + " memstats")
            stats.cpustats = pdict({n: pdict(cpus, "%s cpustats[%r]" % (label, n))
                                    for n, cpus in stats.cpustats.items()}, label + " cpustats")
        if self.mode["ve_records"]:
            instrument(ve.numa.stats, label + ".stats", True)
            for n, mem in ve.numa.stats.memstats.items():
                instrument(mem, "%s node%s.mem" % (label, n), True)
            for n, times in ve.numa.stats.cpustats.items():
                for c, t in times.items():
                    instrument(t, "%s cpu%s.times" % (label, c), True)

    def wrap_answer(self, result, label):
        if self.dict_answers and type(result) is dict and \
                self.answer_rng.random() < self.dict_answers:
            inner = {k: pdict(v, "%s[%r]" % (label, k)) if type(v) is dict else v
                     for k, v in result.items()}
            return pdict(inner, label)
        return result

    # -- the policy

    def make_policy(self):
        rng = self.rng
        module_name, class_name = rng.choice(POLICIES)
        module = __import__(module_name, fromlist=[class_name])
        base = getattr(module, class_name)
        self.policy_base = base
        cls = base
        if rng.random() < 0.3:
            cls = type("Derived" + class_name, (base,), {})
            name = rng.choice(overridable(base))
            setattr(cls, name, override(cls, name))
            T.note("scenario: %s overrides %s" % (cls.__name__, name))
        self.cls = cls
        density = sys.modules.get("quonpolicies.QuonDensity")
        if density is not None:
            density.shuffle = self.shuffle
        if rng.random() < 0.3:
            for _ in range(rng.randint(1, 3)):
                self.swap_global()
        logger = ReadTraceLogger() if self.mode["logger"] else TraceLogger()
        policy_module.get_logger = lambda policy: logger
        self.policy = None
        ok, policy = self.call("construct %s" % cls.__name__, cls)
        self.policy = policy if ok else None
        if self.policy is not None:
            self.policy.active_vm = self.host.active_vms()
            self.snapshot()

    def shuffle(self, items, *rest):
        """The density policy's `shuffle`: seeded, so both builds see the same order."""
        was, T.on = T.on, False
        before = show(items)
        self.shuffle_rng.shuffle(items)
        T.note("global shuffle(%s) -> %s" % (before, show(items)))
        T.on = was

    def swap_global(self):
        rng = self.rng
        modules = sorted({klass.__module__ for klass in self.policy_base.__mro__}
                         & set(GLOBAL_SWAPS))
        choices = [(m, name) for m in modules for name in GLOBAL_SWAPS[m]]
        if not choices:
            return
        module_name, name = rng.choice(choices)
        namespace = vars(sys.modules[module_name])
        key = (module_name, name)
        if key in self.saved_globals and rng.random() < 0.5:
            old = self.saved_globals.pop(key)
            if old is MISSING:
                namespace.pop(name, None)
            else:
                namespace[name] = old
            T.note("scenario: global %s.%s restored" % (module_name, name))
            return
        saved = self.saved_globals.setdefault(key, namespace.get(name, MISSING))
        original = saved if saved is not MISSING else getattr(builtins, name)
        if isinstance(original, type(os)):
            value = ModuleProxy(original, name)
        elif callable(original):
            value = traced_function(name, original)
        elif isinstance(original, int):
            value = rng.choice([PInt(original), float(original), original + 1, PFloat(original)])
        else:
            value = original
        namespace[name] = value
        T.note("scenario: global %s.%s = %s" % (module_name, name, show(value)))

    def answers(self, hook):
        """Whether the policy defines `hook` itself, as the daemon decides it."""
        for cls in type(self.policy).__mro__:
            if hook in cls.__dict__:
                return not cls.__module__.startswith("corvad.")
        return False

    def call(self, label, func, *args, names=()):
        """One call of policy code, traced; never ends the run."""
        T.note("hook %s(%s)" % (label, show_args(args, names=names)))
        T.flush()  # a worker that dies in the hook shows which one it was
        T.on = True
        try:
            result = func(*args)
        except BaseException as exc:
            T.on = False
            T.note("raised %s" % show_exc(exc))
            ok, result = False, None
        else:
            T.on = False
            T.note("-> %s" % show(result))
            ok = True
        self.report_actions()
        return ok, result

    def hook(self, name, *args):
        try:
            func = getattr(self.policy, name)
        except Exception as exc:
            T.note("daemon cannot read hook %s: %s" % (name, show_exc(exc)))
            return False, None
        ok, result = self.call(name, func, *args, names=HOOK_ARGS.get(name, ()))
        self.snapshot()
        return ok, result

    def report_actions(self):
        for action in self.host.actions:
            T.note("action %s %s %s" % (action.call, show(action.target), show(action.arg)))
        self.host.actions.clear()

    # -- the daemon's schedule, piece by piece

    def balance(self):
        if self.answers("update_numa_stats"):
            ok, _ = self.hook("update_numa_stats")
            if not ok:
                return
        if self.answers("get_numa_migrations"):
            ok, placement = self.hook("get_numa_migrations")
            if ok:
                self.apply_placement(placement)

    def low_memory(self):
        if self.answers("get_low_memory_param"):
            ok, placement = self.hook("get_low_memory_param")
            if ok:
                self.apply_placement(placement)

    def tune(self):
        if self.answers("update_ksm_stats"):
            self.hook("update_ksm_stats")
        for name, apply in (("get_ksm_params", self.host.apply_ksm),
                            ("get_thp_params", self.host.apply_thp)):
            if self.answers(name):
                ok, params = self.hook(name)
                if ok and isinstance(params, dict):
                    try:
                        apply(params)
                    except Exception as exc:
                        T.note("daemon cannot apply %s: %s" % (name, show_exc(exc)))
                    self.report_actions()

    def controllers(self):
        controllers = getattr(self.policy, "controllers", ())
        try:
            ordered = sorted(controllers, key=callable_name)
        except Exception as exc:
            T.note("daemon cannot read controllers: %s" % show_exc(exc))
            return
        for controller in ordered:
            self.call("controller %s" % callable_name(controller), controller)
            self.snapshot()

    def apply_placement(self, placement):
        if placement is None:
            return
        try:
            for ve, nodes in placement.items():
                current = ve.node_list if ve.node_list is not None else self.host.numa.nodes_ids
                if list(nodes) != list(current):
                    ve.set_node_list(list(nodes))
        except Exception as exc:
            T.note("daemon cannot apply placement: %s" % show_exc(exc))
        self.report_actions()

    # -- steps

    def step(self):
        rng = self.rng
        kind = rng.choices(
            ["round", "advance", "balance", "start", "stop", "change", "new", "low_memory",
             "tune", "cpu_load", "controllers", "odd", "fail", "heal", "table", "retag",
             "global", "active_vm", "redo"],
            [8, 4, 6, 5, 4, 4, 2, 3, 3, 2, 4, 3, 2, 3, 2, 2, 1, 1, 1])[0]
        self.step_no += 1
        T.note("== step %d: %s" % (self.step_no, kind))
        getattr(self, "step_" + kind)()

    def pick_ve(self, running=None):
        pool = [ve for ve in self.ves if running is None or ve.running == running]
        return self.rng.choice(pool) if pool else None

    def step_round(self):
        self.host.advance(self.rng.choice([10.0, 10.0, 30.0, 60.0, 1.0]))
        self.balance()
        self.low_memory()
        self.tune()
        self.controllers()

    def step_advance(self):
        seconds = self.rng.choice([10.0, 10, 60.0, 0, -5.0, 0.001, 3600.0])
        T.note("scenario: clock %+r" % seconds)
        self.host.advance(seconds)

    def step_balance(self):
        self.balance()

    def step_low_memory(self):
        self.low_memory()

    def step_tune(self):
        self.tune()

    def step_controllers(self):
        self.controllers()

    def step_cpu_load(self):
        if "host_cpu_load" in dir(type(self.policy)):
            self.call("host_cpu_load", lambda: self.policy.host_cpu_load)

    def start(self, ve):
        ve.running = True
        self.policy.active_vm = self.host.active_vms()
        T.note("scenario: %s starts" % show(ve))
        self.hook("ve_activated", ve)

    def step_start(self):
        # Mostly a stopped VE; now and then one that runs already.
        ve = self.pick_ve(running=False if self.rng.random() < 0.85 else None)
        if ve is not None:
            self.start(ve)

    def step_new(self):
        self.start(self.add_ve(running=False))

    def step_stop(self):
        ve = self.pick_ve(running=True if self.rng.random() < 0.85 else None)
        if ve is None:
            return
        ve.running = False
        self.policy.active_vm = self.host.active_vms()
        T.note("scenario: %s stops" % show(ve))
        self.hook("ve_deactivated", ve)

    def step_change(self):
        rng = self.rng
        ve = self.pick_ve()
        if ve is None:
            return
        fields = {}
        for key in rng.sample(["limit", "guarantee", "nr_cpus", "mem", "cpu", "rss", "numa",
                               "mem_min"], rng.randint(1, 3)):
            if key == "limit":
                fields[key] = self.figure(rng.choice([GiB, 4 * GiB, 32 * GiB]), p=0.1)
            elif key == "guarantee":
                fields[key] = self.figure(rng.choice([0, GiB // 2, 2 * GiB]), p=0.1)
            elif key in ("nr_cpus",):
                fields[key] = self.figure(rng.choice([1, 2, 4, 32]), p=0.1)
            elif key == "mem":
                fields[key] = {n: rng.choice([0, 128 * MiB, GiB, 6 * GiB])
                               for n in rng.sample(self.nodes, rng.randint(0, len(self.nodes)))}
            elif key == "cpu":
                fields[key] = {n: rng.choice([0.0, 0.5, 1.0, 3.0])
                               for n in rng.sample(self.nodes, rng.randint(0, len(self.nodes)))}
            elif key == "rss":
                fields[key] = self.figure(rng.choice([0, GiB, 3 * GiB]), p=0.15)
            elif key == "numa":
                fields[key] = rng.choice([None, rng.sample(self.nodes, 1), self.nodes])
            else:
                fields[key] = self.figure(rng.choice([0, GiB]), p=0.1)
        T.note("scenario: %s changes %s" % (show(ve), show(fields)))
        ve.set(**fields)
        if set(fields) & {"limit", "guarantee", "nr_cpus", "mem_min", "numa"}:
            self.hook("ve_config_updated", ve)

    def step_odd(self):
        """A figure the daemon reports oddly from now on (until a heal step)."""
        rng, host = self.rng, self.host
        where = rng.randrange(7)
        if where == 0:
            name = rng.choice(HOST_FIGURES)
            value = self.odd(getattr(host.stats, name))
            host.fix_stats(**{name: value})
        elif where == 1:
            n, name = rng.choice(self.nodes), rng.choice(NODE_FIGURES)
            value = self.odd(GiB)
            host.fix_node(n, **{name: value})
        elif where == 2:
            cpus = [c for n in self.nodes for c in host.numa.cpu_list[n]]
            if not cpus:
                return
            c, name = rng.choice(cpus), rng.choice(model.CPU_FIGURES)
            value = self.odd(1000)
            host.fix_cpu(c, **{name: value})
        elif where == 3:
            ve = self.pick_ve()
            if ve is None:
                return
            name = rng.choice(VE_FIGURES + ["name"])
            if name == "name":
                value = rng.choice([PStr(label_of(ve)[len("ve "):]), None, 101])
            else:
                value = self.odd(vars(ve).get(name))
            setattr(ve, name, value)
            name = "%s.%s" % (show(ve), name)
        elif where == 4:
            ve = self.pick_ve()
            if ve is None:
                return
            name = rng.choice(["limit", "guarantee"])
            value = self.odd(getattr(ve.config, name))
            setattr(ve.config, name, value)
            name = "%s.config.%s" % (show(ve), name)
        elif where == 5:
            ve = self.pick_ve()
            cpus = [c for n in self.nodes for c in host.numa.cpu_list[n]]
            if ve is None:
                return
            if cpus and rng.random() < 0.5:
                c = rng.choice(cpus)
                value = self.odd(100)
                ve.fix_cpu(c, **{rng.choice(model.VECpuTimes.FIELDS): value})
                name = "%s cpu%s" % (show(ve), c)
            else:
                n = rng.choice(self.nodes)
                value = self.odd(GiB)
                ve.fix_node(n, memtotal=value)
                name = "%s node%s.memtotal" % (show(ve), n)
        else:
            value = self.odd(16 * MiB)
            host.numa.zoneinfo["high"] = value
            name = "zoneinfo[high]"
        T.note("scenario: odd %s = %s" % (name, show(value)))

    def step_fail(self):
        rng, host = self.rng, self.host
        where = rng.randrange(4)
        if where == 0:
            target, method = host, rng.choice(["update_stats", "get_cpu_count", "log_debug",
                                               "get_numa_stats", "get_cpu_stats", "thptune"])
        elif where == 1:
            target, method = host.numa, "update_stats"
        else:
            ve = self.pick_ve()
            if ve is None:
                return
            if where == 2:
                target, method = ve, rng.choice(VE_CALLS)
            else:
                target, method = ve.numa, "update_stats"
        make = rng.choice(FAILURES)
        target.fail(method, RuntimeError)

        def failing(*args, **kwargs):
            exc = make()
            if T.on:
                T.note("call %s.%s(%s) raised %s" % (label_of(target), method,
                                                     show_args(args, kwargs), show_exc(exc)))
            raise exc
        target.__dict__[method] = failing
        T.note("scenario: %s.%s fails with %s" % (label_of(target), method, show_exc(make())))

    def step_heal(self):
        host = self.host
        T.note("scenario: figures and calls back to normal")
        host.unfix()
        host.heal()
        host.numa.heal()
        for ve in self.ves:
            ve.unfix()
            ve.heal()
            ve.numa.heal()

    def step_table(self):
        """One of the policy's tables becomes a dict subclass (or a plain dict again)."""
        rng, policy = self.rng, self.policy
        names = [name for name in ("node_info", "host_capacity", "_ves", "_cpus_per_node",
                                   "all_ves_data", "_unpinned_ves", "_policy_data")
                 if name in vars(policy)]
        if rng.random() < 0.3 and hasattr(policy, "_ves_lock"):
            policy._ves_lock = TracedLock()
            T.note("scenario: the density lock records its use")
            return
        if not names:
            return
        name = rng.choice(names)
        table = vars(policy)[name]
        if type(table) is dict:
            policy.__dict__[name] = pdict(table, name)
        elif type(table) is PDict:
            policy.__dict__[name] = dict(table)
        elif type(table) is list:
            policy.__dict__[name] = plist(table, name)
        elif type(table) is PList:
            policy.__dict__[name] = list(table)
        elif type(table) is set:
            policy.__dict__[name] = frozenset(table) if rng.random() < 0.2 else set(table)
        T.note("scenario: policy.%s = %s" % (name, type(vars(policy)[name]).__name__))

    def step_retag(self):
        """A class the policy has seen changes: caches keyed by the type must notice."""
        rng = self.rng
        what = rng.randrange(5)
        if what == 0 and self.cls is not self.policy_base:
            name = rng.choice(overridable(self.policy_base))
            if name in vars(self.cls) and rng.random() < 0.5:
                delattr(self.cls, name)
                T.note("scenario: %s drops its %s" % (self.cls.__name__, name))
            else:
                setattr(self.cls, name, override(self.cls, name))
                T.note("scenario: %s overrides %s" % (self.cls.__name__, name))
        elif what == 1:
            name = rng.choice(overridable(self.policy_base, methods_only=True))
            if name in vars(self.policy) and rng.random() < 0.5:
                del self.policy.__dict__[name]
                T.note("scenario: policy.%s back to the class's" % name)
            else:
                bound = getattr(self.policy, name)
                self.policy.__dict__[name] = traced_function("instance " + name, bound)
                T.note("scenario: policy.%s replaced on the instance" % name)
        elif what == 2:
            cls = rng.choice(list(RETAG_FIELDS))
            name = rng.choice(RETAG_FIELDS[cls])
            if name in vars(cls):
                delattr(cls, name)
                T.note("scenario: %s.%s property removed" % (cls.__name__, name))
            else:
                setattr(cls, name, figure_property(name, rng.random() < 0.5))
                T.note("scenario: %s.%s becomes a property" % (cls.__name__, name))
        elif what == 3:
            cls = rng.choice(list(_classes.values()))
            cls.retagged = self.step_no  # shadows nothing, but is a new version of the type
            T.note("scenario: %s gains a class attribute" % cls.__name__)
        else:
            constants = sorted({k for klass in self.policy_base.__mro__
                                if klass.__module__.startswith("quonpolicies.")
                                for k, v in vars(klass).items()
                                if not k.startswith("_") and type(v) in (int, float)})
            if not constants:
                return
            name = rng.choice(constants)
            value = getattr(self.policy_base, name)
            new = rng.choice([value, float(value), PFloat(value), value * 2, -value])
            if rng.random() < 0.5:
                self.policy.__dict__[name] = new
                T.note("scenario: policy.%s = %s" % (name, show(new)))
            else:
                try:
                    setattr(self.cls, name, new)
                except (TypeError, AttributeError) as exc:
                    T.note("scenario: %s.%s cannot be set: %s" % (self.cls.__name__, name,
                                                                  show_exc(exc)))
                else:
                    T.note("scenario: %s.%s = %s" % (self.cls.__name__, name, show(new)))

    def step_global(self):
        self.swap_global()

    def step_active_vm(self):
        self.policy.active_vm = self.figure(self.rng.choice([0, 1, 5, 40]), p=0.3)
        T.note("scenario: active_vm = %s" % show(self.policy.active_vm))

    def step_redo(self):
        """The daemon calls a VE hook again for a VE in the state it is in."""
        ve = self.pick_ve()
        if ve is not None:
            self.hook(self.rng.choice(list(HOOK_ARGS)), ve)

    # -- state

    def snapshot(self):
        policy = self.policy
        if policy is None:
            return
        fields = vars(policy)
        skip = {"host", "logger", "_policy_data", "node_info", "all_ves_data", "_ves",
                "_numa_nodes", "_ves_lock", "controllers"}
        T.note("state policy %s" % ", ".join("%s=%s" % (k, show(v)) for k, v in fields.items()
                                             if k not in skip))
        T.note("state controllers %s" % show(sorted(callable_name(c) for c in set.__iter__(
            fields["controllers"])) if isinstance(fields.get("controllers"), set)
            else fields.get("controllers")))
        if hasattr(type(policy), "AVG_LOADS"):
            self.snapshot_numa(policy, fields)
        if "_ves" in fields:
            self.snapshot_density(fields)
        store = fields.get("_policy_data")
        if isinstance(store, dict):
            for record_class, records in dict.items(store):
                if isinstance(records, dict):
                    T.note("state store %s: %s" % (show(record_class), ", ".join(
                        show(ve) for ve in dict.keys(records))))
        T.flush()

    def snapshot_numa(self, policy, fields):
        T.note("state AVG_LOADS=%s" % show(type(policy).AVG_LOADS))
        table = fields.get("node_info", MISSING)
        if isinstance(table, dict):
            for n, node in dict.items(table):
                node_fields = vars(node) if hasattr(node, "__dict__") else {}
                parts = ["%s=%s" % (name, show(node_fields.get(name, MISSING)))
                         for name in ("n", "capacity", "load_weight", "cpuusage",
                                      "prev_cpu_usage", "low_memory_threshold", "tv_update")]
                ves = node_fields.get("ves")
                names = [show(vars(r).get("ve")) if hasattr(r, "__dict__") else show(r)
                         for r in (list.__iter__(ves) if isinstance(ves, list) else ())]
                T.note("state node %s: %s ves=[%s]" % (show(n), ", ".join(parts),
                                                       ", ".join(names)))
        elif table is not MISSING:
            T.note("state node_info=%s" % show(table))
        all_ves = fields.get("all_ves_data")
        if isinstance(all_ves, list):
            T.note("state all_ves_data=[%s]" % ", ".join(
                show(vars(r).get("ve")) if hasattr(r, "__dict__") else show(r)
                for r in list.__iter__(all_ves)))
        store = fields.get("_policy_data")
        if isinstance(store, dict):
            for records in dict.values(store):
                if not isinstance(records, dict):
                    continue
                for ve, record in dict.items(records):
                    rf = vars(record) if hasattr(record, "__dict__") else {}
                    T.note("state record %s: %s" % (show(ve), ", ".join(
                        "%s=%s" % (name, show(rf.get(name, MISSING)))
                        for name in ("node", "usage", "usage_node", "rss", "prev_cpu_usage",
                                     "tv_update"))))

    def snapshot_density(self, fields):
        ves = fields["_ves"]
        if isinstance(ves, dict):
            T.note("state _ves %s" % ", ".join(
                "%s: %s" % (show(name), show(vars(ref).get("_node_id", MISSING))
                            if hasattr(ref, "__dict__") else show(ref))
                for name, ref in dict.items(ves)))
        else:
            T.note("state _ves=%s" % show(ves))
        for numa in fields.get("_numa_nodes") or ():
            nf = vars(numa) if hasattr(numa, "__dict__") else {}
            T.note("state numa %s" % ", ".join("%s=%s" % (k, show(nf.get(k, MISSING)))
                                               for k in ("_numa_id", "_cpu_list", "_cpu_stats",
                                                         "_cpu_usage_cache")))


def callable_name(func):
    return getattr(func, "__qualname__", None) or show(func)


def overridable(cls, methods_only=False):
    """Names a derived policy may override: methods and properties of the policy classes."""
    names = []
    for klass in cls.__mro__[:-1]:
        for name, value in vars(klass).items():
            if name.startswith("__") or isinstance(value, type) or name in names:
                continue
            if callable(value) or (isinstance(value, property) and not methods_only):
                names.append(name)
    return sorted(names)


def override(cls, name):
    """A method (or property) of `cls` that notes its calls and passes them on."""
    for klass in cls.__mro__[1:]:
        if name in vars(klass):
            inherited = vars(klass)[name]
            break
    if isinstance(inherited, property):
        def getter(self):
            T.note("override %s.%s read" % (cls.__name__, name))
            return getattr(super(cls, self), name)
        return property(getter)

    def method(self, *args, **kwargs):
        T.note("override %s.%s(%s)" % (cls.__name__, name, show_args(args, kwargs)))
        try:
            result = getattr(super(cls, self), name)(*args, **kwargs)
        except BaseException as exc:
            T.note("override %s.%s raised %s" % (cls.__name__, name, show_exc(exc)))
            raise
        T.note("override %s.%s -> %s" % (cls.__name__, name, show(result)))
        return result
    method.__name__, method.__qualname__ = name, "%s.%s" % (cls.__name__, name)
    return method


def figure_property(name, as_float):
    """A property for a host VE attribute: notes each read, and may answer in another type."""
    def get(self):
        value = object.__getattribute__(self, "__dict__").get(name)
        if T.on:
            T.note("read %s.%s (property)" % (label_of(self), name))
        if as_float and type(value) is int:
            return float(value)
        return value

    def set_(self, value):
        object.__getattribute__(self, "__dict__")[name] = value
    return property(get, set_)


def main(argv=None):
    global RUN
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    args = parser.parse_args(argv)
    if os.environ.get("PYTHONHASHSEED") != "0":
        # Sets of names iterate in hash order: a trace is only comparable under one hash seed.
        env = dict(os.environ, PYTHONHASHSEED="0")
        os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    faulthandler.enable()
    warnings.simplefilter("always")
    warnings.showwarning = lambda message, category, *rest: T.note(
        "warning %s: %s" % (category.__name__, plain(str(message))))
    sys.unraisablehook = lambda report: T.note("unraisable %s in %s" % (
        show_exc(report.exc_value) if report.exc_value is not None else report.exc_type,
        plain(str(report.err_msg or ""))))
    record_base_hooks()
    RUN = run = Run(args.seed)
    run.build()
    T.note("scenario seed=%d nodes=%s ves=%d reads=%s probes=%r%s" % (
        args.seed, show(run.nodes), len(run.ves),
        ",".join(k for k, v in sorted(run.mode.items()) if v) or "-", run.probes,
        " sticky" if PFloat.sticky else ""))
    with run.host.patch():
        # The model's sysfs files are daemon code too.
        sysfs_open = builtins.open
        builtins.open = lambda *args, **kwargs: recorded_call(
            "call", "open(%s)" % show_args(args, kwargs), sysfs_open, *args, **kwargs) \
            if T.on else sysfs_open(*args, **kwargs)
        run.make_policy()
        if run.policy is not None:
            run.policy.active_vm = run.host.active_vms()
            for ve in run.ves:
                if ve.running:
                    run.hook("ve_activated", ve)
            T.flush()
            for _ in range(run.rng.randint(20, 80)):
                run.step()
                T.flush()
    T.note("end of trace")
    T.flush()
    host_module.set_host(None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
