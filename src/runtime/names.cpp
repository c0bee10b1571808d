#include "runtime/names.hpp"

#include "runtime/errors.hpp"

namespace qrt {

PyObject* intern(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

Name::Name(const char* text) : str(intern(text)), hash(PyObject_Hash(str)) {
    if (hash == -1) fail();
}

}  // namespace qrt
