#include "runtime/ops.hpp"

#include "runtime/num.hpp"
#include "runtime/render.hpp"

#include <string>
#include <vector>

namespace qrt {

py::object call_kw(py::handle f, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords) {
    std::vector<PyObject*> argv;
    argv.reserve(1 + args.size() + keywords.size());
    argv.push_back(nullptr);
    for (py::handle arg : args)
        argv.push_back(arg.ptr());
    py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t i = 0;
    for (const Keyword& keyword : keywords) {
        Py_INCREF(keyword.name.str);
        PyTuple_SET_ITEM(names.ptr(), i++, keyword.name.str);
        argv.push_back(keyword.value.ptr());
    }
    return steal(PyObject_Vectorcall(f.ptr(), argv.data() + 1,
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

void detail::raise_key_error(py::handle key) {
    PyObject* args = PyTuple_Pack(1, key.ptr());
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
    fail();
}

py::object detail::getitem_slow(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

py::object get(py::handle mapping, py::handle key, py::handle default_value) {
    // An exact dict's get() is the builtin one: the same hashing and lookup, minus the call.
    if (kFastPaths && PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return borrow(value);
        if (PyErr_Occurred()) fail();
        return borrow(default_value.ptr());
    }
    return method(mapping, "get"_n)(key, default_value);
}

namespace {

// Hashing and comparing such a key runs no code, and it equals only itself.
bool identity_key(py::handle key) {
    PyTypeObject* type = Py_TYPE(key.ptr());
    return type->tp_hash == PyBaseObject_Type.tp_hash &&
           type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

}  // namespace

void KeyedLookup::set(py::handle key, py::handle value) {
    if (!dict_ && (!kFastPaths || !identity_key(key))) make_dict();
    if (dict_) {
        setitem(dict_, key, value);
        return;
    }
    pairs_.push_back(Pair{borrow(key.ptr()), borrow(value.ptr())});
}

py::object KeyedLookup::get(py::handle key, py::handle default_value) {
    if (!dict_ && (!kFastPaths || !identity_key(key))) make_dict();
    if (dict_) return qrt::get(dict_, key, default_value);
    for (auto pair = pairs_.rbegin(); pair != pairs_.rend(); ++pair) {
        if (pair->key.ptr() == key.ptr()) return pair->value;
    }
    return borrow(default_value.ptr());
}

void KeyedLookup::make_dict() {
    dict_ = new_dict();
    for (Pair& pair : pairs_) {
        // The hash that object's own __hash__ gave when the pair was set, whatever the key's class
        // has become since.
        Py_hash_t hash = _Py_HashPointer(pair.key.ptr());
        check(_PyDict_SetItem_KnownHash(dict_.ptr(), pair.key.ptr(), pair.value.ptr(), hash));
    }
    pairs_.clear();
}

py::object list_of(py::handle x) {
    py::object lst = steal(PyList_New(1));
    Py_INCREF(x.ptr());
    PyList_SET_ITEM(lst.ptr(), 0, x.ptr());
    return lst;
}

std::array<py::object, 2> unpack_pair(py::handle item) {
    PyObject* raw = item.ptr();
    if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2) {
        return {borrow(PyTuple_GET_ITEM(raw, 0)), borrow(PyTuple_GET_ITEM(raw, 1))};
    }
    if (PyList_CheckExact(raw) && PyList_GET_SIZE(raw) == 2) {
        return {borrow(PyList_GET_ITEM(raw, 0)), borrow(PyList_GET_ITEM(raw, 1))};
    }
    // As the interpreter unpacks anything else: through its iterator, taking one item more to
    // find out whether there are too many.
    PyObject* it = PyObject_GetIter(raw);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(raw)->tp_iter &&
            !PySequence_Check(raw)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(raw)->tp_name);
        }
        fail();
    }
    py::object iterator = steal(it);
    std::array<py::object, 2> values;
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it);
        if (!next) {
            if (PyErr_Occurred()) fail();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            fail();
        }
        values[i] = steal(next);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) fail();
    return values;
}

// The number operations on objects follow the rules of num.hpp: C where it gives the
// interpreter's result bit for bit, the number protocol otherwise.
namespace {

template <bool (*in_c)(const detail::CNumber&, const detail::CNumber&, detail::CNumber*)>
PyObject* in_c_or_null(py::handle a, py::handle b) {
    detail::CNumber r;
    if (!in_c(detail::CNumber::of(a.ptr()), detail::CNumber::of(b.ptr()), &r)) return nullptr;
    return r.object().release().ptr();
}

}  // namespace

py::object add(py::handle a, py::handle b) {
    if (PyObject* sum = in_c_or_null<detail::c_add>(a, b)) return steal(sum);
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object sub(py::handle a, py::handle b) {
    if (PyObject* difference = in_c_or_null<detail::c_sub>(a, b)) return steal(difference);
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object mul(py::handle a, py::handle b) {
    if (PyObject* product = in_c_or_null<detail::c_mul>(a, b)) return steal(product);
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object div(py::handle a, py::handle b) {
    if (PyObject* quotient = in_c_or_null<detail::c_div>(a, b)) return steal(quotient);
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
py::object iadd(py::handle x, py::handle y) {
    // Exact floats and ints have no in-place add: where C adds them exactly `x += y` is `x + y`;
    // anything else (whose errors name the operator) is the interpreter's in-place add.
    if (PyObject* sum = in_c_or_null<detail::c_add>(x, y)) return steal(sum);
    return steal(PyNumber_InPlaceAdd(x.ptr(), y.ptr()));
}

py::object compared(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool compare(py::handle a, py::handle b, int op) {
    bool result;
    if (detail::c_compare(detail::CNumber::of(a.ptr()), detail::CNumber::of(b.ptr()), op,
                          &result)) {
        return result;
    }
    return truth(compared(a, b, op));
}

py::object str(py::handle x) {
    if (kFastPaths) {
        if (PyObject* rendered = render_str(x.ptr())) return steal(rendered);
        if (PyErr_Occurred()) fail();
    }
    return steal(PyObject_Str(x.ptr()));
}

py::object text(const char* utf8) {
    return steal(PyUnicode_FromString(utf8));
}

py::object format(const char* text_, py::handle value) {
    py::object pattern = text(text_);
    return method(pattern, "format"_n)(value);
}

Concat& Concat::operator+=(py::handle piece) {
    // Two exact strs have no `+` of their own to honour: joined natively.
    if (kFastPaths && PyUnicode_CheckExact(text_.ptr()) && PyUnicode_CheckExact(piece.ptr())) {
        text_ = steal(concat_str({text_.ptr(), piece.ptr()}));
        return *this;
    }
    text_ = add(text_, piece);
    return *this;
}

py::object join(std::initializer_list<py::handle> pieces) {
    py::object parts = steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t i = 0;
    for (py::handle piece : pieces) {
        Py_INCREF(piece.ptr());
        PyTuple_SET_ITEM(parts.ptr(), i++, piece.ptr());
    }
    py::object empty = steal(PyUnicode_FromStringAndSize("", 0));
    return steal(PyUnicode_Join(empty.ptr(), parts.ptr()));
}

}  // namespace qrt
