// tests.test_utils.downloads_helpers: fetches a sample (model, image) into a new file under /tmp.
#include "tests/suite_support.hpp"

namespace tests::test_utils::downloads_helpers {
namespace {

// The module, its names read when they are needed.
tvx::ModuleRef downloads_name;

py::object download_temporary_test_file(py::object file_url, py::object temp_file_prefix) {
    py::object name = temp_file_prefix + py::str(downloads_name("uuid4")());
    py::object path = py::str("/").attr("join")(py::make_tuple("/tmp", name));
    try {
        downloads_name("urlretrieve")(file_url, path);
    } catch (py::error_already_set &e) {
        py::object too_short = downloads_name("urllib").attr("error").attr("ContentTooShortError");
        if (!e.matches(too_short)) throw;
        // raised while the short download is being handled: it stays attached as the context
        py::object error = tvx::builtin("Exception")("File download did not finish correctly " + tvx::str(e.value()));
        e.restore();
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        PyException_SetContext(error.ptr(), value);  // takes the reference
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    return path;
}

}  // namespace

void define(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();

    tvx::bind_imports(m, {{"urllib", "urllib"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"uuid4", "uuid", "uuid4"}});
    downloads_name.hold(m);

    m.def("download_temporary_test_file", &download_temporary_test_file, py::arg("file_url"),
          py::arg("temp_file_prefix") = "",
          py::doc(sig_doc("download_temporary_test_file", "file_url, temp_file_prefix=''",
                          "\n    Downloads a file to the /tmp/ folder\n"
                          "    :param file_url: str\n"
                          "    :return: The file's path\n"
                          "    :raises: Exception\n    ")
                      .c_str()));
}

}  // namespace tests::test_utils::downloads_helpers
