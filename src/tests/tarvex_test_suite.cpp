// tests.tarvex_test_suite: the full verification of the library on this machine, as two named
// suites: "unit_tests" (the benchmark record check and every framework suite, TensorRT's only where a
// GPU is reported) and "end_to_end_tests" (the loading front end).
#include "tests/suite_runner.hpp"

namespace tests::tarvex_test_suite {
namespace {

// Importing the module binds the test cases on it as attributes and declares a runner class with
// two hooks, one for each suite. The hooks fetch the cases by name through this handle when they
// run, so a name used there must have been bound by bind_suites first. Only the TensorRT case may
// be absent, and add_unit_tests checks for it.
tvx::Module here;

constexpr const char *kInferencers = "tests.unit_tests.test_inferencers.";

void add_unit_tests(py::object self) {
    py::object suite = suite_runner::named_suite(here, self, "unit_tests");
    // Cases are added in this order, not in the order of import. All eight names need a binding:
    // seven come from the loop in bind_suites, TestModelBenchmarks from its own import there.
    for (const char *name : {"TestModelBenchmarks", "TestOnnxInferencer", "TestOpenVinoInferencer",
                             "TestKerasInferencer", "TestTF2Inferencer", "TestTorchScriptInferencer",
                             "TestTFLiteInferencer", "TestPytorchInferencer"})
        suite_runner::add_case(self, suite, here(name));
    // Returning here keeps the eight cases already added.
    if (!tvx::truthy(here("GPU_PRESENT"))) return;
    py::object module = here.module();
    // The attribute is tested before the lookup below, since bind_optional may have left it
    // unbound; the suite then goes on without it after a printed notice.
    if (!py::hasattr(module, "TestTRTInferencer")) {
        tvx::print("A GPU is present, but the TensorRT suite could not be imported: it is left out.");
        return;
    }
    suite_runner::add_case(self, suite, here("TestTRTInferencer"));
}

void add_end_to_end_tests(py::object self) {
    suite_runner::add_case(self, suite_runner::named_suite(here, self, "end_to_end_tests"), here("TestTarvexE2E"));
}

void bind_suites(py::module_ &m) {
    const std::string inferencers = kInferencers;
    tvx::bind_imports(m, {{"GPU_PRESENT", "tarvex", "GPU_PRESENT"}});
    for (auto suite : std::vector<std::pair<const char *, const char *>>{
             {"test_keras_inferencer", "TestKerasInferencer"},
             {"test_onnx_inferencer", "TestOnnxInferencer"},
             {"test_openvino_inferencer", "TestOpenVinoInferencer"},
             {"test_pytorch_inferencer", "TestPytorchInferencer"},
             {"test_tensorflow_inferencer", "TestTF2Inferencer"},
             {"test_tflite_inferencer", "TestTFLiteInferencer"},
             {"test_torchscript_inferencer", "TestTorchScriptInferencer"}})
        m.attr(suite.second) = tvx::import_from((inferencers + suite.first).c_str(), suite.second);
    tvx::bind_imports(m, {{"TestModelBenchmarks", "tests.unit_tests.test_model_benchmarks_print",
                           "TestModelBenchmarks"}});
    // Attempted whether or not a GPU is reported; add_unit_tests decides later if the case is
    // used.
    suite_runner::bind_optional(m, (inferencers + "test_trt_inferencer").c_str(), "TestTRTInferencer");
    tvx::bind_imports(m, {{"TestTarvexE2E", "tests.e2e_tests.test_tarvex_manager", "TestTarvexE2E"}});
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    suite_runner::bind_framework_imports(m);
    bind_suites(m);
    suite_runner::define_named_runner(here, m, "TarvexTestSuiteRunner",
                                      "\n    Runs the unit and end-to-end suites of the library by name.\n    ",
                                      {{"_init_unit_tests_suite", &add_unit_tests},
                                       {"_init_end_to_end_tests_suite", &add_end_to_end_tests}});
    suite_runner::define_main(here, "TarvexTestSuiteRunner");
}

}  // namespace tests::tarvex_test_suite
