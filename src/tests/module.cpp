// The `tests` extension module: its table of submodules and the package initialiser.
#include "core/package.hpp"

namespace tests {

// OpenVINO checkpoint bundle preparation.
void init_onnx_to_openvino(py::module_ &);

const std::vector<tvx::Submodule> &submodules() {
    static const std::vector<tvx::Submodule> table = {
        {"tests.test_utils", nullptr, true},

        // OpenVINO checkpoint bundle preparation.
        {"tests.test_utils.onnx_to_openvino", init_onnx_to_openvino, false},
    };
    return table;
}

void init_package(py::module_ &) {}

}  // namespace tests

TVX_PACKAGE_MODULE(tests, tests::submodules(), tests::init_package)
