"""Fixtures for daemons that turn on the policy while it works.

    logger = TriggerLogger().on("from unpinned", lambda record: names.clear(), times=1)
    name = Name("ct1", shown="ct-one")          # str(name) == "ct-one", name == "ct1"
    ve = hostile(host_ve, on_hash=drop_records)  # the VE's hash runs drop_records first
    lock = CountingLock(fail_release=RuntimeError("gone"))

    outcome = run_isolated(scenario, 3)          # scenario(3) in a fresh interpreter
    outcome.failed                               # a crash, a sanitizer report, a swallowed error

A scenario that may take the process down runs through run_isolated() or run_source(): the
child prints what the scenario returns as one JSON line, and the parent classifies the end of
the child from its exit status and its stderr.
"""

import contextlib
import importlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

from support.fixtures import RecordingLogger

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZED = os.environ.get("QUON_SANITIZED") == "1"

# The sanitizers' frames are several times larger than the release build's, so native recursion
# to the interpreter's default limit would overflow the default stack before the limit is hit;
# the recursion cases lower the limit there, and only there.
SANITIZED_RECURSION_LIMIT = 300


@contextlib.contextmanager
def recursion_limit_for_build():
    """The interpreter's recursion limit as the build needs it (see SANITIZED_RECURSION_LIMIT)."""
    previous = sys.getrecursionlimit()
    if SANITIZED:
        sys.setrecursionlimit(SANITIZED_RECURSION_LIMIT)
    try:
        yield
    finally:
        sys.setrecursionlimit(previous)


def free_depth():
    """How many more Python frames fit below the caller before RecursionError; a hook that
    leaves the recursion count unbalanced changes it."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(0)


# ---- callbacks run by the daemon's objects

class TriggerLogger(RecordingLogger):
    """A RecordingLogger whose calls can run actions.

    on(text, action, method=None, times=None): after recording a call of `method` (any method
    when None) whose finished text contains `text`, call action(record), where record is the
    (method, format, args, text) just kept; `times` bounds how often it fires."""

    def __init__(self):
        super().__init__()
        self.triggers = []

    def on(self, text, action, method=None, times=None):
        self.triggers.append([text, action, method, times])
        return self

    def _record(self, method, msg, *args):
        super()._record(method, msg, *args)
        record = self.records[-1]
        for trigger in list(self.triggers):
            text, action, only, times = trigger
            if only not in (None, method) or text not in record[3]:
                continue
            if times is not None:
                if times <= 0:
                    continue
                trigger[3] = times - 1
            action(record)


def raiser(exc):
    """A callable that raises `exc` (a class or an instance) whatever it is given."""
    def fail(*args, **kwargs):
        raise exc
    return fail


class Name(str):
    """A str subclass, as a VE name or a node id: `str()` of it gives `shown` (its own text when
    None), after `on_str` ran; equality and hash are those of the text, after `on_eq` / `on_hash`
    ran. A callback may raise; `shown` may be any object, a non-str one included."""

    def __new__(cls, text, shown=None, on_str=None, on_eq=None, on_hash=None):
        self = super().__new__(cls, text)
        self.shown, self.on_str, self.on_eq, self.on_hash = shown, on_str, on_eq, on_hash
        return self

    def __str__(self):
        if self.on_str is not None:
            self.on_str(self)
        return str.__str__(self) if self.shown is None else self.shown

    def __eq__(self, other):
        if self.on_eq is not None:
            self.on_eq(self, other)
        return str.__eq__(self, other)

    def __ne__(self, other):
        if self.on_eq is not None:
            self.on_eq(self, other)
        return str.__ne__(self, other)

    def __hash__(self):
        if self.on_hash is not None:
            self.on_hash(self)
        return str.__hash__(self)


class NodeId(int):
    """An int subclass, as a node id, with the same callbacks as Name."""

    def __new__(cls, n, shown=None, on_str=None, on_eq=None, on_hash=None):
        self = super().__new__(cls, n)
        self.shown, self.on_str, self.on_eq, self.on_hash = shown, on_str, on_eq, on_hash
        return self

    def __str__(self):
        if self.on_str is not None:
            self.on_str(self)
        return int.__repr__(self) if self.shown is None else self.shown

    def __repr__(self):
        return int.__repr__(self)

    def __eq__(self, other):
        if self.on_eq is not None:
            self.on_eq(self, other)
        return int.__eq__(self, other)

    def __ne__(self, other):
        if self.on_eq is not None:
            self.on_eq(self, other)
        return int.__ne__(self, other)

    def __hash__(self):
        if self.on_hash is not None:
            self.on_hash(self)
        return int.__hash__(self)


class Number(float):
    """A float subclass, as a host figure, a weight or a counter, whose comparisons, arithmetic,
    truth, hash and conversions call on_op(name) first; the answers are the float's own."""

    def __new__(cls, value, on_op=None):
        self = super().__new__(cls, value)
        self.on_op = on_op
        return self


