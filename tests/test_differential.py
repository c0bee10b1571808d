"""The build under test against a build of the same sources with the runtime's fast paths off
(QUON_FAST_PATHS=OFF): on seeded random scenarios through the daemon stand-in, both must leave
the same trace of everything the daemon sees (support/trace.py writes it).

QUON_GENERIC_BUILD names the other build's directory (CTest sets it when the build was
configured with -DQUON_GENERIC_BUILD=...). QUON_DIFF_SCENARIOS bounds the number of scenarios,
QUON_DIFF_SEED sets the first seed; a failure names the seed and the command that replays it.
"""

import collections
import concurrent.futures
import os
import signal
import subprocess
import sys
import sysconfig
import threading
import unittest

import quonpolicies.QuonNumaPolicy as probe

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
WORKER = os.path.join(TESTS, "support", "trace.py")
MODULES = ("QuonNumaPolicy", "QuonKSMAdvisorPolicy", "QuonDensity", "QuonPolicyPerf")
SANITIZED = os.environ.get("QUON_SANITIZED") == "1"

# About 20 s on 16 idle CPUs; the sanitized modules run several times slower.
DEFAULT_SCENARIOS = 200 if SANITIZED else 600
DEFAULT_SEED = 1
WORKER_TIMEOUT = 900 if SANITIZED else 300
CONTEXT = 4          # trace lines shown before the first difference
AFTER = 2            # and after it, of each build
CLIP = 240           # characters of a long line shown around the first differing column
REPRODUCIBLE_SEEDS = 3

TESTED_BUILD = os.path.dirname(os.path.dirname(os.path.abspath(probe.__file__)))
GENERIC_BUILD = os.environ.get("QUON_GENERIC_BUILD") or None

# Line kinds that a run of many scenarios must show: a trace without them would compare
# nothing of what the policy does with the daemon's objects.
EXPECTED_KINDS = ("hook", "call", "read", "op", "base", "global", "log", "action", "state",
                  "override", "raised")


def skip_reason():
    if os.environ.get("QUON_FAST_PATHS") == "0":
        return "this is the build with the fast paths off: the other build compares itself to it"
    if GENERIC_BUILD is None:
        return ("QUON_GENERIC_BUILD is not set: configure with -DQUON_GENERIC_BUILD=<a build "
                "configured with -DQUON_FAST_PATHS=OFF> (./quon test does)")
    return None


def module_files(build):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return {name: os.path.join(build, "quonpolicies", name + suffix) for name in MODULES}


def cmake_cache(build):
    """The entries of a build directory's CMakeCache.txt, name -> value (None: no cache)."""
    path = os.path.join(build, "CMakeCache.txt")
    if not os.path.exists(path):
        return None
    entries = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(("#", "//")) or "=" not in line:
                continue
            key, _, value = line.rstrip("\n").partition("=")
            entries[key.partition(":")[0]] = value
    return entries


def cmake_true(value):
    return value.upper() in ("1", "ON", "YES", "TRUE", "Y")


# ---- running a scenario

