// Files that the tool's sub-commands and the preparation scripts are handed or write: regular-file
// checks that never block on a pipe, the results table's locks, its reading and in-place rewriting,
// and the replacement of a whole file (tool_files.hpp).
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>


namespace tests::tarvex_tool::files {
namespace {

// Little-endian 64-bit numbers in byte strings.
void put_u64(std::string &out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t get_u64(std::string_view in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
    return value;
}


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

void require_within_size_limit(off_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    if (static_cast<unsigned long long>(size) > static_cast<unsigned long long>(limit.rlim_cur)) raise_errno(EFBIG);
}

void write_all_at(int fd, std::string_view data, off_t offset) {
    // In pieces of a few MB: a large write goes on where an interrupted piece stopped.
    constexpr size_t kPiece = 4u << 20;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = ::pwrite(fd, data.data() + done, std::min(data.size() - done, kPiece),
                                   offset + static_cast<off_t>(done));
        if (written < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno);
        }
        done += static_cast<size_t>(written);
    }
}

void sync_data(int fd) {
    if (::fdatasync(fd) != 0) raise_errno(errno);
}

void truncate_to(int fd, off_t length) {
    if (::ftruncate(fd, length) != 0) raise_errno(errno);
}

void sync_file(int fd) {
    if (::fsync(fd) != 0) raise_errno(errno);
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

namespace {

// Opens the regular file `target` for writing where it is (no link followed), hands the open file to
// `on_open` where given, runs `body` on its descriptor and closes it, however `body` ends.
void with_file_written_in_place(py::handle target, const std::function<void(py::object)> &on_open,
                                const std::function<void(int)> &body) {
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
        body(file.attr("fileno")().cast<int>());
    });
}

}  // namespace

void write_in_place(py::handle target, py::handle data, const std::function<void(py::object)> &on_open) {
    with_file_written_in_place(target, on_open, [&](int descriptor) {
        std::string_view bytes = bytes_view(data);
        // Room for all of it first, within the file-size limit; the earlier bytes are overwritten, never
        // cut away before the new ones are in, and the file is cut to the new length last.
        require_within_size_limit(static_cast<off_t>(bytes.size()));
        reserve(descriptor, 0, static_cast<off_t>(bytes.size()));
        write_all_at(descriptor, bytes, 0);
        truncate_to(descriptor, static_cast<off_t>(bytes.size()));
        sync_file(descriptor);
    });
}

// ---------------------------------------------------------------------------------------------
// Rewriting a file of pickle records where it is
//
// A reader of the file (pickle.load, the library's bundle reader) reads its records one after the
// other from the first byte, and stops after the records it wants (at most three for an OpenVINO
// bundle, whose third is optional: an empty file end there means none). The rewrite keeps the file a
// sequence of whole records at every moment, so a run stopped anywhere leaves the old records or the
// new ones; the first bytes of the file are the switch between them, changed in single small writes:
//   1. After the old records (o bytes), a record of an empty byte string (E). A reader that looks for
//      one record more than the file holds takes it for an empty optional record; past it, nothing is
//      read. Made durable. (A power loss while these 3 bytes are written may leave the file's new
//      length with zeros in them: a reader of one more record then fails on them until the next
//      rewrite. Nothing can precede them: the readers take whatever follows the old records.)
//   2. At P = max(o + 3, m + 3, 11), a POP opcode and the m bytes of the new records. Made durable.
//   3. The switch: over the first 11 bytes, PROTO 4 and BINBYTES8 with the length P - 11. The first
//      record now reads bytes 11 to P as a byte string, pops it and goes on with the new records' first
//      one (PROTO and FRAME may stand anywhere in a record); the others follow it. Made durable.
//   4. Bytes 11 to m of the new records in their place, with E after them: inside the skipped bytes,
//      so no reader sees them. Made durable.
//   5. The switch back: the new records' first 11 bytes over the first 11. The file is the new
//      records and E, then what is left of the rest. Made durable.
//   6. The file is cut to the new records, or, where its readers look for one record more than it
//      holds, after E, which it keeps.
// Room for all of it (P + 1 + m bytes) and the file-size limit are checked before anything changes.
// A cut zeroes the rest of its page, and a power loss may keep the file's new length from the disk
// while that page reached it: the zeros are then read where the cut was. So no cut falls where a
// reader reads: where readers look for one record more, the file is cut after E, never right after
// the records before it (such a reader would read a zero byte where E was).
namespace {

constexpr char kEmptyRecord[] = {'C', '\0', '.'};  // SHORT_BINBYTES of no bytes, STOP
constexpr size_t kSwitch = 11;

std::string switch_bytes(uint64_t skipped) {
    std::string out = {'\x80', '\x04', '\x8e'};  // PROTO 4, BINBYTES8
    put_u64(out, skipped);
    return out;
}

}  // namespace

