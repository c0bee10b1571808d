// CPU use in CPUs from the kernel's cumulative tick counters, smoothed over samples so that one
// busy interval does not swing a node's weight, or a VE's share of it, all at once.
#include "records.hpp"

namespace numa {

py::object get_cpu_usage(const Globals& g, py::handle new_cpu_usage, py::handle prev_cpu_usage,
                         py::handle delta_ms, py::handle avrg) {
    using qrt::Num;
    Num cpuusage = Num::of(0L);
    // Without time passed there is no interval to measure: the old counters stay the baseline.
    if (Num(delta_ms) > Num::of(0L)) {
        for (py::handle c : qrt::iterate(new_cpu_usage)) {
            Num cpuuser = qrt::getattr(qrt::getitem(new_cpu_usage, c), "cpuuser"_n);
            Num cpusystem = qrt::getattr(qrt::getitem(new_cpu_usage, c), "cpusystem"_n);
            Num v_abs = cpuuser + cpusystem;
            Num msec_per_sec = g["MSEC_PER_SEC"_n];
            Num sc_clk_tck = g["SC_CLK_TCK"_n];
            v_abs = v_abs * floordiv(msec_per_sec, sc_clk_tck);
            // A CPU seen for the first time has no baseline yet and counts as idle.
            Num v_delta = v_abs - qrt::get(prev_cpu_usage, c, v_abs);
            Num v = Num::of(1.0) * v_delta / delta_ms;
            qrt::setitem(prev_cpu_usage, c, v_abs);
            cpuusage = cpuusage + v;
        }
    }
    Num window = g["AVG_WINDOW"_n];
    Num numerator = cpuusage + window * avrg;
    Num denominator = Num(g["AVG_WINDOW"_n]) + Num::of(1L);
    return (numerator / denominator).object();
}

py::object elapsed_ms(const Globals& g, py::handle self) {
    using qrt::Num;
    Num now = time_now(g);
    Num delta = now - qrt::getattr(self, "tv_update"_n);
    // A clock that stepped back measures no interval rather than a negative one.
    return (qrt::max(g, delta, Num::of(0L)) * Num::of(1000L)).object();
}

}  // namespace numa
