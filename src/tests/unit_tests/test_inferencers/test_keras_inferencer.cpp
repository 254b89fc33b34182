// tests.unit_tests.test_inferencers.test_keras_inferencer: the Keras adapter held to the contract,
// on a model saved as one HDF5 file.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_keras_inferencer {
namespace {

namespace suite = tests::framework_suite;

// Builds a Python test case for the Keras adapter from a sample file, an input shape and an input
// name, and adds no check of its own here.
tvx::Module here;

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    // These names come after the hold and before the suite, which is given here together with the
    // adapter's name as a string.
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"KerasInferencer", "tarvex.frameworks.keras_inferencer", "KerasInferencer"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;

    // The shape is channel-last: 224 by 224 pixels, then 3 channels, so a sample holds 150528
    // values.
    suite::Suite(here, "TestKerasInferencer", "KerasInferencer")
        .sample("mobilenetv2.keras.h5", "/tmp/keras_mobilenetv2.h5")
        .inputs({224, 224, 3})
        .named_input("input_2")
        .define(m.attr("TestCase"));
}

}  // namespace tests::unit_tests::test_inferencers::test_keras_inferencer
