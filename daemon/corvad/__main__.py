"""python3.9 -m corvad: run a load-management policy on a simulated host (or,
read-only, on this machine) and print round by round what the daemon would apply."""
import argparse
import importlib
import logging
import sys

from corvad.daemon import DEFAULT_SCENARIO, host_scenario, load_scenario, run

POLICIES = ("QuonPolicyPerf", "QuonNumaPolicy", "QuonKSMAdvisorPolicy", "QuonDensity")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3.9 -m corvad", description=__doc__)
    parser.add_argument("--policy", choices=POLICIES, default="QuonPolicyPerf",
                        help="policy module of the quonpolicies package (default %(default)s)")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--scenario", metavar="FILE", default=DEFAULT_SCENARIO,
                        help="JSON scenario (default: the bundled default.json)")
    source.add_argument("--host", action="store_true",
                        help="take topology and figures from this machine, read-only, with no VEs")
    parser.add_argument("--rounds", type=int, metavar="N", help="rounds to run (default: the scenario's)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the policy's debug log and tracebacks of failing hooks")
    args = parser.parse_args(argv)

    logging.basicConfig(stream=sys.stdout, format="      log %(name)s %(levelname)s: %(message)s",
                        level=logging.DEBUG if args.verbose else logging.WARNING)
    try:
        module = importlib.import_module("quonpolicies." + args.policy)
        policy_class = getattr(module, args.policy)
    except Exception as exc:
        print("corvad: cannot load policy %s: %s: %s" % (args.policy, type(exc).__name__, exc),
              file=sys.stderr)
        return 1
    try:
        scenario = host_scenario() if args.host else load_scenario(args.scenario)
    except (OSError, ValueError, KeyError, TypeError) as exc:
        print("corvad: cannot load %s: %s: %s" % ("this host" if args.host else args.scenario,
                                                  type(exc).__name__, exc), file=sys.stderr)
        return 1
    return run(policy_class, scenario, sys.stdout, args.rounds, args.verbose)


if __name__ == "__main__":
    sys.exit(main())
