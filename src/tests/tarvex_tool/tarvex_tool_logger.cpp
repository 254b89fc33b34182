// tests.tarvex_tool.tarvex_tool_logger: the benchmark log (a text file meant for people, appended to by
// the benchmark parent and every child) and the results table (one CSV row per benchmarked model).
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// The log the user names, opened for appending: a regular file, a device such as /dev/null, or a pipe
// that a process reads (/dev/stdout and /dev/stderr of a child name its parent's capture pipes).
// Opened without waiting: a pipe that no process reads, which would take the log's first write for
// ever, is refused at once.
py::object open_named_log(py::object path) {
    py::object os = here("os");
    py::object flags = os.attr("O_WRONLY").attr("__or__")(os.attr("O_APPEND")).attr("__or__")(os.attr("O_CREAT"));
    py::object fd;
    try {
        fd = os.attr("open")(path, flags.attr("__or__")(os.attr("O_NONBLOCK")), 0666);
    } catch (py::error_already_set &e) {
        py::object code = tvx::import("errno").attr("ENXIO");
        if (!e.matches(PyExc_OSError) || !py::object(e.value().attr("errno")).equal(code)) throw;
        bool pipe = false;
        tvx::quietly([&] { pipe = tvx::truthy(here("stat").attr("S_ISFIFO")(os.attr("stat")(path).attr("st_mode"))); });
        if (!pipe) throw;
        tvx::raise_instance_from(tvx::builtin("OSError")(code, "No process reads from this pipe", path), e);
    }
    try {
        os.attr("set_blocking")(fd, true);
        return os.attr("fdopen")(fd, "a");
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(fd); });
        throw;
    }
}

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
        self.attr("logfile_fp") = open_named_log(logfile_path);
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

bool has_errno(py::handle error, const char *name) {
    return error.attr("errno").equal(tvx::import("errno").attr(name));
}

// The table at `target`, opened to be locked: read-write where this user may write it (a lock over
// NFS needs that), read-only otherwise. Only a regular file is opened, a default path never through
// a link. FileNotFoundError when there is none.
struct LockedTable {
    py::object fd;
    bool writable;
};
LockedTable open_table_to_lock(py::object target, bool no_follow) {
    py::object os = here("os");
    auto flags = [&](const char *access) {
        py::object value = os.attr(access);
        return no_follow ? value.attr("__or__")(os.attr("O_NOFOLLOW")) : value;
    };
    try {
        return {files::open_regular_descriptor(target, flags("O_RDWR")), true};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_PermissionError) && !(e.matches(PyExc_OSError) && has_errno(e.value(), "EROFS"))) throw;
    }
    return {files::open_regular_descriptor(target, flags("O_RDONLY")), false};
}

// The same file: a descriptor's and a path's status.
bool same_file(py::handle one, py::handle other) {
    return one.attr("st_dev").equal(other.attr("st_dev")) && one.attr("st_ino").equal(other.attr("st_ino"));
}

