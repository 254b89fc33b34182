// tests.tarvex_tool.tarvex_tool_logger: the benchmark log (a text file meant for people, appended to by
// the benchmark parent and every child) and the results table (one CSV row per benchmarked model).
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <string>

namespace tests::tarvex_tool::tarvex_tool_logger {
namespace {

tvx::Module here;

const std::string kSuccessHeader = "--------------------- SUCCESS ---------------------";
const std::string kErrorHeader = "--------------------- ERROR ---------------------";
const std::string kClosingLine(51, '-');

// The tool's default paths lie in the shared temporary folder, where anyone may have put a link or
// something other than a file under the name: those are opened without following a link and must
// be regular files. Paths the user names are taken as they are.
bool is_shared_default(py::handle path) {
    py::object parser = here("ToolParser");
    return path.equal(parser.attr("DEFAULT_LOGFILE_PATH")) || path.equal(parser.attr("DEFAULT_CSV_PATH"));
}

// os.open(path, flags) for one of the default paths: no link followed, a regular file or nothing.
py::object open_default_descriptor(py::object path, const char *mode_flag, bool create) {
    py::object os = here("os");
    py::object flags = os.attr(mode_flag).attr("__or__")(os.attr("O_NOFOLLOW"));
    if (create) flags = flags.attr("__or__")(os.attr("O_APPEND")).attr("__or__")(os.attr("O_CREAT"));
    return files::open_regular_descriptor(path, flags);
}

// ---------------------------------------------------------------------------------------------
// The benchmark log

void logger_init(py::object self, py::object logfile_path, py::object csvfile_path) {
    self.attr("log_path") = logfile_path;
    if (is_shared_default(logfile_path)) {
        py::object fd = open_default_descriptor(logfile_path, "O_WRONLY", true);
        try {
            self.attr("logfile_fp") = here("os").attr("fdopen")(fd, "a");
        } catch (...) {
            tvx::quietly([&] { here("os").attr("close")(fd); });
            throw;
        }
    } else {
        self.attr("logfile_fp") = tvx::builtin("open")(logfile_path, "a");
    }
    self.attr("csv_path") = csvfile_path;
    // A table that cannot be one (a pipe, a device, a folder) is refused before anything is benchmarked.
    files::require_regular_or_missing(csvfile_path);
    self.attr("_error_buffer") = py::list();
}

void logger_del(py::object self) {
    // a logger whose constructor failed has no file to close
    py::object file = self.attr("__dict__").attr("get")("logfile_fp");
    if (!file.is_none()) file.attr("close")();
}

void log_benchmark_success(py::object self, py::object results) {
    self.attr("_ToolLogger__log_success_to_logfile")(py::arg("benchmark_results") = results);
    self.attr("_ToolLogger__log_results_to_csv")(py::arg("benchmark_results") = results);
}

void log_success_to_logfile(py::object self, py::object benchmark_results) {
    py::object file = self.attr("logfile_fp");
    py::object write = file.attr("write");
    write(kSuccessHeader + "\n\n");
    for (auto item : benchmark_results.attr("items")()) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
        write(py::str("--- ") + py::str(name).attr("ljust")(30) + py::str(value) + py::str("\n"));
    }
    write(kClosingLine + "\n\n\n\n");
    file.attr("flush")();
}

void add_error_to_logging_buffer(py::object self, py::object error_string) {
    self.attr("logfile_fp").attr("write")(py::str("\nERROR: ") + error_string + py::str("\n"));
    self.attr("_error_buffer").attr("append")(error_string);
}

void log_benchmark_error(py::object self, py::object spawn_result) {
    py::object file = self.attr("logfile_fp");
    py::object write = file.attr("write");
    write(kErrorHeader + "\n\n");
    for (auto error : self.attr("_error_buffer")) write(py::str("Encountered Error: \n") + error + py::str("\n"));
    write(py::str("\nSTDOUT: \n") + spawn_result.attr("stdout") + py::str("\n\n"));
    write(py::str("STDERR: \n") + spawn_result.attr("stderr") + py::str("\n\n"));
    write(kClosingLine + "\n\n\n\n");
    file.attr("flush")();
}

// ---------------------------------------------------------------------------------------------
// The results table

// The cell text of one value of a new row: None empty, everything else its plain text form.
py::object cell_text(py::handle value) { return value.is_none() ? py::str("") : py::str(value); }

// The table as it is on disk, every cell as its text (earlier rows are copied unchanged), or None
// when there is none. Only a regular file is read: a pipe or a device named as the table is refused
// rather than waited on (or, later, replaced).
py::object read_table_text(py::object csv_path) {
    py::object os = here("os");
    py::object fd;
    try {
        // a default path is never read through a link (a dangling one is refused too, not replaced)
        fd = files::open_regular_descriptor(
            csv_path, is_shared_default(csv_path) ? os.attr("O_RDONLY").attr("__or__")(os.attr("O_NOFOLLOW"))
                                                  : os.attr("O_RDONLY"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    py::object file;
    try {
        file = os.attr("fdopen")(fd, "r", py::arg("encoding") = "utf-8", py::arg("newline") = "");
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(fd); });
        throw;
    }
    py::object table;
    tvx::closing(file, [&] {
        table = here("pd").attr("read_csv")(file, py::arg("dtype") = here("str"), py::arg("keep_default_na") = false);
    });
    return table;
}

void log_results_to_csv(py::object self, py::object benchmark_results) {
    py::object pd = here("pd");
    py::object csv_path = self.attr("csv_path");
    py::list names;
    py::list cells;
    for (auto item : benchmark_results.attr("items")()) {
        names.append(py::reinterpret_borrow<py::tuple>(item)[0]);
        cells.append(cell_text(py::reinterpret_borrow<py::tuple>(item)[1]));
    }
    py::list rows;
    rows.append(cells);
    py::object row = pd.attr("DataFrame")(rows, py::arg("columns") = names);

    // One run at a time reads, extends and replaces the table: two runs writing one table at once
    // would otherwise each replace it with their own row added, and one of the rows would be lost. A
    // table the user reached through a link is replaced where the link points, as writing through it
    // would; a default path is opened only if it is no link, and the rename never follows one.
    py::object os = here("os");
    py::object target = is_shared_default(csv_path) ? csv_path : os.attr("path").attr("realpath")(csv_path);
    py::object lock = files::open_regular_descriptor(
        target + py::str(".lock"),
        os.attr("O_RDWR").attr("__or__")(os.attr("O_CREAT")).attr("__or__")(os.attr("O_NOFOLLOW")));
    try {
        here("fcntl").attr("flock")(lock, here("fcntl").attr("LOCK_EX"));
        py::object existing = read_table_text(csv_path);
        py::object table = row;
        py::object mode = py::none();
        if (!existing.is_none()) {
            // The file's columns in their order, then the row's new ones sorted by name.
            py::list columns = py::list(existing.attr("columns"));
            py::list added;
            for (auto name : names)
                if (!columns.contains(name)) added.append(name);
            added.attr("sort")();
            for (auto name : added) columns.append(name);
            py::list parts;
            parts.append(existing);
            parts.append(row);
            table = pd.attr("concat")(parts, py::arg("ignore_index") = true)
                        .attr("reindex")(py::arg("columns") = columns)
                        .attr("fillna")("");
            mode = here("stat").attr("S_IMODE")(os.attr("stat")(csv_path).attr("st_mode"));
        }
        // The table keeps its mode (a new table gets the usual mode for a new file).
        files::replace_whole(target, mode.is_none() ? files::new_file_mode() : mode,
                             py::dict(py::arg("encoding") = "utf-8", py::arg("newline") = ""),
                             [&](py::object file) { table.attr("to_csv")(file, py::arg("index") = false); }, csv_path);
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(lock); });  // closing the descriptor releases the lock
        throw;
    }
    os.attr("close")(lock);
}

