/*
 * Steps loops over tuples, exact dicts and whatever else iter() accepts. A constructor picks the
 * way of walking and holds the container or its iterator; each advance then stores references to
 * the current item, and an empty one ends the loop. With the fast paths on, exact dicts are walked
 * in place, checking at each step their size and the number of items still due; with them off, the
 * walk goes through Python iterators.
 */
#include "runtime/iterate.hpp"

#include "runtime/config.hpp"

namespace qrt {

namespace {

// One step of a dict's own iterator: the same checks, in the same order, on the same walk over
// the dict's entries. Answers false when the walk is over.
bool dict_step(PyObject* dict, Py_ssize_t used, Py_ssize_t& position, Py_ssize_t& remaining,
               PyObject** key, PyObject** value) {
    if (PyDict_GET_SIZE(dict) != used) detail::dict_changed_size();
    if (!PyDict_Next(dict, &position, key, value)) return false;
    // Catches a change that keeps the size. In a dict of two, `remaining` is 0 once both were
    // seen; if the body then deletes one key and adds another, the size is still 2, but
    // PyDict_Next can find the new entry, and this raises.
    if (remaining == 0) detail::dict_keys_changed();
    --remaining;
    return true;
}

}  // namespace

void detail::dict_changed_size() {
    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
}

void detail::dict_keys_changed() {
    raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
}

Iterate::Iterate(py::handle iterable) : walk_(Walk::iterator) {
    PyObject* raw = iterable.ptr();
    // Only exact types qualify, since a subclass may define its own `__iter__`.
    if (kFastPaths && (PyList_CheckExact(raw) || PyTuple_CheckExact(raw))) {
        walk_ = Walk::sequence;
        container_ = borrow(raw);
    } else if (kFastPaths && PyDict_CheckExact(raw)) {
        walk_ = Walk::dict_keys;
        container_ = borrow(raw);
        used_ = remaining_ = PyDict_GET_SIZE(raw);
    } else {
        container_ = steal(PyObject_GetIter(raw));
    }
}

// The caller must have checked that `dict` is an exact dict, as values() and keys() do.
Iterate::Iterate(py::handle dict, Walk walk) : walk_(walk), container_(borrow(dict.ptr())) {
    used_ = remaining_ = PyDict_GET_SIZE(dict.ptr());
}

void Iterate::advance_other() {
    PyObject* raw = container_.ptr();
    switch (walk_) {
        case Walk::sequence: {
            // Lists are stepped inline (iterate.hpp); what comes here is a tuple.
            if (position_ >= PyTuple_GET_SIZE(raw)) {
                item_ = py::object();
                return;
            }
            item_ = borrow(PyTuple_GET_ITEM(raw, position_++));
            return;
        }
        case Walk::dict_keys:
        case Walk::dict_values: {
            PyObject *key, *value;
            if (!dict_step(raw, used_, position_, remaining_, &key, &value)) {
                item_ = py::object();
                return;
            }
            item_ = borrow(walk_ == Walk::dict_keys ? key : value);
            return;
        }
        default: {
            // PyIter_Next gives null both at the end and on failure; only the error state tells
            // them apart.
            PyObject* next = PyIter_Next(raw);
            if (!next && PyErr_Occurred()) fail();
            item_ = py::reinterpret_steal<py::object>(next);
            return;
        }
    }
}

Items::Items(py::handle mapping) : native_(kFastPaths && PyDict_CheckExact(mapping.ptr())) {
    if (native_) {
        container_ = borrow(mapping.ptr());
        used_ = remaining_ = PyDict_GET_SIZE(mapping.ptr());
        return;
    }
    // The mapping's own items() is called, so an override in a dict subclass counts.
    py::object view = method(mapping, "items"_n)();
    container_ = steal(PyObject_GetIter(view.ptr()));
}

void Items::advance() {
    if (native_) {
        PyObject *key, *value;
        if (!dict_step(container_.ptr(), used_, position_, remaining_, &key, &value)) {
            // The loop's end test looks at key_ alone; emptying value_ too lets go of the last
            // value.
            key_ = py::object();
            value_ = py::object();
            return;
        }
        key_ = borrow(key);
        value_ = borrow(value);
        return;
    }
    PyObject* next = PyIter_Next(container_.ptr());
    if (!next) {
        if (PyErr_Occurred()) fail();
        key_ = py::object();
        value_ = py::object();
        return;
    }
    py::object item = steal(next);
    auto [key, value] = unpack_pair(item);
    key_ = std::move(key);
    value_ = std::move(value);
}

// An exact dict is walked without building a view; other mappings have their own values() called.
Iterate values(py::handle mapping) {
    if (kFastPaths && PyDict_CheckExact(mapping.ptr())) return Iterate(mapping, Walk::dict_values);
    return Iterate(method(mapping, "values"_n)());
}

Iterate keys(py::handle mapping) {
    if (kFastPaths && PyDict_CheckExact(mapping.ptr())) return Iterate(mapping, Walk::dict_keys);
    return Iterate(method(mapping, "keys"_n)());
}

}  // namespace qrt
