"""The runtime's fast paths, each driven through the policies with its guard holding and with it
broken: attribute reads and stores through the per-type binding cache, module global lookups,
the builtins done natively, the walks over exact lists, tuples and dicts, exact dict items,
numbers computed in C, the identity lookup of get_numa_pve, and the native rendering of debug
texts.

The expected answer is never written down by hand where the interpreter can give it: the
statement the policy carries out is written below as plain Python (the `_twin_*` functions) and
run by the interpreter with the policy module's own globals and builtins (`interpreted()`), on
inputs built alike, with the same numbers, dicts and names noting what is done with them. The
build with the fast paths off must agree with it as much as the build with them on.
"""

import builtins
import collections
import contextlib
import functools
import types
import unittest

import quonpolicies.QuonDensity as density_module
import quonpolicies.QuonNumaPolicy as numa_module
from corvad import host as host_module
from corvad.model import GiB, HostModel
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy
from support.density import DensityHost
from support.hostile import run_isolated
from support.numa import (TWO_NODES, CpuTimes, NumaTestCase, make_policy, node_record,
                          reset_avg_loads, set_table, ve_record)

Node = QuonNumaPolicy.Node
VE = QuonNumaPolicy.VE

MISSING = object()  # a name that is to be unbound


# ---- the interpreter's answer

def interpreted(module, function):
    """`function` as though `module` defined it: the interpreter runs its code with the
    module's globals and builtins, so it sees every global as the module's own code does."""
    return types.FunctionType(function.__code__, vars(module), function.__name__,
                              function.__defaults__, function.__closure__)


def outcome(call, *args):
    """What a call gives, comparable across builds: the result's type and repr, or the
    exception's type and text."""
    try:
        result = call(*args)
    except Exception as e:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(e).__name__, str(e))
    return ("returned", type(result).__name__, repr(result))


@contextlib.contextmanager
def bound(namespace, name, value):
    """`namespace.name` bound to `value` (unbound with MISSING) while the block runs."""
    old = getattr(namespace, name, MISSING)
    if value is MISSING:
        if old is not MISSING:
            delattr(namespace, name)
    else:
        setattr(namespace, name, value)
    try:
        yield
    finally:
        if old is MISSING:
            if hasattr(namespace, name):
                delattr(namespace, name)
        else:
            setattr(namespace, name, old)


@contextlib.contextmanager
def all_bound(namespace, bindings):
    with contextlib.ExitStack() as stack:
        for name, value in bindings.items():
            stack.enter_context(bound(namespace, name, value))
        yield


def class_binding(testcase, cls, name, value):
    """Rebind (MISSING: delete) a class attribute until the end of the test."""
    old = cls.__dict__.get(name, MISSING)
    testcase.addCleanup(_restore_class_attribute, cls, name, old)
    if value is MISSING:
        if old is not MISSING:
            delattr(cls, name)
    else:
        setattr(cls, name, value)


def _restore_class_attribute(cls, name, old):
    if old is MISSING:
        if name in cls.__dict__:
            delattr(cls, name)
    else:
        setattr(cls, name, old)


# ---- the statements the policy carries out, as plain Python (run through interpreted())

def _twin_get_cpu_usage(new_cpu_usage, prev_cpu_usage, delta_ms, avrg):
    cpuusage = 0
    if delta_ms > 0:
        for c in new_cpu_usage:
            cpuuser = new_cpu_usage[c].cpuuser
            cpusystem = new_cpu_usage[c].cpusystem
            v_abs = cpuuser + cpusystem
            v_abs = v_abs * (MSEC_PER_SEC // SC_CLK_TCK)  # noqa: F821 - the module's
            v_delta = v_abs - prev_cpu_usage.get(c, v_abs)
            v = 1.0 * v_delta / delta_ms
            prev_cpu_usage[c] = v_abs
            cpuusage = cpuusage + v
    return (cpuusage + AVG_WINDOW * avrg) / (AVG_WINDOW + 1)  # noqa: F821


def _twin_quality_function(self, load_weight):
    res = 0
    for load_type in ("mem", "cpu"):
        diff = load_weight[load_type] - self.AVG_LOADS[load_type]
        v = diff * (self.LOAD_WEIGHTS_PCT[load_type] / 100.0)
        res = res + v * v
    return res


def _twin_node_is_overloaded(self, load_type, node):
    avg = self.AVG_LOADS[load_type]
    v = node.load_weight[load_type]
    if v <= avg:
        return False
    if v * 100 <= self.MIN_MAX_LOADS_PCT[load_type]:
        return False
    return (v - avg) / avg * 100 > self.IMBALANCE_PCT[load_type] - 100


def _twin_move(self, ve, lw_src, lw_dst, src, dst):
    for load_type in ("mem", "cpu"):
        lw_src[load_type] -= ve.usage[load_type] / src.capacity[load_type]
        lw_dst[load_type] += (ve.rss if load_type == "mem" else ve.usage[load_type]) \
            / dst.capacity[load_type]


def _twin_migration_is_fast(self, ve, node):
    total = 0
    for used in ve.usage_node["mem"].values():
        total = total + used
    return total - ve.usage_node["mem"][node] < self.SMALL_MIGRATION_SIZE


def _twin_unpin_pve(self, pve):
    node = self.node_info[pve.node]
    for load_type in ("mem", "cpu"):
        node.load_weight[load_type] -= pve.usage_node[load_type][pve.node] \
            / node.capacity[load_type]
        reduced = node.load_weight[load_type]
        node.load_weight[load_type] = max(reduced, 0)
    node.ves.remove(pve)
    pve.node = None
    self.logger.debug("Unpin VE: %s", pve)


def _twin_should_move_load(self, ve, src, dst):
    lw_src = src.load_weight.copy()
    lw_dst = dst.load_weight.copy()
    before = self.quality_function(lw_src) + self.quality_function(lw_dst)
    self._QuonNumaPolicy__move(ve, lw_src, lw_dst, src, dst)
    after = self.quality_function(lw_src) + self.quality_function(lw_dst)
    gain = round(before - after, self.SHOULD_MOVE_PRECISION)
    if not gain >= math.pow(10, -self.SHOULD_MOVE_PRECISION):  # noqa: F821 - the module's
        return False
    return lw_dst["mem"] < 1


def _twin_balancing_is_safe(self):
    limits = 0
    for ve in self.all_ves_data:
        limits = limits + ve.effective_limit
    return self.host.stats.memtotal * self.SAFE_THRESHOLD > limits


def _twin_host_cpu_load(self):
    cpu_load = 0
    if not self.node_info:
        return -1
    for node in self.node_info.values():
        c = node.load_weight.get("cpu", -1)
        if c < 0:
            return -1
        cpu_load = cpu_load + c
    cpu_load = cpu_load / len(self.host.numa.nodes_ids)
    self.host.log_debug("CPU load %.4f", cpu_load)
    return cpu_load


def _twin_find_busiest_node(self, load_type, nodes):
    return max(nodes, key=lambda n: self.node_info[n].load_weight[load_type])


def _twin_get_suitable_nodes(self, ve):
    res = []
    for n, node in self.node_info.items():
        if not node.capacity["mem"] >= ve.effective_limit:
            continue
        if not node.capacity["cpu"] >= ve.nr_cpus:
            continue
        res.append(n)
    return res


def _twin_validate_ves(self):
    for ve in list(self.all_ves_data):
        if ve.rss < 0:
            self.all_ves_data.remove(ve)
            self.logger.error("Drop %s from balance list", ve)
            continue
        for n in self.node_info:
            if ve.usage_node["mem"][n] < 0:
                self.all_ves_data.remove(ve)
                self.logger.error("Drop %s from balance list", ve)
                break


def _twin_get_numa_pve(self, ve):
    return {pve.ve: pve for pve in self.get_policy_data(QuonNumaPolicy.VE)}.get(ve)


def _twin_ve_init(self, ve):
    self.ve = ve
    self.usage_node = {"cpu": {}, "mem": {}}
    self.tv_update = time.time()  # noqa: F821 - the module's `time`
    self.prev_cpu_usage = {}
    self.usage = {"cpu": None, "mem": None}
    self.node = None


def _twin_density_get_usage(self):
    cpu_usage = self.get_cpu_usage()
    mem_stats = self.get_mem_stats()
    memtotal = mem_stats["memtotal"]
    used = memtotal - mem_stats["memavailable"]
    mem_usage = used / mem_stats["memtotal"]
    load = (cpu_usage + mem_usage) / 2 * 100
    capacity = mem_stats["memtotal"]
    free_memory = mem_stats["memfree"]
    return {"node_id": self.numa_id, "capacity": capacity, "load": load,
            "free_memory": free_memory}


def numa_twin(function):
    return interpreted(numa_module, function)


# ---- values that tell what is done with them

class Tag:
    """A figure that says which binding it was read through: `0 + tag` is the tag itself and
    `x > tag` is the tag's label, so a sum compared against a capacity answers the label."""

    def __init__(self, label):
        self.label = label

    def __radd__(self, other):
        return self

    def __lt__(self, other):
        return self.label

    def __repr__(self):
        return "Tag(%r)" % self.label


ARITHMETIC = ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
              "__truediv__", "__rtruediv__", "__floordiv__", "__rfloordiv__", "__neg__")
COMPARISONS = ("__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__")


class TracedFloat(float):
    """A float that notes each arithmetic and comparison method called on it in `log`, as
    (its repr, method, the other operand's repr); arithmetic results are traced again. It has no
    in-place methods, as floats have none."""

    def __new__(cls, value, log):
        self = super().__new__(cls, value)
        self.log = log
        return self

    def __repr__(self):
        return "Tf(%s)" % float.__repr__(self)

    __hash__ = float.__hash__


class TracedInt(int):
    """An int that notes its arithmetic and comparisons like TracedFloat."""

    def __new__(cls, value, log):
        self = super().__new__(cls, value)
        self.log = log
        return self

    def __repr__(self):
        return "Ti(%s)" % int.__repr__(self)

    __hash__ = int.__hash__


TRACED = {float: TracedFloat, int: TracedInt}


def _traced_method(base, name):
    real = getattr(base, name)

    def method(self, *args):
        self.log.append((repr(self), name) + tuple(repr(a) for a in args))
        result = real(self, *args)
        if name in ARITHMETIC and type(result) in TRACED:
            return TRACED[type(result)](result, self.log)
        return result
    method.__name__ = name
    return method


for _base, _traced in TRACED.items():
    for _name in ARITHMETIC + COMPARISONS:
        setattr(_traced, _name, _traced_method(_base, _name))
del _base, _traced, _name


class HostVE:
    """The few members of a host VE that the records read; equal only to itself."""

    def __init__(self, name, effective_limit=GiB, nr_cpus=1):
        self.name = name
        self.effective_limit = effective_limit
        self.nr_cpus = nr_cpus

    def __repr__(self):
        return "<HostVE %r>" % (self.name,)


# ---- 1. attribute reads and stores on instances of generic-attribute types

class Described:
    """A descriptor with __get__ only: the instance dict comes first."""

    def __init__(self, value):
        self.value = value

    def __get__(self, obj, owner=None):
        return self.value


class SetOnly:
    """A data descriptor without __get__: the instance dict, else the descriptor itself."""

    def __set__(self, obj, value):
        raise AssertionError("not stored to")

    def __radd__(self, other):
        return self

    def __lt__(self, other):
        return "descriptor itself"


class PropertySubclass(property):
    def __get__(self, obj, owner=None):
        return Tag("property subclass")


