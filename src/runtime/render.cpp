#include "runtime/render.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qrt {
namespace {

// The key under which Py_ReprEnter keeps, in the thread state's dict, the containers whose
// repr is in progress.
_Py_IDENTIFIER(Py_Repr);

constexpr char kHex[] = "0123456789abcdef";

// Longest float repr: "-2.2250738585072014e-308".
constexpr size_t kFloatReprMax = 32;

// Writes repr(v) at p (room for kFloatReprMax bytes) and returns the end.
char* write_float_repr(char* p, double v) {
    if (std::isnan(v)) {
        // The sign of a nan is not shown.
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::isinf(v)) {
        if (v < 0) *p++ = '-';
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    // Scientific notation without a precision gives the shortest digits that read back as v;
    // of several as short, the nearest to v, and of two as near, the even one: the digits
    // Python's own dtoa picks.
    char sci[kFloatReprMax];
    const char* const end =
        std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* s = sci;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    char digits[kFloatReprMax];
    int ndigits = 0;
    for (; *s != 'e'; ++s) {
        if (*s != '.') digits[ndigits++] = *s;
    }
    ++s;
    const bool negative_exponent = *s++ == '-';
    int exponent = 0;
    for (; s < end; ++s) {
        exponent = exponent * 10 + (*s - '0');
    }
    if (negative_exponent) exponent = -exponent;

    // Python's layout for repr: the decimal point sits after `decpt` digits.
    const int decpt = exponent + 1;
    if (decpt <= -4 || decpt > 16) {
        *p++ = digits[0];
        if (ndigits > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, ndigits - 1);
            p += ndigits - 1;
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        int a = exponent < 0 ? -exponent : exponent;
        if (a >= 100) {
            *p++ = static_cast<char>('0' + a / 100);
            a %= 100;
        }
        *p++ = static_cast<char>('0' + a / 10);
        *p++ = static_cast<char>('0' + a % 10);
    } else if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', -decpt);
        p += -decpt;
        std::memcpy(p, digits, ndigits);
        p += ndigits;
    } else if (decpt < ndigits) {
        std::memcpy(p, digits, decpt);
        p += decpt;
        *p++ = '.';
        std::memcpy(p, digits + decpt, ndigits - decpt);
        p += ndigits - decpt;
    } else {
        std::memcpy(p, digits, ndigits);
        p += ndigits;
        std::memset(p, '0', decpt - ndigits);
        p += decpt - ndigits;
        *p++ = '.';
        *p++ = '0';
    }
    return p;
}

// UTF-8 text under construction; short texts stay off the heap. Throws std::bad_alloc.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (data_ != inline_) std::free(data_);
    }

    // Room for n more bytes, to be claimed with advance().
    char* room(size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return data_ + size_;
    }
    void advance(char* end) { size_ = end - data_; }
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(const char* s, size_t n) {
        std::memcpy(room(n), s, n);
        size_ += n;
    }
    void mark_non_ascii() { ascii_ = false; }

    PyObject* to_str() const {
        if (!ascii_) return PyUnicode_DecodeUTF8(data_, size_, nullptr);
        PyObject* s = PyUnicode_New(size_, 127);
        if (s != nullptr) std::memcpy(PyUnicode_DATA(s), data_, size_);
        return s;
    }

  private:
    void grow(size_t n) {
        size_t capacity = capacity_ * 2;
        if (capacity < size_ + n) capacity = size_ + n;
        char* data = static_cast<char*>(std::malloc(capacity));
        if (data == nullptr) throw std::bad_alloc();
        std::memcpy(data, data_, size_);
        if (data_ != inline_) std::free(data_);
        data_ = data;
        capacity_ = capacity;
    }

    char inline_[256];
    char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_;
    bool ascii_ = true;
};

struct OwnedRef {
    PyObject* p;
    ~OwnedRef() { Py_XDECREF(p); }
};

void put_utf8(Buffer& out, Py_UCS4 ch) {
    char* p = out.room(4);
    if (ch < 0x800) {
        *p++ = static_cast<char>(0xc0 | (ch >> 6));
    } else if (ch < 0x10000) {
        *p++ = static_cast<char>(0xe0 | (ch >> 12));
        *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
    } else {
        *p++ = static_cast<char>(0xf0 | (ch >> 18));
        *p++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3f));
        *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
    }
    *p++ = static_cast<char>(0x80 | (ch & 0x3f));
    out.advance(p);
    out.mark_non_ascii();
}

void put_hex_escape(Buffer& out, char kind, int digits, Py_UCS4 ch) {
    char* p = out.room(10);
    *p++ = '\\';
    *p++ = kind;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        *p++ = kHex[(ch >> shift) & 0xf];
    }
    out.advance(p);
}

