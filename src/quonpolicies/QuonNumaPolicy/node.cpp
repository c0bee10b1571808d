// QuonNumaPolicy.Node: one host NUMA node, its capacities and its load weights. The node keeps
// the host's own statistics records, which the host refreshes in place before every pass.
#include "records.hpp"

namespace numa::node {

namespace {

// `self.host.numa`, read afresh at each use.
py::object host_numa(py::handle self) {
    return getattr(getattr(self, "host"_n), "numa"_n);
}

}  // namespace

py::object init(const Globals& g, py::handle self, py::handle n) {
    setattr(self, "n"_n, n);
    setattr(self, "host"_n, qrt::call(g["Host"_n]));
    setattr(self, "memstats"_n,
            getitem(getattr(getattr(host_numa(self), "stats"_n), "memstats"_n), n));
    setattr(self, "cpustats"_n,
            getitem(getattr(getattr(host_numa(self), "stats"_n), "cpustats"_n), n));
    setattr(self, "prev_cpu_usage"_n, qrt::new_dict());
    setattr(self, "tv_update"_n, time_now(g));
    setattr(self, "ves"_n, qrt::new_list());
    setattr(self, "capacity"_n, qrt::new_dict());
    setattr(self, "load_weight"_n, qrt::new_dict());
    setattr(self, "cpuusage"_n, qrt::integer(0));
    // The host reports one zone watermark for all nodes; below 128 MiB it is too small to act on.
    py::object high = getitem(getattr(host_numa(self), "zoneinfo"_n), "high"_n);
    setattr(self, "low_memory_threshold"_n, qrt::max(g, high, qrt::integer(134217728)));
    return qrt::none();
}

py::object update(const Globals& g, py::handle self) {
    if (qrt::eq(getattr(getattr(self, "memstats"_n), "memtotal"_n), qrt::integer(0))) {
        qrt::raise(PyExc_RuntimeError, "Node has no RAM");
    }
    // A memory-only node has no CPU capacity to weigh a load against and nowhere to run vCPUs;
    // like a node without memory it is refused before anything changes.
    py::object cpu_list = getattr(host_numa(self), "cpu_list"_n);
    py::object nr_cpus = qrt::len(g, getitem(cpu_list, getattr(self, "n"_n)));
    if (qrt::eq(nr_cpus, qrt::integer(0))) qrt::raise(PyExc_RuntimeError, "Node has no CPUs");

    py::object capacity = qrt::new_dict();
    setitem(capacity, "cpu"_n, qrt::mul(qrt::real(1.0), nr_cpus));
    setitem(capacity, "mem"_n,
            qrt::mul(qrt::real(1.0), getattr(getattr(self, "memstats"_n), "memtotal"_n)));
    setattr(self, "capacity"_n, capacity);

    py::object memusage = getattr(getattr(self, "memstats"_n), "memusage"_n);
    py::object mem_weight = qrt::div(memusage, getitem(getattr(self, "capacity"_n), "mem"_n));
    setitem(getattr(self, "load_weight"_n), "mem"_n, mem_weight);
    py::object checked = getitem(getattr(self, "load_weight"_n), "mem"_n);
    if (!qrt::gt(checked, qrt::integer(0))) {
        qrt::raise(PyExc_AssertionError, qrt::format("Invalid load_weight[mem]: {}", checked));
    }

    py::object delta_ms = elapsed_ms(g, self);
    setattr(self, "tv_update"_n, time_now(g));
    py::object get_cpu_usage = g["get_cpu_usage"_n];
    py::object cpustats = getattr(self, "cpustats"_n);
    py::object prev_cpu_usage = getattr(self, "prev_cpu_usage"_n);
    py::object previous = getattr(self, "cpuusage"_n);
    setattr(self, "cpuusage"_n,
            qrt::call(get_cpu_usage, cpustats, prev_cpu_usage, delta_ms, previous));
    py::object cpuusage = getattr(self, "cpuusage"_n);
    if (!qrt::ge(cpuusage, qrt::integer(0))) {
        qrt::raise(PyExc_AssertionError, qrt::format("Invalid stats cpuusage: {}", cpuusage));
    }

    cpuusage = getattr(self, "cpuusage"_n);
    py::object cpu_weight = qrt::div(cpuusage, getitem(getattr(self, "capacity"_n), "cpu"_n));
    setitem(getattr(self, "load_weight"_n), "cpu"_n, cpu_weight);
    return qrt::none();
}

py::object str(const Globals& g, py::handle self) {
    return qrt::str(g, getattr(self, "n"_n));
}

// Node ids are ints, so the id itself is what int() of a node gives.
py::object to_int(const Globals&, py::handle self) {
    return getattr(self, "n"_n);
}

}  // namespace numa::node
