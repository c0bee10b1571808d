// Numbers as module code computes with them. An exact int that fits 62 bits and an exact float
// are carried as C values, so a chain of operations makes no objects until its result is
// wanted as one; the C operation is taken only where its result is the interpreter's, bit for
// bit (no overflow, no division by zero, ints converted to floats only where exact). Anything
// else (another number type, a subclass, a huge int) goes through the interpreter's number
// protocol, operand objects and all.
#pragma once

#include <Python.h>
#include <longintrepr.h>

#include <pybind11/pytypes.h>

#include "runtime/config.hpp"
#include "runtime/function.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace py = pybind11;

namespace detail {

// The value of an exact int of at most two digits, read straight from its digits.
inline bool small_int_value(PyObject* x, long* value) {
    if (!PyLong_CheckExact(x)) return false;
    const digit* d = reinterpret_cast<PyLongObject*>(x)->ob_digit;
    switch (Py_SIZE(x)) {
        case 0:
            *value = 0;
            return true;
        case 1:
            *value = static_cast<long>(d[0]);
            return true;
        case -1:
            *value = -static_cast<long>(d[0]);
            return true;
        case 2:
            *value = static_cast<long>(d[0]) | (static_cast<long>(d[1]) << PyLong_SHIFT);
            return true;
        case -2:
            *value = -(static_cast<long>(d[0]) | (static_cast<long>(d[1]) << PyLong_SHIFT));
            return true;
        default:
            return false;
    }
}

}  // namespace detail

class Num {
  public:
    // A value the code has read or made: kept as that very object.
    Num(py::handle x) : object_(borrow(x.ptr())) {  // NOLINT: converts like a Python value
        if (!kFastPaths) return;
        if (PyFloat_CheckExact(x.ptr())) {
            kind_ = Kind::real;
            real_ = PyFloat_AS_DOUBLE(x.ptr());
        } else if (detail::small_int_value(x.ptr(), &integer_)) {
            kind_ = Kind::integer;
        }
    }
    Num(const py::object& x) : Num(py::handle(x)) {}  // NOLINT

    // The int or float literal `value`.
    static Num of(long value) { return Num(Kind::integer, value, 0.0); }
    static Num of(double value) { return Num(Kind::real, 0, value); }

    // The value as an object: the object it was made from, else one new int or float, the same
    // each time it is asked for.
    const py::object& object() const {
        if (!object_) {
            object_ = kind_ == Kind::integer ? integer(integer_) : real(real_);
        }
        return object_;
    }
    operator py::handle() const { return object().ptr(); }  // NOLINT

    friend Num operator+(const Num& a, const Num& b) {
        long result;
        if (a.both_integers(b) && !__builtin_add_overflow(a.integer_, b.integer_, &result)) {
            return of(result);
        }
        if (a.both_reals(b)) return of(a.real_ + b.real_);
        return add(a, b);
    }
    friend Num operator-(const Num& a, const Num& b) {
        long result;
        if (a.both_integers(b) && !__builtin_sub_overflow(a.integer_, b.integer_, &result)) {
            return of(result);
        }
        if (a.both_reals(b)) return of(a.real_ - b.real_);
        return sub(a, b);
    }
    friend Num operator*(const Num& a, const Num& b) {
        long result;
        if (a.both_integers(b) && !__builtin_mul_overflow(a.integer_, b.integer_, &result)) {
            return of(result);
        }
        if (a.both_reals(b)) return of(a.real_ * b.real_);
        return mul(a, b);
    }
    friend Num operator/(const Num& a, const Num& b) {
        if (a.both_reals(b) && b.real_ != 0.0) return of(a.real_ / b.real_);
        return div(a, b);
    }
    friend Num floordiv(const Num& a, const Num& b);
    friend Num operator-(const Num& a);
    // The truth of `a <op> b`.
    friend bool compare(const Num& a, const Num& b, int op);

  private:
    enum class Kind : unsigned char { object, integer, real };
    Num(Kind kind, long integer, double real) : kind_(kind), integer_(integer), real_(real) {}
    static Num made(PyObject* result) { return Num(steal(result)); }
    bool both_integers(const Num& b) const {
        return kind_ == Kind::integer && b.kind_ == Kind::integer;
    }
    bool both_reals(const Num& b) const { return kind_ == Kind::real && b.kind_ == Kind::real; }
    // The operations for every other pair of operands: an int and a float in C where the
    // conversion is exact, else the interpreter's number protocol.
    static Num add(const Num& a, const Num& b);
    static Num sub(const Num& a, const Num& b);
    static Num mul(const Num& a, const Num& b);
    static Num div(const Num& a, const Num& b);
    // The value as a double, where that conversion is the interpreter's and exact.
    bool as_double(double* value) const;

    Kind kind_ = Kind::object;
    long integer_ = 0;
    double real_ = 0.0;
    mutable py::object object_;
};

inline bool operator<(const Num& a, const Num& b) {
    return compare(a, b, Py_LT);
}
inline bool operator<=(const Num& a, const Num& b) {
    return compare(a, b, Py_LE);
}
inline bool operator>(const Num& a, const Num& b) {
    return compare(a, b, Py_GT);
}
inline bool operator>=(const Num& a, const Num& b) {
    return compare(a, b, Py_GE);
}
inline bool operator==(const Num& a, const Num& b) {
    return compare(a, b, Py_EQ);
}
inline bool operator!=(const Num& a, const Num& b) {
    return compare(a, b, Py_NE);
}

// Builtin `max(a, b)` / `min(a, b)` on numbers, looked up as module code looks them up; the
// first of equal arguments wins, as the very value it was.
Num max(const Globals& g, const Num& a, const Num& b);
Num min(const Globals& g, const Num& a, const Num& b);

}  // namespace qrt
