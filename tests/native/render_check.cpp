// Native str()/repr() rendering against the interpreter's own, inside an embedded interpreter.
//   QUON_RENDER_CASES  number of random floats to compare (the nested values scale with it)
//   QUON_RENDER_SEED   seed of every random source
#include <Python.h>

#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/render.hpp"

namespace {

// Shared by all checks: fail() raises it, timed() compares it before and after a check, and main()
// turns it into the exit status.
int failures = 0;

// Prints one line and counts it, but does not stop anything: a caller that should not go on has to
// return by itself.
void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    ++failures;
}

// Owns one reference.
class Ref {
  public:
    Ref() = default;
    // Takes over the caller's reference without a new count, so a borrowed pointer has to go
    // through new_ref first. Null is allowed and means no object.
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Swapping hands the old object to the temporary on the right, whose destructor releases it
    // after the assignment. So x = Ref(must(Py_BuildValue("[O]", x.get()))) works: the new list
    // has its own reference to the old x before this one is dropped.
    Ref& operator=(Ref&& other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// For objects the checks cannot go on without.
PyObject* must(PyObject* p) {
    // Status 2 tells a broken setup from failed checks, which end in status 1. Calls that return
    // an int use must(nullptr) to leave by the same way.
    if (p == nullptr) {
        PyErr_Print();
        std::fprintf(stderr, "the interpreter failed to build a fixture\n");
        std::exit(2);
    }
    return p;
}

// Turns a borrowed pointer into an owned one, for Ref and for calls that steal a reference, such
// as PyTuple_SET_ITEM.
PyObject* new_ref(PyObject* p) {
    Py_INCREF(p);
    return p;
}

// An ASCII form of a text or any object, for messages.
std::string shown(PyObject* x) {
    // Null is a valid argument, because the messages also show results that were not rendered.
    if (x == nullptr) return "<nullptr>";
    // The ASCII form escapes everything else, so that even a lone surrogate, which has no UTF-8
    // encoding, can be printed. The characters belong to a; they are copied into the returned
    // string before a is released.
    Ref a(PyObject_ASCII(x));
    if (!a) {
        // An int past the digit limit has no printable form. The error is cleared here, or the
        // next check_value would blame it on the renderer.
        PyErr_Clear();
        return "<unprintable>";
    }
    return PyUnicode_AsUTF8(a.get());
}

// The length is passed on, so a NUL inside the text is kept. The interpreter narrows the 4-byte
// input to the smallest kind that holds it, which makes the result canonical.
PyObject* text_of(const std::u32string& chars) {
    return must(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), chars.size()));
}

PyObject* int_of(const char* digits) {
    return must(PyLong_FromString(digits, nullptr, 10));
}

// Calls type(name, (base,), {}), the same as an empty class statement. Its instances behave like
// the base type but fail the exact type tests of the renderer.
PyObject* subclass_of(const char* name, PyTypeObject* base) {
    return must(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", name,
                                      reinterpret_cast<PyObject*>(base)));
}

// The same characters in the same canonical form.
bool same_text(PyObject* a, PyObject* b) {
    // Kind is the number of bytes per character, so 3 characters of kind 2 compare 6 bytes. Length
    // and kind are compared before the memory, which keeps memcmp within both buffers.
    return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) &&
           PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) &&
           PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           PyUnicode_IS_ASCII(a) == PyUnicode_IS_ASCII(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) == 0;
}

// render_str and render_repr of x against str() and repr(); `rendered` says whether x is made
// only of values rendered natively. False after the first failure.
bool check_value(PyObject* x, bool rendered, const char* what) {
    for (const bool as_str : {true, false}) {
        const char* op = as_str ? "render_str" : "render_repr";
        Ref mine(as_str ? qrt::render_str(x) : qrt::render_repr(x));
        // Declining means null without an error, so a pending error is a failure whatever
        // `rendered` says. Fetching it also clears it, which shown() needs before it calls into
        // the interpreter.
        if (PyErr_Occurred()) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            fail("%s: %s set %s for %s", what, op, shown(type).c_str(), shown(x).c_str());
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return false;
        }
        // This comes before the interpreter's own text is made, because for some of these values,
        // such as an int with too many digits, str() itself raises.
        if (!rendered) {
            if (mine) {
                fail("%s: %s rendered %s, which it must leave to the interpreter, as %s", what, op,
                     shown(x).c_str(), shown(mine.get()).c_str());
                return false;
            }
            continue;
        }
        if (!mine) {
            fail("%s: %s did not render %s", what, op, shown(x).c_str());
            return false;
        }
        // The native text is made first and the interpreter's second, so the renderer meets the
        // object before str() or repr() has touched it.
        Ref want(must(as_str ? PyObject_Str(x) : PyObject_Repr(x)));
        if (!same_text(mine.get(), want.get())) {
            fail("%s: %s gave %s where the interpreter gives %s", what, op,
                 shown(mine.get()).c_str(), shown(want.get()).c_str());
            return false;
        }
        // Equal text is not enough for an exact str: render_str promises the very same object, as
        // str() gives.
        if (as_str && PyUnicode_CheckExact(x) && mine.get() != x) {
            fail("%s: render_str of a str did not return the str itself", what);
            return false;
        }
    }
    return true;
}

