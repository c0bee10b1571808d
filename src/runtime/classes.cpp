/*
 * Carries out a class statement in steps. A constructor resolves the bases, picks the metaclass
 * and obtains the namespace through prepare(). Then set(), property() and the header's def() fill
 * that namespace, and lookup() reads names back from it. finish() hands name, bases and namespace
 * to the metaclass and binds the result in the module or the enclosing body. Errors leave as C++
 * exceptions, so a body that fails before finish() binds no class.
 */
#include "runtime/classes.hpp"

#include <pybind11/pybind11.h>

#include "runtime/names.hpp"

namespace qrt {

namespace {

// The interpreter's private-name mangling for a name used inside class `klass`.
std::string mangle(const std::string& klass, const char* name) {
    // Inside class _Box, "__size" becomes "_Box__size": the class name loses its leading
    // underscores before one is put back. A name stays as it is when it lacks two leading
    // underscores, also ends in two, contains a dot, or is used in a class named with underscores
    // alone.
    std::string text = name;
    if (text.size() < 2 || text.compare(0, 2, "__") != 0) return text;
    if (text.size() >= 4 && text.compare(text.size() - 2, 2, "__") == 0) return text;
    if (text.find('.') != std::string::npos) return text;
    std::size_t start = klass.find_first_not_of('_');
    if (start == std::string::npos) return text;
    return "_" + klass.substr(start) + text;
}

// Bases after `__mro_entries__`, as types.resolve_bases does it.
py::tuple resolve_bases(py::tuple written, bool& changed) {
    py::list resolved;
    changed = false;
    for (py::handle base : written) {
        if (PyType_Check(base.ptr())) {
            resolved.append(base);
            continue;
        }
        // A base that is not a type may stand for others: with bases (A, g) and g answering (B,
        // C), the result is (A, B, C), and an empty tuple drops g. The method receives the whole
        // tuple as written, not the part resolved so far. Only AttributeError counts as having no
        // such method, and the object is then kept as a base; other errors propagate.
        PyObject* entries = PyObject_GetAttr(base.ptr(), "__mro_entries__"_n.ptr());
        if (!entries) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
            PyErr_Clear();
            resolved.append(base);
            continue;
        }
        py::object method = py::reinterpret_steal<py::object>(entries);
        py::object replacement = method(written);
        if (!PyTuple_Check(replacement.ptr())) {
            raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        }
        for (py::handle entry : replacement)
            resolved.append(entry);
        changed = true;
    }
    return py::tuple(resolved);
}

// The most derived metaclass of `bases`, starting from `winner`.
py::object most_derived_metaclass(py::object winner, py::tuple bases) {
    // The winner is replaced only by a subclass of itself. From type, a base whose metaclass is
    // Meta moves it to Meta, and a later base of plain type leaves it there. Two unrelated
    // metaclasses raise TypeError.
    for (py::handle base : bases) {
        PyTypeObject* candidate = Py_TYPE(base.ptr());
        PyTypeObject* current = reinterpret_cast<PyTypeObject*>(winner.ptr());
        if (PyType_IsSubtype(current, candidate)) continue;
        if (PyType_IsSubtype(candidate, current)) {
            winner = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(candidate));
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return winner;
}

}  // namespace

ClassBody::ClassBody(Module& module, const char* name, std::initializer_list<const char*> bases,
                     const char* doc)
    : module_(module), outer_(nullptr), name_(name), qualname_(name) {
    py::tuple written(bases.size());
    std::size_t i = 0;
    for (const char* base : bases)
        written[i++] = module.globals().lookup(intern(base));
    prepare(written);
    if (doc) set("__doc__", py::str(doc));
    set("__qualname__", py::str(qualname_));
}

// The nested body keeps a pointer to the outer one, which must outlive it. Its finish() has to run
// before the outer finish(), because type copies the namespace when it creates the class.
ClassBody::ClassBody(ClassBody& outer, const char* name, const char* doc)
    : module_(outer.module_), outer_(&outer), name_(name), qualname_(outer.qualname_ + "." + name) {
    prepare(py::tuple());
    if (doc) set("__doc__", py::str(doc));
    set("__qualname__", py::str(qualname_));
}

void ClassBody::prepare(py::tuple written) {
    // Needed before any method is made, since function() passes this name on to each function.
    module_name_ = module_.globals()["__name__"_n];
    bool changed = false;
    py::tuple bases = resolve_bases(written, changed);
    bases_ = bases;
    py::object first =
        bases.size() == 0
            ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
            : py::reinterpret_borrow<py::object>(
                  reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
    metaclass_ = PyType_Check(first.ptr()) ? most_derived_metaclass(first, bases) : first;
    PyObject* prepare = PyObject_GetAttr(metaclass_.ptr(), "__prepare__"_n.ptr());
    // The namespace may be any mapping the metaclass chooses, so set() and lookup() go through the
    // generic item calls instead of the dict ones.
    if (prepare) {
        py::object method = py::reinterpret_steal<py::object>(prepare);
        namespace_ = method(py::str(name_), bases);
        if (!PyMapping_Check(namespace_.ptr())) {
            PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                         PyType_Check(metaclass_.ptr())
                             ? reinterpret_cast<PyTypeObject*>(metaclass_.ptr())->tp_name
                             : "<metaclass>",
                         Py_TYPE(namespace_.ptr())->tp_name);
            fail();
        }
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        namespace_ = py::dict();
    }
    set("__module__", module_name_);
    if (changed) orig_bases_ = written;
}

void ClassBody::set(const char* name, py::handle value) {
    std::string key = mangle(name_, name);
    py::str text(key);
    check(PyObject_SetItem(namespace_.ptr(), text.ptr(), value.ptr()));
}

py::object ClassBody::lookup(const char* name) const {
    // The mangled key is used for the module's globals too, not just the namespace. Only KeyError
    // moves the search on; another error from a custom namespace propagates.
    std::string key = mangle(name_, name);
    py::str text(key);
    PyObject* value = PyObject_GetItem(namespace_.ptr(), text.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
    PyErr_Clear();
    return module_.globals().lookup(text);
}

void ClassBody::property(const char* name, py::object (*getter)(const Globals&, py::handle)) {
    py::object fn = function(name, {"self"}, getter);
    py::object prop = py::reinterpret_steal<py::object>(
        check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.ptr())));
    set(name, prop);
}

py::object ClassBody::finish() {
    // As the interpreter does it: the bases as written go in last, just before the metaclass.
    if (orig_bases_) set("__orig_bases__", orig_bases_);
    // Binding follows the call, so a metaclass that raises leaves the name as it was.
    py::object klass = metaclass_(py::str(name_), bases_, namespace_);
    if (outer_) {
        outer_->set(name_.c_str(), klass);
    } else {
        module_.set(name_.c_str(), klass);
    }
    return klass;
}

}  // namespace qrt
