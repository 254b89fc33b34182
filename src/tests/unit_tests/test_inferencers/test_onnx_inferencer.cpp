// tests.unit_tests.test_inferencers.test_onnx_inferencer: the ONNX Runtime adapter held to the
// contract, and to what only it offers: caller-supplied session options, a model of five inputs and
// per-layer profiling.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_onnx_inferencer {
namespace {

namespace suite = tests::framework_suite;

tvx::Module here;

const char *const kCheckpointFile = "/tmp/return_model_input.onnx";
const char *const kMultiInputsFile = "/tmp/multi_input.onnx";
const char *const kSampleObject = "return_model_input.onnx";
const char *const kMultiInputsObject = "models_for_platform_testing/segmentation_models/onnx/decoder.onnx";

py::object cpu() { return here("InferenceHardware").attr("CPU"); }

void download_multi_inputs_model(py::handle path) {
    suite::download(here, "RESEARCH_MODEL_STORE", kMultiInputsObject, path);
}

void set_up_class(py::object cls) {
    cls.attr("checkpoint_file") = kCheckpointFile;
    cls.attr("checkpoint_multi_inputs_file") = kMultiInputsFile;
    suite::download(here, "PUBLIC_MODEL_STORE", kSampleObject, cls.attr("checkpoint_file"));
    download_multi_inputs_model(cls.attr("checkpoint_multi_inputs_file"));
}

void set_up(py::object self) {
    suite::contract_set_up(here, self);
    self.attr("inferencer_type") = here("OnnxInferencer");
    self.attr("input_dtype") = here("np").attr("float32");
    self.attr("input_dims") = suite::one_shape({3, 224, 224});
    self.attr("test_keyword_arguments_inputs_for_inference") = true;
    self.attr("predict_keyword_arguments") = suite::named_ones(here, self, "output");
}

// A list with at least one entry.
bool non_empty_list(py::handle value) { return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0; }

py::object create_inferencer(py::object self) {
    py::object inferencer = here("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                                                   py::arg("inference_hardware") = cpu(),
                                                   py::arg("input_dims") = self.attr("input_dims"));
    self.attr("assertTrue")(non_empty_list(inferencer.attr("inputs_metadata")));
    self.attr("assertTrue")(non_empty_list(inferencer.attr("outputs_metadata")));
    return inferencer;
}

void test_initialize_with_session_options(py::object self) {
    py::object ort = tvx::import("onnxruntime");
    py::object options = ort.attr("SessionOptions")();
    options.attr("inter_op_num_threads") = 3;
    py::object inferencer = here("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_multi_inputs_file"),
                                                   py::arg("inference_hardware") = "cpu",
                                                   py::arg("session_options") = options);
    self.attr("assertTrue")(inferencer.attr("benchmark")(1, py::arg("duration_sec") = 1));
}

py::list decoder_input_dims() {
    py::list dims;
    dims.append(py::make_tuple(243, 30, 40));
    dims.append(py::make_tuple(172, 60, 80));
    dims.append(py::make_tuple(102, 120, 160));
    dims.append(py::make_tuple(64, 240, 320));
    dims.append(py::make_tuple(153, 15, 20));
    return dims;
}

void test_onnx_multi_inputs_inference(py::object self) {
    py::list input_dims = decoder_input_dims();
    download_multi_inputs_model(self.attr("checkpoint_multi_inputs_file"));
    py::object inferencer = here("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_multi_inputs_file"),
                                                   py::arg("inference_hardware") = cpu(),
                                                   py::arg("input_dims") = input_dims);
    self.attr("assertEquals")(inferencer.attr("input_dims"), input_dims);
    self.attr("assertTrue")(inferencer.attr("benchmark")(1));
}

py::object load_profiled(py::object self, py::object hardware) {
    tvx::Keywords keywords("load");
    keywords("model_path", self.attr("checkpoint_multi_inputs_file"))("framework_type", py::str("onnx"));
    if (!hardware.is_none()) keywords("inference_hardware", hardware);
    keywords("profiling", py::bool_(true));
    return keywords.call(here("tarvex").attr("load"));
}

void test_create_inferencer_with_profiling(py::object self) {
    py::object pd = here("pd");
    // without profiling, the query is refused
    py::object inferencer = here("tarvex").attr("load")(py::arg("model_path") = self.attr("checkpoint_multi_inputs_file"),
                                                        py::arg("framework_type") = "onnx", py::arg("profiling") = false);
    tvx::with(self.attr("assertRaises")(tvx::builtin("AssertionError")),
              [&](py::object) { inferencer.attr("get_layers_profile_dataframe")(); });

    // the adapter itself, profiling: both queries answer, each profiling afresh
    inferencer = here("OnnxInferencer")(self.attr("checkpoint_multi_inputs_file"), py::arg("inference_hardware") = "cpu",
                                        py::arg("profiling") = true);
    inferencer.attr("get_layers_profile_dataframe")();
    tvx::print(inferencer.attr("get_bottlenecks")(20));

    // a loaded model on the CPU: the slowest layers first, as a table of layer names and floats
    inferencer = load_profiled(self, py::str("cpu"));
    py::object profiling_bottlenecks = inferencer.attr("get_bottlenecks")(22);
    py::object profiling_df = inferencer.attr("get_layers_profile_dataframe")();
    self.attr("assertIsInstance")(profiling_df, pd.attr("DataFrame"));
    self.attr("assertEquals")(py::len(profiling_bottlenecks), 22);
    auto first_of = [&](const char *column) -> py::object {
        return profiling_bottlenecks[column].attr("iloc")[py::int_(0)];
    };
    self.attr("assertIsInstance")(first_of("Layer Name"), tvx::builtin("str"));
    self.attr("assertIsInstance")(first_of("ms"), tvx::builtin("float"));
    self.attr("assertIsInstance")(first_of("Percentage"), tvx::builtin("float"));

    if (!tvx::truthy(here("GPU_PRESENT"))) return;
    inferencer = load_profiled(self, py::str("gpu"));
    py::object bottlenecks = inferencer.attr("get_bottlenecks")(123);
    tvx::print(bottlenecks);
    profiling_df = inferencer.attr("get_layers_profile_dataframe")();
    self.attr("assertIsInstance")(profiling_df, pd.attr("DataFrame"));
    self.attr("assertEquals")(py::len(bottlenecks), 123);
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"uuid4", "uuid", "uuid4"},
                          {"np", "numpy"},
                          {"pd", "pandas"},
                          {"torch", "torch"},
                          {"tarvex", "tarvex"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"GPU_PRESENT", "tarvex", "GPU_PRESENT"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"OnnxInferencer", "tarvex.frameworks.onnx_inferencer", "OnnxInferencer"},
                          {"download_temporary_test_file", "tests.test_utils.downloads_helpers",
                           "download_temporary_test_file"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;
    m.attr("RESEARCH_MODEL_STORE") = suite::kResearchModelStore;

    tvx::ClassBuilder b(m, "TestOnnxInferencer", py::make_tuple(m.attr("AbstractInferencerTest"), m.attr("TestCase")));
    b.def_class("setUpClass", &set_up_class);
    b.def("setUp", &set_up);
    b.def("create_inferencer", &create_inferencer);
    b.def("test_initialize_with_session_options", &test_initialize_with_session_options);
    b.def("test_onnx_multi_inputs_inference", &test_onnx_multi_inputs_inference);
    b.def("test_create_inferencer_with_profiling", &test_create_inferencer_with_profiling);
    b.build();

    suite::def_load_tests(here);
}

}  // namespace tests::unit_tests::test_inferencers::test_onnx_inferencer
