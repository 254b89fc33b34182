// Opening the files that the tools and preparation scripts are handed: a path may name a pipe, a
// device or a folder as easily as a file, and opening a pipe blocks until someone writes to it. These
// helpers refuse anything but a regular file, at once and without blocking on it. They are defined
// with the tool's logger (tarvex_tool_logger.cpp).
#pragma once
#include "core/pyhelpers.hpp"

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

}  // namespace tests::tarvex_tool::files
