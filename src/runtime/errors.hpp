// Python errors in C++: a Python exception stays in the interpreter's error indicator while a
// C++ exception only unwinds to the nearest native boundary, and except blocks run with the
// caught exception as the one being handled.
#pragma once

#include <utility>

#include <pybind11/pytypes.h>

namespace qrt {

namespace py = pybind11;

// Thrown once the interpreter's error indicator holds the exception. It carries nothing, so
// unwinding calls no Python code and nothing on the way can replace or normalise the
// exception before the interpreter sees it.
struct Error {};

// Throws Error for the exception already pending.
[[noreturn]] void fail();

// Throws when the interpreter reports an error (null result or negative status).
inline PyObject* check(PyObject* result) {
    if (!result) fail();
    return result;
}
inline int check(int status) {
    if (status < 0) fail();
    return status;
}

// Sets `type(text)` as the pending exception and unwinds.
[[noreturn]] void raise(PyObject* type, const char* text);
[[noreturn]] void raise(PyObject* type, py::handle value);

// Inside a catch block: makes the caught C++ exception the pending Python error (an Error has
// it there already; other C++ failures become the matching Python error).
void set_error_from_current_exception() noexcept;

// Runs `body` at the boundary between the interpreter and C++: returns its new reference, or
// null with the Python error set. No C++ exception crosses into the interpreter.
template <typename F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// An exception taken out of the error indicator, as an except clause holds it.
class Caught {
  public:
    // Takes the pending exception, normalised and with its traceback attached.
    static Caught fetch() noexcept;
    Caught(Caught&& other) noexcept;
    Caught& operator=(Caught&&) = delete;
    Caught(const Caught&) = delete;
    ~Caught();

    bool matches(PyObject* type) const noexcept;
    py::handle value() const { return value_; }
    // Puts the exception back as the pending one and unwinds with it.
    [[noreturn]] void reraise();

    // Runs `work` while this exception is the one being handled (sys.exc_info()), so that an
    // exception raised meanwhile takes it as its __context__, as in an except block.
    template <typename F>
    auto handle(F&& work) -> decltype(work());

  private:
    Caught() = default;
    void enter(PyObject** saved) noexcept;
    static void leave(PyObject** saved) noexcept;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

template <typename F>
auto Caught::handle(F&& work) -> decltype(work()) {
    PyObject* saved[3];
    enter(saved);
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            leave(saved);
        } else {
            auto result = work();
            leave(saved);
            return result;
        }
    } catch (...) {
        set_error_from_current_exception();
        leave(saved);
        throw Error{};
    }
}

// `try: body() except type as e: handler(e.value)`: an exception of another type leaves
// unchanged; the handler runs as an except block does.
template <typename B, typename H>
void try_except(PyObject* type, B&& body, H&& handler) {
    try {
        body();
        return;
    } catch (...) {
        set_error_from_current_exception();
    }
    Caught caught = Caught::fetch();
    if (!caught.matches(type)) caught.reraise();
    caught.handle([&] { handler(caught.value()); });
}

}  // namespace qrt
