// Builtins as module code uses them: the name is looked up at each use (the module's globals,
// then the builtins), as the interpreter looks up a global name, and where it still means the
// interpreter's own builtin the work is done natively; anything else bound to the name is
// called.
#include <cstring>

#include "runtime/config.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace {

bool is_type(py::handle f, PyTypeObject* type) {
    return f.ptr() == reinterpret_cast<PyObject*>(type);
}

}  // namespace

PyObject* builtin_function(const Name& name) {
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(builtins), name.str);
    if (!found) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyCFunction_Check(found) || PyCFunction_GET_SELF(found) != builtins) return nullptr;
    const char* c_name = reinterpret_cast<PyCFunctionObject*>(found)->m_ml->ml_name;
    if (std::strcmp(c_name, PyUnicode_AsUTF8(name.str)) != 0) return nullptr;
    Py_INCREF(found);
    return found;
}

py::object len(const Globals& g, py::handle x) {
    static PyObject* const builtin = builtin_function("len"_n);
    py::object f = g["len"_n];
    if (kFastPaths && f.ptr() == builtin) return steal(PyLong_FromSsize_t(qrt::len(x)));
    return call(f, x);
}

py::object max(const Globals& g, py::handle a, py::handle b) {
    static PyObject* const builtin = builtin_function("max"_n);
    py::object f = g["max"_n];
    if (kFastPaths && f.ptr() == builtin) return qrt::max(a, b);
    return call(f, a, b);
}

py::object min(const Globals& g, py::handle a, py::handle b) {
    static PyObject* const builtin = builtin_function("min"_n);
    py::object f = g["min"_n];
    if (kFastPaths && f.ptr() == builtin) return qrt::min(a, b);
    return call(f, a, b);
}

py::object str(const Globals& g, py::handle x) {
    py::object f = g["str"_n];
    if (kFastPaths && is_type(f, &PyUnicode_Type)) return qrt::str(x);
    return call(f, x);
}

py::object list(const Globals& g, py::handle x) {
    py::object f = g["list"_n];
    if (kFastPaths && is_type(f, &PyList_Type)) return qrt::list(x);
    return call(f, x);
}

py::object to_int(const Globals& g, py::handle x) {
    py::object f = g["int"_n];
    if (kFastPaths && is_type(f, &PyLong_Type)) return qrt::to_int(x);
    return call(f, x);
}

py::object to_float(const Globals& g, py::handle x) {
    py::object f = g["float"_n];
    if (kFastPaths && is_type(f, &PyFloat_Type)) return qrt::to_float(x);
    return call(f, x);
}

py::object super(const Globals& g, const Name& klass, py::handle self) {
    py::object f = g["super"_n];
    return call(f, g[klass], self);
}

bool isinstance(const Globals& g, py::handle obj, py::handle klass) {
    return truth(call(g["isinstance"_n], obj, klass));
}

}  // namespace qrt
