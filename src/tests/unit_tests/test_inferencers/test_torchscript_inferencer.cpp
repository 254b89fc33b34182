// tests.unit_tests.test_inferencers.test_torchscript_inferencer: the contract suite of the TorchScript
// adapter.
#include "tests/unit_tests/test_inferencers/torch_suites.hpp"

namespace tests::unit_tests::test_inferencers::test_torchscript_inferencer {
namespace {

// Hands the suite name, adapter, sample object and local path to the shared torch definition; the
// handle has static storage, so it outlives define() and stays usable by later checks.
tvx::Module here;

}  // namespace

void define(py::module_ &m) {
    define_torch_suite(here, m, {"TestTorchScriptInferencer", "tarvex.frameworks.torchscript_inferencer",
                                 "TorchScriptInferencer", "mobilenet_v2.pth", "/tmp/torchscript_model.pth"});
}

}  // namespace tests::unit_tests::test_inferencers::test_torchscript_inferencer
