// The NUMA balancing policy module: its definitions in order, the policy class with its
// constants, tables and record classes, and the constructor.
#include "runtime/runtime.hpp"

using qrt::Globals;

namespace {

const char* const kPolicyDoc =
    "Basis NUMA load manager policy.\n"
    "\n"
    "    Balance small workloads among NUMA nodes. Takes in account both CPU\n"
    "    and memory VE usage.\n"
    "    Huge loads (more than one node capacity) can be problem (or not).\n"
    "    ";

py::dict load_table(const char* first, long first_value, const char* second, long second_value) {
    py::dict table;
    table[py::str(first)] = qrt::integer(first_value);
    table[py::str(second)] = qrt::integer(second_value);
    return table;
}

py::object init(const Globals& g, py::handle self) {
    qrt::super(g["QuonNumaPolicy"_n], self).attr("__init__"_n)();
    return py::none();
}

void define_policy(qrt::Module& m) {
    qrt::ClassBody policy(m, "QuonNumaPolicy", {"NumaPolicy"}, kPolicyDoc);
    policy.set("MAX_NR_MIGRATE", qrt::integer(5));
    policy.set("IMBALANCE_PCT", load_table("cpu", 110, "mem", 110));
    policy.set("LOAD_WEIGHTS_PCT", load_table("cpu", 100, "mem", 50));
    policy.set("MIN_MAX_LOADS_PCT", load_table("cpu", 50, "mem", 30));
    py::dict avg_loads;
    avg_loads["mem"] = py::none();
    avg_loads["cpu"] = py::none();
    policy.set("AVG_LOADS", avg_loads);
    policy.set("SMALL_MIGRATION_SIZE", qrt::integer(33554432));
    policy.set("SAFE_THRESHOLD", qrt::real(1.25));
    policy.set("DEFAULT_VM_AUTO_GUARANTEE",
               qrt::div(qrt::integer(1), policy.lookup("SAFE_THRESHOLD")));
    policy.set("SHOULD_MOVE_PRECISION", qrt::integer(2));
    policy.set("node_info", py::dict());

    qrt::ClassBody node(policy, "Node");
    node.finish();

    qrt::ClassBody ve(policy, "VE");
    ve.finish();

    policy.def("__init__", {"self"}, init);
    policy.finish();
}

void definitions(qrt::Module& m) {
    m.import("math");
    m.import("time");
    m.import("os");
    m.import_from("corvad.ldmgr.policy", {"NumaPolicy"});
    m.import_from("corvad.host", {"Host"});
    m.import_from("corvad.ve_type", {"VE_TYPE_SERVICE"});
    m.set("MSEC_PER_SEC", qrt::integer(1000));
    py::object os = m.globals()["os"_n];
    py::object sysconf = os.attr("sysconf"_n);
    m.set("SC_CLK_TCK", sysconf(os.attr("sysconf_names"_n)["SC_CLK_TCK"_n]));
    m.set("AVG_WINDOW", qrt::integer(5));
    define_policy(m);
}

PyModuleDef module_def = qrt::module_def("QuonNumaPolicy");

}  // namespace

PyMODINIT_FUNC PyInit_QuonNumaPolicy() {
    return qrt::init_module(&module_def, definitions,
                            reinterpret_cast<void*>(&PyInit_QuonNumaPolicy));
}
