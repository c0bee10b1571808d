// CPU use in CPUs from the kernel's cumulative tick counters, smoothed over samples so that one
// busy interval does not swing a node's weight, or a VE's share of it, all at once.
#include "records.hpp"

namespace numa {

py::object get_cpu_usage(const Globals& g, py::handle new_cpu_usage, py::handle prev_cpu_usage,
                         py::handle delta_ms, py::handle avrg) {
    py::object cpuusage = qrt::integer(0);
    // Without time passed there is no interval to measure: the old counters stay the baseline.
    if (qrt::gt(delta_ms, qrt::integer(0))) {
        for (py::handle c : new_cpu_usage) {
            py::object cpuuser = new_cpu_usage[c].attr("cpuuser"_n);
            py::object cpusystem = new_cpu_usage[c].attr("cpusystem"_n);
            py::object v_abs = qrt::add(cpuuser, cpusystem);
            py::object msec_per_sec = g["MSEC_PER_SEC"_n];
            py::object sc_clk_tck = g["SC_CLK_TCK"_n];
            v_abs = qrt::mul(v_abs, qrt::floordiv(msec_per_sec, sc_clk_tck));
            // A CPU seen for the first time has no baseline yet and counts as idle.
            py::object v_delta = qrt::sub(v_abs, prev_cpu_usage.attr("get"_n)(c, v_abs));
            py::object v = qrt::div(qrt::mul(qrt::real(1.0), v_delta), delta_ms);
            prev_cpu_usage[c] = v_abs;
            cpuusage = qrt::add(cpuusage, v);
        }
    }
    py::object window = g["AVG_WINDOW"_n];
    py::object numerator = qrt::add(cpuusage, qrt::mul(window, avrg));
    py::object denominator = qrt::add(g["AVG_WINDOW"_n], qrt::integer(1));
    return qrt::div(numerator, denominator);
}

py::object elapsed_ms(const Globals& g, py::handle self) {
    py::object now = g["time"_n].attr("time"_n)();
    py::object delta = qrt::sub(now, self.attr("tv_update"_n));
    // A clock that stepped back measures no interval rather than a negative one.
    return qrt::mul(qrt::max(delta, qrt::integer(0)), qrt::integer(1000));
}

}  // namespace numa
