// tests.unit_tests.test_model_benchmarks_print: the benchmark record's fields and printed form,
// without any model.
#include "core/pyhelpers.hpp"

namespace tests::unit_tests::test_model_benchmarks_print {
namespace {

// The test looks up `ModelBenchmarks` through this when it runs, so `define` must have called
// `hold` first.
tvx::Module here;

// The inputs agree with each other: with a batch of 1, batch and sample times are equal, and 1000
// / 33.6876 ms gives the 29.6845 throughput.
void test_repr_and_str_calls(py::object self) {
    py::object benchmarks = here("ModelBenchmarks")(
        py::arg("batch_size") = 1, py::arg("batch_inf_time") = 33.687615394592285,
        py::arg("batch_inf_time_variance") = 24.89509298527537, py::arg("model_memory_used") = py::none(),
        py::arg("throughput") = 29.684499430628303, py::arg("sample_inf_time") = 33.687615394592285);
    py::object assert_equal = self.attr("assertEqual");
    assert_equal(benchmarks.attr("batch_size"), 1);
    assert_equal(benchmarks.attr("batch_inf_time"), 33.687615394592285);
    assert_equal(benchmarks.attr("batch_inf_time_variance"), 24.89509298527537);
    assert_equal(benchmarks.attr("model_memory_used"), py::none());
    assert_equal(benchmarks.attr("throughput"), 29.684499430628303);
    assert_equal(benchmarks.attr("sample_inf_time"), 33.687615394592285);
    // Constructing `py::str` from an object runs Python's `str()` on it, so the checks below see
    // the record's printed form.
    py::str text(benchmarks);
    tvx::print(text);
    // 29.6845 is expected as 29.68; the quotes and trailing comma are matched too, so a layout
    // change fails here.
    self.attr("assertTrue")(text.contains("\"29.68 fps\","));
    // 33.6876 must round up to 33.69; truncating would give 33.68 and fail.
    self.attr("assertTrue")(text.contains("\"33.69 ms\","));
    self.attr("assertTrue")(text.contains("batch_size"));
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"ModelBenchmarks", "tarvex.common.data_classes.inferencer_benchmark_result",
                           "ModelBenchmarks"}});
    here.hold(m);
    // The base class is read from `m`, so the imports must be bound before this.
    tvx::ClassBuilder b(m, "TestModelBenchmarks", py::make_tuple(m.attr("TestCase")));
    // unittest's default loader collects methods by the `test` prefix, so the Python name must
    // keep it.
    b.def("test_repr_and_str_calls", &test_repr_and_str_calls);
    b.build();
}

}  // namespace tests::unit_tests::test_model_benchmarks_print