std::string_view bytes_of(py::handle data) { return bytes_view(data); }

void write_records_in_place(py::handle target, std::string_view data, RecordsRead read,
                            const std::function<void(py::object)> &on_open) {
    with_file_written_in_place(target, on_open, [&](int descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) raise_errno(errno);
        const size_t old = static_cast<size_t>(status.st_size), m = data.size();
        const std::string_view empty(kEmptyRecord, sizeof kEmptyRecord);
        const size_t pop_at = std::max({old + empty.size(), m + empty.size(), kSwitch});
        require_within_size_limit(static_cast<off_t>(pop_at + 1 + m));
        reserve(descriptor, 0, static_cast<off_t>(pop_at + 1 + m));
        bool switched = false;
        // E, which the file keeps after its records where its readers look for one record more
        const size_t tail = read == RecordsRead::one_optional_more ? empty.size() : 0;
        size_t kept = old;  // the length a failure before the switch cuts the file back to
        try {
            write_all_at(descriptor, empty, static_cast<off_t>(old));
            sync_data(descriptor);  // before anything else lands past the old records
            kept = old + tail;
            std::string staged = "0";  // POP
            staged.append(data);
            write_all_at(descriptor, staged, static_cast<off_t>(pop_at));
            sync_data(descriptor);
            write_all_at(descriptor, switch_bytes(pop_at - kSwitch), 0);
            switched = true;
            sync_data(descriptor);
            if (m >= kSwitch) {
                std::string placed(data.substr(kSwitch));
                placed.append(empty);
                write_all_at(descriptor, placed, static_cast<off_t>(kSwitch));
                sync_data(descriptor);
                write_all_at(descriptor, data.substr(0, kSwitch), 0);
            } else {
                std::string placed(data);
                placed.append(empty);
                write_all_at(descriptor, placed, 0);
            }
            sync_data(descriptor);
            truncate_to(descriptor, static_cast<off_t>(m + tail));
            sync_file(descriptor);
        } catch (...) {
            // Before the switch the old records are whole in place: what was added after them goes,
            // save E once it is durable where readers look for one record more (its page is no place
            // for a cut). After the switch, the new records are read (from where they were staged, or
            // in place).
            const int error = errno;
            if (!switched) tvx::quietly([&] {
                truncate_to(descriptor, static_cast<off_t>(kept));
                sync_file(descriptor);
            });
            errno = error;
            throw;
        }
    });
}

void replace_whole(py::handle target, py::handle mode, const py::dict &open_keywords,
                   const std::function<void(py::object)> &write, py::handle shown_path, const InPlace &in_place) {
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
        if (in_place)
            in_place(bytes_view(data));
        else
            write_in_place(target, data);
    } catch (py::error_already_set &e) {
        raise_naming(e, shown_path);
    }
}

