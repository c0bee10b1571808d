/*
 * Carries failures both ways: the two raise overloads set a Python error and throw it as
 * error_already_set, and the last function turns the C++ exception in flight back into a pending
 * Python error.
 */
#include "runtime/errors.hpp"

#include <exception>

namespace qrt {

void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

void raise(PyObject* type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled to learn its type, so this may run only inside a
        // catch handler; with none active, the bare throw ends the process.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace qrt
