// The VE hooks: which VEs the policy tracks, their records in the daemon's record store, and
// fast pinning of a starting VE to the node that already holds its memory.
#include "balancing.hpp"

namespace numa {

namespace {

// Records of every policy class live under the one class QuonNumaPolicy.VE, so a derived
// policy stores and finds the same records.
py::object record_class(const Globals& g) {
    return g["QuonNumaPolicy"_n].attr("VE"_n);
}

// `self.rm_policy_data(QuonNumaPolicy.VE, ve)`: as in any call, the method is looked up before
// its arguments are read.
void rm_policy_data(const Globals& g, py::handle self, py::handle ve) {
    py::object rm_policy_data = self.attr("rm_policy_data"_n);
    rm_policy_data(record_class(g), ve);
}

py::object base(const Globals& g, py::handle self) {
    return qrt::super(g["QuonNumaPolicy"_n], self);
}

bool policy_active(py::handle self) {
    return qrt::truth(self.attr("numa_policy_active"_n));
}

}  // namespace

py::object numa_policy_active(const Globals&, py::handle self) {
    py::object controller = self.attr("numa_controller"_n);
    py::object controllers = self.attr("controllers"_n);
    int member = PySequence_Contains(controllers.ptr(), controller.ptr());
    qrt::check(member);
    return py::bool_(member != 0);
}

py::object ve_activated(const Globals& g, py::handle self, py::handle ve) {
    base(g, self).attr("ve_activated"_n)(ve);
    if (!policy_active(self)) return py::none();
    self.attr("register_numa_pve"_n)(ve);
    py::object pve = self.attr("get_numa_pve"_n)(ve);
    if (!qrt::truth(pve)) return py::none();
    if (qrt::truth(self.attr("balancing_is_safe"_n)())) {
        self.attr("try_fast_pin"_n)(pve);
    } else {
        self.attr("logger"_n).attr("warn"_n)("Balancing is not save!"_n);
    }
    return py::none();
}

py::object ve_config_updated(const Globals& g, py::handle self, py::handle ve) {
    base(g, self).attr("ve_config_updated"_n)(ve);
    if (!policy_active(self)) return py::none();
    self.attr("register_numa_pve"_n)(ve);
    return py::none();
}

py::object ve_deactivated(const Globals& g, py::handle self, py::handle ve) {
    base(g, self).attr("ve_deactivated"_n)(ve);
    if (!policy_active(self)) return py::none();
    // The node lists and weights keep the record until the next statistics update rebuilds them.
    if (qrt::truth(self.attr("get_numa_pve"_n)(ve))) rm_policy_data(g, self, ve);
    return py::none();
}

py::object register_numa_pve(const Globals& g, py::handle self, py::handle ve) {
    py::object ve_type = ve.attr("VE_TYPE"_n);
    if (qrt::eq(ve_type, g["VE_TYPE_SERVICE"_n])) return py::none();
    py::object pve = self.attr("get_numa_pve"_n)(ve);
    if (pve.is_none()) pve = record_class(g)(ve);
    self.attr("set_policy_data"_n)(ve, pve);

    // A VE with NUMA settings of its own keeps the binding it has.
    if (qrt::truth(ve.attr("numa_configured"_n)())) {
        rm_policy_data(g, self, ve);
        return py::none();
    }
    // No node is large enough: the VE may run anywhere and is not balanced.
    if (!qrt::truth(self.attr("get_suitable_nodes"_n)(pve))) {
        rm_policy_data(g, self, ve);
        py::object set_node_list = ve.attr("set_node_list"_n);
        set_node_list(self.attr("host"_n).attr("numa"_n).attr("nodes_ids"_n));
    }
    return py::none();
}

py::object get_numa_pve(const Globals& g, py::handle self, py::handle ve) {
    py::object get_policy_data = self.attr("get_policy_data"_n);
    py::object records = get_policy_data(record_class(g));
    py::dict by_ve;
    for (py::handle pve : records) {
        by_ve[pve.attr("ve"_n)] = pve;
    }
    PyObject* found = PyDict_GetItemWithError(by_ve.ptr(), ve.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(found);
}

py::object try_fast_pin(const Globals&, py::handle self, py::handle pve) {
    pve.attr("update"_n)();
    py::object best_node = self.attr("get_best_node"_n)(pve);
    if (qrt::eq(pve.attr("node"_n), best_node)) return py::none();
    if (!qrt::truth(self.attr("migration_is_fast"_n)(pve, best_node))) return py::none();
    if (!qrt::truth(self.attr("check_guarantee_restriction"_n)(pve, best_node))) {
        return py::none();
    }
    pve.attr("node"_n) = best_node;
    py::object set_node_list = pve.attr("ve"_n).attr("set_node_list"_n);
    py::list nodes;
    nodes.append(pve.attr("node"_n));
    set_node_list(nodes);
    return py::none();
}

py::object migration_is_fast(const Globals&, py::handle self, py::handle ve, py::handle node) {
    py::object total = qrt::integer(0);
    for (py::handle used : ve.attr("usage_node"_n)["mem"_n].attr("values"_n)()) {
        total = qrt::add(total, used);
    }
    py::object outside = qrt::sub(total, ve.attr("usage_node"_n)["mem"_n][node]);
    py::object limit = self.attr("SMALL_MIGRATION_SIZE"_n);
    return qrt::steal(PyObject_RichCompare(outside.ptr(), limit.ptr(), Py_LT));
}

py::object check_guarantee_restriction(const Globals&, py::handle self, py::handle pve,
                                       py::handle node) {
    py::object node_info = self.attr("node_info"_n);
    py::object record = node_info[qrt::to_int(node)];
    py::object capacity = record.attr("capacity"_n)["mem"_n];
    py::object guarantees = qrt::integer(0);
    for (py::handle other : record.attr("ves"_n)) {
        if (qrt::ne(other, pve)) guarantees = qrt::add(guarantees, other.attr("guarantee"_n));
    }
    py::object needed = qrt::add(guarantees, pve.attr("guarantee"_n));
    return qrt::steal(PyObject_RichCompare(capacity.ptr(), needed.ptr(), Py_GT));
}

}  // namespace numa