def _number_method(name):
    real = getattr(float, name)

    def method(self, *args):
        if self.on_op is not None:
            self.on_op(name)
        return real(self, *args)
    method.__name__ = name
    return method


for _name in ("__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__", "__add__", "__radd__",
              "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__",
              "__floordiv__", "__rfloordiv__", "__neg__", "__bool__", "__hash__", "__int__",
              "__float__", "__round__", "__format__", "__str__", "__repr__"):
    setattr(Number, _name, _number_method(_name))
del _name


def hostile(obj, on_eq=None, on_hash=None, on_str=None, reads=None):
    """Turns `obj` (an instance of a Python class: a host VE, a policy record) into one whose
    __eq__, __hash__ and __str__ run a callback first, and whose reads of the attributes named
    in `reads` (name -> callback(obj, name)) run the callback first. Equality, hash and text
    stay the object's own. Returns `obj`."""
    base = type(obj)
    reads = dict(reads or {})

    class Hostile(base):
        def __eq__(self, other):
            if on_eq is not None:
                on_eq(self, other)
            return base.__eq__(self, other)

        def __ne__(self, other):
            if on_eq is not None:
                on_eq(self, other)
            return base.__ne__(self, other)

        def __hash__(self):
            if on_hash is not None:
                on_hash(self)
            return base.__hash__(self)

        def __str__(self):
            if on_str is not None:
                on_str(self)
            return base.__str__(self)

        def __getattribute__(self, name):
            callback = reads.get(name)
            if callback is not None:
                callback(self, name)
            return super().__getattribute__(name)

    Hostile.__name__ = Hostile.__qualname__ = "Hostile" + base.__name__
    obj.__class__ = Hostile
    return obj


class CountingLock:
    """Stands in for the density policy's lock: counts acquire() and release() calls and can
    make either fail. A failing acquire raises before taking `inner`; a failing release raises
    after `inner` was released, so the lock is free and only the error tells. Usable in a
    `with` statement, which counts the same way. `inner` defaults to a threading.Lock."""

    def __init__(self, inner=None, fail_acquire=None, fail_release=None):
        self.inner = threading.Lock() if inner is None else inner
        self.fail_acquire = fail_acquire
        self.fail_release = fail_release
        self.acquires = 0
        self.releases = 0
        self.held = 0

    def acquire(self, *args, **kwargs):
        self.acquires += 1
        if self.fail_acquire is not None:
            raise self.fail_acquire
        taken = self.inner.acquire(*args, **kwargs)
        if taken:
            self.held += 1
        return taken

    def release(self):
        self.releases += 1
        self.inner.release()
        self.held -= 1
        if self.fail_release is not None:
            raise self.fail_release

    def locked(self):
        return self.held > 0

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


@contextlib.contextmanager
def unraisable_errors(keep=True):
    """Collects what the interpreter reports as "Exception ignored" (sys.unraisablehook) while
    the block runs: a list of (exception type, exception, object), or with keep=False of the
    exception types alone, so that the reports hold on to nothing."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: seen.append(
        (report.exc_type, report.exc_value, report.object) if keep else report.exc_type)
    try:
        yield seen
    finally:
        sys.unraisablehook = previous


def raised(exc):
    """A JSON-friendly account of an exception: its type, text and context's type."""
    context = exc.__context__
    return {"type": type(exc).__name__, "text": str(exc),
            "context": None if context is None else type(context).__name__}


