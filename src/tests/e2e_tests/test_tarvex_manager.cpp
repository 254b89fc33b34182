// tests.e2e_tests.test_tarvex_manager: the end-to-end suite of the loading front end. Real sample
// models of each framework are downloaded from the public model store, loaded with `Tarvex.load`,
// predicted and benchmarked through the handle it returns; the suite also checks the arguments of
// `load` and what it writes to the package log file.
//
// The samples go to a folder of their own, made for the run by the class fixture and removed after
// the last test, never to fixed names in the shared temporary folder.
#include "core/pyhelpers.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tests::e2e_tests::test_tarvex_manager {
namespace {

// Bound in `define`. The tests reach the library, numpy and the standard modules through it, so a
// name used below needs an entry in the import table there.
tvx::Module here;

// The store used when the environment names none (the setting comes from configuration).
constexpr const char *kStoreVariable = "TARVEX_PUBLIC_MODEL_STORE";
constexpr const char *kDefaultStore = "https://public-models.tarvex.example";

// Object paths begin with a slash, and `define` strips trailing slashes from the store, so plain
// joining leaves exactly one between them.
constexpr const char *kOnnxObject = "/return_model_input.onnx";
constexpr const char *kOnnxLocalName = "return_model_input.onnx";

// Channels first, without the batch size, which `check_load_and_benchmark` puts in front when it
// has to make a batch. The TensorFlow and Keras samples use the channels-last shape below.
py::tuple chw() { return py::make_tuple(3, 224, 224); }
py::tuple hwc() { return py::make_tuple(224, 224, 3); }
// Wraps a shape as a list with one entry per model input. The shared check takes the first entry
// out again.
py::list one_shape(py::tuple shape) {
    py::list shapes;
    shapes.append(shape);
    return shapes;
}

py::object member(const char *enumeration, const char *name) { return here(enumeration).attr(name); }

// `<sample folder>/<name>`: where a sample of this run is kept.
py::object sample_path(py::handle suite, const char *name) {
    // `suite` may be the class or a test instance: the fixture sets `samples_dir` on the class,
    // and attribute lookup on an instance finds it there.
    return here("os").attr("path").attr("join")(suite.attr("samples_dir"), name);
}

// store + object path -> local path
void download(const char *object_path, py::handle local_path) {
    // A failed request raises, so the test stops here and does not go on to load a missing file.
    // An existing file of the same name is overwritten.
    here("urlretrieve")(here("s3_public_vorn_bucket") + py::str(object_path), local_path);
}

// Takes the keywords as an object, so a test can prepare them first and make the call later,
// inside `assertRaises`.
py::object load_keywords(const tvx::Keywords &keywords) { return keywords.call(here("Tarvex").attr("load")); }

// ---------------------------------------------------------------------------------------------
// Class fixture

void set_up_class(py::object cls) {
    tvx::print("Preparing the models for tests, downloading...");
    // Set before the `try`, since both `sample_path` and the clean-up in the handler read it.
    cls.attr("samples_dir") = here("tempfile").attr("mkdtemp")(py::arg("prefix") = "tarvex_e2e_samples_");
    try {
        // Stored on the class, so the tests share one download. This shape is a bare tuple, unlike
        // the one-entry lists of the other scenarios, and the shared check accepts both forms.
        cls.attr("onnx_dummy_input_dims") = chw();
        py::object local = sample_path(cls, kOnnxLocalName);
        download(kOnnxObject, local);
        cls.attr("onnx_filename") = local;
    } catch (py::error_already_set &) {
        // no tear-down follows a failed fixture: the folder goes now
        tvx::quietly([&] { here("shutil").attr("rmtree")(cls.attr("samples_dir"), py::arg("ignore_errors") = true); });
        throw;
    }
    tvx::print("The models were configured successfully.");
}

void tear_down_class(py::object cls) {
    // Clears temporary files that `urlretrieve` may have left behind. The samples themselves have
    // explicit names in the folder removed next.
    here("urlcleanup")();
    // Errors are ignored so that a file that cannot be removed does not make a finished run fail.
    here("shutil").attr("rmtree")(cls.attr("samples_dir"), py::arg("ignore_errors") = true);
}

// ---------------------------------------------------------------------------------------------
// Default hardware, invalid arguments and CPU latencies

void test_default_hardware(py::object self) {
    // No hardware is given, so `load` picks GPU or CPU by what the machine has. The assertions
    // look at types alone and hold for either choice.
    py::object model = here("Tarvex").attr("load")(self.attr("onnx_filename"), member("FrameworkType", "ONNX"));
    self.attr("assertIsInstance")(model, here("LoadedModel"));
    py::object benchmarks =
        model.attr("benchmark")(py::arg("batch_size") = 1, py::arg("input_dims") = one_shape(chw()));
    self.attr("assertIsInstance")(benchmarks, here("ModelBenchmarks"));
}

// One refused call. The keywords come from a function because the sample path is known only after
// the class fixture has run.
struct InvalidCall {
    const char *expected;  // the error class, a name of this module ("Exception": any error)
    std::function<tvx::Keywords(py::handle suite)> keywords;
};

// The calls of `load` that its argument checks refuse, in the order they are made; the last one
// passes every check and fails while the TensorRT adapter is built, so it runs only with a GPU.
std::vector<InvalidCall> invalid_calls() {
    // Builds the three arguments the cases share. A null `hardware` handle leaves the keyword out
    // altogether, so `load` chooses the default.
    auto base = [](py::handle framework, py::handle hardware, py::handle path) {
        tvx::Keywords k("load");
        k("framework_type", framework);
        if (hardware) k("inference_hardware", hardware);
        k("model_path", path);
        return k;
    };
    // These small functions are captured by value in the table below, because its entries outlive
    // the locals of `invalid_calls`.
    auto onnx = [] { return member("FrameworkType", "ONNX"); };
    auto cpu = [] { return member("InferenceHardware", "CPU"); };
    auto gpu = [] { return member("InferenceHardware", "GPU"); };
    auto path = [](py::handle s) { return s.attr("onnx_filename"); };
    // Each refused entry has to pass the checks that come before the one it targets. Several ask
    // for a GPU and still expect the same error on a machine without one, because the
    // missing-value and framework checks run before the GPU check. The checks and this table must
    // therefore be changed together.
    return {
        {"EmptyInputValue", [=](py::handle s) { return base(onnx(), gpu(), py::list()); }},
        {"InvalidInputDimensions",
         [=](py::handle s) { return std::move(base(onnx(), cpu(), path(s))("input_dims", py::tuple())); }},
        {"InvalidStaticBatchSize",
         [=](py::handle s) { return std::move(base(onnx(), cpu(), path(s))("static_batch_size", py::int_(-2))); }},
        {"InvalidStaticBatchSize",
         [=](py::handle s) { return std::move(base(onnx(), cpu(), path(s))("static_batch_size", py::str("N"))); }},
        {"EmptyInputValue", [=](py::handle s) { return base(py::str(""), gpu(), path(s)); }},
        {"FrameworkNotSupportedError", [=](py::handle s) { return base(py::int_(2), gpu(), path(s)); }},
        {"FrameworkNotSupportedError", [=](py::handle s) { return base(py::str("test_framework"), gpu(), path(s)); }},
        {"EmptyInputValue", [=](py::handle s) { return base(py::dict(), py::handle(), path(s)); }},
        {"InvalidInputDimensions",
         [=](py::handle s) { return std::move(base(py::str("onnx"), py::handle(), path(s))("input_dims", py::int_(1))); }},
        {"InvalidInputDimensions",
         [=](py::handle s) {
             // Three entries make the dict non-empty, so it is refused for its type and not for
             // its length.
             py::dict dims;
             dims["a"] = 3;
             dims["b"] = 224;
             dims["c"] = 244;
             return std::move(base(onnx(), cpu(), path(s))("input_dims", dims));
         }},
        {"InvalidInputDimensions",
         [=](py::handle s) { return std::move(base(onnx(), cpu(), path(s))("input_dims", py::int_(100))); }},
        {"CheckpointFileDoesNotExistError",
         [=](py::handle s) { return base(onnx(), cpu(), py::str("nonexisting file name")); }},
        {"Exception", [=](py::handle s) { return base(member("FrameworkType", "TENSORRT"), gpu(), path(s)); }},
    };
}

void test_invalid_params(py::object self) {
    const std::vector<InvalidCall> calls = invalid_calls();
    const bool gpu = tvx::truthy(here("GPU_PRESENT"));
    for (size_t i = 0; i < calls.size(); ++i) {
        // The rule goes by position: with 13 entries the loop ends at i = 12 when there is no GPU.
        // A new case must be added before the last one, or it is the one skipped and the TensorRT
        // case runs on every machine.
        if (i + 1 == calls.size() && !gpu) break;
        py::object expected = here(calls[i].expected);
        // Built outside the `assertRaises` block, so an error while preparing the arguments cannot
        // pass for the expected one.
        const tvx::Keywords keywords = calls[i].keywords(self);
        // If `load` returns normally, the context manager itself fails the test on exit.
        tvx::with(self.attr("assertRaises")(expected), [&](py::object) { load_keywords(keywords); });
    }
}

void test_cpu_latencies(py::object self) {
    py::object model = load_keywords(tvx::Keywords("load")("framework_type", member("FrameworkType", "ONNX"))(
        "inference_hardware", member("InferenceHardware", "CPU"))("model_path", self.attr("onnx_filename")));
    // Zero stands for "no earlier result". Batch size 1 only stores its time, then 5 is compared
    // with 1 and 8 with 5.
    py::object previous = py::int_(0);
    for (int batch_size : {1, 5, 8}) {
        py::object results =
            model.attr("benchmark")(py::arg("input_dims") = one_shape(chw()), py::arg("batch_size") = batch_size);
        py::object sample_time = results.attr("sample_inf_time");
        if (previous.equal(py::int_(0))) {
            previous = sample_time;
        } else {
            // The difference is signed and is only printed. The test does not require latency to
            // grow with the batch size, which would depend on the machine.
            py::object diff = sample_time - previous;
            tvx::print(py::str("Batch size {} added {:.2f} latency on CPU").format(batch_size, diff));
            previous = sample_time;
        }
        tvx::print(py::str("Batch size {} results: {}").format(batch_size, results));
        self.attr("assertIsInstance")(results, here("ModelBenchmarks"));
        self.attr("assertTrue")(results);
    }
}

// ---------------------------------------------------------------------------------------------
// The shared load-predict-benchmark check and the scenarios

void check_load_and_benchmark(py::object self, py::object model_path, py::object framework_type,
                              py::object inference_hardware, py::object input_dims, py::object static_batch_size,
                              py::object benchmark_repititions, py::object num_warmup_calls) {
    // `input_dims` and `static_batch_size` are not passed to `load`. They serve to check what the
    // handle reports and to shape the batch made below.
    py::object model = load_keywords(tvx::Keywords("load")("framework_type", framework_type)(
        "inference_hardware", inference_hardware)("model_path", model_path));
    tvx::print("Loaded for test: ", model);

    // A given size must be the one the loaded model reports, so an OpenVINO sample declared with
    // 16 fails if the handle says otherwise. Without one, a TensorRT model supplies its own size
    // and any other framework gets 1. The result is used for the batch, the output check and the
    // benchmark.
    if (!static_batch_size.is_none())
        self.attr("assertEqual")(model.attr("static_batch_size"), static_batch_size);
    else if (framework_type.equal(member("FrameworkType", "TENSORRT")))
        static_batch_size = model.attr("static_batch_size");
    else
        static_batch_size = py::int_(1);

    // Turns `[(3, 224, 224)]` into `(3, 224, 224)`. A bare tuple is left alone, and the benchmark
    // call below also receives the unwrapped shape.
    if (PyList_Check(input_dims.ptr())) input_dims = input_dims[py::int_(0)];

    py::object dummy_batch;
    // The model's own example inputs are preferred. NotImplementedError is taken to mean that the
    // adapter offers none, and any other error fails the test.
    try {
        dummy_batch = model.attr("example_inputs");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        // For batch size 1 and the shape (3, 224, 224) the list becomes [1, 3, 224, 224].
        py::list dummy_input_dims;
        dummy_input_dims.append(static_batch_size);
        for (auto size : input_dims) dummy_input_dims.append(size);
        py::object np = here("np");
        // `uniform` produces 64-bit floats between 0 and 1, so the batch is converted to float32.
        dummy_batch = np.attr("random").attr("uniform")(py::arg("size") = dummy_input_dims).attr("astype")(
            np.attr("float32"));
    }

    py::object sync_inference_result = model.attr("predict")(py::arg("x") = dummy_batch);
    self.attr("assertIsInstance")(sync_inference_result, tvx::builtin("list"));
    py::object first = sync_inference_result[py::int_(0)];
    self.attr("assertIsInstance")(first, here("np").attr("ndarray"));
    // The first output may have either length along its first axis: with batch size 16, both 16
    // and 1000 pass.
    py::list accepted;
    accepted.append(static_batch_size);
    accepted.append(1000);
    self.attr("assertTrue")(accepted.contains(py::len(first)));

    // No duration is given, so the handle passes None for it and the run is described by the
    // repetitions.
    py::object benchmarks = model.attr("benchmark")(
        py::arg("batch_size") = static_batch_size, py::arg("input_dims") = input_dims,
        py::arg("repetitions") = benchmark_repititions, py::arg("warmup_calls") = num_warmup_calls);
    self.attr("assertIsInstance")(benchmarks, here("ModelBenchmarks"));
}

// self._test_load_and_benchmark_model(framework_type=..., inference_hardware=..., model_path=...,
// input_dims=..., static_batch_size=...)
void run_check(py::handle self, py::handle framework, py::handle hardware, py::handle path, py::handle dims,
               py::handle static_batch_size) {
    // Goes through the method on the suite and not straight to the C++ function, so the defaults
    // declared in `define_suite` apply: 5 repetitions and 1 warm-up call.
    tvx::Keywords("_test_load_and_benchmark_model")("framework_type", framework)("inference_hardware", hardware)(
        "model_path", path)("input_dims", dims)("static_batch_size", static_batch_size)
        .call(self.attr("_test_load_and_benchmark_model"));
}

void test_onnx(py::object self) {
    // Passes the framework as a plain string, which covers the string form next to the enumeration
    // member used by other tests. With no batch size given, the check works with 1.
    run_check(self, py::str("onnx"), member("InferenceHardware", "CPU"), self.attr("onnx_filename"),
              self.attr("onnx_dummy_input_dims"), py::none());
}

// Downloads one sample and runs the shared check on it. `batch_size` must be the size the sample
// was built for, because the check compares it with what the loaded model reports.
void openvino_scenario(py::object self, const char *object_path, const char *local_name, int batch_size) {
    // Set on the instance. unittest makes a separate one for each test method, so the value does
    // not reach other tests.
    self.attr("openvino_dummy_input_dims") = one_shape(chw());
    py::object local = sample_path(self, local_name);
    download(object_path, local);
    self.attr("openvino_filename") = local;
    run_check(self, py::str("openvino"), py::str("cpu"), self.attr("openvino_filename"),
              self.attr("openvino_dummy_input_dims"), py::int_(batch_size));
}

void test_openvino_batch_1(py::object self) {
    openvino_scenario(self, "/resnet50_batchsize_1_mac_i5_openvino.pkl", "openvino_model_mac_batchsize_1.pkl", 1);
}
void test_openvino_batch_16(py::object self) {
    // `%3D` is the URL escape for an equals sign. The path is put into the address as it stands,
    // so it has to be escaped here already, while the local name is free of it.
    openvino_scenario(self, "/cpu_optimized_models/resnext_101_32x4d_optimized_batch%3D16.pkl",
                      "test_openvino_resnext_101_32x4d_optimized_batch_16.pkl", 16);
}
void test_openvino_zip_batch_64(py::object self) {
    openvino_scenario(self, "/cpu_optimized_models/resnet50_batch%3D64.zip", "test_openvino_resnet50_batch64.zip", 64);
}

void test_trt(py::object self) {
    // Compared as a number, so a flag and a count of devices both work. The early return ends the
    // test as passed, with the printed line as the only trace of the skip.
    if (!(here("GPU_PRESENT") > py::int_(0))) {
        tvx::print("Skipping TensorRT load test, no GPU found");
        return;
    }
    self.attr("trt_dummy_input_dims") = one_shape(chw());
    py::object local = sample_path(self, "mobilenet_v2_trt_8_0.pkl");
    download("/pellan_imagenet_resnet18_VORN.RTX3070.pkl", local);
    self.attr("trt_filename") = local;
    run_check(self, py::str("trt"), member("InferenceHardware", "GPU"), self.attr("trt_filename"),
              self.attr("trt_dummy_input_dims"), py::none());
}

void test_tf2_zip_files(py::object self) {
    // The models run one after another in a single test, so the first failure ends the loop.
    // mobilenet_v2 comes up twice, and its second download replaces the earlier file of the same
    // name.
    for (const char *name : {"mobilenet_v2", "efficientnet_b0", "mobilenet_v2", "resnet50"}) {
        const std::string local_name = std::string("test_") + name + ".zip";
        py::object local = sample_path(self, local_name.c_str());
        // The joined string is a temporary that lives to the end of this statement, so the pointer
        // from `c_str()` stays valid during the call.
        download(("/" + std::string(name) + ".zip").c_str(), local);
        self.attr("tf2_filename") = local;
        self.attr("tf2_dummy_input_dims") = one_shape(hwc());
        run_check(self, py::str("tf2"), member("InferenceHardware", "CPU"), self.attr("tf2_filename"),
                  self.attr("tf2_dummy_input_dims"), py::none());
    }
}

void test_tf2_tar_file(py::object self) {
    py::object local = sample_path(self, "test_mobilenet_v2.tar.gz");
    // Makes the same request as `download`, with the arguments of `urlretrieve` given by keyword.
    here("urlretrieve")(py::arg("url") = here("s3_public_vorn_bucket") + py::str("/mobilenet_v2.tar.gz"),
                        py::arg("filename") = local);
    run_check(self, py::str("tf2"), member("InferenceHardware", "CPU"), local, one_shape(hwc()), py::none());
}

// Unpacks an archive ahead of loading and returns the path that the two local tests give to `load`
// in place of the archive.
py::object extracted(py::handle archive) {
    return here("FilesDataInterface").attr("extract_and_ensure_folder_structure")(py::arg("source_path") = archive);
}

void test_tf2_zip_local(py::object self) {
    py::object tf2_zip_checkpoint_path = sample_path(self, "test_extracted_model_loading.zip");
    download("/mobilenet_v2.zip", tf2_zip_checkpoint_path);
    // Unlike the zip test above, `load` receives the result of the extraction, so this covers a
    // model that is already unpacked.
    py::object extracted_model_folder = extracted(tf2_zip_checkpoint_path);
    self.attr("tf2_dummy_input_dims") = one_shape(hwc());
    run_check(self, py::str("tf2"), member("InferenceHardware", "CPU"), extracted_model_folder,
              self.attr("tf2_dummy_input_dims"), py::none());
}

void test_tf2_tar_local(py::object self) {
    // Differs from the zip variant in its ending, so the two archives do not overwrite each other
    // in the shared sample folder.
    py::object tf2_tar_checkpoint_path = sample_path(self, "test_extracted_model_loading.tar.gz");
    download("/mobilenet_v2.tar.gz", tf2_tar_checkpoint_path);
    py::object extracted_model_folder = extracted(tf2_tar_checkpoint_path);
    run_check(self, py::str("tf2"), member("InferenceHardware", "CPU"), extracted_model_folder, one_shape(hwc()),
              py::none());
}

void test_keras(py::object self) {
    py::object local = sample_path(self, "keras_mobilenetv2.h5");
    download("/mobilenetv2.keras.h5", local);
    self.attr("keras_filename") = local;
    // Channels last, as for the TensorFlow samples.
    self.attr("keras_dummy_input_dims") = one_shape(hwc());
    run_check(self, py::str("keras"), member("InferenceHardware", "CPU"), self.attr("keras_filename"),
              self.attr("keras_dummy_input_dims"), py::none());
}

void test_torchscript(py::object self) {
    py::object local = sample_path(self, "torchscript_mobilenet_v2.pth");
    download("/mobilenet_v2.pth", local);
    self.attr("torchscript_filename") = local;
    // Channels first, as for the ONNX sample.
    self.attr("torchscript_dummy_input_dims") = one_shape(chw());
    run_check(self, py::str("torchscript"), member("InferenceHardware", "CPU"), self.attr("torchscript_filename"),
              self.attr("torchscript_dummy_input_dims"), py::none());
}

// ---------------------------------------------------------------------------------------------
// Logging checks

void load_with_verbosity(py::handle self, const char *level) {
    // Loads the shared ONNX sample for the sake of its log output and drops the handle. `load`
    // writes its progress at INFO, which is what the tests below look for.
    load_keywords(tvx::Keywords("load")("model_path", self.attr("onnx_filename"))(
        "framework_type", member("FrameworkType", "ONNX"))("logging_verbosity", py::str(level)));
}

// The package log file as one text.
py::object package_log_text(py::handle log_dir) {
    py::object text;
    // `readlines` keeps the line ends, so joining with an empty text gives back the file as it
    // was. The text is handed out through the captured variable, and the file is closed when the
    // block ends.
    tvx::with(tvx::builtin("open")(log_dir + py::str("/Tarvex.log"), "r"),
              [&](py::object fp) { text = py::str("").attr("join")(fp.attr("readlines")()); });
    return text;
}

void test_debug_logs_info(py::object self) {
    // Cleaning comes first, so that an INFO line found afterwards was written after this point and
    // not by an earlier test.
    py::object log_dir = self.attr("_clean_log_directory")();
    load_with_verbosity(self, "DEBUG");
    // DEBUG is the lower level, so messages at INFO pass it and must appear in the file.
    self.attr("assertIn")("- INFO -", package_log_text(log_dir));
}

void test_warning_keeps_info_out(py::object self) {
    py::object log_dir = self.attr("_clean_log_directory")();
    load_with_verbosity(self, "WARNING");
    // WARNING ranks above INFO, so the two progress messages of `load` must be absent. The file
    // still has to exist after the load, since opening a missing one would raise.
    self.attr("assertNotIn")("- INFO -", package_log_text(log_dir));
}

void test_log_directory_made_again(py::object self) {
    py::object log_dir = self.attr("_clean_log_directory")();
    py::object os = here("os");
    // `rmdir` removes empty folders only, so the log files have to be deleted by the cleaning step
    // first.
    os.attr("rmdir")(log_dir);
    self.attr("assertFalse")(os.attr("path").attr("exists")(log_dir));
    load_with_verbosity(self, "INFO");
    self.attr("assertTrue")(os.attr("path").attr("exists")(log_dir));
}

void test_invalid_verbosity(py::object self) {
    // "ABC" is a string but not an accepted name. The refusal comes from the argument checks,
    // before any model is built.
    tvx::with(self.attr("assertRaises")(here("InvalidLoggingLevel")),
              [&](py::object) { load_with_verbosity(self, "ABC"); });
}

// Empties the log folder in use by the package, which is not the sample folder of this run, and
// returns its path. The folder itself stays.
py::object clean_log_directory(py::object self) {
    py::object log_dir = here("LoggerManager").attr("_get_existing_log_dir_path")();
    py::object os = here("os");
    // `os.remove` does not delete directories, so a subfolder in the log folder would make this
    // raise.
    for (auto log_file : os.attr("listdir")(log_dir)) os.attr("remove")(log_dir + py::str("/") + log_file);
    return log_dir;
}

// ---------------------------------------------------------------------------------------------

void define_suite(py::module_ &m) {
    tvx::ClassBuilder b(m, "TestTarvexE2E", py::make_tuple(here("TestCase")),
                        "\n    End-to-end tests of the loading front end: load, predict, benchmark and logging.\n    ");
    // Registered on the class, so unittest passes the class itself and runs each of the two once
    // around all the tests.
    b.def_class("setUpClass", &set_up_class);
    b.def_class("tearDownClass", &tear_down_class);
    b.def("test_load_model_without_explicit_inference_hardware_chooses_default", &test_default_hardware);
    b.def("test_load_with_invalid_params_raises_indicative_exceptions", &test_invalid_params);
    b.def("test_benchmark_cpu_loaded_onnx_model_latencies_for_different_batch_sizes", &test_cpu_latencies);
    // The leading underscore keeps unittest from collecting this as a test, as its loader picks
    // methods whose names begin with `test`. It takes arguments and is called by `run_check`.
    b.def("_test_load_and_benchmark_model", &check_load_and_benchmark, py::arg("model_path"),
          py::arg("framework_type"), py::arg("inference_hardware"), py::arg("input_dims"), py::arg("static_batch_size"),
          py::arg("benchmark_repititions") = 5, py::arg("num_warmup_calls") = 1);
    b.def("test_load_and_predict_onnx_model", &test_onnx);
    b.def("test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1", &test_openvino_batch_1);
    b.def("test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16", &test_openvino_batch_16);
    b.def("test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64", &test_openvino_zip_batch_64);
    b.def("test_load_and_predict_trt_model", &test_trt);
    b.def("test_load_and_predict_tf2_models_from_zip_file", &test_tf2_zip_files);
    b.def("test_load_and_predict_tf2_models_from_tar_file", &test_tf2_tar_file);
    b.def("test_load_and_predict_tf2_zip_local_model", &test_tf2_zip_local);
    b.def("test_load_and_predict_tf2_tar_local_model", &test_tf2_tar_local);
    b.def("test_load_and_predict_keras_model", &test_keras);
    b.def("test_load_and_predict_torchscript_model", &test_torchscript);
    b.def("test_that_we_log_info_level_when_passing_debug_verbosity", &test_debug_logs_info);
    b.def("test_that_we_dont_log_info_level_when_passing_warning_verbosity", &test_warning_keeps_info_out);
    b.def("test_that_we_create_log_directory_if_it_doesnt_exist", &test_log_directory_made_again);
    b.def("test_that_we_get_expected_error_when_passing_invalid_verbosity", &test_invalid_verbosity);
    // Also underscored and so not collected. The logging tests call it by this name.
    b.def("_clean_log_directory", &clean_log_directory);
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    // Comes before the imports and the suite definition, both of which depend on the module being
    // set up for lookups.
    here.hold(m);
    tvx::bind_imports(m, {{"os", "os"},
                          {"shutil", "shutil"},
                          {"tempfile", "tempfile"},
                          {"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"urlcleanup", "urllib.request", "urlcleanup"},
                          {"np", "numpy"},
                          {"ModelBenchmarks", "tarvex.common.data_classes.inferencer_benchmark_result",
                           "ModelBenchmarks"},
                          {"FilesDataInterface", "tarvex.common.data_interface.files_data_interface",
                           "FilesDataInterface"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"InferenceHardware", "tarvex.common.enums.inference_hardware", "InferenceHardware"},
                          {"EmptyInputValue", "tarvex.common.exceptions", "EmptyInputValue"},
                          {"InvalidInputDimensions", "tarvex.common.exceptions", "InvalidInputDimensions"},
                          {"FrameworkNotSupportedError", "tarvex.common.exceptions", "FrameworkNotSupportedError"},
                          {"CheckpointFileDoesNotExistError", "tarvex.common.exceptions",
                           "CheckpointFileDoesNotExistError"},
                          {"InvalidStaticBatchSize", "tarvex.common.exceptions", "InvalidStaticBatchSize"},
                          {"InvalidLoggingLevel", "tarvex.common.exceptions", "InvalidLoggingLevel"},
                          {"LoggerManager", "tarvex.common.logger_factory", "LoggerManager"},
                          {"GPU_PRESENT", "tarvex.inference.config", "GPU_PRESENT"},
                          {"Tarvex", "tarvex.inference.tarvex_manager", "Tarvex"},
                          {"LoadedModel", "tarvex.inference.tarvex_manager", "LoadedModel"}});
    // Read once when the module is set up, so the variable must be set before that. The default
    // applies when the variable is absent; one that is set but empty is used as it is.
    py::object store = here("os").attr("environ").attr("get")(kStoreVariable, kDefaultStore);
    // Removes every trailing slash, because the object paths bring their own at the front.
    m.attr("s3_public_vorn_bucket") = store.attr("rstrip")("/");
    // Last, because the base class TestCase comes from the import table.
    define_suite(m);
}

}  // namespace tests::e2e_tests::test_tarvex_manager