// repr of a ready str, as unicode_repr writes it.
void put_str_repr(Buffer& out, PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    bool squote = false, dquote = false, plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '\'') {
            squote = true;
        } else if (ch == '"') {
            dquote = true;
        } else if (ch == '\\' || ch < ' ' || ch >= 0x7f) {
            plain = false;
        }
    }
    // Single quotes unless the text has single quotes and no double ones.
    const char quote = squote && !dquote ? '"' : '\'';
    if (plain && !(squote && dquote)) {
        // Printable ASCII with nothing to escape: the text as it is.
        char* p = out.room(n + 2);
        *p++ = quote;
        std::memcpy(p, data, n);
        p += n;
        *p++ = quote;
        out.advance(p);
        return;
    }
    out.put(quote);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == static_cast<Py_UCS4>(quote) || ch == '\\') {
            char* p = out.room(2);
            p[0] = '\\';
            p[1] = static_cast<char>(ch);
            out.advance(p + 2);
        } else if (ch == '\t') {
            out.put("\\t", 2);
        } else if (ch == '\n') {
            out.put("\\n", 2);
        } else if (ch == '\r') {
            out.put("\\r", 2);
        } else if (ch < ' ' || ch == 0x7f) {
            put_hex_escape(out, 'x', 2, ch);
        } else if (ch < 0x7f) {
            out.put(static_cast<char>(ch));
        } else if (Py_UNICODE_ISPRINTABLE(ch)) {
            put_utf8(out, ch);
        } else if (ch <= 0xff) {
            put_hex_escape(out, 'x', 2, ch);
        } else if (ch <= 0xffff) {
            put_hex_escape(out, 'u', 4, ch);
        } else {
            put_hex_escape(out, 'U', 8, ch);
        }
    }
    out.put(quote);
}

// Appends repr(x) of an exact builtin value. Since every object it reaches is an exact str,
// int, float, bool, None, dict, list or tuple, whose reprs run no Python code, nothing can
// change or free the containers while they are walked, and their items are used borrowed.
class Renderer {
  public:
    explicit Renderer(Buffer& out) : out_(out) {}

    // false: x (or something in it) is not rendered natively; no error is set.
    bool item(PyObject* x) {
        PyTypeObject* const type = Py_TYPE(x);
        if (type == &PyUnicode_Type) {
            if (PyUnicode_READY(x) < 0) return not_rendered();
            put_str_repr(out_, x);
            return true;
        }
        if (type == &PyFloat_Type) {
            out_.advance(write_float_repr(out_.room(kFloatReprMax), PyFloat_AS_DOUBLE(x)));
            return true;
        }
        if (type == &PyLong_Type) return put_int(x);
        if (type == &PyBool_Type) {
            if (x == Py_True) {
                out_.put("True", 4);
            } else {
                out_.put("False", 5);
            }
            return true;
        }
        if (x == Py_None) {
            out_.put("None", 4);
            return true;
        }
        if (type == &PyDict_Type) return put_dict(x);
        if (type == &PyList_Type) return put_list(x);
        if (type == &PyTuple_Type) return put_tuple(x);
        return false;
    }

  private:
    enum class Enter { go_on, recursive, not_rendered };

    static bool not_rendered() {
        PyErr_Clear();
        return false;
    }

