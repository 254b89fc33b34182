// tests.unit_tests.test_inferencers.test_pytorch_inferencer: the contract suite of the PyTorch
// package-archive adapter.
#include "tests/unit_tests/test_inferencers/torch_suites.hpp"

namespace tests::unit_tests::test_inferencers::test_pytorch_inferencer {
namespace {

tvx::Module here;

}  // namespace

void define(py::module_ &m) {
    define_torch_suite(here, m, {"TestPytorchInferencer", "tarvex.frameworks.pytorch_inferencer", "PytorchInferencer",
                                 "resnet18.pt", "/tmp/pytorch_packed_model.pt"});
}

}  // namespace tests::unit_tests::test_inferencers::test_pytorch_inferencer
