// Opening the files that the tools and preparation scripts are handed: a path may name a pipe, a
// device or a folder as easily as a file, and opening a pipe blocks until someone writes to it. These
// helpers refuse anything but a regular file, at once and without blocking on it. They are defined
// in tool_files.cpp.
#pragma once
#include "core/pyhelpers.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tests::tarvex_tool::files {

// os.open(path, flags) checked to be a regular file (opened without blocking, then set blocking
// again); anything else is closed and refused with OSError(EINVAL, "Not a regular file", path).
// Returns the descriptor.
py::object open_regular_descriptor(py::handle path, py::object flags, int mode = 0666);

// open(path, mode, **keywords) of an existing regular file, for reading ("r" or "rb"); a missing
// file raises the interpreter's FileNotFoundError as open() would.
py::object open_regular(py::handle path, const char *mode, const py::dict &keywords = py::dict());

// Raises the error above when something other than a regular file lies at `path` (a link is
// followed); nothing there is fine. For paths that are about to be replaced or written.
void require_regular_or_missing(py::handle path);

// The access mode a new file gets: 0666 less the process's umask.
py::object new_file_mode();

// Raises the caught error of the file system `e` again as one naming `shown_path` (the path as the
// user gave it, not the hidden file beside it nor where a link led), with the original as its cause.
// An error that names that path already, or that is not the file system's (no errno), goes on as it is.
[[noreturn]] void raise_naming(py::error_already_set &e, py::handle shown_path);

// OSError(code, its message), as the interpreter raises a failed system call's error.
[[noreturn]] void raise_errno(int code);

// All bytes of the open file `fd`, from its start.
std::string read_all(int fd);

// What `write` puts in a file opened with `open_keywords` (as text unless they give another "mode"
// such as "wb"), as the bytes it would hold.
py::bytes rendered(const py::dict &open_keywords, const std::function<void(py::object)> &write);

// Makes sure the file system holds room for bytes `offset` to `offset + length` of the open file `fd`
// without changing its size or a byte of it: a full disk fails here (OSError ENOSPC), before anything
// is written. Where the file system cannot reserve room, its free space is checked instead.
void reserve(int fd, off_t offset, off_t length);

// Raises OSError(EFBIG) where a file of `size` bytes would pass this process's file-size limit
// (RLIMIT_FSIZE), so that a write is refused before it begins rather than cut off.
void require_within_size_limit(off_t size);

// Writes all of `data` at `offset` of the open file `fd` (OSError on failure), in pieces of a few MB.
void write_all_at(int fd, std::string_view data, off_t offset);

// fdatasync(fd), ftruncate(fd, length) and fsync(fd), OSError on failure.
void sync_data(int fd);
void truncate_to(int fd, off_t length);
void sync_file(int fd);

// Rewrites the regular file at `target` (a link is not followed) where it is, with `data`, keeping
// its mode and owner. Room for the whole new content (within the file-size limit) is made sure of
// first and nothing is truncated before the new bytes are in: a full disk or the limit leaves the
// earlier content whole. `on_open` is given the open file (binary) before anything is written.
void write_in_place(py::handle target, py::handle data, const std::function<void(py::object)> &on_open = {});

// The bytes of the byte string `data` (valid while it lives).
std::string_view bytes_of(py::handle data);

// Rewrites the file at `target` (a link is not followed), whose content and `data` are each a sequence of
// whole pickle records, where it is, keeping its mode and owner, so that a run stopped at any moment
// leaves a file whose records load: the earlier ones or the new ones (tool_files.cpp tells how). A
// reader that reads one optional record more than the earlier file holds may meanwhile find an empty
// byte string there. Room for the new records twice over (or for the earlier and the new ones), within
// the file-size limit, is made sure of first: a full disk or the limit leaves the earlier file as it
// was. `on_open` is given the open file (binary) before anything is written.
// With `one_optional_more`, the file's readers read one record past those it holds where there is
// more to read (an optional last record): the file then keeps that empty byte string after its
// records, since a power loss may leave the page of a cut right after them zeroed within the length.
enum class RecordsRead { as_written, one_optional_more };
void write_records_in_place(py::handle target, std::string_view data, RecordsRead read,
                            const std::function<void(py::object)> &on_open = {});

// How replace_whole rewrites the file where it is, when it must: given the new bytes.
using InPlace = std::function<void(std::string_view)>;

// The extent of the results table's text `data`: `complete` is the length of its whole rows, as the
// table reader splits it into records (a byte-order mark at the start is no text, a double quote opens
// a quoted cell only at the cell's start, lines of nothing but spaces and tabs are skipped). A last
// record without its line end counts as whole when its quoted cells are closed, it has as many cells
// as the header line (a table edited by hand) and it neither begins nor ends with a NUL byte (what a
// crash leaves where a file's length reached the disk before its bytes); otherwise, when
// it lies within the last line, it is a row cut short by a writer that was stopped (or what a crash
// left), and is not part of the table (a broken record over several lines is left for the reader to
// judge). `unterminated` tells that the whole rows end without a line end.
struct TableExtent {
    size_t complete;
    bool unterminated;
};
TableExtent table_extent(std::string_view data);