    bool put_int(PyObject* x) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) return not_rendered();
            char* p = out_.room(24);
            out_.advance(std::to_chars(p, p + 24, v).ptr);
            return true;
        }
        // Too long for a long long: the interpreter's own conversion, which also enforces its
        // limit on the digits of an int (if it refuses, the generic path raises the same error).
        OwnedRef s{PyObject_Repr(x)};
        if (s.p == nullptr) return not_rendered();
        if (!PyUnicode_IS_ASCII(s.p)) return false;
        out_.put(static_cast<const char*>(PyUnicode_DATA(s.p)), PyUnicode_GET_LENGTH(s.p));
        return true;
    }

    // As Py_ReprEnter: a container already being rendered, here or by the interpreter further
    // up this thread's stack, prints as an ellipsis.
    Enter enter(PyObject* c) {
        for (int i = 0; i < depth_; ++i) {
            if (stack_[i] == c) return Enter::recursive;
        }
        if (!outer_known_) {
            outer_known_ = true;
            if (PyObject* dict = PyThreadState_GetDict()) {
                PyObject* list = _PyDict_GetItemIdWithError(dict, &PyId_Py_Repr);
                if (list == nullptr && PyErr_Occurred()) {
                    PyErr_Clear();
                    return Enter::not_rendered;
                }
                if (list != nullptr && !PyList_CheckExact(list)) return Enter::not_rendered;
                if (list != nullptr && PyList_GET_SIZE(list) > 0) outer_ = list;
            }
        }
        if (outer_ != nullptr) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outer_); ++i) {
                if (PyList_GET_ITEM(outer_, i) == c) return Enter::recursive;
            }
        }
        if (depth_ == kRenderMaxDepth) return Enter::not_rendered;
        stack_[depth_++] = c;
        return Enter::go_on;
    }

    bool put_dict(PyObject* d) {
        switch (enter(d)) {
            case Enter::not_rendered:
                return false;
            case Enter::recursive:
                out_.put("{...}", 5);
                return true;
            case Enter::go_on:
                break;
        }
        out_.put('{');
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool first = true;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!first) out_.put(", ", 2);
            first = false;
            if (!item(key)) return false;
            out_.put(": ", 2);
            if (!item(value)) return false;
        }
        out_.put('}');
        --depth_;
        return true;
    }

    bool put_list(PyObject* l) {
        // An empty list is "[]" even while it is being rendered.
        if (PyList_GET_SIZE(l) == 0) {
            out_.put("[]", 2);
            return true;
        }
        switch (enter(l)) {
            case Enter::not_rendered:
                return false;
            case Enter::recursive:
                out_.put("[...]", 5);
                return true;
            case Enter::go_on:
                break;
        }
        out_.put('[');
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
            if (i > 0) out_.put(", ", 2);
            if (!item(PyList_GET_ITEM(l, i))) return false;
        }
        out_.put(']');
        --depth_;
        return true;
    }

    bool put_tuple(PyObject* t) {
        const Py_ssize_t n = PyTuple_GET_SIZE(t);
        if (n == 0) {
            out_.put("()", 2);
            return true;
        }
        switch (enter(t)) {
            case Enter::not_rendered:
                return false;
            case Enter::recursive:
                out_.put("(...)", 5);
                return true;
            case Enter::go_on:
                break;
        }
        out_.put('(');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) out_.put(", ", 2);
            if (!item(PyTuple_GET_ITEM(t, i))) return false;
        }
        if (n == 1) out_.put(',');
        out_.put(')');
        --depth_;
        return true;
    }

    Buffer& out_;
    PyObject* stack_[kRenderMaxDepth];
    int depth_ = 0;
    // Py_ReprEnter's list for this thread when it is not empty (borrowed; looked up once).
    PyObject* outer_ = nullptr;
    bool outer_known_ = false;
};

// The generic str()/repr() of a value nested n deep needs up to n + 2 levels of the
// interpreter's recursion limit; where that could fail, the generic path decides.
bool recursion_headroom() {
    return PyThreadState_Get()->recursion_depth + kRenderMaxDepth + 4 < Py_GetRecursionLimit();
}

}  // namespace

void append_float_repr(std::string& out, double v) {
    char buf[kFloatReprMax];
    out.append(buf, write_float_repr(buf, v));
}

PyObject* render_repr(PyObject* x) {
    if (!recursion_headroom()) return nullptr;
    try {
        Buffer out;
        if (!Renderer(out).item(x)) return nullptr;
        return out.to_str();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* render_str(PyObject* x) {
    // str() of every other type rendered here is its repr.
    if (PyUnicode_CheckExact(x)) {
        Py_INCREF(x);
        return x;
    }
    return render_repr(x);
}

PyObject* concat_str(std::initializer_list<PyObject*> pieces) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    for (PyObject* piece : pieces) {
        if (!PyUnicode_Check(piece)) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                         Py_TYPE(piece)->tp_name);
            return nullptr;
        }
        if (PyUnicode_READY(piece) < 0) return nullptr;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n > PY_SSIZE_T_MAX - total) {
            PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
            return nullptr;
        }
        total += n;
        const Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > maxchar) maxchar = piece_max;
    }
    if (pieces.size() == 1 && PyUnicode_CheckExact(*pieces.begin())) {
        Py_INCREF(*pieces.begin());
        return *pieces.begin();
    }
    // The widest piece decides the result's kind, so the result is in canonical form.
    PyObject* result = PyUnicode_New(total, maxchar);
    if (result == nullptr) return nullptr;
    Py_ssize_t at = 0;
    if (maxchar == 127) {
        char* data = static_cast<char*>(PyUnicode_DATA(result));
        for (PyObject* piece : pieces) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
            std::memcpy(data + at, PyUnicode_DATA(piece), n);
            at += n;
        }
        return result;
    }
    for (PyObject* piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_CopyCharacters(result, at, piece, 0, n) < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        at += n;
    }
    return result;
}

}  // namespace qrt
