#include "runtime/num.hpp"

namespace qrt {

Num max(const Globals& g, const Num& a, const Num& b) {
    static PyObject* const builtin = builtin_function("max"_n);
    py::object f = g["max"_n];
    if (kFastPaths && f.ptr() == builtin) return b > a ? b : a;
    return Num(call(f, a.object(), b.object()));
}

Num min(const Globals& g, const Num& a, const Num& b) {
    static PyObject* const builtin = builtin_function("min"_n);
    py::object f = g["min"_n];
    if (kFastPaths && f.ptr() == builtin) return b < a ? b : a;
    return Num(call(f, a.object(), b.object()));
}

}  // namespace qrt