// ---- floats

bool check_float(double v, const char* what) {
    // Appends: what is already in the string stays.
    std::string mine = "#";
    qrt::append_float_repr(mine, v);
    Ref f(must(PyFloat_FromDouble(v)));
    Ref want(must(PyObject_Repr(f.get())));
    Py_ssize_t n;
    const char* text = PyUnicode_AsUTF8AndSize(want.get(), &n);
    // The expected size is one more than the interpreter's text because of the leading "#": for
    // 0.5 it is 4. Testing the size first keeps memcmp inside mine.
    if (mine.size() == static_cast<size_t>(n) + 1 && mine[0] == '#' &&
        std::memcmp(mine.data() + 1, text, n) == 0) {
        return true;
    }
    // The bits identify the input exactly, also where the text does not, as with the sign of a
    // nan.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fail("%s: float with bits 0x%016" PRIx64
         ": append_float_repr gave \"%s\" (after \"#\"), "
         "the interpreter \"%s\"",
         what, bits, mine.c_str(), text);
    return false;
}

// Copying the bytes is the defined way to reinterpret an integer as a double; reading it through a
// cast pointer would break the aliasing rules.
double from_bits(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Texts beyond the range of a double are fine here: strtod gives an infinity for too large a
// number and zero or a subnormal for too small a one, and all of these have a repr to compare.
double parse(const char* text) {
    return std::strtod(text, nullptr);
}

// v and its n nearest neighbours on each side.
void with_neighbours(std::vector<double>& out, double v, int n) {
    out.push_back(v);
    // Both walks start at v, so n = 2 adds four values. From zero they step to the smallest
    // subnormals of either sign; from an infinity the outward walk stays where it is.
    double up = v, down = v;
    for (int i = 0; i < n; ++i) {
        up = std::nextafter(up, HUGE_VAL);
        down = std::nextafter(down, -HUGE_VAL);
        out.push_back(up);
        out.push_back(down);
    }
}

void check_float_specials() {
    // Several entries sit on both sides of a change of layout. 9999999999999998.0 has its decimal
    // point after 16 digits and is written out, while 1e16 has it after 17 and becomes 1e+16. At
    // the small end 0.0001 has decpt -3 and stays fixed, while 1e-5 has decpt -4 and becomes
    // 1e-05.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  HUGE_VAL,
                                  -HUGE_VAL,
                                  std::nan(""),
                                  -std::nan(""),
                                  from_bits(0x7ff0000000000001),
                                  from_bits(0xfff8000000000001),
                                  DBL_MIN,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  DBL_TRUE_MIN,
                                  -DBL_TRUE_MIN,
                                  DBL_MIN - DBL_TRUE_MIN,
                                  DBL_MIN / 3,
                                  1e16,
                                  9999999999999998.0,
                                  1e-5,
                                  0.0001,
                                  1e22,
                                  1e23,
                                  5e-324,
                                  0.1 + 0.2,
                                  1 / 3.,
                                  2 / 3.,
                                  0.1,
                                  0.5,
                                  1.5,
                                  100.0,
                                  123456789012345678.0,
                                  2.5e-5,
                                  1e15 + 0.3,
                                  4.35,
                                  0.3,
                                  1e300 * 10,
                                  -1.5e300,
                                  9007199254740993.0,
                                  0.123456789,
                                  0.25,
                                  DBL_EPSILON,
                                  1 - DBL_EPSILON / 2};
    // Around every power of two and of ten, where the shortest digits and the layout change.
    for (int e = -1074; e <= 1023; ++e)
        with_neighbours(values, std::ldexp(1.0, e), 2);
    char text[64];
    // The exponents span the decimal range of a double. The mantissas of nines land next to a
    // power of ten: 9999999999999999 lies halfway between two doubles and reads as 1e16, and its
    // neighbours bring back the long digits.
    for (int e = -324; e <= 308; ++e) {
        for (const char* mantissa : {"1", "5", "15", "9999999999999999", "99999999999999999"}) {
            std::snprintf(text, sizeof text, "%se%d", mantissa, e);
            with_neighbours(values, parse(text), 2);
        }
    }
    // Negating each value covers the sign without listing it twice. The first mismatch ends the
    // check, so one mistake does not print thousands of lines.
    for (double v : values) {
        if (!check_float(v, "special float")) return;
        if (!check_float(-v, "special float, negated")) return;
    }
}

// Doubles of the kinds the policies print and of the kinds where shortest digits are hard.
class FloatSource {
  public:
    explicit FloatSource(uint64_t seed) : rng_(seed) {}

