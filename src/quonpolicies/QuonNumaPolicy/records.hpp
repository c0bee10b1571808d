// The node and VE records of QuonNumaPolicy, the CPU-use averaging they share, the balancing
// primitives and the statistics update, with the few helpers these have in common.
#pragma once

#include "quonpolicies/common.hpp"

#include "load_types.hpp"
#include "operations.hpp"

namespace numa {

// `time.time()`, the module read from the globals at each call.
inline py::object time_now(const Globals& g) {
    return qrt::method(g["time"_n], "time"_n)();
}

// CPU use from cumulative tick counters (cpu_usage.cpp).
py::object get_cpu_usage(const Globals& g, py::handle new_cpu_usage, py::handle prev_cpu_usage,
                         py::handle delta_ms, py::handle avrg);
// `max(time.time() - self.tv_update, 0) * 1000`: milliseconds since the record's last sample.
py::object elapsed_ms(const Globals& g, py::handle self);

// QuonNumaPolicy.Node (node.cpp).
namespace node {
py::object init(const Globals& g, py::handle self, py::handle n);
py::object update(const Globals& g, py::handle self);
py::object str(const Globals& g, py::handle self);
py::object to_int(const Globals& g, py::handle self);
}  // namespace node

// QuonNumaPolicy.VE (ve.cpp).
namespace ve {
py::object init(const Globals& g, py::handle self, py::handle ve);
py::object update_cpuusage(const Globals& g, py::handle self);
py::object update_memusage(const Globals& g, py::handle self);
py::object update(const Globals& g, py::handle self);
py::object numa_configured(const Globals& g, py::handle self);
py::object effective_limit(const Globals& g, py::handle self);
py::object guarantee(const Globals& g, py::handle self);
py::object nr_cpus(const Globals& g, py::handle self);
py::object str(const Globals& g, py::handle self);
}  // namespace ve

// Balancing primitives (primitives.cpp).
py::object get_suitable_nodes(const Globals& g, py::handle self, py::handle ve);
py::object get_best_node(const Globals& g, py::handle self, py::handle ve);
py::object quality_function(const Globals& g, py::handle self, py::handle load_weight);
py::object find_busiest_node(const Globals& g, py::handle self, py::handle load_type,
                             py::handle nodes);
py::object find_idliest_node(const Globals& g, py::handle self, py::handle load_type,
                             py::handle nodes);
py::object node_is_overloaded(const Globals& g, py::handle self, py::handle load_type,
                              py::handle node);
py::object move(const Globals& g, py::handle self, py::handle ve, py::handle lw_src,
                py::handle lw_dst, py::handle src, py::handle dst);
py::object move_load(const Globals& g, py::handle self, py::handle ve, py::handle src,
                     py::handle dst);
py::object should_move_load(const Globals& g, py::handle self, py::handle ve, py::handle src,
                            py::handle dst);
py::object can_move(const Globals& g, py::handle self, py::handle ve, py::handle dst_node);

// The statistics update (stats.cpp).
py::object validate_ves(const Globals& g, py::handle self);
py::object adjust_loads_and_compute_avgs(const Globals& g, py::handle self);
py::object update_numa_stats(const Globals& g, py::handle self);

}  // namespace numa
