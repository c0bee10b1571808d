// The KSM advisor policy: lets the kernel's KSM advisor pick the scan speed while many VMs run
// and memory is short, and scales the advisor's CPU ceiling with the memory load.
#include "quonpolicies/common.hpp"

using qrt::Globals;

namespace {

const char* const kPolicyDoc =
    "\n"
    "    Basically this policy enables KSM advisor to automatically adjust scan speed.\n"
    "\n"
    "    It also scales /sys/kernel/mm/ksm/advisor_max_cpu parameter proportionally\n"
    "    to memory load, to decrease the performance penalty of ksm on small load.\n"
    "    ";

py::object get_ksm_params(const Globals& g, py::handle self) {
    // KSM runs only with at least 16 active VMs and at most 20% of memory available; exactly 16 or
    // exactly 20% still runs. With memtotal 1000 the limit is 200, so 201 available stops it.
    const py::object ksm_threshold = qrt::real(0.2);
    const py::object ksm_vms_active_threshold = qrt::integer(16);

    py::object params = qrt::new_dict();
    qrt::setitem(params, "run"_n, qrt::integer(1));
    qrt::setitem(params, "sleep_millisecs"_n, qrt::integer(20));
    qrt::setitem(params, "smart_scan"_n, qrt::integer(1));
    qrt::setitem(params, "advisor_mode"_n, "scan-time"_n);
    // Tested on the instance, so a subclass that also derives from `NumaPolicy` gets 0, which
    // keeps KSM from merging pages across nodes.
    bool numa = qrt::isinstance(g, self, g["NumaPolicy"_n]);
    qrt::setitem(params, "merge_across_nodes"_n, qrt::integer(numa ? 0 : 1));

    bool stop = qrt::lt(qrt::getattr(self, "active_vm"_n), ksm_vms_active_threshold);
    if (!stop) {
        py::object memavail = policy::host_stat(self, "memavail"_n);
        py::object limit = qrt::mul(ksm_threshold, policy::host_stat(self, "memtotal"_n));
        stop = qrt::gt(memavail, limit);
    }
    // Both keys set earlier are overwritten and the rest stay. `advisor_max_cpu` is left out of
    // the result here.
    if (stop) {
        qrt::setitem(params, "run"_n, qrt::integer(0));
        qrt::setitem(params, "advisor_mode"_n, "none"_n);
        return params;
    }

    // Each figure is read afresh, in the order the formula names them.
    py::object memtotal = policy::host_stat(self, "memtotal"_n);
    py::object memavail = policy::host_stat(self, "memavail"_n);
    py::object used = qrt::sub(memtotal, memavail);
    py::object mem_load = qrt::div(used, policy::host_stat(self, "memtotal"_n));
    // Python's `round` with one argument gives an integer, so the ceiling moves in steps of 10.
    // With memtotal 1000 and memavail 200 the load is 0.8, 9 * 0.8 = 7.2 rounds to 7, and (7 + 1)
    // * 10 gives 80; a load of 1 gives 100.
    py::object r = qrt::call(g["round"_n], qrt::mul(qrt::integer(9), mem_load));
    qrt::setitem(params, "advisor_max_cpu"_n,
                 qrt::mul(qrt::add(r, qrt::integer(1)), qrt::integer(10)));
    return params;
}

void definitions(qrt::Module& m) {
    // `KSMPolicy` is needed right away as the base, `NumaPolicy` only when `get_ksm_params` runs
    // its instance check.
    m.import_from("corvad.ldmgr.policy", {"KSMPolicy", "NumaPolicy"});

    qrt::ClassBody policy(m, "QuonKSMAdvisorPolicy", {"KSMPolicy"}, kPolicyDoc);
    policy.def("update_ksm_stats", {"self"}, policy::update_ksm_stats);
    policy.def("get_ksm_params", {"self"}, get_ksm_params);
    policy.finish();
}

PyModuleDef module_def = qrt::module_def("QuonKSMAdvisorPolicy");

}  // namespace

PyMODINIT_FUNC PyInit_QuonKSMAdvisorPolicy() {
    return qrt::init_module(&module_def, definitions,
                            reinterpret_cast<void*>(&PyInit_QuonKSMAdvisorPolicy));
}