    // A few related doubles of one kind.
    void draw(std::vector<double>& out) {
        char text[64];
        // The kinds take turns instead of being drawn, so each gets the same share of the draws.
        // The values are appended; clearing the vector is up to the caller.
        switch (kind_++ % 6) {
            case 0:  // any bit pattern
                // Any pattern is a valid double, so this also yields infinities, nans with various
                // payloads and subnormals.
                out.push_back(from_bits(rng_()));
                break;
            case 1: {  // a decimal of a few significant digits, and its neighbours
                // Three times out of four 1 to 6 digits, otherwise 1 to 17; 17 significant digits
                // are enough to tell any two doubles apart.
                const int digits = below(4) ? 1 + below(6) : 1 + below(17);
                // The exponent runs from -330 to 309, a little past both ends of the range, so
                // zeros and infinities turn up as well.
                std::snprintf(text, sizeof text, "%se%d", mantissa(digits).c_str(),
                              -330 + below(640));
                with_neighbours(out, parse(text), 1);
                break;
            }
            case 2: {  // integers near 2**53, 1e16 and wider
                static const double bases[] = {0x1p53, 0x1p54, 1e16, 1e17, 1e15, 0x1p63, 0x1p64};
                const double base = bases[below(7)];
                // Steps go from 1/2 to 1024, and up to 4096 of them are added or taken away. A
                // half cannot be held at these sizes from 2**53 on, so the sum is rounded to a
                // double nearby.
                const double step = std::ldexp(1.0, -1 + below(12));
                out.push_back(base + step * (static_cast<double>(below(8193)) - 4096));
                // A shift of 0 to 63 leaves 64 to 1 bits, which spreads the integers over all
                // magnitudes instead of nearly all being huge.
                out.push_back(static_cast<double>(rng_() >> below(64)));
                break;
            }
            case 3: {  // ratios, as load weights and shares are
                out.push_back(static_cast<double>(below(1001)) / (1 + below(1000)));
                // 1 to 40 random bits plus one: total is at least 1, so it can be divided by, and
                // at most 2**40, which a double holds exactly. The remainder by total + 1 lets the
                // share reach 1 itself.
                const uint64_t total = 1 + (rng_() >> (24 + below(40)));
                out.push_back(static_cast<double>(rng_() % (total + 1)) / total);
                out.push_back(static_cast<double>(below(101)) / 100 * (1 + below(64)) / 8);
                break;
            }
            case 4: {  // odd multiples of powers of two
                // At least one bit keeps the shift below at 63 or less, since shifting a 64-bit
                // value by 64 is undefined. At most 53 bits keeps m exact.
                const int bits = 1 + below(53);
                const double m = static_cast<double>((rng_() >> (64 - bits)) | 1);
                // Anywhere; or with an exact decimal expansion of 15 to 19 digits, one or two
                // more than the shortest, where two shortest candidates can be equally near.
                const int k = static_cast<int>((17 - 0.30103 * bits) / 0.69897) - 2 + below(5);
                // m / 2**k has about 0.30103 * bits + 0.69897 * k decimal digits, which the line
                // above solves for 17. With 53 bits that gives 1.49, cut to 1, so k is drawn from
                // -1 to 3. A negative k multiplies instead. The other branch overshoots both ends
                // of the range, into zero and infinity.
                out.push_back(std::ldexp(m, below(2) ? -1080 + below(2080) : -k));
                break;
            }
            default: {  // decimals next to the limits of the fixed layout
                const int digits = 1 + below(17);
                const int magnitude = -8 + below(29);
                // The exponent puts the decimal point after `magnitude` digits or one more.
                // Mantissa 123 with magnitude -4 gives 123e-7, printed as 1.23e-05, or 123e-6,
                // printed as 0.000123: one on each side of the limit.
                std::snprintf(text, sizeof text, "%se%d", mantissa(digits).c_str(),
                              magnitude - digits + below(2));
                with_neighbours(out, parse(text), 1 + below(2));
                break;
            }
        }
        // The whole group changes sign together, neighbours included.
        if (below(2)) {
            for (double& v : out)
                v = -v;
        }
    }

  private:
    int below(int n) { return static_cast<int>(rng_() % n); }

    // Returns exactly `digits` digits. The first is 1 to 9, as a leading zero would leave fewer
    // significant ones.
    std::string mantissa(int digits) {
        std::string m(1, static_cast<char>('1' + below(9)));
        for (int i = 1; i < digits; ++i) {
            // Runs of 9s and 0s make the digits carry.
            const int r = below(10);
            m += r < 2 ? '9' : r < 4 ? '0' : static_cast<char>('0' + below(10));
        }
        return m;
    }

    std::mt19937_64 rng_;
    unsigned kind_ = 0;
};

void check_float_random(uint64_t seed, long count) {
    FloatSource source(seed);
    std::vector<double> values;
    // Counts values, not draws. A group is finished once it is drawn, so slightly more than count
    // values may be checked.
    for (long done = 0; done < count;) {
        values.clear();
        source.draw(values);
        for (double v : values) {
            if (!check_float(v, "random float")) return;
        }
        done += static_cast<long>(values.size());
    }
}

// ---- scalars and strs

