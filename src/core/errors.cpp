/*
 * Moves errors between the interpreter's error indicator and C++ exceptions. The raising functions
 * set the indicator and throw py::error_already_set; the chaining ones first turn a caught error
 * into a plain exception object with exception_of and hang it on the new error as cause or
 * context. exception_of uses up the caught error, so its text and type must be read before that
 * call. The with_detail functions apply the same steps around __enter__ and __exit__.
 */
#include "errors.hpp"

#include "pyhelpers.hpp"

namespace tvx {
namespace {

// The error held by `e`, normalised, with its traceback attached; a new reference.
py::object exception_of(py::error_already_set &e) {
    // restore puts the error into the indicator and the fetch empties it again, so Python code can
    // run afterwards. PyException_SetTraceback takes its own reference, hence the release of the
    // fetched one.
    e.restore();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_XDECREF(type);
    return py::reinterpret_steal<py::object>(value);
}

[[noreturn]] void throw_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise(py::handle exc_type, const std::string &msg) {
    PyErr_SetObject(exc_type.ptr(), py::str(msg).ptr());
    throw py::error_already_set();
}

void raise(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

void raise_from(py::handle exc_type, const std::string &msg, py::error_already_set &cause) {
    raise_instance(exc_type(msg), exception_of(cause));
}

void raise_instance(py::handle exc, py::handle cause) {
    if (cause) {
        // Both setters steal a reference, so each gets a new one.
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    throw_instance(exc);
}

void raise_instance_from(py::handle exc, py::error_already_set &cause) { raise_instance(exc, exception_of(cause)); }

void raise_during(py::handle exc_type, const std::string &msg, py::error_already_set &handled) {
    py::object exc = exc_type(msg);
    PyException_SetContext(exc.ptr(), exception_of(handled).release().ptr());
    throw_instance(exc);
}

void close_quietly(py::handle resource) {
    quietly([&] { resource.attr("close")(); });
}

namespace with_detail {

py::object enter(py::handle manager, py::object &exit) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
    // Both methods are looked up on the type before __enter__ runs, so a manager without __exit__
    // fails before it is entered.
    py::object enter = type.attr("__enter__");
    exit = type.attr("__exit__");
    return enter(manager);
}

void exit_with_error(py::handle manager, py::handle exit, py::error_already_set &e) {
    py::object value = exception_of(e);
    py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    if (!traceback) traceback = py::none();
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    py::object suppress = exit(manager, type, value, traceback);
    const int truth = PyObject_IsTrue(suppress.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 1) return;
    // PyErr_Restore steals all its references; the type is only borrowed from the value, so it is
    // counted up first.
    PyErr_Restore(type.inc_ref().ptr(), value.release().ptr(), traceback.is_none() ? nullptr : traceback.release().ptr());
    throw py::error_already_set();
}

void exit_clean(py::handle manager, py::handle exit) { exit(manager, py::none(), py::none(), py::none()); }

}  // namespace with_detail

void translate(py::error_already_set &e, std::initializer_list<Translation> rules) {
    // The first matching rule wins, so a narrower class must come before its base.
    for (const Translation &rule : rules) {
        bool hit = false;
        for (py::handle m : rule.matches) hit = hit || e.matches(m);
        if (!hit) continue;
        if (rule.bare) raise_instance_from(rule.to(), e);
        raise_from(rule.to, std::string(rule.prefix ? rule.prefix : "") + str(e.value()), e);
    }
    throw e;
}

}  // namespace tvx