class AttributeReadTest(NumaTestCase):
    """The binding cache for reads: what the type binds to a name (nothing, a slot member, a
    native property, a function, a plain value, anything else), remembered per type and
    version tag, and where the name stands in the instance dict."""

    def setUp(self):
        super().setUp()
        self.ct = HostVE("ct1", effective_limit=Tag("host VE"))
        self.pve = VE(self.ct)
        self.policy.all_ves_data = [self.pve]
        self.native = self.policy.balancing_is_safe
        self.twin = lambda: numa_twin(_twin_balancing_is_safe)(self.policy)

    def check(self, rounds=3):
        for _ in range(rounds):
            self.assertEqual(outcome(self.native), outcome(self.twin))

    def test_effective_limit_bound_anew_after_warm_reads(self):
        # (class binding, instance value): balancing_is_safe answers the label of what it read.
        cases = [
            ("native property", MISSING, MISSING),
            ("native property, instance value", MISSING, Tag("instance")),
            ("python property", property(lambda self: Tag("python property")), MISSING),
            ("python property, instance value",
             property(lambda self: Tag("python property")), Tag("instance")),
            ("property without getter", property(), MISSING),
            ("property subclass", PropertySubclass(lambda self: None), MISSING),
            ("property of a native getter of another arity",
             property(QuonNumaPolicy.get_best_node), MISSING),
            # An int is a plain value; an instance of a Python class may grow descriptor
            # methods, so it is not one.
            ("plain value", 2 ** 40, MISSING),
            ("plain value, instance value", 2 ** 40, 1),
            ("value of a Python class", Tag("class value"), MISSING),
            ("value of a Python class, instance value", Tag("class value"), Tag("instance")),
            ("non-data descriptor", Described(Tag("described")), MISSING),
            ("non-data descriptor, instance value", Described(Tag("described")),
             Tag("instance")),
            ("data descriptor without __get__", SetOnly(), MISSING),
            ("data descriptor without __get__, instance value", SetOnly(), Tag("instance")),
            ("deleted", None, MISSING),
            ("deleted, instance value", None, Tag("instance")),
        ]
        original = VE.__dict__["effective_limit"]
        for label, binding, instance_value in cases:
            with self.subTest(label):
                self.check()  # warm, with the native property
                self.assertEqual(self.native(), "host VE")
                if binding is None:
                    class_binding(self, VE, "effective_limit", MISSING)
                elif binding is not MISSING:
                    class_binding(self, VE, "effective_limit", binding)
                if instance_value is not MISSING:
                    vars(self.pve)["effective_limit"] = instance_value
                self.check()
                vars(self.pve).pop("effective_limit", None)
                self.check()
                class_binding(self, VE, "effective_limit", original)
                self.check()
                self.assertEqual(self.native(), "host VE")

    def test_class_value_grows_descriptor_methods(self):
        class Growing(Tag):
            pass

        class_binding(self, VE, "effective_limit", Growing("class value"))
        steps = [
            ("warm", lambda: None),
            ("__get__ added to the value's class", lambda: class_binding(
                self, Growing, "__get__", lambda d, obj, owner=None: Tag("grown __get__"))),
            ("an instance value", lambda: vars(self.pve).update(effective_limit=Tag("instance"))),
            ("__set__ added as well", lambda: class_binding(
                self, Growing, "__set__", lambda d, obj, value: None)),
            ("__get__ removed", lambda: class_binding(self, Growing, "__get__", MISSING)),
            ("__set__ removed", lambda: class_binding(self, Growing, "__set__", MISSING)),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                self.check()

    def test_slot_members(self):
        class Slotted:
            __slots__ = ("effective_limit", "nr_cpus", "name")

        class SlottedSub(Slotted):
            __slots__ = ()

        class Foreign:
            __slots__ = ("other",)

        host_ve = Slotted()
        host_ve.effective_limit = Tag("slot")
        self.pve.ve = host_ve
        self.check()
        self.assertEqual(self.native(), "slot")
        host_ve.effective_limit = Tag("slot again")
        self.check()
        del host_ve.effective_limit  # an empty slot
        self.check()
        host_ve.__class__ = SlottedSub
        host_ve.effective_limit = Tag("subclass slot")
        self.check()
        # A member descriptor of one class installed on another does not apply to it.
        class_binding(self, Foreign, "effective_limit", Slotted.__dict__["effective_limit"])
        self.pve.ve = Foreign()
        self.check()
        self.pve.ve = self.ct
        self.check()

    def test_instance_dict_replaced_or_shrunk(self):
        self.check()
        other = VE(HostVE("ct2", effective_limit=Tag("other host VE")))
        steps = [
            ("the attribute deleted from the dict the records share keys with",
             lambda: delattr(self.pve, "ve")),
            ("the attribute back", lambda: setattr(self.pve, "ve", self.ct)),
            ("key order changed", lambda: setattr(
                self.pve, "__dict__", dict(reversed(list(vars(self.pve).items()))))),
            ("a new dict with another host VE", lambda: setattr(
                self.pve, "__dict__", dict(vars(self.pve), ve=other.ve))),
            ("another record's dict shared", lambda: setattr(self.pve, "__dict__",
                                                             vars(other))),
            ("the attribute deleted", lambda: delattr(self.pve, "ve")),
            ("the attribute back", lambda: setattr(self.pve, "ve", self.ct)),
            ("many attributes added", lambda: vars(self.pve).update(
                {"extra%d" % i: i for i in range(40)})),
            ("the attribute moved to the end", lambda: vars(self.pve).update(
                ve=vars(self.pve).pop("ve"))),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                self.check()

    def test_instance_dict_subclass_is_read_as_a_dict(self):
        # The interpreter's attribute read takes the value from the dict itself: an override of
        # __getitem__ in the instance dict's class is never called.
        calls = []

        class Noting(dict):
            def __getitem__(self, key):
                calls.append(key)
                return dict.__getitem__(self, key)

            def get(self, key, default=None):
                calls.append(key)
                return dict.get(self, key, default)

        self.check()
        self.pve.__dict__ = Noting(vars(self.pve))
        self.check()
        self.assertEqual(calls, [])
        self.pve.__dict__ = dict(vars(self.pve))
        self.check()

    def test_record_class_reassigned(self):
        class Overriding(VE):
            effective_limit = property(lambda self: Tag("subclass property"))

        class Plain(VE):
            effective_limit = Tag("subclass value")

        class Intercepting(VE):
            def __getattribute__(self, name):
                if name == "effective_limit":
                    return Tag("__getattribute__")
                return super().__getattribute__(name)

        def gone(self):
            raise AttributeError("gone")

        class Fallback(VE):
            # The property fails with AttributeError, so __getattr__ answers.
            effective_limit = property(gone)

            def __getattr__(self, name):
                return Tag("__getattr__ " + name)

        class Inheriting(VE):
            pass

        for cls in (Overriding, Plain, Intercepting, Inheriting, Fallback, VE, Overriding):
            with self.subTest(cls.__name__):
                self.check()
                self.pve.__class__ = cls
                self.check()
        # The record's class changed, then its base: the record must see the base's change.
        self.pve.__class__ = Inheriting
        self.check()
        class_binding(self, VE, "effective_limit", property(lambda self: Tag("base changed")))
        self.check()
        class_binding(self, Inheriting, "effective_limit", Tag("subclass added"))
        self.check()
        del Inheriting.effective_limit
        self.check()

    def test_binding_added_to_a_base_of_the_record_class(self):
        class Mixin:
            pass

        class Mixed(Mixin, Node):
            pass

        nodes = [node_record(n, {"mem": 1.0, "cpu": 1.0}, {"cpu": w, "mem": 0.0})
                 for n, w in ((0, 0.7), (1, 0.2))]
        set_table(self.policy, *nodes)
        nodes[1].__class__ = Mixed
        native = lambda: self.policy.find_busiest_node("cpu", [0, 1])
        twin = lambda: numa_twin(_twin_find_busiest_node)(self.policy, "cpu", [0, 1])
        steps = [
            ("warm", lambda: None),
            ("property on the mixin", lambda: class_binding(
                self, Mixin, "load_weight", property(lambda self: {"cpu": 0.9}))),
            ("property on Node", lambda: class_binding(
                self, Node, "load_weight", property(lambda self: {"cpu": 0.1}))),
            ("mixin's property deleted", lambda: delattr(Mixin, "load_weight")),
            ("Node's property deleted", lambda: delattr(Node, "load_weight")),
            ("plain value on Node", lambda: class_binding(
                self, Node, "load_weight", {"cpu": 5.0})),
            ("bases reordered", lambda: setattr(Mixed, "__bases__", (Node, Mixin))),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                for _ in range(3):
                    self.assertEqual(outcome(native), outcome(twin))

    def test_plain_class_values_shadowed_on_the_policy(self):
        # The policy's tables are plain class values, read through the object.
        weights = {"mem": 0.6, "cpu": 0.2}
        native = lambda: self.policy.quality_function(weights)
        twin = lambda: numa_twin(_twin_quality_function)(self.policy, weights)
        class_binding(self, QuonNumaPolicy, "AVG_LOADS", {"mem": 0.5, "cpu": 0.5})
        steps = [
            ("class tables", lambda: None),
            ("instance table", lambda: setattr(self.policy, "AVG_LOADS",
                                               {"mem": 0.1, "cpu": 0.9})),
            ("class table replaced under the instance's",
             lambda: class_binding(self, QuonNumaPolicy, "AVG_LOADS", {"mem": 0.0, "cpu": 0.0})),
            ("instance table deleted", lambda: delattr(self.policy, "AVG_LOADS")),
            ("weights table as a property", lambda: class_binding(
                self, QuonNumaPolicy, "LOAD_WEIGHTS_PCT",
                property(lambda self: {"mem": 10, "cpu": 20}))),
            ("weights table deleted", lambda: class_binding(
                self, QuonNumaPolicy, "LOAD_WEIGHTS_PCT", MISSING)),
            ("weights table on the instance", lambda: setattr(
                self.policy, "LOAD_WEIGHTS_PCT", {"mem": 100, "cpu": 100})),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                for _ in range(3):
                    self.assertEqual(outcome(native), outcome(twin))


class MethodReadTest(NumaTestCase):
    """Method reads: a function the type binds, not hidden by the instance, called with the
    object first (our native functions straight into their bodies); anything else read and
    called as the interpreter reads and calls it."""

    def setUp(self):
        super().setUp()
        self.ct = self.host.add_ve("ct1", mem={0: GiB}, cpu={0: 1.0})
        self.pve = self.register(self.ct)
        self.calls = []

    def direct(self):
        """The interpreter's own call of the method that VE.update calls."""
        return self.pve.update_cpuusage()

    def compare(self, rounds=3):
        for _ in range(rounds):
            del self.calls[:]
            native = outcome(self.pve.update)
            native_calls = list(self.calls)
            del self.calls[:]
            direct = outcome(self.direct)
            self.assertEqual(native_calls, self.calls)
            if native[0] == "raised" or direct[0] == "raised":
                self.assertEqual(native, direct)

    def bindings(self):
        calls = self.calls

        def function(self):
            calls.append(("function", self))

        class Callable:
            def __call__(self, *args):
                calls.append(("callable", args))

        return [
            ("python function", function),
            ("staticmethod", staticmethod(lambda: calls.append(("static",)))),
            ("classmethod", classmethod(lambda cls: calls.append(("class", cls)))),
            ("callable object", Callable()),
            ("partial", functools.partial(calls.append, ("partial",))),
            ("property giving a callable",
             property(lambda self: lambda: calls.append(("property", self)))),
            ("method descriptor of another type", dict.copy),
            ("native function of another arity", QuonNumaPolicy.move_load),
            ("deleted", MISSING),
        ]

    def test_class_binding_replaced_after_warm_calls(self):
        original = VE.__dict__["update_cpuusage"]
        for label, binding in self.bindings():
            with self.subTest(label):
                self.compare()  # warm, with the native method
                class_binding(self, VE, "update_cpuusage", binding)
                self.compare()
                class_binding(self, VE, "update_cpuusage", original)
                self.compare()

    def test_instance_attribute_shadows_the_method(self):
        for label, binding in self.bindings():
            if label in ("deleted", "classmethod", "property giving a callable"):
                continue
            with self.subTest(label):
                self.compare()
                # On the instance nothing is bound: a function is called without the record.
                vars(self.pve)["update_cpuusage"] = (
                    (lambda: self.calls.append(("instance function",)))
                    if label == "python function" else binding)
                self.compare()
                del self.pve.update_cpuusage
                self.compare()

    def test_instance_dict_replaced_under_a_warm_method(self):
        self.compare()
        steps = [
            ("new dict, same items", lambda: setattr(self.pve, "__dict__",
                                                     dict(vars(self.pve)))),
            ("new dict shadowing", lambda: setattr(self.pve, "__dict__", dict(
                vars(self.pve), update_cpuusage=lambda: self.calls.append(("shadow",))))),
            ("shadow removed", lambda: vars(self.pve).pop("update_cpuusage")),
            ("shadow added to the same dict", lambda: vars(self.pve).update(
                update_cpuusage=lambda: self.calls.append(("added",)))),
            ("dict subclass", lambda: setattr(self.pve, "__dict__", type(
                "Sub", (dict,), {})(vars(self.pve)))),
            ("shadow removed from the subclass", lambda: vars(self.pve).pop("update_cpuusage")),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                self.compare()

    def test_record_class_reassigned(self):
        calls = self.calls

        class Overriding(VE):
            def update_cpuusage(self):
                calls.append(("override", self))

        class Intercepting(VE):
            def __getattribute__(self, name):
                if name == "update_cpuusage":
                    return lambda: calls.append(("intercepted",))
                return super().__getattribute__(name)

        class Slotless(VE):
            __slots__ = ()

        for cls in (Overriding, VE, Intercepting, Slotless, Overriding, VE):
            with self.subTest(cls.__name__):
                self.pve.__class__ = cls
                self.compare()


class AttributeStoreTest(NumaTestCase):
    """Stores: into the instance dict where the type binds no data descriptor to the name,
    else as the interpreter stores."""

    def construct(self, cls, log):
        """A record of `cls` made by the native VE.__init__ and one by the twin of it: the
        notes each leaves in `log`, and the records' instance dicts without the clock."""
        host_ve = HostVE("ct1")
        del log[:]
        try:
            native = ("returned", self.state(cls(host_ve)))
        except Exception as e:  # noqa: BLE001
            native = ("raised", type(e).__name__, str(e))
        native_log = list(log)
        del log[:]
        record = cls.__new__(cls)
        twin = outcome(numa_twin(_twin_ve_init), record, host_ve)
        if twin[0] == "returned":
            twin = ("returned", self.state(record))
        self.assertEqual(native_log, log)
        self.assertEqual(native, twin)

    @staticmethod
    def state(record):
        """What a record holds, the clock reading aside: its instance dict and its `node`."""
        held = {k: repr(v) for k, v in vars(record).items() if k != "tv_update"}
        return held, outcome(getattr, record, "node")

    def test_stores_through_what_the_class_binds(self):
        log = []

        class WithSetter(VE):
            node = property(lambda self: vars(self).get("_node"),
                            lambda self, value: log.append(("set node", value)))

        class WithSetattr(VE):
            def __setattr__(self, name, value):
                log.append(("setattr", name))
                super().__setattr__(name, value)

        class DataDescriptor:
            def __get__(self, obj, owner=None):
                return self

            def __set__(self, obj, value):
                log.append(("descriptor set", sorted(value)))

        class WithDescriptor(VE):
            usage = DataDescriptor()

        class WithNonData(VE):
            node = Described("class default")

        class WithSlot(VE):
            __slots__ = ("node",)

        class ReadOnly(VE):
            node = property(lambda self: None)

        class WithDictSubclass(VE):
            def __new__(cls, *args):
                self = super().__new__(cls)
                self.__dict__ = Noting()
                return self

        class Noting(dict):
            def __setitem__(self, key, value):
                log.append(("dict setitem", key))
                dict.__setitem__(self, key, value)

        for cls in (VE, WithSetter, WithSetattr, WithDescriptor, WithNonData, WithSlot,
                    ReadOnly, WithDictSubclass, VE, WithSetter):
            with self.subTest(cls.__name__):
                for _ in range(2):
                    self.construct(cls, log)

    def test_binding_changed_after_warm_stores(self):
        log = []

        class NonData:
            def __get__(self, obj, owner=None):
                return "descriptor"

        class Record(VE):
            pass

        steps = [
            ("warm", lambda: None),
            ("property with setter on the class", lambda: class_binding(
                self, Record, "node", property(lambda self: None,
                                               lambda self, v: log.append(("setter", v))))),
            ("property removed", lambda: class_binding(self, Record, "node", MISSING)),
            ("non-data descriptor", lambda: class_binding(self, Record, "node", NonData())),
            # The descriptor's own class changes; the record's class does not.
            ("descriptor's class gains __set__", lambda: class_binding(
                self, NonData, "__set__", lambda d, obj, v: log.append(("__set__", v)))),
            ("descriptor's class loses __set__", lambda: class_binding(
                self, NonData, "__set__", MISSING)),
            ("setter on the base", lambda: class_binding(
                self, VE, "node", property(lambda self: None,
                                           lambda self, v: log.append(("base setter", v))))),
            ("base setter removed", lambda: class_binding(self, VE, "node", MISSING)),
        ]
        for label, step in steps:
            with self.subTest(label):
                step()
                for _ in range(2):
                    self.construct(Record, log)


# ---- 1 (continued). a name's cache handed to another type while an instance dict is searched

class CollidingKey(str):
    """A key of an instance dict that hashes like the name it spells and is equal to nothing:
    every lookup of the name in that dict compares against it, which runs `on_compare`."""

    def __new__(cls, text, on_compare):
        self = super().__new__(cls, text)
        self.on_compare = on_compare
        return self

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.on_compare()
        return False


# Where the read happens: the attribute read, its name, the call that makes it, and what
# the interpreter gives for each binding kind of the name.
REENTERED_SITES = {
    "attribute": ("SAFE_THRESHOLD", "balancing_is_safe",
                  {"plain": 1.25, "function": lambda self: 1.25},
                  {"plain": ["returned", "bool", "True"],
                   "function": ["raised", "TypeError",
                                "unsupported operand type(s) for *: 'int' and 'method'"]}),
    "method": ("balancing_is_safe", "get_numa_migrations",
               # int() is 0, so balancing is not safe; int(policy) fails.
               {"plain": functools.partial(int), "function": lambda self: False},
               {"plain": ["returned", "dict", "{}"], "function": ["returned", "dict", "{}"]}),
}


def _reentered_binding_scenario(site, kind_read, kind_nested):
    """A call that reads a name (REENTERED_SITES) on a policy whose class binds it as
    `kind_read` (a plain value or a function), its instance dict holding a key that spells the
    name; comparing against that key makes the same call on a policy whose class binds the name
    as `kind_nested`. Returns the outcome of the outer call."""
    name, call, kinds, _ = REENTERED_SITES[site]
    reset_avg_loads()
    HostModel(TWO_NODES)
    Outer = type("Outer", (QuonNumaPolicy,), {name: kinds[kind_read]})
    Nested = type("Nested", (QuonNumaPolicy,), {name: kinds[kind_nested]})
    nested = make_policy(Nested)
    nested.all_ves_data = []
    policy = make_policy(Outer)
    policy.all_ves_data = []

    def nested_call():
        try:
            getattr(nested, call)()
        except TypeError:
            pass

    vars(policy)[CollidingKey(name, nested_call)] = None
    return list(outcome(getattr(policy, call)))


class ReenteredBindingTest(unittest.TestCase):
    """Code run while an attribute or method read searches the instance dict (a key's __eq__)
    may make the name's cache describe another type: the read must still use the binding of its
    own object's type. The interpreter's answer is that of a read without the nested call."""

    def test_binding_kinds_swapped_during_the_dict_search(self):
        for site, (_, _, _, expected) in REENTERED_SITES.items():
            for kind_read, kind_nested in (("plain", "function"), ("function", "plain"),
                                           ("plain", "plain"), ("function", "function")):
                with self.subTest(site=site, read=kind_read, nested=kind_nested):
                    # May take the interpreter down: it runs in a child interpreter.
                    result = run_isolated(_reentered_binding_scenario, site, kind_read,
                                          kind_nested)
                    self.assertEqual(result.kind, "clean", result.describe())
                    self.assertEqual(result.value, expected[kind_read])


# ---- 2. module global lookups, cached by the dicts' version tags

def captured(call, *args):
    """call(*args) kept as (True, result) or (False, exception), to be shown with shown()
    once any builtin patched for the call is back."""
    try:
        return True, call(*args)
    except Exception as e:  # noqa: BLE001
        return False, e


def shown(result):
    ok, value = result
    return outcome(lambda: value) if ok else ("raised", type(value).__name__, str(value))


class GlobalLookupTest(NumaTestCase):
    """Each global name is looked up at its use, in the module, then in the builtins: rebound,
    restored or deleted (then the builtins answer), the next use sees it."""

    CPU_INPUTS = [
        # (new counters, previous counters, delta_ms, previous average)
        (lambda: {0: CpuTimes(100, 20), 1: CpuTimes(50, 5)}, {0: 1000}, 1000, 0.5),
        (lambda: {0: CpuTimes(3, 4)}, {}, 0, 2),
    ]

    def compare_cpu_usage(self):
        for new, prev, delta_ms, avrg in self.CPU_INPUTS:
            native_prev, twin_prev = dict(prev), dict(prev)
            native = captured(numa_module.get_cpu_usage, new(), native_prev, delta_ms, avrg)
            twin = captured(numa_twin(_twin_get_cpu_usage), new(), twin_prev, delta_ms, avrg)
            yield shown(native), shown(twin), native_prev, twin_prev

    def test_constants(self):
        steps = [
            ("as defined", {}, {}),
            ("AVG_WINDOW rebound", {"AVG_WINDOW": 1}, {}),
            ("AVG_WINDOW a float", {"AVG_WINDOW": 2.5}, {}),
            ("as defined again", {}, {}),
            ("AVG_WINDOW deleted", {"AVG_WINDOW": MISSING}, {}),
            ("AVG_WINDOW only in the builtins", {"AVG_WINDOW": MISSING}, {"AVG_WINDOW": 3}),
            ("the builtin rebound", {"AVG_WINDOW": MISSING}, {"AVG_WINDOW": 7}),
            ("the module's before the builtin", {}, {"AVG_WINDOW": 7}),
            ("AVG_WINDOW of -1: a zero divisor", {"AVG_WINDOW": -1}, {}),
            ("AVG_WINDOW of -1.0", {"AVG_WINDOW": -1.0}, {}),
            ("MSEC_PER_SEC rebound", {"MSEC_PER_SEC": 2000}, {}),
            ("MSEC_PER_SEC deleted", {"MSEC_PER_SEC": MISSING}, {}),
            ("MSEC_PER_SEC only in the builtins", {"MSEC_PER_SEC": MISSING},
             {"MSEC_PER_SEC": 10}),
            ("SC_CLK_TCK of 0", {"SC_CLK_TCK": 0}, {}),
            ("SC_CLK_TCK of 0.0", {"SC_CLK_TCK": 0.0}, {}),
            ("SC_CLK_TCK of 3", {"SC_CLK_TCK": 3}, {}),
            ("as defined at last", {}, {}),
        ]
        for label, module_bindings, builtin_bindings in steps:
            with self.subTest(label):
                for _ in range(2):
                    with all_bound(numa_module, module_bindings), \
                            all_bound(builtins, builtin_bindings):
                        results = list(self.compare_cpu_usage())
                    for native, twin, native_prev, twin_prev in results:
                        self.assertEqual(native, twin)
                        self.assertEqual(native_prev, twin_prev)

    def test_sum_of_the_ve_figures(self):
        ct = self.host.add_ve("ct1", mem={0: GiB, 1: 2 * GiB}, cpu={0: 0.5})
        pve = self.register(ct)
        module_sum = lambda values: ("module sum", list(values))
        patched_sum = lambda values: ("patched builtin", list(values))
        steps = [
            ("the builtin", {}, {}),
            ("a module global", {"sum": module_sum}, {}),
            ("the module global deleted", {"sum": MISSING}, {}),
            ("the builtin patched", {}, {"sum": patched_sum}),
            ("the module global before the patched builtin", {"sum": module_sum},
             {"sum": patched_sum}),
            ("the builtin bound in the module", {"sum": builtins.sum}, {}),
            ("the builtin again", {}, {}),
        ]
        for label, module_bindings, builtin_bindings in steps:
            with self.subTest(label):
                for _ in range(2):
                    self.host.advance(10)
                    with all_bound(numa_module, module_bindings), \
                            all_bound(builtins, builtin_bindings):
                        result = captured(pve.update)
                        summed = vars(numa_module).get("sum", builtins.sum)
                        expected = {load: summed(per_node.values())
                                    for load, per_node in pve.usage_node.items()}
                    self.assertEqual(shown(result), ("returned", "NoneType", "None"))
                    self.assertEqual(pve.usage, expected)

    def test_round_and_math_of_the_move_gain(self):
        src = node_record(0, {"mem": 8.0, "cpu": 4.0}, {"mem": 0.9, "cpu": 0.8})
        dst = node_record(1, {"mem": 8.0, "cpu": 4.0}, {"mem": 0.1, "cpu": 0.2})
        pve = ve_record(HostVE("ct1"), node=0, usage={"mem": 2.0, "cpu": 1.0}, rss=2.0)
        self.policy.AVG_LOADS = {"mem": 0.5, "cpu": 0.5}
        calls = []

        def noting(answer):
            def round_(*args):
                calls.append(args)
                return answer
            return round_

        steps = [
            ("the builtin", {}, {}),
            ("a module global", {"round": noting(0)}, {}),
            ("another module global", {"round": noting(1.0)}, {}),
            ("deleted", {"round": MISSING}, {}),
            ("the builtin patched", {}, {"round": noting(0.5)}),
            ("math rebound", {"math": types.SimpleNamespace(pow=lambda a, b: 1000.0)}, {}),
            ("math deleted", {"math": MISSING}, {}),
            ("the builtin again", {}, {}),
        ]
        for label, module_bindings, builtin_bindings in steps:
            with self.subTest(label):
                for _ in range(2):
                    with all_bound(numa_module, module_bindings), \
                            all_bound(builtins, builtin_bindings):
                        del calls[:]
                        native = captured(self.policy.should_move_load, pve, src, dst)
                        native_calls = list(calls)
                        del calls[:]
                        twin = captured(numa_twin(_twin_should_move_load), self.policy, pve,
                                        src, dst)
                    self.assertEqual(shown(native), shown(twin))
                    self.assertEqual(native_calls, calls)

    def test_functions_of_the_module(self):
        node = node_record(0)
        calls = []

        def noting(*args):
            calls.append(args)
            return 2.0

        steps = [
            ("as defined", {}),
            ("rebound", {"get_cpu_usage": noting}),
            ("restored", {}),
            ("deleted", {"get_cpu_usage": MISSING}),
            ("only in the builtins", {"get_cpu_usage": MISSING}, {"get_cpu_usage": noting}),
            ("restored again", {}),
        ]
        for label, module_bindings, *builtin_bindings in steps:
            builtin_bindings = builtin_bindings[0] if builtin_bindings else {}
            with self.subTest(label):
                for _ in range(2):
                    self.host.advance(10)
                    del calls[:]
                    before = (node.cpustats, node.prev_cpu_usage, node.cpuusage)
                    with all_bound(numa_module, module_bindings), \
                            all_bound(builtins, builtin_bindings):
                        result = outcome(node.update)
                    function = module_bindings.get("get_cpu_usage", numa_module.get_cpu_usage)
                    if function is MISSING:
                        function = builtin_bindings.get("get_cpu_usage", MISSING)
                    if function is MISSING:
                        self.assertEqual(result, ("raised", "NameError",
                                                  "name 'get_cpu_usage' is not defined"))
                        continue
                    self.assertEqual(result, ("returned", "NoneType", "None"))
                    if function is noting:
                        self.assertEqual(len(calls), 1)
                        cpustats, prev, delta_ms, previous = calls[0]
                        self.assertEqual((cpustats, prev, previous), before)
                        self.assertIs(cpustats, before[0])
                        self.assertEqual(delta_ms, 10000.0)
                        self.assertEqual(node.load_weight["cpu"], 2.0 / 4)
                    else:
                        self.assertEqual(calls, [])
                        self.assertIs(type(node.cpuusage), float)


# ---- 3. builtins done natively while the name still means the interpreter's own

class NativeBuiltinsTest(NumaTestCase):
    """len, max, min, str, list, int and float are done natively only while the global name
    means the interpreter's builtin; bound to anything else (in the module or by patching the
    builtins), that is called."""

    def run_steps(self, steps, native, twin, compare_extra=None):
        for label, module_bindings, builtin_bindings in steps:
            with self.subTest(label):
                for _ in range(2):
                    with all_bound(numa_module, module_bindings), \
                            all_bound(builtins, builtin_bindings):
                        native_result = captured(native)
                        twin_result = captured(twin)
                    self.assertEqual(shown(native_result), shown(twin_result))
                    if compare_extra is not None:
                        compare_extra()

    def test_len(self):
        set_table(self.policy, node_record(0, load_weight={"cpu": 0.5, "mem": 0.1}),
                  node_record(1, load_weight={"cpu": 0.25, "mem": 0.1}))
        steps = [
            ("the builtin", {}, {}),
            ("a module global", {"len": lambda x: 4}, {}),
            ("the builtin bound in the module", {"len": builtins.len}, {}),
            ("the builtin patched", {}, {"len": lambda x: 3}),
            ("another builtin function patched in", {}, {"len": builtins.abs}),
            ("a module global that raises", {"len": lambda x: 1 // 0}, {}),
            ("deleted everywhere", {"len": MISSING}, {"len": MISSING}),
            ("the builtin again", {}, {}),
        ]
        self.run_steps(steps, lambda: self.policy.host_cpu_load,
                       lambda: numa_twin(_twin_host_cpu_load)(self.policy))

    def test_max_of_two_objects(self):
        # The node's low-memory threshold: max(zone watermark, 128 MiB).
        def threshold():
            return Node(0).low_memory_threshold

        twin = interpreted(numa_module, lambda: max(self.host.numa.zoneinfo["high"], 134217728))
        steps = [
            ("the builtin", {}, {}),
            ("min bound in the module", {"max": builtins.min}, {}),
            ("the builtin bound in the module", {"max": builtins.max}, {}),
            ("builtins.max patched with min", {}, {"max": builtins.min}),
            ("a module global", {"max": lambda a, b: ("chosen", a, b)}, {}),
            ("deleted everywhere", {"max": MISSING}, {"max": MISSING}),
            ("the builtin again", {}, {}),
        ]
        for high in (16 * 2 ** 20, 2 ** 64, 134217728.0, float("nan"), None):
            with self.subTest(high=high):
                self.host.numa.zoneinfo["high"] = high
                self.run_steps(steps, threshold, twin)

    def test_max_of_numbers(self):
        # unpin_pve clamps each weight at 0 with max(weight, 0).
        def make():
            node = node_record(0, {"mem": 8.0, "cpu": 4.0}, {"mem": 0.5, "cpu": 0.1})
            pve = ve_record(HostVE("ct1"), node=0,
                            usage_node={"mem": {0: 2.0}, "cpu": {0: 1.0}})
            node.ves = [pve]
            self.policy.node_info = {0: node}
            return node, pve

        def native():
            node, pve = make()
            self.policy.unpin_pve(pve)
            return node.load_weight

        def twin():
            node, pve = make()
            numa_twin(_twin_unpin_pve)(self.policy, pve)
            return node.load_weight

        steps = [
            ("the builtin", {}, {}),
            ("min bound in the module", {"max": builtins.min}, {}),
            ("builtins.max patched with min", {}, {"max": builtins.min}),
            ("a module global", {"max": lambda a, b: (a, b)}, {}),
            ("the builtin bound in the module", {"max": builtins.max}, {}),
            ("deleted everywhere", {"max": MISSING}, {"max": MISSING}),
            ("the builtin again", {}, {}),
        ]
        self.run_steps(steps, native, twin)

    def test_str(self):
        node = node_record(0)
        for n in (7, "n7", 2.5, None, (1, "x")):
            node.n = n
            steps = [
                ("the builtin", {}, {}),
                ("a module global", {"str": lambda x: "<%r>" % (x,)}, {}),
                ("the builtin bound in the module", {"str": builtins.str}, {}),
                ("repr bound in the module", {"str": builtins.repr}, {}),
                ("the builtin patched", {}, {"str": lambda x: "patched"}),
                ("deleted everywhere", {"str": MISSING}, {"str": MISSING}),
                ("the builtin again", {}, {}),
            ]
            with self.subTest(n=n):
                self.run_steps(steps, lambda: Node.__str__(node),
                               interpreted(numa_module, lambda: str(node.n)))

    def test_list(self):
        # Balancing that is not safe places every VE on the whole node list, list(keys).
        set_table(self.policy, node_record(0), node_record(1))
        ct = HostVE("ct1", effective_limit=2 ** 80)
        self.policy.all_ves_data = [VE(ct)]

        def twin(self):
            self.numa_timeout = 60
            self.nr_ve_moved = 0
            if not self.balancing_is_safe():
                full_nodes_set = list(self.node_info.keys())
                return {pve.ve: full_nodes_set for pve in self.all_ves_data}

        steps = [
            ("the builtin", {}, {}),
            ("tuple bound in the module", {"list": tuple}, {}),
            ("sorted bound in the module", {"list": lambda keys: sorted(keys, reverse=True)},
             {}),
            ("the builtin patched", {}, {"list": lambda x: "patched"}),
            ("the builtin bound in the module", {"list": builtins.list}, {}),
            ("the builtin again", {}, {}),
        ]
        self.run_steps(steps, self.policy.get_numa_migrations,
                       lambda: numa_twin(twin)(self.policy))

    def test_int(self):
        nodes = set_table(self.policy, node_record(0), node_record(1))
        nodes[1].low_memory_threshold = 2 ** 70  # node 1 is short of memory

        def twin(self, node):
            record = self.node_info[int(node)]
            under_pressure = record.memstats.memfree < record.low_memory_threshold
            if under_pressure:
                self.logger.debug("Node %d under memory pressure", record)
            return under_pressure

        steps = [
            ("the builtin", {}, {}),
            ("a module global", {"int": lambda x: 1}, {}),
            ("bool bound in the module", {"int": bool}, {}),
            ("the builtin patched", {}, {"int": lambda x: 1}),
            ("the builtin bound in the module", {"int": builtins.int}, {}),
            ("deleted everywhere", {"int": MISSING}, {"int": MISSING}),
            ("the builtin again", {}, {}),
        ]
        for node in (nodes[0], 0, 1.0, "1"):
            with self.subTest(node=node):
                self.log.clear()
                self.run_steps(steps, lambda: self.policy.node_under_pressure(node),
                               lambda: numa_twin(twin)(self.policy, node))


def _twin_density_cpu_usage(self):
    current_cpu_stats = self._get_cpu_stats()
    cpu_delta = current_cpu_stats.total - self._cpu_stats.total
    if cpu_delta != 0:
        cpu_idle_delta = current_cpu_stats.idle - self._cpu_stats.idle
        self._cpu_stats = current_cpu_stats
        self._cpu_usage_cache = float(cpu_delta - cpu_idle_delta) / cpu_delta
    if self._cpu_usage_cache:
        return float(self._cpu_usage_cache)
    return 0.0


class DensityTestCase(unittest.TestCase):
    def setUp(self):
        self.addCleanup(host_module.set_host, None)
        self.host = DensityHost({0: "0-1", 1: "2-3"})
        self.policy = self.host.policy()
        self.node = self.policy._numa_nodes[0]


class DensityBuiltinsTest(DensityTestCase):
    def test_float(self):
        self.host.add_cpu_time(0, busy=30, idle=10)
        node = self.node
        start = (node._cpu_stats, node._cpu_usage_cache)

        def run(call):
            node._cpu_stats, node._cpu_usage_cache = start
            result = captured(call)
            return result, (node._cpu_stats, node._cpu_usage_cache)

        steps = [
            ("the builtin", {}, {}),
            ("a module global", {"float": lambda x: 0.25}, {}),
            ("int bound in the module", {"float": int}, {}),
            ("the builtin patched", {}, {"float": lambda x: "patched"}),
            ("the builtin bound in the module", {"float": builtins.float}, {}),
            ("deleted everywhere", {"float": MISSING}, {"float": MISSING}),
            ("the builtin again", {}, {}),
        ]
        twin = interpreted(density_module, _twin_density_cpu_usage)
        for label, module_bindings, builtin_bindings in steps:
            with self.subTest(label):
                for _ in range(2):
                    with all_bound(density_module, module_bindings), \
                            all_bound(builtins, builtin_bindings):
                        native, native_state = run(node.get_cpu_usage)
                        twin_result, twin_state = run(lambda: twin(node))
                    self.assertEqual(shown(native), shown(twin_result))
                    self.assertEqual(repr(native_state), repr(twin_state))


# ---- 4. walks over exact lists, tuples and dicts

class Trigger:
    """Runs `action` at the `at`-th call (counting from 1), once."""

    def __init__(self, action=None, at=1):
        self.action, self.at, self.calls = action, at, 0

    def __call__(self):
        self.calls += 1
        if self.calls == self.at and self.action is not None:
            self.action()


class WalkTest(NumaTestCase):
    """Exact lists and tuples are walked by index with the list's length read at each step,
    exact dicts as their iterators walk them; anything else through iter(). What the walked
    objects do meanwhile is seen as the interpreter's loop sees it."""

    def test_records_list_changed_during_the_walk(self):
        log = []

        class Limited(VE):
            @property
            def effective_limit(self):
                log.append(self.label)
                self.on_read()
                return 10

        def record(label, on_read=None):
            pve = Limited(HostVE(label))
            pve.label, pve.on_read = label, on_read or (lambda: None)
            return pve

        def walked():
            return self.policy.all_ves_data

        actions = [
            ("nothing", lambda: None),
            ("one appended", lambda: walked().append(record("appended"))),
            ("the current one removed", lambda: walked().remove(walked()[0])),
            ("a later one removed", lambda: walked().pop()),
            ("cleared", lambda: walked().clear()),
            ("one inserted in front", lambda: walked().insert(0, record("front"))),
            ("several appended", lambda: walked().extend(record("x%d" % i) for i in range(3))),
            ("the list replaced", lambda: setattr(self.policy, "all_ves_data",
                                                  [record("replacement")])),
        ]
        for label, action in actions:
            with self.subTest(label):
                results = []
                for run in (self.policy.balancing_is_safe,
                            lambda: numa_twin(_twin_balancing_is_safe)(self.policy)):
                    del log[:]
                    self.policy.all_ves_data = [record("a", Trigger(action)), record("b"),
                                                record("c")]
                    results.append((outcome(run), list(log)))
                self.assertEqual(results[0], results[1])

    def test_records_containers(self):
        a, b = HostVE("a"), HostVE("b")
        records = [VE(a), VE(b), VE(a)]

        class Backwards(list):
            def __iter__(self):
                return reversed(self)

        class KeysBackwards(dict):
            def __iter__(self):
                return reversed(list(dict.__iter__(self)))

        containers = [
            ("list", lambda: list(records)),
            ("tuple", lambda: tuple(records)),
            ("list subclass", lambda: Backwards(records)),
            ("dict of records", lambda: dict.fromkeys(records)),
            ("dict subclass", lambda: KeysBackwards.fromkeys(records)),
            ("generator", lambda: (r for r in records)),
            ("reversed", lambda: reversed(records)),
            ("empty tuple", lambda: ()),
        ]
        for label, make in containers:
            with self.subTest(label):
                self.policy.get_policy_data = lambda cls: make()
                for ve in (a, b):
                    for _ in range(2):
                        self.assertEqual(
                            outcome(self.policy.get_numa_pve, ve),
                            outcome(numa_twin(_twin_get_numa_pve), self.policy, ve))

    def test_node_list_containers(self):
        set_table(self.policy, *[node_record(n, load_weight={"cpu": w, "mem": 0.0})
                                 for n, w in ((0, 0.5), (1, 0.75))])
        nodes = self.policy.node_info

        class Backwards(list):
            def __iter__(self):
                return reversed(self)

        class Growing(dict):
            """A weights table whose reads append node 0 once more to the walked list."""

            def __getitem__(self, key):
                if len(walked) < 4:
                    walked.append(0)
                return dict.__getitem__(self, key)

        walked = []
        containers = [
            ("list", lambda: [0, 1]),
            ("tuple", lambda: (1, 0)),
            ("list subclass", lambda: Backwards([0, 1])),
            ("range", lambda: range(2)),
            ("generator", lambda: (n for n in (1, 0))),
            ("dict", lambda: {1: None, 0: None}),
            ("empty list", lambda: []),
            ("empty tuple", lambda: ()),
        ]
        for label, make in containers:
            with self.subTest(label):
                for _ in range(2):
                    self.assertEqual(
                        outcome(self.policy.find_busiest_node, "cpu", make()),
                        outcome(numa_twin(_twin_find_busiest_node), self.policy, "cpu", make()))
        # The list grows while it is walked: the new items are walked too.
        for node in nodes.values():
            node.load_weight = Growing(node.load_weight)
        results = []
        for run in (lambda: self.policy.find_busiest_node("cpu", walked),
                    lambda: numa_twin(_twin_find_busiest_node)(self.policy, "cpu", walked)):
            walked[:] = [1, 0]
            results.append((outcome(run), list(walked)))
        self.assertEqual(results[0], results[1])

    def table(self):
        return {n: node_record(n, {"mem": 8.0, "cpu": 4.0}) for n in (0, 1)}

    TABLE_CHANGES = [
        # (label, change of the dict being walked (or None for the policy's table), at step)
        ("nothing", lambda d, policy: None),
        ("a key added", lambda d, policy: d.__setitem__(2, d[0])),
        ("a walked key removed, another added", lambda d, policy: (d.pop(0), d.__setitem__(2, d[1]))),
        ("a key ahead removed, another added", lambda d, policy: (d.pop(1), d.__setitem__(2, d[0]))),
        ("a key ahead removed", lambda d, policy: d.pop(1)),
        ("a value replaced", lambda d, policy: d.__setitem__(1, d[0])),
        ("cleared and refilled", lambda d, policy: (lambda items: (d.clear(), d.update(
            reversed(items))))(list(d.items()))),
        ("the table replaced", lambda d, policy: setattr(policy, "node_info", {5: d[0]})),
    ]

    def test_node_table_changed_during_an_items_walk(self):
        policy = self.policy

        class Probe:
            nr_cpus = 1

            def __init__(self, trigger):
                self.trigger = trigger

            @property
            def effective_limit(self):
                self.trigger()
                return 1.0

        for label, change in self.TABLE_CHANGES:
            with self.subTest(label):
                results = []
                for run in (policy.get_suitable_nodes,
                            lambda probe: numa_twin(_twin_get_suitable_nodes)(policy, probe)):
                    policy.node_info = self.table()
                    probe = Probe(Trigger(lambda: change(policy.node_info, policy)))
                    results.append((outcome(run, probe), sorted(policy.node_info)))
                self.assertEqual(results[0], results[1])

    def test_node_table_changed_during_a_keys_walk(self):
        policy = self.policy

        class Figure(float):
            def __lt__(self, other):
                self.trigger()
                return float.__lt__(self, other)

        for label, change in self.TABLE_CHANGES:
            with self.subTest(label):
                results = []
                for run in (policy.validate_ves, lambda: numa_twin(_twin_validate_ves)(policy)):
                    self.log.clear()
                    policy.node_info = self.table()
                    figure = Figure(1.0)
                    figure.trigger = Trigger(lambda: change(policy.node_info, policy))
                    pve = ve_record(HostVE("ct1"), usage_node={"mem": {n: figure for n in range(6)}},
                                    rss=0)
                    policy.all_ves_data = [pve]
                    results.append((outcome(run), sorted(policy.node_info),
                                    len(policy.all_ves_data), self.log.texts()))
                self.assertEqual(results[0], results[1])

    def test_figures_changed_during_a_values_walk(self):
        policy = self.policy

        class Figure(float):
            def __radd__(self, other):
                self.trigger()
                return float.__radd__(self, other)

        changes = [
            ("nothing", lambda d: None),
            ("a node added", lambda d: d.__setitem__(9, 1.0)),
            ("a walked node removed, another added", lambda d: (d.pop(0), d.__setitem__(9, 1.0))),
            ("a node ahead removed, another added", lambda d: (d.pop(1), d.__setitem__(9, 1.0))),
            ("a figure ahead replaced", lambda d: d.__setitem__(1, 100.0)),
            ("the node's figures replaced", lambda d: d.update({0: 5.0, 1: 6.0})),
        ]
        for label, change in changes:
            with self.subTest(label):
                results = []
                for run in (policy.migration_is_fast,
                            lambda *args: numa_twin(_twin_migration_is_fast)(policy, *args)):
                    first = Figure(3.0)
                    mem = {0: first, 1: 4.0}
                    first.trigger = Trigger(lambda: change(mem))
                    pve = ve_record(HostVE("ct1"), usage_node={"mem": mem})
                    results.append((outcome(run, pve, 1), sorted(mem.items())))
                self.assertEqual(results[0], results[1])

    def test_mapping_kinds_of_the_node_table(self):
        log = []

        class Noting(dict):
            def items(self):
                log.append("items")
                return reversed(list(dict.items(self)))

            def values(self):
                log.append("values")
                return reversed(list(dict.values(self)))

            def keys(self):
                log.append("keys")
                return reversed(list(dict.keys(self)))

            def __iter__(self):
                log.append("__iter__")
                return reversed(list(dict.__iter__(self)))

            def __getitem__(self, key):
                log.append(("__getitem__", key))
                return dict.__getitem__(self, key)

        class ViaMapping(collections.abc.Mapping):
            def __init__(self, data):
                self.data = data

            def __getitem__(self, key):
                log.append(("__getitem__", key))
                return self.data[key]

            def __iter__(self):
                log.append("__iter__")
                return iter(self.data)

            def __len__(self):
                return len(self.data)

        kinds = [
            ("dict", dict),
            ("dict subclass", Noting),
            ("OrderedDict", collections.OrderedDict),
            ("mappingproxy", types.MappingProxyType),
            ("Mapping", ViaMapping),
            ("UserDict", collections.UserDict),
        ]
        pve = ve_record(HostVE("ct1", effective_limit=1.0, nr_cpus=1),
                        usage_node={"mem": {0: 1.0, 1: -1.0}}, rss=1)
        cases = [
            ("items", lambda policy: policy.get_suitable_nodes(pve),
             lambda policy: numa_twin(_twin_get_suitable_nodes)(policy, pve)),
            ("values", lambda policy: policy.host_cpu_load,
             lambda policy: numa_twin(_twin_host_cpu_load)(policy)),
            ("__iter__", lambda policy: policy.validate_ves(),
             lambda policy: numa_twin(_twin_validate_ves)(policy)),
        ]
        for kind_label, kind in kinds:
            for case_label, native, twin in cases:
                with self.subTest(kind=kind_label, walk=case_label):
                    results = []
                    for run in (native, twin):
                        del log[:]
                        self.log.clear()
                        table = {n: node_record(n, {"mem": 8.0, "cpu": 4.0},
                                                {"cpu": 0.25 * (n + 1), "mem": 0.0})
                                 for n in (0, 1)}
                        self.policy.node_info = kind(table)
                        self.policy.all_ves_data = [pve]
                        results.append((outcome(run, self.policy), list(log),
                                        self.log.texts()))
                    self.assertEqual(results[0], results[1])


# ---- 5. exact dict subscripts, get() and stores

class Key:
    """A key with its own hash and equality, noting each call in `log`."""

    def __init__(self, label, equal_to, log, raises=None):
        self.label, self.equal_to, self.log, self.raises = label, equal_to, log, raises

    def __hash__(self):
        self.log.append(("hash", self.label))
        if self.raises == "hash":
            raise LookupError("hash of " + self.label)
        return hash(self.equal_to)

    def __eq__(self, other):
        self.log.append(("eq", self.label, repr(other)))
        if self.raises == "eq":
            raise LookupError("eq of " + self.label)
        return other == self.equal_to

    def __repr__(self):
        return "Key(%s)" % self.label


def detailed(call, *args):
    try:
        result = call(*args)
    except Exception as e:  # noqa: BLE001
        return ("raised", type(e).__name__, str(e), repr(e.args))
    return ("returned", type(result).__name__, repr(result))


class DictItemTest(NumaTestCase):
    """Subscripts, get() and stores on exact dicts without the mapping protocol's dispatch
    (KeyError(key) for a key not there); on anything else, through the protocol."""

    def setUp(self):
        super().setUp()
        set_table(self.policy, node_record(0, load_weight={"cpu": 0.5, "mem": 0.0}),
                  node_record(1, load_weight={"cpu": 0.75, "mem": 0.0}))

    def busiest(self, nodes):
        return [detailed(self.policy.find_busiest_node, "cpu", nodes),
                detailed(numa_twin(_twin_find_busiest_node), self.policy, "cpu", nodes)]

    def test_keys_of_the_node_table(self):
        log = []

        class Unhashable:
            __hash__ = None

            def __repr__(self):
                return "Unhashable()"

        keys = [
            ("int", lambda: 1), ("missing int", lambda: 5), ("missing str", lambda: "x"),
            ("missing tuple", lambda: (1, 2)), ("missing 1-tuple", lambda: (5,)),
            ("missing empty tuple", lambda: ()), ("None", lambda: None),
            ("missing float", lambda: 2.5), ("float equal to a key", lambda: 1.0),
            ("True equal to a key", lambda: True), ("frozenset", lambda: frozenset({1})),
            ("unhashable list", lambda: [1]), ("unhashable object", Unhashable),
            ("own equality, equal to a key", lambda: Key("k", 1, log)),
            ("own equality, missing", lambda: Key("k", 7, log)),
            ("hash raising", lambda: Key("k", 1, log, raises="hash")),
            ("equality raising", lambda: Key("k", 1, log, raises="eq")),
        ]
        tables = [
            ("dict", lambda t: dict(t)),
            ("dict with __missing__", lambda t: type(
                "Defaulting", (dict,), {"__missing__": lambda self, k: log.append(
                    ("__missing__", repr(k))) or self[0]})(t)),
            ("dict with __getitem__", lambda t: type(
                "Noting", (dict,), {"__getitem__": lambda self, k: log.append(
                    ("__getitem__", repr(k))) or dict.__getitem__(self, k)})(t)),
        ]
        table = dict(self.policy.node_info)
        for table_label, make_table in tables:
            for key_label, make_key in keys:
                with self.subTest(table=table_label, key=key_label):
                    results = []
                    for side in (0, 1):
                        del log[:]
                        self.policy.node_info = make_table(table)
                        results.append((self.busiest([make_key()])[side], list(log)))
                    self.assertEqual(results[0], results[1])

    def test_weights_tables(self):
        log = []

        class Noting(dict):
            def __getitem__(self, key):
                log.append(("__getitem__", key))
                return dict.__getitem__(self, key)

            def get(self, key, default=None):
                log.append(("get", key, default))
                return dict.get(self, key, default)

        class Defaulting(dict):
            def __missing__(self, key):
                log.append(("__missing__", key))
                return 0.125

        kinds = [
            ("dict", dict), ("dict subclass", Noting), ("__missing__", Defaulting),
            ("defaultdict", lambda d: collections.defaultdict(lambda: 0.0625, d)),
            ("Counter", collections.Counter), ("UserDict", collections.UserDict),
            ("mappingproxy", types.MappingProxyType),
        ]
        sides = [
            (lambda: self.policy.find_busiest_node("cpu", [0, 1]),
             lambda: self.policy.host_cpu_load),
            (lambda: numa_twin(_twin_find_busiest_node)(self.policy, "cpu", [0, 1]),
             lambda: numa_twin(_twin_host_cpu_load)(self.policy)),
        ]
        for label, kind in kinds:
            for weights in ({"cpu": 0.5, "mem": 0.0}, {"mem": 0.0}):
                with self.subTest(label, weights=weights):
                    results = []
                    for busiest, cpu_load in sides:
                        del log[:]
                        for node in self.policy.node_info.values():
                            node.load_weight = kind(dict(weights))
                        results.append((detailed(busiest), detailed(cpu_load), list(log),
                                        [sorted(dict(n.load_weight).items())
                                         for n in self.policy.node_info.values()]))
                    self.assertEqual(results[0], results[1])

    def test_stores_of_the_cpu_baselines(self):
        log = []

        class Noting(dict):
            def __setitem__(self, key, value):
                log.append(("__setitem__", key, value))
                dict.__setitem__(self, key, value)

            def get(self, key, default=None):
                log.append(("get", key, default))
                return dict.get(self, key, default)

        kinds = [("dict", dict), ("dict subclass", Noting),
                 ("defaultdict", lambda d: collections.defaultdict(int, d)),
                 ("UserDict", collections.UserDict)]
        baselines = [
            ("int keys", {0: 1000, 1: 40}),
            ("float keys equal to the CPU ids", {0.0: 1000, 1.0: 40}),
            ("bool key equal to a CPU id", {True: 40}),
            ("own-equality key equal to a CPU id", {Key("cpu0", 0, log): 1000}),
            ("empty", {}),
        ]
        for kind_label, kind in kinds:
            for label, baseline in baselines:
                with self.subTest(kind=kind_label, baseline=label):
                    results = []
                    for run in (numa_module.get_cpu_usage, numa_twin(_twin_get_cpu_usage)):
                        del log[:]
                        prev = kind(dict(baseline))
                        new = {0: CpuTimes(100, 20), 1: CpuTimes(5, 0)}
                        results.append((outcome(run, new, prev, 1000, 0.5), list(log),
                                        repr(sorted(prev.items(), key=repr))))
                    self.assertEqual(results[0], results[1])


# ---- 6. numbers computed in C on exact floats and ints

NAN = float("nan")
INF = float("inf")


class ArithmeticTest(NumaTestCase):
    """Arithmetic and comparisons in C on exact floats and ints (ints only where a double holds
    them exactly, and never past an overflow); everything else through the number protocol,
    each operand's methods called as the interpreter calls them."""

    def compare(self, native, twin, make, extra=None, with_log=False):
        results = []
        for run in (native, twin):
            log = []
            args = make(lambda v: TRACED[type(v)](v, log))
            if with_log:
                args += (log,)
            result = detailed(run, *args)
            results.append((result, log, extra(*args) if extra else None))
        self.assertEqual(results[0], results[1])

    QUALITY = [
        # (label, load weights, AVG_LOADS, LOAD_WEIGHTS_PCT); `t` makes a traced number
        ("exact floats", lambda t: ({"mem": 0.5, "cpu": 0.25}, {"mem": 0.3, "cpu": 0.1},
                                    {"mem": 50, "cpu": 100})),
        ("small ints", lambda t: ({"mem": 3, "cpu": 1}, {"mem": 1, "cpu": 2},
                                  {"mem": 50, "cpu": 100})),
        ("ints past 2**53 and 2**63", lambda t: ({"mem": 2 ** 53 + 1, "cpu": 2 ** 63 + 5},
                                                 {"mem": 0.5, "cpu": 1},
                                                 {"mem": 50, "cpu": 100})),
        ("ints past 2**60", lambda t: ({"mem": 2 ** 61, "cpu": -(2 ** 62)},
                                       {"mem": 2 ** 61 - 1, "cpu": 3}, {"mem": 100, "cpu": 7})),
        ("bools", lambda t: ({"mem": True, "cpu": False}, {"mem": 0.5, "cpu": True},
                             {"mem": True, "cpu": 100})),
        ("nan and inf", lambda t: ({"mem": NAN, "cpu": INF}, {"mem": 0.0, "cpu": INF},
                                   {"mem": 50, "cpu": 100})),
        ("-0.0 and overflowing floats", lambda t: ({"mem": -0.0, "cpu": 1e308},
                                                   {"mem": 0.0, "cpu": -1e308},
                                                   {"mem": 50, "cpu": 100})),
        ("traced floats", lambda t: ({"mem": t(0.5), "cpu": t(0.25)}, {"mem": 0.3, "cpu": t(0.1)},
                                     {"mem": t(50.0), "cpu": 100})),
        ("traced ints", lambda t: ({"mem": t(3), "cpu": 1}, {"mem": t(1), "cpu": t(2)},
                                   {"mem": 50, "cpu": t(100)})),
        ("traced with huge ints", lambda t: ({"mem": t(2 ** 70), "cpu": 2 ** 53 + 1},
                                             {"mem": 0.5, "cpu": t(0.5)},
                                             {"mem": t(3), "cpu": 100})),
        ("no averages yet", lambda t: ({"mem": 0.5, "cpu": 0.5}, {"mem": None, "cpu": None},
                                       {"mem": 50, "cpu": 100})),
    ]

    def test_quality_function(self):
        def native(weights, avg, pct):
            self.policy.AVG_LOADS, self.policy.LOAD_WEIGHTS_PCT = avg, pct
            return self.policy.quality_function(weights)

        def twin(weights, avg, pct):
            self.policy.AVG_LOADS, self.policy.LOAD_WEIGHTS_PCT = avg, pct
            return numa_twin(_twin_quality_function)(self.policy, weights)

        for label, make in self.QUALITY:
            with self.subTest(label):
                for _ in range(2):
                    self.compare(native, twin, make)

    OVERLOAD = [
        # (label, node weight, average, MIN_MAX_LOADS_PCT, IMBALANCE_PCT)
        ("overloaded", lambda t: (0.9, 0.5, 50, 110)),
        ("at the average", lambda t: (0.5, 0.5, 50, 110)),
        ("lightly loaded", lambda t: (0.4, 0.1, 50, 110)),
        ("within the imbalance", lambda t: (0.54, 0.5, 50, 110)),
        ("int average 0", lambda t: (0.9, 0, 50, 110)),
        ("int weight, int average 0", lambda t: (1, 0, 50, 110)),
        ("float average 0.0", lambda t: (1, 0.0, 50, 110)),
        ("average -0.0", lambda t: (0.9, -0.0, 50, 110)),
        ("bools", lambda t: (True, False, 50, 110)),
        ("int just past 2**53 against its float", lambda t: (2 ** 53 + 1, float(2 ** 53), 50,
                                                            110)),
        ("ints past 2**63", lambda t: (2 ** 63 + 1, 2 ** 63, 0, 100)),
        ("nan weight", lambda t: (NAN, 0.5, 50, 110)),
        ("nan average", lambda t: (0.9, NAN, 50, 110)),
        ("inf weight", lambda t: (INF, 1.0, 50, 110)),
        ("float thresholds", lambda t: (0.9, 0.5, 89.99999999999999, 179.99999999999997)),
        ("traced weight and average", lambda t: (t(0.9), t(0.5), 50, 110)),
        ("traced thresholds", lambda t: (0.9, 0.5, t(50), t(110.0))),
        ("traced ints, zero average", lambda t: (t(2), t(0), t(50), 110)),
        ("None weight", lambda t: (None, 0.5, 50, 110)),
    ]

    def test_node_is_overloaded(self):
        node = node_record(0)

        def setup(v, avg, min_max, imbalance):
            node.load_weight = {"cpu": v}
            self.policy.AVG_LOADS = {"cpu": avg}
            self.policy.MIN_MAX_LOADS_PCT = {"cpu": min_max}
            self.policy.IMBALANCE_PCT = {"cpu": imbalance}

        def native(*args):
            setup(*args)
            return self.policy.node_is_overloaded("cpu", node)

        def twin(*args):
            setup(*args)
            return numa_twin(_twin_node_is_overloaded)(self.policy, "cpu", node)

        for label, make in self.OVERLOAD:
            with self.subTest(label):
                for _ in range(2):
                    self.compare(native, twin, make)

    CPU_USAGE = [
        # (label, counters per CPU, previous counters, delta_ms, previous average)
        ("exact ints", lambda t: ({0: (100, 20), 1: (7, 0)}, {0: 900, 1: 70}, 1000, 0.5)),
        ("first sample of a CPU", lambda t: ({0: (5, 5)}, {}, 10, 0)),
        ("float counters", lambda t: ({0: (10.5, 0.25)}, {0: 3.0}, 7.5, 1.5)),
        ("counters past 2**53", lambda t: ({0: (2 ** 53, 1)}, {0: 10}, 3, 0.0)),
        ("counters overflowing a long when scaled", lambda t: (
            {0: (2 ** 59, 2 ** 59)}, {0: 2 ** 62}, 1000, 2 ** 60)),
        ("counters past 2**63", lambda t: ({0: (2 ** 64, 2 ** 63)}, {}, 1, 0)),
        ("negative counters", lambda t: ({0: (-(2 ** 61), -1)}, {0: 2 ** 61}, 7, -3)),
        ("bools", lambda t: ({0: (True, False)}, {0: False}, True, True)),
        ("no time passed", lambda t: ({0: (100, 20)}, {0: 900}, 0, 3)),
        ("clock stepped back", lambda t: ({0: (100, 20)}, {0: 900}, -5, 0.25)),
        ("nan interval", lambda t: ({0: (100, 20)}, {0: 900}, NAN, 1.0)),
        ("infinite interval", lambda t: ({0: (100, 20)}, {0: 900}, INF, 1.0)),
        ("nan average", lambda t: ({0: (100, 20)}, {0: 900}, 1000, NAN)),
        ("huge average", lambda t: ({}, {}, 1000, 2 ** 70)),
        ("traced counters", lambda t: ({0: (t(100), t(20.5))}, {0: t(900)}, t(1000.0), t(1))),
        ("traced interval only", lambda t: ({0: (100, 20), 1: (3, 4)}, {0: 900}, t(250), 0.5)),
        ("traced huge", lambda t: ({0: (t(2 ** 64), 1)}, {0: t(2 ** 63)}, 3, t(2 ** 54))),
        ("None counter", lambda t: ({0: (None, 1)}, {}, 1000, 0)),
    ]

    def test_cpu_usage(self):
        def make(t, case):
            counters, prev, delta_ms, avrg = case(t)
            return ({c: CpuTimes(u, s) for c, (u, s) in counters.items()}, dict(prev),
                    delta_ms, avrg)

        for label, case in self.CPU_USAGE:
            with self.subTest(label):
                self.compare(numa_module.get_cpu_usage, numa_twin(_twin_get_cpu_usage),
                             lambda t: make(t, case), extra=lambda new, prev, *_: repr(prev))

    MIGRATION = [
        # (label, memory per node, the node, SMALL_MIGRATION_SIZE)
        ("ints", lambda t: ({0: GiB, 1: 2 * GiB}, 0, 32 * 2 ** 20)),
        ("floats", lambda t: ({0: 1.5, 1: 2.25}, 1, 1.5)),
        ("int past 2**53 and a float", lambda t: ({0: 2 ** 53 + 1, 1: 0.5}, 1, 2 ** 53)),
        ("ints past 2**63", lambda t: ({0: 2 ** 63, 1: 2 ** 63}, 0, 2 ** 63 + 1)),
        ("float against an int past 2**63", lambda t: ({0: float(2 ** 63), 1: 0.0}, 1,
                                                        2 ** 63 + 1)),
        ("float against an int just past 2**53", lambda t: ({0: float(2 ** 53), 1: 0.0}, 1,
                                                             2 ** 53 + 1)),
        ("sums overflowing a long", lambda t: ({0: 2 ** 62, 1: 2 ** 62, 2: 2 ** 62}, 2, 1)),
        ("nan", lambda t: ({0: NAN}, 0, 1)),
        ("inf", lambda t: ({0: INF, 1: 1.0}, 1, 1e300)),
        ("inf minus inf", lambda t: ({0: INF}, 0, 1)),
        ("bools", lambda t: ({0: True, 1: True}, 0, True)),
        ("traced", lambda t: ({0: t(1.5), 1: t(2)}, 1, t(1))),
        ("traced huge", lambda t: ({0: t(2 ** 64), 1: 2 ** 53 + 1}, 1, t(0.5))),
        ("None figure", lambda t: ({0: 1, 1: None}, 0, 1)),
    ]

    def test_migration_size(self):
        def run_with(function):
            def run(mem, node, limit):
                self.policy.SMALL_MIGRATION_SIZE = limit
                pve = ve_record(HostVE("ct1"), usage_node={"mem": mem})
                return function(pve, node)
            return run

        native = run_with(self.policy.migration_is_fast)
        twin = run_with(lambda pve, node: numa_twin(_twin_migration_is_fast)(
            self.policy, pve, node))
        for label, make in self.MIGRATION:
            with self.subTest(label):
                for _ in range(2):
                    self.compare(native, twin, make)

    MOVE = [
        # (label, VE usage, rss, source weights, destination weights, capacity)
        ("exact floats", lambda t: ({"mem": 2.0, "cpu": 1.0}, 1.5, {"mem": 0.5, "cpu": 0.5},
                                    {"mem": 0.1, "cpu": 0.2}, {"mem": 8.0, "cpu": 4.0})),
        ("ints", lambda t: ({"mem": 2, "cpu": 1}, 3, {"mem": 5, "cpu": 5}, {"mem": 1, "cpu": 2},
                            {"mem": 8, "cpu": 4})),
        ("huge ints", lambda t: ({"mem": 2 ** 64, "cpu": 1}, 2 ** 63 + 1,
                                 {"mem": 2 ** 53 + 1, "cpu": 0.5}, {"mem": 0, "cpu": 0},
                                 {"mem": 3, "cpu": 4})),
        ("zero capacity", lambda t: ({"mem": 2.0, "cpu": 1}, 1.0, {"mem": 0.5, "cpu": 0.5},
                                     {"mem": 0.1, "cpu": 0.2}, {"mem": 0.0, "cpu": 0})),
        ("int zero capacity", lambda t: ({"mem": 2, "cpu": 1}, 1, {"mem": 0.5, "cpu": 0.5},
                                         {"mem": 0.1, "cpu": 0.2}, {"mem": 0, "cpu": 0})),
        ("traced", lambda t: ({"mem": t(2.0), "cpu": t(1)}, t(1.5), {"mem": t(0.5), "cpu": 0.5},
                              {"mem": 0.1, "cpu": t(0.2)}, {"mem": t(8.0), "cpu": t(4)})),
        ("nan", lambda t: ({"mem": NAN, "cpu": 1.0}, INF, {"mem": 0.5, "cpu": 0.5},
                           {"mem": 0.1, "cpu": 0.2}, {"mem": 8.0, "cpu": 4.0})),
    ]

    def test_move(self):
        class Logged(dict):
            """A table that notes its subscripts and stores in the numbers' log."""

            def __getitem__(self, key):
                self.log.append(("__getitem__", self.label, key))
                return dict.__getitem__(self, key)

            def __setitem__(self, key, value):
                self.log.append(("__setitem__", self.label, key, repr(value)))
                dict.__setitem__(self, key, value)

        def logged(label, table, log):
            table = Logged(table)
            table.label, table.log = label, log
            return table

        def run_with(function, tables):
            def run(usage, rss, lw_src, lw_dst, capacity, log):
                if tables:
                    usage, lw_src, lw_dst, capacity = (
                        logged(label, table, log) for label, table in
                        (("usage", usage), ("src", lw_src), ("dst", lw_dst),
                         ("capacity", capacity)))
                ve = types.SimpleNamespace(usage=usage, rss=rss)
                src = types.SimpleNamespace(capacity=capacity)
                dst = types.SimpleNamespace(capacity=capacity)
                function(ve, lw_src, lw_dst, src, dst)
                return dict(lw_src), dict(lw_dst)
            return run

        for tables in (False, True):
            native = run_with(self.policy._QuonNumaPolicy__move, tables)
            twin = run_with(lambda *args: numa_twin(_twin_move)(self.policy, *args), tables)
            for label, make in self.MOVE:
                with self.subTest(label, logged_tables=tables):
                    self.compare(native, twin, make, with_log=True)

    UNPIN = [
        # (label, weight, use on the node, capacity), for both load types
        ("not clamped", lambda t: (0.5, 2.0, 8.0)),
        ("clamped to the int 0", lambda t: (0.1, 1.0, 4.0)),
        ("exactly 0.0", lambda t: (0.25, 2.0, 8.0)),
        ("-0.0", lambda t: (-0.0, 0.0, 8.0)),
        ("nan", lambda t: (NAN, 1.0, 8.0)),
        ("ints", lambda t: (3, 4, 2)),
        ("ints clamped", lambda t: (1, 4, 2)),
        ("huge int", lambda t: (2 ** 64, 1, 1)),
        ("traced", lambda t: (t(0.5), t(2), t(8.0))),
        ("traced clamped", lambda t: (t(0.1), 1.0, t(4))),
    ]

    def test_clamped_weights_keep_their_objects(self):
        # `w = max(w, 0)` keeps the very object w was, or gives the int 0.
        class Stores(dict):
            def __setitem__(self, key, value):
                self.stores.append(value)
                dict.__setitem__(self, key, value)

        def run_with(unpin):
            def run(weight, used, capacity):
                node = node_record(0, {"mem": capacity, "cpu": capacity})
                node.load_weight = Stores(mem=weight, cpu=weight)
                node.load_weight.stores = []
                pve = ve_record(HostVE("ct1"), node=0,
                                usage_node={"mem": {0: used}, "cpu": {0: used}})
                node.ves = [pve]
                self.policy.node_info = {0: node}
                unpin(pve)
                stores = node.load_weight.stores
                return [(type(s).__name__, repr(s), i % 2 == 1 and s is stores[i - 1])
                        for i, s in enumerate(stores)]
            return run

        native = run_with(self.policy.unpin_pve)
        twin = run_with(lambda pve: numa_twin(_twin_unpin_pve)(self.policy, pve))
        for label, make in self.UNPIN:
            with self.subTest(label):
                self.compare(native, twin, make)


class DensityArithmeticTest(DensityTestCase):
    USAGE = [
        # (label, CPU share, memtotal, memavailable, memfree)
        ("ints", lambda t: (0.5, 1000, 250, 200)),
        ("floats", lambda t: (0.25, 1000.0, 250.5, 200.0)),
        ("int memtotal of 0", lambda t: (0.5, 0, 0, 0)),
        ("float memtotal of 0.0", lambda t: (0.5, 0.0, 0, 0)),
        ("ints past 2**63", lambda t: (0.5, 2 ** 64 + 1, 2 ** 63, 0)),
        ("ints past 2**53", lambda t: (0.5, 2 ** 53 + 1, 1, 0)),
        ("bools", lambda t: (True, True, False, False)),
        ("nan share", lambda t: (NAN, 1000, 250, 200)),
        ("traced", lambda t: (t(0.5), t(1000), t(250.0), 200)),
        ("traced huge", lambda t: (t(0), t(2 ** 64), 2 ** 53 + 1, t(1))),
    ]

    def test_node_usage(self):
        node = self.node
        twin = interpreted(density_module, _twin_density_get_usage)

        def run_with(function):
            def run(cpu, memtotal, memavailable, memfree):
                node.get_cpu_usage = lambda: cpu
                node.get_mem_stats = lambda: {"memtotal": memtotal,
                                              "memavailable": memavailable, "memfree": memfree}
                return function()
            return run

        for label, make in self.USAGE:
            with self.subTest(label):
                results = []
                for function in (node.get_usage, lambda: twin(node)):
                    log = []
                    args = make(lambda v: TRACED[type(v)](v, log))
                    results.append((detailed(run_with(function), *args), log))
                self.assertEqual(results[0], results[1])


# ---- 7. the identity lookup of get_numa_pve

class KeyedLookupTest(NumaTestCase):
    """`{pve.ve: pve for pve in records}.get(ve)`: kept as identity pairs while every host VE
    has object's own hash and equality, a real dict otherwise, with the hash and equality
    calls a dict makes."""

    def lookup(self, run, make):
        log = []
        keys, wanted = make(log)
        records = [VE(k) for k in keys]
        self.policy.get_policy_data = lambda cls: list(records)
        result = detailed(run, wanted)
        for i, record in enumerate(records):
            if result == ("returned", "VE", repr(record)):
                result = ("record", i)
        return result, log

    def test_host_ve_kinds(self):
        class Unhashable:
            def __eq__(self, other):
                return self is other

        class Claims:
            """Hashes like `target` and claims to be equal to it."""

            def __init__(self, target, log):
                self.target, self.log = target, log

            def __hash__(self):
                self.log.append("Claims hash")
                return hash(self.target)

            def __eq__(self, other):
                self.log.append("Claims eq")
                return other is self.target

        class ExplicitHash(HostVE):
            __hash__ = object.__hash__

            def __eq__(self, other):
                return self is other

        a, b, c = HostVE("a"), HostVE("b"), HostVE("c")
        cases = [
            ("identity", lambda log: ([a, b], a)),
            ("identity, the later of two wins", lambda log: ([a, b, a], a)),
            ("identity, not there", lambda log: ([a, b], c)),
            ("None host VEs", lambda log: ([None, a], None)),
            ("no records", lambda log: ([], a)),
            ("ints, asked with True", lambda log: ([1, "x"], True)),
            ("ints, asked with a float", lambda log: ([1, "x"], 1.0)),
            ("strs", lambda log: ([1, "x"], "x")),
            ("own equality", lambda log: ([Key("k1", 1, log), Key("k2", 2, log)],
                                          Key("k3", 1, log))),
            ("own equality, equal keys", lambda log: ([Key("k1", 1, log), Key("k2", 1, log)],
                                                     Key("k3", 1, log))),
            ("own equality, not there", lambda log: ([Key("k1", 1, log)], Key("k3", 3, log))),
            ("identity, then own equality", lambda log: ([a, Key("k1", 1, log)],
                                                        Key("k2", 1, log))),
            ("identity, then own equality, asked for the first", lambda log: (
                [a, Key("k1", 1, log)], a)),
            ("own equality, then identity", lambda log: ([Key("k1", 1, log), a], a)),
            ("identity, asked with an object claiming equality", lambda log: (
                [a, b], Claims(b, log))),
            ("identity, asked with an int", lambda log: ([a, b], 1)),
            ("unhashable host VE", lambda log: ([a, Unhashable()], a)),
            ("asked with an unhashable", lambda log: ([a, b], Unhashable())),
            ("hash raising", lambda log: ([a, Key("k1", 1, log, raises="hash")], a)),
            ("equality raising", lambda log: ([Key("k1", 1, log), Key("k2", 1, log,
                                                                      raises="eq")], a)),
            ("explicit object hash with own equality", lambda log: (
                [ExplicitHash("x"), ExplicitHash("y")], a)),
        ]
        for label, make in cases:
            with self.subTest(label):
                for _ in range(2):
                    self.assertEqual(
                        self.lookup(self.policy.get_numa_pve, make),
                        self.lookup(lambda ve: numa_twin(_twin_get_numa_pve)(self.policy, ve),
                                    make))

    def test_host_ve_class_gains_hash_and_equality_during_the_walk(self):
        # The same two host VEs for both lookups (where a dict puts a key depends on its
        # hash, an identity hash on the address), their class made plain again in between.
        log = []

        class HostObject:
            pass

        def change():
            HostObject.__hash__ = lambda self: 1
            HostObject.__eq__ = lambda self, other: log.append("eq") or self is other

        class Changing(VE):
            @property
            def ve(self):
                change()
                return vars(self)["ve"]

        a, b = HostObject(), HostObject()
        first = VE(a)
        second = Changing.__new__(Changing)
        vars(second)["ve"] = b
        self.policy.get_policy_data = lambda cls: [first, second]
        results = []
        for run in (self.policy.get_numa_pve,
                    lambda ve: numa_twin(_twin_get_numa_pve)(self.policy, ve)):
            del log[:]
            for name in ("__hash__", "__eq__"):
                if name in vars(HostObject):
                    delattr(HostObject, name)
            result = run(a)
            results.append(({id(first): "first", id(second): "second"}.get(id(result), result),
                            list(log)))
        self.assertEqual(results[0], results[1])


# ---- 8. native rendering of the debug texts

class Shown(str):
    """A str subclass whose str() is `shown`."""

    def __new__(cls, text, shown):
        self = super().__new__(cls, text)
        self.shown = shown
        return self

    def __str__(self):
        return self.shown


class Glued(str):
    """What a name's __str__ may give: a str subclass with its own `+` on both sides."""

    def __add__(self, other):
        return Glued(str.__add__(self, "<+" + str.__str__(other) + ">"))

    def __radd__(self, other):
        return Glued("<" + str.__str__(other) + "+>" + str.__str__(self))


class OwnRepr(str):
    def __repr__(self):
        return "OwnRepr!"


class FloatRepr(float):
    def __repr__(self):
        return "FloatRepr!"


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")

    def __str__(self):
        return "bad repr"


class NotText:
    def __str__(self):
        return 42


def _recursive_list():
    items = [1]
    items.append(items)
    return items


def _recursive_dict():
    table = {"a": 1}
    table["self"] = table
    return table


def _nested(depth):
    value = "leaf"
    for i in range(depth):
        value = [value] if i % 2 else {"k": value}
    return value


RENDERED = [
    "ct1", "", "it's", 'say "hi"', "both ' and \"", "tab\tnl\ncr\r\x00\x7f\\", "é ü ß",
    "\u2028\u00a0\xad", "\U0001F600", "\ud800", "\x80\x9f\xff", "\u0100\uffff", "A" * 300,
    0, 7, -7, 2 ** 63 - 1, 2 ** 63, -(2 ** 64), 10 ** 30, 10 ** 4299, 10 ** 5000,
    True, False, None,
    0.1, -0.0, 1e16, 1e15, 123456789012345678.0, 1e-5, 0.0001, 1e22, 1e23, INF, -INF, NAN,
    5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789.125,
    9007199254740993.0, 0.30000000000000004, 1 / 3, 2.5e-5,
    [], (), {}, (1,), [1, [2, (3,)]], {"k": [1, 2.5, None]}, {1: "a", (2, 3): {"x": ()}},
    [True, None, -0.0, "q'\""], ["A" * 200, ["B" * 200]], _recursive_list(), _recursive_dict(),
    _nested(15), _nested(40),
    Shown("x", "shown"), Shown("x", Glued("glued")), str.__new__(Glued, "glued name"),
    OwnRepr("own"), [OwnRepr("own")], [FloatRepr(1.5)], [True, 7, type("I", (int,), {})(3)],
    [BadRepr()], BadRepr(), NotText(), {OwnRepr("k"): 1}, (1, OwnRepr("t")),
    {1, 2}, frozenset(), b"bytes", 1j, range(3),
]


class RenderingTest(NumaTestCase):
    """str() of names and ids in the debug texts: exact str, int, float, bool, None and exact
    dicts, lists and tuples of them rendered natively, anything else by the interpreter; exact
    strs concatenated natively, anything else with its own `+`."""

    def native_texts(self, value):
        node = node_record(0, {"cpu": 4.0, "mem": 8.0}, {"cpu": 0.5, "mem": 0.25})
        node.n = value
        self.policy.node_info = {0: node}
        pve = ve_record(types.SimpleNamespace(name=value), node=0,
                        usage_node={"cpu": {0: 1.0}, "mem": {0: 4.0}})
        self.policy.all_ves_data = [pve]
        self.log.clear()
        reset_avg_loads()
        result = outcome(self.policy.adjust_loads_and_compute_avgs)
        return result, self.log.texts("debug"), outcome(Node.__str__, node)

    @staticmethod
    def expected_texts(value):
        pieces = [
            lambda: "VE[" + str(value) + "] weights: " + str({"mem": {0: 0.5}, "cpu": {0: 0.25}}),
            lambda: "AVG weights: " + str({"mem": 0.25, "cpu": 0.5}),
            lambda: "adjusted NUMA node[" + str(value) + "] weights: " + str(
                {"cpu": 0.5, "mem": 0.25}),
            lambda: "NUMA[0] VEs: " + str([value]),
        ]
        texts = []
        for piece in pieces:
            try:
                texts.append(piece())
            except Exception as e:  # noqa: BLE001
                return ("raised", type(e).__name__, str(e)), texts, outcome(str, value)
        return ("returned", "NoneType", "None"), texts, outcome(str, value)

    def test_names_and_ids(self):
        for i, value in enumerate(RENDERED):
            with self.subTest(i=i, kind=type(value).__name__):
                for _ in range(2):
                    self.assertEqual(self.native_texts(value), self.expected_texts(value))


if __name__ == "__main__":
    unittest.main()
