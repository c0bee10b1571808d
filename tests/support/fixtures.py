"""Fixtures shared by the policy tests."""

import gc
import sys
from types import SimpleNamespace


class RecordingLogger:
    """A logger that keeps every call: (method, format, args, text)."""

    def __init__(self):
        self.records = []

    def _record(self, method, msg, *args):
        text = msg % args if args else msg
        self.records.append((method, msg, args, text))

    def debug(self, msg, *args):
        self._record("debug", msg, *args)

    def warning(self, msg, *args):
        self._record("warning", msg, *args)

    def warn(self, msg, *args):
        self._record("warn", msg, *args)

    def error(self, msg, *args):
        self._record("error", msg, *args)

    def texts(self, method=None):
        return [r[3] for r in self.records if method is None or r[0] == method]

    def clear(self):
        del self.records[:]


class LoggedStats:
    """A host statistics record that appends the name of every figure read to `log`."""

    def __init__(self, log, figures):
        self.__dict__.update(_log=log, _figures=figures)

    def __getattr__(self, name):
        if name not in self._figures:
            raise AttributeError(name)
        self._log.append(name)
        return self._figures[name]


MISSING = object()  # a figure the host record does not have


class LoggedHost:
    """The parts of the host object the KSM tunings use. `log` gets, in order, the name of
    every statistics figure read and every stats refresh and debug call. FIGURES holds the
    figures a subclass starts from; a figure given as MISSING is left out."""

    FIGURES = {}

    def __init__(self, nodes_ids=(0, 1), **figures):
        self.log = []
        self.figures = {k: v for k, v in dict(self.FIGURES, **figures).items() if v is not MISSING}
        self.numa = SimpleNamespace(nodes_ids=list(nodes_ids))

    @property
    def stats(self):
        return LoggedStats(self.log, self.figures)

    def update_stats(self):
        self.log.append("update_stats")

    def log_debug(self, fmt, *args):
        self.log.append(("log_debug", fmt) + args)

    def debug_records(self):
        return [entry[1:] for entry in self.log if isinstance(entry, tuple)]


class LookupLogging:
    """Mixed into a LoggedHost: also logs each lookup of the members the stats refresh uses."""

    def __getattribute__(self, name):
        if name in ("update_stats", "log_debug", "stats"):
            object.__getattribute__(self, "log").append("lookup " + name)
        return object.__getattribute__(self, name)


def assert_flat_allocations(testcase, call, repeat=200, warmup=20, slack=10):
    """Calls `call` repeatedly and fails if the interpreter's allocated blocks keep growing.

    `call` may raise; the exception is swallowed, so error paths can be checked too."""

    def run(n):
        for _ in range(n):
            try:
                call()
            except Exception:
                pass

    run(warmup)
    gc.collect()
    before = sys.getallocatedblocks()
    if before == 0:
        # The sanitizer run uses the system allocator, which the interpreter does not count.
        testcase.skipTest("allocated blocks are not counted with PYTHONMALLOC=malloc")
    run(repeat)
    gc.collect()
    after = sys.getallocatedblocks()
    testcase.assertLessEqual(
        after - before, slack,
        "allocated blocks grew by %d over %d calls" % (after - before, repeat))
