/*
 * Moves exceptions between the interpreter's error indicator and C++ unwinding. fail() and the
 * raise() overloads leave the Python exception pending and throw an empty Error;
 * set_error_from_current_exception() turns whatever was caught back into a pending exception,
 * which Caught::fetch() can then take out and own.
 */
#include "runtime/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include <pybind11/pybind11.h>

namespace qrt {

void fail() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw Error{};
}

void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw Error{};
}

void raise(PyObject* type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw Error{};
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type, so this must run inside a catch
        // block. The handlers for pybind11's exceptions and bad_alloc come before std::exception,
        // their base, which would otherwise take them all.
        throw;
    } catch (Error&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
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

Caught Caught::fetch() noexcept {
    Caught caught;
    // Fetching clears the indicator and hands its references to this object.
    PyErr_Fetch(&caught.type_, &caught.value_, &caught.traceback_);
    PyErr_NormalizeException(&caught.type_, &caught.value_, &caught.traceback_);
    if (caught.traceback_ && caught.value_) {
        PyException_SetTraceback(caught.value_, caught.traceback_);
    }
    return caught;
}

Caught::Caught(Caught&& other) noexcept
    : type_(std::exchange(other.type_, nullptr)),
      value_(std::exchange(other.value_, nullptr)),
      traceback_(std::exchange(other.traceback_, nullptr)) {}

Caught::~Caught() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

bool Caught::matches(PyObject* type) const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_, type);
}

void Caught::reraise() {
    // PyErr_Restore takes over the references, so the members are emptied to keep the destructor
    // from releasing them again.
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
    throw Error{};
}

void Caught::enter(PyObject** saved) noexcept {
    PyErr_GetExcInfo(&saved[0], &saved[1], &saved[2]);
    // PyErr_SetExcInfo consumes a reference to each argument, while this object keeps its own.
    Py_XINCREF(type_);
    Py_XINCREF(value_);
    Py_XINCREF(traceback_);
    PyErr_SetExcInfo(type_, value_, traceback_);
}

void Caught::leave(PyObject** saved) noexcept {
    // Gives back the references enter() obtained, so each saved state may be restored only once.
    PyErr_SetExcInfo(saved[0], saved[1], saved[2]);
}

}  // namespace qrt
