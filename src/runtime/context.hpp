// The `with` statement: a context manager entered around some work and exited on every
// way out, as the interpreter runs it.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace detail {

// `type(manager).name` bound to `manager`: the interpreter looks the special methods of a
// `with` statement up on the type, never on the object.
inline py::object special_method(py::handle manager, py::handle name) {
    PyTypeObject* type = Py_TYPE(manager.ptr());
    PyObject* found = _PyType_Lookup(type, name.ptr());
    if (!found) raise(PyExc_AttributeError, name);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (!bind) return py::reinterpret_borrow<py::object>(found);
    return steal(bind(found, manager.ptr(), reinterpret_cast<PyObject*>(type)));
}

}  // namespace detail

// `with manager as value: work(value)`. An exception from `work` is offered to `__exit__`,
// and leaves unchanged unless `__exit__` answers true.
template <typename F>
void with_context(py::handle manager, F&& work) {
    py::object enter = detail::special_method(manager, "__enter__"_n);
    py::object exit = detail::special_method(manager, "__exit__"_n);
    py::object value = enter();
    try {
        work(value);
    } catch (...) {
        set_error_from_current_exception();
        py::error_already_set error;
        py::object trace = error.trace() ? error.trace() : py::none();
        if (truth(exit(error.type(), error.value(), trace))) return;
        throw error;
    }
    exit(py::none(), py::none(), py::none());
}

}  // namespace qrt
