// tarvex.inference.inferencer_factory: maps a framework to its adapter, importing the adapter's
// module only when the adapter is built.
#include "core/pyhelpers.hpp"

#include <string>
#include <vector>

namespace tarvex::inference::inferencer_factory {
namespace {

// The module, its names read when they are needed.
tvx::ModuleRef factory_name;

struct Branch {
    const char *member;  // FrameworkType member name
    const char *module;
    const char *cls;
    bool takes_dtype;
};

// Tried in this order; the first whose value equals the requested framework is taken.
const std::vector<Branch> &branches() {
    static const std::vector<Branch> table = {
        {"ONNX", "tarvex.frameworks.onnx_inferencer", "OnnxInferencer", true},
        {"PYTORCH", "tarvex.frameworks.pytorch_inferencer", "PytorchInferencer", false},
        {"OPENVINO", "tarvex.frameworks.openvino_inferencer", "OpenVinoInferencer", false},
        {"TENSORFLOW2", "tarvex.frameworks.tensorflow_inferencer", "TF2Inferencer", false},
        {"KERAS", "tarvex.frameworks.keras_inferencer", "KerasInferencer", false},
        {"TORCHSCRIPT", "tarvex.frameworks.torchscript_inferencer", "TorchScriptInferencer", false},
        {"TFLITE", "tarvex.frameworks.tflite_inferencer", "TFLiteInferencer", false},
        {"COREML", "tarvex.frameworks.coreml_inferencer", "CoreMLInferencer", false},
        {"TENSORRT", "tarvex.frameworks.trt_inferencer", "TRTInferencer", true},
    };
    return table;
}


// cls(**keywords, **extra), with the interpreter's error for a keyword given twice.
py::object construct(py::object cls, py::dict keywords, const py::kwargs &extra) {
    tvx::merge_keywords(keywords, extra, tvx::str(cls.attr("__module__")) + "." + tvx::str(cls.attr("__qualname__")));
    return cls(**keywords);
}

py::object build_tensorrt(const Branch &branch, py::dict keywords, const py::kwargs &extra) {
    py::object supported = factory_name("SUPPORTED_TENSORRT_CUDA_VERSIONS");
    py::object driver = tvx::import("pycuda.driver");
    py::object version = driver.attr("get_version")();
    if (!supported.contains(version)) {
        tvx::print(py::str("CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA version " +
                           tvx::str(version) + "." + tvx::str(factory_name("linesep")) + "Please install CUDA in version " +
                           tvx::str(supported) +
                           " or install another version of nvidia-tensorrt to use the GPU properly with TensorRT."));
    }
    // `from <module> import <class>`: where TensorRT is missing the module holds no class, and that is
    // an ImportError ("cannot import name"), which the caller reports as TensorRT not being supported.
    py::object cls = tvx::import_from(branch.module, branch.cls);
    return construct(cls, keywords, extra);
}

py::object get_inferencer_for_framework(py::object framework, py::object model_checkpoint_file_path,
                                        py::object logging_verbosity, py::object inference_hardware,
                                        py::object input_dims, py::object static_batch_size,
                                        py::object inference_dtype, py::kwargs kwargs) {
    py::object FrameworkType = factory_name("FrameworkType");
    py::object hardware = factory_name("InferenceHardware");
    for (const auto &branch : branches()) {
        if (!framework.equal(FrameworkType.attr(branch.member).attr("value"))) continue;
        const std::string member = branch.member;
        py::dict keywords;
        keywords["checkpoint_file"] = model_checkpoint_file_path;
        keywords["inference_hardware"] = inference_hardware;
        keywords["input_dims"] = input_dims;
        keywords["static_batch_size"] = static_batch_size;
        keywords["logging_verbosity"] = logging_verbosity;
        if (branch.takes_dtype) keywords["inference_dtype"] = inference_dtype;

        if (member == "OPENVINO") {
            if (tvx::truthy(inference_hardware) && inference_hardware.not_equal(hardware.attr("CPU")))
                tvx::raise_instance(factory_name("InvalidInferenceHardware")(inference_hardware));
            keywords["inference_hardware"] = hardware.attr("CPU");
        } else if (member == "TENSORRT") {
            if (!tvx::truthy(factory_name("GPU_PRESENT")))
                tvx::raise(factory_name("FrameworkNotSupportedError"),
                           "TensorRT is not supported on the current environment. There are no visible GPUs.");
            if (tvx::truthy(inference_hardware) && inference_hardware.not_equal(hardware.attr("GPU")))
                tvx::raise_instance(factory_name("InvalidInferenceHardware")(inference_hardware));
            keywords["inference_hardware"] = hardware.attr("GPU");
            try {
                return build_tensorrt(branch, keywords, kwargs);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ImportError)) throw;
                std::string text = tvx::str(e.value());
                tvx::raise_from(factory_name("FrameworkNotSupportedError"),
                                "TensorRT is not supported on the current environment. Please install the following "
                                "packages for tensorrt support: " + text,
                                e);
            }
        }
        py::object cls = tvx::import(branch.module).attr(branch.cls);
        return construct(cls, keywords, kwargs);
    }
    py::list values;
    for (auto member : FrameworkType) values.append(member.attr("value"));
    tvx::raise(factory_name("FrameworkNotSupportedError"),
               "The specified framework: '" + tvx::str(framework) +
                   "' is not supported. The supported frameworks are: " + tvx::str(values));
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"partial", "functools", "partial"},
                          {"GPU_PRESENT", "tarvex", "GPU_PRESENT"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"FrameworkNotSupportedError", errors, "FrameworkNotSupportedError"},
                          {"InvalidInferenceHardware", errors, "InvalidInferenceHardware"},
                          {"SUPPORTED_TENSORRT_CUDA_VERSIONS", "tarvex.inference.config",
                           "SUPPORTED_TENSORRT_CUDA_VERSIONS"},
                          {"linesep", "os", "linesep"}});
    factory_name.hold(m);

    py::object None = py::none();
    tvx::ClassBuilder cls(m, "InferencerFactory", py::tuple());
    cls.def_static("get_inferencer_for_framework", &get_inferencer_for_framework, py::arg("framework"),
                   py::arg("model_checkpoint_file_path"), py::arg("logging_verbosity"),
                   py::arg("inference_hardware") = None, py::arg("input_dims") = None,
                   py::arg("static_batch_size") = None, py::arg("inference_dtype") = None);
    py::object factory = cls.build();
    factory.attr("create_inferencer_factory") = tvx::staticmethod(
        "create_inferencer_factory",
        [factory](py::object framework, py::object model_checkpoint_file_path, py::object logging_verbosity,
                  py::object input_dims, py::object static_batch_size, py::object inference_hardware,
                  py::object inference_dtype, py::kwargs kwargs) {
            py::dict bound;
            bound["framework"] = framework;
            bound["model_checkpoint_file_path"] = model_checkpoint_file_path;
            bound["logging_verbosity"] = logging_verbosity;
            bound["input_dims"] = input_dims;
            bound["static_batch_size"] = static_batch_size;
            bound["inference_hardware"] = inference_hardware;
            bound["inference_dtype"] = inference_dtype;
            for (auto item : kwargs) bound[item.first] = item.second;
            return factory_name("partial")(factory.attr("get_inferencer_for_framework"), **bound);
        },
        py::arg("framework"), py::arg("model_checkpoint_file_path"), py::arg("logging_verbosity") = None,
        py::arg("input_dims") = None, py::arg("static_batch_size") = None, py::arg("inference_hardware") = None,
        py::arg("inference_dtype") = None);
}

}  // namespace tarvex::inference::inferencer_factory
