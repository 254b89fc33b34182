// tests.unit_tests.test_inferencers.test_onnx_inferencer: the ONNX Runtime adapter held to the
// contract, and to what only it offers: caller-supplied session options, a model of five inputs,
// object detection on sample photographs and per-layer profiling.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests::unit_tests::test_inferencers::test_onnx_inferencer {
namespace {

namespace suite = tests::framework_suite;

// Defines the ONNX test case and the free functions that become its methods. Class set-up puts two
// model paths on the class and downloads both files; the inferencer factory and the
// session-option, multi-input and profiling checks read those paths from self, so set-up must come
// first. The detection check stands apart: it fetches its own model and photographs, runs each
// through prediction, suppression and plotting, and compares the labels with those listed for the
// photograph. Python names are looked up through here, which define fills before it builds the
// class.
tvx::Module here;

const char *const kCheckpointFile = "/tmp/return_model_input.onnx";
const char *const kMultiInputsFile = "/tmp/multi_input.onnx";
const char *const kSampleObject = "return_model_input.onnx";
const char *const kMultiInputsObject = "models_for_platform_testing/segmentation_models/onnx/decoder.onnx";

const char *const kDetectionObject = "yolov5m.onnx";
const int kInferenceImageSize = 320;

// The sample photographs of the detection check (module setting SAMPLE_IMAGES): the labels a
// photograph may show, separated by ",", to its location.
py::dict default_sample_images() {
    // Keys are split on a bare comma, so no space may follow it: "person,potted plant" gives
    // "person" and "potted plant", while a space after the comma would become part of the second
    // label and never match.
    py::dict images;
    images["cat"] = "https://images.tarvex.example/samples/cat.jpg";
    images["person,potted plant"] = "https://images.tarvex.example/samples/person_and_plant.jpg";
    images["dog"] = "https://images.tarvex.example/samples/dog.jpg";
    return images;
}

// Looked up at each call and not stored in a static, because here holds no module until define has
// run.
py::object cpu() { return here("InferenceHardware").attr("CPU"); }

void download_multi_inputs_model(py::handle path) {
    suite::download(here, "RESEARCH_MODEL_STORE", kMultiInputsObject, path);
}

void set_up_class(py::object cls) {
    // The paths go on the class before the downloads, which read them back from there; the checks
    // later reach the same values through self.
    cls.attr("checkpoint_file") = kCheckpointFile;
    cls.attr("checkpoint_multi_inputs_file") = kMultiInputsFile;
    suite::download(here, "PUBLIC_MODEL_STORE", kSampleObject, cls.attr("checkpoint_file"));
    download_multi_inputs_model(cls.attr("checkpoint_multi_inputs_file"));
}

// A list with at least one entry.
bool non_empty_list(py::handle value) { return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0; }

py::object create_inferencer(py::object self) {
    py::object inferencer = here("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                                                   py::arg("inference_hardware") = cpu(),
                                                   py::arg("input_dims") = self.attr("input_dims"));
    // These assertions sit in the factory, so an inferencer made through it is held to them: both
    // metadata values must be real Python lists, and a tuple or an empty list fails.
    self.attr("assertTrue")(non_empty_list(inferencer.attr("inputs_metadata")));
    self.attr("assertTrue")(non_empty_list(inferencer.attr("outputs_metadata")));
    return inferencer;
}

// The detector, downloaded anew into a file of its own, on `inference_hardware`.
py::object load_detection_model(py::object self, py::object inference_hardware) {
    // Trailing slashes are stripped from the store before one is added, so the address has exactly
    // one slash before the object name whether or not the setting ends in one.
    py::object file_url = here("PUBLIC_MODEL_STORE").attr("rstrip")("/") + py::str(std::string("/") + kDetectionObject);
    py::object path = here("download_temporary_test_file")(py::arg("file_url") = file_url,
                                                           py::arg("temp_file_prefix") = "test-detection-");
    return here("OnnxInferencer")(py::arg("checkpoint_file") = path, py::arg("inference_hardware") = inference_hardware);
}

// Every class the detector finds in a sample photograph must be one the photograph shows.
void test_detection_yolov5(py::object self, py::object inference_hardware) {
    // Called through self and not as the C++ function, so a Python subclass can override the
    // loading step. One model serves all the photographs.
    py::object model = self.attr("_load_detection_model")(inference_hardware);
    py::object names = here("COCO_DETECTION_CLASSES_DICT");
    for (auto item : here("SAMPLE_IMAGES").attr("items")()) {
        py::object known_labels_string = item[py::int_(0)], sample_image_url = item[py::int_(1)];
        // A set gives exact, whole-label matching: "person,potted plant" accepts "potted plant"
        // but not "plant".
        py::object known_labels_set = tvx::builtin("set")(known_labels_string.attr("split")(","));
        // The first 8 characters of a uuid4 are all hexadecimal digits, since its first hyphen
        // comes ninth; they give each download a prefix of its own.
        py::object prefix = py::str("test-") + py::str(here("uuid4")())[py::slice(0, 8, 1)];
        py::object downloaded_image_path = here("download_temporary_test_file")(sample_image_url, prefix);
        const int inference_image_size = kInferenceImageSize;
        py::object loaded_image = here("sample_loader")(downloaded_image_path);
        py::object uploaded_model_np_input = here("pre_process_image")(
            loaded_image, py::arg("model_image_size") = inference_image_size, py::arg("batch_size") = 1);
        // The list receives one prediction, made with a batch of 1, so the loop below runs once
        // per photograph.
        py::list all_outputs;
        all_outputs.append(model.attr("predict")(uploaded_model_np_input));
        for (auto model_outputs : all_outputs) {
            // Index -1 takes the last of the model's outputs, however many there are; it is
            // wrapped as a tensor because the suppression step is fed from torch.
            py::object model_output = model_outputs[py::int_(-1)];
            py::object predictions = here("non_max_suppression")(here("torch").attr("from_numpy")(model_output));
            // Plotting is part of the check, not just a picture: the second element of its result
            // is the label set compared below. Index 0 picks the predictions of the only image in
            // the batch.
            py::tuple drawn = here("plot_images")(uploaded_model_np_input, predictions[py::int_(0)],
                                                  py::arg("paths") = py::none(), py::arg("fname") = "output_image.jpg",
                                                  py::arg("names") = names, py::arg("max_size") = 1200,
                                                  py::arg("max_subplots") = 16);
            py::object labels_set = drawn[1];
            tvx::print("All labels:", labels_set);
            // The comparison runs one way. For "person,potted plant", finding only "person"
            // passes, finding "dog" fails, and an empty label set passes because the loop has
            // nothing to assert.
            for (auto prediction_label : labels_set) self.attr("assertTrue")(known_labels_set.contains(prediction_label));
        }
    }
}

void test_initialize_with_session_options(py::object self) {
    // Imported when the check runs and not bound in define, as only this check uses onnxruntime
    // directly.
    py::object ort = tvx::import("onnxruntime");
    py::object options = ort.attr("SessionOptions")();
    // The value differs from ONNX Runtime's default of 0, so the options object carries a real
    // setting. It is not read back; the check is that the inferencer accepts the object and can
    // still run.
    options.attr("inter_op_num_threads") = 3;
    py::object inferencer = here("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_multi_inputs_file"),
                                                   py::arg("inference_hardware") = "cpu",
                                                   py::arg("session_options") = options);
    self.attr("assertTrue")(inferencer.attr("benchmark")(1, py::arg("duration_sec") = 1));
}

