// The statistics update, first half of every balancing pass: fresh node and VE figures, the VEs
// that take part in the pass, their home nodes, and node weights adjusted as if every VE ran
// wholly on its home node, with their averages and the per-node VE lists.
#include "records.hpp"

namespace numa {

namespace {

// The record classes are reached through the module's class, never through the object, so a
// derived policy shares the records and the node type of this one.
py::object record_class(const Globals& g, const qrt::Name& name) {
    return getattr(g["QuonNumaPolicy"_n], name);
}

// `self.host.numa`, read afresh at each use.
py::object host_numa(py::handle self) {
    return getattr(getattr(self, "host"_n), "numa"_n);
}

// `all_ves_data.remove(ve)` and an error record naming the VE.
void drop_from_pass(py::handle self, py::handle ve, const qrt::Name& message) {
    method(getattr(self, "all_ves_data"_n), "remove"_n)(ve);
    policy::logger(self, "error"_n)(message, ve);
}

// `[ve.ve.name for ve in records]`
py::object names_of(py::handle records) {
    py::object names = qrt::new_list();
    for (py::handle ve : qrt::iterate(records))
        qrt::list_append(names, getattr(getattr(ve, "ve"_n), "name"_n));
    return names;
}

// `prefix + str(node.n) + "] weights: " + str(node.load_weight)`, each piece where the
// expression takes it.
py::object node_weights_text(const Globals& g, const qrt::Name& prefix, py::handle node) {
    qrt::Concat text(prefix);
    text += qrt::str(g, getattr(node, "n"_n));
    text += "] weights: "_n;
    text += qrt::str(g, getattr(node, "load_weight"_n));
    return text.done();
}

}  // namespace

py::object update_numa_stats(const Globals& g, py::handle self) {
    qrt::Method get_policy_data = method(self, "get_policy_data"_n);
    setattr(self, "all_ves_data"_n, get_policy_data(record_class(g, "VE"_n)));
    method(host_numa(self), "update_stats"_n)();
    qrt::Method log_debug = method(getattr(self, "host"_n), "log_debug"_n);
    log_debug("update NUMA stats: %s"_n, getattr(host_numa(self), "stats"_n));

    if (!qrt::truth(getattr(self, "node_info"_n))) {
        py::object node_info = qrt::new_dict();
        for (py::handle n : qrt::iterate(getattr(host_numa(self), "nodes_ids"_n))) {
            setitem(node_info, n, qrt::call(record_class(g, "Node"_n), n));
        }
        setattr(self, "node_info"_n, node_info);
        method(getattr(self, "host"_n), "update_stats"_n)();
        py::object host_capacity = qrt::new_dict();
        py::object cpu_count = method(getattr(self, "host"_n), "get_cpu_count"_n)();
        setitem(host_capacity, "cpu"_n, qrt::mul(qrt::real(1.0), cpu_count));
        py::object memtotal = policy::host_stat(self, "memtotal"_n);
        setitem(host_capacity, "mem"_n, qrt::mul(qrt::real(1.0), memtotal));
        setattr(self, "host_capacity"_n, host_capacity);
    }

    // A node that cannot be sampled leaves the table for good (until the table is empty and
    // built anew); every other failure is the daemon's to see.
    py::object remove_nodes = qrt::new_list();
    for (py::handle node : qrt::values(getattr(self, "node_info"_n))) {
        qrt::try_except(
            PyExc_RuntimeError, [&] { method(node, "update"_n)(); },
            [&](py::handle e) {
                qrt::Method warning = policy::logger(self, "warning"_n);
                py::object n = getattr(node, "n"_n);
                warning("Exclude NUMA node %i: %s"_n, n, e);
                qrt::list_append(remove_nodes, getattr(node, "n"_n));
            });
        qrt::Method debug = policy::debug(self);
        debug(node_weights_text(g, "NUMA node["_n, node));
    }
    for (py::handle n : qrt::iterate(remove_nodes)) {
        qrt::delitem(getattr(self, "node_info"_n), n);
    }

    for (py::handle ve : qrt::iterate(getattr(self, "all_ves_data"_n)))
        method(ve, "update"_n)();
    method(self, "validate_ves"_n)();
    method(self, "adjust_loads_and_compute_avgs"_n)();
    return qrt::none();
}

py::object validate_ves(const Globals& g, py::handle self) {
    // Negative figures are not valid ones: such a VE sits out this pass. Zero is valid.
    for (py::handle ve : qrt::iterate(qrt::list(g, getattr(self, "all_ves_data"_n)))) {
        if (qrt::lt(getattr(ve, "rss"_n), qrt::integer(0))) {
            drop_from_pass(self, ve, "Drop %s from balance list"_n);
            continue;
        }
        for (py::handle n : qrt::iterate(getattr(self, "node_info"_n))) {
            if (qrt::lt(getitem(getitem(getattr(ve, "usage_node"_n), "mem"_n), n),
                        qrt::integer(0))) {
                drop_from_pass(self, ve, "Drop %s from balance list"_n);
                break;
            }
        }
    }
    return qrt::none();
}

py::object adjust_loads_and_compute_avgs(const Globals& g, py::handle self) {
    // Home nodes and weights adjusted as if every VE ran on its home node alone.
    for (py::handle ve : qrt::iterate(qrt::list(g, getattr(self, "all_ves_data"_n)))) {
        // A home node excluded from the table since is no home any more.
        py::object home = getattr(ve, "node"_n);
        if (!home.is_none() && !qrt::contains(getattr(self, "node_info"_n), home)) {
            setattr(ve, "node"_n, qrt::none());
        }
        if (getattr(ve, "node"_n).is_none()) {
            setattr(ve, "node"_n, method(self, "get_best_node"_n)(ve));
            if (getattr(ve, "node"_n).is_none()) {
                drop_from_pass(self, ve, "No node for %s, drop from balance list"_n);
                continue;
            }
        }
        py::object ve_load_weight = qrt::new_dict();
        setitem(ve_load_weight, "mem"_n, qrt::new_dict());
        setitem(ve_load_weight, "cpu"_n, qrt::new_dict());
        py::object node_info = getattr(self, "node_info"_n);
        py::object node = getitem(node_info, getattr(ve, "node"_n));
        for (auto [n, node_n] : qrt::items(getattr(self, "node_info"_n))) {
            for (py::handle load : load_types("cpu"_n, "mem"_n)) {
                Num usage = getitem(getitem(getattr(ve, "usage_node"_n), load), n);
                Num share = usage / getitem(getattr(node_n, "capacity"_n), load);
                setitem(getitem(ve_load_weight, load), n, share);
                if (qrt::eq(n, getattr(ve, "node"_n))) continue;
                py::object lw = getattr(node_n, "load_weight"_n);
                Num weight = getitem(lw, load);
                setitem(lw, load, weight - getitem(getitem(ve_load_weight, load), n));
                // Clamped after every single subtraction, so the walk order shows in the result.
                Num reduced = getitem(getattr(node_n, "load_weight"_n), load);
                Num clamped = qrt::max(g, reduced, Num::of(0L));
                setitem(getattr(node_n, "load_weight"_n), load, clamped);
                py::object home_lw = getattr(node, "load_weight"_n);
                Num home_weight = getitem(home_lw, load);
                Num moved = getitem(getitem(getattr(ve, "usage_node"_n), load), n);
                Num home_share = moved / getitem(getattr(node, "capacity"_n), load);
                setitem(home_lw, load, home_weight + home_share);
            }
        }
        qrt::Method debug = policy::debug(self);
        qrt::Concat text("VE["_n);
        text += qrt::str(g, getattr(getattr(ve, "ve"_n), "name"_n));
        text += "] weights: "_n;
        text += qrt::str(g, ve_load_weight);
        debug(text.done());
    }

    // Averages over the nodes of the table.
    for (py::handle load : load_types("cpu"_n, "mem"_n)) {
        py::object weights = qrt::new_list();
        for (py::handle node : qrt::values(getattr(self, "node_info"_n))) {
            qrt::list_append(weights, getitem(getattr(node, "load_weight"_n), load));
        }
        py::object sum = g["sum"_n];
        py::object total = qrt::call(sum, weights);
        py::object avg = qrt::div(total, qrt::len(g, weights));
        setitem(getattr(self, "AVG_LOADS"_n), load, avg);
    }
    qrt::Method debug = policy::debug(self);
    qrt::Concat avg_text("AVG weights: "_n);
    avg_text += qrt::str(g, getattr(self, "AVG_LOADS"_n));
    debug(avg_text.done());

    // Each node's VEs, from the home nodes as they stand now.
    for (auto [n, node] : qrt::items(getattr(self, "node_info"_n))) {
        qrt::Method debug_weights = policy::debug(self);
        debug_weights(node_weights_text(g, "adjusted NUMA node["_n, node));
        py::object ves = qrt::new_list();
        for (py::handle ve : qrt::iterate(getattr(self, "all_ves_data"_n))) {
            if (qrt::eq(getattr(ve, "node"_n), n)) qrt::list_append(ves, ve);
        }
        setattr(node, "ves"_n, ves);
        qrt::Method debug_ves = policy::debug(self);
        qrt::Concat ves_text("NUMA["_n);
        ves_text += qrt::str(g, n);
        ves_text += "] VEs: "_n;
        ves_text += qrt::str(g, names_of(getattr(node, "ves"_n)));
        debug_ves(ves_text.done());
    }
    return qrt::none();
}

}  // namespace numa
