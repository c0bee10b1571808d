// Outside the balancing pass: nodes short of free memory give up the VEs that can still grow,
// and the host's mean CPU load for the THP tuning.
#include "balancing.hpp"

namespace numa {

using namespace balancing;

py::object node_under_pressure(const Globals& g, py::handle self, py::handle node) {
    py::object node_info = getattr(self, "node_info"_n);
    py::object record = getitem(node_info, qrt::to_int(g, node));
    py::object memfree = getattr(getattr(record, "memstats"_n), "memfree"_n);
    py::object threshold = getattr(record, "low_memory_threshold"_n);
    py::object under_pressure = qrt::compared(memfree, threshold, Py_LT);
    if (qrt::truth(under_pressure)) debug(self)("Node %d under memory pressure"_n, record);
    return under_pressure;
}

py::object get_low_memory_param(const Globals& g, py::handle self) {
    if (!qrt::truth(getattr(self, "node_info"_n))) return qrt::none();
    for (auto [n, node] : qrt::items(getattr(self, "node_info"_n))) {
        if (!qrt::truth(method(self, "node_under_pressure"_n)(n))) continue;
        for (py::handle pve : qrt::iterate(qrt::list(g, getattr(node, "ves"_n)))) {
            py::object rss = getattr(pve, "rss"_n);
            if (qrt::lt(rss, getattr(pve, "effective_limit"_n))) {
                method(self, "unpin_pve"_n)(pve);
            }
        }
    }
    return placement_map(g, self);
}

py::object host_cpu_load(const Globals& g, py::handle self) {
    py::object cpu_load = qrt::integer(0);
    if (!qrt::truth(getattr(self, "node_info"_n))) return qrt::integer(-1);
    for (py::handle node : qrt::values(getattr(self, "node_info"_n))) {
        py::object c = qrt::get(getattr(node, "load_weight"_n), "cpu"_n, qrt::integer(-1));
        if (qrt::lt(c, qrt::integer(0))) return qrt::integer(-1);
        cpu_load = qrt::add(cpu_load, c);
    }
    // Nodes the statistics update excluded still count: the load is per host node.
    py::object nodes_ids = getattr(getattr(getattr(self, "host"_n), "numa"_n), "nodes_ids"_n);
    py::object nr_nodes = qrt::len(g, nodes_ids);
    cpu_load = qrt::div(cpu_load, nr_nodes);
    method(getattr(self, "host"_n), "log_debug"_n)("CPU load %.4f"_n, cpu_load);
    return cpu_load;
}

}  // namespace numa