void test_onnx_multi_inputs_inference(py::object self) {
    py::list input_dims = suite::decoder_input_dims();
    // Fetches to the same path class set-up uses, so this check does not rely on the earlier
    // download for its model.
    download_multi_inputs_model(self.attr("checkpoint_multi_inputs_file"));
    py::object inferencer = here("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_multi_inputs_file"),
                                                   py::arg("inference_hardware") = cpu(),
                                                   py::arg("input_dims") = input_dims);
    // Python list equality covers order and type, so the inferencer must report the dimensions of
    // every input in the order given, and as a list and not a tuple.
    self.attr("assertEquals")(inferencer.attr("input_dims"), input_dims);
    self.attr("assertTrue")(inferencer.attr("benchmark")(1));
}

// Keywords are gathered step by step so that a hardware of None leaves the argument out
// altogether, letting load apply its own default instead of receiving None.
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
    // The query runs inside the callable so that its exception is raised within the assertRaises
    // context; called beforehand, it would end the check instead of satisfying it.
    tvx::with(self.attr("assertRaises")(tvx::builtin("AssertionError")),
              [&](py::object) { inferencer.attr("get_layers_profile_dataframe")(); });

    // the adapter itself, profiling: both queries answer, each profiling afresh
    inferencer = here("OnnxInferencer")(self.attr("checkpoint_multi_inputs_file"), py::arg("inference_hardware") = "cpu",
                                        py::arg("profiling") = true);
    // Nothing is asserted on these two results; the queries pass by returning without an
    // exception.
    inferencer.attr("get_layers_profile_dataframe")();
    tvx::print(inferencer.attr("get_bottlenecks")(20));

    // a loaded model on the CPU: the slowest layers first, as a table of layer names and floats
    inferencer = load_profiled(self, py::str("cpu"));
    py::object profiling_bottlenecks = inferencer.attr("get_bottlenecks")(22);
    py::object profiling_df = inferencer.attr("get_layers_profile_dataframe")();
    self.attr("assertIsInstance")(profiling_df, pd.attr("DataFrame"));
    // The length must be exactly 22, so the profile needs at least that many rows to give; a model
    // with fewer layers would fail here.
    self.attr("assertEquals")(py::len(profiling_bottlenecks), 22);
    // Uses iloc to take the first row by position, since a sorted pandas table can keep its old
    // index labels and label 0 need not be on top.
    auto first_of = [&](const char *column) -> py::object {
        return profiling_bottlenecks[column].attr("iloc")[py::int_(0)];
    };
    self.attr("assertIsInstance")(first_of("Layer Name"), tvx::builtin("str"));
    // A numpy float64 satisfies this because it derives from Python's float; a float32 column
    // would not.
    self.attr("assertIsInstance")(first_of("ms"), tvx::builtin("float"));
    self.attr("assertIsInstance")(first_of("Percentage"), tvx::builtin("float"));

    // Without a GPU the check returns here and counts as passed, not skipped.
    if (!tvx::truthy(here("GPU_PRESENT"))) return;
    inferencer = load_profiled(self, py::str("gpu"));
    py::object bottlenecks = inferencer.attr("get_bottlenecks")(123);
    tvx::print(bottlenecks);
    profiling_df = inferencer.attr("get_layers_profile_dataframe")();
    self.attr("assertIsInstance")(profiling_df, pd.attr("DataFrame"));
    // As on the CPU the count is exact, so the GPU profile must yield at least 123 rows.
    self.attr("assertEquals")(py::len(bottlenecks), 123);
}

}  // namespace

