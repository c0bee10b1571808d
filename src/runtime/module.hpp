// The module frame: what an extension module's entry point does before and around its
// definitions, and the import statements those definitions use.
#pragma once

#include <initializer_list>

#include <pybind11/pytypes.h>

#include "runtime/function.hpp"

namespace qrt {

namespace py = pybind11;

// The module under construction, as its definitions see it.
class Module {
  public:
    explicit Module(py::handle module);
    const Globals& globals() const { return globals_; }
    py::handle dict() const { return globals_.dict(); }
    // The module's `__name__` as it stands now.
    py::object name() const;
    void set(const char* name, py::handle value);
    // `def name(params): ...` at module level.
    template <typename... A>
    void def(const char* name, std::initializer_list<const char*> params,
             py::object (*impl)(const Globals&, A...), const char* doc = nullptr) {
        set(name,
            make_function(globals_, FunctionInfo{name, name, name_handle(), params, doc}, impl));
    }
    // `import <name>` for a top-level module name.
    void import(const char* name);
    // `from <module> import <names...>`, absolute.
    void import_from(const char* module, std::initializer_list<const char*> names);

  private:
    py::handle name_handle() const;
    py::handle module_;
    Globals globals_;
};

// The body of `PyInit_<name>`: creates the module from `def`, enters it in sys.modules, sets the
// standard attributes, runs `definitions`, and on failure removes the sys.modules entry and
// returns null with the definitions' exception pending. `entry` is the PyInit function itself,
// used to find the shared object's path.
PyObject* init_module(PyModuleDef* def, void (*definitions)(Module&), void* entry) noexcept;

// Module definition for a single-phase module without docstring or functions.
PyModuleDef module_def(const char* name);

}  // namespace qrt
