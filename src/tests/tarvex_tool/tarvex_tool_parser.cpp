// tests.tarvex_tool.tarvex_tool_parser: the benchmark-regression tool's command line, its four
// sub-commands (benchmark, regression, plot, slack) with their options, and the model-file suffixes
// the tool knows a framework for.
#include "core/pyhelpers.hpp"

#include <string>

namespace tests::tarvex_tool::tarvex_tool_parser {
namespace {

// Registers a Python class, ToolParser, that wraps a single argparse parser. Its constructor
// creates the parser and hands each sub-parser to the static method that fills it;
// parsed_user_args later runs the stored parser over the command line. Sub-command names, default
// paths and the suffix table are class attributes, so the functions here look them up on the class
// at run time. The dest names are a contract: the plotter, regressor and slacker constructors read
// the parsed values by those names.
tvx::Module here;

constexpr const char *kCsvHelp = "Path of Pandas-Created CSV containing pertinent data";

// ToolParser() builds the parser: a required sub-command, each sub-command's options added by its
// own static method.
void parser_init(py::object self) {
    py::object cls = self.attr("__class__");
    py::object parser = here("argparse").attr("ArgumentParser")();
    self.attr("_arg_parser") = parser;
    // With required set, a command line without a sub-command ends in a usage error. The chosen
    // name is stored under `subcommand`, which lets a caller tell which tool to run.
    py::object subcommands = parser.attr("add_subparsers")(
        py::arg("required") = true, py::arg("dest") = "subcommand", py::arg("title") = "subcommands",
        py::arg("description") = "valid subcommands", py::arg("help") = "additional subcommand help");
    // Both columns hold attribute names, not command-line text: "PLOTTING_SUBCOMMAND" resolves to
    // "plot". A new sub-command needs a row here plus a matching constant and static method in
    // define_tool_parser.
    const std::pair<const char *, const char *> steps[] = {
        {"BENCHMARK_SUBCOMMAND", "_set_up_benchmarking_args"},
        {"REGRESSION_SUBCOMMAND", "_set_up_regressor_args"},
        {"PLOTTING_SUBCOMMAND", "_set_up_plotting_args"},
        {"SLACK_SUBCOMMAND", "_set_up_slack_args"},
    };
    for (const auto &step : steps) {
        py::object sub = subcommands.attr("add_parser")(cls.attr(step.first));
        cls.attr(step.second)(sub);
    }
}

// Each of the two required groups accepts exactly one of its options. For example, `benchmark -p
// a.onnx -i --batch_sizes 1 8` gives model_file "a.onnx", model_dir None, infer_framework True and
// framework None; adding `-f trt` would be a usage error.
void set_up_benchmarking_args(py::object parser) {
    py::object cls = here("ToolParser");
    py::object models = parser.attr("add_mutually_exclusive_group")(py::arg("required") = true);
    models.attr("add_argument")("-p", "--model_file", py::arg("dest") = "model_file");
    models.attr("add_argument")("-d", "--model_dir", py::arg("dest") = "model_dir");
    py::object frameworks = parser.attr("add_mutually_exclusive_group")(py::arg("required") = true);
    frameworks.attr("add_argument")("-i", "--infer_framework", py::arg("dest") = "infer_framework",
                                    py::arg("action") = "store_true");
    frameworks.attr("add_argument")("-f", "--framework", py::arg("dest") = "framework");
    frameworks.attr("add_argument")("--metadata_file", py::arg("dest") = "metadata_file");
    py::object add = parser.attr("add_argument");
    add(cls.attr("CHILD_PROCESS_FLAG"), py::arg("dest") = "is_child_process", py::arg("action") = "store_true");
    // At least one value is needed, and without a type they stay text: `--batch_sizes 1 8` gives
    // ["1", "8"].
    add("--batch_sizes", py::arg("dest") = "batch_sizes", py::arg("nargs") = "+", py::arg("required") = true);
    add("--repetitions", py::arg("dest") = "repetitions", py::arg("default") = py::none());
    add("-o", "--log_path", py::arg("dest") = "log_path", py::arg("default") = cls.attr("DEFAULT_LOGFILE_PATH"));
    add("--csv_path", py::arg("dest") = "csv_path", py::arg("default") = cls.attr("DEFAULT_CSV_PATH"));
    // The conversion happens while parsing, so `--models_per_process two` is a usage error and the
    // caller receives an int.
    add("--models_per_process", py::arg("dest") = "models_per_process", py::arg("type") = here("int"),
        py::arg("default") = 1);
}

void set_up_regressor_args(py::object parser) {
    py::object add = parser.attr("add_argument");
    add("--csv_path", py::arg("dest") = "csv_path", py::arg("required") = true, py::arg("help") = kCsvHelp);
    // A metric whose name has spaces must be quoted to stay one entry: `--metrics "Batch Inf Time"
    // Throughput` gives two. The names are not checked here; the regressor's constructor rejects
    // unknown ones.
    add("--metrics", py::arg("dest") = "metrics", py::arg("nargs") = "+", py::arg("required") = true,
        py::arg("help") = "Metrics to run regressions on (headings from the CSV)");
    // When this is left out, the None makes the regressor skip its JSON report.
    add("--results_json", py::arg("dest") = "results_json", py::arg("default") = py::none());
}

void set_up_plotting_args(py::object parser) {
    py::object add = parser.attr("add_argument");
    add("--csv_path", py::arg("dest") = "csv_path", py::arg("required") = true, py::arg("help") = kCsvHelp);
    // This is a prefix rather than a full file name: "out" and the column "Batch Inf Time" give
    // "out___Batch_Inf_Time.html". None means that no page is written.
    add("--output_path", py::arg("dest") = "output_path", py::arg("default") = py::none());
    add("--show_plot", py::arg("dest") = "show_plot", py::arg("action") = "store_true");
    // Plotly is the only back end: the flag is accepted and is always on.
    add("--interactive", py::arg("dest") = "interactive", py::arg("action") = "store_true", py::arg("default") = true);
    add("--x_axis", py::arg("dest") = "x_axis", py::arg("required") = true);
    add("--y_axes", py::arg("dest") = "y_axes", py::arg("nargs") = "+", py::arg("required") = true);
    // No choices are listed because the text goes on to the plotting call as its `kind`. The
    // plotter treats "bar" specially by grouping the bars.
    add("--plot_type", py::arg("dest") = "plot_type", py::arg("default") = "bar");
    add("--framework", py::arg("dest") = "framework", py::arg("default") = py::none());
    // Kept as text here; the plotter's constructor turns "8" into 8 before comparing it with the
    // table. None leaves the rows unfiltered.
    add("--batch_size", py::arg("dest") = "batch_size", py::arg("default") = py::none());
}

void set_up_slack_args(py::object parser) {
    py::object add = parser.attr("add_argument");
    // None stands for "not given", and the slacker then uses its own default channel.
    add("--channel", py::arg("dest") = "channel", py::arg("default") = py::none());
    add("--plot_paths", py::arg("dest") = "plot_paths", py::arg("nargs") = "+", py::arg("required") = true);
    add("--regression_json", py::arg("dest") = "regression_json", py::arg("required") = true);
}

// Called without arguments, parse_args reads sys.argv. A usage error or `--help` raises SystemExit
// instead of returning.
py::object parsed_user_args(py::object self) { return self.attr("_arg_parser").attr("parse_args")(); }

// The framework name for the text after the last "." of the whole path (folders included); a suffix
// outside the table is a ValueError without a message.
py::object infer_framework_from_model(py::object model_path) {
    // "models/net.v2.onnx" gives "onnx". A path without a dot gives the whole path back, so
    // "model" is looked up as it stands and refused.
    py::object suffix = model_path.attr("split")(".")[py::int_(-1)];
    py::dict table = here("ToolParser").attr("SUFFIX_TO_FRAMEWORK_TRANS");
    // Tested before the lookup so that callers see a ValueError and not the dict's KeyError.
    if (!table.contains(suffix)) tvx::raise(PyExc_ValueError);
    return table[suffix];
}

// Keys are lower case and have no leading dot, and the lookup is exact, so "ONNX" is not found.
// Some framework names differ from the suffix: "pb" gives "tf1" and "zip" gives "tf2".
py::dict suffix_table() {
    py::dict table;
    const std::pair<const char *, const char *> rows[] = {
        {"onnx", "onnx"}, {"pb", "tf1"},  {"zip", "tf2"},      {"trt", "trt"},
        {"pth", "torchscript"}, {"h5", "keras"}, {"pkl", "openvino"},
    };
    for (const auto &row : rows) table[row.first] = row.second;
    return table;
}

void define_tool_parser(py::module_ &m) {
    tvx::ClassBuilder b(m, "ToolParser", py::tuple());
    b.attr("CHILD_PROCESS_FLAG", py::str("--is_a_child_process"));
    b.attr("DEFAULT_LOGFILE_PATH", py::str("/tmp/tarvex_benchmarking_logfile.txt"));
    b.attr("DEFAULT_CSV_PATH", py::str("/tmp/tarvex_benchmarking_results.csv"));
    b.attr("SUFFIX_TO_FRAMEWORK_TRANS", suffix_table());
    b.attr("REGRESSION_SUBCOMMAND", py::str("regression"));
    b.attr("BENCHMARK_SUBCOMMAND", py::str("benchmark"));
    b.attr("PLOTTING_SUBCOMMAND", py::str("plot"));
    b.attr("SLACK_SUBCOMMAND", py::str("slack"));
    b.def("__init__", &parser_init);
    // Static because parser_init calls these with the sub-parser alone. The registered names must
    // match the strings in its table.
    b.def_static("_set_up_benchmarking_args", &set_up_benchmarking_args, py::arg("parser"));
    b.def_static("_set_up_regressor_args", &set_up_regressor_args, py::arg("parser"));
    b.def_static("_set_up_plotting_args", &set_up_plotting_args, py::arg("parser"));
    b.def_static("_set_up_slack_args", &set_up_slack_args, py::arg("parser"));
    b.def("parsed_user_args", &parsed_user_args);
    b.def_static("infer_framework_from_model", &infer_framework_from_model, py::arg("model_path"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"argparse", "argparse"}});
    define_tool_parser(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_parser
