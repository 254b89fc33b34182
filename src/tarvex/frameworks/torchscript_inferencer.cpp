// tarvex.frameworks.torchscript_inferencer: TorchScript archives, loaded onto the chosen device.
#include "tarvex/frameworks/adapter_support.hpp"
#include "tarvex/frameworks/torch_adapters.hpp"

namespace tarvex::frameworks::torchscript_inferencer {
namespace {

tvx::Module here;

// Torch opens an archive only by a name it takes as UTF-8; under a name that is not, it reads the
// archive from the open file.
py::object load_torch_model(py::object self, py::object checkpoint_file) {
    py::object jit = here("torch").attr("jit");
    py::object model;
    if (py::object path = not_utf8_path(checkpoint_file)) {
        py::object file = tvx::builtin("open")(path, "rb");
        tvx::closing(file, [&] { model = jit.attr("load")(file, py::arg("map_location") = self.attr("device")); });
    } else {
        model = jit.attr("load")(checkpoint_file, py::arg("map_location") = self.attr("device"));
    }
    if (!py::isinstance(model, jit.attr("RecursiveScriptModule")))
        tvx::raise(PyExc_Exception,
                   "Model has to be a serialized torch.nn.Module object received " + tvx::str(py::type::of(model)));
    return model;
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"torch", "torch"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"TorchInferenceEngine", "tarvex.frameworks.engines.torch_inference_engine",
                           "TorchInferenceEngine"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    here.hold(m);
    define_torch_adapter(here, m, {"TorchScriptInferencer", "TORCHSCRIPT", &load_torch_model});
}

}  // namespace tarvex::frameworks::torchscript_inferencer
