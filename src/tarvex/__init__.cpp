// The package initialiser of `tarvex`: binds the public names in their fixed order.
#include "core/pyhelpers.hpp"

namespace tarvex {
namespace {

// Not called `here`: every module's namespace lies inside this one, so a module file that forgot its
// own `here` would silently read this module's names where unity batches put them together.
tvx::Module package;

// With a GPU, TensorRT is bound as `trt` where it is installed; a missing one is said on the console.
void bind_tensorrt(py::module_ &m) {
    if (!tvx::truthy(package("GPU_PRESENT"))) return;
    try {
        m.attr("trt") = tvx::import("tensorrt");
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;
        tvx::print("GPU initialization: TensorRT is not installed. CUDA will not be initialized for the current "
                   "Tarvex session.");
    }
}

void bind_public_names(py::module_ &m) {
    m.attr("__version__") = package("tarvex_version");
    py::list public_names;
    for (const char *name :
         {"Tarvex", "load", "FrameworkType", "InferenceHardware", "BenchmarkMode", "TRTBenchmarkMode", "__version__"})
        public_names.append(name);
    m.attr("__all__") = public_names;
}

}  // namespace

void define(py::module_ &m) {
    package.hold(m);
    // The hardware probe runs first: everything after it may depend on what it found.
    const char *config = "tarvex.inference.config";
    tvx::bind_imports(m, {{"NUM_OF_CPUS", config, "NUM_OF_CPUS"},
                          {"NUM_OF_GPUS", config, "NUM_OF_GPUS"},
                          {"GPU_PRESENT", config, "GPU_PRESENT"},
                          {"tarvex_version", "tarvex.version", "version"}});
    bind_tensorrt(m);

    const char *modes = "tarvex.common.enums.benchmark_mode";
    // The loader module comes last; importing it sets up the package logger, the utilities, the
    // framework detector, the inferencer base and the factory, which take names bound above from
    // this package.
    const char *manager = "tarvex.inference.tarvex_manager";
    tvx::bind_imports(m, {{"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"InferenceHardware", "tarvex.common.enums.inference_hardware", "InferenceHardware"},
                          {"BenchmarkMode", modes, "BenchmarkMode"},
                          {"TRTBenchmarkMode", modes, "TRTBenchmarkMode"},
                          {"Tarvex", manager, "Tarvex"},
                          {"load", manager, "load"},
                          {"tarvex_logger", manager, "tarvex_logger"}});
    package.log(package("tarvex_logger"), tvx::INFO,
             "Tarvex was successfully imported with " + tvx::str(package("NUM_OF_CPUS")) + " CPUS and " +
                 tvx::str(package("NUM_OF_GPUS")) + " GPUS.");
    bind_public_names(m);
}

}  // namespace tarvex
