// The interpreter's operations on object handles: attribute reads and stores, calls, items,
// numbers, comparisons and text, each with the interpreter's semantics. Policy code calls these
// and nothing lower, so that each operation alone decides how it is carried out.
//
// Order of evaluation: the interpreter reads a call's callee, then its arguments left to right.
// C++17 evaluates a callee before its arguments, but leaves the order among the arguments (and
// among the operands of a function like add()) open: where two of them read or call something
// observable, take them into named locals first, in the interpreter's order.
#pragma once

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include <pybind11/pytypes.h>

#include "runtime/attribute.hpp"
#include "runtime/config.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/names.hpp"

namespace qrt {

namespace py = pybind11;

inline py::object steal(PyObject* result) {
    return py::reinterpret_steal<py::object>(check(result));
}
inline py::object borrow(PyObject* object) {
    return py::reinterpret_borrow<py::object>(object);
}

// ---- attributes

namespace detail {
py::object getattr_slow(py::handle obj, const Name& name);
// The read of a property that a slot of the name vouches for.
py::object read_property(py::handle obj, const TypeSlot& slot);
}  // namespace detail

// `obj.name`
inline py::object getattr(py::handle obj, const Name& name) {
    if (kFastPaths) {
        if (const TypeSlot* slot = detail::slot_for(Py_TYPE(obj.ptr()), name)) {
            if (PyObject* value = detail::attribute_hit(obj.ptr(), name, *slot)) {
                return py::reinterpret_steal<py::object>(value);
            }
            if (slot->kind == detail::property) return detail::read_property(obj, *slot);
        }
    }
    return detail::getattr_slow(obj, name);
}
// `obj.name = value`
void setattr(py::handle obj, const Name& name, py::handle value);

// ---- calls

namespace detail {
inline PyObject* ptr_of(py::handle h) {
    return h.ptr();
}
}  // namespace detail

// `f(args...)`
template <typename... A>
py::object call(py::handle f, const A&... args) {
    PyObject* argv[] = {nullptr, detail::ptr_of(args)...};
    PyObject* result;
    if (kFastPaths && call_native(f.ptr(), argv + 1, sizeof...(A), &result)) return steal(result);
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

struct Keyword {
    const Name& name;
    py::handle value;
};

// `f(args..., name=value, ...)`
py::object call_kw(py::handle f, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords);

// `obj.name` read as the interpreter reads a method it is about to call: a function found on the
// type, and not hidden by the instance, is called with `obj` first instead of being bound.
class Method {
  public:
    Method(py::handle obj, const Name& name) {
        if (kFastPaths) {
            if (PyObject* function = detail::method_hit(obj.ptr(), name)) {
                callable_ = py::reinterpret_steal<py::object>(function);
                self_ = borrow(obj.ptr());
                return;
            }
        }
        look_up(obj, name);
    }

    template <typename... A>
    py::object operator()(const A&... args) const {
        PyObject* argv[] = {nullptr, self_.ptr(), detail::ptr_of(args)...};
        constexpr std::size_t n = sizeof...(A);
        if (self_) {
            PyObject* result;
            if (kFastPaths && call_native(callable_.ptr(), argv + 1, n + 1, &result)) {
                return steal(result);
            }
            return steal(PyObject_Vectorcall(callable_.ptr(), argv + 1, n + 1, nullptr));
        }
        return steal(PyObject_Vectorcall(callable_.ptr(), argv + 2,
                                         n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

  private:
    void look_up(py::handle obj, const Name& name);
    py::object callable_;
    py::object self_;  // set when callable_ is an unbound function of obj's type
};

// `obj.name(...)`: `method(obj, "name"_n)(args...)` reads the method before the arguments.
inline Method method(py::handle obj, const Name& name) {
    return Method(obj, name);
}

// ---- items

namespace detail {
py::object getitem_slow(py::handle container, py::handle key);
// What an exact dict raises for a key it does not hold: KeyError(key).
[[noreturn]] void raise_key_error(py::handle key);
}  // namespace detail

// `container[key]`
inline py::object getitem(py::handle container, const Name& key) {
    if (kFastPaths && PyDict_CheckExact(container.ptr())) {
        if (PyObject* value = _PyDict_GetItem_KnownHash(container.ptr(), key.str, key.hash)) {
            return borrow(value);
        }
        if (PyErr_Occurred()) fail();
        detail::raise_key_error(key);
    }
    return detail::getitem_slow(container, key);
}
inline py::object getitem(py::handle container, py::handle key) {
    // An exact dict's subscript is its lookup, the same hashing and comparing; a missing key or
    // an error goes the long way, which raises what the dict raises.
    if (kFastPaths && PyDict_CheckExact(container.ptr())) {
        if (PyObject* value = PyDict_GetItemWithError(container.ptr(), key.ptr())) {
            return borrow(value);
        }
        if (PyErr_Occurred()) fail();
        detail::raise_key_error(key);
    }
    return detail::getitem_slow(container, key);
}
// `container[key] = value`
// With an interned name for the key, an exact dict need not ask the key for its hash.
inline void setitem(py::handle container, const Name& key, py::handle value) {
    if (kFastPaths && PyDict_CheckExact(container.ptr())) {
        check(_PyDict_SetItem_KnownHash(container.ptr(), key.str, value.ptr(), key.hash));
        return;
    }
    check(PyObject_SetItem(container.ptr(), key.str, value.ptr()));
}
inline void setitem(py::handle container, py::handle key, py::handle value) {
    // An exact dict stores as the mapping protocol would have it store, minus the dispatch.
    if (kFastPaths && PyDict_CheckExact(container.ptr())) {
        check(PyDict_SetItem(container.ptr(), key.ptr(), value.ptr()));
        return;
    }
    check(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}
// `del container[key]`
inline void delitem(py::handle container, py::handle key) {
    check(PyObject_DelItem(container.ptr(), key.ptr()));
}
// `x in container`
inline bool contains(py::handle container, py::handle x) {
    // An exact dict's `in` is its own lookup.
    if (kFastPaths && PyDict_CheckExact(container.ptr())) {
        return check(PyDict_Contains(container.ptr(), x.ptr())) != 0;
    }
    return check(PySequence_Contains(container.ptr(), x.ptr())) != 0;
}
// `mapping.get(key, default)`
py::object get(py::handle mapping, py::handle key, py::handle default_value);
// `len(x)`
inline Py_ssize_t len(py::handle x) {
    Py_ssize_t n = PyObject_Size(x.ptr());
    if (n < 0) fail();
    return n;
}

// ---- new containers (exact builtins that only our code holds until it hands them out)

inline py::object new_dict() {
    return steal(PyDict_New());
}
inline py::object new_list() {
    return steal(PyList_New(0));
}
inline py::object new_set() {
    return steal(PySet_New(nullptr));
}
// `[x]`
py::object list_of(py::handle x);
// `list(x)`: always a new list, even when `x` already is one.
inline py::object list(py::handle x) {
    return steal(PySequence_List(x.ptr()));
}
// `lst.append(x)` on an exact list that our code made.
inline void list_append(py::handle lst, py::handle x) {
    check(PyList_Append(lst.ptr(), x.ptr()));
}
// A dict our code builds item by item and then asks for one key, and that nobody else sees:
// `{k: v for ...}.get(key, default)`. While every key has object's own identity hash and
// equality, the dict's answer is the value last set for that very object, and building or
// asking the dict runs no code: the pairs are kept in order and searched by identity. The first
// key of another kind makes it a real dict, filled with the pairs in order under the identity
// hashes the dict would have given them when they were set, from then on.
class KeyedLookup {
  public:
    void set(py::handle key, py::handle value);
    py::object get(py::handle key, py::handle default_value);

  private:
    struct Pair {
        py::object key;
        py::object value;
    };
    void make_dict();
    std::vector<Pair> pairs_;
    py::object dict_;
};

// `key, value = item`, as a for statement unpacks the pairs of `items()`.
std::array<py::object, 2> unpack_pair(py::handle item);

// ---- numbers

inline py::object integer(long value) {
    return steal(PyLong_FromLong(value));
}
inline py::object real(double value) {
    return steal(PyFloat_FromDouble(value));
}
inline py::object none() {
    return borrow(Py_None);
}
inline py::object boolean(bool value) {
    return borrow(value ? Py_True : Py_False);
}
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
// `a / b`
py::object div(py::handle a, py::handle b);
// `a // b`
inline py::object floordiv(py::handle a, py::handle b) {
    return steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object neg(py::handle a) {
    return steal(PyNumber_Negative(a.ptr()));
}
// `x += y`
py::object iadd(py::handle x, py::handle y);
// Builtin `int(x)` and `float(x)`.
inline py::object to_int(py::handle x) {
    return steal(PyNumber_Long(x.ptr()));
}
inline py::object to_float(py::handle x) {
    return steal(PyNumber_Float(x.ptr()));
}

// ---- truth and comparisons

inline bool truth(py::handle a) {
    return check(PyObject_IsTrue(a.ptr())) != 0;
}
// `a <op> b` as the object the comparison gives (not its truth).
py::object compared(py::handle a, py::handle b, int op);
// The truth of `a <op> b` (no identity shortcut, unlike PyObject_RichCompareBool).
bool compare(py::handle a, py::handle b, int op);
inline bool lt(py::handle a, py::handle b) {
    return compare(a, b, Py_LT);
}
inline bool le(py::handle a, py::handle b) {
    return compare(a, b, Py_LE);
}
inline bool gt(py::handle a, py::handle b) {
    return compare(a, b, Py_GT);
}
inline bool ge(py::handle a, py::handle b) {
    return compare(a, b, Py_GE);
}
inline bool eq(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}
inline bool ne(py::handle a, py::handle b) {
    return compare(a, b, Py_NE);
}
// Builtin `max(a, b)` and `min(a, b)`: the first of equal arguments wins.
inline py::object max(py::handle a, py::handle b) {
    return borrow(gt(b, a) ? b.ptr() : a.ptr());
}
inline py::object min(py::handle a, py::handle b) {
    return borrow(lt(b, a) ? b.ptr() : a.ptr());
}
inline bool isinstance(py::handle object, py::handle klass) {
    return check(PyObject_IsInstance(object.ptr(), klass.ptr())) != 0;
}

// ---- text

// `str(x)`: the interpreter's own, which calls a subclass's __str__.
py::object str(py::handle x);
// A str made from C++ text.
py::object text(const char* utf8);
// `format(value, "")`, as an f-string renders a value.
inline py::object format_value(py::handle value) {
    return steal(PyObject_Format(value.ptr(), nullptr));
}
// `template.format(value)` for a template with one "{}".
py::object format(const char* text, py::handle value);

// A finished text built as `piece + piece + ...` is evaluated: each `+` in turn, so a value's
// own `+` (a str subclass's __radd__) is honoured where it would be.
class Concat {
  public:
    explicit Concat(py::handle first) : text_(borrow(first.ptr())) {}
    Concat& operator+=(py::handle piece);
    py::object done() { return std::move(text_); }

  private:
    py::object text_;
};

// `"".join(pieces)`, as an f-string joins its pieces (exact strs, or str subclasses read as
// plain text).
py::object join(std::initializer_list<py::handle> pieces);

// ---- builtins as module code calls them

// `len(x)`, `max(a, b)`, `min(a, b)`, `str(x)`, `list(x)`, `int(x)`, `float(x)` in a function
// of the module with globals `g`: the name is looked up at the call (module globals, then
// builtins), as the interpreter looks up any global name; while it still means the builtin,
// the work is done as above, else whatever the name is bound to is called. (Builtins that
// have no native shortcut, like `sum` or `round`, are called as `call(g["sum"_n], x)`.)
py::object len(const Globals& g, py::handle x);
py::object max(const Globals& g, py::handle a, py::handle b);
py::object min(const Globals& g, py::handle a, py::handle b);
py::object str(const Globals& g, py::handle x);
py::object list(const Globals& g, py::handle x);
py::object to_int(const Globals& g, py::handle x);
py::object to_float(const Globals& g, py::handle x);
// The interpreter's own builtin function `name` (a new reference kept for the process), or null
// when the builtins module binds the name to something else: the name then never takes a
// native path.
PyObject* builtin_function(const Name& name);
// `super(klass, self)` and `isinstance(obj, klass)` with every name looked up at the call.
py::object super(const Globals& g, const Name& klass, py::handle self);
bool isinstance(const Globals& g, py::handle obj, py::handle klass);

}  // namespace qrt
