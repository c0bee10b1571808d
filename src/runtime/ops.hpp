// The interpreter's operators and builtins on object handles, with its number semantics.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "runtime/errors.hpp"
#include "runtime/function.hpp"

namespace qrt {

namespace py = pybind11;

inline py::object steal(PyObject* result) {
    return py::reinterpret_steal<py::object>(check(result));
}

inline py::object add(py::handle a, py::handle b) {
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}
inline py::object sub(py::handle a, py::handle b) {
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline py::object mul(py::handle a, py::handle b) {
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
// `a / b`
inline py::object div(py::handle a, py::handle b) {
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
// `a // b`
inline py::object floordiv(py::handle a, py::handle b) {
    return steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object neg(py::handle a) {
    return steal(PyNumber_Negative(a.ptr()));
}

inline bool truth(py::handle a) {
    int result = PyObject_IsTrue(a.ptr());
    check(result);
    return result != 0;
}

// Rich comparisons with the object's own truth of the result (no identity shortcut).
inline bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}
inline bool lt(py::handle a, py::handle b) {
    return compare(a, b, Py_LT);
}
inline bool le(py::handle a, py::handle b) {
    return compare(a, b, Py_LE);
}
inline bool gt(py::handle a, py::handle b) {
    return compare(a, b, Py_GT);
}
inline bool ge(py::handle a, py::handle b) {
    return compare(a, b, Py_GE);
}
inline bool eq(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}
inline bool ne(py::handle a, py::handle b) {
    return compare(a, b, Py_NE);
}

// Builtin `max(a, b)` and `min(a, b)`: the first of equal arguments wins.
inline py::object max(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(gt(b, a) ? b : a);
}
inline py::object min(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(lt(b, a) ? b : a);
}

inline py::object integer(long value) {
    return steal(PyLong_FromLong(value));
}
inline py::object real(double value) {
    return steal(PyFloat_FromDouble(value));
}

// `list(x)`: always a new list, even when `x` already is one.
inline py::list list(py::handle x) {
    return py::reinterpret_steal<py::list>(check(PySequence_List(x.ptr())));
}
// `mapping[key]`, read at once (pybind11's item accessor reads only when used).
inline py::object getitem(py::handle mapping, py::handle key) {
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
// `x += y`
inline py::object iadd(py::handle x, py::handle y) {
    return steal(PyNumber_InPlaceAdd(x.ptr(), y.ptr()));
}
// `x in container`
inline bool contains(py::handle container, py::handle x) {
    int found = PySequence_Contains(container.ptr(), x.ptr());
    check(found);
    return found != 0;
}
// `a < b` and the like, as the object the comparison gives (not its truth).
inline py::object compared(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
// `key, value = item`, as a for statement unpacks the pairs of `items()`.
std::pair<py::object, py::object> unpack_pair(py::handle item);

// Builtin `round(x)` with one argument.
py::object round(py::handle x);
// Builtin `int(x)`.
inline py::object to_int(py::handle x) {
    return steal(PyNumber_Long(x.ptr()));
}
inline bool isinstance(py::handle object, py::handle klass) {
    int result = PyObject_IsInstance(object.ptr(), klass.ptr());
    check(result);
    return result != 0;
}
// `template.format(value)` for a template with one "{}".
py::object format(const char* text, py::handle value);
// `super(klass, self)`
py::object super(py::handle klass, py::handle self);

}  // namespace qrt
