// Interned Python names, made once per spelling, so hot paths build no strings.
#pragma once

#include <pybind11/pybind11.h>

namespace qrt {

namespace py = pybind11;

// Returns an interned str that lives as long as the process.
PyObject* intern(const char* text);

}  // namespace qrt

// "memtotal"_n is the interned str "memtotal" (a borrowed handle).
template <typename C, C... cs>
inline pybind11::handle operator""_n() {
    static const char text[] = {cs..., '\0'};
    static PyObject* const name = qrt::intern(text);
    return name;
}
