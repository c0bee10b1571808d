// Everything a policy module needs from the runtime layer.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/classes.hpp"
#include "runtime/context.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/lock.hpp"
#include "runtime/module.hpp"
#include "runtime/names.hpp"
#include "runtime/ops.hpp"

namespace py = pybind11;

// Order of evaluation: the interpreter reads a call's callee, then its arguments left to right;
// C++ leaves the order of a call's arguments open, and pybind11 reads `obj.attr(name)` and
// `obj[key]` only when they are used (a call reads the method after its arguments, a
// subscription reads the key before the container). Where reads or calls can be observed,
// take them into named locals in the interpreter's order.
