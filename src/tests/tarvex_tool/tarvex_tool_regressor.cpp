// tests.tarvex_tool.tarvex_tool_regressor: the `regression` sub-command. Compares the last two library
// versions recorded in the results table, model by model and framework by framework (and batch size
// by batch size where the table records it), prints a PASSED or FAILED report and writes the
// regression report (JSON).
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tests::tarvex_tool::tarvex_tool_regressor {
namespace {

tvx::Module here;

constexpr const char *kSeparator = "_SEPARATOR_";
constexpr const char *kKeyColumn = "Model_Framework";
constexpr const char *kBatchSize = "Batch Size";

// ---------------------------------------------------------------------------------------------
// Construction

// The versions, models and frameworks stay text as written ("3", "3.10"): read as numbers they
// would lose digits and could not be written into the report.
py::object read_results_table(py::object csv_path) {
    py::dict text_columns;
    for (const char *name : {"Tarvex Version", "Model", "Framework"}) text_columns[name] = here("str");
    try {
        // Only whole rows, read while no writer is changing the table.
        py::object rows = tvx::import("io").attr("BytesIO")(tests::tarvex_tool::files::read_table(csv_path));
        return here("pd").attr("read_csv")(rows, py::arg("dtype") = text_columns);
    } catch (py::error_already_set &e) {
        const std::string prefix = "The results table " + tvx::str(csv_path) + " could not be read: ";
        tvx::translate(e, {{{PyExc_ValueError}, PyExc_ValueError, prefix.c_str()}});
    }
}

void require_column(py::object self, py::handle column) {
    if (!self.attr("df").attr("columns").contains(column))
        tvx::raise(PyExc_ValueError, "The results table " + tvx::str(self.attr("_csv_path")) + " has no column \"" +
                                         tvx::str(column) + "\"");
}

void regressor_init(py::object self, py::object parsed_args) {
    self.attr("_csv_path") = parsed_args.attr("csv_path");
    self.attr("_metrics") = parsed_args.attr("metrics");
    py::object csv_path = self.attr("_csv_path");
    if (!tvx::truthy(here("os").attr("path").attr("exists")(csv_path)))
        tvx::raise(PyExc_FileNotFoundError, "Passed DataFrame path does not exist: " + tvx::str(csv_path));
    tests::tarvex_tool::files::require_regular_or_missing(csv_path);
    self.attr("df") = read_results_table(csv_path);
    for (const char *column : {"Model", "Framework", "Tarvex Version"}) require_column(self, py::str(column));
    self.attr("_initialize_compared_versions")();
    self.attr("_regressed_models") = here("pd").attr("DataFrame")();
    self.attr("_results_json_path") = parsed_args.attr("results_json");
    py::dict known = self.attr("INTERESTING_METRICS_DICT");
    for (auto metric : self.attr("_metrics"))
        if (!known.contains(metric)) {
            py::list names = py::list(known);
            tvx::raise(PyExc_ValueError,
                       "Unexpected metric: " + tvx::str(metric) + ". Known metrics: " + tvx::str(py::repr(names)));
        }
    for (auto metric : self.attr("_metrics")) require_column(self, metric);
}

// The distinct versions in order of first appearance: the last one against the one before it.
void initialize_compared_versions(py::object self) {
    py::object versions = self.attr("df")["Tarvex Version"].attr("unique")();
    const size_t count = py::len(versions);
    if (count < 2)
        tvx::raise(PyExc_ValueError, "The results table " + tvx::str(self.attr("_csv_path")) + " holds " +
                                         std::to_string(count) +
                                         " Tarvex version(s); a regression check needs two to compare");
    self.attr("_current_version") = versions[py::int_(count - 1)];
    self.attr("_previous_version") = versions[py::int_(count - 2)];
}

// ---------------------------------------------------------------------------------------------
// The check

// The batch size as the key shows it: 8 rather than 8.0 once a column has been read as floats.
py::object batch_size_text(py::handle value) {
    if (py::isinstance<py::float_>(value) && tvx::truthy(value.attr("is_integer")()))
        return py::str(tvx::builtin("int")(value));
    return py::str(value);
}

// One metric's values of one version, indexed by the comparison key, in table order.
py::object metric_by_key(py::object frame, py::object version, py::object metric) {
    py::object rows = frame[frame["Tarvex Version"].attr("__eq__")(version)];
    py::list columns;
    columns.append(kKeyColumn);
    columns.append(metric);
    return rows[columns].attr("set_index")(kKeyColumn)[metric];
}

bool has_batch_sizes(py::object frame) { return frame.attr("columns").contains(kBatchSize); }

bool regressions_in_metric(py::object self, py::object metric, double allowed_degradation, bool increase_is_good) {
    py::object pd = here("pd");
    py::object frame = self.attr("df").attr("copy")(py::arg("deep") = true);
    // Like with like: a model and its framework make one comparison key, together with the batch
    // size where the table records one.
    const bool by_batch_size = has_batch_sizes(frame);
    py::object key = frame["Model"].attr("astype")(here("str")) + py::str(kSeparator) +
                     frame["Framework"].attr("astype")(here("str"));
    if (by_batch_size)
        key = key + py::str(kSeparator) +
              frame[kBatchSize].attr("map")(tvx::function("batch_size_text", &batch_size_text));
    frame[kKeyColumn] = key;
    py::object current = metric_by_key(frame, self.attr("_current_version"), metric);
    py::object previous = metric_by_key(frame, self.attr("_previous_version"), metric);
    py::object change = (current - previous) / previous;
    py::object regressed = increase_is_good ? change.attr("__lt__")(py::float_(-1 * allowed_degradation))
                                            : change.attr("__gt__")(py::float_(allowed_degradation));
    if (!tvx::truthy(regressed.attr("any")())) return false;

    py::object failed = change[regressed.attr("to_numpy")()];
    py::list models, frameworks, batch_sizes;
    for (auto key : failed.attr("index")) {
        py::list parts = key.attr("split")(kSeparator, 1);
        models.append(parts[0]);
        if (!by_batch_size) {
            frameworks.append(parts[1]);
            continue;
        }
        py::object rest = parts[1].attr("rsplit")(kSeparator, 1);
        frameworks.append(rest[py::int_(0)]);
        py::object batch_size = rest[py::int_(1)];
        batch_sizes.append(tvx::truthy(batch_size.attr("isdigit")()) ? tvx::builtin("int")(batch_size) : batch_size);
    }
    py::dict columns;
    columns["Rel. Change"] = failed.attr("to_numpy")(py::arg("dtype") = here("np").attr("float64"));
    columns["Model"] = models;
    columns["Framework"] = frameworks;
    if (by_batch_size) columns[kBatchSize] = batch_sizes;
    columns["Metric"] = metric;
    py::list parts;
    parts.append(self.attr("_regressed_models"));
    parts.append(pd.attr("DataFrame")(columns));
    self.attr("_regressed_models") = pd.attr("concat")(parts, py::arg("ignore_index") = true);
    return true;
}

py::list metrics_with_regression_from_previous_version(py::object self) {
    py::list failed;
    py::dict known = self.attr("INTERESTING_METRICS_DICT");
    for (auto metric : self.attr("_metrics")) {
        py::object settings = known[metric];
        py::object allowed = settings[py::int_(0)];
        const bool increase_is_good = tvx::truthy(settings[py::int_(1)]);
        if (tvx::truthy(self.attr("regressions_in_metric")(metric, allowed, increase_is_good))) {
            tvx::print("Found extreme " + std::string(increase_is_good ? "decrease" : "increase") +
                       " in: " + tvx::str(metric) + ". Allowed degradation: " + tvx::str(allowed) + ".");
            failed.append(metric);
        }
    }
    return failed;
}

// The models (with their framework) benchmarked under both versions but at no batch size in common:
// none of their rows can be compared, so they are named rather than passed over. In order of first
// appearance under the current version; empty for a table without batch sizes.
py::list models_without_common_batch_size(py::object self) {
    py::list named;
    py::object df = self.attr("df");
    if (!has_batch_sizes(df)) return named;
    using Model = std::pair<std::string, std::string>;
    auto batch_sizes_of = [&](py::object version, std::vector<Model> *order) {
        py::object rows = df[df["Tarvex Version"].attr("__eq__")(version)];
        py::list models = rows["Model"].attr("tolist")();
        py::list frameworks = rows["Framework"].attr("tolist")();
        py::list batch_sizes = rows[kBatchSize].attr("tolist")();
        std::map<Model, std::set<std::string>> sizes;
        for (size_t i = 0; i < py::len(models); ++i) {
            Model model{tvx::str(models[i]), tvx::str(frameworks[i])};
            if (order && !sizes.count(model)) order->push_back(model);
            sizes[model].insert(tvx::str(batch_size_text(batch_sizes[i])));
        }
        return sizes;
    };
    std::vector<Model> order;
    auto current = batch_sizes_of(self.attr("_current_version"), &order);
    auto previous = batch_sizes_of(self.attr("_previous_version"), nullptr);
    for (const Model &model : order) {
        auto before = previous.find(model);
        if (before == previous.end()) continue;  // a model new in this version: nothing to compare
        bool shared = false;
        for (const std::string &size : current[model]) shared = shared || before->second.count(size);
        if (shared) continue;
        py::dict entry;
        entry["Model"] = model.first;
        entry["Framework"] = model.second;
        named.append(entry);
    }
    return named;
}

// ---------------------------------------------------------------------------------------------
// The report

py::object failed_models_markdown(py::object self) {
    py::object table = self.attr("_regressed_models");
    if (tvx::truthy(table.attr("empty"))) return py::str("");
    return table.attr("to_markdown")(py::arg("index") = false, py::arg("tablefmt") = "psql");
}

// Writes `text` to a new file beside `path` and renames it into place, so that the file there is
// always whole: the earlier one or the new one (where the folder allows no rename, a report that is
// there is rewritten where it is). A file that was there keeps its mode; a link is followed, as
// writing through it would. Errors name `path`, not the temporary file.
void replace_file(py::object path, py::object text) {
    tests::tarvex_tool::files::replace_named(path, py::dict(py::arg("encoding") = "utf-8"),
                                             [&](py::object file) { file.attr("write")(text); });
}

void export_regression_data_to_json(py::object self, py::object failed_metrics) {
    py::object path = self.attr("_results_json_path");
    if (path.is_none()) return;
    py::dict report;
    report[self.attr("NEW_VERSION_KEY")] = self.attr("_current_version");
    report[self.attr("PREVIOUS_VERSION_KEY")] = self.attr("_previous_version");
    report[self.attr("FAILED_METRICS_KEY")] = failed_metrics;
    report[self.attr("ALL_METRICS_KEY")] = self.attr("_metrics");
    report[self.attr("FAILED_MODELS_DF_KEY")] = failed_models_markdown(self);
    py::list uncompared = models_without_common_batch_size(self);
    if (tvx::truthy(uncompared)) report[self.attr("UNCOMPARED_MODELS_KEY")] = uncompared;
    // The whole text first: a value that cannot be written fails before the file is touched.
    replace_file(path, here("json").attr("dumps")(report));
}

void print_failed_report(py::object self, py::list failed_metrics) {
    tvx::print("\n---------- FAILED REGRESSION ----------");
    tvx::print("\nCompared Versions:");
    tvx::print("\tCurrent:  " + tvx::str(self.attr("_current_version")));
    tvx::print("\tPrevious: " + tvx::str(self.attr("_previous_version")));
    tvx::print("\nFailed Metrics:");
    size_t position = 0;
    for (auto metric : failed_metrics) tvx::print("\t" + std::to_string(++position) + "." + tvx::str(metric));
    tvx::print("\nFailed Models:");
    py::object table = self.attr("_regressed_models").attr("to_string")(py::arg("index") = false,
                                                                      py::arg("justify") = "left",
                                                                      py::arg("col_space") = 30);
    tvx::print(" " + tvx::str(table) + "\n");
    tvx::print(std::string(39, '-') + "\n");
}

void execute(py::object self) {
    py::list failed_metrics = self.attr("metrics_with_regression_from_previous_version")();
    self.attr("_export_regression_data_to_json")(failed_metrics);
    for (auto model : models_without_common_batch_size(self))
        tvx::print("Not compared: " + tvx::str(model["Model"]) + " with " + tvx::str(model["Framework"]) +
                   " has no batch size in common between " + tvx::str(self.attr("_current_version")) + " and " +
                   tvx::str(self.attr("_previous_version")) + ".");
    if (tvx::truthy(failed_metrics)) {
        print_failed_report(self, failed_metrics);
        return;
    }
    tvx::print("---------- PASSED REGRESSION ----------");
    tvx::raise_instance(here("SystemExit")(0));
}

py::dict interesting_metrics() {
    py::dict metrics;
    metrics["Batch Inf Time"] = py::list(py::make_tuple(0.2, false));
    metrics["Throughput"] = py::list(py::make_tuple(0.2, true));
    metrics["Sample Inf Time"] = py::list(py::make_tuple(0.2, false));
    return metrics;
}

void define_tool_regressor(py::module_ &m) {
    tvx::ClassBuilder b(m, "ToolRegressor", py::tuple());
    b.attr("INTERESTING_METRICS_DICT", interesting_metrics());
    b.attr("NEW_VERSION_KEY", py::str("NewVersion"));
    b.attr("PREVIOUS_VERSION_KEY", py::str("PreviousVersion"));
    b.attr("FAILED_METRICS_KEY", py::str("FailedMetrics"));
    b.attr("ALL_METRICS_KEY", py::str("AllMetrics"));
    b.attr("FAILED_MODELS_DF_KEY", py::str("FailedModelsDF"));
    // Present only when some model could not be compared at any batch size.
    b.attr("UNCOMPARED_MODELS_KEY", py::str("UncomparedModels"));
    b.def("__init__", &regressor_init, py::arg("parsed_args"));
    b.def("execute", &execute);
    b.def("metrics_with_regression_from_previous_version", &metrics_with_regression_from_previous_version);
    b.def("regressions_in_metric", &regressions_in_metric, py::arg("metric"), py::arg("allowed_degradation"),
          py::arg("increase_is_good"));
    b.def("_initialize_compared_versions", &initialize_compared_versions);
    b.def("_export_regression_data_to_json", &export_regression_data_to_json, py::arg("failed_metrics"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"json", "json"},
                          {"os", "os"},
                          {"np", "numpy"},
                          {"pd", "pandas"}});
    define_tool_regressor(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_regressor