TableExtent table_extent(std::string_view data) {
    // The cells and records as the table reader splits them: a byte-order mark (EF BB BF) at the very
    // start is no part of the text; a double quote opens a quoted cell only at the cell's start
    // (elsewhere it is a character of the cell), a doubled one inside a quoted cell stands for one, and
    // a line end (\n, \r\n or \r) outside a quoted cell ends a record; lines that are empty or hold
    // only spaces and tabs are skipped (elsewhere spaces and tabs are characters of a cell).
    enum class At { record_start, cell_start, cell, quoted, quote_in_quoted } at = At::record_start;
    size_t cells = 0, header_cells = 0, record_start = 0;
    bool header_seen = false;
    size_t i = data.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
    record_start = i;
    for (; i < data.size(); ++i) {
        const char c = data[i];
        const bool line_end = c == '\n' || c == '\r';
        if (at == At::record_start) {
            if (line_end) {
                record_start = i + 1;
                continue;
            }
            if (c == ' ' || c == '\t') {
                // a line of spaces and tabs alone is skipped, up to its line end (or the text's end)
                size_t j = i;
                while (j < data.size() && (data[j] == ' ' || data[j] == '\t')) ++j;
                if (j == data.size()) return {i, false};  // nothing the reader reads: left out
                if (data[j] == '\n' || data[j] == '\r') {
                    i = j;
                    record_start = j + 1;
                    continue;
                }
            }
            record_start = i;
            at = At::cell_start;
            cells = 1;
        }
        if (at == At::quoted) {
            if (c == '"') at = At::quote_in_quoted;
            continue;
        }
        if (c == '"') {
            // opens a quoted cell at its start; after a quoted cell's closing quote, stands for a quote
            // in it; within an unquoted cell, is one of its characters
            if (at != At::cell) at = At::quoted;
            continue;
        }
        if (c == ',') {
            ++cells;
            at = At::cell_start;
        } else if (line_end) {
            if (!header_seen) header_cells = cells, header_seen = true;
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            at = At::record_start;
            record_start = i + 1;
        } else {
            at = At::cell;
        }
    }
    if (at == At::record_start) return {data.size(), false};
    // The last record has no line end. It is a row of the table when the reader takes it as one: its
    // quoted cells closed and as many cells as the header, and it neither begins nor ends with a NUL
    // byte (what a crash leaves where a file's length reached the disk before its bytes: all of a row,
    // or its first bytes, lost to zeros up to the file's end). Otherwise it is a row cut short by a
    // writer that was stopped, but only when it lies within the last line: text of several lines is
    // not what a stopped writer leaves, and it stays for the reader to judge.
    const std::string_view last = data.substr(record_start);
    const bool whole = at != At::quoted && (!header_seen || cells == header_cells) && last.front() != '\0' &&
                       last.back() != '\0';
    if (whole || last.find_first_of("\r\n") != std::string_view::npos) return {data.size(), true};
    return {record_start, false};
}

