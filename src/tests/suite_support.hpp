// What the verification modules share: the assertion blocks of the unit-test framework driven from C++.
#pragma once
#include "core/pyhelpers.hpp"

#include <utility>

namespace tests {

// `with self.assertRaises(expected): body()`.
//
// When `expected` is as broad as Exception, a failed import inside the library would satisfy it and
// turn a broken installation into a pass; such an error therefore passes the block untouched (the
// block's __exit__ never sees it), and the check reports it as an error.
template <typename Body>
void assert_raises(py::handle test_case, py::handle expected, Body &&body) {
    struct Passing {
        py::error_already_set error;
    };
    const int covers_import_errors = PyObject_IsSubclass(PyExc_ImportError, expected.ptr());
    if (covers_import_errors < 0) throw py::error_already_set();
    const bool broad = covers_import_errors == 1;
    try {
        tvx::with(test_case.attr("assertRaises")(expected), [&](py::object) {
            try {
                body();
            } catch (py::error_already_set &e) {
                if (broad && e.matches(PyExc_ImportError)) throw Passing{std::move(e)};
                throw;
            }
        });
    } catch (Passing &passing) {
        throw std::move(passing.error);
    }
}

}  // namespace tests
