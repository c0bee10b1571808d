// QuonDensity.Numa: one NUMA node's CPUs, read once from sysfs, its CPU busy share between two
// samples of the host's cumulative CPU times, and its memory figures.
#include "density.hpp"

namespace density::numa {

namespace {

const char* const kCpuListPath = "/sys/devices/system/node/node{}/cpulist";

}  // namespace

py::object init(const Globals& g, py::handle self, py::handle numa_id) {
    qrt::setattr(self, "_numa_id"_n, numa_id);
    qrt::setattr(self, "_host"_n, qrt::call(g["Host"_n]));
    // `open(path)`: the name `open` is found before its argument is computed.
    py::object open = g["open"_n];
    py::object path = qrt::format(kCpuListPath, numa_id);
    py::object file = qrt::call(open, path);
    qrt::with_context(file, [&](py::handle cpulist) {
        py::object parse_range_list = g["parse_range_list"_n];
        // The text goes to the parser as the kernel wrote it, line feed included.
        py::object text = qrt::method(cpulist, "read"_n)();
        qrt::setattr(self, "_cpu_list"_n, qrt::call(parse_range_list, text));
    });
    qrt::setattr(self, "_cpu_stats"_n, qrt::method(self, "_get_cpu_stats"_n)());
    qrt::setattr(self, "_cpu_usage_cache"_n, qrt::none());
    return qrt::none();
}

py::object numa_id(const Globals&, py::handle self) {
    return qrt::getattr(self, "_numa_id"_n);
}

py::object get_mem_stats(const Globals&, py::handle self) {
    py::object stats = qrt::method(qrt::getattr(self, "_host"_n), "get_numa_stats"_n)();
    return qrt::getitem(stats, qrt::getattr(self, "_numa_id"_n));
}

// Every counter of a CPU counts towards `total`, its idle time included, so that
// total - idle is the busy time.
py::object get_cpu_stats(const Globals& g, py::handle self) {
    py::object cpu_stats = qrt::method(qrt::getattr(self, "_host"_n), "get_cpu_stats"_n)();
    py::object total = qrt::integer(0);
    py::object idle = qrt::integer(0);
    for (py::handle cpu : qrt::iterate(qrt::getattr(self, "_cpu_list"_n))) {
        py::object sum = g["sum"_n];
        py::object counters = qrt::method(qrt::getitem(cpu_stats, cpu), "values"_n)();
        total = qrt::iadd(total, qrt::call(sum, counters));
        idle = qrt::iadd(idle, qrt::getitem(qrt::getitem(cpu_stats, cpu), "cpuidle"_n));
    }
    return qrt::method(self, "CpuStat"_n)(total, idle);
}

// A sample that shows no CPU time passed keeps the previous window and its share, so that
// back-to-back callers all see the share of the last real interval.
py::object get_cpu_usage(const Globals& g, py::handle self) {
    py::object current_cpu_stats = qrt::method(self, "_get_cpu_stats"_n)();
    py::object current_total = qrt::getattr(current_cpu_stats, "total"_n);
    py::object cpu_delta =
        qrt::sub(current_total, qrt::getattr(qrt::getattr(self, "_cpu_stats"_n), "total"_n));
    if (qrt::ne(cpu_delta, qrt::integer(0))) {
        py::object current_idle = qrt::getattr(current_cpu_stats, "idle"_n);
        py::object cpu_idle_delta =
            qrt::sub(current_idle, qrt::getattr(qrt::getattr(self, "_cpu_stats"_n), "idle"_n));
        qrt::setattr(self, "_cpu_stats"_n, current_cpu_stats);
        py::object busy = qrt::to_float(g, qrt::sub(cpu_delta, cpu_idle_delta));
        qrt::setattr(self, "_cpu_usage_cache"_n, qrt::div(busy, cpu_delta));
    }
    if (qrt::truth(qrt::getattr(self, "_cpu_usage_cache"_n))) {
        return qrt::to_float(g, qrt::getattr(self, "_cpu_usage_cache"_n));
    }
    return qrt::real(0.0);
}

py::object get_capacity(const Globals&, py::handle self) {
    return qrt::getitem(qrt::method(self, "get_mem_stats"_n)(), "memtotal"_n);
}

py::object get_usage(const Globals&, py::handle self) {
    py::object cpu_usage = qrt::method(self, "get_cpu_usage"_n)();
    py::object mem_stats = qrt::method(self, "get_mem_stats"_n)();
    py::object memtotal = qrt::getitem(mem_stats, "memtotal"_n);
    py::object used = qrt::sub(memtotal, qrt::getitem(mem_stats, "memavailable"_n));
    py::object mem_usage = qrt::div(used, qrt::getitem(mem_stats, "memtotal"_n));
    py::object load =
        qrt::mul(qrt::div(qrt::add(cpu_usage, mem_usage), qrt::integer(2)), qrt::integer(100));
    py::object capacity = qrt::getitem(mem_stats, "memtotal"_n);
    py::object free_memory = qrt::getitem(mem_stats, "memfree"_n);

    py::object usage = qrt::new_dict();
    qrt::setitem(usage, "node_id"_n, qrt::getattr(self, "numa_id"_n));
    qrt::setitem(usage, "capacity"_n, capacity);
    qrt::setitem(usage, "load"_n, load);
    qrt::setitem(usage, "free_memory"_n, free_memory);
    return usage;
}

py::object get_cpu_num(const Globals& g, py::handle self) {
    return qrt::len(g, qrt::getattr(self, "_cpu_list"_n));
}

}  // namespace density::numa
