// tarvex.frameworks.pytorch_inferencer: PyTorch package archives holding the model as
// "vesk_user_model"/"model.pkl".
#include "tarvex/frameworks/adapter_support.hpp"
#include "tarvex/frameworks/torch_adapters.hpp"

namespace tarvex::frameworks::pytorch_inferencer {
namespace {

tvx::Module here;

// Torch opens an archive only by a name it takes as UTF-8; under a name that is not, the importer
// reads the archive from its contents in memory (where the package's modules find it for as long as
// they live).
py::object load_torch_model(py::object, py::object checkpoint_file) {
    py::object source = checkpoint_file;
    if (py::object path = not_utf8_path(checkpoint_file)) source = tvx::import("io").attr("BytesIO")(file_contents(path));
    py::object importer = here("package").attr("PackageImporter")(source);
    py::object model = importer.attr("load_pickle")("vesk_user_model", "model.pkl");
    if (!py::isinstance(model, here("torch").attr("nn").attr("Module")))
        tvx::raise(PyExc_Exception,
                   "Model has to be a torch.nn.Module object received " + tvx::str(py::type::of(model)));
    return model;
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"torch", "torch"},
                          {"package", "torch", "package"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"TorchInferenceEngine", "tarvex.frameworks.engines.torch_inference_engine",
                           "TorchInferenceEngine"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    here.hold(m);
    define_torch_adapter(here, m, {"PytorchInferencer", "PYTORCH", &load_torch_model});
}

}  // namespace tarvex::frameworks::pytorch_inferencer
