// tests.tarvex_installation_test_suite: the installation check as the named suite
// "installation_tests".
#include "tests/suite_runner.hpp"

namespace tests::tarvex_installation_test_suite {
namespace {

// At import, define() holds the module in this handle, binds the imported names on it and then
// declares the runner class. The class's hook, add_installation_tests, later fetches its test case
// back through the same handle, so holding must come before any lookup. An import that raises in
// bind_suites leaves define() before the runner is declared.
tvx::Module here;

void add_installation_tests(py::object self) {
    suite_runner::add_case(self, suite_runner::named_suite(here, self, "installation_tests"),
                           here("TestTarvexInstallation"));
}

// The framework suites are imported too, although nothing here runs them: the installation check
// is run only where they import.
void bind_suites(py::module_ &m) {
    const std::string inferencers = "tests.unit_tests.test_inferencers.";
    tvx::bind_imports(m, {{"GPU_PRESENT", "tarvex", "GPU_PRESENT"}});
    // Each pair is a module name and a class name: the first imports TestKerasInferencer from
    // tests.unit_tests.test_inferencers.test_keras_inferencer. The joined string is a temporary
    // that lives until the statement ends, long enough for c_str().
    for (auto suite : std::vector<std::pair<const char *, const char *>>{
             {"test_keras_inferencer", "TestKerasInferencer"},
             {"test_onnx_inferencer", "TestOnnxInferencer"},
             {"test_openvino_inferencer", "TestOpenVinoInferencer"},
             {"test_tensorflow_inferencer", "TestTF2Inferencer"},
             {"test_torchscript_inferencer", "TestTorchScriptInferencer"}})
        m.attr(suite.second) = tvx::import_from((inferencers + suite.first).c_str(), suite.second);
    tvx::bind_imports(m, {{"TestModelBenchmarks", "tests.unit_tests.test_model_benchmarks_print",
                           "TestModelBenchmarks"}});
    suite_runner::bind_optional(m, (inferencers + "test_trt_inferencer").c_str(), "TestTRTInferencer");
    tvx::bind_imports(m, {{"TestTarvexInstallation", "tests.installation_tests.test_tarvex_installation",
                           "TestTarvexInstallation"}});
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    suite_runner::bind_framework_imports(m);
    bind_suites(m);
    // The table ties the hook's Python name to the function that fills the suite.
    suite_runner::define_named_runner(here, m, "TarvexInstallationTestSuiteRunner",
                                      "\n    Runs the installation check by name.\n    ",
                                      {{"_init_installation_tests_suite", &add_installation_tests}});
    suite_runner::define_main(here, "TarvexInstallationTestSuiteRunner");
}

}  // namespace tests::tarvex_installation_test_suite
