// The `tarvex` extension module: its table of submodules and the package initialiser.
#include "core/package.hpp"

namespace tarvex {

void init_version(py::module_ &);
void init_framework_type(py::module_ &);
void init_inference_hardware(py::module_ &);
void init_benchmark_mode(py::module_ &);
void init_schema(py::module_ &);
void init_tensor_metadata(py::module_ &);
void init_inferencer_benchmark_result(py::module_ &);
void init_exceptions(py::module_ &);
void init_logger_factory(py::module_ &);
void init_inference_config(py::module_ &);
void init_base_inferencer(py::module_ &);
void init_inferencer_factory(py::module_ &);
void init_tarvex_manager(py::module_ &);
void init_torch_inference_engine(py::module_ &);
void init_pytorch_inferencer(py::module_ &);
void init_torchscript_inferencer(py::module_ &);
void init_openvino_checkpoint(py::module_ &);
void init_openvino_inferencer(py::module_ &);
void init_tensorflow_inferencer(py::module_ &);
void init_keras_inferencer(py::module_ &);
void init_tflite_inferencer(py::module_ &);
void init_coreml_inferencer(py::module_ &);
void init_onnx_inferencer(py::module_ &);
void init_utils(py::module_ &);
void init_framework_detection(py::module_ &);
void init_files_data_interface(py::module_ &);
void init_package(py::module_ &);

const std::vector<tvx::Submodule> &submodules() {
    static const std::vector<tvx::Submodule> table = {
        {"tarvex.version", init_version, false},
        {"tarvex.common", nullptr, true},
        {"tarvex.common.enums", nullptr, true},
        {"tarvex.common.enums.framework_type", init_framework_type, false},
        {"tarvex.common.enums.inference_hardware", init_inference_hardware, false},
        {"tarvex.common.enums.benchmark_mode", init_benchmark_mode, false},
        {"tarvex.common.abstractions", nullptr, true},
        {"tarvex.common.abstractions.schema", init_schema, false},
        {"tarvex.common.data_classes", nullptr, true},
        {"tarvex.common.data_classes.tensor_metadata", init_tensor_metadata, false},
        {"tarvex.common.data_classes.inferencer_benchmark_result", init_inferencer_benchmark_result, false},
        {"tarvex.common.exceptions", init_exceptions, false},
        {"tarvex.common.logger_factory", init_logger_factory, false},
        {"tarvex.frameworks", nullptr, true},
        {"tarvex.frameworks.base_inferencer", init_base_inferencer, false},
        {"tarvex.frameworks.engines", nullptr, true},
        {"tarvex.frameworks.engines.torch_inference_engine", init_torch_inference_engine, false},
        {"tarvex.frameworks.pytorch_inferencer", init_pytorch_inferencer, false},
        {"tarvex.frameworks.torchscript_inferencer", init_torchscript_inferencer, false},
        {"tarvex.frameworks.engines.engine_utils", nullptr, true},
        {"tarvex.frameworks.engines.engine_utils.openvino_checkpoint", init_openvino_checkpoint, false},
        {"tarvex.frameworks.openvino_inferencer", init_openvino_inferencer, false},
        {"tarvex.frameworks.tensorflow_inferencer", init_tensorflow_inferencer, false},
        {"tarvex.frameworks.keras_inferencer", init_keras_inferencer, false},
        {"tarvex.frameworks.tflite_inferencer", init_tflite_inferencer, false},
        {"tarvex.frameworks.coreml_inferencer", init_coreml_inferencer, false},
        {"tarvex.frameworks.onnx_inferencer", init_onnx_inferencer, false},
        {"tarvex.inference", nullptr, true},
        {"tarvex.inference.config", init_inference_config, false},
        {"tarvex.inference.inferencer_factory", init_inferencer_factory, false},
        {"tarvex.inference.tarvex_manager", init_tarvex_manager, false},
        {"tarvex.common.utils", init_utils, false},
        {"tarvex.common.framework_detection", init_framework_detection, false},
        {"tarvex.common.data_interface", nullptr, true},
        {"tarvex.common.data_interface.files_data_interface", init_files_data_interface, false},
    };
    return table;
}

}  // namespace tarvex

TVX_PACKAGE_MODULE(tarvex, tarvex::submodules(), tarvex::init_package)
