/*
 * Creates extension modules and gives their C++ definitions the import and assignment steps of a
 * Python module body. init_module makes the module, enters it in sys.modules, fills in the
 * standard attributes and runs the `definitions` callback with a Module, whose methods import
 * names and store them in the module's dict. If the attributes or the definitions fail, the module
 * is taken out of sys.modules again and the error goes to the caller.
 */
#include "runtime/module.hpp"

#include <pybind11/pybind11.h>

#include <dlfcn.h>

#include <string>

#include "runtime/names.hpp"

namespace qrt {

namespace {

// The lookup is made for each import, so a replacement for `__import__` installed by the program
// is used.
py::object builtins_import(const Globals& globals) {
    return globals["__import__"_n];
}

// The module's dict serves as both globals and locals, and the final 0 asks for an absolute
// import.
py::object call_import(const Globals& globals, py::handle name, py::handle fromlist) {
    py::object import = builtins_import(globals);
    return py::reinterpret_steal<py::object>(check(PyObject_CallFunctionObjArgs(
        import.ptr(), name.ptr(), globals.dict().ptr(), globals.dict().ptr(), fromlist.ptr(),
        py::int_(0).ptr(), nullptr)));
}

// Runs while an ImportError is being worded, so a failure here counts as "not initializing" and
// its own error is cleared.
bool spec_is_initializing(py::handle module) {
    PyObject* spec = PyObject_GetAttr(module.ptr(), "__spec__"_n.ptr());
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    PyObject* flag = PyObject_GetAttr(spec, "_initializing"_n.ptr());
    Py_DECREF(spec);
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int initializing = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (initializing < 0) PyErr_Clear();
    return initializing > 0;
}

// The interpreter's `from X import name` step for one name of an imported module.
py::object import_one(py::handle from, py::handle name) {
    PyObject* value = PyObject_GetAttr(from.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute leads on to sys.modules; another error, such as one from the
    // module's own `__getattr__`, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    PyObject* pkgname = PyObject_GetAttr(from.ptr(), "__name__"_n.ptr());
    py::object package = py::reinterpret_steal<py::object>(pkgname);
    if (pkgname && PyUnicode_Check(pkgname)) {
        PyObject* full = PyUnicode_FromFormat("%U.%U", pkgname, name.ptr());
        py::object fullname = py::reinterpret_steal<py::object>(check(full));
        // In a circular import a submodule can be in sys.modules before it is set on its package:
        // for package "a" and name "b", the key tried is "a.b".
        PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full);
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) fail();
    } else {
        PyErr_Clear();
        package = py::str("<unknown module name>");
    }
    // A module without a file name makes this call set an error of its own, which is cleared so
    // that the ImportError can give an unknown location and carry no path.
    PyObject* path = PyModule_GetFilenameObject(from.ptr());
    py::object location = py::reinterpret_steal<py::object>(path);
    PyObject* message;
    if (!path || !PyUnicode_Check(path)) {
        PyErr_Clear();
        message = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                       name.ptr(), package.ptr());
        location = py::object();
    } else if (spec_is_initializing(from)) {
        message = PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R "
            "(most likely due to a circular import) (%S)",
            name.ptr(), package.ptr(), path);
    } else {
        message = PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(),
                                       package.ptr(), path);
    }
    py::object text = py::reinterpret_steal<py::object>(check(message));
    PyErr_SetImportError(text.ptr(), package.ptr(), location ? location.ptr() : nullptr);
    fail();
}

// The path of the shared object that holds `entry`.
py::object shared_object_path(void* entry) {
    Dl_info info;
    if (entry && dladdr(entry, &info) && info.dli_fname) return py::str(info.dli_fname);
    return py::none();
}

