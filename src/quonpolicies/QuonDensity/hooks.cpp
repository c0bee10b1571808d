// The VE hooks: which VEs the density policy tracks, and the binding of a VE's vCPUs to the
// CPUs of the least loaded node that has room for it.
#include "density.hpp"

namespace density {

namespace {

py::object base(const Globals& g, py::handle self) {
    return qrt::super(g, "QuonDensity"_n, self);
}

// `ve.VE_TYPE != VE_TYPE_SERVICE`, the service type read from the module at call time.
bool is_managed_ve(const Globals& g, py::handle ve) {
    py::object ve_type = qrt::getattr(ve, "VE_TYPE"_n);
    return qrt::ne(ve_type, g["VE_TYPE_SERVICE"_n]);
}

}  // namespace

// Nodes are tried in table order, so a caller that sorted the table by load gets the least
// loaded node that fits.
py::object private_try_to_pin_ve(const Globals&, py::handle self, py::handle ver,
                                 py::handle numa_usage) {
    py::object ve_vcpu_num = qrt::method(ver, "get_vcpu_num"_n)();
    for (py::handle numa : qrt::iterate(numa_usage)) {
        py::object node_id = qrt::getitem(numa, "node_id"_n);
        py::object node_cpus_num = qrt::getitem(qrt::getattr(self, "_cpus_per_node"_n), node_id);
        if (qrt::gt(ve_vcpu_num, node_cpus_num)) continue;
        py::object mem_min = qrt::method(ver, "get_mem_min"_n)();
        py::object capacity = qrt::getitem(numa, "capacity"_n);
        if (qrt::gt(mem_min, qrt::sub(capacity, qrt::getitem(numa, "ve_mem_min"_n)))) continue;
        debug(self)("Cpu pin %r to node %r"_n, qrt::method(ver, "get_name"_n)(), node_id);
        qrt::method(ver, "pin_to_node_cpus"_n)(node_id);
        return qrt::boolean(true);
    }
    debug(self)("VE %r is too fat. Skip cpu pinning."_n, qrt::method(ver, "get_name"_n)());
    return qrt::boolean(false);
}

py::object try_to_pin_ve(const Globals& g, py::handle self, py::handle ve_name, py::handle action) {
    if (!qrt::contains(qrt::getattr(self, "_ves"_n), ve_name)) return qrt::none();
    py::object ver = qrt::getitem(qrt::getattr(self, "_ves"_n), ve_name);
    // A VE with NUMA settings of its own keeps them; it waits for a controller run instead.
    if (qrt::truth(qrt::method(ver, "numa_configured"_n)())) {
        qrt::setattr(ver, "_node_id"_n, qrt::none());
        qrt::method(qrt::getattr(self, "_unpinned_ves"_n), "add"_n)(ve_name);
        return qrt::none();
    }
    qrt::method(ver, "refresh_node_cpus_pin"_n)();
    if (!qrt::getattr(ver, "node_id"_n).is_none()) return qrt::none();

    py::object numa_usage = qrt::method(self, "get_numa_usage"_n)();
    sort_by_load(g, numa_usage);
    debug(self)("Try to pin %r on %r."_n, qrt::method(ver, "get_name"_n)(), action);
    py::object pinned = qrt::method(self, "_QuonDensity__try_to_pin_ve"_n)(ver, numa_usage);
    if (!qrt::truth(pinned)) qrt::method(qrt::getattr(self, "_unpinned_ves"_n), "add"_n)(ve_name);
    return qrt::none();
}

py::object ve_activated(const Globals& g, py::handle self, py::handle ve) {
    qrt::method(base(g, self), "ve_activated"_n)(ve);
    if (!is_managed_ve(g, ve)) return qrt::none();
    return qrt::with_lock(qrt::getattr(self, "_ves_lock"_n), [&] {
        py::object ver = qrt::method(self, "VERef"_n)(ve);
        py::object ves = qrt::getattr(self, "_ves"_n);
        qrt::setitem(ves, qrt::getattr(ve, "name"_n), ver);
        qrt::method(self, "try_to_pin_ve"_n)(qrt::getattr(ve, "name"_n), "activate"_n);
        return qrt::none();
    });
}

// A stopped VE is forgotten whether or not it was ever stored, and its name leaves the queue,
// so the base hook always gets the call and the controller never picks the name up again.
py::object ve_deactivated(const Globals& g, py::handle self, py::handle ve) {
    if (is_managed_ve(g, ve)) {
        qrt::with_lock(qrt::getattr(self, "_ves_lock"_n), [&] {
            py::object name = qrt::getattr(ve, "name"_n);
            qrt::method(qrt::getattr(self, "_ves"_n), "pop"_n)(name, qrt::none());
            qrt::method(qrt::getattr(self, "_unpinned_ves"_n), "discard"_n)(name);
            return qrt::none();
        });
    }
    qrt::method(base(g, self), "ve_deactivated"_n)(ve);
    return qrt::none();
}

// The VE's own settings are applied for every VE, outside the lock; the pinning attempt then
// runs as on activation.
py::object ve_config_updated(const Globals& g, py::handle self, py::handle ve) {
    qrt::method(base(g, self), "ve_config_updated"_n)(ve);
    qrt::method(ve, "numa_enforce_settings"_n)();
    return qrt::with_lock(qrt::getattr(self, "_ves_lock"_n), [&] {
        qrt::method(self, "try_to_pin_ve"_n)(qrt::getattr(ve, "name"_n), "configuration update"_n);
        return qrt::none();
    });
}

}  // namespace density