void check_scalars() {
    // The names are pointers to string literals, which outlive the vector.
    std::vector<std::pair<const char*, Ref>> cases;
    // The values around 2**63 stand on both sides of the switch from std::to_chars to the
    // interpreter's conversion: 9223372036854775807 still fits a long long, the next one does not.
    // -1 is here because PyLong_AsLongLongAndOverflow also returns it for an error, so the
    // renderer has to tell the two apart.
    for (const char* digits :
         {"0", "-1", "7", "-1000", "9223372036854775807", "-9223372036854775808",
          "9223372036854775808", "-9223372036854775809", "18446744073709551616",
          "-1267650600228229401496703205376", "123456789012345678901234567890123456789"}) {
        cases.emplace_back(digits, Ref(int_of(digits)));
    }
    cases.emplace_back("True", Ref(new_ref(Py_True)));
    cases.emplace_back("False", Ref(new_ref(Py_False)));
    cases.emplace_back("None", Ref(new_ref(Py_None)));
    cases.emplace_back("float", Ref(must(PyFloat_FromDouble(0.123456789))));
    for (const auto& c : cases)
        check_value(c.second.get(), true, c.first);

    // The interpreter's limit on the digits of an int: at it the int renders, past it the
    // generic path raises.
    const std::string at_limit = "1" + std::string(4299, '0');
    Ref ok(int_of(at_limit.c_str()));
    check_value(ok.get(), true, "int of 4300 digits");
    Ref ten(must(PyLong_FromLong(10)));
    // The int of 4301 digits is computed, as reading it from text would run into the same limit.
    Ref big(must(PyNumber_Multiply(ok.get(), ten.get())));
    // Here the refusal comes after "[1, " has been written. The renderer must give up the whole
    // text, not return the part it has.
    Ref in_list(must(Py_BuildValue("[iO]", 1, big.get())));
    check_value(big.get(), false, "int of 4301 digits");
    check_value(in_list.get(), false, "list with an int of 4301 digits");
}

void check_str_table() {
    const std::u32string texts[] = {U"",
                                    U"a",
                                    U"mem",
                                    U"'",
                                    U"\"",
                                    U"'\"",
                                    U"it's",
                                    U"say \"hi\"",
                                    U"both ' and \"",
                                    U"back\\slash",
                                    U"\\'",
                                    U"\t\n\r",
                                    U"\v\f\b\a",
                                    std::u32string(1, U'\0') + U"\x1f\x7f",
                                    U"\x80\x9f\xa0\xad\xff",
                                    U"caf\xe9",
                                    U"\x20ac",
                                    U"\x2028\x2029",
                                    U"\xfeff",
                                    U"\xd800",
                                    U"\xdfff",
                                    U"\x1F600",
                                    U"\xE0000",
                                    U"\x10ffff",
                                    U"\x10fffe",
                                    U"VE '\xe9' \"x\"\n",
                                    U"\x3000\x200b",
                                    U"x\x300"};
    for (const auto& chars : texts) {
        Ref s(text_of(chars));
        check_value(s.get(), true, "str");
        // render_str hands an exact str back unchanged. Inside a list it is the repr that counts,
        // so this takes render_str through the quoting and escaping as well.
        Ref in_list(must(Py_BuildValue("[O]", s.get())));
        check_value(in_list.get(), true, "str in a list");
    }
    // A str of the old API, not in canonical form until it is made ready.
    const wchar_t legacy_chars[] = L"legacy \x3b1";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A null source gives a str of 8 characters to be filled in by the next line. The text is
    // exactly 8 long; the terminator of the array is not copied.
    Ref legacy(must(PyUnicode_FromUnicode(nullptr, 8)));
    std::memcpy(PyUnicode_AsUnicode(legacy.get()), legacy_chars, 8 * sizeof(wchar_t));
#pragma GCC diagnostic pop
    Ref legacy_list(must(Py_BuildValue("[O]", legacy.get())));
    // check_value renders natively before it asks the interpreter, so the renderer is the one that
    // meets the str unready and has to call PyUnicode_READY on it.
    check_value(legacy_list.get(), true, "legacy str");
}

// Every code point, alone and between quotes of both kinds.
void check_every_code_point() {
    // The range includes the surrogates. render_repr is used because render_str would return the
    // str itself and compare nothing.
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        Ref s(text_of(std::u32string(1, c)));
        Ref mine(qrt::render_repr(s.get()));
        Ref want(must(PyObject_Repr(s.get())));
        if (!mine || !same_text(mine.get(), want.get())) {
            fail("code point U+%04X: render_repr gave %s where the interpreter gives %s",
                 static_cast<unsigned>(c), shown(mine.get()).c_str(), shown(want.get()).c_str());
            return;
        }
    }
}

// ---- nested values

struct Foreign {
    std::vector<Ref> values;  // must not be rendered natively
    std::vector<Ref> keys;    // the hashable ones
};

