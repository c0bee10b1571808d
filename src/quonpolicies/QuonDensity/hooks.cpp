// The VE hooks: which VEs the density policy tracks, and the binding of a VE's vCPUs to the
// CPUs of the least loaded node that has room for it.
#include "density.hpp"

namespace density {

namespace {

py::object base(const Globals& g, py::handle self) {
    return qrt::super(g["QuonDensity"_n], self);
}

// `ve.VE_TYPE != VE_TYPE_SERVICE`, the service type read from the module at call time.
bool is_managed_ve(const Globals& g, py::handle ve) {
    py::object ve_type = ve.attr("VE_TYPE"_n);
    return qrt::ne(ve_type, g["VE_TYPE_SERVICE"_n]);
}

}  // namespace

// Nodes are tried in table order, so a caller that sorted the table by load gets the least
// loaded node that fits.
py::object private_try_to_pin_ve(const Globals&, py::handle self, py::handle ver,
                                 py::handle numa_usage) {
    py::object ve_vcpu_num = ver.attr("get_vcpu_num"_n)();
    for (py::handle numa : numa_usage) {
        py::object node_id = qrt::getitem(numa, "node_id"_n);
        py::object node_cpus_num = qrt::getitem(self.attr("_cpus_per_node"_n), node_id);
        if (qrt::gt(ve_vcpu_num, node_cpus_num)) continue;
        py::object mem_min = ver.attr("get_mem_min"_n)();
        py::object capacity = qrt::getitem(numa, "capacity"_n);
        if (qrt::gt(mem_min, qrt::sub(capacity, qrt::getitem(numa, "ve_mem_min"_n)))) continue;
        debug(self)("Cpu pin %r to node %r"_n, ver.attr("get_name"_n)(), node_id);
        ver.attr("pin_to_node_cpus"_n)(node_id);
        return py::bool_(true);
    }
    debug(self)("VE %r is too fat. Skip cpu pinning."_n, ver.attr("get_name"_n)());
    return py::bool_(false);
}

py::object try_to_pin_ve(const Globals& g, py::handle self, py::handle ve_name, py::handle action) {
    if (!qrt::contains(self.attr("_ves"_n), ve_name)) return py::none();
    py::object ver = qrt::getitem(self.attr("_ves"_n), ve_name);
    // A VE with NUMA settings of its own keeps them; it waits for a controller run instead.
    if (qrt::truth(ver.attr("numa_configured"_n)())) {
        ver.attr("_node_id"_n) = py::none();
        self.attr("_unpinned_ves"_n).attr("add"_n)(ve_name);
        return py::none();
    }
    ver.attr("refresh_node_cpus_pin"_n)();
    if (!ver.attr("node_id"_n).is_none()) return py::none();

    py::object numa_usage = self.attr("get_numa_usage"_n)();
    sort_by_load(g, numa_usage);
    debug(self)("Try to pin %r on %r."_n, ver.attr("get_name"_n)(), action);
    py::object pinned = self.attr("_QuonDensity__try_to_pin_ve"_n)(ver, numa_usage);
    if (!qrt::truth(pinned)) self.attr("_unpinned_ves"_n).attr("add"_n)(ve_name);
    return py::none();
}

py::object ve_activated(const Globals& g, py::handle self, py::handle ve) {
    base(g, self).attr("ve_activated"_n)(ve);
    if (!is_managed_ve(g, ve)) return py::none();
    return qrt::with_lock(self.attr("_ves_lock"_n), [&] {
        py::object ver = self.attr("VERef"_n)(ve);
        py::object ves = self.attr("_ves"_n);
        ves[ve.attr("name"_n)] = ver;
        py::object pin = self.attr("try_to_pin_ve"_n);
        pin(ve.attr("name"_n), "activate"_n);
        return py::none();
    });
}

// A stopped VE is forgotten whether or not it was ever stored, and its name leaves the queue,
// so the base hook always gets the call and the controller never picks the name up again.
py::object ve_deactivated(const Globals& g, py::handle self, py::handle ve) {
    if (is_managed_ve(g, ve)) {
        qrt::with_lock(self.attr("_ves_lock"_n), [&] {
            py::object name = ve.attr("name"_n);
            self.attr("_ves"_n).attr("pop"_n)(name, py::none());
            self.attr("_unpinned_ves"_n).attr("discard"_n)(name);
            return py::none();
        });
    }
    base(g, self).attr("ve_deactivated"_n)(ve);
    return py::none();
}

// The VE's own settings are applied for every VE, outside the lock; the pinning attempt then
// runs as on activation.
py::object ve_config_updated(const Globals& g, py::handle self, py::handle ve) {
    base(g, self).attr("ve_config_updated"_n)(ve);
    ve.attr("numa_enforce_settings"_n)();
    return qrt::with_lock(self.attr("_ves_lock"_n), [&] {
        py::object pin = self.attr("try_to_pin_ve"_n);
        pin(ve.attr("name"_n), "configuration update"_n);
        return py::none();
    });
}

}  // namespace density
