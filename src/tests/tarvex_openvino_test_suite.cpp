// tests.tarvex_openvino_test_suite: a partial verification of the OpenVINO integration, the benchmark
// record check, the OpenVINO suite and the OpenVINO end-to-end tests, as two suites to run.
#include "tests/suite_runner.hpp"

namespace tests::tarvex_openvino_test_suite {
namespace {

tvx::Module here;

void add_unit_tests(py::object self) {
    py::object suite = self.attr("unit_tests_suite");
    suite_runner::add_case(self, suite, here("TestModelBenchmarks"));
    suite_runner::add_case(self, suite, here("TestOpenVinoInferencer"));
}

// The three OpenVINO scenarios of the end-to-end suite, one test each (the suite's class fixture
// runs around them).
void add_end_to_end_tests(py::object self) {
    py::object e2e = tvx::import_from("tests.e2e_tests.test_tarvex_manager", "TestTarvexE2E");
    py::object suite = self.attr("end_to_end_tests_suite");
    for (const char *test : {"test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1",
                             "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16",
                             "test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64"})
        suite.attr("addTest")(e2e(test));
}

void init(py::object self) {
    self.attr("test_loader") = here("TestLoader")();
    self.attr("unit_tests_suite") = here("TestSuite")();
    self.attr("_add_modules_to_unit_tests_suite")();
    self.attr("end_to_end_tests_suite") = here("TestSuite")();
    self.attr("_add_modules_to_end_to_end_tests_suite")();
    self.attr("test_runner") =
        here("TextTestRunner")(py::arg("verbosity") = 3, py::arg("stream") = here("sys").attr("stdout"));
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    suite_runner::bind_framework_imports(m);
    tvx::bind_imports(m, {{"TestOpenVinoInferencer", "tests.unit_tests.test_inferencers.test_openvino_inferencer",
                           "TestOpenVinoInferencer"},
                          {"TestModelBenchmarks", "tests.unit_tests.test_model_benchmarks_print",
                           "TestModelBenchmarks"}});
    tvx::ClassBuilder b(m, "TarvexOpenVinoTestSuiteRunner", py::tuple(),
                        "\n    The OpenVINO suites: `unit_tests_suite` and `end_to_end_tests_suite`, run with "
                        "`test_runner`.\n    ");
    b.def("__init__", &init);
    b.def("_add_modules_to_unit_tests_suite", &add_unit_tests);
    b.def("_add_modules_to_end_to_end_tests_suite", &add_end_to_end_tests);
    b.build();
}

}  // namespace tests::tarvex_openvino_test_suite
