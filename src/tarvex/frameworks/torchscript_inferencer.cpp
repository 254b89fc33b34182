// tarvex.frameworks.torchscript_inferencer: TorchScript archives, loaded onto the chosen device.
#include "tarvex/frameworks/torch_adapters.hpp"

namespace tarvex::frameworks::torchscript_inferencer {

void define(py::module_ &m) {
    TorchAdapterSpec spec{"TorchScriptInferencer", "TORCHSCRIPT", [](py::object self, py::object checkpoint_file) {
        py::object torch = tvx::import("torch");
        py::object model = torch.attr("jit").attr("load")(checkpoint_file, py::arg("map_location") = self.attr("device"));
        if (!py::isinstance(model, torch.attr("jit").attr("RecursiveScriptModule")))
            tvx::raise(PyExc_Exception, "Model has to be a serialized torch.nn.Module object received " +
                                            tvx::str(py::type::of(model)));
        return model;
    }};
    define_torch_adapter(m, spec);
}

}  // namespace tarvex::frameworks::torchscript_inferencer
