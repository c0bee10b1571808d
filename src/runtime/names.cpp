/*
 * Interns a C string and returns the new reference, throwing on failure.
 */
#include "runtime/names.hpp"

namespace qrt {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

}  // namespace qrt
