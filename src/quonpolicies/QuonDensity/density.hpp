// The members of QuonDensity and of its records VERef and Numa, one group per file, and the few
// helpers they share.
#pragma once

#include "quonpolicies/common.hpp"

namespace density {

using qrt::Globals;

// QuonDensity.VERef (veref.cpp).
namespace veref {
py::object init(const Globals& g, py::handle self, py::handle ve);
py::object get_name(const Globals& g, py::handle self);
py::object get_mem_limit(const Globals& g, py::handle self);
py::object get_mem_min(const Globals& g, py::handle self);
py::object get_mem_rss(const Globals& g, py::handle self);
py::object pin_to_node(const Globals& g, py::handle self, py::handle node_id);
py::object pin_to_node_cpus(const Globals& g, py::handle self, py::handle node_id);
py::object refresh_node_cpus_pin(const Globals& g, py::handle self);
py::object reset_node_list(const Globals& g, py::handle self);
py::object get_vcpu_num(const Globals& g, py::handle self);
py::object node_id(const Globals& g, py::handle self);
py::object numa_configured(const Globals& g, py::handle self);
}  // namespace veref

// QuonDensity.Numa, the sampler of one node (numa_sampler.cpp).
namespace numa {
py::object init(const Globals& g, py::handle self, py::handle numa_id);
py::object numa_id(const Globals& g, py::handle self);
py::object get_mem_stats(const Globals& g, py::handle self);
py::object get_cpu_stats(const Globals& g, py::handle self);
py::object get_cpu_usage(const Globals& g, py::handle self);
py::object get_capacity(const Globals& g, py::handle self);
py::object get_usage(const Globals& g, py::handle self);
py::object get_cpu_num(const Globals& g, py::handle self);
}  // namespace numa

// The constructor and the node usage table (usage.cpp).
py::object init(const Globals& g, py::handle self);
py::object get_numa_usage(const Globals& g, py::handle self);

// The VE hooks and the node search (hooks.cpp).
py::object private_try_to_pin_ve(const Globals& g, py::handle self, py::handle ver,
                                 py::handle numa_usage);
py::object try_to_pin_ve(const Globals& g, py::handle self, py::handle ve_name, py::handle action);
py::object ve_activated(const Globals& g, py::handle self, py::handle ve);
py::object ve_deactivated(const Globals& g, py::handle self, py::handle ve);
py::object ve_config_updated(const Globals& g, py::handle self, py::handle ve);

// The rebalancing controller (controller.cpp).
py::object private_controller(const Globals& g, py::handle self);
py::object controller(const Globals& g, py::handle self);

using policy::debug;

// `table.sort(key=itemgetter("load"))`, with `itemgetter` read from the module at call time.
// A call with keywords reads `sort` as a bound attribute, before the key is made.
inline void sort_by_load(const Globals& g, py::handle table) {
    py::object sort = qrt::getattr(table, "sort"_n);
    py::object key = qrt::call(g["itemgetter"_n], "load"_n);
    qrt::call_kw(sort, {}, {{"key"_n, key}});
}

}  // namespace density
