// What every policy module reads the same way: the policy's logger, the host's statistics, and
// the statistics refresh both KSM tunings answer with.
#pragma once

#include "runtime/runtime.hpp"

namespace policy {

// `self.logger.<method>`, read anew at each use. A call `logger(self, m)(...)` reads the logger
// before its arguments, since C++17 evaluates the callee first; where more than one argument
// reads something, take them into locals first, in the statement's order.
inline py::object logger(py::handle self, py::handle method) {
    return self.attr("logger"_n).attr(method);
}

// `self.logger.debug`
inline py::object debug(py::handle self) {
    return logger(self, "debug"_n);
}

// `self.host.stats.<name>`, through a fresh chain: the daemon may replace the record.
inline py::object host_stat(py::handle self, py::handle name) {
    return self.attr("host"_n).attr("stats"_n).attr(name);
}

// The `update_ksm_stats` hook: refresh the host statistics, then one debug record of them
// through the host object (its `log_debug` looked up before `stats` is read).
inline py::object update_ksm_stats(const qrt::Globals&, py::handle self) {
    self.attr("host"_n).attr("update_stats"_n)();
    py::object log_debug = self.attr("host"_n).attr("log_debug"_n);
    py::object stats = self.attr("host"_n).attr("stats"_n);
    log_debug("update stats: %s"_n, stats);
    return py::none();
}

}  // namespace policy
