// tests.tarvex_tool.main: the benchmark-regression tool's entry: parses the command line and runs the
// chosen sub-command's executor once. The launcher (scripts/tarvex_tool, or an installed console
// script) calls `main()`; the benchmark parent starts every child with the same interpreter calling
// `main()` again.
#include "core/pyhelpers.hpp"

namespace tests::tarvex_tool::main {
namespace {

tvx::Module here;

void run_main() {
    py::object parser = here("ToolParser");
    py::object parsed_args = parser().attr("parsed_user_args")();
    py::object subcommand = parsed_args.attr("subcommand");
    if (subcommand.equal(parser.attr("BENCHMARK_SUBCOMMAND"))) {
        // The entry's own file; the children do not re-run it by path (see the benchmarker).
        py::object entry_script = here.module().attr("__file__");
        here("ToolBenchmarker")(parsed_args, entry_script).attr("execute")();
    } else if (subcommand.equal(parser.attr("REGRESSION_SUBCOMMAND"))) {
        // A table the check cannot use (unreadable, a column or a second version missing, an unknown
        // metric) is refused with the regressor's own one-line message and status 1.
        py::object regressor;
        try {
            regressor = here("ToolRegressor")(parsed_args);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            tvx::raise_instance(here("SystemExit")(tvx::str(e.value())));
        }
        regressor.attr("execute")();
    } else if (subcommand.equal(parser.attr("PLOTTING_SUBCOMMAND"))) {
        here("ToolPlotter")(parsed_args).attr("execute")();
    } else if (subcommand.equal(parser.attr("SLACK_SUBCOMMAND"))) {
        // The chat report's clients come from the infrastructure library, which is installed apart from
        // the tool: where it cannot be imported, the tool ends with one line that names it and the
        // interpreter's reason, and status 1.
        py::object slacker;
        try {
            slacker = here("ToolSlacker")(parsed_args);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            tvx::raise_instance(here("SystemExit")(
                "The slack sub-command needs the package vesk_infra, which could not be imported (" +
                tvx::str(e.type().attr("__name__")) + ": " + tvx::str(e.value()) + ")"));
        }
        slacker.attr("execute")();
    }
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"sys", "sys"},
                          {"ToolRegressor", "tests.tarvex_tool.tarvex_tool_regressor", "ToolRegressor"},
                          {"ToolParser", "tests.tarvex_tool.tarvex_tool_parser", "ToolParser"},
                          {"ToolBenchmarker", "tests.tarvex_tool.tarvex_tool_benchmarker", "ToolBenchmarker"},
                          {"ToolPlotter", "tests.tarvex_tool.tarvex_tool_plotter", "ToolPlotter"},
                          {"ToolSlacker", "tests.tarvex_tool.tarvex_tool_slacker", "ToolSlacker"}});
    here.def("main", &run_main, py::doc("Runs the tool on the process's command line."));
}

}  // namespace tests::tarvex_tool::main
