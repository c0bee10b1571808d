/*
 * Builds callable objects whose bodies are C++ functions, and resolves the global names those
 * bodies use. new_function fills in one object of the type that function_type readies on first
 * use; a call then enters through function_vectorcall, or through call_native from C++ code, and
 * both end in run. When the arguments are not a plain positional match, bind_arguments first sorts
 * them into one slot per parameter. Global lookups try the module's dict and then its builtins,
 * and load leaves the outcome in the name's slot for Globals::operator[] to reuse.
 */
#include "runtime/function.hpp"

#include <structmember.h>

#include <pybind11/pybind11.h>

#include <vector>

#include "runtime/config.hpp"
#include "runtime/names.hpp"

namespace qrt {

namespace {

// The object owns a reference through each PyObject* field; `dict` starts null and is made on
// demand. A new object field needs a line in function_traverse and one in function_clear or
// function_dealloc.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* params;  // tuple of parameter names
    PyObject* dict;
    // The body with its signature erased. `trampoline` must be the one made for the same
    // parameters, since it casts the pointer back before calling.
    void (*impl)();
    Trampoline trampoline;
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
PyObject* missing_names(const std::vector<PyObject*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* repr = PyObject_Repr(names[i]);
        if (!repr) return nullptr;
        const char* utf8 = PyUnicode_AsUTF8(repr);
        if (!utf8) {
            Py_DECREF(repr);
            return nullptr;
        }
        // With three names, i = 1 adds a plain comma and i = 2 a comma with "and"; with exactly
        // two, i = 1 adds "and" without a comma.
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += utf8;
        Py_DECREF(repr);
    }
    return PyUnicode_FromString(text.c_str());
}

// Matches the call's arguments to the parameters; on success `slots` holds one borrowed
// reference per parameter.
bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::vector<PyObject*>& slots) {
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
    slots.assign(nparams, nullptr);
    // Surplus positional arguments are passed over here and reported only after the keywords, so a
    // call with both faults raises the keyword error.
    for (Py_ssize_t i = 0; i < nargs && i < nparams; ++i)
        slots[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positional ones in `args`. For parameters (a, b) and the call f(1,
    // b=2), nargs is 1 and kwnames is ("b",): slot 0 takes args[0], and k = 0 puts args[1 + 0] in
    // slot 1.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->name);
            return false;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            PyObject* param = PyTuple_GET_ITEM(f->params, i);
            // Identity settles a match without a comparison; an equal string that is another
            // object still matches, and a negative result means the comparison itself raised.
            int same = param == key ? 1 : PyObject_RichCompareBool(param, key, Py_EQ);
            if (same < 0) return false;
            if (same) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->name,
                         key);
            return false;
        }
        // A filled slot means the parameter already has a value, as `a` has in f(1, a=2).
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->name,
                         key);
            return false;
        }
        slots[index] = args[nargs + k];
    }
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     f->name, nparams, nparams == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    // Parameters have no defaults, so a slot still null is an error; the missing names are
    // gathered to go into one message.
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (!slots[i]) missing.push_back(PyTuple_GET_ITEM(f->params, i));
    }
    if (!missing.empty()) {
        PyObject* names = missing_names(missing);
        if (!names) return false;
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                     f->name, static_cast<Py_ssize_t>(missing.size()),
                     missing.size() == 1 ? "" : "s", names);
        Py_DECREF(names);
        return false;
    }
    return true;
}

// A call of a native function counts towards the interpreter's recursion limit as a call of a
// Python function does, so two methods that call each other end in RecursionError, not in a
// C stack overflow.
PyObject* run(FunctionObject* f, const Globals& globals, PyObject* const* args) {
    // A failed enter has already set the error and must not be paired with a leave.
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyObject* result = f->trampoline(f->impl, globals, args);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    // `nargsf` may carry the vectorcall offset flag in its top bit, which has to be stripped to
    // get the count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Globals globals(f->globals);
    // An exact positional call hands the caller's array straight to the body, with no allocation
    // and no matching.
    if (!kwnames && nargs == PyTuple_GET_SIZE(f->params)) {
        return run(f, globals, args);
    }
    std::vector<PyObject*> slots;
    if (!bind_arguments(f, args, nargs, kwnames, slots)) return nullptr;
    return run(f, globals, slots.data());
}

// Reading through an instance gives a bound method that puts the instance in front of the
// arguments; reading through the class passes a null `obj` and gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->params);
    Py_VISIT(f->dict);
    return 0;
}

// The name, qualname and params fields stay, since repr and argument binding read them without a
// null check; function_dealloc drops them. Py_CLEAR nulls a field before releasing its object, so
// code run by that release finds no dangling pointer.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection set off by the releases below does not traverse
    // a half-dismantled object.
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->params);
    Py_TYPE(self)->tp_free(self);
}

