// The `tarvex` extension module: the one table of its submodules, each named by the namespace that
// holds its `define` (`tarvex::a::b` is the module `tarvex.a.b`, in src/tarvex/a/b.cpp); the packages between are
// implied, and the package's own body is `define` of the top namespace (src/<name>/__init__.cpp).
#include "core/package.hpp"

#define TARVEX_MODULES(X) \
    X(tarvex::version) \
    X(tarvex::common::enums::framework_type) \
    X(tarvex::common::enums::inference_hardware) \
    X(tarvex::common::enums::benchmark_mode) \
    X(tarvex::common::abstractions::schema) \
    X(tarvex::common::data_classes::tensor_metadata) \
    X(tarvex::common::data_classes::inferencer_benchmark_result) \
    X(tarvex::common::exceptions) \
    X(tarvex::common::logger_factory) \
    X(tarvex::frameworks::base_inferencer) \
    X(tarvex::frameworks::engines::torch_inference_engine) \
    X(tarvex::frameworks::pytorch_inferencer) \
    X(tarvex::frameworks::torchscript_inferencer) \
    X(tarvex::frameworks::engines::engine_utils::openvino_checkpoint) \
    X(tarvex::frameworks::openvino_inferencer) \
    X(tarvex::frameworks::tensorflow_inferencer) \
    X(tarvex::frameworks::keras_inferencer) \
    X(tarvex::frameworks::tflite_inferencer) \
    X(tarvex::frameworks::coreml_inferencer) \
    X(tarvex::frameworks::onnx_inferencer) \
    X(tarvex::frameworks::engines::trt_engine) \
    X(tarvex::frameworks::trt_inferencer) \
    X(tarvex::inference::config) \
    X(tarvex::inference::inferencer_factory) \
    X(tarvex::inference::tarvex_manager) \
    X(tarvex::common::utils) \
    X(tarvex::common::framework_detection) \
    X(tarvex::common::data_interface::files_data_interface)

TVX_PACKAGE_MODULE(tarvex, TARVEX_MODULES)