void define(py::module_ &m) {
    // Must come first: the functions above resolve their Python names through here when they are
    // called.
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
                          {"sample_loader", "tests.test_utils.coco_utils", "sample_loader"},
                          {"pre_process_image", "tests.test_utils.coco_utils", "pre_process_image"},
                          {"non_max_suppression", "tests.test_utils.coco_utils", "non_max_suppression"},
                          {"plot_images", "tests.test_utils.coco_utils", "plot_images"},
                          {"COCO_DETECTION_CLASSES_DICT", "tests.test_utils.coco_utils", "COCO_DETECTION_CLASSES_DICT"},
                          {"download_temporary_test_file", "tests.test_utils.downloads_helpers",
                           "download_temporary_test_file"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    // The three settings are stored under the exact names that the functions above look up as
    // strings, so renaming one means changing its lookups too.
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;
    m.attr("RESEARCH_MODEL_STORE") = suite::kResearchModelStore;
    m.attr("SAMPLE_IMAGES") = default_sample_images();

    suite::Suite(here, "TestOnnxInferencer", "OnnxInferencer")
        .set_up_class(&set_up_class)
        .inputs({3, 224, 224})
        .named_input("output")
        .create_inferencer(&create_inferencer)
        .checks([](tvx::ClassBuilder &b) {
            // The leading underscore keeps unittest from collecting this helper as a test, since
            // its loader picks names that begin with "test".
            b.def("_load_detection_model", &load_detection_model, py::arg("inference_hardware"));
            b.def("test_initialize_with_session_options", &test_initialize_with_session_options);
            b.def("test_onnx_multi_inputs_inference", &test_onnx_multi_inputs_inference);
            // The default lets unittest call the method with no argument, while a direct caller
            // may still name other hardware.
            b.def("test_detection_yolov5", &test_detection_yolov5, py::arg("inference_hardware") = "cpu");
            b.def("test_create_inferencer_with_profiling", &test_create_inferencer_with_profiling);
        })
        .define(m.attr("TestCase"));
}

}  // namespace tests::unit_tests::test_inferencers::test_onnx_inferencer
