// The VE hooks: which VEs the policy tracks, their records in the daemon's record store, and
// fast pinning of a starting VE to the node that already holds its memory.
#include "balancing.hpp"

namespace numa {

namespace {

// Records of every policy class live under the one class QuonNumaPolicy.VE, so a derived
// policy stores and finds the same records.
py::object record_class(const Globals& g) {
    return getattr(g["QuonNumaPolicy"_n], "VE"_n);
}

// `self.rm_policy_data(QuonNumaPolicy.VE, ve)`: as in any call, the method is looked up before
// its arguments are read.
void rm_policy_data(const Globals& g, py::handle self, py::handle ve) {
    qrt::Method rm_policy_data = method(self, "rm_policy_data"_n);
    rm_policy_data(record_class(g), ve);
}

py::object base(const Globals& g, py::handle self) {
    return qrt::super(g, "QuonNumaPolicy"_n, self);
}

bool policy_active(py::handle self) {
    return qrt::truth(getattr(self, "numa_policy_active"_n));
}

}  // namespace

py::object numa_policy_active(const Globals&, py::handle self) {
    py::object controller = getattr(self, "numa_controller"_n);
    py::object controllers = getattr(self, "controllers"_n);
    return qrt::boolean(qrt::contains(controllers, controller));
}

py::object ve_activated(const Globals& g, py::handle self, py::handle ve) {
    method(base(g, self), "ve_activated"_n)(ve);
    if (!policy_active(self)) return qrt::none();
    method(self, "register_numa_pve"_n)(ve);
    py::object pve = method(self, "get_numa_pve"_n)(ve);
    if (!qrt::truth(pve)) return qrt::none();
    if (qrt::truth(method(self, "balancing_is_safe"_n)())) {
        method(self, "try_fast_pin"_n)(pve);
    } else {
        policy::logger(self, "warn"_n)("Balancing is not save!"_n);
    }
    return qrt::none();
}

py::object ve_config_updated(const Globals& g, py::handle self, py::handle ve) {
    method(base(g, self), "ve_config_updated"_n)(ve);
    if (!policy_active(self)) return qrt::none();
    method(self, "register_numa_pve"_n)(ve);
    return qrt::none();
}

py::object ve_deactivated(const Globals& g, py::handle self, py::handle ve) {
    method(base(g, self), "ve_deactivated"_n)(ve);
    if (!policy_active(self)) return qrt::none();
    // The node lists and weights keep the record until the next statistics update rebuilds them.
    if (qrt::truth(method(self, "get_numa_pve"_n)(ve))) rm_policy_data(g, self, ve);
    return qrt::none();
}

py::object register_numa_pve(const Globals& g, py::handle self, py::handle ve) {
    py::object ve_type = getattr(ve, "VE_TYPE"_n);
    if (qrt::eq(ve_type, g["VE_TYPE_SERVICE"_n])) return qrt::none();
    py::object pve = method(self, "get_numa_pve"_n)(ve);
    if (pve.is_none()) pve = qrt::call(record_class(g), ve);
    method(self, "set_policy_data"_n)(ve, pve);

    // A VE with NUMA settings of its own keeps the binding it has.
    if (qrt::truth(method(ve, "numa_configured"_n)())) {
        rm_policy_data(g, self, ve);
        return qrt::none();
    }
    // No node is large enough: the VE may run anywhere and is not balanced.
    if (!qrt::truth(method(self, "get_suitable_nodes"_n)(pve))) {
        rm_policy_data(g, self, ve);
        qrt::Method set_node_list = method(ve, "set_node_list"_n);
        set_node_list(getattr(getattr(getattr(self, "host"_n), "numa"_n), "nodes_ids"_n));
    }
    return qrt::none();
}

py::object get_numa_pve(const Globals& g, py::handle self, py::handle ve) {
    qrt::Method get_policy_data = method(self, "get_policy_data"_n);
    py::object records = get_policy_data(record_class(g));
    // `{pve.ve: pve for pve in records}.get(ve)`
    qrt::KeyedLookup by_ve;
    for (py::handle pve : qrt::iterate(records)) {
        by_ve.set(getattr(pve, "ve"_n), pve);
    }
    return by_ve.get(ve, qrt::none());
}

py::object try_fast_pin(const Globals&, py::handle self, py::handle pve) {
    method(pve, "update"_n)();
    py::object best_node = method(self, "get_best_node"_n)(pve);
    if (qrt::eq(getattr(pve, "node"_n), best_node)) return qrt::none();
    if (!qrt::truth(method(self, "migration_is_fast"_n)(pve, best_node))) return qrt::none();
    if (!qrt::truth(method(self, "check_guarantee_restriction"_n)(pve, best_node))) {
        return qrt::none();
    }
    qrt::setattr(pve, "node"_n, best_node);
    qrt::Method set_node_list = method(getattr(pve, "ve"_n), "set_node_list"_n);
    set_node_list(qrt::list_of(getattr(pve, "node"_n)));
    return qrt::none();
}

py::object migration_is_fast(const Globals&, py::handle self, py::handle ve, py::handle node) {
    py::object total = qrt::integer(0);
    for (py::handle used : qrt::values(getitem(getattr(ve, "usage_node"_n), "mem"_n))) {
        total = qrt::add(total, used);
    }
    py::object outside =
        qrt::sub(total, getitem(getitem(getattr(ve, "usage_node"_n), "mem"_n), node));
    py::object limit = getattr(self, "SMALL_MIGRATION_SIZE"_n);
    return qrt::compared(outside, limit, Py_LT);
}

py::object check_guarantee_restriction(const Globals& g, py::handle self, py::handle pve,
                                       py::handle node) {
    py::object node_info = getattr(self, "node_info"_n);
    py::object record = getitem(node_info, qrt::to_int(g, node));
    py::object capacity = getitem(getattr(record, "capacity"_n), "mem"_n);
    py::object guarantees = qrt::integer(0);
    for (py::handle other : qrt::iterate(getattr(record, "ves"_n))) {
        if (qrt::ne(other, pve)) guarantees = qrt::add(guarantees, getattr(other, "guarantee"_n));
    }
    py::object needed = qrt::add(guarantees, getattr(pve, "guarantee"_n));
    return qrt::compared(capacity, needed, Py_GT);
}

}  // namespace numa
