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
        {"tarvex.common.framework_detection", init_framework_detection, false},
        {"tarvex.common.data_interface", nullptr, true},
        {"tarvex.common.data_interface.files_data_interface", init_files_data_interface, false},
    };
    return table;
}

}  // namespace tarvex

PYBIND11_MODULE(tarvex, m) { tvx::build_package(m, tarvex::submodules(), tarvex::init_package); }
