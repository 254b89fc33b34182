// tests.unit_tests.test_inferencers.test_coreml_inferencer: the Core ML adapter held to the contract;
// its predictions are mappings of named outputs, one channel-first sample per call.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_coreml_inferencer {
namespace {

namespace suite = tests::framework_suite;

tvx::Module here;

const char *const kSampleObject = "mobilenet_v2_bs1_fp32.mlmodel";

// A folder of its own for every run of the suite, removed with its content when the folder object goes.
void set_up_class(py::object cls) {
    cls.attr("tmpdir") = here("TemporaryDirectory")(py::arg("prefix") = "tarvex_coreml_");
    cls.attr("checkpoint_file") = py::str(cls.attr("tmpdir").attr("name")) + py::str(std::string("/") + kSampleObject);
    suite::download(here, "PUBLIC_MODEL_STORE", kSampleObject, cls.attr("checkpoint_file"));
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    const char *contract = "tests.unit_tests.test_inferencers.test_abstract_inferencer";
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"TemporaryDirectory", "tempfile", "TemporaryDirectory"},
                          {"np", "numpy"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"CoreMLInferencer", "tarvex.frameworks.coreml_inferencer", "CoreMLInferencer"},
                          {"AbstractInferencerTest", contract, "AbstractInferencerTest"},
                          {"OutputType", contract, "OutputType"}});
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;

    suite::Suite(here, "TestCoreMLInferencer", "CoreMLInferencer")
        .set_up_class(&set_up_class)
        .inputs({3, 224, 224})
        .set("default_batch_size", 1)
        .set("static_batch_size", 1)
        .set("try_fetch_input_dimensions", false)
        .set("try_fetch_static_batch_size", false)
        .then([](py::object self) { self.attr("output_type") = here("OutputType").attr("DICT"); })
        .define(m.attr("TestCase"));
}

}  // namespace tests::unit_tests::test_inferencers::test_coreml_inferencer
