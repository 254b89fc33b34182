// Regular-file checks shared by the benchmark tool and the preparation scripts (regular_files.hpp).
#include "tests/regular_files.hpp"

namespace tests::files {
namespace {

// Given errno, message and path, OSError fills its errno, strerror and filename.
[[noreturn]] void refuse(py::handle path) {
    py::module_ errno_module = tvx::import("errno");
    tvx::raise_instance(tvx::builtin("OSError")(errno_module.attr("EINVAL"), "Not a regular file", path));
}

bool is_regular(py::handle mode) { return tvx::truthy(tvx::import("stat").attr("S_ISREG")(mode)); }

}  // namespace

py::object open_regular_descriptor(py::handle path, py::object flags, int mode) {
    py::module_ os = tvx::import("os");
    // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer appears, before its
    // type could be checked.
    py::object fd = os.attr("open")(path, flags.attr("__or__")(os.attr("O_NONBLOCK")), mode);
    try {
        // Checks the open descriptor, not the path, so the file tested is the one returned even if
        // the path is replaced meanwhile.
        if (!is_regular(os.attr("fstat")(fd).attr("st_mode"))) refuse(path);
        os.attr("set_blocking")(fd, true);
    } catch (...) {
        // A failing close must not replace the error being rethrown.
        tvx::quietly([&] { os.attr("close")(fd); });
        throw;
    }
    return fd;
}

py::object open_regular(py::handle path, const char *mode, const py::dict &keywords) {
    py::module_ os = tvx::import("os");
    py::object fd = open_regular_descriptor(path, os.attr("O_RDONLY"));
    try {
        // The copy keeps the caller's dictionary unchanged; mode overrides any entry of that name
        // and must suit a read-only descriptor.
        py::dict call_keywords = keywords.attr("copy")();
        call_keywords["mode"] = mode;
        return os.attr("fdopen")(fd, **call_keywords);
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(fd); });
        throw;
    }
}

void require_regular_or_missing(py::handle path) {
    py::module_ os = tvx::import("os");
    py::object status;
    try {
        // stat follows links, so a dangling link counts as missing.
        status = os.attr("stat")(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return;
        throw;
    }
    if (!is_regular(status.attr("st_mode"))) refuse(path);
}

}  // namespace tests::files
