// The class statement: bases, metaclass, namespace order, private-name mangling, nested classes,
// methods and decorators, then the metaclass call.
#pragma once

#include <initializer_list>
#include <string>

#include <pybind11/pytypes.h>

#include "runtime/function.hpp"
#include "runtime/module.hpp"

namespace qrt {

namespace py = pybind11;

class ClassBody {
  public:
    // A top-level class; each base is read by name from the module's globals (then the builtins).
    ClassBody(Module& module, const char* name, std::initializer_list<const char*> bases,
              const char* doc = nullptr);
    // A class nested in `outer`, without bases; bound in the outer namespace by finish().
    ClassBody(ClassBody& outer, const char* name, const char* doc = nullptr);
    ClassBody(const ClassBody&) = delete;
    ClassBody& operator=(const ClassBody&) = delete;

    // Binds a class attribute (private names are mangled).
    void set(const char* name, py::handle value);
    // A name as the class body sees it: the namespace, then the module's globals, then builtins.
    py::object lookup(const char* name) const;

    // A function of this class, not yet bound.
    template <typename... A>
    py::object function(const char* name, std::initializer_list<const char*> params,
                        py::object (*impl)(const Globals&, A...), const char* doc = nullptr) {
        return make_function(module_.globals(),
                             FunctionInfo{name, qualname_ + "." + name, module_name_, params, doc},
                             impl);
    }
    // `def name(params): ...` in the class body.
    template <typename... A>
    void def(const char* name, std::initializer_list<const char*> params,
             py::object (*impl)(const Globals&, A...), const char* doc = nullptr) {
        set(name, function(name, params, impl, doc));
    }
    // `@property def name(self): ...`
    void property(const char* name, py::object (*getter)(const Globals&, py::handle));

    // Calls the metaclass and binds the class in the module or the outer namespace.
    py::object finish();

    const std::string& qualname() const { return qualname_; }
    Module& module() const { return module_; }

  private:
    void prepare(py::tuple written_bases);

    Module& module_;
    ClassBody* outer_;
    std::string name_;
    std::string qualname_;
    py::object module_name_;
    py::object bases_;
    py::object orig_bases_;
    py::object metaclass_;
    py::object namespace_;
};

}  // namespace qrt
