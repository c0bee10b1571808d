// How much faster native rendering is than the interpreter's generic str(), on texts of the
// kind the policies build. Not a test: it prints timings.
#include <Python.h>

#include <chrono>
#include <cstdio>

#include "runtime/render.hpp"

namespace {

// Runs f in 5 rounds of 200000 calls and returns the lowest average of a round, since interference
// from the rest of the system can only add time. f must return a new reference; releasing it is
// part of the measured time.
template <typename F>
double ns_per_call(F&& f) {
    constexpr int kRounds = 5;
    constexpr int kCalls = 200000;
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            PyObject* s = f();
            // A timing of failed calls would mean nothing, so a null ends the program. That covers
            // a value which render_str leaves to the interpreter, too.
            if (s == nullptr) {
                PyErr_Print();
                std::fprintf(stderr, "rendering failed\n");
                std::exit(1);
            }
            Py_DECREF(s);
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        if (took.count() / kCalls < best) best = took.count() / kCalls;
    }
    return best;
}

// Times both ways on the same object, which stays borrowed. The last column is generic over
// native: 300 ns against 100 ns prints x3.0.
void compare(const char* what, PyObject* x) {
    const double generic = ns_per_call([x] { return PyObject_Str(x); });
    const double native = ns_per_call([x] { return qrt::render_str(x); });
    std::printf("%-40s generic %8.1f ns  native %8.1f ns  x%.1f\n", what, generic, native,
                generic / native);
}

}  // namespace

int main() {
    Py_InitializeEx(0);
    PyObject* weights = Py_BuildValue("{sdsd}", "mem", 0.123456789, "cpu", 0.5);
    PyObject* shares = PyDict_New();
    for (int i = 0; i < 8; ++i) {
        PyObject* k = PyLong_FromLong(i);
        PyObject* v = PyFloat_FromDouble((i + 1) / 7.0);
        PyDict_SetItem(shares, k, v);
        // PyDict_SetItem took its own references, so the ones made here have to be dropped.
        Py_DECREF(k);
        Py_DECREF(v);
    }
    PyObject* nested = PyDict_New();
    for (int i = 0; i < 4; ++i) {
        PyObject* k = PyLong_FromLong(i);
        // One dict under four keys is sharing, not recursion: it is left before it is entered
        // again, so it is written out in full four times.
        PyDict_SetItem(nested, k, weights);
        Py_DECREF(k);
    }
    PyObject* names = Py_BuildValue("[sssss]", "ve-01", "ve-02", "ve-03", "ve-04", "ve-05");
    PyObject* weight = PyFloat_FromDouble(0.123456789);

    compare("{'mem': 0.123456789, 'cpu': 0.5}", weights);
    compare("8 int keys to floats", shares);
    compare("4 int keys to the weights above", nested);
    compare("list of 5 VE names", names);
    compare("0.123456789", weight);

    // "NUMA node[" + str(n) + "] weights: " + str(load_weight)
    PyObject* head = PyUnicode_FromString("NUMA node[");
    PyObject* middle = PyUnicode_FromString("] weights: ");
    PyObject* node = PyLong_FromLong(3);
    // The generic way builds two intermediate strs, a and b, and copies the head three times;
    // concat_str measures the pieces first and copies each of them once.
    const double generic = ns_per_call([&] {
        PyObject* n = PyObject_Str(node);
        PyObject* w = PyObject_Str(weights);
        PyObject* a = PyUnicode_Concat(head, n);
        PyObject* b = PyUnicode_Concat(a, middle);
        PyObject* c = PyUnicode_Concat(b, w);
        Py_DECREF(n), Py_DECREF(w), Py_DECREF(a), Py_DECREF(b);
        return c;
    });
    const double native = ns_per_call([&] {
        PyObject* n = qrt::render_str(node);
        PyObject* w = qrt::render_str(weights);
        PyObject* c = qrt::concat_str({head, n, middle, w});
        Py_DECREF(n), Py_DECREF(w);
        return c;
    });
    std::printf("%-40s generic %8.1f ns  native %8.1f ns  x%.1f\n", "the NUMA weights text",
                generic, native, generic / native);
    return Py_FinalizeEx() < 0 ? 1 : 0;
}
