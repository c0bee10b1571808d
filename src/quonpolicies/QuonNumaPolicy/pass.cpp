// The balancing pass: VEs move one at a time from overloaded nodes to the idlest ones, CPU load
// first, then memory; over-committed nodes give up their VEs; the placement map goes back.
#include "balancing.hpp"

namespace numa {

using namespace balancing;

namespace {

// `f"moving ve[{pve.ve.name}]"`: one finished text, the name formatted as an f-string does.
py::object ve_text(const qrt::Name& piece, py::handle pve) {
    // The piece passed in already ends with the opening bracket; only the closing one is added
    // here.
    py::object name = getattr(getattr(pve, "ve"_n), "name"_n);
    return qrt::join({piece, qrt::format_value(name), "]"_n});
}

// `sorted(records, key=lambda ve: ve.usage[load_type], reverse=True)`: largest first, and
// records of equal use keep their order. The interpreter's own sort orders the positions, so
// keys that do not order cleanly (NaN, a None among floats) come out, or fail, as they would.
py::object by_usage_descending(py::handle records, py::handle load_type) {
    // The result is a list of its own, which lets balance_out_node walk it while move_load takes
    // records out of the node's list.
    py::object copy = qrt::list(records);
    py::object keys = qrt::new_list();
    for (py::handle ve : qrt::iterate(copy)) {
        qrt::list_append(keys, getitem(getattr(ve, "usage"_n), load_type));
    }
    py::object positions = qrt::new_list();
    // Positions are sorted instead of records. For usages 3, 7, 3 the positions 0, 1, 2 become 1,
    // 0, 2: the largest leads, and the two equal ones stay in order because Python's reverse sort
    // is still stable.
    for (Py_ssize_t i = 0, n = qrt::len(keys); i < n; ++i) {
        qrt::list_append(positions, qrt::integer(static_cast<long>(i)));
    }
    py::object sort = getattr(positions, "sort"_n);
    py::object key_of = getattr(keys, "__getitem__"_n);
    qrt::call_kw(sort, {}, {{"key"_n, key_of}, {"reverse"_n, qrt::boolean(true)}});
    py::object sorted = qrt::new_list();
    for (py::handle i : qrt::iterate(positions)) {
        qrt::list_append(sorted, getitem(copy, i));
    }
    return sorted;
}

// `assert a != b`
void assert_differ(py::handle a, py::handle b) {
    if (!qrt::ne(a, b)) qrt::raise(PyExc_AssertionError, qrt::none());
}

}  // namespace

// A record with a home node maps to a list of that one node, and a record whose node is None maps
// to all known nodes. With nodes 0 and 1, a VE on node 1 gets [1] and an unpinned one gets [0, 1].
// The unpinned VEs share a single list object, so changing it for one changes it for all.
py::object balancing::placement_map(const Globals& g, py::handle self) {
    py::object full_nodes_set = qrt::list(g, method(getattr(self, "node_info"_n), "keys"_n)());
    py::object placement = qrt::new_dict();
    for (py::handle pve : qrt::iterate(getattr(self, "all_ves_data"_n))) {
        py::object ve = getattr(pve, "ve"_n);
        py::object node = getattr(pve, "node"_n);
        if (node.is_none()) {
            setitem(placement, ve, full_nodes_set);
        } else {
            setitem(placement, ve, qrt::list_of(node));
        }
    }
    return placement;
}

// The comparison is strict, so limits exactly equal to the scaled host memory count as not safe.
py::object balancing_is_safe(const Globals&, py::handle self) {
    py::object limits = sum_effective_limits(getattr(self, "all_ves_data"_n));
    py::object memtotal = policy::host_stat(self, "memtotal"_n);
    py::object capacity = qrt::mul(memtotal, getattr(self, "SAFE_THRESHOLD"_n));
    return qrt::compared(capacity, limits, Py_GT);
}

// The record must have a home node and be in that node's list, since the node number indexes the
// tables and removal from a list raises when the item is absent.
py::object unpin_pve(const Globals& g, py::handle self, py::handle pve) {
    py::object node_info = getattr(self, "node_info"_n);
    py::object node = getitem(node_info, getattr(pve, "node"_n));
    for (py::handle load_type : load_types("mem"_n, "cpu"_n)) {
        py::object load_weight = getattr(node, "load_weight"_n);
        Num weight = getitem(load_weight, load_type);
        // Only what the VE uses on this node is taken off, unlike a move, which takes off its
        // whole usage. With a weight of 0.6 and 2 units used of a capacity of 10, 0.4 remains.
        py::object per_node = getitem(getattr(pve, "usage_node"_n), load_type);
        Num used = getitem(per_node, getattr(pve, "node"_n));
        Num capacity = getitem(getattr(node, "capacity"_n), load_type);
        setitem(load_weight, load_type, weight - used / capacity);
        // A share larger than the weight leaves the node empty, never below.
        Num reduced = getitem(getattr(node, "load_weight"_n), load_type);
        Num clamped = qrt::max(g, reduced, Num::of(0L));
        setitem(getattr(node, "load_weight"_n), load_type, clamped);
    }
    method(getattr(node, "ves"_n), "remove"_n)(pve);
    // The node is cleared last because the steps above still read it; from then on placement_map
    // lets the VE run on all nodes.
    setattr(pve, "node"_n, qrt::none());
    debug(self)("Unpin VE: %s"_n, pve);
    return qrt::none();
}

// Returns True when it stopped after a move, either because the node is no longer overloaded or
// because the move limit was reached. It returns None when there was nothing to do or the targets
// ran out, and the caller then ends the pass for this load type.
py::object balance_out_node(const Globals& g, py::handle self, py::handle load_type,
                            py::handle node_num, py::handle target_nodes) {
    py::object node = getitem(getattr(self, "node_info"_n), node_num);
    qrt::Method log_debug = debug(self);
    py::object node_text = qrt::str(g, node);
    py::object weight = getitem(getattr(node, "load_weight"_n), load_type);
    log_debug("balance out node %s: %s: %.4f"_n, node_text, load_type, weight);
    if (!qrt::truth(method(self, "node_is_overloaded"_n)(load_type, node))) {
        debug(self)("node load is acceptable"_n);
        return qrt::none();
    }
    debug(self)("node overloaded"_n);
    if (!qrt::truth(getattr(node, "ves"_n))) {
        debug(self)("no ves to balance out"_n);
        return qrt::none();
    }

    bool balanced = false;
    bool stop_balancing = false;
    // Targets are struck off a copy, because the caller keeps using its own list to choose the
    // next busiest node.
    py::object dst_nodes = qrt::list(g, target_nodes);
    while (qrt::truth(dst_nodes)) {
        // The idlest target is chosen afresh each round, since earlier moves have changed the
        // weights. Removing it at once means each target is tried a single time and the loop ends.
        py::object dst_num = method(self, "find_idliest_node"_n)(load_type, dst_nodes);
        method(dst_nodes, "remove"_n)(dst_num);
        debug(self)("try to move load to node %s"_n, dst_num);
        py::object dst_node = getitem(getattr(self, "node_info"_n), dst_num);
        // The caller has to leave the source out of the targets; moving a VE onto its own node
        // would be meaningless.
        assert_differ(dst_node, node);

        for (py::handle ve : qrt::iterate(by_usage_descending(getattr(node, "ves"_n), load_type))) {
            // This trial works on copies of the weights, so a refusal leaves both nodes as they
            // were.
            if (!qrt::truth(method(self, "should_move_load"_n)(ve, node, dst_node))) {
                debug(self)(ve_text("should not move ve["_n, ve));
                continue;
            }
            if (!qrt::truth(method(self, "can_move"_n)(ve, dst_node))) {
                debug(self)(ve_text("can not move ve["_n, ve));
                continue;
            }
            debug(self)(ve_text("moving ve["_n, ve));
            // The counter runs across all nodes and both load types of one pass, so the limit is
            // not per node.
            setattr(self, "nr_ve_moved"_n,
                    qrt::add(getattr(self, "nr_ve_moved"_n), qrt::integer(1)));
            method(self, "move_load"_n)(ve, node, dst_node);

            // The overload test is repeated after every move so that no more VEs leave than are
            // needed.
            if (!qrt::truth(method(self, "node_is_overloaded"_n)(load_type, node))) {
                balanced = true;
                stop_balancing = true;
            } else {
                py::object nr_ve_moved = getattr(self, "nr_ve_moved"_n);
                if (qrt::ge(nr_ve_moved, getattr(self, "MAX_NR_MIGRATE"_n))) {
                    debug(self)("max_nr_migrate (%ld) reached"_n,
                                getattr(self, "MAX_NR_MIGRATE"_n));
                    stop_balancing = true;
                    // Replaces the 60 set at the start of the pass, as the node is still
                    // overloaded and work remains.
                    setattr(self, "numa_timeout"_n, qrt::integer(10));
                }
            }
            if (stop_balancing) {
                const qrt::Name& outcome = balanced ? "balanced out"_n : "still overloaded"_n;
                debug(self)("node %s %s: %s:%.4f"_n, node, outcome, load_type,
                            getitem(getattr(node, "load_weight"_n), load_type));
                return qrt::boolean(true);
            }
        }
        debug(self)("no more ves to balance out"_n);
    }
    return qrt::none();
}

py::object get_numa_migrations(const Globals& g, py::handle self) {
    setattr(self, "numa_timeout"_n, qrt::integer(60));
    setattr(self, "nr_ve_moved"_n, qrt::integer(0));
    // When limits exceed what the host can carry, every VE may run on all nodes. The records keep
    // their home nodes, since only the returned map is changed.
    if (!qrt::truth(method(self, "balancing_is_safe"_n)())) {
        py::object full_nodes_set = qrt::list(g, method(getattr(self, "node_info"_n), "keys"_n)());
        py::object placement = qrt::new_dict();
        for (py::handle pve : qrt::iterate(getattr(self, "all_ves_data"_n))) {
            setitem(placement, getattr(pve, "ve"_n), full_nodes_set);
        }
        return placement;
    }

    for (py::handle load_type : load_types("cpu"_n, "mem"_n)) {
        py::object balanced_nodes = qrt::list(g, method(getattr(self, "node_info"_n), "keys"_n)());
        while (qrt::truth(balanced_nodes)) {
            py::object busiest_node =
                method(self, "find_busiest_node"_n)(load_type, balanced_nodes);
            // The busiest node leaves the list for good, so it never becomes a target later for
            // this load type. With nodes 0, 1 and 2 and node 1 busiest, the targets are 0 and 2;
            // the next node then has one target and the last has none.
            method(balanced_nodes, "remove"_n)(busiest_node);
            py::object balanced =
                method(self, "balance_out_node"_n)(load_type, busiest_node, balanced_nodes);
            debug(self)("--"_n);
            // Nodes come in falling order of load and share one average and one set of limits, so
            // once the busiest is acceptable the remaining ones are too. The loop also ends here
            // when an overloaded node could not be relieved.
            if (!qrt::truth(balanced)) break;
        }
    }

    // Limits above a node's memory cannot all be met there: the VEs that still have room to
    // grow lose their home node, judged on the sum as it stood before any of them left.
    for (auto [n, node] : qrt::items(getattr(self, "node_info"_n))) {
        // For example, limits of 6 and 5 on a node with memory 10 add up to 11 and lead to
        // unpinning, while 6 and 4 just fit and are left alone.
        py::object limits = sum_effective_limits(getattr(node, "ves"_n));
        if (!qrt::gt(limits, getitem(getattr(node, "capacity"_n), "mem"_n))) continue;
        // A copy is walked because unpin_pve removes records from the node's own list, which would
        // make a direct walk skip entries.
        for (py::handle pve : qrt::iterate(qrt::list(g, getattr(node, "ves"_n)))) {
            py::object rss = getattr(pve, "rss"_n);
            // A VE already at its limit cannot grow further, so it keeps its home node.
            if (qrt::lt(rss, getattr(pve, "effective_limit"_n))) {
                method(self, "unpin_pve"_n)(pve);
            }
        }
    }
    debug(self)("--"_n);
    // Built last so that the map reflects both the moves and the unpinning above.
    return placement_map(g, self);
}

}  // namespace numa
