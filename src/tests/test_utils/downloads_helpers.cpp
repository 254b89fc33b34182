// tests.test_utils.downloads_helpers: fetches a sample (model, image) into a new file under /tmp.
#include "core/pyhelpers.hpp"

namespace tests::test_utils::downloads_helpers {
namespace {

tvx::Module here;

py::object download_temporary_test_file(py::object file_url, py::object temp_file_prefix) {
    py::object name = temp_file_prefix + py::str(here("uuid4")());
    py::object path = py::str("/").attr("join")(py::make_tuple("/tmp", name));
    try {
        here("urlretrieve")(file_url, path);
    } catch (py::error_already_set &e) {
        if (!e.matches(here("urllib").attr("error").attr("ContentTooShortError"))) throw;
        // raised while the short download is being handled: it stays attached as the context
        tvx::raise_during(PyExc_Exception, "File download did not finish correctly " + tvx::str(e.value()), e);
    }
    return path;
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"urllib", "urllib"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"uuid4", "uuid", "uuid4"}});
    here.hold(m);
    here.def("download_temporary_test_file", &download_temporary_test_file, py::arg("file_url"),
             py::arg("temp_file_prefix") = "",
             py::doc("\n    Downloads a file to the /tmp/ folder\n"
                     "    :param file_url: str\n"
                     "    :return: The file's path\n"
                     "    :raises: Exception\n    "));
}

}  // namespace tests::test_utils::downloads_helpers
