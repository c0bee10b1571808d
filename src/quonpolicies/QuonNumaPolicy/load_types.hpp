// The load types the policy weighs. Its loops walk a fixed pair of them, such as
// `for load_type in ('mem', 'cpu')`, and the order of the pair shows in what they read.
#pragma once

#include <array>

#include "quonpolicies/common.hpp"

namespace numa {

inline std::array<py::handle, 2> load_types(const qrt::Name& first, const qrt::Name& second) {
    return {first, second};
}

}  // namespace numa
