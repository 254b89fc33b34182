/*
 * Defines a text enumeration of frameworks whose from_string matches values, not member names:
 * "TRT" becomes "trt" and is found, while "TensorRT" becomes "tensorrt" and raises ValueError.
 */
#include "core/pyhelpers.hpp"
#include "tarvex/common/enums/text_enum.hpp"

namespace tarvex::common::enums::framework_type {
namespace {

// from_string keeps a reference to this holder, so it needs static lifetime.
tvx::Module here;

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    make_text_enum(m, here, "FrameworkType", "A general deep learning framework, without a version.",
                   {{"ONNX", "onnx"},
                    {"PYTORCH", "pytorch"},
                    {"TORCHSCRIPT", "torchscript"},
                    {"TENSORRT", "trt"},
                    {"OPENVINO", "openvino"},
                    {"KERAS", "keras"},
                    {"TENSORFLOW2", "tf2"},
                    {"TFLITE", "tflite"},
                    {"COREML", "coreml"}},
                   "framework");
}

}  // namespace tarvex::common::enums::framework_type
