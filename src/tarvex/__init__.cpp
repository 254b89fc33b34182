// The package initialiser of `tarvex`: binds the public names in their fixed order.
#include "core/pyhelpers.hpp"

namespace tarvex {

void init_package(py::module_ &m) {
    // The hardware probe runs first: everything after it may depend on what it found.
    const char *config = "tarvex.inference.config";
    m.attr("NUM_OF_CPUS") = tvx::import_from(config, "NUM_OF_CPUS");
    m.attr("NUM_OF_GPUS") = tvx::import_from(config, "NUM_OF_GPUS");
    m.attr("GPU_PRESENT") = tvx::import_from(config, "GPU_PRESENT");

    m.attr("tarvex_version") = tvx::import_from("tarvex.version", "version");

    if (PyObject_IsTrue(m.attr("GPU_PRESENT").ptr()) == 1) {
        try {
            m.attr("trt") = tvx::import("tensorrt");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            tvx::builtin("print")("GPU initialization: TensorRT is not installed. CUDA will not be initialized for the current "
                       "Tarvex session.");
        }
    }

    m.attr("FrameworkType") = tvx::import_from("tarvex.common.enums.framework_type", "FrameworkType");
    m.attr("InferenceHardware") = tvx::import_from("tarvex.common.enums.inference_hardware", "InferenceHardware");
    m.attr("BenchmarkMode") = tvx::import_from("tarvex.common.enums.benchmark_mode", "BenchmarkMode");
    m.attr("TRTBenchmarkMode") = tvx::import_from("tarvex.common.enums.benchmark_mode", "TRTBenchmarkMode");
    m.attr("__version__") = m.attr("tarvex_version");
}

}  // namespace tarvex