// Runs `update` while no other run updates the table at `target`: two runs writing one table at once
// would otherwise each add their row to the same earlier table, and one of the rows would be lost.
//
// The lock is taken on the table itself, so that whoever may read and write the table may lock it,
// whatever user made it and with whatever umask; no file is left beside it. A run that waited finds
// the table replaced (a new file renamed into place) and locks the new one. Where there is no table
// yet, its folder is locked while the first one is made (without the lock when the folder cannot be
// read). A lock held by another process is waited for within bounds (lock_waiting), the wait named
// by `shown_path`. `update` gets the locked table, its descriptor None for a table still to be made.
void with_table_locked(py::object target, bool no_follow, py::handle shown_path, const files::Notice &notice,
                       const std::function<void(const LockedTable &)> &update) {
    py::object os = here("os");
    py::object path = os.attr("path");
    for (;;) {
        LockedTable table{py::none(), false};
        try {
            table = open_table_to_lock(target, no_follow);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        if (table.fd.is_none()) {
            py::object folder = py::none();
            try {
                folder = os.attr("open")(path.attr("dirname")(path.attr("abspath")(target)), os.attr("O_RDONLY"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_PermissionError)) throw;
            }
            bool made_elsewhere = false;
            try {
                if (!folder.is_none()) files::lock_waiting(folder, true, shown_path, notice);
                made_elsewhere = tvx::truthy(no_follow ? path.attr("lexists")(target) : path.attr("exists")(target));
                if (!made_elsewhere) update(table);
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
            files::lock_waiting(table.fd, true, shown_path, notice);
            try {
                replaced = !same_file(os.attr("fstat")(table.fd),
                                      os.attr("stat")(target, py::arg("follow_symlinks") = !no_follow));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                replaced = true;
            }
            if (!replaced) update(table);
        } catch (...) {
            tvx::quietly([&] { os.attr("close")(table.fd); });  // closing the descriptor releases the lock
            throw;
        }
        os.attr("close")(table.fd);
        if (!replaced) return;
    }
}

// Adds `row_bytes` (whole lines) after the first `rows_end` bytes of the table open at `fd`: a row cut
// short there by a writer that was stopped is taken back first, and the earlier rows are never
// rewritten. Room is made sure of before the write, and a write that fails takes back what it added.
void append_rows(int fd, off_t rows_end, off_t size, std::string_view row_bytes) {
    files::require_within_size_limit(rows_end + static_cast<off_t>(row_bytes.size()));
    if (size > rows_end) files::truncate_to(fd, rows_end);
    try {
        files::reserve(fd, rows_end, static_cast<off_t>(row_bytes.size()));
        files::write_all_at(fd, row_bytes, rows_end);
        files::sync_file(fd);
    } catch (...) {
        const int kept = errno;
        if (::ftruncate(fd, rows_end) == 0) ::fsync(fd);
        errno = kept;
        throw;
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
    const py::dict text_file = py::dict(py::arg("encoding") = "utf-8", py::arg("newline") = "");

    // One run at a time reads, extends and writes the table. A table the user reached through a link
    // is written where the link points, as writing through it would; a default path is opened only if
    // it is no link, and the rename never follows one.
    py::object os = here("os");
    const bool shared_default = is_shared_default(csv_path);
    py::object target = shared_default ? csv_path : os.attr("path").attr("realpath")(csv_path);
    try {
        // A wait for another run's lock is told in the benchmark log too, where the user follows the run.
        auto notice = [&](const std::string &text) {
            py::object file = self.attr("logfile_fp");
            file.attr("write")(py::str("\n" + text + "\n"));
            file.attr("flush")();
        };
        with_table_locked(target, shared_default, csv_path, notice, [&](const LockedTable &locked) {
            if (locked.fd.is_none()) {
                files::replace_whole(target, files::new_file_mode(), text_file,
                                     [&](py::object file) { row.attr("to_csv")(file, py::arg("index") = false); },
                                     csv_path);
                return;
            }
            const int fd = locked.fd.cast<int>();
            // The table as it stands: a rewrite that a stopped run left half-done is undone first (where
            // this user may only read the table, it is read as the readers read it).
            std::string data = files::read_all(fd);
            if (locked.writable)
                files::settle_table(fd, data, csv_path);
            else
                data = std::string(files::table_without_journal(data, csv_path));
            const std::string raw = data;
            const files::TableExtent extent = files::table_extent(data);
            const off_t size = static_cast<off_t>(data.size());
            data.resize(extent.complete);  // without a row cut short by a writer that was stopped
            // Every cell as its text: the earlier rows are copied unchanged where the table is rewritten.
            py::object existing = pd.attr("read_csv")(tvx::import("io").attr("BytesIO")(py::bytes(data)),
                                                      py::arg("dtype") = here("str"),
                                                      py::arg("keep_default_na") = false);
            // The file's columns in their order, then the row's new ones sorted by name.
            py::list columns = py::list(existing.attr("columns"));
            py::list added;
            for (auto name : names)
                if (!columns.contains(name)) added.append(name);
            if (py::len(added) == 0 && locked.writable) {
                // A row of the table's own columns is added at its end.
                py::object line = row.attr("reindex")(py::arg("columns") = columns).attr("fillna")("");
                std::string bytes = extent.unterminated ? "\n" : "";
                bytes += std::string(py::bytes(files::rendered(text_file, [&](py::object file) {
                    line.attr("to_csv")(file, py::arg("index") = false, py::arg("header") = false);
                })));
                append_rows(fd, static_cast<off_t>(extent.complete), size, bytes);
                return;
            }
            // A row that brings new columns (or a table this user may only replace) makes the table
            // anew; it keeps its mode.
            added.attr("sort")();
            for (auto name : added) columns.append(name);
            py::list parts;
            parts.append(existing);
            parts.append(row);
            py::object table = pd.attr("concat")(parts, py::arg("ignore_index") = true)
                                   .attr("reindex")(py::arg("columns") = columns)
                                   .attr("fillna")("");
            py::object mode = here("stat").attr("S_IMODE")(os.attr("fstat")(locked.fd).attr("st_mode"));
            // Where it must be rewritten where it is, the old table is kept past its end until the new
            // one is in (files::rewrite_table_in_place).
            auto in_place = [&](std::string_view text) {
                py::object writable = locked.fd;
                if (!locked.writable)  // the file system's own error, should it still refuse
                    writable = files::open_regular_descriptor(target, os.attr("O_RDWR").attr("__or__")(os.attr("O_NOFOLLOW")));
                try {
                    if (!locked.writable) {
                        // read as the readers read it, with a stopped rewrite set aside: put right first
                        std::string current = files::read_all(writable.cast<int>());
                        files::settle_table(writable.cast<int>(), current, csv_path);
                        files::rewrite_table_in_place(writable.cast<int>(), current, text);
                    } else {
                        files::rewrite_table_in_place(writable.cast<int>(), raw, text);
                    }
                } catch (...) {
                    if (!locked.writable) tvx::quietly([&] { os.attr("close")(writable); });
                    throw;
                }
                if (!locked.writable) os.attr("close")(writable);
            };
            files::replace_whole(target, mode, text_file,
                                 [&](py::object file) { table.attr("to_csv")(file, py::arg("index") = false); },
                                 csv_path, in_place);
        });
    } catch (py::error_already_set &e) {
        // Every error of the file system names the table as the user gave it (not its folder, nor
        // where a link led).
        files::raise_naming(e, csv_path);
    }
}

py::object results_dataframe(py::object self) {
    py::object data;
    try {
        data = files::read_table(self.attr("csv_path"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    return here("pd").attr("read_csv")(tvx::import("io").attr("BytesIO")(data));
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
    // How long a writer or reader of the results table waits for another process's lock on it before
    // it says so, and before it gives up.
    m.attr("TABLE_LOCK_NOTICE_SECONDS") = 5.0;
    m.attr("TABLE_LOCK_TIMEOUT_SECONDS") = 60.0;
    tvx::bind_imports(m, {{"os", "os"},
                          {"stat", "stat"},
                          {"pd", "pandas"},
                          {"ToolParser", "tests.tarvex_tool.tarvex_tool_parser", "ToolParser"}});
    // A results table that holds what a stopped in-place rewrite left, and more: no reader or writer
    // takes it (an OSError, as the file system's errors, and a ValueError, as an unreadable table's).
    tvx::make_exception(m, "UnfinishedRewriteError",
                        py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError)),
                        "The results table holds an unfinished rewrite followed by other text, or changed since.");
    define_tool_logger(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_logger
