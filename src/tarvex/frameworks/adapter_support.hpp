// What the framework adapters share around the abstract base: handing the common settings to
// BaseInferencer.__init__, and the arguments of their fast predict.
#pragma once
#include "core/fastcall.hpp"

#include <utility>
#include <vector>

namespace tarvex {

constexpr const char *kMixedInputsText =
    "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs.";

// BaseInferencer.__init__(self, checkpoint_file=..., inference_hardware=..., input_dims=...,
// static_batch_size=..., logging_verbosity=...), the base class read from `module` when called.
inline void call_base_init(py::handle module, py::handle self, py::handle checkpoint_file,
                                 py::handle inference_hardware, py::handle input_dims, py::handle static_batch_size,
                                 py::handle logging_verbosity) {
    module.attr("BaseInferencer").attr("__init__")(
        self, py::arg("checkpoint_file") = checkpoint_file, py::arg("inference_hardware") = inference_hardware,
        py::arg("input_dims") = input_dims, py::arg("static_batch_size") = static_batch_size,
        py::arg("logging_verbosity") = logging_verbosity);
}

// Defines __init__(self, checkpoint_file, inference_hardware=None, input_dims=None,
// static_batch_size=None, logging_verbosity=None): the adapter's own `fields` start as None, then
// the base takes the settings (see call_base_init).
inline void def_adapter_init(tvx::ClassBuilder &b, const py::module_ &module, std::vector<const char *> fields) {
    py::object None = py::none();
    b.def("__init__", [module, fields](py::object self, py::object checkpoint_file, py::object inference_hardware,
                                       py::object input_dims, py::object static_batch_size,
                                       py::object logging_verbosity) {
        for (const char *name : fields) self.attr(name) = py::none();
        call_base_init(module, self, checkpoint_file, inference_hardware, input_dims, static_batch_size,
                             logging_verbosity);
    }, py::arg("checkpoint_file"), py::arg("inference_hardware") = None, py::arg("input_dims") = None,
       py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
}

// The arguments of a fast `predict(self, x=None, **kwargs)`: the instance, `x` (null when not given
// or None) and the inputs given by name, borrowed. Giving both `x` and named inputs is a ValueError.
struct PredictArguments {
    PyObject *self = nullptr;
    PyObject *x = nullptr;
    std::vector<std::pair<PyObject *, PyObject *>> named;

    PredictArguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        tvx::bind_arguments("predict", args, nargs, kwnames, {"x"}, &x, &named);
        self = args[0];
        if (x == Py_None) x = nullptr;
        if (x && !named.empty()) tvx::raise(PyExc_ValueError, kMixedInputsText);
    }
};

}  // namespace tarvex
