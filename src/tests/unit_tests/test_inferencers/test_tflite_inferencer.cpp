// tests.unit_tests.test_inferencers.test_tflite_inferencer: the TensorFlow Lite adapter held to the
// contract, on a model of static batch size 1.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_tflite_inferencer {
namespace {

namespace suite = tests::framework_suite;

// Serves the names bound by define() to the suite, which adds no checks of its own and so relies
// on the contract alone.
tvx::Module here;

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"TFLiteInferencer", "tarvex.frameworks.tflite_inferencer", "TFLiteInferencer"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    // Set before the suite is defined, under the same attribute name that the other suites use for
    // the store.
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;

    // Both batch sizes are 1 because the model's batch size is fixed: a contract check that falls
    // back on the default must ask for the same size as one that uses the static value. The shape
    // is channels last.
    suite::Suite(here, "TestTFLiteInferencer", "TFLiteInferencer")
        .sample("mobilenet_v2_1.0_224.tflite", "/tmp/tflite_model.tflite")
        .inputs({224, 224, 3})
        .set("default_batch_size", 1)
        .set("static_batch_size", 1)
        .set("try_fetch_input_dimensions", true)
        .named_input("input")
        .define(m.attr("TestCase"));
}

}  // namespace tests::unit_tests::test_inferencers::test_tflite_inferencer
