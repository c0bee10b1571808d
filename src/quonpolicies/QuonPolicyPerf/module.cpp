// The performance policy module: NUMA balancing joined with its own KSM and THP tuning and the
// daemon's storage policy.
#include "runtime/runtime.hpp"

#include "ksm.hpp"

using qrt::Globals;

namespace {

py::object policy_init(const Globals& g, py::handle self) {
    qrt::method(qrt::super(g, "QuonPolicyPerf"_n, self), "__init__"_n)();
    return qrt::none();
}

void define_ksm_policy(qrt::Module& m) {
    qrt::ClassBody ksm(m, "QuonKsmPolicy", {"KSMPolicy"});
    // A share of the host's total memory: with memtotal 1000, more than 200 free stops KSM. It is
    // read through self, so a derived class or an instance can override it.
    ksm.set("ksm_threshold", qrt::real(0.2));
    ksm.def("__init__", {"self"}, perf::ksm_init);
    ksm.def("update_ksm_stats", {"self"}, policy::update_ksm_stats);
    ksm.def("get_thp_params", {"self"}, perf::get_thp_params);
    ksm.def("get_ksm_params", {"self"}, perf::get_ksm_params);
    ksm.finish();
}

void define_policy(qrt::Module& m) {
    qrt::ClassBody policy(m, "QuonPolicyPerf",
                          {"QuonNumaPolicy", "QuonKsmPolicy", "StoragePolicy"});
    policy.def("__init__", {"self"}, policy_init);
    policy.finish();
}

// Order matters: a class body reads its bases from the module's globals by name, so the imports
// come first, and QuonKsmPolicy must be bound before QuonPolicyPerf names it. The KSM hooks also
// read NumaPolicy and PAGE_SIZE from these globals, at call time.
void definitions(qrt::Module& m) {
    m.import_from("corvad.ldmgr.policy", {"NumaPolicy", "KSMPolicy", "StoragePolicy"});
    m.import_from("corvad.util.limits", {"PAGE_SIZE"});
    m.import_from("quonpolicies.QuonNumaPolicy", {"QuonNumaPolicy"});
    define_ksm_policy(m);
    define_policy(m);
}

PyModuleDef module_def = qrt::module_def("QuonPolicyPerf");

}  // namespace

PyMODINIT_FUNC PyInit_QuonPolicyPerf() {
    return qrt::init_module(&module_def, definitions,
                            reinterpret_cast<void*>(&PyInit_QuonPolicyPerf));
}
