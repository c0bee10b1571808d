// QuonNumaPolicy.Node: one host NUMA node, its capacities and its load weights. The node keeps
// the host's own statistics records, which the host refreshes in place before every pass.
#include "records.hpp"

namespace numa::node {

py::object init(const Globals& g, py::handle self, py::handle n) {
    self.attr("n"_n) = n;
    self.attr("host"_n) = g["Host"_n]();
    self.attr("memstats"_n) =
        self.attr("host"_n).attr("numa"_n).attr("stats"_n).attr("memstats"_n)[n];
    self.attr("cpustats"_n) =
        self.attr("host"_n).attr("numa"_n).attr("stats"_n).attr("cpustats"_n)[n];
    self.attr("prev_cpu_usage"_n) = py::dict();
    self.attr("tv_update"_n) = g["time"_n].attr("time"_n)();
    self.attr("ves"_n) = py::list();
    self.attr("capacity"_n) = py::dict();
    self.attr("load_weight"_n) = py::dict();
    self.attr("cpuusage"_n) = qrt::integer(0);
    // The host reports one zone watermark for all nodes; below 128 MiB it is too small to act on.
    py::object high = self.attr("host"_n).attr("numa"_n).attr("zoneinfo"_n)["high"_n];
    self.attr("low_memory_threshold"_n) = qrt::max(high, qrt::integer(134217728));
    return py::none();
}

py::object update(const Globals& g, py::handle self) {
    if (qrt::eq(self.attr("memstats"_n).attr("memtotal"_n), qrt::integer(0))) {
        qrt::raise(PyExc_RuntimeError, "Node has no RAM");
    }
    // A memory-only node has no CPU capacity to weigh a load against and nowhere to run vCPUs;
    // like a node without memory it is refused before anything changes.
    py::object cpu_list = self.attr("host"_n).attr("numa"_n).attr("cpu_list"_n);
    py::ssize_t nr_cpus = py::len(cpu_list[self.attr("n"_n)]);
    if (nr_cpus == 0) qrt::raise(PyExc_RuntimeError, "Node has no CPUs");

    py::dict capacity;
    capacity["cpu"_n] = qrt::mul(qrt::real(1.0), qrt::integer(static_cast<long>(nr_cpus)));
    capacity["mem"_n] = qrt::mul(qrt::real(1.0), self.attr("memstats"_n).attr("memtotal"_n));
    self.attr("capacity"_n) = capacity;

    py::object memusage = self.attr("memstats"_n).attr("memusage"_n);
    py::object mem_weight = qrt::div(memusage, self.attr("capacity"_n)["mem"_n]);
    self.attr("load_weight"_n)["mem"_n] = mem_weight;
    py::object checked = self.attr("load_weight"_n)["mem"_n];
    if (!qrt::gt(checked, qrt::integer(0))) {
        qrt::raise(PyExc_AssertionError, qrt::format("Invalid load_weight[mem]: {}", checked));
    }

    py::object delta_ms = elapsed_ms(g, self);
    self.attr("tv_update"_n) = g["time"_n].attr("time"_n)();
    py::object get_cpu_usage = g["get_cpu_usage"_n];
    py::object cpustats = self.attr("cpustats"_n);
    py::object prev_cpu_usage = self.attr("prev_cpu_usage"_n);
    py::object previous = self.attr("cpuusage"_n);
    self.attr("cpuusage"_n) = get_cpu_usage(cpustats, prev_cpu_usage, delta_ms, previous);
    py::object cpuusage = self.attr("cpuusage"_n);
    if (!qrt::ge(cpuusage, qrt::integer(0))) {
        qrt::raise(PyExc_AssertionError, qrt::format("Invalid stats cpuusage: {}", cpuusage));
    }

    cpuusage = self.attr("cpuusage"_n);
    py::object cpu_weight = qrt::div(cpuusage, self.attr("capacity"_n)["cpu"_n]);
    self.attr("load_weight"_n)["cpu"_n] = cpu_weight;
    return py::none();
}

py::object str(const Globals&, py::handle self) {
    return py::str(self.attr("n"_n));
}

// Node ids are ints, so the id itself is what int() of a node gives.
py::object to_int(const Globals&, py::handle self) {
    return self.attr("n"_n);
}

}  // namespace numa::node
