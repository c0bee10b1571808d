// QuonNumaPolicy.VE: the policy's bookkeeping for one VE it places, its memory and smoothed CPU
// use per node, their totals, its resident memory and its home node.
#include "records.hpp"

namespace numa::ve {

// Until the first update the record holds no figures: usage totals are None, node is None until
// the pass picks a home, and rss is not set at all. It must therefore be updated before
// validate_ves compares rss with zero.
py::object init(const Globals& g, py::handle self, py::handle ve) {
    self.attr("ve"_n) = ve;
    py::dict usage_node;
    usage_node["cpu"_n] = py::dict();
    usage_node["mem"_n] = py::dict();
    self.attr("usage_node"_n) = usage_node;
    self.attr("tv_update"_n) = g["time"_n].attr("time"_n)();
    self.attr("prev_cpu_usage"_n) = py::dict();
    py::dict usage;
    usage["cpu"_n] = py::none();
    usage["mem"_n] = py::none();
    self.attr("usage"_n) = usage;
    self.attr("node"_n) = py::none();
    return py::none();
}

py::object update_cpuusage(const Globals& g, py::handle self) {
    // Taken before tv_update is overwritten on the next line; the other way round the interval
    // would come out near zero.
    py::object delta_ms = elapsed_ms(g, self);
    self.attr("tv_update"_n) = g["time"_n].attr("time"_n)();
    py::object cpustats = self.attr("ve"_n).attr("numa"_n).attr("stats"_n).attr("cpustats"_n);
    for (py::handle item : cpustats.attr("items"_n)()) {
        auto [node, node_cpustats] = qrt::unpack_pair(item);
        py::object get_cpu_usage = g["get_cpu_usage"_n];
        // CPU ids are unique over the host, so one baseline dict serves every node.
        py::object prev_cpu_usage = self.attr("prev_cpu_usage"_n);
        // A node seen for the first time has no average yet and starts from 0.
        py::object previous =
            self.attr("usage_node"_n)["cpu"_n].attr("get"_n)(node, qrt::integer(0));
        py::object usage = get_cpu_usage(node_cpustats, prev_cpu_usage, delta_ms, previous);
        self.attr("usage_node"_n)["cpu"_n][node] = usage;
    }
    return py::none();
}

py::object update_memusage(const Globals&, py::handle self) {
    py::object memstats = self.attr("ve"_n).attr("numa"_n).attr("stats"_n).attr("memstats"_n);
    for (py::handle item : memstats.attr("items"_n)()) {
        auto [node, node_memstats] = qrt::unpack_pair(item);
        py::object memtotal = node_memstats.attr("memtotal"_n);
        // Memory is stored as read, without the averaging CPU use gets. A negative figure is kept
        // here and makes validate_ves drop the VE from the pass.
        self.attr("usage_node"_n)["mem"_n][node] = memtotal;
    }
    self.attr("rss"_n) = self.attr("ve"_n).attr("get_rss"_n)();
    return py::none();
}

py::object update(const Globals& g, py::handle self) {
    // Comes first because both update steps below read numa.stats. They are called through self,
    // so a derived record's override takes effect.
    self.attr("ve"_n).attr("numa"_n).attr("update_stats"_n)();
    py::object log_debug = self.attr("ve"_n).attr("log_debug"_n);
    log_debug("update NUMA stats: %s"_n, self.attr("ve"_n).attr("numa"_n).attr("stats"_n));
    self.attr("update_cpuusage"_n)();
    self.attr("update_memusage"_n)();
    // Nodes that left the VE's statistics keep their last figures, and those still count.
    py::dict totals;
    for (py::handle item : self.attr("usage_node"_n).attr("items"_n)()) {
        auto [load, per_node] = qrt::unpack_pair(item);
        // With mem at {0: 300, 1: 100} the mem total is 400; a load with no nodes yet sums to 0.
        totals[load] = g["sum"_n](per_node.attr("values"_n)());
    }
    // Updates the dict in place, so a holder of usage sees the new totals.
    self.attr("usage"_n).attr("update"_n)(totals);
    return py::none();
}

py::object numa_configured(const Globals&, py::handle self) {
    // Asked of the VE at each call, as are the limits below; the record keeps no copy.
    return self.attr("ve"_n).attr("numa_configured"_n)();
}

py::object effective_limit(const Globals&, py::handle self) {
    return self.attr("ve"_n).attr("effective_limit"_n);
}

py::object guarantee(const Globals&, py::handle self) {
    return self.attr("ve"_n).attr("config"_n).attr("guarantee"_n);
}

py::object nr_cpus(const Globals&, py::handle self) {
    return self.attr("ve"_n).attr("nr_cpus"_n);
}

py::object str(const Globals&, py::handle self) {
    // Lets a log call that formats the record with %s, as drop_from_pass does, show the VE's own
    // text.
    return py::str(self.attr("ve"_n));
}

}  // namespace numa::ve
