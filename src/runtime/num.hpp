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

// The C value of a number object: an exact float, or an exact int of at most two digits (read
// straight from its digits); `none` for anything else, which only the interpreter computes with.
struct CNumber {
    enum class Kind : unsigned char { none, integer, real };
    Kind kind = Kind::none;
    long integer = 0;
    double real = 0.0;

    static CNumber of(long value) { return {Kind::integer, value, 0.0}; }
    static CNumber of(double value) { return {Kind::real, 0, value}; }
    static CNumber of(PyObject* x) {
        if (!kFastPaths) return {};
        if (PyFloat_CheckExact(x)) return of(PyFloat_AS_DOUBLE(x));
        if (!PyLong_CheckExact(x)) return {};
        const digit* d = reinterpret_cast<PyLongObject*>(x)->ob_digit;
        switch (Py_SIZE(x)) {
            case 0:
                return of(0L);
            case 1:
                return of(static_cast<long>(d[0]));
            case -1:
                return of(-static_cast<long>(d[0]));
            case 2:
                return of(static_cast<long>(d[0]) | (static_cast<long>(d[1]) << PyLong_SHIFT));
            case -2:
                return of(-(static_cast<long>(d[0]) | (static_cast<long>(d[1]) << PyLong_SHIFT)));
            default:
                return {};
        }
    }

    bool integers(const CNumber& b) const {
        return kind == Kind::integer && b.kind == Kind::integer;
    }
    bool reals(const CNumber& b) const { return kind == Kind::real && b.kind == Kind::real; }
    // The value as a double, where that is the interpreter's conversion and exact.
    bool as_double(double* value) const {
        if (kind == Kind::real) {
            *value = real;
            return true;
        }
        // Ints below 2**53 in magnitude are exact as doubles, so the interpreter's conversion
        // of an int operand of a float operation (and its division of two such ints) is C's.
        constexpr long exact = 1L << 53;
        if (kind == Kind::integer && integer < exact && integer > -exact) {
            *value = static_cast<double>(integer);
            return true;
        }
        return false;
    }
    // Operands of a float operation in C: one a float, the other convertible.
    bool mixed(const CNumber& b, double* x, double* y) const {
        return (kind == Kind::real || b.kind == Kind::real) && as_double(x) && b.as_double(y);
    }
    py::object object() const { return kind == Kind::integer ? integer_object() : real_object(); }

  private:
    py::object integer_object() const { return steal(PyLong_FromLong(integer)); }
    py::object real_object() const { return steal(PyFloat_FromDouble(real)); }
};

// The operations in C: true with the result where C gives the interpreter's result. Two ints
// stay an int operation (unless it overflows); a float with a float, or with an int exact as a
// double, is a float operation.
template <typename IntOp, typename RealOp>
bool c_binary(const CNumber& a, const CNumber& b, CNumber* r, IntOp overflows, RealOp op) {
    long i;
    double x, y;
    if (a.integers(b)) {
        if (overflows(a.integer, b.integer, &i)) return false;
        *r = CNumber::of(i);
    } else if (a.reals(b)) {
        *r = CNumber::of(op(a.real, b.real));
    } else if (a.mixed(b, &x, &y)) {
        *r = CNumber::of(op(x, y));
    } else {
        return false;
    }
    return true;
}
inline bool c_add(const CNumber& a, const CNumber& b, CNumber* r) {
    return c_binary(
        a, b, r, [](long x, long y, long* z) { return __builtin_add_overflow(x, y, z); },
        [](double x, double y) { return x + y; });
}
inline bool c_sub(const CNumber& a, const CNumber& b, CNumber* r) {
    return c_binary(
        a, b, r, [](long x, long y, long* z) { return __builtin_sub_overflow(x, y, z); },
        [](double x, double y) { return x - y; });
}
inline bool c_mul(const CNumber& a, const CNumber& b, CNumber* r) {
    return c_binary(
        a, b, r, [](long x, long y, long* z) { return __builtin_mul_overflow(x, y, z); },
        [](double x, double y) { return x * y; });
}
// True division; a zero divisor is left to the interpreter, which raises its own error for it.
inline bool c_div(const CNumber& a, const CNumber& b, CNumber* r) {
    double x, y;
    if (a.kind == CNumber::Kind::none || b.kind == CNumber::Kind::none || !a.as_double(&x) ||
        !b.as_double(&y) || y == 0.0) {
        return false;
    }
    *r = CNumber::of(x / y);
    return true;
}
// Floor division of ints (C truncates towards zero, the interpreter floors).
inline bool c_floordiv(const CNumber& a, const CNumber& b, CNumber* r) {
    if (!a.integers(b) || b.integer == 0 || (b.integer == -1 && a.integer == LONG_MIN)) {
        return false;
    }
    long quotient = a.integer / b.integer;
    if ((a.integer % b.integer != 0) && ((a.integer < 0) != (b.integer < 0))) --quotient;
    *r = CNumber::of(quotient);
    return true;
}

