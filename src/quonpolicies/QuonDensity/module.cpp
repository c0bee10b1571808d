// The NUMA density policy module: its definitions in order, and the class QuonDensity with its
// records VERef and Numa.
#include "density.hpp"

using qrt::Globals;

namespace {

// `@property` over a getter, with `property` found as a decorator line finds it.
void property(qrt::ClassBody& body, const char* name,
              py::object (*getter)(const Globals&, py::handle)) {
    // The name is resolved before the getter is made, as the interpreter does for a decorator
    // line. Only a getter is passed, so the attribute is read-only, which is why the hooks and the
    // record methods write `_node_id` and never `node_id`.
    py::object decorator = body.lookup("property");
    body.set(name, qrt::call(decorator, body.function(name, {"self"}, getter)));
}

void define_veref(qrt::ClassBody& policy) {
    using namespace density::veref;
    qrt::ClassBody veref(policy, "VERef");
    veref.def("__init__", {"self", "ve"}, init);
    veref.def("get_name", {"self"}, get_name);
    veref.def("get_mem_limit", {"self"}, get_mem_limit);
    veref.def("get_mem_min", {"self"}, get_mem_min);
    veref.def("get_mem_rss", {"self"}, get_mem_rss);
    veref.def("pin_to_node", {"self", "node_id"}, pin_to_node);
    veref.def("pin_to_node_cpus", {"self", "node_id"}, pin_to_node_cpus);
    veref.def("refresh_node_cpus_pin", {"self"}, refresh_node_cpus_pin);
    veref.def("reset_node_list", {"self"}, reset_node_list);
    veref.def("get_vcpu_num", {"self"}, get_vcpu_num);
    property(veref, "node_id", node_id);
    veref.def("numa_configured", {"self"}, numa_configured);
    veref.finish();
}

void define_numa(qrt::ClassBody& policy) {
    using namespace density::numa;
    qrt::ClassBody numa(policy, "Numa");
    // namedtuple names the calling frame's module as the class's home; called from here it
    // would find the importer's frame, so the module is named outright.
    py::object namedtuple = numa.lookup("namedtuple");
    // The order matters: `get_cpu_stats` builds the tuple by position, total first and idle
    // second, so swapping the two would silently exchange the figures that `get_cpu_usage`
    // subtracts.
    py::object fields = qrt::new_list();
    qrt::list_append(fields, "total"_n);
    qrt::list_append(fields, "idle"_n);
    py::object home = numa.module().name();
    // Kept in the class body so that `get_cpu_stats` can reach it through `self`. It is a class
    // and not a function, so the call passes no extra `self`.
    numa.set("CpuStat", qrt::call_kw(namedtuple, {"CpuStat"_n, fields}, {{"module"_n, home}}));
    numa.def("__init__", {"self", "numa_id"}, init);
    property(numa, "numa_id", numa_id);
    numa.def("get_mem_stats", {"self"}, get_mem_stats);
    // Registered with the leading underscore because `init` and `get_cpu_usage` look it up on
    // `self` under that name.
    numa.def("_get_cpu_stats", {"self"}, get_cpu_stats);
    numa.def("get_cpu_usage", {"self"}, get_cpu_usage);
    numa.def("get_capacity", {"self"}, get_capacity);
    numa.def("get_usage", {"self"}, get_usage);
    numa.def("get_cpu_num", {"self"}, get_cpu_num);
    numa.finish();
}

void define_policy(qrt::Module& m) {
    // The bases are given by name, so `definitions` has to import both first. Their order sets the
    // method resolution order that the `super` calls in the constructor and hooks follow.
    qrt::ClassBody policy(m, "QuonDensity", {"QuonKSMAdvisorPolicy", "NoOpPolicy"});
    define_veref(policy);
    define_numa(policy);
    policy.def("__init__", {"self"}, density::init);
    policy.def("get_numa_usage", {"self"}, density::get_numa_usage);
    // This is the pass without locking; `controller` below takes `_ves_lock` and then calls it by
    // this name. The lock is a `threading.Lock`, which is not reentrant, so the pass must not take
    // it again.
    policy.def("_controller", {"self"}, density::private_controller);
    // `@Policy.controller`: the decorator is read before the function is made.
    py::object decorator = qrt::getattr(policy.lookup("Policy"), "controller"_n);
    py::object controller = policy.function("controller", {"self"}, density::controller);
    policy.set("controller", qrt::call(decorator, controller));
    // Callers look this up as `_QuonDensity__try_to_pin_ve`, the form Python gives a private name
    // inside this class, so renaming the class means changing those lookups too.
    policy.def("__try_to_pin_ve", {"self", "ver", "numa_usage"}, density::private_try_to_pin_ve);
    policy.def("try_to_pin_ve", {"self", "ve_name", "action"}, density::try_to_pin_ve);
    policy.def("ve_activated", {"self", "ve"}, density::ve_activated);
    policy.def("ve_deactivated", {"self", "ve"}, density::ve_deactivated);
    policy.def("ve_config_updated", {"self", "ve"}, density::ve_config_updated);
    policy.finish();
}

// The imports come first because the class needs its bases at once, while names such as `shuffle`,
// `Lock` and `Host` are read from the module on each call.
void definitions(qrt::Module& m) {
    m.import_from("random", {"shuffle"});
    m.import_from("collections", {"namedtuple"});
    m.import_from("operator", {"itemgetter"});
    m.import_from("threading", {"Lock"});
    m.import_from("corvad.host", {"Host"});
    m.import_from("corvad.ldmgr.policies.NoOpPolicy", {"NoOpPolicy"});
    m.import_from("corvad.ldmgr.policy", {"Policy"});
    m.import_from("corvad.util.misc", {"parse_range_list"});
    m.import_from("corvad.ve_type", {"VE_TYPE_SERVICE"});
    m.import_from("quonpolicies.QuonKSMAdvisorPolicy", {"QuonKSMAdvisorPolicy"});
    define_policy(m);
}

PyModuleDef module_def = qrt::module_def("QuonDensity");

}  // namespace

PyMODINIT_FUNC PyInit_QuonDensity() {
    return qrt::init_module(&module_def, definitions, reinterpret_cast<void*>(&PyInit_QuonDensity));
}
