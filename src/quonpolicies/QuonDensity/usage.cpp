// The density policy's constructor, which samples every node once and keeps the nodes with
// memory, and the node usage table that the pinning and the controller choose nodes from.
#include "density.hpp"

namespace density {

py::object init(const Globals& g, py::handle self) {
    qrt::method(qrt::super(g, "QuonDensity"_n, self), "__init__"_n)();
    qrt::method(qrt::getattr(self, "controllers"_n), "add"_n)(qrt::getattr(self, "controller"_n));
    qrt::setattr(self, "_controller_timeout"_n, qrt::integer(10));
    qrt::setattr(self, "_ves"_n, qrt::new_dict());
    qrt::setattr(self, "_ves_lock"_n, qrt::call(g["Lock"_n]));
    qrt::setattr(self, "_numa_nodes"_n, qrt::new_list());

    py::object host = qrt::call(g["Host"_n]);
    py::object nodes_ids = qrt::getattr(qrt::getattr(host, "numa"_n), "nodes_ids"_n);
    for (py::handle numa_id : qrt::iterate(nodes_ids)) {
        // Every node is sampled, with memory or not; only those with memory can take a VE.
        py::object node = qrt::method(self, "Numa"_n)(numa_id);
        if (qrt::truth(qrt::method(node, "get_capacity"_n)())) {
            qrt::method(qrt::getattr(self, "_numa_nodes"_n), "append"_n)(node);
        } else {
            policy::logger(self, "warning"_n)("NUMA node %i without RAM"_n, numa_id);
        }
    }
    if (!qrt::gt(qrt::len(g, qrt::getattr(self, "_numa_nodes"_n)), qrt::integer(0))) {
        qrt::raise(PyExc_AssertionError, "OMG! Is it possible?");
    }

    // `{node.numa_id: node.get_cpu_num() for node in self._numa_nodes}`: each key is read
    // before its value.
    py::object cpus_per_node = qrt::new_dict();
    for (py::handle node : qrt::iterate(qrt::getattr(self, "_numa_nodes"_n))) {
        py::object numa_id = qrt::getattr(node, "numa_id"_n);
        qrt::setitem(cpus_per_node, numa_id, qrt::method(node, "get_cpu_num"_n)());
    }
    qrt::setattr(self, "_cpus_per_node"_n, cpus_per_node);
    qrt::setattr(self, "_unpinned_ves"_n, qrt::new_set());
    qrt::setattr(self, "_host_in_balance"_n, qrt::boolean(true));
    return qrt::none();
}

py::object get_numa_usage(const Globals& g, py::handle self) {
    py::object numa_usage = qrt::new_dict();
    for (py::handle node : qrt::iterate(qrt::getattr(self, "_numa_nodes"_n))) {
        py::object row = qrt::method(node, "get_usage"_n)();
        qrt::setitem(numa_usage, qrt::getattr(node, "numa_id"_n), row);
        py::object own_row = qrt::getitem(numa_usage, qrt::getattr(node, "numa_id"_n));
        qrt::setitem(own_row, "ve_mem_min"_n, qrt::integer(0));
    }

    for (py::handle ver : qrt::values(qrt::getattr(self, "_ves"_n))) {
        if (qrt::getattr(ver, "node_id"_n).is_none()) continue;
        // A VE bound to a node without a row (one without memory, dropped by the
        // constructor) weighs on no node the policy places VEs on.
        if (!qrt::contains(numa_usage, qrt::getattr(ver, "node_id"_n))) continue;
        py::object row = qrt::getitem(numa_usage, qrt::getattr(ver, "node_id"_n));
        py::object ve_mem_min = qrt::getitem(row, "ve_mem_min"_n);
        py::object mem_min = qrt::method(ver, "get_mem_min"_n)();
        qrt::setitem(row, "ve_mem_min"_n, qrt::iadd(ve_mem_min, mem_min));
    }
    return qrt::list(g, qrt::method(numa_usage, "values"_n)());
}

}  // namespace density