py::object results_dataframe(py::object self) {
    py::object csv_path = self.attr("csv_path");
    py::object file;
    try {
        file = files::open_regular(csv_path, "r", py::dict(py::arg("encoding") = "utf-8", py::arg("newline") = ""));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    py::object table;
    tvx::closing(file, [&] { table = here("pd").attr("read_csv")(file); });
    return table;
}

void define_tool_logger(py::module_ &m) {
    tvx::ClassBuilder b(m, "ToolLogger", py::tuple());
    b.def("__init__", &logger_init, py::arg("logfile_path"), py::arg("csvfile_path"));
    b.def("__del__", &logger_del);
    b.def("log_benchmark_success", &log_benchmark_success, py::arg("results"));
    b.def(b.mangled("__log_success_to_logfile").c_str(), &log_success_to_logfile, py::arg("benchmark_results"));
    b.def(b.mangled("__log_results_to_csv").c_str(), &log_results_to_csv, py::arg("benchmark_results"));
    b.def("add_error_to_logging_buffer", &add_error_to_logging_buffer, py::arg("error_string"));
    b.def("log_benchmark_error", &log_benchmark_error, py::arg("spawn_result"));
    b.def("results_dataframe", &results_dataframe);
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"fcntl", "fcntl"},
                          {"os", "os"},
                          {"stat", "stat"},
                          {"pd", "pandas"},
                          {"ToolParser", "tests.tarvex_tool.tarvex_tool_parser", "ToolParser"}});
    define_tool_logger(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_logger

// ---------------------------------------------------------------------------------------------
// Regular-file checks shared by the tool's sub-commands and the preparation scripts (tool_files.hpp)

namespace tests::tarvex_tool::files {
namespace {

// Anything but a regular file at `path` (of the file mode `mode`) is refused: a folder with the
// error that opening it as a file gives, anything else with EINVAL.
void refuse_non_regular(py::handle path, py::handle mode) {
    py::module_ stat = tvx::import("stat");
    if (tvx::truthy(stat.attr("S_ISREG")(mode))) return;
    py::module_ errno_module = tvx::import("errno");
    if (tvx::truthy(stat.attr("S_ISDIR")(mode))) {
        py::object code = errno_module.attr("EISDIR");
        tvx::raise_instance(tvx::builtin("OSError")(code, tvx::import("os").attr("strerror")(code), path));
    }
    tvx::raise_instance(tvx::builtin("OSError")(errno_module.attr("EINVAL"), "Not a regular file", path));
}

}  // namespace

py::object open_regular_descriptor(py::handle path, py::object flags, int mode) {
    py::module_ os = tvx::import("os");
    py::object fd = os.attr("open")(path, flags.attr("__or__")(os.attr("O_NONBLOCK")), mode);
    try {
        refuse_non_regular(path, os.attr("fstat")(fd).attr("st_mode"));
        os.attr("set_blocking")(fd, true);
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(fd); });
        throw;
    }
    return fd;
}

