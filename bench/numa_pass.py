"""Cost of one NUMA balancing pass against the number of VEs and nodes.

    PYTHONPATH=build:daemon python3.9 bench/numa_pass.py

Prints the mean milliseconds of update_numa_stats() + get_numa_migrations() per pass; the
cost should grow with VEs times nodes, not faster.
"""

import time

from corvad.model import GiB, HostModel
from quonpolicies.QuonNumaPolicy import QuonNumaPolicy


def pass_ms(nr_nodes, nr_ves, passes=20):
    nodes = {n: dict(cpus=list(range(8 * n, 8 * n + 8)), memtotal=64 * GiB)
             for n in range(nr_nodes)}
    host = HostModel(nodes, keep_actions=16)
    policy = QuonNumaPolicy()
    with host.patch_time():
        # VEs that start before the first statistics update are not placed: start them after.
        policy.update_numa_stats()
        for i in range(nr_ves):
            home = i % nr_nodes
            ve = host.add_ve("ct%d" % i, limit=GiB, mem={home: GiB // 8},
                             cpu={home: 0.1 + (i % 7) * 0.05})
            policy.ve_activated(ve)
        host.advance(10)
        policy.update_numa_stats()
        spent = 0.0
        for _ in range(passes):
            host.advance(10)
            start = time.perf_counter()
            policy.update_numa_stats()
            policy.get_numa_migrations()
            spent += time.perf_counter() - start
    return 1000.0 * spent / passes


def main():
    print("nodes    VEs   ms/pass")
    for nr_nodes, nr_ves in [(2, 250), (2, 500), (2, 1000), (4, 1000), (8, 1000), (4, 2000)]:
        print("%5d %6d %9.2f" % (nr_nodes, nr_ves, pass_ms(nr_nodes, nr_ves)))


if __name__ == "__main__":
    main()
