// Holding a threading.Lock around a piece of work.
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include "runtime/names.hpp"

namespace qrt {

namespace py = pybind11;

// Acquires `lock` through its own acquire() (which waits with the GIL released), runs `work`,
// and releases the lock through release() on every exit. An exception from `work` leaves
// with the lock released and unchanged.
template <typename F>
auto with_lock(py::handle lock, F&& work) -> decltype(work()) {
    py::object owner = py::reinterpret_borrow<py::object>(lock);
    owner.attr("acquire"_n)();
    try {
        auto result = work();
        owner.attr("release"_n)();
        return result;
    } catch (...) {
        // The exception in flight is the one the caller sees; a failing release must not
        // replace it.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            owner.attr("release"_n)();
        } catch (py::error_already_set& failure) {
            failure.restore();
            PyErr_WriteUnraisable(owner.ptr());
        }
        PyErr_Restore(type, value, traceback);
        throw;
    }
}

}  // namespace qrt
