// Holding a threading.Lock around a piece of work.
#pragma once

#include <pybind11/pytypes.h>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace py = pybind11;

// Acquires `lock` through its own acquire() (which waits with the GIL released), runs `work`,
// and releases the lock through release() exactly once on every way out, as a with statement
// exits: an exception from `work` is the one being handled while release() runs, so an error
// from release() propagates with it as its context; otherwise the exception from `work`
// leaves unchanged.
template <typename F>
py::object with_lock(py::handle lock, F&& work) {
    py::object owner = borrow(lock.ptr());
    method(owner, "acquire"_n)();
    py::object result;
    try {
        result = work();
    } catch (...) {
        set_error_from_current_exception();
        Caught caught = Caught::fetch();
        caught.handle([&] { method(owner, "release"_n)(); });
        caught.reraise();
    }
    method(owner, "release"_n)();
    return result;
}

}  // namespace qrt
