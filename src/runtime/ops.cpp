#include "runtime/ops.hpp"

#include "runtime/names.hpp"

namespace qrt {

py::object round(py::handle x) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* fn = PyDict_GetItemWithError(builtins, "round"_n.ptr());
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'round' is not defined");
        throw py::error_already_set();
    }
    return steal(PyObject_CallOneArg(fn, x.ptr()));
}

py::object format(const char* text, py::handle value) {
    py::str pattern(text);
    return pattern.attr("format"_n)(value);
}

py::object super(py::handle klass, py::handle self) {
    return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                              klass.ptr(), self.ptr(), nullptr));
}

}  // namespace qrt
