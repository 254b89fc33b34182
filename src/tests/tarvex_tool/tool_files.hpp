// Opening the files that the tools and preparation scripts are handed: a path may name a pipe, a
// device or a folder as easily as a file, and opening a pipe blocks until someone writes to it. These
// helpers refuse anything but a regular file, at once and without blocking on it. They are defined
// with the tool's logger (tarvex_tool_logger.cpp).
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

// Writes all of `data` at `offset` of the open file `fd` (OSError on failure).
void write_all_at(int fd, std::string_view data, off_t offset);

// Rewrites the regular file at `target` (a link is not followed) where it is, with `data`, keeping
// its mode and owner. Room for the whole new content is made sure of first and nothing is truncated
// before the new bytes are in: a full disk leaves the earlier content whole. `on_open` is given the
// open file (binary) before anything is written.
void write_in_place(py::handle target, py::handle data, const std::function<void(py::object)> &on_open = {});

// The extent of the results table's text `data`: `complete` is the length of its whole rows. A last
// line without its line end counts as whole when it has as many cells as the header line (a table
// edited by hand); otherwise (fewer or more cells, a quoted cell left open) it is a row cut short by a
// writer that was stopped, and is not part of the table. `unterminated` tells that the whole rows end
// without a line end.
struct TableExtent {
    size_t complete;
    bool unterminated;
};
TableExtent table_extent(std::string_view data);

// flock(fd) shared or exclusive, waiting while another process holds the lock: after the module's
// TABLE_LOCK_NOTICE_SECONDS it says on standard error that it waits for `shown_path`, after
// TABLE_LOCK_TIMEOUT_SECONDS it gives up with OSError(ETIMEDOUT) naming `shown_path`.
void lock_waiting(py::handle fd, bool exclusive, py::handle shown_path);

// The whole rows of the results table at `path`, read while no writer changes it (under a shared
// lock): a row being written or cut short is never part of it.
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
void replace_whole(py::handle target, py::handle mode, const py::dict &open_keywords,
                   const std::function<void(py::object)> &write, py::handle shown_path);

// replace_whole for a file the user names: a link at `path` is followed (the file it leads to is
// replaced, as writing through the link would), something other than a regular file there is
// refused, and a file that was there keeps its access mode (a new one gets the usual mode). Errors
// name `path`.
void replace_named(py::handle path, const py::dict &open_keywords, const std::function<void(py::object)> &write);

}  // namespace tests::tarvex_tool::files
