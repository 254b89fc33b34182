// tests.tarvex_tool.tarvex_tool_plotter: the `plot` sub-command. Draws one plotly chart per chosen
// column of the results table (one trace per model), optionally for one framework and one batch
// size, and writes each as an HTML page named after its column.
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <string>
#include <utility>

namespace tests::tarvex_tool::tarvex_tool_plotter {
namespace {

tvx::Module here;

py::object read_results_table(py::object csv_path) {
    try {
        // Only whole rows, read while no writer is changing the table.
        return here("pd").attr("read_csv")(tvx::import("io").attr("BytesIO")(tests::tarvex_tool::files::read_table(csv_path)));
    } catch (py::error_already_set &e) {
        const std::string prefix = "Provided csv (" + tvx::str(csv_path) + ") could not be read: ";
        tvx::translate(e, {{{PyExc_ValueError}, PyExc_ValueError, prefix.c_str()}});
    }
}

void plotter_init(py::object self, py::object parsed_args) {
    self.attr("_csv_path") = parsed_args.attr("csv_path");
    self.attr("_output_path") = parsed_args.attr("output_path");
    self.attr("_show_plot") = parsed_args.attr("show_plot");
    self.attr("_interactive_plot") = parsed_args.attr("interactive");
    self.attr("_x_axis") = parsed_args.attr("x_axis");
    self.attr("_y_axes") = parsed_args.attr("y_axes");
    self.attr("_plot_type") = parsed_args.attr("plot_type");
    self.attr("_framework_type") = parsed_args.attr("framework");
    py::object batch_size = parsed_args.attr("batch_size");
    self.attr("_batch_size") = tvx::truthy(batch_size) ? tvx::builtin("int")(batch_size) : py::none();

    py::object csv_path = self.attr("_csv_path");
    if (!tvx::truthy(here("os").attr("path").attr("exists")(csv_path)))
        tvx::raise(PyExc_ValueError, "Provided csv (" + tvx::str(csv_path) + ") does not exist!");
    tests::tarvex_tool::files::require_regular_or_missing(csv_path);
    py::object df = read_results_table(csv_path);
    self.attr("df") = df;

    py::list wanted;
    wanted.append(self.attr("_x_axis"));
    for (auto column : self.attr("_y_axes")) wanted.append(column);
    py::object columns = df.attr("columns");
    for (auto column : wanted)
        if (!columns.contains(column))
            tvx::raise(PyExc_ValueError, "Metric \"" + tvx::str(column) + "\" is not a column in the provided CSV");

    py::object framework = self.attr("_framework_type");
    if (tvx::truthy(framework)) {
        py::object known = df["Framework"].attr("unique")();
        if (!known.contains(framework))
            tvx::raise(PyExc_ValueError, "Framework \"" + tvx::str(framework) +
                                             "\" is not a valid framework. Expecting one of: " + tvx::str(known));
    }
    if (tvx::truthy(self.attr("_interactive_plot"))) here("pd").attr("options").attr("plotting").attr("backend") = "plotly";
}

py::object plot_file_name(py::object self, py::handle column) {
    return self.attr("_output_path") + self.attr("PLOT_NAME_SEPARATOR") +
           py::str(column).attr("replace")(" ", "_") + py::str(".html");
}

// The page of a chart: plotly's own HTML export with its default settings, except that the figure's
// JSON, which the page runs as part of an inline script, has "<", ">", "&" and the two line
// separators written as \u escapes. A table's text such as "</script>" then cannot end the script;
// the JSON still reads back as the same text.
py::str escaped_json(py::str json) {
    py::object text = json;
    for (const auto &swap : {std::make_pair("<", "\\u003c"), std::make_pair(">", "\\u003e"),
                             std::make_pair("&", "\\u0026"), std::make_pair("\u2028", "\\u2028"),
                             std::make_pair("\u2029", "\\u2029")})
        text = text.attr("replace")(swap.first, swap.second);
    return text;
}

py::object page_html(py::object figure) {
    py::object pio = tvx::import("plotly.io");  // plotly is needed only once a page is written
    py::dict chart = figure.attr("to_dict")();
    py::object html = pio.attr("to_html")(chart, py::arg("validate") = false);
    // The export writes each part as to_json_plotly gives it: each such text is found once in the
    // page and swapped for its escaped form.
    for (const char *part : {"data", "layout", "frames"}) {
        if (!chart.contains(part) || !tvx::truthy(chart[part])) continue;
        py::str raw = pio.attr("json").attr("to_json_plotly")(chart[part]);
        py::str safe = escaped_json(raw);
        if (raw.equal(safe)) continue;
        if (!py::int_(1).equal(html.attr("count")(raw)))
            tvx::raise(PyExc_RuntimeError,
                       std::string("The chart's ") + part + " could not be placed in its page safely");
        html = html.attr("replace")(raw, safe);
    }
    return html;
}

// A page path that names a pipe, a device or a folder is refused rather than opened (a pipe would
// wait for a reader for ever).
void write_page(py::object figure, py::object path) {
    py::object html = page_html(figure);
    tests::tarvex_tool::files::require_regular_or_missing(path);
    py::object file = tvx::builtin("open")(path, "w", py::arg("encoding") = "utf-8");
    tvx::closing(file, [&] { file.attr("write")(html); });
}

void execute(py::object self) {
    py::object df = self.attr("df");
    py::object framework = self.attr("_framework_type");
    if (tvx::truthy(framework)) df = df[df["Framework"].attr("__eq__")(framework)];
    py::object batch_size = self.attr("_batch_size");
    if (!batch_size.is_none() && tvx::truthy(batch_size)) df = df[df["Batch Size"].attr("__eq__")(batch_size)];

    py::object plot_type = self.attr("_plot_type");
    // A prefix naming a folder that does not exist gives the file system's error: nothing makes it.
    for (auto column : self.attr("_y_axes")) {
        py::dict options;
        options["kind"] = plot_type;
        options["x"] = self.attr("_x_axis");
        options["y"] = column;
        options["color"] = "Model";
        if (plot_type.equal(py::str("bar"))) options["barmode"] = "group";  // the models side by side
        py::object figure = tvx::Keywords("plot").merge(options).call(df.attr("plot"));
        if (tvx::truthy(self.attr("_output_path"))) write_page(figure, plot_file_name(self, column));
        if (tvx::truthy(self.attr("_show_plot"))) figure.attr("show")();
    }
}

void define_tool_plotter(py::module_ &m) {
    tvx::ClassBuilder b(m, "ToolPlotter", py::tuple());
    b.attr("PLOT_NAME_SEPARATOR", py::str("___"));
    b.def("__init__", &plotter_init, py::arg("parsed_args"));
    b.def("execute", &execute);
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"os", "os"}, {"pd", "pandas"}});
    define_tool_plotter(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_plotter
