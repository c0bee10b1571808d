"""Compare two builds of the policy modules, workload by workload, in one run.

    python3.9 bench/run.py OLD_BUILD NEW_BUILD [--reps N] [--seed N] [--only WORKLOAD]

Each build directory holds the package directory quonpolicies/. Every repetition runs each
workload of bench/worker.py once per build, each in a fresh process, the builds taking turns to
go first; one more calibration run per build measures the host's share. Prints per row the
median CPU time of each build, their ratio old/new, the lowest and highest per-repetition ratio,
and the host's share of each build's time. Fails, naming the first difference, unless both builds place,
pin and tune alike (every run's outputs are compared with the first run of that workload).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "worker.py")
DAEMON = os.path.join(os.path.dirname(HERE), "daemon")


class Failure(Exception):
    pass


def run_worker(build, extra, raw=False):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build, DAEMON]), PYTHONHASHSEED="0",
               PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run([sys.executable, WORKER] + extra, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise Failure("worker failed on %s (exit %d):\n%s" % (build, proc.returncode, proc.stderr))
    if raw:
        return proc.stdout
    result = json.loads(proc.stdout)
    if os.path.realpath(result["modules"]) != os.path.realpath(build):
        raise Failure("worker for %s imported the modules from %s" % (build, result["modules"]))
    return result


def short(value, limit=200):
    text = json.dumps(value, sort_keys=True)
    return text if len(text) <= limit else text[:limit] + "..."


def first_difference(a, b, path):
    """(path, a part, b part) of the first place where a and b differ, or None. Dicts are
    compared by key (VE name, tunable), lists item by item."""
    if type(a) is not type(b):
        return path, a, b
    if isinstance(a, dict):
        for key in list(a) + [k for k in b if k not in a]:
            if key not in a or key not in b:
                return "%s[%s]" % (path, key), a.get(key, "<missing>"), b.get(key, "<missing>")
            found = first_difference(a[key], b[key], "%s[%s]" % (path, key))
            if found:
                return found
        return None
    if isinstance(a, list):
        for i, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, "%s[%d]" % (path, i))
            if found:
                return found
        if len(a) != len(b):
            return "%s (length)" % path, len(a), len(b)
        return None
    return None if a == b else (path, a, b)


def check_same(reference, outputs, label):
    """Fails unless `outputs` (workload -> outputs) match the first run of each workload."""
    for workload, got in outputs.items():
        first_label, want = reference.setdefault(workload, (label, got))
        found = first_difference(want, got, workload)
        if found:
            path, want, got = found
            raise Failure("outputs differ, first at %s:\n  %s: %s\n  %s: %s" % (
                path, first_label, short(want), label, short(got)))


def percent(part, whole):
    return "%.1f%%" % (100.0 * part / whole) if whole else "-"


NOISY = 1.25  # a row whose per-repetition ratios differ by more than this factor is marked


def report(labels, runs, calibration, reps):
    rows = list(runs["old"][0])
    noisy = False
    print("%-32s %10s %10s %8s %13s %15s" % ("row (CPU ms)", "old", "new", "old/new",
                                            "spread", "host old/new"))
    for row in rows:
        old = [r[row] for r in runs["old"]]
        new = [r[row] for r in runs["new"]]
        ratios = [o / n for o, n in zip(old, new)]
        old_med, new_med = statistics.median(old), statistics.median(new)
        host = "/".join(percent(calibration[side]["host_ns"].get(row, 0),
                                calibration[side]["ns"][row]) for side in ("old", "new"))
        mark = "!" if max(ratios) > NOISY * min(ratios) else ""
        noisy = noisy or bool(mark)
        print("%-32s %10.2f %10.2f %8.2f %6.2f..%-5.2f%1s %14s" % (
            row, old_med / 1e6, new_med / 1e6, old_med / new_med, min(ratios), max(ratios), mark,
            host))
    print("old: %s\nnew: %s\n%d repetitions; spread: lowest..highest ratio of one repetition; "
          "host: share of the row spent in the lean host\n(its C-level callables, priced by "
          "calls) and in the daemon's record store and Host() (timed), from a calibration run" % (
              labels["old"], labels["new"], reps))
    if noisy:
        print("!: the ratio varied by more than %d%% between repetitions; the machine was busy "
              "or the row is short: more --reps, or a quieter machine" % round(100 * (NOISY - 1)))
    for side in ("old", "new"):
        for row, names in sorted(calibration[side].get("untimed_host_calls", {}).items()):
            print("note: %s build, %s: host calls not in the host share: %s"
                  % (side, row, ", ".join(names)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", action="append", default=[], help="one workload (repeatable)")
    parser.add_argument("--old-label")
    parser.add_argument("--new-label")
    args = parser.parse_args()
    builds = {"old": args.old, "new": args.new}
    labels = {"old": args.old_label or args.old, "new": args.new_label or args.new}
    extra = ["--seed", str(args.seed)]
    started = time.time()
    try:
        workloads = args.only or json.loads(run_worker(builds["new"], ["--list"], raw=True))
        runs = {"old": [], "new": []}  # per repetition: row -> ns
        reference = {}  # workload -> (label, outputs) of its first run
        for rep in range(args.reps):
            for side in runs:
                runs[side].append({})
            # One process per workload and build, the builds taking turns to go first, so that
            # the two runs of a pair are close in time.
            for i, workload in enumerate(workloads):
                for side in ("old", "new") if (rep + i) % 2 == 0 else ("new", "old"):
                    result = run_worker(builds[side], extra + ["--only", workload])
                    check_same(reference, result["outputs"], "%s build, run %d" % (side, rep + 1))
                    runs[side][-1].update(result["ns"])
            print("repetition %d of %d done" % (rep + 1, args.reps), file=sys.stderr, flush=True)
        calibration = {}
        only = [a for w in workloads for a in ("--only", w)]
        for side in ("old", "new"):
            calibration[side] = run_worker(builds[side], extra + only + ["--calibrate"])
            check_same(reference, calibration[side]["outputs"], "%s build, calibration" % side)
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    report(labels, runs, calibration, args.reps)
    print("outputs identical (placements, pins, tunables, numa_timeout); %.0fs" % (
        time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
