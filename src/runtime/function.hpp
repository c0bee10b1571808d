// Native functions that behave like the interpreter's own: they bind to the object they are read
// through, check their arguments with the interpreter's messages, and look up globals at call time.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pytypes.h>

#include "runtime/config.hpp"
#include "runtime/errors.hpp"
#include "runtime/names.hpp"

namespace qrt {

namespace py = pybind11;

// The globals of a module, as a function sees them when it runs.
class Globals {
  public:
    explicit Globals(py::handle dict) : dict_(dict) {}
    py::handle dict() const { return dict_; }
    // The name's binding in the module, else in the builtins, else NameError: the lookup of a
    // global name in a function body, made at each use.
    py::object operator[](const Name& name) const {
        if (kFastPaths) {
            const GlobalSlot& slot = name.global;
            if (slot.globals == dict_.ptr() && dict_version(slot.globals) == slot.globals_version &&
                (!slot.builtins || dict_version(slot.builtins) == slot.builtins_version)) {
                return py::reinterpret_borrow<py::object>(slot.value);
            }
        }
        return load(name);
    }
    py::object lookup(py::handle name) const;

  private:
    py::object load(const Name& name) const;
    py::handle dict_;
};

// Calls `callable` with `args` straight into its C++ body when it is one of our native
// functions taking exactly `nargs` arguments, counting the call towards the recursion limit as
// any call of it does, and answers true with `*result` the call's result (null with the error
// set when it failed). Answers false for any other callable, which the caller then calls the
// generic way.
bool call_native(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject** result);

using Trampoline = PyObject* (*)(void (*impl)(), const Globals& globals, PyObject* const* args);

struct FunctionInfo {
    const char* name;
    std::string qualname;
    py::handle module_name;
    std::initializer_list<const char*> params;
    const char* doc;
};

py::object new_function(const Globals& globals, const FunctionInfo& info, void (*impl)(),
                        Trampoline trampoline);

namespace detail {

template <typename... A, std::size_t... I>
py::object call(void (*impl)(), const Globals& globals, PyObject* const* args,
                std::index_sequence<I...>) {
    auto fn = reinterpret_cast<py::object (*)(const Globals&, A...)>(impl);
    return fn(globals, py::handle(args[I])...);
}

template <typename... A>
PyObject* trampoline(void (*impl)(), const Globals& globals, PyObject* const* args) {
    return boundary(
        [&] { return call<A...>(impl, globals, args, std::index_sequence_for<A...>{}); });
}

}  // namespace detail

// A function object whose body is `impl`; `impl` receives the module's globals and one
// py::handle per parameter (`self` first for a method).
template <typename... A>
py::object make_function(const Globals& globals, const FunctionInfo& info,
                         py::object (*impl)(const Globals&, A...)) {
    static_assert((std::is_same_v<A, py::handle> && ...), "parameters are py::handle");
    if (info.params.size() != sizeof...(A)) {
        throw std::logic_error(std::string("parameter list does not match ") + info.name);
    }
    return new_function(globals, info, reinterpret_cast<void (*)()>(impl),
                        &detail::trampoline<A...>);
}

}  // namespace qrt