// Deleting the attribute arrives as a null value and is refused like a non-string, which keeps the
// field usable with %U in messages and in repr.
int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new reference is taken before the old one is dropped, so assigning the current value
    // again cannot free it.
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    Py_INCREF(as_function(self)->name);
    return as_function(self)->name;
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// Entries without a setter are read-only. `__defaults__` and `__kwdefaults__` read as None, in
// line with bind_arguments, which has no default to fall back on.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None, so after `del f.__doc__` the attribute is still readable.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        t.ob_base.ob_base.ob_refcnt = 1;
        t.tp_name = "native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        // The method-descriptor flag lets the interpreter call obj.f(x) by passing obj as the
        // first argument, without making a bound method; this holds only while function_descr_get
        // binds in that same way.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = function_descr_get;
        t.tp_repr = function_repr;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_dealloc = function_dealloc;
        t.tp_free = PyObject_GC_Del;
        t.tp_getset = function_getset;
        t.tp_members = function_members;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        return t;
    }();
    // Readying works on the static object itself, not on the local `t`; once the flag is set,
    // later calls skip it.
    if (!(type.tp_flags & Py_TPFLAGS_READY)) check(PyType_Ready(&type));
    return &type;
}

}  // namespace

bool call_native(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
    if (Py_TYPE(callable) != function_type()) return false;
    FunctionObject* f = as_function(callable);
    // A wrong count is answered with false, not with an error, so that the generic call can raise
    // the message from bind_arguments.
    if (nargs != PyTuple_GET_SIZE(f->params)) return false;
    Globals globals(f->globals);
    *result = run(f, globals, args);
    return true;
}

namespace {

// Where the interpreter finds the builtins of a function with these globals. A new reference:
// a lookup in them may run code that drops `__builtins__` from the globals.
py::object builtins_of(PyObject* globals) {
    PyObject* builtins = PyDict_GetItemWithError(globals, "__builtins__"_n.str);
    if (!builtins && PyErr_Occurred()) fail();
    // `__builtins__` may hold the builtins module or its dict, and a module is replaced by its
    // dict. Without the entry, the builtins of the running frame serve.
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins) builtins = PyEval_GetBuiltins();
    return py::reinterpret_borrow<py::object>(builtins);
}

}  // namespace

py::object Globals::lookup(py::handle name) const {
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) fail();
    py::object builtins = builtins_of(dict_.ptr());
    // A miss in a dict sets no error, while a miss in another mapping raises KeyError; both end in
    // the NameError below, and other errors are passed on.
    if (PyDict_Check(builtins.ptr())) {
        PyObject* found = PyDict_GetItemWithError(builtins.ptr(), name.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
    } else {
        PyObject* found = PyObject_GetItem(builtins.ptr(), name.ptr());
        if (found) return py::reinterpret_steal<py::object>(found);
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    fail();
}

py::object Globals::load(const Name& name) const {
    if constexpr (!kFastPaths) return lookup(name);
    PyObject* globals = dict_.ptr();
    GlobalSlot& slot = name.global;
    if (!PyDict_CheckExact(globals)) return lookup(name);
    PyObject* value = _PyDict_GetItem_KnownHash(globals, name.str, name.hash);
    if (value) {
        // Null builtins tell operator[] that the module's dict alone decides whether this slot
        // still holds.
        slot = GlobalSlot{globals, dict_version(globals), nullptr, 0, value};
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyErr_Occurred()) fail();
    py::object builtins = builtins_of(globals);
    if (!PyDict_CheckExact(builtins.ptr())) return lookup(name);
    value = _PyDict_GetItem_KnownHash(builtins.ptr(), name.str, name.hash);
    if (!value) return lookup(name);
    // Both dicts are recorded, since a new binding in the module would shadow the builtin and a
    // change in the builtins could replace it.
    slot = GlobalSlot{globals, dict_version(globals), builtins.ptr(), dict_version(builtins.ptr()),
                      value};
    return py::reinterpret_borrow<py::object>(value);
}

py::object new_function(const Globals& globals, const FunctionInfo& info, void (*impl)(),
                        Trampoline trampoline) {
    py::tuple params(info.params.size());
    std::size_t i = 0;
    for (const char* param : info.params)
        params[i++] = py::reinterpret_borrow<py::object>(intern(param));
    auto* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) fail();
    // PyObject_GC_New leaves these fields unset, so each gets a value before `result` takes
    // ownership: from then on a failure runs function_dealloc, which reads them.
    f->vectorcall = function_vectorcall;
    f->name = PyUnicode_FromString(info.name);
    f->qualname = PyUnicode_FromString(info.qualname.c_str());
    f->module = info.module_name.inc_ref().ptr();
    f->doc = info.doc ? PyUnicode_FromString(info.doc) : py::none().release().ptr();
    f->globals = globals.dict().inc_ref().ptr();
    f->params = params.release().ptr();
    f->dict = nullptr;
    f->impl = impl;
    f->trampoline = trampoline;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);
    // The strings are checked only now that the object is complete; Py_CLEAR in function_dealloc
    // skips a field left null.
    if (!f->name || !f->qualname || !f->doc) fail();
    return result;
}

}  // namespace qrt
