// The NUMA balancing policy module: its definitions in order, the policy class with its
// constants, tables and record classes, and the constructor.
#include "runtime/runtime.hpp"

#include "balancing.hpp"
#include "records.hpp"

using qrt::Globals;

namespace {

const char* const kPolicyDoc =
    "Basis NUMA load manager policy.\n"
    "\n"
    "    Balance small workloads among NUMA nodes. Takes in account both CPU\n"
    "    and memory VE usage.\n"
    "    Huge loads (more than one node capacity) can be problem (or not).\n"
    "    ";

// `{first: first_value, second: second_value}`
py::object load_table(const qrt::Name& first, long first_value, const qrt::Name& second,
                      long second_value) {
    // A new dict is built on each call, so the percentage tables below never share storage even
    // where their numbers match.
    py::object table = qrt::new_dict();
    qrt::setitem(table, first, qrt::integer(first_value));
    qrt::setitem(table, second, qrt::integer(second_value));
    return table;
}

// Only the base constructor runs here: the tables and limits are class attributes, so an instance
// reads the shared ones until something assigns its own.
py::object init(const Globals& g, py::handle self) {
    qrt::method(qrt::super(g, "QuonNumaPolicy"_n, self), "__init__"_n)();
    return qrt::none();
}

// Entries go in one after another like the statements of a Python class body, so a value that
// reads an earlier one has to come after it.
void define_policy(qrt::Module& m) {
    qrt::ClassBody policy(m, "QuonNumaPolicy", {"NumaPolicy"}, kPolicyDoc);
    policy.set("MAX_NR_MIGRATE", qrt::integer(5));
    // node_is_overloaded takes 100 off these, leaving the excess over the average that is
    // tolerated. With an average of 0.50, a weight of 0.54 is 8 percent above and accepted, while
    // 0.56 is 12 percent above and counts as overloaded.
    policy.set("IMBALANCE_PCT", load_table("cpu"_n, 110, "mem"_n, 110));
    // quality_function scales each distance from the average by these before squaring. A distance
    // of 0.2 adds 0.04 for CPU but only 0.01 for memory, so CPU imbalance dominates the choice of
    // moves.
    policy.set("LOAD_WEIGHTS_PCT", load_table("cpu"_n, 100, "mem"_n, 50));
    // These are floors in percent of capacity: a CPU weight of 0.45 gives 45, which is not above
    // 50, so that node is never overloaded whatever the average.
    policy.set("MIN_MAX_LOADS_PCT", load_table("cpu"_n, 50, "mem"_n, 30));
    // None marks averages not yet computed. node_is_overloaded and quality_function do arithmetic
    // on these entries, so numbers must replace them before a balancing pass.
    py::object avg_loads = qrt::new_dict();
    qrt::setitem(avg_loads, "mem"_n, qrt::none());
    qrt::setitem(avg_loads, "cpu"_n, qrt::none());
    policy.set("AVG_LOADS", avg_loads);
    // migration_is_fast compares the VE's memory outside the target node with this, strictly:
    // exactly this amount outside is already too much.
    policy.set("SMALL_MIGRATION_SIZE", qrt::integer(33554432));
    // balancing_is_safe multiplies host memory by this. For a host of 100 units, limits adding up
    // to 124 pass and 125 do not.
    policy.set("SAFE_THRESHOLD", qrt::real(1.25));
    // Gives 1 / 1.25 = 0.8. The threshold is read back from the class body, so it must already be
    // set, and a change to it carries over here.
    policy.set("DEFAULT_VM_AUTO_GUARANTEE",
               qrt::div(qrt::integer(1), policy.lookup("SAFE_THRESHOLD")));
    // should_move_load rounds the gain to this many digits and requires at least 10 to the power
    // -2, that is 0.01. A gain of 0.006 rounds up to 0.01 and passes, while 0.004 rounds to zero
    // and fails.
    policy.set("SHOULD_MOVE_PRECISION", qrt::integer(2));
    // While this table is empty, host_cpu_load answers -1 and get_low_memory_param answers None.
    policy.set("node_info", qrt::new_dict());

    // __str__ and __int__ both yield the node's id, which lets a record stand in for its number in
    // log formats such as "%d" and in int conversions.
    qrt::ClassBody node(policy, "Node");
    node.def("__init__", {"self", "n"}, numa::node::init);
    node.def("update", {"self"}, numa::node::update);
    node.def("__str__", {"self"}, numa::node::str);
    node.def("__int__", {"self"}, numa::node::to_int);
    node.finish();

    qrt::ClassBody ve(policy, "VE");
    ve.def("__init__", {"self", "ve"}, numa::ve::init);
    ve.def("update_cpuusage", {"self"}, numa::ve::update_cpuusage);
    ve.def("update_memusage", {"self"}, numa::ve::update_memusage);
    ve.def("update", {"self"}, numa::ve::update);
    ve.def("numa_configured", {"self"}, numa::ve::numa_configured);
    ve.property("effective_limit", numa::ve::effective_limit);
    ve.property("guarantee", numa::ve::guarantee);
    ve.property("nr_cpus", numa::ve::nr_cpus);
    ve.def("__str__", {"self"}, numa::ve::str);
    ve.finish();

    policy.property("host_cpu_load", numa::host_cpu_load);
    policy.def("get_suitable_nodes", {"self", "ve"}, numa::get_suitable_nodes);
    policy.def("get_best_node", {"self", "ve"}, numa::get_best_node);
    policy.def("validate_ves", {"self"}, numa::validate_ves);
    policy.def("adjust_loads_and_compute_avgs", {"self"}, numa::adjust_loads_and_compute_avgs);
    // The result is a sum of squared distances from the averages, so zero is a perfect balance and
    // should_move_load counts a drop in it as gain.
    policy.def("quality_function", {"self", "load_weight"}, numa::quality_function,
               "\n        less better\n        ");
    policy.def("find_busiest_node", {"self", "load_type", "nodes"}, numa::find_busiest_node);
    policy.def("find_idliest_node", {"self", "load_type", "nodes"}, numa::find_idliest_node);
    policy.def("node_is_overloaded", {"self", "load_type", "node"}, numa::node_is_overloaded);
    // move_load and should_move_load look this method up as _QuonNumaPolicy__move, the form
    // Python's private name mangling gives it, so renaming the class or the method means changing
    // both lookups.
    policy.def("__move", {"self", "ve", "lw_src", "lw_dst", "src", "dst"}, numa::move);
    policy.def("move_load", {"self", "ve", "src", "dst"}, numa::move_load);
    policy.def("should_move_load", {"self", "ve", "src", "dst"}, numa::should_move_load);
    policy.def("can_move", {"self", "ve", "dst_node"}, numa::can_move);

    policy.def("balance_out_node", {"self", "load_type", "node_num", "target_nodes"},
               numa::balance_out_node);
    policy.def("migration_is_fast", {"self", "ve", "node"}, numa::migration_is_fast);
    policy.def("get_numa_pve", {"self", "ve"}, numa::get_numa_pve);
    policy.def("register_numa_pve", {"self", "ve"}, numa::register_numa_pve);
    policy.def("try_fast_pin", {"self", "pve"}, numa::try_fast_pin);
    // This must stay a property: the hooks read it as an attribute and test its truth, and a plain
    // bound method would always be true.
    policy.property("numa_policy_active", numa::numa_policy_active);
    policy.def("ve_activated", {"self", "ve"}, numa::ve_activated);
    policy.def("ve_config_updated", {"self", "ve"}, numa::ve_config_updated);
    policy.def("ve_deactivated", {"self", "ve"}, numa::ve_deactivated);
    policy.def("update_numa_stats", {"self"}, numa::update_numa_stats);
    policy.def("check_guarantee_restriction", {"self", "pve", "node"},
               numa::check_guarantee_restriction);
    policy.def("unpin_pve", {"self", "pve"}, numa::unpin_pve);
    policy.def("node_under_pressure", {"self", "node"}, numa::node_under_pressure);
    policy.def("get_low_memory_param", {"self"}, numa::get_low_memory_param);
    policy.def("balancing_is_safe", {"self"}, numa::balancing_is_safe);
    policy.def("get_numa_migrations", {"self"}, numa::get_numa_migrations);
    policy.def("__init__", {"self"}, init);
    policy.finish();
}

// The imports come first because later steps read them from the module's globals: os for the clock
// tick lookup and NumaPolicy as the base of the policy class.
void definitions(qrt::Module& m) {
    m.import("math");
    m.import("time");
    m.import("os");
    m.import_from("corvad.ldmgr.policy", {"NumaPolicy"});
    m.import_from("corvad.host", {"Host"});
    m.import_from("corvad.ve_type", {"VE_TYPE_SERVICE"});
    m.set("MSEC_PER_SEC", qrt::integer(1000));
    // `os.sysconf(os.sysconf_names['SC_CLK_TCK'])`: the method is read before its argument.
    qrt::Method sysconf = qrt::method(m.globals()["os"_n], "sysconf"_n);
    py::object sysconf_names = qrt::getattr(m.globals()["os"_n], "sysconf_names"_n);
    m.set("SC_CLK_TCK", sysconf(qrt::getitem(sysconf_names, "SC_CLK_TCK"_n)));
    m.set("AVG_WINDOW", qrt::integer(5));
    // Node's update fetches this function from the module's globals on each call, so it has to be
    // defined under exactly this name.
    m.def("get_cpu_usage", {"new_cpu_usage", "prev_cpu_usage", "delta_ms", "avrg"},
          numa::get_cpu_usage);
    define_policy(m);
}

PyModuleDef module_def = qrt::module_def("QuonNumaPolicy");

}  // namespace

// The interpreter finds this function by name, PyInit_ followed by the module name, so the two
// must change together.
PyMODINIT_FUNC PyInit_QuonNumaPolicy() {
    return qrt::init_module(&module_def, definitions,
                            reinterpret_cast<void*>(&PyInit_QuonNumaPolicy));
}
