#include "runtime/num.hpp"

namespace qrt {

namespace {

// Ints below this in magnitude are exact as doubles, so the interpreter's conversion of an int
// operand of a float operation (and its division of two such ints) gives what C gives.
constexpr long kExactInDouble = 1L << 53;

bool exact_in_double(long value) {
    return value < kExactInDouble && value > -kExactInDouble;
}

}  // namespace

bool Num::as_double(double* value) const {
    if (kind_ == Kind::real) {
        *value = real_;
        return true;
    }
    if (kind_ == Kind::integer && exact_in_double(integer_)) {
        *value = static_cast<double>(integer_);
        return true;
    }
    return false;
}

Num Num::add(const Num& a, const Num& b) {
    long sum;
    double x, y;
    if (a.both_integers(b) && !__builtin_add_overflow(a.integer_, b.integer_, &sum)) return of(sum);
    if ((a.kind_ == Kind::real || b.kind_ == Kind::real) && a.as_double(&x) && b.as_double(&y)) {
        return of(x + y);
    }
    return made(PyNumber_Add(a.object().ptr(), b.object().ptr()));
}

Num Num::sub(const Num& a, const Num& b) {
    long difference;
    double x, y;
    if (a.both_integers(b) && !__builtin_sub_overflow(a.integer_, b.integer_, &difference))
        return of(difference);
    if ((a.kind_ == Kind::real || b.kind_ == Kind::real) && a.as_double(&x) && b.as_double(&y)) {
        return of(x - y);
    }
    return made(PyNumber_Subtract(a.object().ptr(), b.object().ptr()));
}

Num Num::mul(const Num& a, const Num& b) {
    long product;
    double x, y;
    if (a.both_integers(b) && !__builtin_mul_overflow(a.integer_, b.integer_, &product))
        return of(product);
    if ((a.kind_ == Kind::real || b.kind_ == Kind::real) && a.as_double(&x) && b.as_double(&y)) {
        return of(x * y);
    }
    return made(PyNumber_Multiply(a.object().ptr(), b.object().ptr()));
}

Num Num::div(const Num& a, const Num& b) {
    double x, y;
    // Two ints exact as doubles divide as the doubles do; a zero divisor is left to the
    // interpreter, which raises its own error for it.
    if (a.kind_ != Kind::object && b.kind_ != Kind::object && a.as_double(&x) && b.as_double(&y) &&
        y != 0.0) {
        return of(x / y);
    }
    return made(PyNumber_TrueDivide(a.object().ptr(), b.object().ptr()));
}

Num floordiv(const Num& a, const Num& b) {
    if (a.kind_ == Num::Kind::integer && b.kind_ == Num::Kind::integer && b.integer_ != 0 &&
        !(b.integer_ == -1 && a.integer_ == LONG_MIN)) {
        long quotient = a.integer_ / b.integer_;
        // C truncates towards zero, the interpreter floors.
        if ((a.integer_ % b.integer_ != 0) && ((a.integer_ < 0) != (b.integer_ < 0))) --quotient;
        return Num::of(quotient);
    }
    return Num::made(PyNumber_FloorDivide(a.object().ptr(), b.object().ptr()));
}

Num operator-(const Num& a) {
    if (a.kind_ == Num::Kind::integer && a.integer_ != LONG_MIN) return Num::of(-a.integer_);
    if (a.kind_ == Num::Kind::real) return Num::of(-a.real_);
    return Num::made(PyNumber_Negative(a.object().ptr()));
}

namespace {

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

}  // namespace

bool compare(const Num& a, const Num& b, int op) {
    double x, y;
    if (a.kind_ == Num::Kind::integer && b.kind_ == Num::Kind::integer) {
        return holds(a.integer_, b.integer_, op);
    }
    if ((a.kind_ == Num::Kind::real || b.kind_ == Num::Kind::real) && a.as_double(&x) &&
        b.as_double(&y)) {
        return holds(x, y, op);
    }
    return compare(a.object(), b.object(), op);
}

Num max(const Globals& g, const Num& a, const Num& b) {
    static PyObject* const builtin = builtin_function("max"_n);
    py::object f = g["max"_n];
    if (kFastPaths && f.ptr() == builtin) return b > a ? b : a;
    return Num(call(f, a.object(), b.object()));
}

Num min(const Globals& g, const Num& a, const Num& b) {
    static PyObject* const builtin = builtin_function("min"_n);
    py::object f = g["min"_n];
    if (kFastPaths && f.ptr() == builtin) return b < a ? b : a;
    return Num(call(f, a.object(), b.object()));
}

}  // namespace qrt
