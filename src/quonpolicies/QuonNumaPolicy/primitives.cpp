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
    for (py::handle n : nodes) {
        py::object node = self.attr("node_info"_n)[n];
        py::object key = node.attr("load_weight"_n)[load_type];
        if (!best || qrt::compare(key, best_key, op)) {
            best = py::reinterpret_borrow<py::object>(n);
            best_key = key;
        }
    }
    if (!best) qrt::raise(PyExc_ValueError, empty);
    return best;
}

// `self.quality_function(a) + self.quality_function(b)`, called in that order.
py::object quality_of_pair(py::handle self, py::handle a, py::handle b) {
    py::object first = self.attr("quality_function"_n)(a);
    py::object second = self.attr("quality_function"_n)(b);
    return qrt::add(first, second);
}

}  // namespace

py::object quality_function(const Globals&, py::handle self, py::handle load_weight) {
    py::object res = qrt::integer(0);
    for (py::handle load_type : {"mem"_n, "cpu"_n}) {
        py::object weight = load_weight[load_type];
        py::object diff = qrt::sub(weight, self.attr("AVG_LOADS"_n)[load_type]);
        py::object share = qrt::div(self.attr("LOAD_WEIGHTS_PCT"_n)[load_type], qrt::real(100.0));
        py::object v = qrt::mul(diff, share);
        res = qrt::add(res, qrt::mul(v, v));
    }
    return res;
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
    py::object avg = self.attr("AVG_LOADS"_n)[load_type];
    py::object v = node.attr("load_weight"_n)[load_type];
    if (qrt::le(v, avg)) return py::bool_(false);
    // A lightly loaded node is left alone however far above the average it is.
    py::object pct = qrt::mul(v, qrt::integer(100));
    if (qrt::le(pct, self.attr("MIN_MAX_LOADS_PCT"_n)[load_type])) return py::bool_(false);
    py::object excess = qrt::mul(qrt::div(qrt::sub(v, avg), avg), qrt::integer(100));
    py::object allowed = qrt::sub(self.attr("IMBALANCE_PCT"_n)[load_type], qrt::integer(100));
    return qrt::compared(excess, allowed, Py_GT);
}

// The source gives up the VE's memory on every node, while the destination gains only what is
// resident: that is what a move can be expected to bring along.
py::object move(const Globals&, py::handle, py::handle ve, py::handle lw_src, py::handle lw_dst,
                py::handle src, py::handle dst) {
    for (py::handle load_type : {"mem"_n, "cpu"_n}) {
        py::object src_weight = lw_src[load_type];
        py::object usage = ve.attr("usage"_n)[load_type];
        py::object src_share = qrt::div(usage, src.attr("capacity"_n)[load_type]);
        lw_src[load_type] = qrt::sub(src_weight, src_share);

        py::object dst_weight = lw_dst[load_type];
        py::object moved;
        if (qrt::eq(load_type, "mem"_n)) {
            moved = ve.attr("rss"_n);
        } else {
            moved = ve.attr("usage"_n)[load_type];
        }
        py::object dst_share = qrt::div(moved, dst.attr("capacity"_n)[load_type]);
        lw_dst[load_type] = qrt::add(dst_weight, dst_share);
    }
    return py::none();
}

py::object move_load(const Globals&, py::handle self, py::handle ve, py::handle src,
                     py::handle dst) {
    py::object move_weights = self.attr("_QuonNumaPolicy__move"_n);
    py::object lw_src = src.attr("load_weight"_n);
    py::object lw_dst = dst.attr("load_weight"_n);
    move_weights(ve, lw_src, lw_dst, src, dst);
    src.attr("ves"_n).attr("remove"_n)(ve);
    dst.attr("ves"_n).attr("append"_n)(ve);
    ve.attr("node"_n) = qrt::to_int(dst);
    return py::none();
}

py::object should_move_load(const Globals& g, py::handle self, py::handle ve, py::handle src,
                            py::handle dst) {
    py::object lw_src = src.attr("load_weight"_n).attr("copy"_n)();
    py::object lw_dst = dst.attr("load_weight"_n).attr("copy"_n)();
    py::object before = quality_of_pair(self, lw_src, lw_dst);
    self.attr("_QuonNumaPolicy__move"_n)(ve, lw_src, lw_dst, src, dst);
    py::object after = quality_of_pair(self, lw_src, lw_dst);

    py::object round = g["round"_n];
    py::object difference = qrt::sub(before, after);
    py::object digits = self.attr("SHOULD_MOVE_PRECISION"_n);
    py::object gain = round(difference, digits);
    py::object pow = g["math"_n].attr("pow"_n);
    py::object exponent = qrt::neg(self.attr("SHOULD_MOVE_PRECISION"_n));
    py::object precision = pow(qrt::integer(10), exponent);
    if (!qrt::ge(gain, precision)) return py::bool_(false);
    // Whatever the gain, a move must not fill the destination's memory.
    return qrt::compared(lw_dst["mem"_n], qrt::integer(1), Py_LT);
}

py::object can_move(const Globals&, py::handle self, py::handle ve, py::handle dst_node) {
    py::object n = qrt::to_int(dst_node);
    py::object suitable = self.attr("get_suitable_nodes"_n)(ve);
    return py::bool_(qrt::contains(suitable, n));
}

py::object get_suitable_nodes(const Globals&, py::handle self, py::handle ve) {
    py::list res;
    for (py::handle item : self.attr("node_info"_n).attr("items"_n)()) {
        auto [n, node] = qrt::unpack_pair(item);
        py::object mem = node.attr("capacity"_n)["mem"_n];
        if (!qrt::ge(mem, ve.attr("effective_limit"_n))) continue;
        py::object cpu = node.attr("capacity"_n)["cpu"_n];
        if (!qrt::ge(cpu, ve.attr("nr_cpus"_n))) continue;
        res.append(n);
    }
    return std::move(res);
}

py::object get_best_node(const Globals&, py::handle self, py::handle ve) {
    py::object suitable = self.attr("get_suitable_nodes"_n)(ve);
    if (!qrt::truth(suitable)) return py::none();
    // The node that already holds most of the VE's memory; on a tie the first in table order.
    py::object best;
    py::object most;
    for (py::handle n : suitable) {
        py::object mem = ve.attr("usage_node"_n)["mem"_n][n];
        if (!best || qrt::gt(mem, most)) {
            best = py::reinterpret_borrow<py::object>(n);
            most = mem;
        }
    }
    if (!best) qrt::raise(PyExc_ValueError, "max() arg is an empty sequence");
    return best;
}

}  // namespace numa
