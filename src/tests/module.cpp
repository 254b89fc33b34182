// The `tests` extension module: its table of submodules and the package initialiser.
#include "core/package.hpp"

namespace tests {

// test_utils
void init_downloads_helpers(py::module_ &);
void init_onnx_to_openvino(py::module_ &);

// unit_tests
void init_test_abstract_inferencer(py::module_ &);
void init_test_pytorch_inferencer(py::module_ &);
void init_test_torchscript_inferencer(py::module_ &);
void init_test_model_benchmarks_print(py::module_ &);

const std::vector<tvx::Submodule> &submodules() {
    static const std::vector<tvx::Submodule> table = {
        // test_utils
        {"tests.test_utils", nullptr, true},
        {"tests.test_utils.downloads_helpers", init_downloads_helpers, false},
        {"tests.test_utils.onnx_to_openvino", init_onnx_to_openvino, false},

        // unit_tests
        {"tests.unit_tests", nullptr, true},
        {"tests.unit_tests.test_inferencers", nullptr, true},
        {"tests.unit_tests.test_inferencers.test_abstract_inferencer", init_test_abstract_inferencer, false},
        {"tests.unit_tests.test_inferencers.test_pytorch_inferencer", init_test_pytorch_inferencer, false},
        {"tests.unit_tests.test_inferencers.test_torchscript_inferencer", init_test_torchscript_inferencer, false},
        {"tests.unit_tests.test_model_benchmarks_print", init_test_model_benchmarks_print, false},
    };
    return table;
}

void init_package(py::module_ &) {}

}  // namespace tests

TVX_PACKAGE_MODULE(tests, tests::submodules(), tests::init_package)
