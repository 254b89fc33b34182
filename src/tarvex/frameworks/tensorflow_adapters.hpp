// What the TensorFlow 2, Keras and TensorFlow Lite adapters share: fast methods bound to their
// defining module, and the mapping of errors raised while a model loads.
#pragma once
#include "tarvex/frameworks/adapter_support.hpp"

#include <string>

namespace tarvex {

// A method object whose C body receives `module` as its first argument (the slot that a plain fast
// method leaves unused), so that the body reads the names of the module that defined its class.
inline py::object module_fast_method(const char *name, tvx::FastMethod fn, py::handle module, const char *doc) {
    auto *def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, doc};  // must outlive the function
    py::object function = tvx::checked(PyCFunction_NewEx(def, module.ptr(), nullptr));
    return tvx::checked(PyInstanceMethod_New(function.ptr()));
}

// Raises, from the caught error, what a failed load becomes: run-time-like errors (TensorFlow's
// operation, graph, unknown, internal and unavailable errors, RuntimeError) a
// ModelFrameworkRuntimeError, value-like ones (TensorFlow's invalid-argument error, ValueError) a
// ModelValueError, each with its prefix and the caught text; any other Exception a bare
// FailedToLoadCheckpointError. Anything else (an interrupt) goes on unchanged. The TensorFlow error
// classes are read from the module's `tf` when their rule is tried. Call it from a catch handler.
[[noreturn]] inline void raise_tf_load_error(py::error_already_set &e, py::handle module,
                                             const std::string &runtime_prefix, const std::string &value_prefix) {
    {
        py::object errors = module.attr("tf").attr("errors");
        py::tuple runtime_like =
            py::make_tuple(errors.attr("OpError"), errors.attr("OperatorNotAllowedInGraphError"),
                           errors.attr("UnknownError"), errors.attr("InternalError"), errors.attr("UnavailableError"),
                           py::handle(PyExc_RuntimeError));
        if (e.matches(runtime_like))
            tvx::raise_from(module.attr("ModelFrameworkRuntimeError"), runtime_prefix + tvx::str(e.value()), e);
    }
    {
        py::object errors = module.attr("tf").attr("errors");
        py::tuple value_like = py::make_tuple(errors.attr("InvalidArgumentError"), py::handle(PyExc_ValueError));
        if (e.matches(value_like))
            tvx::raise_from(module.attr("ModelValueError"), value_prefix + tvx::str(e.value()), e);
    }
    if (e.matches(PyExc_Exception)) tvx::raise_instance_from(module.attr("FailedToLoadCheckpointError")(), e);
    throw;
}

// The named inputs of a fast call as a keyword-name tuple and the matching values.
struct TfNamedInputs {
    py::tuple names;
    std::vector<PyObject *> values;

    explicit TfNamedInputs(const std::vector<std::pair<PyObject *, PyObject *>> &named) : names(named.size()) {
        for (size_t i = 0; i < named.size(); ++i) {
            names[i] = py::reinterpret_borrow<py::object>(named[i].first);
            values.push_back(named[i].second);
        }
    }
};

}  // namespace tarvex
