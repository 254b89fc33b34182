// tests.unit_tests.test_inferencers.test_trt_inferencer: the TensorRT adapter held to the contract, and
// to what only it offers: outputs on the host or on the GPU, copy statistics, input verification,
// per-layer profiling and the benchmark modes. Where the adapter cannot be imported (no TensorRT or
// CUDA bindings), the suite class is an empty TestCase.
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

#include <functional>

namespace tests::unit_tests::test_inferencers::test_trt_inferencer {
namespace {

namespace suite = tests::framework_suite;

// Builds the suite in two stages: define() binds the general imports and tries the adapter, and
// only if that import succeeds does define_suite() register the checks. The checks find Python
// names through this handle. Most work on an adapter cached on the test instance, which tear_down
// drops again; those that need other constructor settings build their own. Class set-up must have
// stored the checkpoint paths before any adapter is made.
tvx::Module here;

const char *const kCheckpointFile = "/tmp/pellan_imagenet_resnet18_VORN.RTX3070.pkl";
const char *const kMultiInputsFile = "/tmp/trt_multi_input_model.pkl";
const char *const kSampleObject = "pellan_imagenet_resnet18_VORN.RTX3070.pkl";
const char *const kMultiInputsObject = "models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl";
// Used for both benchmark modes, so that their throughputs are compared at the same batch size.
const int kModesBatchSize = 64;

py::object np() { return here("np"); }

void set_up_class(py::object cls) {
    // A checkpoint already on disk is reused, so after the stored object changes, the local file
    // has to be deleted to get the new one.
    if (!tvx::truthy(here("Path")(kCheckpointFile).attr("exists")()))
        suite::download(here, "PUBLIC_MODEL_STORE", kSampleObject, py::str(kCheckpointFile));
    cls.attr("checkpoint_file") = kCheckpointFile;
    // Only the path is recorded here; the multi-input check downloads the file itself, so the
    // other checks do not wait for it.
    cls.attr("checkpoint_multi_inputs_file") = kMultiInputsFile;
}

void tear_down(py::object self) {
    // The guard is needed because some checks never call create_inferencer, and deleting an absent
    // attribute would raise.
    if (py::hasattr(self, "_inferencer")) py::delattr(self, "_inferencer");
    py::object gc = here("gc");
    gc.attr("collect")();
    // gc.garbage holds strong references to objects the collector could not free. Clearing it
    // drops them, and the second collection can then reclaim cycles they kept alive.
    gc.attr("garbage").attr("clear")();
    gc.attr("collect")();
}

void set_up(py::object self) {
    // The contract's set-up runs first so that the values assigned below win over any it sets
    // under the same names.
    suite::contract_set_up(here, self);
    self.attr("inferencer_type") = here("TRTInferencer");
    self.attr("input_dtype") = np().attr("float32");
    self.attr("input_dims") = suite::one_shape({3, 224, 224});
    self.attr("try_fetch_input_dimensions") = true;
    // This flag does double duty: new_adapter passes it unchanged as the static_batch_size
    // argument, so the adapter receives true and not a number.
    self.attr("try_fetch_static_batch_size") = true;
    self.attr("forward_pass_supported") = true;
}

// TRTInferencer(checkpoint_file, static_batch_size=<try_fetch_static_batch_size>, device=0,
// inference_dtype=<input_dtype>[, profiling=True]): a new adapter on every call.
py::object new_adapter(py::handle self, bool profiling) {
    py::dict keywords;
    keywords["static_batch_size"] = self.attr("try_fetch_static_batch_size");
    keywords["device"] = 0;
    keywords["inference_dtype"] = self.attr("input_dtype");
    // The key is added only when wanted, so an ordinary adapter is built with the constructor's
    // own default for profiling.
    if (profiling) keywords["profiling"] = true;
    return here("TRTInferencer")(self.attr("checkpoint_file"), **keywords);
}

// The first call in a test creates the adapter and later calls return the same object, so state
// left on it is visible to the rest of that test. unittest makes a new instance for each test
// method, so the cache is not shared between tests.
py::object create_inferencer(py::object self) {
    if (!py::hasattr(self, "_inferencer")) self.attr("_inferencer") = new_adapter(self, false);
    return self.attr("_inferencer");
}

// NumPy's default relative tolerance is 1e-7 with no absolute tolerance. Neighbouring float16
// values lie much further apart (after 1.0 comes about 1.00098), so half-precision arrays pass
// only if they are equal once rounded.
py::object assert_allclose(py::handle actual, py::handle desired) {
    return np().attr("testing").attr("assert_allclose")(actual, desired);
}

// int64 differs from the float32 that set_up chooses for the other adapters. Only the stored
// attribute is compared; no prediction is run with it.
void test_initialize_with_custom_dtype(py::object self) {
    py::object inferencer = here("TRTInferencer")(self.attr("checkpoint_file"),
                                                  py::arg("inference_dtype") = np().attr("int64"));
    self.attr("assertEqual")(inferencer.attr("inference_dtype"), np().attr("int64"));
}

// Both ways of naming each output device give the same values; the host result is the runner's own
// array, so the first host result is copied before the second call rewrites it, and every comparison
// of GPU results against the host result is made at the same half precision.
void test_predict_gpu_output(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // One input serves every call below, so differences can come only from the output path.
    py::object x = inferencer.attr("_build_dummy_inputs")(self.attr("input_dims"));
    py::object comparison_dtype = np().attr("float16");
    py::object hw = here("InferenceHardware");
    py::object cpu_output1 =
        inferencer.attr("predict")(x, py::arg("output_device") = hw.attr("CPU"))[py::int_(0)].attr("copy")();
    py::object cpu_output2 = inferencer.attr("predict")(x, "cpu")[py::int_(0)];
    assert_allclose(cpu_output1.attr("astype")(comparison_dtype), cpu_output2.attr("astype")(comparison_dtype));
    py::object gpu_output1 = inferencer.attr("predict")(x, py::arg("output_device") = hw.attr("GPU"))[py::int_(0)];
    py::object gpu_output2 = inferencer.attr("predict")(x, "gpu")[py::int_(0)];
    self.attr("assertIsInstance")(gpu_output1, here("torch").attr("Tensor"));
    self.attr("assertIsInstance")(gpu_output2, here("torch").attr("Tensor"));
    // Takes the first output, moves it to the host and rounds it to half precision. The move must
    // come before numpy(), which PyTorch refuses for a tensor in GPU memory.
    auto on_host = [&](py::object out) {
        return out[py::int_(0)].attr("to")("cpu").attr("numpy")().attr("astype")(comparison_dtype);
    };
    // Each result is converted before the next predict call, so the comparison holds even if a
    // later call reuses the output memory.
    py::object gpu_output1_cpu = on_host(inferencer.attr("predict")(x, py::arg("output_device") = hw.attr("GPU")));
    py::object gpu_output2_cpu = on_host(inferencer.attr("predict")(x, "gpu"));
    assert_allclose(gpu_output1_cpu, gpu_output2_cpu);
    // This links the two groups: the host results were matched with each other, as were the GPU
    // results, so one comparison across them is enough.
    assert_allclose(cpu_output1.attr("astype")(comparison_dtype), gpu_output2_cpu);
}

void test_trt_multi_inputs_inference(py::object self) {
    py::list input_dims = suite::decoder_input_dims();
    suite::download(here, "RESEARCH_MODEL_STORE", kMultiInputsObject, self.attr("checkpoint_multi_inputs_file"));
    // A separate adapter is built because the checkpoint differs from the cached one's. The
    // dimensions are given explicitly, then expected back both from the attribute and from the
    // model query.
    py::object model = here("TRTInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_multi_inputs_file"),
                                             py::arg("inference_hardware") = here("InferenceHardware").attr("GPU"),
                                             py::arg("input_dims") = input_dims);
    self.attr("assertEquals")(model.attr("input_dims"), input_dims);
    self.attr("assertEquals")(model.attr("fetch_model_batch_size")(), 1);
    self.attr("assertEquals")(model.attr("fetch_model_input_dimensions")(), input_dims);
    py::object benchmarks = model.attr("benchmark")(1);
    self.attr("assertTrue")(benchmarks);
}

// The names are keys of the benchmark result's dict() form and are shared by the checks with and
// without include_io.
const char *const kCopyStatistics[] = {"h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance"};

void check_copy_statistics(py::object self, bool include_io, const char *assertion) {
    py::object inferencer = self.attr("create_inferencer")();
    // self._inferencer is the adapter that create_inferencer has just cached, so the call above
    // must come first.
    py::object benchmark_results = inferencer.attr("benchmark")(self.attr("_inferencer").attr("static_batch_size"),
                                                                py::arg("include_io") = include_io);
    // Presence is checked for all names before any value. Without include_io the keys must still
    // exist and hold None; leaving them out would fail here.
    for (const char *name : kCopyStatistics) self.attr("assertIn")(name, benchmark_results.attr("dict")());
    // The assertion is a unittest method name looked up on the test, which lets one body check for
    // both set and unset values.
    for (const char *name : kCopyStatistics) self.attr(assertion)(benchmark_results.attr("dict")()[name]);
}

void test_copy_statistics_with_include_io(py::object self) { check_copy_statistics(self, true, "assertIsNotNone"); }
void test_copy_statistics_without_include_io(py::object self) { check_copy_statistics(self, false, "assertIsNone"); }

// Goes through the library's front end, whereas new_adapter calls the constructor directly; the
// profiling check covers both routes.
py::object load(py::handle self, bool profiling) {
    return here("tarvex").attr("load")(py::arg("model_path") = self.attr("checkpoint_file"),
                                       py::arg("framework_type") = "trt", py::arg("profiling") = profiling);
}

void test_create_inferencer_with_profiling(py::object self) {
    // The cached adapter is built without profiling, so this check needs its own.
    py::object inferencer = new_adapter(self, true);
    self.attr("assertTrue")(inferencer.attr("benchmark")(py::arg("batch_size") = 1));
    inferencer.attr("get_layers_profile_dataframe")();
    tvx::print(inferencer.attr("get_bottlenecks")(20));
    inferencer = py::none();  // released before anything else is loaded

    py::object model = load(self, true);
    self.attr("assertTrue")(model.attr("benchmark")(1));
    py::object bottlenecks = model.attr("get_bottlenecks")(22);
    py::object profile = model.attr("get_layers_profile_dataframe")();
    self.attr("assertIsInstance")(profile, here("pd").attr("DataFrame"));
    // For a DataFrame the length is its row count, so the sample model must have at least 22
    // profiled layers for this to hold.
    self.attr("assertEqual")(py::len(bottlenecks), 22);
    // iloc selects by position, so this reads the top row even if the frame's index labels do not
    // start at 0.
    auto first_of = [&](const char *column) -> py::object { return bottlenecks[column].attr("iloc")[py::int_(0)]; };
    self.attr("assertIsInstance")(first_of("Layer Name"), tvx::builtin("str"));
    self.attr("assertIsInstance")(first_of("ms"), tvx::builtin("float"));
    self.attr("assertIsInstance")(first_of("Percentage"), tvx::builtin("float"));

    // The same checkpoint loaded without profiling must refuse the layer profile, which shows that
    // the data depends on the flag.
    model = load(self, false);
    tvx::with(self.attr("assertRaises")(tvx::builtin("AssertionError")),
              [&](py::object) { model.attr("get_layers_profile_dataframe")(); });
}

// benchmark(batch_size=64, benchmark_mode=<mode>) inside the NVTX range "Benchmark Mode: <mode name>".
py::object benchmark_in_range(py::handle self, py::handle nvtx, py::handle inferencer, const char *mode) {
    // Declared outside the lambda and filled by reference, so the result is still available after
    // the range has closed.
    py::object record;
    tvx::with(nvtx.attr("annotate")(py::str("Benchmark Mode: ") + py::str(mode)), [&](py::object) {
        record = inferencer.attr("benchmark")(py::arg("batch_size") = kModesBatchSize,
                                              py::arg("benchmark_mode") = here("TRTBenchmarkMode").attr(mode));
    });
    self.attr("assertTrue")(record);
    tvx::print(record);
    return record;
}

// Only a missing NVTX package lets the check pass without measuring: an import error of the library
// during the benchmarks is an error of the check.
void test_benchmark_method_single_context_async(py::object self) {
    py::object nvtx;
    try {
        // The import stands alone in the try block, so the handler cannot catch an error from the
        // benchmarks.
        nvtx = tvx::import("nvtx");
    } catch (py::error_already_set &e) {
        // Anything but an import error is passed on. The plain return that follows makes the check
        // pass, not skip.
        if (!e.matches(PyExc_ImportError)) throw;
        tvx::print("nvtx is not installed - skipping test");
        return;
    }
    py::object inferencer = self.attr("create_inferencer")();
    // Both modes run on the same adapter, so the ratio compares the modes and not two separately
    // loaded models.
    py::object synced = benchmark_in_range(self, nvtx, inferencer, "SINGLE_CONTEXT_SYNCED");
    py::object async = benchmark_in_range(self, nvtx, inferencer, "SINGLE_CONTEXT_ASYNC");
    py::object async_throughput = async.attr("throughput"), synced_throughput = synced.attr("throughput");
    // Asynchronous mode must be at least ten percent faster: with 1000 synced, 1100 is the least
    // that passes. The result depends on timing, so other load on the machine can affect it.
    self.attr("assertTrue")(async_throughput >= py::float_(1.1) * synced_throughput);
}

void test_get_model_legend(py::object self) {
    py::object legend = self.attr("create_inferencer")().attr("legend");
    self.attr("assertTrue")(legend);
    self.attr("assertTrue")(!legend.contains("layers_dataframe"));
}

void test_get_model_legend_with_profiling(py::object self) {
    // The legend is read from a fresh profiling adapter, since the cached one would lack the layer
    // table.
    py::object legend = new_adapter(self, true).attr("legend");
    self.attr("assertTrue")(legend.contains("layers_dataframe"));
}

// The error is given by its bound name in this module. Callers build their inputs before the call,
// so an error during that preparation is not mistaken for the expected refusal.
void expect_refused(py::handle self, const char *error, const std::function<void()> &call) {
    tvx::with(self.attr("assertRaises")(here(error)), [&](py::object) { call(); });
}

void test_verify_inputs_dtype_mismatch(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // The data types go in as a list, here with one entry for the model's single input. float64
    // conflicts with the float32 the adapter was created with.
    py::list dtypes;
    dtypes.append(np().attr("float64"));
    py::object x = inferencer.attr("_build_dummy_inputs")(self.attr("input_dims"), py::arg("dtype") = dtypes);
    expect_refused(self, "DTypeError", [&] { inferencer.attr("verify_inputs")(x); });
}

void test_verify_inputs_max_batch_size(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object x = inferencer.attr("_build_dummy_inputs")(self.attr("input_dims"));
    // One more than the maximum is the smallest size that must be refused: a maximum of 8 would
    // give a batch of 9.
    x = inferencer.attr("_build_dummy_batch")(x, py::arg("batch_size") = py::object(inferencer.attr("max_batch_size")) + py::int_(1));
    expect_refused(self, "MaxBatchSizeExceededError", [&] { inferencer.attr("verify_inputs")(x); });
}

void test_verify_inputs_shape_mismatch(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // Only the height differs, 225 against 224, so rank and channel count cannot be the cause of
    // the refusal.
    py::object x = inferencer.attr("_build_dummy_inputs")(suite::one_shape({3, 225, 224}));
    expect_refused(self, "InvalidInputDimensions", [&] { inferencer.attr("verify_inputs")(x); });
}

void test_safe_predict(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // A matching input has to pass first, which rules out a safe_predict that refuses everything.
    inferencer.attr("safe_predict")(inferencer.attr("_build_dummy_inputs")(suite::one_shape({3, 224, 224})));
    py::object x = inferencer.attr("_build_dummy_inputs")(suite::one_shape({3, 225, 224}));
    expect_refused(self, "InvalidInputDimensions", [&] { inferencer.attr("safe_predict")(x); });
}

// Runs only once TRTInferencer is bound. The contract's base class is imported here and not in
// define(), so the fallback path does without it.
void define_suite(py::module_ &m) {
    tvx::bind_imports(m, {{"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    m.attr("PUBLIC_MODEL_STORE") = suite::kPublicModelStore;
    m.attr("RESEARCH_MODEL_STORE") = suite::kResearchModelStore;

    // Deriving from the contract class brings in its checks, which use the set-up and
    // create_inferencer registered below.
    tvx::ClassBuilder b(m, "TestTRTInferencer", py::make_tuple(m.attr("AbstractInferencerTest")));
    b.def_class("setUpClass", &set_up_class);
    b.def("tearDown", &tear_down);
    b.def("setUp", &set_up);
    b.def("create_inferencer", &create_inferencer);
    b.def("test_initialize_with_custom_dtype", &test_initialize_with_custom_dtype);
    b.def("test_predict_with_torch_with_gpu_device_output_return_the_same_numpy_tensor", &test_predict_gpu_output);
    b.def("test_trt_multi_inputs_inference", &test_trt_multi_inputs_inference);
    b.def("test_predict_benchmark_contains_trt_specific_fields_with_include_io", &test_copy_statistics_with_include_io);
    b.def("test_predict_benchmark_contains_trt_specific_fields_without_include_io",
          &test_copy_statistics_without_include_io);
    b.def("test_create_inferencer_with_profiling", &test_create_inferencer_with_profiling);
    b.def("test_benchmark_method_single_context_async", &test_benchmark_method_single_context_async);
    b.def("test_get_model_legend", &test_get_model_legend);
    b.def("test_get_model_legend_with_profiling", &test_get_model_legend_with_profiling);
    b.def("test_verify_inputs_dtype_mismatch", &test_verify_inputs_dtype_mismatch);
    b.def("test_verify_inputs_max_batch_size", &test_verify_inputs_max_batch_size);
    b.def("test_verify_inputs_shape_mismatch", &test_verify_inputs_shape_mismatch);
    b.def("test_safe_predict", &test_safe_predict);
    // Comes after the last def, so that the class is built with every check registered.
    b.build();

    // The fallback path returns from define() before this point, so load_tests is set up only for
    // the full suite.
    suite::def_load_tests(here);
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"gc", "gc"},
                          {"Path", "pathlib", "Path"},
                          {"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"pd", "pandas"},
                          {"torch", "torch"},
                          {"tarvex", "tarvex"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"TRTBenchmarkMode", "tarvex", "TRTBenchmarkMode"},
                          {"DTypeError", "tarvex.common.exceptions", "DTypeError"},
                          {"MaxBatchSizeExceededError", "tarvex.common.exceptions", "MaxBatchSizeExceededError"},
                          {"InvalidInputDimensions", "tarvex.common.exceptions", "InvalidInputDimensions"}});
    // Without TensorRT or its CUDA bindings the suite has no checks.
    try {
        // Imported separately from the list above so that a failure of this one import can be
        // caught.
        m.attr("TRTInferencer") = tvx::import_from("tarvex.frameworks.trt_inferencer", "TRTInferencer");
    } catch (py::error_already_set &e) {
        // A missing Python module raises ImportError, and a native library that ctypes cannot load
        // raises OSError. Other errors are passed on, so a different failure in the adapter is not
        // hidden behind an empty suite.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ImportError)) throw;
        // The class keeps its usual name, so a test run that selects it by name still finds it,
        // with no test methods inside.
        tvx::ClassBuilder empty(m, "TestTRTInferencer", py::make_tuple(m.attr("TestCase")));
        empty.build();
        return;
    }
    define_suite(m);
}

}  // namespace tests::unit_tests::test_inferencers::test_trt_inferencer
