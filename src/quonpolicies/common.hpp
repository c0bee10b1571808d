// What every policy module reads the same way: the policy's logger, the host's statistics, and
// the statistics refresh both KSM tunings answer with.
#pragma once

#include "runtime/runtime.hpp"

namespace policy {

using qrt::getattr;
using qrt::method;

// `self.logger.<name>`, read anew at each use, as a method about to be called. A call
// `logger(self, m)(...)` reads the logger before its arguments, since C++17 evaluates the
// callee first; where more than one argument reads something, take them into locals first,
// in the statement's order.
inline qrt::Method logger(py::handle self, const qrt::Name& name) {
    return method(getattr(self, "logger"_n), name);
}

// `self.logger.debug`
inline qrt::Method debug(py::handle self) {
    return logger(self, "debug"_n);
}

// `self.host.stats.<name>`, through a fresh chain: the daemon may replace the record.
inline py::object host_stat(py::handle self, const qrt::Name& name) {
    return getattr(getattr(getattr(self, "host"_n), "stats"_n), name);
}

// The `update_ksm_stats` hook: refresh the host statistics, then one debug record of them
// through the host object (its `log_debug` looked up before `stats` is read).
inline py::object update_ksm_stats(const qrt::Globals&, py::handle self) {
    method(getattr(self, "host"_n), "update_stats"_n)();
    qrt::Method log_debug = method(getattr(self, "host"_n), "log_debug"_n);
    py::object stats = getattr(getattr(self, "host"_n), "stats"_n);
    log_debug("update stats: %s"_n, stats);
    return qrt::none();
}

}  // namespace policy
