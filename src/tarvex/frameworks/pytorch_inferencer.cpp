// tarvex.frameworks.pytorch_inferencer: PyTorch package archives holding the model as
// "vesk_user_model"/"model.pkl".
#include "tarvex/frameworks/torch_adapters.hpp"

namespace tarvex::frameworks::pytorch_inferencer {

void define(py::module_ &m) {
    TorchAdapterSpec spec{"PytorchInferencer", "PYTORCH", [](py::object, py::object checkpoint_file) -> py::object {
        py::object package = tvx::import_from("torch", "package");
        py::object importer = package.attr("PackageImporter")(checkpoint_file);
        py::object model = importer.attr("load_pickle")("vesk_user_model", "model.pkl");
        if (!py::isinstance(model, tvx::import("torch").attr("nn").attr("Module")))
            tvx::raise(PyExc_Exception, "Model has to be a torch.nn.Module object received " +
                                            tvx::str(py::type::of(model)));
        return model;
    }};
    m.attr("package") = tvx::import_from("torch", "package");
    define_torch_adapter(m, spec);
}

}  // namespace tarvex::frameworks::pytorch_inferencer
