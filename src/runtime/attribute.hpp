// The read of an attribute as it most often goes: the type unchanged since the name last looked
// at it, and the value either in the instance dict where it stood before or in a slot of the
// object. Everything else is the out-of-line path in attribute.cpp.
#pragma once

#include <Python.h>
#include <structmember.h>

#include "runtime/config.hpp"
#include "runtime/names.hpp"

namespace qrt::detail {

// What a type binds to a name, as far as reading the attribute goes (TypeSlot::kind). Only the
// interpreter's own descriptor types are told apart: their behaviour cannot change while the
// binding stands. Anything else is `other`, and its descriptor methods are looked up at each
// read, as the interpreter does.
enum Binding : unsigned char {
    unknown = 0,
    nothing,   // no class attribute: the instance dict, else AttributeError
    member,    // a __slots__ member of the type: read from the object
    property,  // a property: its getter called with the object
    function,  // a function (or method descriptor): the instance dict first, else bound
    plain,     // a class attribute that is no descriptor: the instance dict first, else it
    other,
};

// The interpreter's dict keys object and entry, as this interpreter (3.9) lays them out. The
// layout is private to the interpreter, so it only ever confirms a lookup that the public
// interface made (attribute.cpp, learn_index), and at each use the entry must still hold the
// name: a dict whose entries do not look as expected is simply never read this way.
struct DictKeys {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    void* lookup;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[1];
};
struct DictEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};

inline DictEntry* entries_of(DictKeys* keys) {
    Py_ssize_t size = keys->size;
    Py_ssize_t width = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffL ? 4 : 8;
    return reinterpret_cast<DictEntry*>(keys->indices + size * width);
}

// The value of the dict's entry at the slot's index when that entry holds `name`, else null.
// Reads only: no key is compared, no code runs.
inline PyObject* entry_value(PyDictObject* dict, const TypeSlot& slot, const Name& name) {
    if (dict->ma_keys != slot.keys) return nullptr;
    auto* keys = static_cast<DictKeys*>(slot.keys);
    // The keys object at this address may be a newer one than the one the slot learned from.
    if (slot.index >= keys->nentries) return nullptr;
    DictEntry& entry = entries_of(keys)[slot.index];
    if (entry.key != name.str) return nullptr;
    return dict->ma_values ? dict->ma_values[slot.index] : entry.value;
}

// A `__slots__` member read as its descriptor reads it (the slot checked as a `member` binding
// of the object's type): a new reference, or null with AttributeError(name) for an empty slot.
inline PyObject* member_value(PyObject* obj, PyObject* bound) {
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(bound)->d_member;
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + member->offset);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, member->name);
        return nullptr;
    }
    Py_INCREF(value);
    return value;
}

// The name's slot for `obj`'s type, where one still vouches for the type, else null.
inline const TypeSlot* slot_for(PyTypeObject* type, const Name& name) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
    for (const TypeSlot& slot : name.slots) {
        if (slot.type == type && slot.version == type->tp_version_tag) return &slot;
    }
    return nullptr;
}

// The common read of `obj.name` with `slot` the name's slot for the object's type, as a new
// reference, or null (no error set) to take the full path: the value is a slot member of the
// object or stands in the instance dict where it stood before (the type binding nothing to the
// name that would come first).
inline PyObject* attribute_hit(PyObject* obj, const Name& name, const TypeSlot& slot) {
    PyTypeObject* type = Py_TYPE(obj);
    if (slot.kind == member) {
        PyObject* value = member_value(obj, slot.bound);
        if (!value) PyErr_Clear();  // the full path raises it again
        return value;
    }
    if (slot.kind != nothing && slot.kind != plain) return nullptr;
    Py_ssize_t offset = type->tp_dictoffset;
    if (offset <= 0) return nullptr;
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    if (!dict || !PyDict_CheckExact(dict)) return nullptr;
    PyObject* value = entry_value(reinterpret_cast<PyDictObject*>(dict), slot, name);
    Py_XINCREF(value);
    return value;
}

// The read of a method about to be called, as it most often goes: a slot of the name vouches
// for the type, the type binds a function to the name, and the object has no instance dict or
// one known not to hold the name. Answers the function, with the object to pass first, or null
// to take the full path.
inline PyObject* method_hit(PyObject* obj, const Name& name) {
    PyTypeObject* type = Py_TYPE(obj);
    const TypeSlot* found = slot_for(type, name);
    if (!found || found->kind != function) return nullptr;
    const TypeSlot& slot = *found;
    Py_ssize_t offset = type->tp_dictoffset;
    if (offset < 0) return nullptr;
    if (offset > 0) {
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
        if (dict && (dict != slot.absent_dict || dict_version(dict) != slot.absent_version)) {
            return nullptr;
        }
    }
    Py_INCREF(slot.bound);
    return slot.bound;
}

}  // namespace qrt::detail
