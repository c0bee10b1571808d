// The balancing pass, the VE hooks with fast pinning, and the memory-pressure members of
// QuonNumaPolicy, with the few helpers they share.
#pragma once

#include "quonpolicies/common.hpp"

#include "load_types.hpp"
#include "operations.hpp"

namespace numa {

// The pass and its placement map (pass.cpp).
py::object balance_out_node(const Globals& g, py::handle self, py::handle load_type,
                            py::handle node_num, py::handle target_nodes);
py::object unpin_pve(const Globals& g, py::handle self, py::handle pve);
py::object balancing_is_safe(const Globals& g, py::handle self);
py::object get_numa_migrations(const Globals& g, py::handle self);

// VE hooks and fast pinning (hooks.cpp).
py::object migration_is_fast(const Globals& g, py::handle self, py::handle ve, py::handle node);
py::object get_numa_pve(const Globals& g, py::handle self, py::handle ve);
py::object register_numa_pve(const Globals& g, py::handle self, py::handle ve);
py::object try_fast_pin(const Globals& g, py::handle self, py::handle pve);
py::object numa_policy_active(const Globals& g, py::handle self);
py::object ve_activated(const Globals& g, py::handle self, py::handle ve);
py::object ve_config_updated(const Globals& g, py::handle self, py::handle ve);
py::object ve_deactivated(const Globals& g, py::handle self, py::handle ve);
py::object check_guarantee_restriction(const Globals& g, py::handle self, py::handle pve,
                                       py::handle node);

// Memory pressure and host CPU load (pressure.cpp).
py::object host_cpu_load(const Globals& g, py::handle self);
py::object node_under_pressure(const Globals& g, py::handle self, py::handle node);
py::object get_low_memory_param(const Globals& g, py::handle self);

// Helpers shared by the pass, the hooks and the memory-pressure members.
namespace balancing {

// Shared by the pass and the memory-pressure hook: each record of `all_ves_data` to a
// one-element list of its home node, or to one shared list of every node of the table.
py::object placement_map(const Globals& g, py::handle self);

// `sum(ve.effective_limit for ve in records)`.
inline py::object sum_effective_limits(py::handle records) {
    py::object total = qrt::integer(0);
    for (py::handle ve : qrt::iterate(records)) {
        total = qrt::add(total, qrt::getattr(ve, "effective_limit"_n));
    }
    return total;
}

using policy::debug;

}  // namespace balancing

}  // namespace numa
