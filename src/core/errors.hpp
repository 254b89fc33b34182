// How native code raises, chains and survives Python errors: the only place that touches the
// interpreter's error indicator by hand.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace tvx {

// raise exc_type(msg)
[[noreturn]] void raise(py::handle exc_type, const std::string &msg);
// raise exc_type   (no message, as `raise ValueError` gives)
[[noreturn]] void raise(py::handle exc_type);
// raise exc_type(msg) from cause
[[noreturn]] void raise_from(py::handle exc_type, const std::string &msg, py::error_already_set &cause);
// raise exc, with `cause` (may be null) as both __cause__ and __context__
[[noreturn]] void raise_instance(py::handle exc, py::handle cause = py::handle());
// raise exc from cause
[[noreturn]] void raise_instance_from(py::handle exc, py::error_already_set &cause);
// raise exc_type(msg) inside `except` handling `handled`: the new error's __context__ is `handled`,
// it has no cause (as a bare `raise` in an except block gives).
[[noreturn]] void raise_during(py::handle exc_type, const std::string &msg, py::error_already_set &handled);

// True for the errors an `except Exception:` clause catches (an interrupt or an exit request is not one).
inline bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Runs a clean-up step whose failure must not hide anything: an error of the Exception family is
// dropped; an interrupt (or exit request) always goes on. The error indicator is left as it was.
template <typename Step>
void quietly(Step &&step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
}

// resource.close(), quietly.
void close_quietly(py::handle resource);

// Runs `body`, then closes `resource`; where `body` fails, the resource is closed quietly and the
// body's error goes on.
template <typename Body>
void closing(py::handle resource, Body &&body) {
    try {
        body();
    } catch (...) {
        close_quietly(resource);
        throw;
    }
    resource.attr("close")();
}

// `with manager as value: body(value)`, with the statement's semantics: __exit__ gets the error's
// type, value and traceback (None where it has none) and a true result suppresses the error.
// Returns false when an error was suppressed.
namespace with_detail {
py::object enter(py::handle manager, py::object &exit);
// Returns when __exit__ suppresses the error; otherwise raises it again.
void exit_with_error(py::handle manager, py::handle exit, py::error_already_set &e);
void exit_clean(py::handle manager, py::handle exit);
}  // namespace with_detail

template <typename Body>
bool with(py::handle manager, Body &&body) {
    py::object exit;
    py::object value = with_detail::enter(manager, exit);
    try {
        body(value);
    } catch (py::error_already_set &e) {
        with_detail::exit_with_error(manager, exit, e);
        return false;
    }
    with_detail::exit_clean(manager, exit);
    return true;
}

// One rule of an error translation: an error matching any of `matches` becomes `to(prefix + str(error))`
// raised from it; an empty prefix with `bare` set raises `to()` with no message.
struct Translation {
    std::initializer_list<py::handle> matches;
    py::handle to;
    const char *prefix;
    bool bare = false;
};

// Raises the first rule's translation of `e` that matches it; `e` itself when none does.
[[noreturn]] void translate(py::error_already_set &e, std::initializer_list<Translation> rules);

}  // namespace tvx
