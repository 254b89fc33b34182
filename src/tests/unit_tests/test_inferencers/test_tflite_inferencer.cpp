// tests.unit_tests.test_inferencers.test_tflite_inferencer: the TensorFlow Lite adapter held to the
// contract, on a model of static batch size 1.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_tflite_inferencer {
namespace {

namespace suite = tests::framework_suite;

tvx::Module here;

const char *const kCheckpointFile = "/tmp/tflite_model.tflite";
const char *const kSampleObject = "mobilenet_v2_1.0_224.tflite";

void set_up_class(py::object cls) {
    cls.attr("checkpoint_file") = kCheckpointFile;
    suite::download(here, "PUBLIC_MODEL_STORE", kSampleObject, cls.attr("checkpoint_file"));
}

void set_up(py::object self) {
    suite::contract_set_up(here, self);
    self.attr("inferencer_type") = here("TFLiteInferencer");
    self.attr("input_dtype") = here("np").attr("float32");
    self.attr("input_dims") = suite::one_shape({224, 224, 3});
    self.attr("default_batch_size") = 1;
    self.attr("static_batch_size") = 1;
    self.attr("try_fetch_input_dimensions") = true;
    self.attr("test_keyword_arguments_inputs_for_inference") = true;
    self.attr("predict_keyword_arguments") = suite::named_ones(here, self, "input");
}

py::object create_inferencer(py::object self) { return suite::adapter_on_cpu(here, "TFLiteInferencer", self); }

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
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;

    tvx::ClassBuilder b(m, "TestTFLiteInferencer", py::make_tuple(m.attr("AbstractInferencerTest"), m.attr("TestCase")));
    b.def_class("setUpClass", &set_up_class);
    b.def("setUp", &set_up);
    b.def("create_inferencer", &create_inferencer);
    b.build();

    suite::def_load_tests(here);
}

}  // namespace tests::unit_tests::test_inferencers::test_tflite_inferencer