Foreign make_foreign() {
    Foreign f;
    // The references to the classes end with this function; each instance keeps its own class
    // alive.
    Ref str_sub(subclass_of("Name", &PyUnicode_Type));
    Ref float_sub(subclass_of("Weight", &PyFloat_Type));
    Ref int_sub(subclass_of("Count", &PyLong_Type));
    Ref tuple_sub(subclass_of("Pair", &PyTuple_Type));
    Ref dict_sub(subclass_of("Table", &PyDict_Type));
    Ref list_sub(subclass_of("Row", &PyList_Type));
    // check_concat picks from the keys by position: index 0 must stay the str subclass and index 4
    // the bytes object. New keys belong at the end.
    f.keys.emplace_back(must(PyObject_CallFunction(str_sub.get(), "s", "mem")));
    f.keys.emplace_back(must(PyObject_CallFunction(float_sub.get(), "d", 0.5)));
    f.keys.emplace_back(must(PyObject_CallFunction(int_sub.get(), "i", 3)));
    // The outer parentheses are the argument list and the inner ones the single argument (1, 2).
    // With "(ii)" the class would be called with two arguments. The dict and list below need the
    // same.
    f.keys.emplace_back(must(PyObject_CallFunction(tuple_sub.get(), "((ii))", 1, 2)));
    f.keys.emplace_back(must(PyBytes_FromString("bytes")));
    f.keys.emplace_back(must(PyComplex_FromDoubles(1, 2)));
    f.keys.emplace_back(must(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    // The values start with the same objects as the keys, not copies: holds_foreign looks for
    // foreign objects by identity in the values alone.
    for (const Ref& k : f.keys)
        f.values.emplace_back(new_ref(k.get()));
    f.values.emplace_back(must(PyObject_CallFunction(dict_sub.get(), "({s:d})", "cpu", 0.25)));
    f.values.emplace_back(must(PyObject_CallFunction(list_sub.get(), "((ii))", 1, 2)));
    f.values.emplace_back(must(PySet_New(nullptr)));
    return f;
}

class ValueSource {
  public:
    // The pool is kept by reference and must outlive the source. The float source has its own
    // generator with a changed seed, so the two do not run through the same numbers.
    ValueSource(uint64_t seed, const Foreign& foreign)
        : rng_(seed), floats_(seed ^ 0x5eed), foreign_(foreign) {}

    // Chances (out of 1000) per value of something foreign and of a container it is inside.
    int foreign_rate = 0;
    int cycle_rate = 0;

    // Returns a new reference. Containers start at depth 0 to 4, so they nest at most five deep,
    // well under kRenderMaxDepth: here it is the types alone that decide whether a value is
    // rendered.
    PyObject* value(int depth) {
        // Picks any container that encloses this place. Since each of them is still being rendered
        // when this place is reached, it must print as an ellipsis.
        if (!open_.empty() && chance(cycle_rate)) return new_ref(open_[below(open_.size())]);
        if (chance(foreign_rate)) return foreign(foreign_.values);
        if (depth >= kDepth || below(3) != 0) return scalar();
        const int n = below(6);
        switch (below(3)) {
            case 0: {
                PyObject* list = must(PyList_New(0));
                // The list is open from before its first item until after its last, so a value at
                // any level below can refer to it. The pointer is borrowed: this call holds the
                // reference until it returns.
                open_.push_back(list);
                for (int i = 0; i < n; ++i) {
                    Ref item(value(depth + 1));
                    if (PyList_Append(list, item.get()) < 0) must(nullptr);
                }
                open_.pop_back();
                return list;
            }
            case 1: {
                PyObject* dict = must(PyDict_New());
                open_.push_back(dict);
                for (int i = 0; i < n; ++i) {
                    Ref k(key(depth + 1));
                    Ref v(value(depth + 1));
                    if (PyDict_SetItem(dict, k.get(), v.get()) < 0) must(nullptr);
                }
                open_.pop_back();
                return dict;
            }
            default: {
                PyObject* tuple = must(PyTuple_New(n));
                // The empty tuple is shared; only others can be inside themselves.
                if (n > 0) open_.push_back(tuple);
                // PyTuple_SET_ITEM takes over the new reference. While the loop runs, the later
                // slots are still null, so nothing may read or hash this tuple yet, although
                // deeper values may already point to it.
                for (int i = 0; i < n; ++i)
                    PyTuple_SET_ITEM(tuple, i, value(depth + 1));
                if (n > 0) open_.pop_back();
                return tuple;
            }
        }
    }

    // Takes nothing from open_, unlike value(): lists and dicts cannot be hashed, and hashing an
    // open tuple would run into its null slots.
    PyObject* key(int depth) {
        if (chance(foreign_rate)) return foreign(foreign_.keys);
        if (depth >= kDepth || below(6) != 0) return scalar();
        const int n = below(4);
        PyObject* tuple = must(PyTuple_New(n));
        for (int i = 0; i < n; ++i)
            PyTuple_SET_ITEM(tuple, i, key(depth + 1));
        return tuple;
    }

    PyObject* scalar() {
        switch (below(10)) {
            case 0:
                return must(PyLong_FromLong(below(2001) - 1000));
            case 1:
                // A shift of 0 keeps all 64 bits, and the cast then gives a negative number half
                // of the time; larger shifts give positive ones of every width.
                return must(PyLong_FromLongLong(static_cast<long long>(rng_() >> below(64))));
            case 2: {
                std::string digits = below(2) ? "-" : "";
                digits += static_cast<char>('1' + below(9));
                // 19 to 63 digits in all. The largest long long has 19, so the shortest ones may
                // still fit it and the others take the path through PyObject_Repr.
                for (int i = 0, n = 18 + below(45); i < n; ++i) {
                    digits += static_cast<char>('0' + below(10));
                }
                return int_of(digits.c_str());
            }
            case 3:
            case 4: {
                std::vector<double> values;
                floats_.draw(values);
                return must(PyFloat_FromDouble(values[below(values.size())]));
            }
            case 5:
                return new_ref(below(2) ? Py_True : Py_False);
            case 6:
                return new_ref(Py_None);
            default:
                return text();
        }
    }

    PyObject* text() {
        std::u32string chars;
        // Up to ten characters, of which about half are printable ASCII. The other cases are
        // quotes, characters with an escape, and the three ranges that decide the storage kind: up
        // to 0xff, up to 0xffff and beyond. The middle range includes surrogates.
        for (int i = 0, n = below(11); i < n; ++i) {
            switch (below(10)) {
                case 5:
                    chars += below(2) ? U'\'' : U'"';
                    break;
                case 6: {
                    static const char32_t specials[] = {U'\\', U'\t', U'\n', U'\r', U'\x7f'};
                    chars += below(2) ? specials[below(5)] : static_cast<char32_t>(below(32));
                    break;
                }
                case 7:
                    chars += static_cast<char32_t>(0x80 + below(0x80));
                    break;
                case 8:
                    chars += static_cast<char32_t>(0x100 + below(0xff00));
                    break;
                case 9:
                    chars += static_cast<char32_t>(0x10000 + below(0x100000));
                    break;
                default:
                    chars += static_cast<char32_t>(' ' + below(95));
                    break;
            }
        }
        return text_of(chars);
    }

  private:
    static constexpr int kDepth = 5;

    // n must not be 0. The callers draw from containers that have items.
    int below(size_t n) { return static_cast<int>(rng_() % n); }
    bool chance(int per_mille) { return below(1000) < per_mille; }

    PyObject* foreign(const std::vector<Ref>& pool) {
        return new_ref(pool[below(pool.size())].get());
    }

    std::mt19937_64 rng_;
    FloatSource floats_;
    const Foreign& foreign_;
    std::vector<PyObject*> open_;  // containers being filled, borrowed
};

// Whether x holds an object of the foreign pool. A dict keeps the first of equal keys and the
// last of their values, so what went in is not what stays.
bool holds_foreign(PyObject* x, const Foreign& foreign, std::vector<PyObject*>& seen) {
    // Identity, not equality: the int subclass instance equals a plain 3, which is rendered
    // natively.
    for (const Ref& f : foreign.values) {
        if (f.get() == x) return true;
    }
    if (!PyList_CheckExact(x) && !PyTuple_CheckExact(x) && !PyDict_CheckExact(x)) return false;
    // A container met before is being searched or has been searched, so its answer already counts,
    // and this also ends the walk on a cycle. The caller has to empty `seen` for each new value.
    for (PyObject* s : seen) {
        if (s == x) return false;
    }
    seen.push_back(x);
    if (PyDict_CheckExact(x)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(x, &pos, &k, &v)) {
            if (holds_foreign(k, foreign, seen) || holds_foreign(v, foreign, seen)) return true;
        }
        return false;
    }
    // A list is copied into a tuple and a tuple is returned as it is, so one loop serves both.
    Ref items(must(PySequence_Tuple(x)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        if (holds_foreign(PyTuple_GET_ITEM(items.get(), i), foreign, seen)) return true;
    }
    return false;
}

void check_random_values(uint64_t seed, long count, const Foreign& foreign) {
    struct Mix {
        const char* what;
        int foreign_rate;
        int cycle_rate;
    };
    // Rates are per thousand values. The mixes separate the causes: a failure in the second but
    // not in the first points to the handling of recursion, one in the third to a foreign object
    // that was accepted.
    const Mix mixes[] = {
        {"random value", 0, 0},
        {"random value inside itself", 0, 60},
        {"random value with a foreign object", 15, 0},
        {"random value inside itself with a foreign object", 15, 60},
    };
    for (const Mix& mix : mixes) {
        // Each mix gets its own seed, so it does not repeat the values of the one before.
        ValueSource source(seed++, foreign);
        source.foreign_rate = mix.foreign_rate;
        source.cycle_rate = mix.cycle_rate;
        std::vector<PyObject*> seen;
        for (long i = 0; i < count; ++i) {
            Ref x(source.value(0));
            seen.clear();
            // What to expect is worked out from the finished value, as a foreign key or value may
            // have been replaced while a dict was filled. A failure ends this mix and the next one
            // still runs.
            if (!check_value(x.get(), !holds_foreign(x.get(), foreign, seen), mix.what)) break;
        }
        // Values that contain themselves are not freed when their last outside reference goes;
        // without a collection they would pile up from mix to mix.
        PyGC_Collect();
    }
}

// Each foreign object alone and in every place a container has, near the top and deep down.
void check_foreign(const Foreign& foreign) {
    for (const Ref& f : foreign.values) {
        PyObject* x = f.get();
        // Hashing a set, list or dict sets TypeError. It has to be cleared, or check_value would
        // report it as an error of the renderer.
        const bool hashable = PyObject_Hash(x) != -1;
        PyErr_Clear();
        std::vector<Ref> places;
        places.emplace_back(new_ref(x));
        places.emplace_back(must(Py_BuildValue("[isO]", 1, "a", x)));
        places.emplace_back(must(Py_BuildValue("(O)", x)));
        places.emplace_back(must(Py_BuildValue("{sO}", "mem", x)));
        if (hashable) places.emplace_back(must(Py_BuildValue("{Od}", x, 0.5)));
        Ref deep(new_ref(x));
        // 15 containers around x, taking turns between dict and list, stay within the bound of 16.
        // So the refusal must come from the type of x, not from the depth.
        for (int i = 0; i < qrt::kRenderMaxDepth - 1; ++i) {
            deep = Ref(must(i % 2 ? Py_BuildValue("[O]", deep.get())
                                  : Py_BuildValue("{iO}", i, deep.get())));
        }
        places.push_back(std::move(deep));
        for (const Ref& place : places)
            check_value(place.get(), false, "foreign object");
    }
}

// Containers inside themselves, and containers the interpreter is rendering further up.
void check_cycles() {
    Ref list(must(PyList_New(0)));
    Ref dict(must(PyDict_New()));
    Ref tuple(must(PyTuple_New(2)));
    Ref empty(must(PyList_New(0)));
    Ref empty_dict(must(PyDict_New()));
    // The three end up as list = [list, dict, tuple], dict = {"self": dict, "list": list} and
    // tuple = (list, tuple). Each contains itself directly and reaches the others, so the place
    // where the ellipsis appears depends on where rendering starts.
    PyList_Append(list.get(), list.get());
    PyList_Append(list.get(), dict.get());
    PyDict_SetItemString(dict.get(), "self", dict.get());
    PyDict_SetItemString(dict.get(), "list", list.get());
    PyTuple_SET_ITEM(tuple.get(), 0, new_ref(list.get()));
    PyTuple_SET_ITEM(tuple.get(), 1, new_ref(tuple.get()));
    PyList_Append(list.get(), tuple.get());
    // The containers stand side by side and the list comes back later. Each must be written out
    // again after it has been left, which fails if the renderer does not take it off its stack.
    Ref outer(must(Py_BuildValue("[OOOO{sO}]", dict.get(), list.get(), tuple.get(), empty.get(),
                                 "again", list.get())));
    PyObject* const all[] = {list.get(), dict.get(), tuple.get(), outer.get()};
    for (PyObject* x : all)
        check_value(x, true, "container inside itself");

    // As if the interpreter were rendering each of them when the policy renders.
    for (PyObject* busy :
         {list.get(), dict.get(), tuple.get(), empty.get(), empty_dict.get(), outer.get()}) {
        // 0 means that the object has been newly entered in the thread's list, where the
        // renderer's enter() looks for it. Every entry is taken back by Py_ReprLeave at the end of
        // the round, or the later rounds would see it too.
        if (Py_ReprEnter(busy) != 0) must(nullptr);
        for (PyObject* x : all) {
            check_value(x, true, "container the interpreter is rendering");
        }
        check_value(empty.get(), true, "empty list the interpreter is rendering");
        // Lists and dicts differ when empty and busy: the list is still "[]", but the dict is
        // "{...}", as it is looked up before its size matters.
        check_value(empty_dict.get(), true, "empty dict the interpreter is rendering");
        Py_ReprLeave(busy);
    }
    // The cycles are broken for the collector's sake.
    PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr);
    PyDict_Clear(dict.get());
}

// Nesting up to the bound renders; beyond it, and near the recursion limit, the interpreter
// decides.
void check_depth() {
    for (PyTypeObject* type : {&PyList_Type, &PyDict_Type, &PyTuple_Type}) {
        Ref x(must(PyFloat_FromDouble(0.5)));
        // Each round wraps the previous value once more, so x is nested exactly `depth` deep. 16
        // levels must render, while the 17th finds the renderer's stack full.
        for (int depth = 1; depth <= qrt::kRenderMaxDepth + 1; ++depth) {
            if (type == &PyList_Type) {
                x = Ref(must(Py_BuildValue("[O]", x.get())));
            } else if (type == &PyDict_Type) {
                x = Ref(must(Py_BuildValue("{iO}", depth, x.get())));
            } else {
                x = Ref(must(Py_BuildValue("(O)", x.get())));
            }
            const std::string what =
                std::string(type->tp_name) + "s nested " + std::to_string(depth) + " deep";
            check_value(x.get(), depth <= qrt::kRenderMaxDepth, what.c_str());
        }
    }

    Ref flat(must(Py_BuildValue("[d]", 0.5)));
    const int limit = Py_GetRecursionLimit();
    // Leaves 18 levels, where the renderer asks for more than 20 (kRenderMaxDepth + 4). The
    // interpreter itself needs just a few for this flat list, so str() would succeed and it is the
    // renderer's own test that declines.
    Py_SetRecursionLimit(PyThreadState_Get()->recursion_depth + qrt::kRenderMaxDepth + 2);
    check_value(flat.get(), false, "list near the recursion limit");
    // Put back before the next check, which shows that declining leaves nothing behind.
    Py_SetRecursionLimit(limit);
    check_value(flat.get(), true, "list with the recursion limit back");
}

// ---- concatenation

void check_concat(uint64_t seed, long count, const Foreign& foreign) {
    Ref sep(must(PyUnicode_FromString("")));
    // A piece list against "".join(pieces).
    auto check = [&](PyObject* got, std::initializer_list<PyObject*> pieces, const char* what) {
        // Takes over the result, which may be null. The pieces stay borrowed; the list below holds
        // its own references to them.
        Ref mine(got);
        Ref list(must(PyList_New(0)));
        for (PyObject* p : pieces)
            PyList_Append(list.get(), p);
        Ref want(must(PyUnicode_Join(sep.get(), list.get())));
        if (!mine || !same_text(mine.get(), want.get())) {
            // A failed concat_str may have left an error behind; it must be gone before shown()
            // calls the interpreter.
            PyErr_Clear();
            fail("%s: concat_str of %s gave %s, not %s", what, shown(list.get()).c_str(),
                 shown(mine.get()).c_str(), shown(want.get()).c_str());
            return false;
        }
        return true;
    };
    ValueSource source(seed, foreign);
    for (long i = 0; i < count; ++i) {
        Ref a(source.text()), b(source.text()), c(source.text()), d(source.text());
        // The && stops at the first failure. The random pieces differ in width, so a result often
        // has to be wider than its first piece, and same_text checks that its kind is the
        // canonical one.
        const bool ok =
            check(qrt::concat_str({}), {}, "no pieces") &&
            check(qrt::concat_str({a.get()}), {a.get()}, "one piece") &&
            check(qrt::concat_str({a.get(), b.get()}), {a.get(), b.get()}, "two pieces") &&
            check(qrt::concat_str({a.get(), b.get(), c.get(), d.get()}),
                  {a.get(), b.get(), c.get(), d.get()}, "four pieces");
        if (!ok) return;
    }

    Ref ascii(must(PyUnicode_FromString("NUMA node[")));
    Ref one(must(PyUnicode_FromString("1")));
    {
        Ref same(qrt::concat_str({ascii.get()}));
        if (same.get() != ascii.get()) fail("concat_str of one str did not return it");
    }
    // A str subclass counts by its characters; the result is an exact str.
    PyObject* name = foreign.keys[0].get();
    // The shortcut for one piece is for exact strs. A subclass instance must be copied instead, or
    // the caller would get an object that is not an exact str.
    check(qrt::concat_str({name}), {name}, "one str subclass");
    check(qrt::concat_str({ascii.get(), name, one.get()}), {ascii.get(), name, one.get()},
          "a str subclass among strs");

    for (PyObject* other : {Py_None, foreign.keys[4].get()}) {
        Ref r(qrt::concat_str({ascii.get(), other}));
        // The result is looked at first, because PyErr_ExceptionMatches is meant to be called with
        // an exception pending.
        if (r || !PyErr_ExceptionMatches(PyExc_TypeError)) {
            fail("concat_str with a %s piece did not raise TypeError", Py_TYPE(other)->tp_name);
        }
        PyErr_Clear();
    }
}

template <typename F>
void timed(const char* what, F&& check) {
    const auto start = std::chrono::steady_clock::now();
    // The checks return nothing: one has failed if the shared count grew while it ran, and the
    // checks after it run all the same.
    const int before = failures;
    check();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("  %-20s %s  %.2f s\n", what, failures == before ? "ok    " : "FAILED",
                took.count());
}

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    // Unset and empty both give the fallback. strtol stops at the first character that is not a
    // digit, so "1000x" counts as 1000 and a text without a number as 0.
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

}  // namespace