def worker_env(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([build, os.path.join(ROOT, "daemon"), TESTS])
    # Sets of names iterate in hash order, which both builds must share.
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def replay_command(build, seed):
    return "PYTHONHASHSEED=0 PYTHONPATH=%s %s %s --seed %d" % (
        os.pathsep.join([build, os.path.join(ROOT, "daemon"), TESTS]), sys.executable, WORKER,
        seed)


class Outcome:
    """A worker's end: its trace lines, or why it has none worth comparing."""

    def __init__(self, build, seed, returncode, stdout, stderr, timed_out=False):
        self.build, self.seed = build, seed
        self.returncode, self.timed_out = returncode, timed_out
        text = lambda data: (data or b"").decode("utf-8", errors="replace")
        self.lines = text(stdout).splitlines()
        self.stderr = text(stderr)

    @property
    def died(self):
        return self.timed_out or self.returncode != 0

    def how(self):
        if self.timed_out:
            return "did not end within %d s" % WORKER_TIMEOUT
        if self.returncode < 0:
            try:
                name = signal.Signals(-self.returncode).name
            except ValueError:
                name = "signal %d" % -self.returncode
            return "was killed by %s" % name
        return "ended with status %d" % self.returncode

    def describe(self, role):
        tail = lambda lines, n: "\n".join("        " + line for line in lines[-n:]) or \
            "        <nothing>"
        return ("seed %d: the worker on the %s build (%s) %s.\n    replay: %s\n"
                "    last trace lines:\n%s\n    stderr (tail):\n%s") % (
            self.seed, role, self.build, self.how(), replay_command(self.build, self.seed),
            tail(self.lines, 5), tail(self.stderr.splitlines(), 25))


def run_worker(build, seed):
    try:
        proc = subprocess.run([sys.executable, WORKER, "--seed", str(seed)], cwd=TESTS,
                              env=worker_env(build), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=WORKER_TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        return Outcome(build, seed, None, expired.stdout, expired.stderr, timed_out=True)
    return Outcome(build, seed, proc.returncode, proc.stdout, proc.stderr)


# ---- comparing two traces

def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def step_of(lines, index):
    for i in range(min(index, len(lines) - 1), -1, -1):
        if lines[i].startswith("== step "):
            return lines[i][len("== "):]
    return "the set-up, before the first step"


def clip(line, column):
    """`line`, or for a long one the part around `column`."""
    if len(line) <= CLIP:
        return line
    start = max(0, column - CLIP // 3)
    end = start + CLIP
    return ("..." if start else "") + line[start:end] + ("..." if end < len(line) else "")


def describe_difference(seed, generic, tested, index):
    g = generic.lines[index] if index < len(generic.lines) else "<end of trace>"
    t = tested.lines[index] if index < len(tested.lines) else "<end of trace>"
    column = next((i for i, (x, y) in enumerate(zip(g, t)) if x != y), min(len(g), len(t)))
    out = ["seed %d: the traces differ at line %d (%s), from column %d on." % (
        seed, index + 1, step_of(tested.lines, index), column + 1),
        "    replay (generic): " + replay_command(generic.build, seed),
        "    replay (tested):  " + replay_command(tested.build, seed)]
    for i in range(max(0, index - CONTEXT), index):
        out.append("      %7d    %s" % (i + 1, clip(tested.lines[i], column)))
    out.append("    - %7d    %s    (generic build %s)" % (index + 1, clip(g, column),
                                                          generic.build))
    out.append("    + %7d    %s    (tested build %s)" % (index + 1, clip(t, column),
                                                         tested.build))
    for role, outcome in (("-", generic), ("+", tested)):
        for i in range(index + 1, min(index + 1 + AFTER, len(outcome.lines))):
            out.append("    %s %7d    %s" % (role, i + 1, clip(outcome.lines[i], column)))
    return "\n".join(out)


def compare(seed, generic, tested, roles=("generic", "tested")):
    """None when both workers ended cleanly with the same trace, else what went wrong."""
    deaths = [outcome.describe(role) for role, outcome in zip(roles, (generic, tested))
              if outcome.died]
    if deaths:
        return "\n".join(deaths)
    index = first_difference(generic.lines, tested.lines)
    if index is not None:
        return describe_difference(seed, generic, tested, index)
    if not tested.lines or tested.lines[-1] != "end of trace":
        return "seed %d: the trace stops short of its end:\n%s" % (seed, tested.describe("tested"))
    return None


def scenario_count():
    return int(os.environ.get("QUON_DIFF_SCENARIOS", DEFAULT_SCENARIOS))


def base_seed():
    return int(os.environ.get("QUON_DIFF_SEED", DEFAULT_SEED))


# ---- the tests

class BuildsTest(unittest.TestCase):
    """The two builds compared are really two builds, the other one with the fast paths off: a
    misconfigured run must not compare a build with itself and pass."""

    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)

    def test_generic_build_is_another_build_of_every_module(self):
        self.assertTrue(os.path.isdir(GENERIC_BUILD),
                        "QUON_GENERIC_BUILD=%s is not a directory" % GENERIC_BUILD)
        if os.path.samefile(GENERIC_BUILD, TESTED_BUILD):
            self.fail("QUON_GENERIC_BUILD names the build under test itself (%s)" % TESTED_BUILD)
        tested = module_files(TESTED_BUILD)
        for name, path in module_files(GENERIC_BUILD).items():
            with self.subTest(module=name):
                if not os.path.isfile(path):
                    self.fail("the generic build lacks %s" % path)
                if os.path.samefile(path, tested[name]):
                    self.fail("%s is the tested build's own module" % path)

    def test_generic_build_has_the_fast_paths_off(self):
        generic, tested = cmake_cache(GENERIC_BUILD), cmake_cache(TESTED_BUILD)
        if generic is None:
            self.fail("the generic build %s has no CMakeCache.txt" % GENERIC_BUILD)
        if tested is None:
            self.skipTest("the modules under test are not in a build directory (%s)" %
                          TESTED_BUILD)
        if "QUON_FAST_PATHS" not in tested:
            self.skipTest("these sources have no fast-path option")
        self.assertIn("QUON_FAST_PATHS", generic,
                      "the generic build %s predates the fast-path option" % GENERIC_BUILD)
        if cmake_true(generic["QUON_FAST_PATHS"]):
            self.fail("the generic build %s has QUON_FAST_PATHS=%s" %
                      (GENERIC_BUILD, generic["QUON_FAST_PATHS"]))
        if not cmake_true(tested["QUON_FAST_PATHS"]):
            self.fail("the build under test %s has QUON_FAST_PATHS=%s: the run would compare "
                      "the generic path with itself" % (TESTED_BUILD, tested["QUON_FAST_PATHS"]))


class ReproducibleTraceTest(unittest.TestCase):
    """One build, one seed, two runs, one trace: otherwise the differential test would report
    whatever the harness or the policy takes from outside the seed (an address, the real
    clock, a set of objects in address order) as a difference between the builds."""

    def test_same_build_same_trace(self):
        seeds = [base_seed() + i for i in range(REPRODUCIBLE_SEEDS)]
        with concurrent.futures.ThreadPoolExecutor(len(seeds) * 2) as pool:
            runs = {seed: (pool.submit(run_worker, TESTED_BUILD, seed),
                           pool.submit(run_worker, TESTED_BUILD, seed)) for seed in seeds}
            for seed, (first, second) in runs.items():
                with self.subTest(seed=seed):
                    problem = compare(seed, first.result(), second.result(),
                                      roles=("tested (first run)", "tested (second run)"))
                    self.assertIsNone(problem, problem)


class DifferentialTest(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        if not os.path.isdir(os.path.join(GENERIC_BUILD, "quonpolicies")):
            self.fail("QUON_GENERIC_BUILD=%s holds no built modules" % GENERIC_BUILD)

    def test_random_scenarios_trace_alike(self):
        count, first = scenario_count(), base_seed()
        stop = threading.Event()

        def scenario(seed):
            # A failure stops the scenarios not yet started; those running finish.
            if stop.is_set():
                return seed, None, None
            generic = run_worker(GENERIC_BUILD, seed)
            tested = run_worker(TESTED_BUILD, seed)
            problem = compare(seed, generic, tested)
            if problem:
                stop.set()
            kinds = collections.Counter(line.partition(" ")[0] for line in tested.lines)
            policies = {line.split()[2] for line in tested.lines[:20]
                        if line.startswith("hook construct ")}
            return seed, problem, (kinds, policies)

        problems, kinds, policies = [], collections.Counter(), set()
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            for seed, problem, seen in pool.map(scenario, range(first, first + count)):
                if problem:
                    problems.append((seed, problem))
                if seen is not None:
                    kinds.update(seen[0])
                    policies.update(seen[1])
        if problems:
            seed, problem = min(problems)
            others = [s for s, _ in problems if s != seed]
            self.fail("the builds differ (of %d scenarios from seed %d%s):\n%s" % (
                count, first, "; other failing seeds: %s" % others if others else
                "; later scenarios were not run" if stop.is_set() else "", problem))
        if count >= 100:
            # Many scenarios that pass but never let the policy touch a probe compare nothing.
            missing = [kind for kind in EXPECTED_KINDS if not kinds[kind]]
            self.assertEqual(missing, [], "no trace line of these kinds in %d scenarios" % count)
            constructed = {name.replace("Derived", "").rstrip("()") for name in policies}
            self.assertEqual(constructed, set(MODULES), "policies the scenarios constructed")


if __name__ == "__main__":
    unittest.main()