// ---------------------------------------------------------------------------------------------
// Rewriting the results table where it is
//
// Where the table cannot be replaced by a new file, the new text is written over the old one from
// its first byte. Before that, a copy of the old table is put past the end of both, between two
// records that describe it, and made durable:
//
//     [old table: n bytes][zeros up to B][begin record][copy of the old table][done record]
//
// with B the first page boundary at or past max(n + 1, new length), so that neither the new text nor a
// restoration reaches them, nor does a cut of the file to either length: a cut zeroes the rest of its
// page at once, and where a power loss then keeps the file's old size, that page is all that changed
// (4 KiB, or the system's page where it is larger). The records are 192 bytes of text each (no line
// end, comma or double quote in them), NUL at both ends; each names the old table's length, where the
// copy lies, where the journal ends and a digest of the old table, and ends with a digest of its own
// bytes before it. The steps, each made durable before
// the next begins:
//   1. the begin record at B (a record valid only whole: the old table is untouched);
//   2. the copy and the done record (valid only with every byte of the copy in place);
//   3. the new text from byte 0;
//   4. the file cut to the new text, which takes the rest away.
// What the file holds is told from those records alone, never from the table's text nor from which of
// the pages written between two syncs reached the disk:
// - a valid begin record and, where it says, a done record that matches the copy: the rewrite was
//   stopped after step 2; the table is the copy (a writer puts it back in place and cuts the file);
// - a valid begin record alone: stopped in step 2; the table is the first n bytes, which its digest
//   checks (a writer cuts the rest away);
// - no valid begin record: no rewrite began, or step 1 had not reached the disk. The file is the
//   table; what step 1 may have left past it (zeros: the record lies in one page, which reaches the
//   disk whole or not at all) is an unterminated last line of NUL bytes, which is no row (table_extent).
// In the first two cases every byte past the table's first n bytes must be the journal's own (or a
// zero not yet written over): anything else is text another program added after a stopped rewrite,
// and readers and writers refuse the file, changing nothing.
//
// The previous layout, [old table][zeros][copy][64-byte trailer] with the trailer written last, is
// still recognised: whole, from its trailer; being made, from the zeros after the table and a copy
// that holds nothing but the table's own bytes and zeros.
namespace {

constexpr size_t kRecord = 192;
constexpr const char kBeginKind[] = "begin";
constexpr const char kDoneKind[] = "done-";

std::string digest_hex(std::string_view data) {
    py::object hash = tvx::import("hashlib").attr("blake2b")(py::bytes(data.data(), data.size()),
                                                             py::arg("digest_size") = 16);
    return hash.attr("hexdigest")().cast<std::string>();
}

std::string hex16(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

struct JournalRecord {
    uint64_t table_length;  // n
    uint64_t copy_at;       // where the copy lies (the begin record: where the record itself lies)
    uint64_t end;           // the journal's end: the file's size once it is whole
    std::string table_digest;
};

std::string journal_record(const char *kind, const JournalRecord &r) {
    std::string out;
    out.push_back('\0');
    out += "tarvex table rewrite ";
    out += kind;
    out += " n=" + hex16(r.table_length) + " at=" + hex16(r.copy_at) + " end=" + hex16(r.end) +
           " table=" + r.table_digest + " record=";
    out += digest_hex(out);
    static_assert(kRecord > 1 + 21 + 5 + 19 + 20 + 21 + 39 + 8 + 32, "a record holds all its fields and its digest");
    out.resize(kRecord - 1, ' ');
    out.push_back('\0');
    return out;
}

bool parse_hex16(std::string_view text, uint64_t &value) {
    if (text.size() != 16) return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

// The record of `kind` that `bytes` (kRecord of them) hold, when they are one, to the last byte.
bool read_journal_record(std::string_view bytes, const char *kind, JournalRecord &r) {
    const std::string head = std::string(1, '\0') + "tarvex table rewrite " + kind + " n=";
    if (bytes.size() != kRecord || bytes.substr(0, head.size()) != head) return false;
    // fixed places: n=<16> at=<16> end=<16> table=<32>
    const size_t n_at = head.size(), at_at = n_at + 16 + 4, end_at = at_at + 16 + 5, digest_at = end_at + 16 + 7;
    if (digest_at + 32 > bytes.size()) return false;
    if (!parse_hex16(bytes.substr(n_at, 16), r.table_length) || !parse_hex16(bytes.substr(at_at, 16), r.copy_at) ||
        !parse_hex16(bytes.substr(end_at, 16), r.end))
        return false;
    r.table_digest = std::string(bytes.substr(digest_at, 32));
    return journal_record(kind, r) == bytes;
}

constexpr char kOldMark[16] = {'\0', 't', 'a', 'r', 'v', 'e', 'x', ' ', 't', 'a', 'b', 'l', 'e', ' ', 'c', '\0'};
constexpr size_t kOldTrailer = 64;

uint64_t fnv1a(std::string_view data) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string old_trailer(uint64_t length, uint64_t copy_at, uint64_t hash) {
    std::string out(kOldMark, sizeof kOldMark);
    put_u64(out, length);
    put_u64(out, copy_at);
    put_u64(out, hash);
    put_u64(out, length ^ copy_at ^ hash ^ 0x5441525645585441ull);
    out.append(kOldMark, sizeof kOldMark);
    out.resize(kOldTrailer, '\0');
    return out;
}

bool all_zero(std::string_view data) {
    return std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
}

// Every byte of `found` is the one of `expected` at its place, or a zero that was not yet written over.
bool written_or_zero(std::string_view found, std::string_view expected) {
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i] != '\0' && found[i] != expected[i]) return false;
    return true;
}

// The previous layout being made: the old table's length n, found from the file alone.
bool old_partial(std::string_view data, size_t &length) {
    const size_t size = data.size();
    for (size_t p = data.find('\0'); p != std::string_view::npos && 2 * p + kOldTrailer + 1 <= size;) {
        size_t e = p;
        while (e < size && data[e] == '\0') ++e;
        // n lies in the run of zeros [p, e) that reaches the copy at size - 64 - n
        for (size_t n : {std::max(p, size - kOldTrailer > e ? size - kOldTrailer - e : p), p}) {
            if (n < 1 || n > e || 2 * n + kOldTrailer + 1 > size) continue;
            const size_t copy_at = size - kOldTrailer - n;
            if (copy_at > e) continue;
            const std::string_view table = data.substr(0, n);
            if (!written_or_zero(data.substr(copy_at, n), table)) continue;
            if (!written_or_zero(data.substr(size - kOldTrailer), old_trailer(n, copy_at, fnv1a(table)))) continue;
            length = n;
            return true;
        }
        p = data.find('\0', e);
    }
    return false;
}

std::string_view find_bytes(std::string_view data, std::string_view what, size_t from) {
    if (from >= data.size()) return {};
    const void *at = ::memmem(data.data() + from, data.size() - from, what.data(), what.size());
    return at ? data.substr(static_cast<size_t>(static_cast<const char *>(at) - data.data())) : std::string_view();
}

}  // namespace