// A rewrite of the results table where it is first puts a copy of the old table past the table's
// end, between two records that describe it (tool_files.cpp tells the layout), so that a run stopped
// at any byte leaves the old table recoverable. What a file holds in that respect: no such copy
// (`table_end` is the file's size), a whole copy (`backup`: the table is that copy, of `table_end`
// bytes), a copy being made (the table is the first `table_end` bytes), or a stopped rewrite followed
// by text another program added, or whose old table was changed since (`foreign`: the journal lies at
// `copy_at` to `journal_end`, the foreign text from `added_at`; `backup` is the whole copy where
// there is one). Told from the journal's records alone, never from the table's text.
struct TableJournal {
    enum Kind { none, complete, partial, foreign } kind;
    size_t table_end;
    std::string_view backup;
    size_t copy_at, journal_end, added_at;
};
TableJournal find_table_journal(std::string_view data);

// Raises UnfinishedRewriteError (of tests.tarvex_tool.tarvex_tool_logger), naming `shown_path` and
// saying what the file holds, for a `foreign` journal; nothing otherwise.
void refuse_journal(const TableJournal &journal, py::handle shown_path);

// The table in the file's bytes `data` with an interrupted rewrite set aside: the old table. A file
// that holds more than a stopped rewrite left is refused (refuse_journal).
std::string_view table_without_journal(std::string_view data, py::handle shown_path);

// The table's text in the file's bytes `data` as readers take it: an interrupted rewrite set aside
// (the old table), then a row cut short left out.
std::string_view table_text(std::string_view data, py::handle shown_path);

// For a writer holding the table's lock: puts an interrupted rewrite of the open table `fd` (whose
// bytes are `data`) right, back to the old table, on disk and in `data`; a file that holds more than
// a stopped rewrite left is refused, unchanged.
void settle_table(int fd, std::string &data, py::handle shown_path);

// Rewrites the open table `fd`, which holds `old`, with `text` where it is: the journal (a copy of
// `old` between two records) past the end of both first, from a page boundary past the pages that a
// cut to either length zeroes the rest of, made durable, then `text` from byte 0, then
// the file cut to `text`. The file-size limit and the room for the journal are checked before
// anything changes; a write that fails puts the old table back as far as it can, and a stopped run
// leaves it recoverable (settle_table).
void rewrite_table_in_place(int fd, std::string_view old, std::string_view text);

// flock(fd) shared or exclusive, waiting while another process holds the lock: after the module's
// TABLE_LOCK_NOTICE_SECONDS it says on standard error that it waits for `shown_path`, after
// TABLE_LOCK_TIMEOUT_SECONDS it gives up with OSError(ETIMEDOUT) naming `shown_path`.
// The notice's text is also handed to `notice`, where one is given.
using Notice = std::function<void(const std::string &)>;
void lock_waiting(py::handle fd, bool exclusive, py::handle shown_path, const Notice &notice = {});

// The whole rows of the results table at `path`, read while no writer changes it (under a shared
// lock): a row being written or cut short, or a rewrite stopped half-way, is never part of it.
py::bytes read_table(py::handle path);

// Replaces the file at `target` whole: what `write` puts in a file (opened with `open_keywords`, as
// text unless they give another "mode" such as "wb") is made in memory first, so a `write` that fails
// touches nothing; then it fills a new file beside `target` (given the access `mode` before a byte is
// written, and the owner and group of the file there where this user may give them), which is flushed
// to disk and renamed over `target`. The file there is always whole, the earlier one or the new one;
// nothing is left beside it on failure. Where the folder takes no new file or refuses the rename (not
// writable, read-only, another user's file in a sticky folder), or the new file could not get the
// owner of the one there, a regular file at `target` that this user may write is rewritten where it
// is instead (write_in_place: it keeps its mode and owner, and a full disk leaves it whole). An error
// of the file system names `shown_path` (the path as the user gave it), not the hidden file, with the
// original error as its cause.
// `in_place`, where given, does that rewriting instead of write_in_place.
void replace_whole(py::handle target, py::handle mode, const py::dict &open_keywords,
                   const std::function<void(py::object)> &write, py::handle shown_path,
                   const InPlace &in_place = {});

// replace_whole for a file the user names: a link at `path` is followed (the file it leads to is
// replaced, as writing through the link would), something other than a regular file there is
// refused, and a file that was there keeps its access mode (a new one gets the usual mode). Errors
// name `path`.
// `in_place`, where given, rewrites the file where it is instead of write_in_place: given the file
// (where a link led) and the new bytes.
using InPlaceAt = std::function<void(py::handle, std::string_view)>;
void replace_named(py::handle path, const py::dict &open_keywords, const std::function<void(py::object)> &write,
                   const InPlaceAt &in_place = {});

}  // namespace tests::tarvex_tool::files
