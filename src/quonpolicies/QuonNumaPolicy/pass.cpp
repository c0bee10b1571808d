// The balancing pass: VEs move one at a time from overloaded nodes to the idlest ones, CPU load
// first, then memory; over-committed nodes give up their VEs; the placement map goes back.
#include "balancing.hpp"

namespace numa {

using namespace balancing;

namespace {

// "moving ve[ct101]": one finished text, the name formatted as an f-string would.
py::object ve_text(const char* piece, py::handle pve) {
    py::object name = pve.attr("ve"_n).attr("name"_n);
    py::object formatted = qrt::steal(PyObject_Format(name.ptr(), py::str("").ptr()));
    return qrt::add(qrt::add(py::str(piece), formatted), py::str("]"));
}

// `sorted(records, key=lambda ve: ve.usage[load_type], reverse=True)`: largest first, and
// records of equal use keep their order. The interpreter's own sort orders the positions, so
// keys that do not order cleanly (NaN, a None among floats) come out, or fail, as they would.
py::list by_usage_descending(py::handle records, py::handle load_type) {
    // The result is a separate list, which lets balance_out_node keep iterating while move_load
    // removes VEs from the node's own list.
    py::list copy = qrt::list(records);
    py::list keys;
    for (py::handle ve : copy) {
        keys.append(ve.attr("usage"_n)[load_type]);
    }
    py::list positions;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        positions.append(i);
    }
    // The sort compares only the usages collected above, never the VE records. Usages 3, 7, 7 give
    // positions 1, 2, 0: reverse keeps the two equal ones in their original order.
    py::object key_of = keys.attr("__getitem__"_n);
    positions.attr("sort"_n)(py::arg("key") = key_of, py::arg("reverse") = true);
    py::list sorted;
    for (py::handle i : positions) {
        sorted.append(copy[i]);
    }
    return sorted;
}

// Compares with Python's != and raises a bare AssertionError; unlike the C assert macro it stays
// active in release builds.
void assert_differ(py::handle a, py::handle b) {
    if (!qrt::ne(a, b)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

}  // namespace

// A VE with a home node maps to a list of that one id, an unpinned VE to all ids. With nodes 0 and
// 1, a VE on 1 gets [1] and an unpinned one [0, 1]. Unpinned VEs share a single list object, so
// changing it through one entry changes it for the others.
py::dict balancing::placement_map(py::handle self) {
    py::list full_nodes_set = qrt::list(self.attr("node_info"_n).attr("keys"_n)());
    py::dict placement;
    for (py::handle pve : self.attr("all_ves_data"_n)) {
        py::object ve = pve.attr("ve"_n);
        py::object node = pve.attr("node"_n);
        if (node.is_none()) {
            placement[ve] = full_nodes_set;
        } else {
            py::list home;
            home.append(node);
            placement[ve] = home;
        }
    }
    return placement;
}

// The comparison is strict: with 64 GiB of host memory and a threshold of 1.25, limits summing to
// 79 GiB pass and exactly 80 GiB do not.
py::object balancing_is_safe(const Globals&, py::handle self) {
    py::object limits = sum_effective_limits(self.attr("all_ves_data"_n));
    py::object memtotal = self.attr("host"_n).attr("stats"_n).attr("memtotal"_n);
    py::object capacity = qrt::mul(memtotal, self.attr("SAFE_THRESHOLD"_n));
    return qrt::steal(PyObject_RichCompare(capacity.ptr(), limits.ptr(), Py_GT));
}

// Takes a VE off its home node, which must be set and present in node_info. Only the usage
// recorded on that node is subtracted, unlike a move, which takes the VE's whole usage from the
// source.
py::object unpin_pve(const Globals&, py::handle self, py::handle pve) {
    py::object node_info = self.attr("node_info"_n);
    py::object node = node_info[pve.attr("node"_n)];
    for (py::handle load_type : {"mem"_n, "cpu"_n}) {
        py::object load_weight = node.attr("load_weight"_n);
        py::object weight = load_weight[load_type];
        py::object per_node = pve.attr("usage_node"_n)[load_type];
        py::object used = per_node[pve.attr("node"_n)];
        py::object capacity = node.attr("capacity"_n)[load_type];
        // With a weight of 0.50 and 8 used out of a capacity of 32, the node drops to 0.25.
        load_weight[load_type] = qrt::sub(weight, qrt::div(used, capacity));
        // A share larger than the weight leaves the node empty, never below.
        py::object clamped = qrt::max(node.attr("load_weight"_n)[load_type], qrt::integer(0));
        node.attr("load_weight"_n)[load_type] = clamped;
    }
    // The home node is cleared last because the lookups above need it. A VE missing from the
    // node's list raises here, after the weights have already changed.
    node.attr("ves"_n).attr("remove"_n)(pve);
    pve.attr("node"_n) = py::none();
    debug(self)("Unpin VE: %s"_n, pve);
    return py::none();
}

// Returns True when a move ended the overload or the migration limit was reached, and None when
// there was nothing to do or the targets ran out. get_numa_migrations goes on to another node only
// after True.
py::object balance_out_node(const Globals&, py::handle self, py::handle load_type,
                            py::handle node_num, py::handle target_nodes) {
    py::object node = self.attr("node_info"_n)[node_num];
    py::object log_debug = debug(self);
    py::str node_text(node);
    py::object weight = node.attr("load_weight"_n)[load_type];
    log_debug("balance out node %s: %s: %.4f"_n, node_text, load_type, weight);
    if (!qrt::truth(self.attr("node_is_overloaded"_n)(load_type, node))) {
        debug(self)("node load is acceptable"_n);
        return py::none();
    }
    debug(self)("node overloaded"_n);
    if (!qrt::truth(node.attr("ves"_n))) {
        debug(self)("no ves to balance out"_n);
        return py::none();
    }

    bool balanced = false;
    bool stop_balancing = false;
    // Copied because targets are used up here, while the caller goes on using its own list.
    py::list dst_nodes = qrt::list(target_nodes);
    while (qrt::truth(dst_nodes)) {
        py::object dst_num = self.attr("find_idliest_node"_n)(load_type, dst_nodes);
        // Dropped before any move is tried, so a target is visited once and the loop ends.
        dst_nodes.attr("remove"_n)(dst_num);
        debug(self)("try to move load to node %s"_n, dst_num);
        py::object dst_node = self.attr("node_info"_n)[dst_num];
        assert_differ(dst_node, node);

        // Sorted again for each target, so VEs that left for an earlier target are no longer
        // offered.
        for (py::handle ve : by_usage_descending(node.attr("ves"_n), load_type)) {
            // Weighs the gain on copies of the load weights; can_move then checks the target's
            // memory and CPU capacity against the VE. Nothing changes until both agree.
            if (!qrt::truth(self.attr("should_move_load"_n)(ve, node, dst_node))) {
                debug(self)(ve_text("should not move ve[", ve));
                continue;
            }
            if (!qrt::truth(self.attr("can_move"_n)(ve, dst_node))) {
                debug(self)(ve_text("can not move ve[", ve));
                continue;
            }
            debug(self)(ve_text("moving ve[", ve));
            // Counts over the whole pass, CPU and memory together, since only get_numa_migrations
            // resets it.
            self.attr("nr_ve_moved"_n) = qrt::add(self.attr("nr_ve_moved"_n), qrt::integer(1));
            self.attr("move_load"_n)(ve, node, dst_node);

            if (!qrt::truth(self.attr("node_is_overloaded"_n)(load_type, node))) {
                balanced = true;
                stop_balancing = true;
            } else {
                py::object nr_ve_moved = self.attr("nr_ve_moved"_n);
                if (qrt::ge(nr_ve_moved, self.attr("MAX_NR_MIGRATE"_n))) {
                    debug(self)("max_nr_migrate (%ld) reached"_n, self.attr("MAX_NR_MIGRATE"_n));
                    stop_balancing = true;
                    self.attr("numa_timeout"_n) = qrt::integer(10);
                }
            }
            if (stop_balancing) {
                debug(self)("node %s %s: %s:%.4f"_n, node,
                            py::str(balanced ? "balanced out" : "still overloaded"), load_type,
                            node.attr("load_weight"_n)[load_type]);
                return py::bool_(true);
            }
        }
        debug(self)("no more ves to balance out"_n);
    }
    return py::none();
}

// Resets the timeout and the move counter first, because balance_out_node adds to the counter and
// may shorten the timeout.
py::object get_numa_migrations(const Globals&, py::handle self) {
    self.attr("numa_timeout"_n) = qrt::integer(60);
    self.attr("nr_ve_moved"_n) = qrt::integer(0);
    // With limits too high for the host, all VEs may run on all nodes, and the recorded homes and
    // load weights stay as they were.
    if (!qrt::truth(self.attr("balancing_is_safe"_n)())) {
        py::list full_nodes_set = qrt::list(self.attr("node_info"_n).attr("keys"_n)());
        py::dict placement;
        for (py::handle pve : self.attr("all_ves_data"_n)) {
            placement[pve.attr("ve"_n)] = full_nodes_set;
        }
        return std::move(placement);
    }

    for (py::handle load_type : {"cpu"_n, "mem"_n}) {
        py::list balanced_nodes = qrt::list(self.attr("node_info"_n).attr("keys"_n)());
        while (qrt::truth(balanced_nodes)) {
            py::object busiest_node = self.attr("find_busiest_node"_n)(load_type, balanced_nodes);
            // Removed before balancing, so a node is never its own target, and nodes already
            // handled take no load from later ones under this load type. The last node left has no
            // targets at all.
            balanced_nodes.attr("remove"_n)(busiest_node);
            py::object balanced =
                self.attr("balance_out_node"_n)(load_type, busiest_node, balanced_nodes);
            debug(self)("--"_n);
            // If the busiest node is acceptable, the remaining ones weigh no more, so there is
            // nothing left to do for this load type.
            if (!qrt::truth(balanced)) break;
        }
    }

    // Limits above a node's memory cannot all be met there: the VEs that still have room to
    // grow lose their home node, judged on the sum as it stood before any of them left.
    for (py::handle item : self.attr("node_info"_n).attr("items"_n)()) {
        py::object node = qrt::unpack_pair(item).second;
        py::object limits = sum_effective_limits(node.attr("ves"_n));
        if (!qrt::gt(limits, node.attr("capacity"_n)["mem"_n])) continue;
        // Iterates over a copy because unpin_pve removes the VE from the node's list.
        for (py::handle pve : qrt::list(node.attr("ves"_n))) {
            py::object rss = pve.attr("rss"_n);
            if (qrt::lt(rss, pve.attr("effective_limit"_n))) self.attr("unpin_pve"_n)(pve);
        }
    }
    debug(self)("--"_n);
    // Built after the unpinning, so VEs that just lost their home are listed with all nodes.
    return placement_map(self);
}

}  // namespace numa
