// Attribute reads and stores, and the reads of methods about to be called.
//
// Fast path: for a type whose attribute access is the generic one, each name remembers what the
// type's method resolution order binds to it (TypeSlot), keyed by the type's version tag. The
// read then does what the generic access does with that binding (a data descriptor first, then
// the instance dict, then the class attribute), in the same order and with the same calls; the
// cache only spares the walk over the type and its bases. Any other type, or a type that cannot
// carry a version tag, takes the interpreter's own path.
#include "runtime/attribute.hpp"
#include "runtime/config.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace {

bool valid_tag(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

bool property_layout_holds();

// What `bound` is for reading the attribute from instances of `type` (detail::Binding).
unsigned char classify(PyTypeObject* type, PyObject* bound) {
    using namespace detail;
    if (type->tp_getattro != PyObject_GenericGetAttr) return unknown;
    if (!bound) return nothing;
    PyTypeObject* kind = Py_TYPE(bound);
    // A heap type's descriptor methods may change without the binding changing.
    if (PyType_HasFeature(kind, Py_TPFLAGS_HEAPTYPE)) return other;
    if (kind == &PyMemberDescr_Type) {
        auto* descr = reinterpret_cast<PyMemberDescrObject*>(bound);
        PyMemberDef* def = descr->d_member;
        bool readable = def->type == T_OBJECT_EX && !(def->flags & READ_RESTRICTED) &&
                        PyType_IsSubtype(type, descr->d_common.d_type);
        return readable ? member : other;
    }
    if (kind == &PyProperty_Type) return property_layout_holds() ? property : other;
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR) && kind->tp_descr_get &&
        !kind->tp_descr_set) {
        return function;
    }
    if (!kind->tp_descr_get && !kind->tp_descr_set) return plain;
    return other;
}

// The binding of `name` on `type`, or null when the cache cannot vouch for one.
TypeSlot* binding(const Name& name, PyTypeObject* type) {
    if (valid_tag(type)) {
        for (TypeSlot& slot : name.slots) {
            if (slot.type == type && slot.version == type->tp_version_tag) return &slot;
        }
    }
    PyObject* bound = _PyType_Lookup(type, name.str);
    // The lookup gives the type a version tag where it can have one; a type modified while it
    // looked has lost it again and is not remembered.
    if (!valid_tag(type)) return nullptr;
    TypeSlot* slots = name.slots;
    slots[1] = slots[0];
    slots[0] =
        TypeSlot{type, type->tp_version_tag, bound, classify(type, bound), nullptr, -1, nullptr, 0};
    return &slots[0];
}

// Remembers where `name` stands in `dict`, found with the dict's own iteration and kept only
// when the layout above agrees with what the iteration found.
void learn_index(PyDictObject* dict, TypeSlot& slot, const Name& name, PyObject* value) {
    auto* raw = reinterpret_cast<PyObject*>(dict);
    Py_ssize_t position = 0;
    PyObject *key, *found;
    while (PyDict_Next(raw, &position, &key, &found)) {
        if (key != name.str) continue;
        Py_ssize_t index = position - 1;
        auto* keys = reinterpret_cast<detail::DictKeys*>(dict->ma_keys);
        if (found == value && index < keys->nentries) {
            slot.keys = dict->ma_keys;
            slot.index = index;
            if (detail::entry_value(dict, slot, name) != value) slot.keys = nullptr;
        }
        return;
    }
}

bool is_data_descriptor(PyObject* bound) {
    return Py_TYPE(bound)->tp_descr_get && Py_TYPE(bound)->tp_descr_set;
}

PyObject** dict_pointer(PyObject* obj) {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset > 0) return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    return _PyObject_GetDictPtr(obj);
}

// `obj.__dict__[name]`, or null (with or without an error set). What it learns goes into
// `slot`, which code run by a key comparison may have handed to another type meanwhile; that
// can only cost a later read its shortcut, since each shortcut is checked against the very dict
// it is used on.
PyObject* instance_value(PyObject* obj, const Name& name, TypeSlot& slot) {
    PyObject** dictptr = dict_pointer(obj);
    if (!dictptr || !*dictptr) return nullptr;
    PyObject* dict = *dictptr;
    bool exact = PyDict_CheckExact(dict);
    if (exact) {
        if (PyObject* value =
                detail::entry_value(reinterpret_cast<PyDictObject*>(dict), slot, name)) {
            Py_INCREF(value);
            return value;
        }
        if (dict == slot.absent_dict && dict_version(dict) == slot.absent_version) return nullptr;
    }
    // Comparing keys may run Python code that replaces the instance dict.
    Py_INCREF(dict);
    PyObject* value = _PyDict_GetItem_KnownHash(dict, name.str, name.hash);
    Py_XINCREF(value);
    if (exact) {
        if (value) {
            learn_index(reinterpret_cast<PyDictObject*>(dict), slot, name, value);
        } else if (!PyErr_Occurred()) {
            slot.absent_dict = dict;
            slot.absent_version = dict_version(dict);
        }
    }
    Py_DECREF(dict);
    return value;
}

// The interpreter's property object, as this interpreter (3.9) lays it out; checked once
// against a property made for the purpose before it is relied on.
struct PropertyLayout {
    PyObject_HEAD PyObject* get;
    PyObject* set;
    PyObject* del;
    PyObject* doc;
    int getter_doc;
};

bool property_layout_holds() {
    static const bool holds = [] {
        PyObject* probe = PyUnicode_FromString("probe");
        if (!probe) return false;
        PyObject* prop = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), probe);
        bool same = prop && reinterpret_cast<PropertyLayout*>(prop)->get == probe;
        Py_XDECREF(prop);
        Py_DECREF(probe);
        if (PyErr_Occurred()) PyErr_Clear();
        return same;
    }();
    return holds;
}

