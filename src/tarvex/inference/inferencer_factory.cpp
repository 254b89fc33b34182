// tarvex.inference.inferencer_factory: maps a framework to its adapter, importing the adapter's
// module only when the adapter is built.
#include "core/pyhelpers.hpp"

#include <string>
#include <vector>

namespace tarvex::inference::inferencer_factory {
namespace {

// The functions below look up their Python names through this handle on each call, so define() has
// to give it the module before any of them can run.
tvx::Module here;

// One row per framework. The strings are literals, so a row stays valid for the life of the
// program and can be passed by reference.
struct Branch {
    const char *member;  // FrameworkType member name
    const char *module;
    const char *cls;
    // Set for ONNX and TENSORRT alone; for the other rows construct() does not forward
    // inference_dtype.
    bool takes_dtype;
};

// Tried in this order; the first whose value equals the requested framework is taken.
const std::vector<Branch> &branches() {
    // Built once, on the first call. get_inferencer_for_framework compares the member names
    // "OPENVINO" and "TENSORRT" as text to pick their special handling, so renaming one of those
    // here means changing it there too.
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

// What the caller asked for, as the adapters' constructors take it.
struct Request {
    // Made afresh for each call, so require_hardware can overwrite inference_hardware without
    // touching the caller's argument. The single initializer is positional and the fields share
    // one type: reordering them here would still compile but hand values to the wrong keywords.
    py::object checkpoint_file, inference_hardware, input_dims, static_batch_size, logging_verbosity, inference_dtype;
};

// The branch's adapter built with the request and the caller's extra keywords; a keyword given twice is
// the interpreter's error.
py::object construct(const Branch &branch, const Request &r, const py::kwargs &extra) {
    // `from <module> import <class>`: where TensorRT is missing its module holds no class, and that is an
    // ImportError ("cannot import name"), which the TensorRT branch reports as TensorRT not being supported.
    py::object cls = tvx::import_from(branch.module, branch.cls);
    tvx::Keywords keywords(tvx::str(cls.attr("__module__")) + "." + tvx::str(cls.attr("__qualname__")));
    keywords("checkpoint_file", r.checkpoint_file)("inference_hardware", r.inference_hardware)
        ("input_dims", r.input_dims)("static_batch_size", r.static_batch_size)
        ("logging_verbosity", r.logging_verbosity);
    if (branch.takes_dtype) keywords("inference_dtype", r.inference_dtype);
    // The caller's extras join last, after the named keywords, and go to the adapter's constructor
    // unfiltered.
    return keywords.merge(extra).call(cls);
}

// A hardware other than `allowed` (when one is given) is refused; the adapter always gets `allowed`.
void require_hardware(Request &r, const char *allowed) {
    py::object member = here("InferenceHardware").attr(allowed);
    // None, or any other falsy value, counts as "no preference" and passes. For OPENVINO, None
    // becomes CPU, CPU stays CPU, and GPU raises InvalidInferenceHardware.
    if (tvx::truthy(r.inference_hardware) && r.inference_hardware.not_equal(member))
        tvx::raise_instance(here("InvalidInferenceHardware")(r.inference_hardware));
    // Changes the Request in place, so this has to run before construct() reads it.
    r.inference_hardware = member;
}

// Checks run from cheapest to dearest: a visible GPU, then the requested hardware, then the CUDA
// driver and the adapter import. Without a GPU the call fails on that ground, whatever hardware
// was asked for. Both early refusals happen outside the try block and so keep their own messages.
py::object build_tensorrt(const Branch &branch, Request &r, const py::kwargs &extra) {
    const char *unsupported = "TensorRT is not supported on the current environment. ";
    if (!tvx::truthy(here("GPU_PRESENT")))
        tvx::raise(here("FrameworkNotSupportedError"), std::string(unsupported) + "There are no visible GPUs.");
    require_hardware(r, "GPU");
    try {
        py::object supported = here("SUPPORTED_TENSORRT_CUDA_VERSIONS");
        py::object version = tvx::import("pycuda.driver").attr("get_version")();
        // A version outside the set only prints a warning, and the build goes on. The set in the
        // config module runs from (11, 1, 0) to (11, 7, 0), so (11, 4, 0) is silent while (11, 8,
        // 0) warns.
        if (!supported.contains(version))
            tvx::print(py::str("CUDA Warning: The current TensorRT version was compiled with a non-supported CUDA "
                               "version " + tvx::str(version) + "." + tvx::str(here("linesep")) +
                               "Please install CUDA in version " + tvx::str(supported) +
                               " or install another version of nvidia-tensorrt to use the GPU properly with TensorRT."));
        // Kept inside the try block so that an ImportError or OSError from importing or
        // constructing the adapter is reported in the same way as one from pycuda.
        return construct(branch, r, extra);
    } catch (py::error_already_set &e) {
        // A named string, because the c_str() pointer passed to translate() must stay valid during
        // that call. No return follows the catch block, so translate() has to leave by throwing.
        const std::string prefix =
            std::string(unsupported) + "Please install the following packages for tensorrt support: ";
        tvx::translate(e, {{{PyExc_OSError, PyExc_ImportError}, here("FrameworkNotSupportedError"), prefix.c_str()}});
    }
}

// Walks the table and builds the adapter of the first match; the import and all checks happen
// during this call.
py::object get_inferencer_for_framework(py::object framework, py::object model_checkpoint_file_path,
                                        py::object logging_verbosity, py::object inference_hardware,
                                        py::object input_dims, py::object static_batch_size,
                                        py::object inference_dtype, py::kwargs kwargs) {
    py::object FrameworkType = here("FrameworkType");
    for (const auto &branch : branches()) {
        // The comparison is Python equality against the enum member's value, not its name.
        if (!framework.equal(FrameworkType.attr(branch.member).attr("value"))) continue;
        const std::string member = branch.member;
        Request request{model_checkpoint_file_path, inference_hardware, input_dims,
                        static_batch_size, logging_verbosity, inference_dtype};
        // OPENVINO only has its hardware pinned to CPU and then takes the common path below.
        // TENSORRT leaves through its own builder, and the remaining frameworks pass the requested
        // hardware on unchanged.
        if (member == "OPENVINO") require_hardware(request, "CPU");
        if (member == "TENSORRT") return build_tensorrt(branch, request, kwargs);
        return construct(branch, request, kwargs);
    }
    // Reached when no row matched. The values come from the enum rather than from branches(), so a
    // new enum member appears in this message by itself but needs its own table row to be built.
    py::list values;
    for (auto member : FrameworkType) values.append(member.attr("value"));
    tvx::raise(here("FrameworkNotSupportedError"),
               "The specified framework: '" + tvx::str(framework) +
                   "' is not supported. The supported frameworks are: " + tvx::str(values));
}

// A deferred get_inferencer_for_framework: functools.partial over it with the arguments given.
py::object create_inferencer_factory(py::object framework, py::object model_checkpoint_file_path,
                                     py::object logging_verbosity, py::object input_dims, py::object static_batch_size,
                                     py::object inference_hardware, py::object inference_dtype, py::kwargs kwargs) {
    // Fetched from the Python class, so InferencerFactory must already be on the module. The tuple
    // is the positional part of the partial() call; nothing is validated here, and an unknown
    // framework raises only when the returned partial is called.
    py::tuple target = py::make_tuple(here("InferencerFactory").attr("get_inferencer_for_framework"));
    return tvx::Keywords("functools.partial")
        ("framework", framework)
        ("model_checkpoint_file_path", model_checkpoint_file_path)
        ("logging_verbosity", logging_verbosity)
        ("input_dims", input_dims)
        ("static_batch_size", static_batch_size)
        ("inference_hardware", inference_hardware)
        ("inference_dtype", inference_dtype)
        .merge(kwargs)
        .call(here("partial"), target);
}

}  // namespace

// The module is held first, then the names are bound, then the class is built with both static
// methods on it.
void define(py::module_ &m) {
    here.hold(m);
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

    py::object None = py::none();
    tvx::ClassBuilder cls(m, "InferencerFactory", py::tuple());
    // The py::arg names must follow the C++ parameter order: the parameters before kwargs are all
    // py::object, so a swap would compile and misroute arguments.
    cls.def_static("get_inferencer_for_framework", &get_inferencer_for_framework, py::arg("framework"),
                   py::arg("model_checkpoint_file_path"), py::arg("logging_verbosity"),
                   py::arg("inference_hardware") = None, py::arg("input_dims") = None,
                   py::arg("static_batch_size") = None, py::arg("inference_dtype") = None);
    // The positional order differs from the method above: the fourth argument is input_dims here
    // but inference_hardware there. The factory forwards everything by keyword, so the difference
    // does not reach the target.
    cls.def_static("create_inferencer_factory", &create_inferencer_factory, py::arg("framework"),
                   py::arg("model_checkpoint_file_path"), py::arg("logging_verbosity") = None,
                   py::arg("input_dims") = None, py::arg("static_batch_size") = None,
                   py::arg("inference_hardware") = None, py::arg("inference_dtype") = None);
    cls.build();
}

}  // namespace tarvex::inference::inferencer_factory