py::object open_regular(py::handle path, const char *mode, const py::dict &keywords) {
    py::module_ os = tvx::import("os");
    py::object fd = open_regular_descriptor(path, os.attr("O_RDONLY"));
    try {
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
        status = os.attr("stat")(path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return;
        throw;
    }
    refuse_non_regular(path, status.attr("st_mode"));
}

py::object new_file_mode() {
    py::module_ os = tvx::import("os");
    py::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return py::int_(0666).attr("__and__")(mask.attr("__invert__")());
}

namespace {

void write_and_rename(py::handle target, py::handle mode, const py::dict &open_keywords,
                      const std::function<void(py::object)> &write) {
    py::module_ os = tvx::import("os");
    py::object path = os.attr("path");
    py::object made = tvx::import("tempfile").attr("mkstemp")(
        py::arg("dir") = path.attr("dirname")(path.attr("abspath")(target)),
        py::arg("prefix") = py::str(".") + path.attr("basename")(target) + py::str("."), py::arg("suffix") = ".tmp");
    py::object fd = made[py::int_(0)];
    py::object partial = made[py::int_(1)];
    try {
        py::object file;
        try {
            os.attr("fchmod")(fd, mode);
            py::dict keywords = open_keywords.attr("copy")();
            if (!keywords.contains("mode")) keywords["mode"] = "w";
            file = os.attr("fdopen")(fd, **keywords);
        } catch (...) {
            tvx::quietly([&] { os.attr("close")(fd); });
            throw;
        }
        tvx::closing(file, [&] {
            write(file);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        });
        os.attr("replace")(partial, target);
    } catch (...) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        throw;
    }
}

}  // namespace

void replace_whole(py::handle target, py::handle mode, const py::dict &open_keywords,
                   const std::function<void(py::object)> &write, py::handle shown_path) {
    try {
        write_and_rename(target, mode, open_keywords, write);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object error = e.value();
        if (error.attr("errno").is_none()) throw;
        tvx::raise_instance_from(tvx::builtin("OSError")(error.attr("errno"), error.attr("strerror"), shown_path), e);
    }
}

void replace_named(py::handle path, const py::dict &open_keywords, const std::function<void(py::object)> &write) {
    py::module_ os = tvx::import("os");
    py::object target = os.attr("path").attr("realpath")(path);
    py::object mode = new_file_mode();
    try {
        py::object status = os.attr("stat")(path);
        refuse_non_regular(path, status.attr("st_mode"));
        mode = tvx::import("stat").attr("S_IMODE")(status.attr("st_mode"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    replace_whole(target, mode, open_keywords, write, path);
}

}  // namespace tests::tarvex_tool::files
