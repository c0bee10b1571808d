// Native str()/repr() of plain data (numbers, strs, None and the builtin containers of them), for
// the debug texts the policies build, and joining of str pieces.
//
// The native result is always character for character what the interpreter gives; whenever that
// cannot be guaranteed (a subclass, any other type, deep nesting, an int too long to print, the
// interpreter close to its recursion limit), nothing is rendered and the caller uses
// PyObject_Str / PyObject_Repr, which then behaves exactly as it would have anyway.
//
// Every function here needs the GIL.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>

namespace qrt {

// Containers nested deeper than this are not rendered natively.
constexpr int kRenderMaxDepth = 16;

// Appends repr(v) for a float v: shortest round-trip digits, laid out as Python 3.9 does.
// May throw std::bad_alloc (from the string only).
void append_float_repr(std::string& out, double v);

// str(x) and repr(x) for an exact str, int, float, bool, None, or an exact dict, list or tuple
// of such values (at any depth up to kRenderMaxDepth). render_str of an exact str returns x
// itself.
//   new reference to an exact str   rendered
//   nullptr, no error set           not rendered: use PyObject_Str / PyObject_Repr instead
//   nullptr, error set              failed (out of memory)
// No Python code runs inside them.
PyObject* render_str(PyObject* x);
PyObject* render_repr(PyObject* x);

// The concatenation of str pieces (exact str or subclasses; only their characters count) as a
// new reference to an exact str; nullptr with TypeError if a piece is not a str, with
// MemoryError / OverflowError if the result cannot be made.
PyObject* concat_str(std::initializer_list<PyObject*> pieces);

}  // namespace qrt
