// What the TensorFlow 2 and Keras adapters share: the mapping of errors raised while a model loads.
#pragma once
#include "tarvex/frameworks/adapter_support.hpp"

namespace tarvex::frameworks {

// Raises, from the caught error, what a failed load becomes (see raise_load_error): TensorFlow's
// operation, graph, unknown, internal and unavailable errors and RuntimeError are run-time-like,
// TensorFlow's invalid-argument error and ValueError value-like. The TensorFlow error classes are
// read from the module's `tf`. Call it from a catch handler.
[[noreturn]] inline void raise_tf_load_error(py::error_already_set &e, const tvx::Module &here,
                                             const char *runtime_prefix, const char *value_prefix) {
    if (!tvx::is_exception(e)) throw e;
    py::object errors = here("tf").attr("errors");
    py::object op = errors.attr("OpError"), graph = errors.attr("OperatorNotAllowedInGraphError"),
               unknown = errors.attr("UnknownError"), internal = errors.attr("InternalError"),
               unavailable = errors.attr("UnavailableError"), invalid = errors.attr("InvalidArgumentError");
    raise_load_error(e, here, {op, graph, unknown, internal, unavailable, PyExc_RuntimeError}, runtime_prefix,
                     {invalid, PyExc_ValueError}, value_prefix);
}

}  // namespace tarvex::frameworks