void set_standard_attributes(py::handle module, void* entry) {
    py::dict dict = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    py::str name = py::reinterpret_borrow<py::str>(dict["__name__"]);
    std::string text = name;
    // In "a.b.c" the last dot is at index 3, so `__package__` becomes "a.b"; a name without a dot
    // leaves the entry as it was.
    std::size_t dot = text.rfind('.');
    if (dot != std::string::npos) dict["__package__"] = py::str(text.substr(0, dot));
    // Global lookups find the builtins through this entry; one that is already there is kept.
    if (!dict.contains("__builtins__")) {
        dict["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    }
    py::object file = shared_object_path(entry);
    py::module_ machinery = py::module_::import("importlib.machinery");
    py::object loader = py::none();
    if (!file.is_none()) loader = machinery.attr("ExtensionFileLoader")(name, file);
    dict["__loader__"] = loader;
    py::module_ bootstrap = py::module_::import("importlib._bootstrap");
    dict["__spec__"] = bootstrap.attr("_spec_from_module")(module, loader, file);
    dict["__doc__"] = py::none();
    dict["__file__"] = file;
    dict["__cached__"] = py::none();
}

}  // namespace

// globals_ keeps only a handle to the dict, so the module must outlive this object, as `module`
// does in init_module.
Module::Module(py::handle module) : module_(module), globals_(PyModule_GetDict(module.ptr())) {}

py::object Module::name() const {
    return py::reinterpret_borrow<py::object>(module_).attr("__name__"_n);
}

// The looked-up object's own reference is gone on return, so the handle is good only while the
// module's dict keeps its `__name__` binding.
py::handle Module::name_handle() const {
    return globals_["__name__"_n].ptr();
}

void Module::set(const char* name, py::handle value) {
    check(PyDict_SetItem(dict().ptr(), intern(name), value.ptr()));
}

void Module::import(const char* name) {
    py::object module = call_import(globals_, intern(name), py::none());
    set(name, module);
}

void Module::import_from(const char* module, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names)
        fromlist[i++] = py::reinterpret_borrow<py::object>(intern(name));
    // A non-empty fromlist makes `__import__` return the module that the whole path names: for
    // "a.b" that is a.b, not a.
    py::object from = call_import(globals_, intern(module), fromlist);
    for (const char* name : names)
        set(name, import_one(from, intern(name)));
}

// A size of -1 marks a module that keeps its state in C globals. The created module points back to
// its definition, so the returned copy must be stored where it outlives the module.
PyModuleDef module_def(const char* name) {
    PyModuleDef def = {
        PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    return def;
}

// An exception leaving a noexcept function would end the process, so steps that may throw sit in
// try blocks that turn it into a Python error and return null.
PyObject* init_module(PyModuleDef* def, void (*definitions)(Module&), void* entry) noexcept {
    // PyModule_Create2 takes the full dotted name from the interpreter's package context
    // while the module is imported as a member of its package.
    // pybind11 sets up its process-wide state on first use, by calling into the interpreter; set
    // it up now, so that it never happens later inside a destructor, where an error (such as
    // reaching the recursion limit) could only end the process.
    try {
        py::detail::get_internals();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    PyObject* raw = PyModule_Create2(def, PYTHON_API_VERSION);
    if (!raw) return nullptr;
    py::object module = py::reinterpret_steal<py::object>(raw);
    try {
        py::object name = module.attr("__name__"_n);
        // Registering before the definitions run lets a circular import find this module instead
        // of starting it again.
        check(PyDict_SetItem(PyImport_GetModuleDict(), name.ptr(), raw));
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    try {
        set_standard_attributes(module, entry);
        Module frame(module);
        definitions(frame);
    } catch (...) {
        set_error_from_current_exception();
        PyObject *type, *value, *traceback;
        // The error is set aside because the clean-up makes Python calls and may clear errors;
        // restoring it afterwards shows the caller the first cause.
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* name = PyObject_GetAttr(raw, "__name__"_n.ptr());
        if (!name || PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
        Py_XDECREF(name);
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    return module.release().ptr();
}

}  // namespace qrt
