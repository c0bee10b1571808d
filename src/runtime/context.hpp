// The `with` statement: a context manager entered around some work and exited on every
// way out, as the interpreter runs it.
#pragma once

#include <pybind11/pytypes.h>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace detail {

// `type(manager).name` bound to `manager`: the interpreter looks the special methods of a
// `with` statement up on the type, never on the object.
inline py::object special_method(py::handle manager, const Name& name) {
    PyTypeObject* type = Py_TYPE(manager.ptr());
    PyObject* found = _PyType_Lookup(type, name.str);
    if (!found) raise(PyExc_AttributeError, name);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (!bind) return borrow(found);
    return steal(bind(found, manager.ptr(), reinterpret_cast<PyObject*>(type)));
}

}  // namespace detail

// `with manager as value: work(value)`. An exception from `work` is offered to `__exit__`
// while it is the one being handled, and leaves unchanged unless `__exit__` answers true.
template <typename F>
void with_context(py::handle manager, F&& work) {
    py::object enter = detail::special_method(manager, "__enter__"_n);
    py::object exit = detail::special_method(manager, "__exit__"_n);
    py::object value = call(enter);
    try {
        work(value);
    } catch (...) {
        set_error_from_current_exception();
        Caught caught = Caught::fetch();
        bool swallow = caught.handle([&] {
            PyObject* value = caught.value().ptr();
            PyObject* trace = PyException_GetTraceback(value);
            py::object traceback = trace ? steal(trace) : borrow(Py_None);
            py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
            return truth(call(exit, type, caught.value(), traceback));
        });
        if (swallow) return;
        caught.reraise();
    }
    call(exit, borrow(Py_None), borrow(Py_None), borrow(Py_None));
}

}  // namespace qrt
