/*
 * Builds the pydantic class `ModelBenchmarks` when `define` runs: one table of field names and
 * Optional types supplies both the annotations and the defaults, so an instance can be made
 * without arguments. Its `__str__` and `__repr__` share one function, which reads the fields
 * through `dict()`, turns floats into texts with units and prints the result as JSON. That
 * function takes `json` from the module held in `here`, so `define` must have run first.
 */
#include "core/pyhelpers.hpp"

#include <utility>
#include <vector>

namespace tarvex::common::data_classes::inferencer_benchmark_result {
namespace {

tvx::Module here;

// ".2f" text of a float plus its unit, chosen by the field name.
py::str printed_float(const std::string &field, double value) {
    // The returned buffer is the caller's to release with PyMem_Free; null means a Python error is
    // already set, which the throw carries on.
    char *text = PyOS_double_to_string(value, 'f', 2, 0, nullptr);
    if (!text) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    // Milliseconds are the fallback, so a new float field that is no duration needs its own
    // branch. For example, `total_memory_size` 512.0 gives "512.00 mb" and `h_to_d_mean` 1.5 gives
    // "1.50 ms".
    if (field == "throughput")
        out += " fps";
    else if (field.find("memory") != std::string::npos)
        out += " mb";
    else
        out += " ms";
    return py::str(out);
}

// "<ModelBenchmarks: {json of the fields, floats as '.2f' texts with their units}>"
py::str benchmarks_text(py::object self) {
    py::dict values = self.attr("dict")();
    py::dict shown;
    for (auto item : values) {
        const std::string key = tvx::str(item.first);
        // Only floats become texts; integers, booleans and None pass unchanged and appear in the
        // JSON as numbers, true/false and null.
        if (PyFloat_Check(item.second.ptr()))
            shown[item.first] = printed_float(key, PyFloat_AsDouble(item.second.ptr()));
        else
            shown[item.first] = item.second;
    }
    return py::str("<ModelBenchmarks: " + tvx::str(here("json").attr("dumps")(shown, py::arg("indent") = 4)) + ">");
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"json", "json"},
                          {"Schema", "tarvex.common.abstractions.schema", "Schema"},
                          {"tarvex_version", "tarvex.version", "version"}});
    py::object Schema = m.attr("Schema"), tarvex_version = m.attr("tarvex_version");

    py::object Optional = tvx::import_from("typing", "Optional");
    py::object int_ = Optional[tvx::builtin("int")], float_ = Optional[tvx::builtin("float")];
    py::object bool_ = Optional[tvx::builtin("bool")], str_ = Optional[tvx::builtin("str")];
    const std::vector<std::pair<const char *, py::object>> fields = {
        {"batch_size", int_},
        {"batch_inf_time", float_},
        {"batch_inf_time_variance", float_},
        {"system_startpoint_memory_used", float_},
        {"model_memory_used", float_},
        {"post_inference_memory_used", float_},
        {"total_memory_size", float_},
        {"throughput", float_},
        {"sample_inf_time", float_},
        {"include_io", bool_},
        {"framework_type", str_},
        {"framework_version", str_},
        {"inference_hardware", str_},
        {"tarvex_version", str_},
        {"date", str_},
        {"ctime", int_},
        {"h_to_d_mean", float_},
        {"d_to_h_mean", float_},
        {"h_to_d_variance", float_},
        {"d_to_h_variance", float_},
    };
    tvx::ClassBuilder cls(m, "ModelBenchmarks", py::make_tuple(Schema), "\n    The model's benchmarks\n    ");
    py::dict annotations;
    for (const auto &f : fields) {
        annotations[f.first] = f.second;
        cls.attr(f.first, std::string(f.first) == "tarvex_version" ? tarvex_version : py::object(py::none()));
    }
    // Must be set before `build()`, as pydantic collects a model's fields from its annotations
    // while the class is created.
    cls.attr("__annotations__", annotations);

    cls.def("__str__", &benchmarks_text).def("__repr__", &benchmarks_text);
    cls.build();
}

}  // namespace tarvex::common::data_classes::inferencer_benchmark_result
