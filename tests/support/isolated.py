"""Running a snippet in a fresh interpreter, with the build's modules and the stand-in."""

import json
import os
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_snippet(code, path=None):
    """Runs `code` in a new interpreter; the snippet prints one JSON value, which is returned.

    `path` is the sys.path prefix (defaults to this process's PYTHONPATH)."""
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join(path)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError("snippet failed (%d):\n%s" % (proc.returncode, proc.stderr))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def module_dir():
    """The directory that holds the built `quonpolicies` package."""
    import quonpolicies.QuonKSMAdvisorPolicy as probe
    return os.path.dirname(os.path.dirname(probe.__file__))
