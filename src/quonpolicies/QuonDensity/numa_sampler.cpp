// QuonDensity.Numa: one NUMA node's CPUs, read once from sysfs, its CPU busy share between two
// samples of the host's cumulative CPU times, and its memory figures.
#include "density.hpp"
#include "runtime/context.hpp"

namespace density::numa {

namespace {

const char* const kCpuListPath = "/sys/devices/system/node/node{}/cpulist";

// `float(x)`
py::object to_float(py::handle x) {
    return qrt::steal(PyNumber_Float(x.ptr()));
}

}  // namespace

py::object init(const Globals& g, py::handle self, py::handle numa_id) {
    self.attr("_numa_id"_n) = numa_id;
    self.attr("_host"_n) = g["Host"_n]();
    // `open(path)`: the name `open` is found before its argument is computed.
    py::object open = g["open"_n];
    py::object path = qrt::format(kCpuListPath, numa_id);
    py::object file = open(path);
    qrt::with_context(file, [&](py::handle cpulist) {
        py::object parse_range_list = g["parse_range_list"_n];
        // The text goes to the parser as the kernel wrote it, line feed included.
        py::object text = cpulist.attr("read"_n)();
        self.attr("_cpu_list"_n) = parse_range_list(text);
    });
    self.attr("_cpu_stats"_n) = self.attr("_get_cpu_stats"_n)();
    self.attr("_cpu_usage_cache"_n) = py::none();
    return py::none();
}

py::object numa_id(const Globals&, py::handle self) {
    return self.attr("_numa_id"_n);
}

py::object get_mem_stats(const Globals&, py::handle self) {
    py::object stats = self.attr("_host"_n).attr("get_numa_stats"_n)();
    return qrt::getitem(stats, self.attr("_numa_id"_n));
}

// Every counter of a CPU counts towards `total`, its idle time included, so that
// total - idle is the busy time.
py::object get_cpu_stats(const Globals& g, py::handle self) {
    py::object cpu_stats = self.attr("_host"_n).attr("get_cpu_stats"_n)();
    py::object total = qrt::integer(0);
    py::object idle = qrt::integer(0);
    py::object cpu_list = self.attr("_cpu_list"_n);
    for (py::handle cpu : cpu_list) {
        py::object sum = g["sum"_n];
        py::object counters = qrt::getitem(cpu_stats, cpu).attr("values"_n)();
        total = qrt::iadd(total, sum(counters));
        idle = qrt::iadd(idle, qrt::getitem(qrt::getitem(cpu_stats, cpu), "cpuidle"_n));
    }
    return self.attr("CpuStat"_n)(total, idle);
}

// A sample that shows no CPU time passed keeps the previous window and its share, so that
// back-to-back callers all see the share of the last real interval.
py::object get_cpu_usage(const Globals&, py::handle self) {
    py::object current_cpu_stats = self.attr("_get_cpu_stats"_n)();
    py::object current_total = current_cpu_stats.attr("total"_n);
    py::object cpu_delta = qrt::sub(current_total, self.attr("_cpu_stats"_n).attr("total"_n));
    if (qrt::ne(cpu_delta, qrt::integer(0))) {
        py::object current_idle = current_cpu_stats.attr("idle"_n);
        py::object cpu_idle_delta =
            qrt::sub(current_idle, self.attr("_cpu_stats"_n).attr("idle"_n));
        self.attr("_cpu_stats"_n) = current_cpu_stats;
        py::object busy = to_float(qrt::sub(cpu_delta, cpu_idle_delta));
        self.attr("_cpu_usage_cache"_n) = qrt::div(busy, cpu_delta);
    }
    if (qrt::truth(self.attr("_cpu_usage_cache"_n))) {
        return to_float(self.attr("_cpu_usage_cache"_n));
    }
    return qrt::real(0.0);
}

py::object get_capacity(const Globals&, py::handle self) {
    return qrt::getitem(self.attr("get_mem_stats"_n)(), "memtotal"_n);
}

py::object get_usage(const Globals&, py::handle self) {
    py::object cpu_usage = self.attr("get_cpu_usage"_n)();
    py::object mem_stats = self.attr("get_mem_stats"_n)();
    py::object memtotal = qrt::getitem(mem_stats, "memtotal"_n);
    py::object used = qrt::sub(memtotal, qrt::getitem(mem_stats, "memavailable"_n));
    py::object mem_usage = qrt::div(used, qrt::getitem(mem_stats, "memtotal"_n));
    py::object load =
        qrt::mul(qrt::div(qrt::add(cpu_usage, mem_usage), qrt::integer(2)), qrt::integer(100));
    py::object capacity = qrt::getitem(mem_stats, "memtotal"_n);
    py::object free_memory = qrt::getitem(mem_stats, "memfree"_n);

    py::dict usage;
    usage["node_id"_n] = self.attr("numa_id"_n);
    usage["capacity"_n] = capacity;
    usage["load"_n] = load;
    usage["free_memory"_n] = free_memory;
    return std::move(usage);
}

py::object get_cpu_num(const Globals&, py::handle self) {
    Py_ssize_t count = PyObject_Size(self.attr("_cpu_list"_n).ptr());
    if (count < 0) throw py::error_already_set();
    return qrt::steal(PyLong_FromSsize_t(count));
}

}  // namespace density::numa