int main() {
    PyPreConfig preconfig;
    // The isolated configuration ignores the PYTHON* environment variables and the user's site
    // directory, so the caller's settings, such as another limit on int digits, do not change what
    // is compared.
    PyPreConfig_InitIsolatedConfig(&preconfig);
#ifdef QUON_SANITIZED_BUILD
    // The sanitizers see each of the interpreter's allocations.
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
#endif
    // Has to come before the PyConfig calls: pre-initialization settles the memory allocator, and
    // those calls already allocate.
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    status = Py_InitializeFromConfig(&config);
    // Cleared before the status is looked at, so it is freed on both paths; Py_ExitStatusException
    // does not return.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    // The same name is an environment variable and a macro: the string is looked up when the
    // program runs, and the macro's value is the default.
    const long count = env_number("QUON_RENDER_CASES", QUON_RENDER_CASES);
    const uint64_t seed = static_cast<uint64_t>(env_number("QUON_RENDER_SEED", 20240611));
    std::printf("render checks: %ld random floats, seed %" PRIu64 "\n", count, seed);

    {
        // The pool lives in a block of its own because its references must be released before
        // Py_FinalizeEx; after that there is no interpreter to release them to.
        const Foreign foreign = make_foreign();
        timed("special floats", [] { check_float_specials(); });
        timed("random floats", [&] { check_float_random(seed, count); });
        timed("scalars and strs", [] {
            check_scalars();
            check_str_table();
        });
        timed("every code point", [] { check_every_code_point(); });
        // Nested values cost far more than floats, so they get a fraction of the count for each of
        // the four mixes, with at least 100 even for a small count: 20000 floats go with 200
        // values.
        timed("random values", [&] { check_random_values(seed, count / 200 + 100, foreign); });
        timed("foreign objects", [&] { check_foreign(foreign); });
        timed("cycles and depth", [] {
            check_cycles();
            check_depth();
        });
        timed("concatenation", [&] { check_concat(seed, count / 1000 + 100, foreign); });
    }
    // A negative result means that shutting down went wrong, for instance when buffered output
    // could not be flushed, and it counts as one more failure.
    if (Py_FinalizeEx() < 0) ++failures;
    std::printf("%s\n", failures == 0 ? "all render checks passed"
                                      : (std::to_string(failures) + " failed").c_str());
    return failures == 0 ? 0 : 1;
}
