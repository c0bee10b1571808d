// Outside the balancing pass: nodes short of free memory give up the VEs that can still grow,
// and the host's mean CPU load for the THP tuning.
#include "balancing.hpp"

namespace numa {

using namespace balancing;

py::object node_under_pressure(const Globals&, py::handle self, py::handle node) {
    py::object node_info = self.attr("node_info"_n);
    py::object record = node_info[qrt::to_int(node)];
    py::object memfree = record.attr("memstats"_n).attr("memfree"_n);
    py::object threshold = record.attr("low_memory_threshold"_n);
    py::object under_pressure =
        qrt::steal(PyObject_RichCompare(memfree.ptr(), threshold.ptr(), Py_LT));
    if (qrt::truth(under_pressure)) debug(self)("Node %d under memory pressure"_n, record);
    return under_pressure;
}

py::object get_low_memory_param(const Globals&, py::handle self) {
    if (!qrt::truth(self.attr("node_info"_n))) return py::none();
    for (py::handle item : self.attr("node_info"_n).attr("items"_n)()) {
        auto [n, node] = qrt::unpack_pair(item);
        if (!qrt::truth(self.attr("node_under_pressure"_n)(n))) continue;
        for (py::handle pve : qrt::list(node.attr("ves"_n))) {
            py::object rss = pve.attr("rss"_n);
            if (qrt::lt(rss, pve.attr("effective_limit"_n))) self.attr("unpin_pve"_n)(pve);
        }
    }
    return placement_map(self);
}

py::object host_cpu_load(const Globals&, py::handle self) {
    py::object cpu_load = qrt::integer(0);
    if (!qrt::truth(self.attr("node_info"_n))) return qrt::integer(-1);
    for (py::handle node : self.attr("node_info"_n).attr("values"_n)()) {
        py::object c = node.attr("load_weight"_n).attr("get"_n)("cpu"_n, qrt::integer(-1));
        if (qrt::lt(c, qrt::integer(0))) return qrt::integer(-1);
        cpu_load = qrt::add(cpu_load, c);
    }
    // Nodes the statistics update excluded still count: the load is per host node.
    py::object nodes_ids = self.attr("host"_n).attr("numa"_n).attr("nodes_ids"_n);
    py::object nr_nodes = qrt::integer(static_cast<long>(py::len(nodes_ids)));
    cpu_load = qrt::div(cpu_load, nr_nodes);
    self.attr("host"_n).attr("log_debug"_n)("CPU load %.4f"_n, cpu_load);
    return cpu_load;
}

}  // namespace numa
