// The hooks of QuonKsmPolicy, the performance policy's KSM and THP tuning class.
#pragma once

#include "quonpolicies/common.hpp"

namespace perf {

using qrt::Globals;

py::object ksm_init(const Globals& g, py::handle self);
py::object get_thp_params(const Globals& g, py::handle self);
py::object get_ksm_params(const Globals& g, py::handle self);

}  // namespace perf
