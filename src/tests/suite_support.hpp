// What the verification modules share: documentation texts with a text signature, Python's `with`
// statement, and the assertion blocks of the unit-test framework driven from C++.
#pragma once
#include "core/pyhelpers.hpp"

#include <string>
#include <utility>

namespace tests {

// "name(params)\n--\n\n<doc>": the function's __doc__ is then `doc` alone (None when empty) and
// inspect.signature() reads `params`. pybind11's own signature lines must be switched off
// (py::options) while the function is made.
inline std::string sig_doc(const char *name, const char *params, const char *doc = "") {
    return std::string(name) + "(" + params + ")\n--\n\n" + doc;
}

// Python's `with manager as value: body(value)`: __exit__ sees the body's error and may suppress it.
template <typename Body>
void with_block(py::object manager, Body &&body) {
    py::object type = py::type::of(manager);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    try {
        body(value);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        if (!tvx::truthy(exit(manager, e.type(), e.value(), trace))) throw;
        return;
    }
    exit(manager, py::none(), py::none(), py::none());
}

// `with self.assertRaises(expected): body()`.
//
// When `expected` is as broad as Exception, a failed import inside the library would satisfy it and
// turn a broken installation into a pass; such an error therefore passes the block untouched, and the
// check reports it as an error.
template <typename Body>
void assert_raises(py::handle test_case, py::handle expected, Body &&body) {
    py::object manager = test_case.attr("assertRaises")(expected);
    py::object type = py::type::of(manager);
    py::object exit = type.attr("__exit__");
    const int covers_import_errors = PyObject_IsSubclass(PyExc_ImportError, expected.ptr());
    if (covers_import_errors < 0) throw py::error_already_set();
    const bool broad = covers_import_errors == 1;
    type.attr("__enter__")(manager);
    try {
        body();
    } catch (py::error_already_set &e) {
        if (broad && e.matches(PyExc_ImportError)) throw;
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        if (!tvx::truthy(exit(manager, e.type(), e.value(), trace))) throw;
        return;
    }
    exit(manager, py::none(), py::none(), py::none());
}

}  // namespace tests
