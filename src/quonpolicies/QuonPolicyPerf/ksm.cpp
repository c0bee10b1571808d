// KSM and THP tuning for the performance policy: THP always on, KSM only while many VMs run
// and memory is short, and khugepaged woken more often when there is room for huge pages.
#include "ksm.hpp"

namespace perf {

namespace {

py::object ksm_threshold(py::handle self) {
    return qrt::getattr(self, "ksm_threshold"_n);
}

// `memfree > self.ksm_threshold * memtotal`, in the order the operands are read.
bool more_than_threshold_free(py::handle self) {
    py::object memfree = policy::host_stat(self, "memfree"_n);
    py::object threshold = ksm_threshold(self);
    py::object limit = qrt::mul(threshold, policy::host_stat(self, "memtotal"_n));
    return qrt::gt(memfree, limit);
}

// `merge_across_nodes`: a NUMA policy keeps pages on their own node.
py::object merge_across_nodes(const Globals& g, py::handle self) {
    return qrt::integer(qrt::isinstance(g, self, g["NumaPolicy"_n]) ? 0 : 1);
}

}  // namespace

py::object ksm_init(const Globals& g, py::handle self) {
    qrt::method(qrt::super(g, "QuonKsmPolicy"_n, self), "__init__"_n)();
    py::object host = qrt::getattr(self, "host"_n);
    qrt::Method thptune = qrt::method(host, "thptune"_n);
    py::object settings = qrt::new_dict();
    qrt::setitem(settings, "enabled"_n, "always"_n);
    thptune(settings);
    return qrt::none();
}

py::object get_thp_params(const Globals& g, py::handle self) {
    const py::object thp_cpu_threshold = qrt::real(0.5);

    py::object scan_sleep_millisecs = qrt::integer(10000);
    if (qrt::truth(qrt::getattr(self, "active_vm"_n)) && more_than_threshold_free(self)) {
        scan_sleep_millisecs = qrt::integer(1000);
        if (qrt::isinstance(g, self, g["NumaPolicy"_n])) {
            py::object load = qrt::getattr(self, "host_cpu_load"_n);
            if (qrt::lt(qrt::integer(0), load) && qrt::lt(load, thp_cpu_threshold)) {
                scan_sleep_millisecs = qrt::integer(100);
            }
        }
    }
    py::object params = qrt::new_dict();
    qrt::setitem(params, "khugepaged/scan_sleep_millisecs"_n, scan_sleep_millisecs);
    return params;
}

py::object get_ksm_params(const Globals& g, py::handle self) {
    const py::object ksm_pages_boost = qrt::integer(300);
    const py::object ksm_pages_decay = qrt::integer(-50);
    const py::object ksm_npages_min = qrt::integer(64);
    const py::object ksm_npages_max = qrt::integer(1250);
    const py::object ksm_sleep_ms_baseline = qrt::integer(10);
    const py::object ksm_vms_active_threshold = qrt::integer(16);
    const py::object ksm_hostmem_baseline = qrt::real(17179869184.0);
    const py::object zero = qrt::integer(0);

    py::object params = qrt::new_dict();
    qrt::setitem(params, "merge_across_nodes"_n, merge_across_nodes(g, self));

    // All four are read before any is judged; a negative one means the host could not tell.
    const py::object need_stats[] = {
        policy::host_stat(self, "memtotal"_n), policy::host_stat(self, "memfree"_n),
        policy::host_stat(self, "memavail"_n), policy::host_stat(self, "ksm_pages_to_scan"_n)};
    for (const py::object& stat : need_stats) {
        if (qrt::lt(stat, zero)) return params;
    }

    bool stopped = qrt::lt(qrt::getattr(self, "active_vm"_n), ksm_vms_active_threshold) ||
                   more_than_threshold_free(self);
    if (stopped) {
        qrt::setitem(params, "run"_n, qrt::integer(0));
        if (qrt::gt(policy::host_stat(self, "ksm_pg_sharing"_n), zero)) {
            // Unmerge only when the memory above the threshold can take the pages back.
            py::object memfree = policy::host_stat(self, "memfree"_n);
            py::object threshold = ksm_threshold(self);
            py::object room =
                qrt::sub(memfree, qrt::mul(threshold, policy::host_stat(self, "memtotal"_n)));
            py::object pg_sharing = policy::host_stat(self, "ksm_pg_sharing"_n);
            py::object shared = qrt::mul(pg_sharing, g["PAGE_SIZE"_n]);
            if (qrt::gt(room, shared)) qrt::setitem(params, "run"_n, qrt::integer(2));
        }
        return params;
    }

    qrt::setitem(params, "run"_n, qrt::integer(1));
    py::object scale = qrt::div(ksm_hostmem_baseline, policy::host_stat(self, "memtotal"_n));
    qrt::setitem(params, "sleep_millisecs"_n,
                 qrt::to_int(g, qrt::mul(ksm_sleep_ms_baseline, scale)));

    py::object memavail = policy::host_stat(self, "memavail"_n);
    py::object memtotal = policy::host_stat(self, "memtotal"_n);
    bool memavail_short = qrt::lt(memavail, qrt::mul(memtotal, ksm_threshold(self)));
    py::object delta = memavail_short ? ksm_pages_boost : ksm_pages_decay;
    py::object new_pages = qrt::add(policy::host_stat(self, "ksm_pages_to_scan"_n), delta);
    qrt::setitem(params, "pages_to_scan"_n,
                 qrt::min(g, qrt::max(g, ksm_npages_min, new_pages), ksm_npages_max));
    return params;
}

}  // namespace perf