TableJournal find_table_journal(std::string_view data) {
    const size_t size = data.size();
    TableJournal none{TableJournal::none, size, {}, 0, 0, 0};
    // The begin record: the first valid one that lies where it says it does.
    const std::string begin_head = std::string(1, '\0') + "tarvex table rewrite " + kBeginKind + " ";
    for (std::string_view at = find_bytes(data, begin_head, 0); !at.empty();
         at = find_bytes(data, begin_head, size - at.size() + 1)) {
        const size_t place = size - at.size();
        JournalRecord begin;
        if (at.size() < kRecord || !read_journal_record(at.substr(0, kRecord), kBeginKind, begin)) continue;
        const uint64_t n = begin.table_length;
        if (begin.copy_at != place || n >= place || begin.end != place + kRecord + n + kRecord) continue;
        const size_t copy_at = place + kRecord, done_at = copy_at + n, end = done_at + kRecord;
        TableJournal found{TableJournal::complete, n, {}, copy_at, end, size > end ? end : size};
        JournalRecord done;
        if (size >= end && read_journal_record(data.substr(done_at, kRecord), kDoneKind, done) &&
            done.table_length == n && done.copy_at == copy_at && done.end == end &&
            done.table_digest == begin.table_digest && digest_hex(data.substr(copy_at, n)) == begin.table_digest) {
            found.backup = data.substr(copy_at, n);
            if (size > end) found.kind = TableJournal::foreign;
            return found;
        }
        // Being made: the old table whole at the start, and past the record only the journal's bytes.
        const std::string_view table = data.substr(0, n);
        found.kind = TableJournal::partial;
        if (digest_hex(table) != begin.table_digest || !all_zero(data.substr(n, place - n))) {
            found.kind = TableJournal::foreign;
            found.added_at = n;  // the old table's place no longer holds it
            return found;
        }
        const std::string journal = std::string(table) + journal_record(kDoneKind, {n, copy_at, end, begin.table_digest});
        const std::string_view rest = data.substr(copy_at, std::min(size, end) - copy_at);
        size_t same = 0;
        while (same < rest.size() && (rest[same] == '\0' || rest[same] == journal[same])) ++same;
        if (same < rest.size() || size > end) {
            found.kind = TableJournal::foreign;
            found.added_at = copy_at + same;
        }
        return found;
    }
    // The previous layout, whole: its trailer at the end, over a copy that checks out.
    if (size >= kOldTrailer) {
        const std::string_view trailer = data.substr(size - kOldTrailer);
        const uint64_t length = get_u64(trailer.substr(16)), copy_at = get_u64(trailer.substr(24));
        if (copy_at > length && copy_at <= size && length <= size - kOldTrailer - copy_at &&
            copy_at + length + kOldTrailer == size &&
            trailer == old_trailer(length, copy_at, fnv1a(data.substr(copy_at, length))))
            return {TableJournal::complete, length, data.substr(copy_at, length), copy_at, size, size};
    }
    size_t length = 0;
    if (old_partial(data, length)) return {TableJournal::partial, length, {}, 0, size, size};
    return none;
}

void refuse_journal(const TableJournal &journal, py::handle shown_path) {
    if (journal.kind != TableJournal::foreign) return;
    std::string text = "The results table " + tvx::str(py::repr(shown_path)) +
                       " holds a rewrite that a stopped run left unfinished, ";
    if (journal.added_at < journal.copy_at)
        text += "and its first " + std::to_string(journal.table_end) + " bytes no longer hold the earlier table";
    else
        text += "followed by text that another program added from byte " + std::to_string(journal.added_at);
    text += ": nothing was read from it or changed. ";
    if (!journal.backup.empty())
        text += "The earlier table is bytes " + std::to_string(journal.copy_at) + " to " +
                std::to_string(journal.copy_at + journal.table_end) + " of the file";
    else if (journal.added_at >= journal.copy_at)
        text += "The earlier table is its first " + std::to_string(journal.table_end) + " bytes";
    else
        text += "A copy of part of the earlier table may lie from byte " + std::to_string(journal.copy_at);
    text += "; put the table right by hand.";
    tvx::raise_instance(tvx::import("tests.tarvex_tool.tarvex_tool_logger").attr("UnfinishedRewriteError")(text));
}

std::string_view table_without_journal(std::string_view data, py::handle shown_path) {
    const TableJournal journal = find_table_journal(data);
    refuse_journal(journal, shown_path);
    return journal.kind == TableJournal::complete ? journal.backup : data.substr(0, journal.table_end);
}

std::string_view table_text(std::string_view data, py::handle shown_path) {
    const std::string_view table = table_without_journal(data, shown_path);
    return table.substr(0, table_extent(table).complete);
}

