// tests.unit_tests.test_inferencers.test_openvino_inferencer: the OpenVINO adapter held to the
// contract, on a checkpoint bundle, and to the loading front end's hardware rules for OpenVINO.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_openvino_inferencer {
namespace {

namespace suite = tests::framework_suite;

// Reaches Python names for the checks below. define() gives the handle its module first and then
// binds the imports into that module, so a lookup such as here("OpenVinoInferencer") belongs to
// the time after define() has run. The suite's class set-up fetches the checkpoint, and each check
// then reads the path back through self.
tvx::Module here;

const char *const kCheckpointFile = "/tmp/openvino_model_mac_batchsize_1.pkl";
const char *const kSampleObject = "resnet50_batchsize_1_mac_i5_openvino.pkl";

// The path is stored on the class, so every test instance sees it as self.checkpoint_file;
// create_inferencer and both load checks depend on that attribute.
void set_up_class(py::object cls) {
    suite::download(here, "PUBLIC_MODEL_STORE", kSampleObject, py::str(kCheckpointFile));
    cls.attr("checkpoint_file") = kCheckpointFile;
}

// Only the checkpoint is passed, so input dimensions and batch size are left to the adapter. Each
// call builds a new adapter, and nothing is cached on the test.
py::object create_inferencer(py::object self) {
    return here("OpenVinoInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_file"));
}

// The batch size is the static_batch_size of 1 set in define(); any other benchmark setting stays
// at the adapter's default.
void test_openvino_implicit_benchmark_with_only_batch_size_provided(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    self.attr("assertTrue")(inferencer.attr("benchmark")(py::arg("batch_size") = self.attr("static_batch_size")));
}

// The load runs inside the assertRaises context, so the check fails if the GPU request returns a
// model instead of raising TarvexError.
void test_that_we_error_out_when_trying_to_load_openvino_model_to_gpu(py::object self) {
    tvx::with(self.attr("assertRaises")(here("TarvexError")), [&](py::object) {
        here("tarvex").attr("load")(py::arg("model_path") = self.attr("checkpoint_file"),
                                    py::arg("framework_type") = here("FrameworkType").attr("OPENVINO"),
                                    py::arg("inference_hardware") = here("InferenceHardware").attr("GPU"));
    });
}

// No inference_hardware is given, which leaves the choice to load(). The body does not ask whether
// a GPU exists, so it runs the same way on either kind of host.
void test_that_we_can_load_openvino_model_when_gpu_is_present(py::object self) {
    py::object model = here("tarvex").attr("load")(py::arg("model_path") = self.attr("checkpoint_file"),
                                                   py::arg("framework_type") = here("FrameworkType").attr("OPENVINO"));
    self.attr("assertIsNotNone")(model);
    py::object benchmark_results = model.attr("benchmark")(py::arg("batch_size") = self.attr("static_batch_size"));
    self.attr("assertIsNotNone")(benchmark_results);
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"unittest", "unittest"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"tarvex", "tarvex"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"FrameworkType", "tarvex", "FrameworkType"},
                          {"TarvexError", "tarvex.common.exceptions", "TarvexError"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"OpenVinoInferencer", "tarvex.frameworks.openvino_inferencer", "OpenVinoInferencer"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    // set_up_class looks the store up by this attribute name, so renaming it here means renaming
    // it there.
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;

    // The sample shape is channels first, and static_batch_size must stay in step with the
    // checkpoint because both benchmark checks pass it on.
    suite::Suite(here, "TestOpenVinoInferencer", "OpenVinoInferencer")
        .set_up_class(&set_up_class)
        .inputs({3, 224, 224})
        .set("try_fetch_input_dimensions", true)
        .set("static_batch_size", 1)
        .named_input("input")
        .create_inferencer(&create_inferencer)
        .checks([](tvx::ClassBuilder &b) {
            b.def("test_openvino_implicit_benchmark_with_only_batch_size_provided",
                  &test_openvino_implicit_benchmark_with_only_batch_size_provided);
            b.def("test_that_we_error_out_when_trying_to_load_openvino_model_to_gpu",
                  &test_that_we_error_out_when_trying_to_load_openvino_model_to_gpu);
            b.def("test_that_we_can_load_openvino_model_when_gpu_is_present",
                  &test_that_we_can_load_openvino_model_when_gpu_is_present);
        })
        .define(m.attr("unittest").attr("TestCase"));
}

}  // namespace tests::unit_tests::test_inferencers::test_openvino_inferencer