// A property read as the property reads it: its getter called with `obj`, straight into the C++
// body when the getter is one of our native functions.
PyObject* property_value(PyObject* obj, PyObject* bound) {
    PyObject* getter = reinterpret_cast<PropertyLayout*>(bound)->get;
    if (!getter) {
        PyErr_SetString(PyExc_AttributeError, "unreadable attribute");
        return nullptr;
    }
    // Code the getter runs may rebind the property's getter: hold on to the one called.
    Py_INCREF(getter);
    PyObject* result = nullptr;
    if (!call_native(getter, &obj, 1, &result)) result = PyObject_CallOneArg(getter, obj);
    Py_DECREF(getter);
    return result;
}

// The generic attribute read (or, with `for_call`, the method read) with the type's binding
// known, in the generic read's order: a data descriptor, the instance dict, then the class
// attribute. Returns the new reference; `*unbound` says it is a function to call with obj first.
PyObject* read(PyObject* obj, const Name& name, TypeSlot& slot, bool for_call, bool* unbound) {
    using namespace detail;
    PyTypeObject* type = Py_TYPE(obj);
    // Taken before any code can run: a key comparison in the instance dict may run code that
    // hands the slot to another type.
    PyObject* bound = slot.bound;
    unsigned char kind = slot.kind;
    switch (kind) {
        case member:
            return member_value(obj, bound);
        case property:
            return property_value(obj, bound);
        case nothing: {
            PyObject* value = instance_value(obj, name, slot);
            if (value || PyErr_Occurred()) return value;
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'",
                         type->tp_name, name.str);
            return nullptr;
        }
        case function:
        case plain: {
            Py_INCREF(bound);
            PyObject* value = instance_value(obj, name, slot);
            if (value || PyErr_Occurred()) {
                Py_DECREF(bound);
                return value;
            }
            if (kind == plain) return bound;
            if (for_call) {
                *unbound = true;
                return bound;
            }
            value = Py_TYPE(bound)->tp_descr_get(bound, obj, reinterpret_cast<PyObject*>(type));
            Py_DECREF(bound);
            return value;
        }
        default:
            break;
    }
    descrgetfunc get = nullptr;
    bool method = false;
    if (bound) {
        // The binding may be dropped by code that the descriptor or a key comparison runs.
        Py_INCREF(bound);
        if (for_call && PyType_HasFeature(Py_TYPE(bound), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            method = true;
        } else {
            get = Py_TYPE(bound)->tp_descr_get;
            if (get && is_data_descriptor(bound)) {
                PyObject* value = get(bound, obj, reinterpret_cast<PyObject*>(type));
                Py_DECREF(bound);
                return value;
            }
        }
    }
    PyObject* value = instance_value(obj, name, slot);
    if (value || PyErr_Occurred()) {
        Py_XDECREF(bound);
        return value;
    }
    if (method) {
        *unbound = true;
        return bound;
    }
    if (get) {
        value = get(bound, obj, reinterpret_cast<PyObject*>(type));
        Py_DECREF(bound);
        return value;
    }
    if (bound) return bound;
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", type->tp_name,
                 name.str);
    return nullptr;
}

bool generic_getattr(PyTypeObject* type) {
    return type->tp_getattro == PyObject_GenericGetAttr;
}

}  // namespace

py::object detail::getattr_slow(py::handle obj, const Name& name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (kFastPaths && generic_getattr(type)) {
        if (TypeSlot* slot = binding(name, type)) {
            bool unbound = false;
            return steal(read(obj.ptr(), name, *slot, false, &unbound));
        }
    }
    return steal(PyObject_GetAttr(obj.ptr(), name.str));
}

void setattr(py::handle obj, const Name& name, py::handle value) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (kFastPaths && type->tp_setattro == PyObject_GenericSetAttr) {
        TypeSlot* slot = binding(name, type);
        PyObject** dictptr = _PyObject_GetDictPtr(obj.ptr());
        if (slot && (!slot->bound || !Py_TYPE(slot->bound)->tp_descr_set) && dictptr && *dictptr) {
            auto* dict = reinterpret_cast<PyDictObject*>(*dictptr);
            // The generic store puts the value into the instance dict, and for a dict that
            // shares its keys with the type's other instances also keeps the type's shared
            // keys up to date when it adds a name. So: a dict with keys of its own is stored
            // into directly; a shared-key dict (whose keys are all exact strs, so looking in it
            // runs no Python code) only where it already holds the name.
            bool shared = dict->ma_values != nullptr;
            if (!shared || _PyDict_GetItem_KnownHash(*dictptr, name.str, name.hash)) {
                Py_INCREF(dict);
                int status = _PyDict_SetItem_KnownHash(*dictptr, name.str, value.ptr(), name.hash);
                Py_DECREF(dict);
                check(status);
                return;
            }
        }
    }
    check(PyObject_SetAttr(obj.ptr(), name.str, value.ptr()));
}

py::object detail::read_property(py::handle obj, const TypeSlot& slot) {
    // The property is not touched once its getter is taken (and held) for the call.
    return steal(property_value(obj.ptr(), slot.bound));
}

void Method::look_up(py::handle obj, const Name& name) {
    PyObject* found = nullptr;
    bool unbound = false;
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (kFastPaths && generic_getattr(type)) {
        if (TypeSlot* slot = binding(name, type)) {
            found = read(obj.ptr(), name, *slot, true, &unbound);
            callable_ = steal(found);
            if (unbound) self_ = borrow(obj.ptr());
            return;
        }
    }
    unbound = _PyObject_GetMethod(obj.ptr(), name.str, &found) != 0;
    callable_ = steal(found);
    if (unbound) self_ = borrow(obj.ptr());
}

}  // namespace qrt
