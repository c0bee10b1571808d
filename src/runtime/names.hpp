// Interned Python names, made once per spelling, so hot paths build no strings. Each spelling
// also carries what attribute reads of that name have learned about the types read through.
#pragma once

#include <Python.h>

#include <cstdint>

#include <pybind11/pytypes.h>

namespace qrt {

namespace py = pybind11;

// What one attribute read site knows about one type: the type's version tag when it looked,
// and what the type's method resolution order binds to the name then. Borrowed pointers: the
// version tag changes whenever the type or a base is modified, so a matching tag proves the
// binding still stands; a freed type cannot match either, as tags are handed out from one
// counter (which would take 2**32 type changes to wrap around).
struct TypeSlot {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* bound = nullptr;  // the type's attribute, or null when it has none
    unsigned char kind = 0;     // what `bound` is, for reading it (attribute.hpp)
    // Where the name last stood in an instance dict of the type: the dict's keys object and
    // the entry's index there (checked against the entry's key at each use).
    void* keys = nullptr;
    Py_ssize_t index = -1;
    // The last instance dict found without the name, with its version tag then: the same dict
    // with the same tag (tags are never reused) still does not hold it.
    PyObject* absent_dict = nullptr;
    uint64_t absent_version = 0;
};

// What a global lookup of one name learned in one module: the value it found and the version
// tags of the dicts it looked in. A dict's version tag changes with every change to the dict,
// so matching tags prove the lookup would find the same value (which the dict still holds).
struct GlobalSlot {
    PyObject* globals = nullptr;
    uint64_t globals_version = 0;
    PyObject* builtins = nullptr;  // null when the value was found in the globals
    uint64_t builtins_version = 0;
    PyObject* value = nullptr;
};

// A dict's version tag: a new one at every change of the dict, never the same for two dicts.
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

struct Name {
    explicit Name(const char* text);
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* ptr() const { return str; }
    operator py::handle() const { return str; }

    PyObject* str;  // interned; lives as long as the process
    Py_hash_t hash;
    mutable TypeSlot slots[2];
    mutable GlobalSlot global;
};

// Returns an interned str that lives as long as the process.
PyObject* intern(const char* text);

}  // namespace qrt

// "memtotal"_n is the interned name "memtotal".
template <typename C, C... cs>
inline const qrt::Name& operator""_n() {
    static const char text[] = {cs..., '\0'};
    static const qrt::Name name(text);
    return name;
}