template <typename T>
bool holds(T x, T y, int op) {
    switch (op) {
        case Py_LT:
            return x < y;
        case Py_LE:
            return x <= y;
        case Py_EQ:
            return x == y;
        case Py_NE:
            return x != y;
        case Py_GT:
            return x > y;
        default:
            return x >= y;
    }
}
// The truth of `a <op> b` in C (NaN compares as the interpreter's floats compare).
inline bool c_compare(const CNumber& a, const CNumber& b, int op, bool* result) {
    double x, y;
    if (a.integers(b)) {
        *result = holds(a.integer, b.integer, op);
    } else if (a.mixed(b, &x, &y)) {
        *result = holds(x, y, op);
    } else {
        return false;
    }
    return true;
}

}  // namespace detail

class Num {
  public:
    // A value the code has read or made: kept as that very object.
    Num(py::handle x)  // NOLINT: converts like a Python value
        : value_(detail::CNumber::of(x.ptr())), object_(borrow(x.ptr())) {}
    Num(const py::object& x) : Num(py::handle(x)) {}  // NOLINT

    // The int or float literal `value`.
    static Num of(long value) { return Num(detail::CNumber::of(value)); }
    static Num of(double value) { return Num(detail::CNumber::of(value)); }

    // The value as an object: the object it was made from, else one new int or float, the same
    // each time it is asked for.
    const py::object& object() const {
        if (!object_) object_ = value_.object();
        return object_;
    }
    operator py::handle() const { return object().ptr(); }  // NOLINT

    friend Num operator+(const Num& a, const Num& b) {
        detail::CNumber r;
        if (detail::c_add(a.value_, b.value_, &r)) return Num(r);
        return made(PyNumber_Add(a.object().ptr(), b.object().ptr()));
    }
    friend Num operator-(const Num& a, const Num& b) {
        detail::CNumber r;
        if (detail::c_sub(a.value_, b.value_, &r)) return Num(r);
        return made(PyNumber_Subtract(a.object().ptr(), b.object().ptr()));
    }
    friend Num operator*(const Num& a, const Num& b) {
        detail::CNumber r;
        if (detail::c_mul(a.value_, b.value_, &r)) return Num(r);
        return made(PyNumber_Multiply(a.object().ptr(), b.object().ptr()));
    }
    friend Num operator/(const Num& a, const Num& b) {
        detail::CNumber r;
        if (detail::c_div(a.value_, b.value_, &r)) return Num(r);
        return made(PyNumber_TrueDivide(a.object().ptr(), b.object().ptr()));
    }
    friend Num floordiv(const Num& a, const Num& b) {
        detail::CNumber r;
        if (detail::c_floordiv(a.value_, b.value_, &r)) return Num(r);
        return made(PyNumber_FloorDivide(a.object().ptr(), b.object().ptr()));
    }
    // The truth of `a <op> b`.
    friend bool compare(const Num& a, const Num& b, int op) {
        bool result;
        if (detail::c_compare(a.value_, b.value_, op, &result)) return result;
        return truth(compared(a.object(), b.object(), op));
    }

  private:
    explicit Num(const detail::CNumber& value) : value_(value) {}
    static Num made(PyObject* result) { return Num(steal(result)); }

    detail::CNumber value_;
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
