// tests.unit_tests.test_inferencers.test_tensorflow_inferencer: the TensorFlow 2 saved-model adapter
// held to the contract, to its serving-signature rule and to a load on the GPU.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_tensorflow_inferencer {
namespace {

namespace suite = tests::framework_suite;

// Gives the checks access to the Python names that define() binds. The contract checks come with
// the suite, while the two checks here add what happens when the default signature is gone and a
// run on the GPU. Both pass their fetched dimensions through the same shape assertion.
tvx::Module here;

// The input dimensions are a list of per-sample shape tuples.
void assert_input_dims_listed(py::object self, py::object dims) {
    // The list check comes first so that the index below is applied to a known type; an empty list
    // still fails, with an index error rather than an assertion.
    self.attr("assertIsInstance")(dims, tvx::builtin("list"));
    self.attr("assertIsInstance")(dims[py::int_(0)], tvx::builtin("tuple"));
}

// The first fetch shows that the dimensions are readable while the signature is present, so the
// error expected later can be put down to its removal.
void test_get_input_dims_without_default_signature(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    assert_input_dims_listed(self, inferencer.attr("fetch_model_input_dimensions")());
    // This alters the model already loaded in this inferencer. The second fetch has to consult the
    // signatures again: an answer cached from the first fetch would not raise, and the check would
    // fail.
    inferencer.attr("model").attr("signatures").attr("_signatures").attr("pop")("serving_default");
    tvx::with(self.attr("assertRaises")(here("ModelFrameworkRuntimeError")),
              [&](py::object) { inferencer.attr("fetch_model_input_dimensions")(); });
}

void test_gpu_load(py::object self) {
    // Without a GPU the early return makes the check count as passed, not as skipped.
    if (!tvx::truthy(here("tarvex").attr("GPU_PRESENT"))) return;
    py::object inferencer = suite::adapter_on(here, "TF2Inferencer", self, "GPU");
    assert_input_dims_listed(self, inferencer.attr("fetch_model_input_dimensions")());
    // The result is printed and not asserted, so this step fails only if the benchmark raises.
    tvx::print(inferencer.attr("benchmark")(1, py::arg("duration_sec") = 5));
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"tarvex", "tarvex"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"ModelFrameworkRuntimeError", "tarvex.common.exceptions", "ModelFrameworkRuntimeError"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"TF2Inferencer", "tarvex.frameworks.tensorflow_inferencer", "TF2Inferencer"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;

    // The sample shape is channels last, 224 by 224 with 3 channels.
    suite::Suite(here, "TestTF2Inferencer", "TF2Inferencer")
        .sample("mobilenet_v2.zip", "/tmp/tf_model.zip")
        .inputs({224, 224, 3})
        .set("try_fetch_input_dimensions", true)
        .named_input("inputs")
        .checks([](tvx::ClassBuilder &b) {
            // The Python name is longer than the C++ one; its test_ prefix is what unittest's
            // default loader looks for.
            b.def("test_get_input_dims_without_default_signature_raises_framework_runtime_error",
                  &test_get_input_dims_without_default_signature,
                  py::doc("\n        We expect tensorflow inferencer to raise a proper error if the model does not have "
                          "input dimensions specified in a way we understand.\n        We use the default "
                          "\"serving_default\" key to fetch the input dimensions for inference, just like tf-serving "
                          "does.\n        "));
            b.def("test_gpu_load", &test_gpu_load);
        })
        .define(m.attr("TestCase"));
}

}  // namespace tests::unit_tests::test_inferencers::test_tensorflow_inferencer
