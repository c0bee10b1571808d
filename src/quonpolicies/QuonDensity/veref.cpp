// QuonDensity.VERef: the policy's record of one VE and of the node its vCPUs are bound to.
// Every value comes straight from the host VE object, uncopied.
#include "density.hpp"

namespace density::veref {

namespace {

py::object host_ve(py::handle self) {
    return self.attr("_ve"_n);
}

// A new one-element list, since the host VE may keep the list it is given.
py::list node_list(py::handle node_id) {
    py::list nodes;
    nodes.append(node_id);
    return nodes;
}

}  // namespace

py::object init(const Globals&, py::handle self, py::handle ve) {
    self.attr("_ve"_n) = ve;
    host_ve(self).attr("numa_enforce_settings"_n)();
    self.attr("_node_id"_n) = py::none();
    return py::none();
}

py::object get_name(const Globals&, py::handle self) {
    return host_ve(self).attr("name"_n);
}

py::object get_mem_limit(const Globals&, py::handle self) {
    return host_ve(self).attr("config"_n).attr("limit"_n);
}

py::object get_mem_min(const Globals&, py::handle self) {
    return host_ve(self).attr("mem_min"_n);
}

py::object get_mem_rss(const Globals&, py::handle self) {
    return host_ve(self).attr("get_rss"_n)();
}

py::object pin_to_node(const Globals&, py::handle self, py::handle node_id) {
    host_ve(self).attr("set_node_list"_n)(node_list(node_id));
    self.attr("_node_id"_n) = node_id;
    return py::none();
}

py::object pin_to_node_cpus(const Globals&, py::handle self, py::handle node_id) {
    host_ve(self).attr("set_cpus_by_nodes"_n)(node_list(node_id));
    self.attr("_node_id"_n) = node_id;
    return py::none();
}

// Only a binding to exactly one node is worth recording; any other answer keeps what the record
// already knows.
py::object refresh_node_cpus_pin(const Globals&, py::handle self) {
    py::object nodes = host_ve(self).attr("get_cpus_nodes"_n)();
    Py_ssize_t count = PyObject_Size(nodes.ptr());
    if (count < 0) throw py::error_already_set();
    if (count == 1) {
        self.attr("_node_id"_n) = nodes.attr("pop"_n)();
    }
    return py::none();
}

py::object reset_node_list(const Globals&, py::handle self) {
    if (qrt::truth(host_ve(self).attr("numa_configured"_n)())) return py::none();
    host_ve(self).attr("reset_numa_settings"_n)();
    self.attr("_node_id"_n) = py::none();
    return py::none();
}

py::object get_vcpu_num(const Globals&, py::handle self) {
    return host_ve(self).attr("nr_cpus"_n);
}

py::object node_id(const Globals&, py::handle self) {
    return self.attr("_node_id"_n);
}

py::object numa_configured(const Globals&, py::handle self) {
    return host_ve(self).attr("numa_configured"_n)();
}

}  // namespace density::veref
