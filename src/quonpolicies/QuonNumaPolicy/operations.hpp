// The runtime's operations, by the short names the NUMA module's code is written in.
#pragma once

#include "quonpolicies/common.hpp"

namespace numa {

using qrt::getattr;
using qrt::getitem;
using qrt::Globals;
using qrt::method;
using qrt::Num;
using qrt::setattr;
using qrt::setitem;

}  // namespace numa
