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

// The log the user names, opened for appending: a regular file, or a device such as /dev/null. A pipe
// (or socket) there is refused at once, since writing to it would wait for a reader for ever.
py::object open_named_log(py::object path) {
    py::object os = here("os");
    py::object stat = here("stat");
    auto refuse_pipe = [&](py::handle mode) {
        if (tvx::truthy(stat.attr("S_ISFIFO")(mode)) || tvx::truthy(stat.attr("S_ISSOCK")(mode)))
            tvx::raise_instance(tvx::builtin("OSError")(tvx::import("errno").attr("EINVAL"), "Not a regular file", path));
    };
    try {
        refuse_pipe(os.attr("stat")(path).attr("st_mode"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    py::object flags = os.attr("O_WRONLY").attr("__or__")(os.attr("O_APPEND")).attr("__or__")(os.attr("O_CREAT"));
    py::object fd = os.attr("open")(path, flags.attr("__or__")(os.attr("O_NONBLOCK")), 0666);
    try {
        refuse_pipe(os.attr("fstat")(fd).attr("st_mode"));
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
void with_table_locked(py::object target, bool no_follow, py::handle shown_path,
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
                if (!folder.is_none()) files::lock_waiting(folder, true, shown_path);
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
            files::lock_waiting(table.fd, true, shown_path);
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
    if (size > rows_end && ::ftruncate(fd, rows_end) != 0) files::raise_errno(errno);
    try {
        files::reserve(fd, rows_end, static_cast<off_t>(row_bytes.size()));
        files::write_all_at(fd, row_bytes, rows_end);
        if (::fsync(fd) != 0) files::raise_errno(errno);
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
        with_table_locked(target, shared_default, csv_path, [&](const LockedTable &locked) {
            if (locked.fd.is_none()) {
                files::replace_whole(target, files::new_file_mode(), text_file,
                                     [&](py::object file) { row.attr("to_csv")(file, py::arg("index") = false); },
                                     csv_path);
                return;
            }
            const int fd = locked.fd.cast<int>();
            std::string data = files::read_all(fd);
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
            files::replace_whole(target, mode, text_file,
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

py::bytes rendered(const py::dict &open_keywords, const std::function<void(py::object)> &write) {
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

void raise_errno(int code) {
    tvx::raise_instance(tvx::builtin("OSError")(code, std::string(std::strerror(code))));
}

std::string read_all(int fd) {
    std::string data;
    char chunk[1 << 16];
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno);
        }
        if (got == 0) return data;
        data.append(chunk, static_cast<size_t>(got));
        offset += got;
    }
}

void reserve(int fd, off_t offset, off_t length) {
    if (length <= 0) return;
    int result;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return;
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) raise_errno(errno);
    // No reservation on this file system: at least the free space must take what the file grows by.
    struct stat status {};
    struct statvfs space {};
    if (::fstat(fd, &status) != 0 || ::fstatvfs(fd, &space) != 0) return;
    const off_t growth = offset + length - status.st_size;
    if (growth > 0 && static_cast<unsigned long long>(space.f_bavail) * space.f_frsize <
                          static_cast<unsigned long long>(growth))
        raise_errno(ENOSPC);
}

void write_all_at(int fd, std::string_view data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (written < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno);
        }
        done += static_cast<size_t>(written);
    }
}

namespace {

std::string_view bytes_view(py::handle data) {
    char *buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    return std::string_view(buffer, static_cast<size_t>(size));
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

enum class Placed { yes, refused, owner_not_kept };

// Gives the new file `fd` the owner and group of `existing` (the status of the file it replaces), as
// far as this user may: the group alone where the owner cannot be given. False when they differ.
bool give_owner(py::handle fd, py::handle existing) {
    py::module_ os = tvx::import("os");
    py::object uid = existing.attr("st_uid"), gid = existing.attr("st_gid");
    auto try_chown = [&](py::handle user, py::handle group) {
        try {
            os.attr("fchown")(fd, user, group);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_PermissionError)) throw;
        }
    };
    py::object mine = os.attr("fstat")(fd);
    if (!uid.equal(mine.attr("st_uid")) || !gid.equal(mine.attr("st_gid"))) {
        try_chown(uid, gid);
        mine = os.attr("fstat")(fd);
        if (!gid.equal(mine.attr("st_gid"))) try_chown(py::int_(-1), gid);
        mine = os.attr("fstat")(fd);
    }
    return uid.equal(mine.attr("st_uid")) && gid.equal(mine.attr("st_gid"));
}

// Writes `data` to a new file beside `target` and renames it over `target`. Where the folder refuses
// that, or (with `keep_owner`) the new file cannot have the owner of the file there, nothing is left
// behind and the reason is returned; with no file there to write in place instead, the folder's error
// is raised.
Placed write_and_rename(py::handle target, py::handle mode, py::handle data, bool keep_owner) {
    py::module_ os = tvx::import("os");
    py::object path = os.attr("path");
    py::object existing = py::none();
    try {
        existing = os.attr("stat")(target);
        if (!tvx::truthy(tvx::import("stat").attr("S_ISREG")(existing.attr("st_mode")))) existing = py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    auto folder_refused = [&](py::error_already_set &e) { return refused_by_folder(e) && !existing.is_none(); };
    py::object made;
    try {
        made = tvx::import("tempfile").attr("mkstemp")(
            py::arg("dir") = path.attr("dirname")(path.attr("abspath")(target)),
            py::arg("prefix") = py::str(".") + path.attr("basename")(target) + py::str("."), py::arg("suffix") = ".tmp");
    } catch (py::error_already_set &e) {
        if (folder_refused(e)) return Placed::refused;
        throw;
    }
    py::object fd = made[py::int_(0)];
    py::object partial = made[py::int_(1)];
    Placed placed = Placed::yes;
    try {
        py::object file;
        try {
            // owner, group and mode before a byte is written (a change of owner may clear set-id bits)
            if (!existing.is_none() && !give_owner(fd, existing) && keep_owner) placed = Placed::owner_not_kept;
            os.attr("fchmod")(fd, mode);
            file = os.attr("fdopen")(fd, "wb");
        } catch (...) {
            tvx::quietly([&] { os.attr("close")(fd); });
            throw;
        }
        if (placed == Placed::yes) {
            tvx::closing(file, [&] {
                file.attr("write")(data);
                file.attr("flush")();
                os.attr("fsync")(file.attr("fileno")());
            });
            os.attr("replace")(partial, target);
        } else {
            file.attr("close")();
            os.attr("remove")(partial);
        }
    } catch (py::error_already_set &e) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        if (folder_refused(e)) return Placed::refused;
        throw;
    } catch (...) {
        tvx::quietly([&] { os.attr("remove")(partial); });
        throw;
    }
    return placed;
}

}  // namespace

void write_in_place(py::handle target, py::handle data, const std::function<void(py::object)> &on_open) {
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
        if (on_open) on_open(file);
        const int descriptor = file.attr("fileno")().cast<int>();
        std::string_view bytes = bytes_view(data);
        // Room for all of it first; the earlier bytes are overwritten, never cut away before the new
        // ones are in, and the file is cut to the new length last.
        reserve(descriptor, 0, static_cast<off_t>(bytes.size()));
        write_all_at(descriptor, bytes, 0);
        if (::ftruncate(descriptor, static_cast<off_t>(bytes.size())) != 0) raise_errno(errno);
        os.attr("fsync")(descriptor);
    });
}

void replace_whole(py::handle target, py::handle mode, const py::dict &open_keywords,
                   const std::function<void(py::object)> &write, py::handle shown_path) {
    try {
        // The whole text first: a write that fails touches no file.
        py::object data = rendered(open_keywords, write);
        Placed placed = write_and_rename(target, mode, data, true);
        if (placed == Placed::yes) return;
        py::module_ os = tvx::import("os");
        // A file this user may not write, whose owner could not be kept, is still replaced (as
        // before: the folder lets this user do so), now as this user's.
        if (placed == Placed::owner_not_kept && !tvx::truthy(os.attr("access")(target, os.attr("W_OK")))) {
            if (write_and_rename(target, mode, data, false) == Placed::yes) return;
        }
        // Where the folder takes no new file or no rename, or the owner is to be kept, the file there
        // is rewritten where it is.
        write_in_place(target, data);
    } catch (py::error_already_set &e) {
        raise_naming(e, shown_path);
    }
}

TableExtent table_extent(std::string_view data) {
    bool quoted = false;
    size_t rows_end = 0, cells = 1, header_cells = 0;
    bool header_seen = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '"') {
            quoted = !quoted;  // a doubled quote inside a quoted cell turns it off and on again
        } else if (!quoted && c == ',') {
            ++cells;
        } else if (!quoted && c == '\n') {
            if (!header_seen) header_cells = cells, header_seen = true;
            cells = 1;
            rows_end = i + 1;
        }
    }
    if (rows_end == data.size()) return {data.size(), false};
    // A last line without its line end: whole when it could be a row of the table, else cut short.
    if (!quoted && (!header_seen || cells == header_cells)) return {data.size(), true};
    return {rows_end, false};
}

