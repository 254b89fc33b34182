// tests.installation_tests.run_tests_in_venv: runs the end-to-end suite in an environment the library
// was just installed into, and fails when any of its tests did not pass.
#include "core/pyhelpers.hpp"

namespace tests::installation_tests::run_tests_in_venv {
namespace {

tvx::Module here;

constexpr const char *kFailed = "SOME TESTS FAILED AFTER INSTALLING TARVEX IN THE NEW ENV";

// The verification package is reached through a link in a folder of its own, searched first, and the
// working folder is no longer searched: a `tests` there cannot stand in for the installed one. The
// package is one shared library, so the link is named as that file and points at it.
void main_function() {
    py::object sys = here("sys");
    py::list path;
    for (auto entry : sys.attr("path"))
        if (!entry.equal(py::str(""))) path.append(entry);
    sys.attr("path") = path;

    py::object folder = here("tempfile").attr("TemporaryDirectory")(py::arg("prefix") = "tests_python_path_dir_");
    py::object package = here("Path")(here("__file__")).attr("resolve")();
    here("Path")(folder.attr("name")).attr("joinpath")(package.attr("name")).attr("symlink_to")(package);
    sys.attr("path").attr("insert")(0, folder.attr("name"));

    py::object runner = tvx::import_from("tests.tarvex_test_suite", "TarvexTestSuiteRunner");
    py::object results = runner().attr("run")("end_to_end_tests");
    py::list answers;
    for (auto result : results.attr("values")()) answers.append(result.attr("wasSuccessful")());
    if (!tvx::truthy(tvx::builtin("all")(answers))) tvx::raise(PyExc_Exception, kFailed);
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"Path", "pathlib", "Path"}, {"sys", "sys"}, {"tempfile", "tempfile"}});
    here.def("main", &main_function,
             py::doc("Runs the end-to-end suite; raises when any of its tests did not pass."));
}

}  // namespace tests::installation_tests::run_tests_in_venv
