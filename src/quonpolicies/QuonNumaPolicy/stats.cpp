// The statistics update, first half of every balancing pass: fresh node and VE figures, the VEs
// that take part in the pass, their home nodes, and node weights adjusted as if every VE ran
// wholly on its home node, with their averages and the per-node VE lists.
#include "records.hpp"

namespace numa {

namespace {

// The record classes are reached through the module's class, never through the object, so a
// derived policy shares the records and the node type of this one.
py::object record_class(const Globals& g, py::handle name) {
    return g["QuonNumaPolicy"_n].attr(name);
}

// `all_ves_data.remove(ve)` and an error record naming the VE.
void drop_from_pass(py::handle self, py::handle ve, py::handle message) {
    self.attr("all_ves_data"_n).attr("remove"_n)(ve);
    policy::logger(self, "error"_n)(message, ve);
}

// `[ve.ve.name for ve in records]`
py::list names_of(py::handle records) {
    py::list names;
    for (py::handle ve : py::reinterpret_borrow<py::object>(records))
        names.append(ve.attr("ve"_n).attr("name"_n));
    return names;
}

}  // namespace

py::object update_numa_stats(const Globals& g, py::handle self) {
    py::object get_policy_data = self.attr("get_policy_data"_n);
    self.attr("all_ves_data"_n) = get_policy_data(record_class(g, "VE"_n));
    self.attr("host"_n).attr("numa"_n).attr("update_stats"_n)();
    py::object log_debug = self.attr("host"_n).attr("log_debug"_n);
    log_debug("update NUMA stats: %s"_n, self.attr("host"_n).attr("numa"_n).attr("stats"_n));

    if (!qrt::truth(self.attr("node_info"_n))) {
        py::dict node_info;
        for (py::handle n : self.attr("host"_n).attr("numa"_n).attr("nodes_ids"_n)) {
            node_info[n] = record_class(g, "Node"_n)(n);
        }
        self.attr("node_info"_n) = node_info;
        self.attr("host"_n).attr("update_stats"_n)();
        py::dict host_capacity;
        py::object cpu_count = self.attr("host"_n).attr("get_cpu_count"_n)();
        host_capacity["cpu"_n] = qrt::mul(qrt::real(1.0), cpu_count);
        py::object memtotal = self.attr("host"_n).attr("stats"_n).attr("memtotal"_n);
        host_capacity["mem"_n] = qrt::mul(qrt::real(1.0), memtotal);
        self.attr("host_capacity"_n) = host_capacity;
    }

    // A node that cannot be sampled leaves the table for good (until the table is empty and
    // built anew); every other failure is the daemon's to see.
    py::list remove_nodes;
    for (py::handle node : self.attr("node_info"_n).attr("values"_n)()) {
        try {
            node.attr("update"_n)();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            py::object warning = policy::logger(self, "warning"_n);
            py::object n = node.attr("n"_n);
            warning("Exclude NUMA node %i: %s"_n, n, e.value());
            remove_nodes.append(node.attr("n"_n));
        }
        py::object debug = policy::logger(self, "debug"_n);
        debug(records::text({"NUMA node["_n, py::str(node.attr("n"_n)), "] weights: "_n,
                             py::str(node.attr("load_weight"_n))}));
    }
    for (py::handle n : remove_nodes) {
        qrt::check(PyObject_DelItem(self.attr("node_info"_n).ptr(), n.ptr()));
    }

    for (py::handle ve : self.attr("all_ves_data"_n))
        ve.attr("update"_n)();
    self.attr("validate_ves"_n)();
    self.attr("adjust_loads_and_compute_avgs"_n)();
    return py::none();
}

py::object validate_ves(const Globals&, py::handle self) {
    // Negative figures are not valid ones: such a VE sits out this pass. Zero is valid.
    for (py::handle ve : qrt::list(self.attr("all_ves_data"_n))) {
        if (qrt::lt(ve.attr("rss"_n), qrt::integer(0))) {
            drop_from_pass(self, ve, "Drop %s from balance list"_n);
            continue;
        }
        for (py::handle n : self.attr("node_info"_n)) {
            if (qrt::lt(ve.attr("usage_node"_n)["mem"_n][n], qrt::integer(0))) {
                drop_from_pass(self, ve, "Drop %s from balance list"_n);
                break;
            }
        }
    }
    return py::none();
}

py::object adjust_loads_and_compute_avgs(const Globals& g, py::handle self) {
    // Home nodes and weights adjusted as if every VE ran on its home node alone.
    for (py::handle ve : qrt::list(self.attr("all_ves_data"_n))) {
        // A home node excluded from the table since is no home any more.
        py::object home = ve.attr("node"_n);
        if (!home.is_none() && !qrt::contains(self.attr("node_info"_n), home)) {
            ve.attr("node"_n) = py::none();
        }
        if (ve.attr("node"_n).is_none()) {
            ve.attr("node"_n) = self.attr("get_best_node"_n)(ve);
            if (ve.attr("node"_n).is_none()) {
                drop_from_pass(self, ve, "No node for %s, drop from balance list"_n);
                continue;
            }
        }
        py::dict ve_load_weight;
        ve_load_weight["mem"_n] = py::dict();
        ve_load_weight["cpu"_n] = py::dict();
        py::object node_info = self.attr("node_info"_n);
        py::object node = node_info[ve.attr("node"_n)];
        for (py::handle item : self.attr("node_info"_n).attr("items"_n)()) {
            auto [n, node_n] = qrt::unpack_pair(item);
            for (py::handle load : {"cpu"_n, "mem"_n}) {
                py::object usage = ve.attr("usage_node"_n)[load][n];
                ve_load_weight[load][n] = qrt::div(usage, node_n.attr("capacity"_n)[load]);
                if (qrt::eq(n, ve.attr("node"_n))) continue;
                py::object lw = node_n.attr("load_weight"_n);
                py::object weight = lw[load];
                lw[load] = qrt::sub(weight, ve_load_weight[load][n]);
                // Clamped after every single subtraction, so the walk order shows in the result.
                py::object reduced = node_n.attr("load_weight"_n)[load];
                py::object clamped = qrt::max(reduced, qrt::integer(0));
                node_n.attr("load_weight"_n)[load] = clamped;
                py::object home_lw = node.attr("load_weight"_n);
                py::object home_weight = home_lw[load];
                py::object moved = ve.attr("usage_node"_n)[load][n];
                py::object share = qrt::div(moved, node.attr("capacity"_n)[load]);
                home_lw[load] = qrt::add(home_weight, share);
            }
        }
        py::object debug = policy::logger(self, "debug"_n);
        debug(records::text({"VE["_n, py::str(ve.attr("ve"_n).attr("name"_n)), "] weights: "_n,
                             py::str(ve_load_weight)}));
    }

    // Averages over the nodes of the table.
    for (py::handle load : {"cpu"_n, "mem"_n}) {
        py::list weights;
        for (py::handle node : self.attr("node_info"_n).attr("values"_n)()) {
            weights.append(node.attr("load_weight"_n)[load]);
        }
        py::object total = g["sum"_n](weights);
        py::object avg = qrt::div(total, qrt::integer(static_cast<long>(weights.size())));
        self.attr("AVG_LOADS"_n)[load] = avg;
    }
    py::object debug = policy::logger(self, "debug"_n);
    debug(records::text({"AVG weights: "_n, py::str(self.attr("AVG_LOADS"_n))}));

    // Each node's VEs, from the home nodes as they stand now.
    for (py::handle item : self.attr("node_info"_n).attr("items"_n)()) {
        auto [n, node] = qrt::unpack_pair(item);
        py::object debug_weights = policy::logger(self, "debug"_n);
        debug_weights(records::text({"adjusted NUMA node["_n, py::str(node.attr("n"_n)),
                                     "] weights: "_n, py::str(node.attr("load_weight"_n))}));
        py::list ves;
        for (py::handle ve : self.attr("all_ves_data"_n)) {
            if (qrt::eq(ve.attr("node"_n), n)) ves.append(ve);
        }
        node.attr("ves"_n) = ves;
        py::object debug_ves = policy::logger(self, "debug"_n);
        debug_ves(records::text(
            {"NUMA["_n, py::str(n), "] VEs: "_n, py::str(names_of(node.attr("ves"_n)))}));
    }
    return py::none();
}

}  // namespace numa
