// The density policy's constructor, which samples every node once and keeps the nodes with
// memory, and the node usage table that the pinning and the controller choose nodes from.
#include "density.hpp"

namespace density {

py::object init(const Globals& g, py::handle self) {
    qrt::super(g["QuonDensity"_n], self).attr("__init__"_n)();
    py::object add_controller = self.attr("controllers"_n).attr("add"_n);
    add_controller(self.attr("controller"_n));
    self.attr("_controller_timeout"_n) = qrt::integer(10);
    self.attr("_ves"_n) = py::dict();
    self.attr("_ves_lock"_n) = g["Lock"_n]();
    self.attr("_numa_nodes"_n) = py::list();

    py::object nodes_ids = g["Host"_n]().attr("numa"_n).attr("nodes_ids"_n);
    for (py::handle numa_id : nodes_ids) {
        // Every node is sampled, with memory or not; only those with memory can take a VE.
        py::object node = self.attr("Numa"_n)(numa_id);
        if (qrt::truth(node.attr("get_capacity"_n)())) {
            self.attr("_numa_nodes"_n).attr("append"_n)(node);
        } else {
            py::object warning = self.attr("logger"_n).attr("warning"_n);
            warning("NUMA node %i without RAM"_n, numa_id);
        }
    }
    Py_ssize_t count = PyObject_Size(self.attr("_numa_nodes"_n).ptr());
    if (count < 0) throw py::error_already_set();
    if (count <= 0) qrt::raise(PyExc_AssertionError, "OMG! Is it possible?");

    py::dict cpus_per_node;
    py::object numa_nodes = self.attr("_numa_nodes"_n);
    for (py::handle node : numa_nodes) {
        py::object numa_id = node.attr("numa_id"_n);
        cpus_per_node[numa_id] = node.attr("get_cpu_num"_n)();
    }
    self.attr("_cpus_per_node"_n) = cpus_per_node;
    self.attr("_unpinned_ves"_n) = py::set();
    self.attr("_host_in_balance"_n) = py::bool_(true);
    return py::none();
}

py::object get_numa_usage(const Globals&, py::handle self) {
    py::dict numa_usage;
    py::object numa_nodes = self.attr("_numa_nodes"_n);
    for (py::handle node : numa_nodes) {
        py::object row = node.attr("get_usage"_n)();
        py::object numa_id = node.attr("numa_id"_n);
        numa_usage[numa_id] = row;
        qrt::getitem(numa_usage, node.attr("numa_id"_n))["ve_mem_min"_n] = qrt::integer(0);
    }

    py::object ves = self.attr("_ves"_n).attr("values"_n)();
    for (py::handle ver : ves) {
        if (ver.attr("node_id"_n).is_none()) continue;
        // A VE bound to a node without a row (one without memory, dropped by the
        // constructor) weighs on no node the policy places VEs on.
        if (!qrt::contains(numa_usage, ver.attr("node_id"_n))) continue;
        py::object row = qrt::getitem(numa_usage, ver.attr("node_id"_n));
        py::object ve_mem_min = qrt::getitem(row, "ve_mem_min"_n);
        py::object mem_min = ver.attr("get_mem_min"_n)();
        row["ve_mem_min"_n] = qrt::iadd(ve_mem_min, mem_min);
    }
    return qrt::steal(PySequence_List(numa_usage.attr("values"_n)().ptr()));
}

}  // namespace density