void settle_table(int fd, std::string &data, py::handle shown_path) {
    const TableJournal journal = find_table_journal(data);
    refuse_journal(journal, shown_path);
    if (journal.kind == TableJournal::none) return;
    if (journal.kind == TableJournal::complete) {
        // The old table back in place from its copy (which nothing here overwrites), then the rest away.
        std::string table(journal.backup);
        write_all_at(fd, table, 0);
        sync_data(fd);
        data = std::move(table);
    } else {
        data.resize(journal.table_end);
    }
    truncate_to(fd, static_cast<off_t>(data.size()));
    sync_file(fd);
}

namespace {

// The page that a cut of a file zeroes the rest of: at least 4 KiB.
size_t cut_page() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return std::max<size_t>(4096, page > 0 ? static_cast<size_t>(page) : 0);
}

}  // namespace

void rewrite_table_in_place(int fd, std::string_view old, std::string_view text) {
    const size_t length = old.size();
    // past the pages that the cut to the new text, or to the old table, zeroes the rest of
    const size_t page = cut_page();
    const size_t begin_at = (std::max(length + 1, text.size()) + page - 1) / page * page;
    const size_t copy_at = begin_at + kRecord, end = copy_at + length + kRecord;
    // Within the file-size limit and with room for the journal, or nothing changes.
    require_within_size_limit(static_cast<off_t>(end));
    reserve(fd, 0, static_cast<off_t>(end));
    const JournalRecord record{length, begin_at, end, digest_hex(old)};
    bool begun = false, copied = false;
    try {
        begun = true;  // from here on, what failed is cut away
        write_all_at(fd, journal_record(kBeginKind, record), static_cast<off_t>(begin_at));
        sync_data(fd);
        write_all_at(fd, old, static_cast<off_t>(copy_at));
        write_all_at(fd, journal_record(kDoneKind, {length, copy_at, end, record.table_digest}),
                     static_cast<off_t>(copy_at + length));
        sync_data(fd);
        copied = true;
        write_all_at(fd, text, 0);
        sync_data(fd);
        truncate_to(fd, static_cast<off_t>(text.size()));
        sync_file(fd);
    } catch (...) {
        // A write that failed leaves the old table as it was, as far as it can be put back now; what
        // cannot is put back by the next run from the journal.
        const int kept = errno;
        if (begun) {
            tvx::quietly([&] {
                if (copied) {
                    write_all_at(fd, old, 0);
                    sync_data(fd);
                }
                truncate_to(fd, static_cast<off_t>(length));
                sync_file(fd);
            });
        }
        errno = kept;
        throw;
    }
}

void lock_waiting(py::handle fd, bool exclusive, py::handle shown_path, const Notice &notice) {
    py::module_ fcntl = tvx::import("fcntl");
    py::module_ time = tvx::import("time");
    py::module_ settings = tvx::import("tests.tarvex_tool.tarvex_tool_logger");
    py::object operation = fcntl.attr(exclusive ? "LOCK_EX" : "LOCK_SH").attr("__or__")(fcntl.attr("LOCK_NB"));
    const double notice_after = settings.attr("TABLE_LOCK_NOTICE_SECONDS").cast<double>();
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
        // told before it gives up, however late this process got to look (a busy machine)
        if (!told && waited >= notice_after) {
            told = true;
            const std::string text =
                "Waiting for the results table " + tvx::str(py::repr(shown_path)) + ": another process holds its lock";
            py::object stderr_ = tvx::import("sys").attr("stderr");
            if (!stderr_.is_none()) {
                stderr_.attr("write")(py::str(text + "\n"));
                stderr_.attr("flush")();
            }
            if (notice) notice(text);
        }
        if (waited >= limit) {
            tvx::raise_instance(tvx::builtin("OSError")(
                tvx::import("errno").attr("ETIMEDOUT"),
                "Gave up after " + tvx::str(py::repr(py::float_(limit))) +
                    " s: another process holds the lock on the results table",
                shown_path));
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
    const std::string_view table = table_text(data, path);
    return py::bytes(table.data(), table.size());
}

void replace_named(py::handle path, const py::dict &open_keywords, const std::function<void(py::object)> &write,
                   const InPlaceAt &in_place) {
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
    InPlace at_target;
    if (in_place) at_target = [&](std::string_view data) { in_place(target, data); };
    replace_whole(target, mode, open_keywords, write, path, at_target);
}

}  // namespace tests::tarvex_tool::files
