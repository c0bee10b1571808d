// QuonNumaPolicy.VE: the policy's bookkeeping for one VE it places, its memory and smoothed CPU
// use per node, their totals, its resident memory and its home node.
#include "records.hpp"

namespace numa::ve {

namespace {

// `self.ve.numa`, read afresh at each use.
py::object ve_numa(py::handle self) {
    return getattr(getattr(self, "ve"_n), "numa"_n);
}

}  // namespace

py::object init(const Globals& g, py::handle self, py::handle ve) {
    setattr(self, "ve"_n, ve);
    py::object usage_node = qrt::new_dict();
    setitem(usage_node, "cpu"_n, qrt::new_dict());
    setitem(usage_node, "mem"_n, qrt::new_dict());
    setattr(self, "usage_node"_n, usage_node);
    setattr(self, "tv_update"_n, time_now(g));
    setattr(self, "prev_cpu_usage"_n, qrt::new_dict());
    py::object usage = qrt::new_dict();
    setitem(usage, "cpu"_n, qrt::none());
    setitem(usage, "mem"_n, qrt::none());
    setattr(self, "usage"_n, usage);
    setattr(self, "node"_n, qrt::none());
    return qrt::none();
}

py::object update_cpuusage(const Globals& g, py::handle self) {
    py::object delta_ms = elapsed_ms(g, self);
    setattr(self, "tv_update"_n, time_now(g));
    py::object cpustats = getattr(getattr(ve_numa(self), "stats"_n), "cpustats"_n);
    for (auto [node, node_cpustats] : qrt::items(cpustats)) {
        py::object get_cpu_usage = g["get_cpu_usage"_n];
        // CPU ids are unique over the host, so one baseline dict serves every node.
        py::object prev_cpu_usage = getattr(self, "prev_cpu_usage"_n);
        py::object previous =
            qrt::get(getitem(getattr(self, "usage_node"_n), "cpu"_n), node, qrt::integer(0));
        py::object usage =
            qrt::call(get_cpu_usage, node_cpustats, prev_cpu_usage, delta_ms, previous);
        setitem(getitem(getattr(self, "usage_node"_n), "cpu"_n), node, usage);
    }
    return qrt::none();
}

py::object update_memusage(const Globals&, py::handle self) {
    py::object memstats = getattr(getattr(ve_numa(self), "stats"_n), "memstats"_n);
    for (auto [node, node_memstats] : qrt::items(memstats)) {
        py::object memtotal = getattr(node_memstats, "memtotal"_n);
        setitem(getitem(getattr(self, "usage_node"_n), "mem"_n), node, memtotal);
    }
    setattr(self, "rss"_n, method(getattr(self, "ve"_n), "get_rss"_n)());
    return qrt::none();
}

py::object update(const Globals& g, py::handle self) {
    method(ve_numa(self), "update_stats"_n)();
    qrt::Method log_debug = method(getattr(self, "ve"_n), "log_debug"_n);
    log_debug("update NUMA stats: %s"_n, getattr(ve_numa(self), "stats"_n));
    method(self, "update_cpuusage"_n)();
    method(self, "update_memusage"_n)();
    // Nodes that left the VE's statistics keep their last figures, and those still count.
    py::object totals = qrt::new_dict();
    for (auto [load, per_node] : qrt::items(getattr(self, "usage_node"_n))) {
        py::object sum = g["sum"_n];
        py::object figures = method(per_node, "values"_n)();
        setitem(totals, load, qrt::call(sum, figures));
    }
    method(getattr(self, "usage"_n), "update"_n)(totals);
    return qrt::none();
}

py::object numa_configured(const Globals&, py::handle self) {
    return method(getattr(self, "ve"_n), "numa_configured"_n)();
}

py::object effective_limit(const Globals&, py::handle self) {
    return getattr(getattr(self, "ve"_n), "effective_limit"_n);
}

py::object guarantee(const Globals&, py::handle self) {
    return getattr(getattr(getattr(self, "ve"_n), "config"_n), "guarantee"_n);
}

py::object nr_cpus(const Globals&, py::handle self) {
    return getattr(getattr(self, "ve"_n), "nr_cpus"_n);
}

py::object str(const Globals& g, py::handle self) {
    return qrt::str(g, getattr(self, "ve"_n));
}

}  // namespace numa::ve
