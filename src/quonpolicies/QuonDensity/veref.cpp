// QuonDensity.VERef: the policy's record of one VE and of the node its vCPUs are bound to.
// Every value comes straight from the host VE object, uncopied.
#include "density.hpp"

namespace density::veref {

namespace {

py::object host_ve(py::handle self) {
    return qrt::getattr(self, "_ve"_n);
}

}  // namespace

py::object init(const Globals&, py::handle self, py::handle ve) {
    qrt::setattr(self, "_ve"_n, ve);
    qrt::method(host_ve(self), "numa_enforce_settings"_n)();
    qrt::setattr(self, "_node_id"_n, qrt::none());
    return qrt::none();
}

py::object get_name(const Globals&, py::handle self) {
    return qrt::getattr(host_ve(self), "name"_n);
}

py::object get_mem_limit(const Globals&, py::handle self) {
    return qrt::getattr(qrt::getattr(host_ve(self), "config"_n), "limit"_n);
}

py::object get_mem_min(const Globals&, py::handle self) {
    return qrt::getattr(host_ve(self), "mem_min"_n);
}

py::object get_mem_rss(const Globals&, py::handle self) {
    return qrt::method(host_ve(self), "get_rss"_n)();
}

// Each call gives the host VE a new one-element list, since it may keep the list it is given.
py::object pin_to_node(const Globals&, py::handle self, py::handle node_id) {
    qrt::method(host_ve(self), "set_node_list"_n)(qrt::list_of(node_id));
    qrt::setattr(self, "_node_id"_n, node_id);
    return qrt::none();
}

py::object pin_to_node_cpus(const Globals&, py::handle self, py::handle node_id) {
    qrt::method(host_ve(self), "set_cpus_by_nodes"_n)(qrt::list_of(node_id));
    qrt::setattr(self, "_node_id"_n, node_id);
    return qrt::none();
}

// Only a binding to exactly one node is worth recording; any other answer keeps what the record
// already knows.
py::object refresh_node_cpus_pin(const Globals& g, py::handle self) {
    py::object nodes = qrt::method(host_ve(self), "get_cpus_nodes"_n)();
    if (qrt::eq(qrt::len(g, nodes), qrt::integer(1))) {
        qrt::setattr(self, "_node_id"_n, qrt::method(nodes, "pop"_n)());
    }
    return qrt::none();
}

py::object reset_node_list(const Globals&, py::handle self) {
    if (qrt::truth(qrt::method(host_ve(self), "numa_configured"_n)())) return qrt::none();
    qrt::method(host_ve(self), "reset_numa_settings"_n)();
    qrt::setattr(self, "_node_id"_n, qrt::none());
    return qrt::none();
}

py::object get_vcpu_num(const Globals&, py::handle self) {
    return qrt::getattr(host_ve(self), "nr_cpus"_n);
}

py::object node_id(const Globals&, py::handle self) {
    return qrt::getattr(self, "_node_id"_n);
}

py::object numa_configured(const Globals&, py::handle self) {
    return qrt::method(host_ve(self), "numa_configured"_n)();
}

}  // namespace density::veref
