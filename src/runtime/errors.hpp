// Raising Python exceptions from C++ and turning C++ failures back into Python errors.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace qrt {

namespace py = pybind11;

// Sets `type(text)` as the pending exception and unwinds to the nearest native boundary.
[[noreturn]] void raise(PyObject* type, const std::string& text);
[[noreturn]] void raise(PyObject* type, py::handle value);

// Throws when the interpreter reports an error (null result or pending exception).
inline PyObject* check(PyObject* result) {
    if (!result) throw py::error_already_set();
    return result;
}
inline void check(int status) {
    if (status < 0) throw py::error_already_set();
}

// Runs `body` at the boundary between the interpreter and C++: returns its new reference, or
// null with the Python error set. No C++ exception crosses into the interpreter.
template <typename F>
PyObject* boundary(F&& body) noexcept;

void set_error_from_current_exception() noexcept;

template <typename F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace qrt
