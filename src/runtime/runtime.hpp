// Everything a policy module needs from the runtime layer.
#pragma once

#include <pybind11/pytypes.h>

#include "runtime/classes.hpp"
#include "runtime/context.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/iterate.hpp"
#include "runtime/lock.hpp"
#include "runtime/module.hpp"
#include "runtime/names.hpp"
#include "runtime/num.hpp"
#include "runtime/ops.hpp"

namespace py = pybind11;
