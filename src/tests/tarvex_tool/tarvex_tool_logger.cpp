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

// Each block is made whole and then written at once, so that nothing in it (a file name that is not
// UTF-8 included, shown backslash-escaped as the library shows such names) can leave half a block
// in the log.
void write_block(py::object self, const std::string &text) {
    py::object file = self.attr("logfile_fp");
    file.attr("write")(py::str(text));
    file.attr("flush")();
}

void log_success_to_logfile(py::object self, py::object benchmark_results) {
    std::string text = kSuccessHeader + "\n\n";
    for (auto item : benchmark_results.attr("items")()) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
        text += "--- " + tvx::str(py::str(tvx::str(name)).attr("ljust")(30)) + tvx::str(value) + "\n";
    }
    write_block(self, text + kClosingLine + "\n\n\n\n");
}

void add_error_to_logging_buffer(py::object self, py::object error_string) {
    self.attr("logfile_fp").attr("write")(py::str("\nERROR: " + tvx::str(error_string) + "\n"));
    self.attr("_error_buffer").attr("append")(error_string);
}

void log_benchmark_error(py::object self, py::object spawn_result) {
    std::string text = kErrorHeader + "\n\n";
    for (auto error : self.attr("_error_buffer")) text += "Encountered Error: \n" + tvx::str(error) + "\n";
    text += "\nSTDOUT: \n" + tvx::str(spawn_result.attr("stdout")) + "\n\n";
    text += "STDERR: \n" + tvx::str(spawn_result.attr("stderr")) + "\n\n";
    write_block(self, text + kClosingLine + "\n\n\n\n");
}

// ---------------------------------------------------------------------------------------------
// The results table

// The cell text of one value of a new row: None empty, everything else its plain text form.
py::object cell_text(py::handle value) { return value.is_none() ? py::str("") : py::str(value); }

// The table as it is on disk, read through the locked descriptor `fd`, every cell as its text
// (earlier rows are copied unchanged).
py::object read_table_text(py::object fd) {
    py::object os = here("os");
    py::object copy = os.attr("dup")(fd);  // the lock stays with `fd` when the copy is closed
    py::object file;
    try {
        file = os.attr("fdopen")(copy, "r", py::arg("encoding") = "utf-8", py::arg("newline") = "");
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(copy); });
        throw;
    }
    py::object table;
    tvx::closing(file, [&] {
        file.attr("seek")(0);
        table = here("pd").attr("read_csv")(file, py::arg("dtype") = here("str"), py::arg("keep_default_na") = false);
    });
    return table;
}

bool has_errno(py::handle error, const char *name) {
    return error.attr("errno").equal(tvx::import("errno").attr(name));
}

// The table at `target`, opened to be locked: read-write where this user may write it (a lock over
// NFS needs that), read-only otherwise. Only a regular file is opened, a default path never through
// a link. FileNotFoundError when there is none.
py::object open_table_to_lock(py::object target, bool no_follow) {
    py::object os = here("os");
    auto flags = [&](const char *access) {
        py::object value = os.attr(access);
        return no_follow ? value.attr("__or__")(os.attr("O_NOFOLLOW")) : value;
    };
    try {
        return files::open_regular_descriptor(target, flags("O_RDWR"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_PermissionError) && !(e.matches(PyExc_OSError) && has_errno(e.value(), "EROFS"))) throw;
    }
    return files::open_regular_descriptor(target, flags("O_RDONLY"));
}

// The same file: a descriptor's and a path's status.
bool same_file(py::handle one, py::handle other) {
    return one.attr("st_dev").equal(other.attr("st_dev")) && one.attr("st_ino").equal(other.attr("st_ino"));
}

// Runs `update` while no other run updates the table at `target`: two runs writing one table at once
// would otherwise each replace it with their own row added, and one of the rows would be lost.
//
// The lock is taken on the table itself, so that whoever may read and write the table may lock it,
// whatever user made it and with whatever umask; no file is left beside it. A run that waited finds
// the table replaced (a new file renamed into place) and locks the new one. Where there is no table
// yet, its folder is locked while the first one is made (without the lock when the folder cannot be
// read). `update` gets the locked descriptor, None for a table that is still to be made.
void with_table_locked(py::object target, bool no_follow, const std::function<void(py::object)> &update) {
    py::object os = here("os");
    py::object path = os.attr("path");
    py::object fcntl = here("fcntl");
    for (;;) {
        py::object fd = py::none();
        try {
            fd = open_table_to_lock(target, no_follow);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        if (fd.is_none()) {
            py::object folder = py::none();
            try {
                folder = os.attr("open")(path.attr("dirname")(path.attr("abspath")(target)), os.attr("O_RDONLY"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_PermissionError)) throw;
            }
            bool made_elsewhere = false;
            try {
                if (!folder.is_none()) fcntl.attr("flock")(folder, fcntl.attr("LOCK_EX"));
                made_elsewhere = tvx::truthy(no_follow ? path.attr("lexists")(target) : path.attr("exists")(target));
                if (!made_elsewhere) update(py::none());
            } catch (...) {
                if (!folder.is_none()) tvx::quietly([&] { os.attr("close")(folder); });
                throw;
            }
            if (!folder.is_none()) os.attr("close")(folder);
            if (made_elsewhere) continue;  // another run made it meanwhile: lock that one
            return;
        }
        bool replaced = false;
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
            try {
                replaced = !same_file(os.attr("fstat")(fd), os.attr("stat")(target, py::arg("follow_symlinks") = !no_follow));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                replaced = true;
            }
            if (!replaced) update(fd);
        } catch (...) {
            tvx::quietly([&] { os.attr("close")(fd); });  // closing the descriptor releases the lock
            throw;
        }
        os.attr("close")(fd);
        if (!replaced) return;
    }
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

    // One run at a time reads, extends and replaces the table. A table the user reached through a
    // link is replaced where the link points, as writing through it would; a default path is opened
    // only if it is no link, and the rename never follows one.
    py::object os = here("os");
    const bool shared_default = is_shared_default(csv_path);
    py::object target = shared_default ? csv_path : os.attr("path").attr("realpath")(csv_path);
    try {
        with_table_locked(target, shared_default, [&](py::object fd) {
            py::object table = row;
            // The table keeps its mode (a new table gets the usual mode for a new file).
            py::object mode = files::new_file_mode();
            if (!fd.is_none()) {
                py::object existing = read_table_text(fd);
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
                mode = here("stat").attr("S_IMODE")(os.attr("fstat")(fd).attr("st_mode"));
            }
            files::replace_whole(target, mode, py::dict(py::arg("encoding") = "utf-8", py::arg("newline") = ""),
                                 [&](py::object file) { table.attr("to_csv")(file, py::arg("index") = false); },
                                 csv_path);
        });
    } catch (py::error_already_set &e) {
        // Every error of the file system names the table as the user gave it (not its folder, nor
        // where a link led).
        files::raise_naming(e, csv_path);
    }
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

void raise_naming(py::error_already_set &e, py::handle shown_path) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object error = e.value();
    if (error.attr("errno").is_none() || py::object(error.attr("filename")).equal(shown_path)) throw;
    tvx::raise_instance_from(tvx::builtin("OSError")(error.attr("errno"), error.attr("strerror"), shown_path), e);
}

