// What the PyTorch-package and TorchScript adapters share: the same constructor and framework
// property on the Torch engine; only the loader differs.
#pragma once
#include "core/pyhelpers.hpp"

namespace tarvex {

struct TorchAdapterSpec {
    const char *class_name;
    const char *framework_member;  // FrameworkType member name
    py::object (*loader)(py::object self, py::object checkpoint_file);
};

// Builds the adapter class in the module `here` holds (whose imports are bound already).
inline void define_torch_adapter(const tvx::Module &here, py::module_ &m, const TorchAdapterSpec &spec) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, spec.class_name, py::make_tuple(m.attr("TorchInferenceEngine")));
    b.def("__init__", [&here](py::object self, py::object checkpoint_file, py::object inference_hardware,
                              py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        here("TorchInferenceEngine").attr("__init__")(
            self, py::arg("checkpoint_file") = checkpoint_file, py::arg("inference_hardware") = inference_hardware,
            py::arg("input_dims") = input_dims, py::arg("static_batch_size") = static_batch_size,
            py::arg("logging_verbosity") = logging_verbosity);
    }, py::arg("checkpoint_file"), py::arg("inference_hardware") = None, py::arg("input_dims") = None,
       py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
    b.def("load_torch_model", spec.loader, py::arg("checkpoint_file"));
    const char *member = spec.framework_member;
    b.attr("framework_type",
           tvx::property([&here, member](py::object) { return here("FrameworkType").attr(member); }));
    b.build();
}

}  // namespace tarvex
