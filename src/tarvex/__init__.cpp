// The package initialiser of `tarvex`: binds the public names in their fixed order.
#include "core/pyhelpers.hpp"

namespace tarvex {

void define(py::module_ &m) {
    // The hardware probe runs first: everything after it may depend on what it found.
    const char *config = "tarvex.inference.config";
    tvx::bind_imports(m, {{"NUM_OF_CPUS", config, "NUM_OF_CPUS"},
                          {"NUM_OF_GPUS", config, "NUM_OF_GPUS"},
                          {"GPU_PRESENT", config, "GPU_PRESENT"},
                          {"tarvex_version", "tarvex.version", "version"}});

    if (PyObject_IsTrue(m.attr("GPU_PRESENT").ptr()) == 1) {
        try {
            m.attr("trt") = tvx::import("tensorrt");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            tvx::print("GPU initialization: TensorRT is not installed. CUDA will not be initialized for the current "
                       "Tarvex session.");
        }
    }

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
    tvx::log(m.attr("tarvex_logger"), tvx::INFO,
             "Tarvex was successfully imported with " + tvx::str(m.attr("NUM_OF_CPUS")) + " CPUS and " +
                 tvx::str(m.attr("NUM_OF_GPUS")) + " GPUS.",
             "tarvex");

    m.attr("__version__") = m.attr("tarvex_version");
    py::list public_names;
    for (const char *name : {"Tarvex", "load", "FrameworkType", "InferenceHardware", "BenchmarkMode", "TRTBenchmarkMode",
                             "__version__"})
        public_names.append(name);
    m.attr("__all__") = public_names;
}

}  // namespace tarvex