void lock_waiting(py::handle fd, bool exclusive, py::handle shown_path) {
    py::module_ fcntl = tvx::import("fcntl");
    py::module_ time = tvx::import("time");
    py::module_ settings = tvx::import("tests.tarvex_tool.tarvex_tool_logger");
    py::object operation = fcntl.attr(exclusive ? "LOCK_EX" : "LOCK_SH").attr("__or__")(fcntl.attr("LOCK_NB"));
    const double notice = settings.attr("TABLE_LOCK_NOTICE_SECONDS").cast<double>();
    const double limit = settings.attr("TABLE_LOCK_TIMEOUT_SECONDS").cast<double>();
    const double start = time.attr("monotonic")().cast<double>();
    double pause = 0.01;
    bool told = false;
    for (;;) {
        try {
            fcntl.attr("flock")(fd, operation);
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
        }
        const double waited = time.attr("monotonic")().cast<double>() - start;
        if (waited >= limit) {
            tvx::raise_instance(tvx::builtin("OSError")(
                tvx::import("errno").attr("ETIMEDOUT"),
                "Gave up after " + tvx::str(py::repr(py::float_(limit))) +
                    " s: another process holds the lock on the results table",
                shown_path));
        }
        if (!told && waited >= notice) {
            told = true;
            py::object stderr_ = tvx::import("sys").attr("stderr");
            if (!stderr_.is_none()) {
                stderr_.attr("write")(py::str("Waiting for the results table " + tvx::str(py::repr(shown_path)) +
                                              ": another process holds its lock\n"));
                stderr_.attr("flush")();
            }
        }
        time.attr("sleep")(pause);
        pause = std::min(pause * 2, 0.2);
    }
}

py::bytes read_table(py::handle path) {
    py::module_ os = tvx::import("os");
    py::object fd = open_regular_descriptor(path, os.attr("O_RDONLY"));
    std::string data;
    try {
        lock_waiting(fd, false, path);
        data = read_all(fd.cast<int>());
    } catch (...) {
        tvx::quietly([&] { os.attr("close")(fd); });  // closing it releases the lock
        throw;
    }
    os.attr("close")(fd);
    data.resize(table_extent(data).complete);
    return py::bytes(data);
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
