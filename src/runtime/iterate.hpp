// for statements: `for x in xs`, `for k, v in d.items()`, `for v in d.values()`. Each step holds
// its own reference to the item, and the container is walked as its own iterator walks it, so
// code that the loop body runs may grow, shrink or replace the container: the loop then sees
// what the interpreter's loop would see, or raises what it would raise.
#pragma once

#include <utility>

#include <pybind11/pytypes.h>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"
#include "runtime/ops.hpp"

namespace qrt {

namespace py = pybind11;

struct End {};

namespace detail {
// What a dict's own iterator raises when the dict changed while it was walked.
[[noreturn]] void dict_changed_size();
[[noreturn]] void dict_keys_changed();
}  // namespace detail

// How a loop walks its container. Exact lists and tuples, and exact dicts and their views, are
// walked the way their own iterators walk them (a list by index with its length read at each
// step; a dict by position, failing as its iterator fails when the dict changes size or keys);
// anything else through the iterator that iter() gives.
enum class Walk { iterator, sequence, dict_keys, dict_values, dict_items };

// `for x in iterable:`
class Iterate {
  public:
    explicit Iterate(py::handle iterable);

    class iterator {
      public:
        explicit iterator(Iterate* loop) : loop_(loop) {}
        py::handle operator*() const { return loop_->item_; }
        iterator& operator++() {
            loop_->advance();
            return *this;
        }
        bool operator!=(End) const { return static_cast<bool>(loop_->item_); }

      private:
        Iterate* loop_;
    };

    iterator begin() {
        advance();
        return iterator(this);
    }
    End end() const { return {}; }

  private:
    friend Iterate values(py::handle mapping);
    friend Iterate keys(py::handle mapping);
    Iterate(py::handle dict, Walk walk);
    void advance() {
        if (walk_ == Walk::sequence && PyList_CheckExact(container_.ptr())) {
            // A list's length is read afresh at each step, since the loop body may change it.
            PyObject* list = container_.ptr();
            if (position_ < PyList_GET_SIZE(list)) {
                item_ = borrow(PyList_GET_ITEM(list, position_++));
            } else {
                item_ = py::object();
            }
            return;
        }
        if (walk_ == Walk::dict_values || walk_ == Walk::dict_keys) {
            // The checks of the dict's own iterator, in its order.
            PyObject* dict = container_.ptr();
            PyObject *key, *value;
            if (PyDict_GET_SIZE(dict) != used_) detail::dict_changed_size();
            if (!PyDict_Next(dict, &position_, &key, &value)) {
                item_ = py::object();
                return;
            }
            if (remaining_ == 0) detail::dict_keys_changed();
            --remaining_;
            item_ = borrow(walk_ == Walk::dict_keys ? key : value);
            return;
        }
        advance_other();
    }
    void advance_other();

    Walk walk_;
    py::object container_;  // the list, tuple or dict walked natively, or the iterator
    py::object item_;
    Py_ssize_t position_ = 0;
    Py_ssize_t used_ = 0;       // the dict's size when the walk began
    Py_ssize_t remaining_ = 0;  // items the dict's iterator still expects
};

inline Iterate iterate(py::handle iterable) {
    return Iterate(iterable);
}

// `for key, value in mapping.items():`
class Items {
  public:
    explicit Items(py::handle mapping);

    class iterator {
      public:
        explicit iterator(Items* loop) : loop_(loop) {}
        std::pair<py::handle, py::handle> operator*() const { return {loop_->key_, loop_->value_}; }
        iterator& operator++() {
            loop_->advance();
            return *this;
        }
        bool operator!=(End) const { return static_cast<bool>(loop_->key_); }

      private:
        Items* loop_;
    };

    iterator begin() {
        advance();
        return iterator(this);
    }
    End end() const { return {}; }

  private:
    void advance();

    bool native_;
    py::object container_;  // the dict walked natively, or the iterator of its items view
    py::object key_;
    py::object value_;
    Py_ssize_t position_ = 0;
    Py_ssize_t used_ = 0;
    Py_ssize_t remaining_ = 0;
};

inline Items items(py::handle mapping) {
    return Items(mapping);
}

// `for value in mapping.values():` and `for key in mapping.keys():`
Iterate values(py::handle mapping);
Iterate keys(py::handle mapping);

}  // namespace qrt
