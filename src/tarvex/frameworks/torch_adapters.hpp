// What the PyTorch-package and TorchScript adapters share: the same module imports, constructor
// and framework property on the Torch engine; only the loader differs.
#pragma once
#include "core/pyhelpers.hpp"

#include <functional>

namespace tarvex {

struct TorchAdapterSpec {
    const char *class_name;
    const char *framework_member;  // FrameworkType member name
    std::function<py::object(py::object self, py::object checkpoint_file)> loader;
};

inline void define_torch_adapter(py::module_ &m, const TorchAdapterSpec &spec) {
    tvx::bind_imports(m, {{"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"torch", "torch"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"TorchInferenceEngine", "tarvex.frameworks.engines.torch_inference_engine",
                           "TorchInferenceEngine"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    py::object engine = m.attr("TorchInferenceEngine");

    py::object module = m;
    py::object None = py::none();
    tvx::ClassBuilder b(m, spec.class_name, py::make_tuple(engine));
    b.def("__init__", [module](py::object self, py::object checkpoint_file, py::object inference_hardware,
                               py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        module.attr("TorchInferenceEngine").attr("__init__")(
            self, py::arg("checkpoint_file") = checkpoint_file, py::arg("inference_hardware") = inference_hardware,
            py::arg("input_dims") = input_dims, py::arg("static_batch_size") = static_batch_size,
            py::arg("logging_verbosity") = logging_verbosity);
    }, py::arg("checkpoint_file"), py::arg("inference_hardware") = None, py::arg("input_dims") = None,
       py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
    b.def("load_torch_model", spec.loader, py::arg("checkpoint_file"));
    const std::string member = spec.framework_member;
    b.attr("framework_type", tvx::property([module, member](py::object) {
        return module.attr("FrameworkType").attr(member.c_str());
    }));
    b.build();
}

}  // namespace tarvex
