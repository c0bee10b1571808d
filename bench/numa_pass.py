"""Cost of one NUMA balancing pass against the number of VEs and nodes, on the lean host.

    PYTHONPATH=build:daemon python3.9 bench/numa_pass.py

Prints the CPU milliseconds of update_numa_stats() + get_numa_migrations() per pass and that
cost per VE and node; the last column should stay about level as VEs and nodes grow, since the
cost should grow with VEs times nodes, not faster.
"""
import gc

import worker

SIZES = [(2, 250), (2, 500), (2, 1000), (4, 1000), (8, 1000), (4, 2000), (8, 2000)]


def main(passes=5):
    print("nodes    VEs   ms/pass   us/(VE*node)")
    for nr_nodes, nr_ves in SIZES:
        gc.collect()
        timer = worker.Timer()
        worker.numa_pass(timer, 1, nr_nodes, nr_ves, passes=passes)
        ms = sum(timer.ns.values()) / 1e6 / passes
        print("%5d %6d %9.2f %14.2f" % (nr_nodes, nr_ves, ms, 1000.0 * ms / (nr_ves * nr_nodes)))


if __name__ == "__main__":
    main()
