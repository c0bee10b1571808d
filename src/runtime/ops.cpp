/*
 * Holds the less trivial builtins and operators, each returning owned objects and reporting
 * failure by throwing error_already_set.
 */
#include "runtime/ops.hpp"

#include "runtime/names.hpp"

namespace qrt {

py::object round(py::handle x) {
    PyObject* builtins = PyEval_GetBuiltins();
    // The lookup happens on every call, so a replaced builtin takes effect. It sets no error for a
    // missing key, so the NameError is added here.
    PyObject* fn = PyDict_GetItemWithError(builtins, "round"_n.ptr());
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'round' is not defined");
        throw py::error_already_set();
    }
    return steal(PyObject_CallOneArg(fn, x.ptr()));
}

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* raw = item.ptr();
    // An exact two-item tuple is read directly. Anything else is copied into a list, which accepts
    // other iterables and gives the count for the message: one item reports "expected 2, got 1".
    if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(raw, 1))};
    }
    py::list values = list(item);
    if (values.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (values.size() < 2) {
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                    std::to_string(values.size()) + ")");
    }
    return {values[0], values[1]};
}

py::object format(const char* text, py::handle value) {
    py::str pattern(text);
    return pattern.attr("format"_n)(value);
}

py::object super(py::handle klass, py::handle self) {
    return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                              klass.ptr(), self.ptr(), nullptr));
}

}  // namespace qrt
