// The package initialiser of `tarvex`: binds the public names in their fixed order.
#include "core/pyhelpers.hpp"

namespace tarvex {

void init_package(py::module_ &m) {
    m.attr("tarvex_version") = tvx::import_from("tarvex.version", "version");
    m.attr("FrameworkType") = tvx::import_from("tarvex.common.enums.framework_type", "FrameworkType");
    m.attr("InferenceHardware") = tvx::import_from("tarvex.common.enums.inference_hardware", "InferenceHardware");
    m.attr("BenchmarkMode") = tvx::import_from("tarvex.common.enums.benchmark_mode", "BenchmarkMode");
    m.attr("TRTBenchmarkMode") = tvx::import_from("tarvex.common.enums.benchmark_mode", "TRTBenchmarkMode");
    m.attr("__version__") = m.attr("tarvex_version");
}

}  // namespace tarvex
