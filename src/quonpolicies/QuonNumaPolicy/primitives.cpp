// The balancing primitives: the quality measure, the busiest and idliest node, the overload
// test, moving one VE's load between two nodes (for real or on trial copies), and which nodes
// can hold a VE. Tables and constants are read through the policy object at each use, so a
// derived policy or a test may replace them.
#include "records.hpp"

namespace numa {

namespace {

// Builtin max()/min() with a key: the first of equal keys wins, since the candidate is
// replaced only on a strictly better key.
py::object extreme_node(py::handle self, py::handle load_type, py::handle nodes, int op,
                        const char* empty) {
    py::object best;
    py::object best_key;
    for (py::handle n : qrt::iterate(nodes)) {
        py::object node = getitem(getattr(self, "node_info"_n), n);
        py::object key = getitem(getattr(node, "load_weight"_n), load_type);
        if (!best || qrt::compare(key, best_key, op)) {
            best = qrt::borrow(n.ptr());
            best_key = key;
        }
    }
    if (!best) qrt::raise(PyExc_ValueError, empty);
    return best;
}

// `self.quality_function(a) + self.quality_function(b)`, called in that order.
Num quality_of_pair(py::handle self, py::handle a, py::handle b) {
    Num first = method(self, "quality_function"_n)(a);
    Num second = method(self, "quality_function"_n)(b);
    return first + second;
}

}  // namespace

py::object quality_function(const Globals&, py::handle self, py::handle load_weight) {
    Num res = Num::of(0L);
    for (py::handle load_type : load_types("mem"_n, "cpu"_n)) {
        Num weight = getitem(load_weight, load_type);
        Num diff = weight - getitem(getattr(self, "AVG_LOADS"_n), load_type);
        Num pct = getitem(getattr(self, "LOAD_WEIGHTS_PCT"_n), load_type);
        Num v = diff * (pct / Num::of(100.0));
        res = res + v * v;
    }
    return res.object();
}

py::object find_busiest_node(const Globals&, py::handle self, py::handle load_type,
                             py::handle nodes) {
    return extreme_node(self, load_type, nodes, Py_GT, "max() arg is an empty sequence");
}

py::object find_idliest_node(const Globals&, py::handle self, py::handle load_type,
                             py::handle nodes) {
    return extreme_node(self, load_type, nodes, Py_LT, "min() arg is an empty sequence");
}

py::object node_is_overloaded(const Globals&, py::handle self, py::handle load_type,
                              py::handle node) {
    Num avg = getitem(getattr(self, "AVG_LOADS"_n), load_type);
    Num v = getitem(getattr(node, "load_weight"_n), load_type);
    if (v <= avg) return qrt::boolean(false);
    // A lightly loaded node is left alone however far above the average it is.
    Num pct = v * Num::of(100L);
    if (pct <= getitem(getattr(self, "MIN_MAX_LOADS_PCT"_n), load_type)) {
        return qrt::boolean(false);
    }
    Num excess = (v - avg) / avg * Num::of(100L);
    Num allowed = Num(getitem(getattr(self, "IMBALANCE_PCT"_n), load_type)) - Num::of(100L);
    return qrt::compared(excess, allowed, Py_GT);
}

// The source gives up the VE's memory on every node, while the destination gains only what is
// resident: that is what a move can be expected to bring along.
py::object move(const Globals&, py::handle, py::handle ve, py::handle lw_src, py::handle lw_dst,
                py::handle src, py::handle dst) {
    for (py::handle load_type : load_types("mem"_n, "cpu"_n)) {
        Num src_weight = getitem(lw_src, load_type);
        Num usage = getitem(getattr(ve, "usage"_n), load_type);
        Num src_share = usage / getitem(getattr(src, "capacity"_n), load_type);
        setitem(lw_src, load_type, src_weight - src_share);

        Num dst_weight = getitem(lw_dst, load_type);
        py::object moved;
        if (qrt::eq(load_type, "mem"_n)) {
            moved = getattr(ve, "rss"_n);
        } else {
            moved = getitem(getattr(ve, "usage"_n), load_type);
        }
        Num dst_share = Num(moved) / getitem(getattr(dst, "capacity"_n), load_type);
        setitem(lw_dst, load_type, dst_weight + dst_share);
    }
    return qrt::none();
}

py::object move_load(const Globals& g, py::handle self, py::handle ve, py::handle src,
                     py::handle dst) {
    qrt::Method move_weights = method(self, "_QuonNumaPolicy__move"_n);
    py::object lw_src = getattr(src, "load_weight"_n);
    py::object lw_dst = getattr(dst, "load_weight"_n);
    move_weights(ve, lw_src, lw_dst, src, dst);
    method(getattr(src, "ves"_n), "remove"_n)(ve);
    method(getattr(dst, "ves"_n), "append"_n)(ve);
    qrt::setattr(ve, "node"_n, qrt::to_int(g, dst));
    return qrt::none();
}

py::object should_move_load(const Globals& g, py::handle self, py::handle ve, py::handle src,
                            py::handle dst) {
    py::object lw_src = method(getattr(src, "load_weight"_n), "copy"_n)();
    py::object lw_dst = method(getattr(dst, "load_weight"_n), "copy"_n)();
    Num before = quality_of_pair(self, lw_src, lw_dst);
    method(self, "_QuonNumaPolicy__move"_n)(ve, lw_src, lw_dst, src, dst);
    Num after = quality_of_pair(self, lw_src, lw_dst);

    py::object round = g["round"_n];
    Num difference = before - after;
    py::object digits = getattr(self, "SHOULD_MOVE_PRECISION"_n);
    py::object gain = qrt::call(round, difference, digits);
    qrt::Method pow = method(g["math"_n], "pow"_n);
    py::object exponent = qrt::neg(getattr(self, "SHOULD_MOVE_PRECISION"_n));
    py::object precision = pow(qrt::integer(10), exponent);
    if (!qrt::ge(gain, precision)) return qrt::boolean(false);
    // Whatever the gain, a move must not fill the destination's memory.
    return qrt::compared(getitem(lw_dst, "mem"_n), qrt::integer(1), Py_LT);
}

py::object can_move(const Globals& g, py::handle self, py::handle ve, py::handle dst_node) {
    py::object n = qrt::to_int(g, dst_node);
    py::object suitable = method(self, "get_suitable_nodes"_n)(ve);
    return qrt::boolean(qrt::contains(suitable, n));
}

py::object get_suitable_nodes(const Globals&, py::handle self, py::handle ve) {
    py::object res = qrt::new_list();
    for (auto [n, node] : qrt::items(getattr(self, "node_info"_n))) {
        py::object mem = getitem(getattr(node, "capacity"_n), "mem"_n);
        if (!qrt::ge(mem, getattr(ve, "effective_limit"_n))) continue;
        py::object cpu = getitem(getattr(node, "capacity"_n), "cpu"_n);
        if (!qrt::ge(cpu, getattr(ve, "nr_cpus"_n))) continue;
        qrt::list_append(res, n);
    }
    return res;
}

py::object get_best_node(const Globals&, py::handle self, py::handle ve) {
    py::object suitable = method(self, "get_suitable_nodes"_n)(ve);
    if (!qrt::truth(suitable)) return qrt::none();
    // The node that already holds most of the VE's memory; on a tie the first in table order.
    py::object best;
    py::object most;
    for (py::handle n : qrt::iterate(suitable)) {
        py::object mem = getitem(getitem(getattr(ve, "usage_node"_n), "mem"_n), n);
        if (!best || qrt::gt(mem, most)) {
            best = qrt::borrow(n.ptr());
            most = mem;
        }
    }
    if (!best) qrt::raise(PyExc_ValueError, "max() arg is an empty sequence");
    return best;
}

}  // namespace numa