# ---- running a scenario in a fresh interpreter

RESULT_MARK = "HOSTILE-RESULT "

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "UndefinedBehaviorSanitizer")


class Outcome:
    """How a child interpreter ended.

    kind: "clean" (exit status 0), "exception" (a Python exception ended it, or another
    nonzero status), or a failure: "sanitizer" (a sanitizer report), "terminate" (the C++
    runtime's std::terminate), "fatal" (the interpreter's fatal error), "abort" (SIGABRT),
    "signal" (another signal), "swallowed" ("Exception ignored" on stderr: an error was
    dropped), "timeout". `value` is what the scenario returned, when it got that far."""

    FAILURES = ("sanitizer", "terminate", "fatal", "abort", "signal", "swallowed", "timeout")

    def __init__(self, returncode, stdout, stderr, timed_out=False):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.kind = classify(returncode, stderr, timed_out)
        self.value = None
        for line in stdout.splitlines():
            if line.startswith(RESULT_MARK):
                self.value = json.loads(line[len(RESULT_MARK):])

    @property
    def failed(self):
        return self.kind in self.FAILURES

    def describe(self, lines=40):
        tail = lambda text: "\n".join(text.splitlines()[-lines:])
        return "child ended: %s (status %s)\n--- stdout (tail)\n%s\n--- stderr (tail)\n%s" % (
            self.kind, self.returncode, tail(self.stdout), tail(self.stderr))


def classify(returncode, stderr, timed_out=False):
    if timed_out:
        return "timeout"
    if any(mark in stderr for mark in SANITIZER_MARKS):
        return "sanitizer"
    if "terminate called" in stderr:
        return "terminate"
    if "Fatal Python error" in stderr:
        return "fatal"
    if returncode is not None and returncode < 0:
        return "abort" if -returncode == signal.SIGABRT else "signal"
    if "Exception ignored" in stderr:
        return "swallowed"
    return "clean" if returncode == 0 else "exception"


def child_env(extra=None):
    env = dict(os.environ)
    path = [TESTS] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(path)
    # Sets of names iterate in hash order: a fixed seed makes a scenario replay alike.
    env.setdefault("PYTHONHASHSEED", "0")
    env.update(extra or {})
    return env


def run_argv(argv, timeout=120, env=None):
    try:
        proc = subprocess.run(argv, cwd=TESTS, env=child_env(env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors="replace",
                              timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        text = lambda data: data.decode(errors="replace") if isinstance(data, bytes) else data
        return Outcome(None, text(expired.stdout) or "", text(expired.stderr) or "", True)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def module_name(func):
    """The importable name of the module that defines `func`, also when it runs as __main__."""
    name = func.__module__
    if name == "__main__":
        name = os.path.splitext(os.path.basename(sys.modules["__main__"].__file__))[0]
    return name


CHILD = "from support import hostile; hostile.child_main()"


def run_isolated(func, *args, timeout=120, env=None):
    """Runs func(*args) in a fresh interpreter (func is a module-level function or a static
    method of a module-level class; args are JSON values) and returns its Outcome, whose `value`
    is what func returned."""
    return run_argv([sys.executable, "-c", CHILD, module_name(func), func.__qualname__,
                     json.dumps(args)], timeout, env)


def run_source(code, timeout=120, env=None):
    """Runs `code` in a fresh interpreter that has imported nothing of the build; the code
    reports a value with report(value)."""
    prelude = "from support.hostile import report\n"
    return run_argv([sys.executable, "-c", prelude + textwrap.dedent(code)], timeout, env)


def report(value):
    print(RESULT_MARK + json.dumps(value), flush=True)


def child_main():
    module, qualname, args = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    target = importlib.import_module(module)
    for part in qualname.split("."):
        target = getattr(target, part)
    report(target(*args))