py::object new_file_mode() {
    py::module_ os = tvx::import("os");
    py::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return py::int_(0666).attr("__and__")(mask.attr("__invert__")());
}

namespace {

// What `write` puts in a file opened with `open_keywords`, as the bytes it would hold.
py::object rendered(const py::dict &open_keywords, const std::function<void(py::object)> &write) {
    py::module_ io = tvx::import("io");
    py::dict keywords = open_keywords.attr("copy")();
    py::object mode = keywords.attr("pop")("mode", "w");
    py::object buffer = io.attr("BytesIO")();
    if (py::str(mode).contains("b")) {
        write(buffer);
        return buffer.attr("getvalue")();
    }
    py::object text = io.attr("TextIOWrapper")(buffer, **keywords);
    write(text);
    text.attr("flush")();
    py::object data = buffer.attr("getvalue")();
    text.attr("detach")();
    return data;
}

// The folder would not take a new file, or the rename over the target: not writable, a read-only
// file system, the target a mount point or, in a sticky folder, another user's file.
bool refused_by_folder(py::error_already_set &e) {
    if (e.matches(PyExc_PermissionError)) return true;
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = e.value().attr("errno");
    py::module_ errno_module = tvx::import("errno");
    return code.equal(errno_module.attr("EROFS")) || code.equal(errno_module.attr("EBUSY"));
}

// Writes `data` to a new file beside `target` and renames it over `target`. False, with nothing left
// behind, where the folder refuses that and a file is there to be rewritten in place instead (with
// none there, the folder's error is raised).
bool write_and_rename(py::handle target, py::handle mode, py::handle data) {
    py::module_ os = tvx::import("os");
    py::object path = os.attr("path");
    auto folder_refused = [&](py::error_already_set &e) {
        return refused_by_folder(e) && tvx::truthy(path.attr("isfile")(target));
    };
    py::object made;
    try {
        made = tvx::import("tempfile").attr("mkstemp")(
            py::arg("dir") = path.attr("dirname")(path.attr("abspath")(target)),
            py::arg("prefix") = py::str(".") + path.attr("basename")(target) + py::str("."), py::arg("suffix") = ".tmp");
    } catch (py::error_already_set &e) {
        if (folder_refused(e)) return false;
        throw;
    }
    py::object fd = made[py::int_(0)];
    py::object partial = made[py::int_(1)];
    try {
        py::object file;
        try {
            os.attr("fchmod")(fd, mode);
            file = os.attr("fdopen")(fd, "wb");
        } catch (...) {
            tvx::quietly([&] { os.attr("close")(fd); });
            throw;
        }
        tvx::closing(file, [&] {
            file.attr("write")(data);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        });
        os.attr("replace")(partial, target);
    } catch (py::error_already_set &e) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        if (folder_refused(e)) return false;
        throw;
    } catch (...) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        throw;
    }
    return true;
}

// Rewrites the regular file at `target` where it is, with `data`; it keeps its mode and owner. A
// link is not followed (the target is the file itself).
void write_in_place(py::handle target, py::handle data) {
    py::module_ os = tvx::import("os");
    py::object fd = open_regular_descriptor(target, os.attr("O_WRONLY").attr("__or__")(os.attr("O_NOFOLLOW")));
    py::object file;
    try {
        file = os.attr("fdopen")(fd, "wb");
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(fd); });
        throw;
    }
    tvx::closing(file, [&] {
        file.attr("truncate")(0);
        file.attr("write")(data);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
    });
}

}  // namespace

void replace_whole(py::handle target, py::handle mode, const py::dict &open_keywords,
                   const std::function<void(py::object)> &write, py::handle shown_path) {
    try {
        // The whole text first: a write that fails touches no file.
        py::object data = rendered(open_keywords, write);
        if (write_and_rename(target, mode, data)) return;
        // Where the folder takes no new file or no rename, the file there is rewritten where it is
        // (as far as it may be written; it is then not whole at every moment).
        write_in_place(target, data);
    } catch (py::error_already_set &e) {
        raise_naming(e, shown_path);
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
