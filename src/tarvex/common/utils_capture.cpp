// Output capture of tarvex.common.utils: CaptureWrites redirects a file descriptor into a pipe whose
// read end a PipePrinter thread drains, echoing each line through sys.stdout and keeping the text.
#include "tarvex/common/utils_parts.hpp"

namespace tarvex::common::utils {
namespace capture {
namespace {

void init_capture_writes(py::object self, py::object source_fd) {
    if (py::hasattr(source_fd, "fileno")) source_fd = source_fd.attr("fileno")();
    self.attr("_source_fd") = source_fd;
    self.attr("_orig_fd_dup") = py::none();
    self.attr("_pipe_read_thread") = py::none();
    self.attr("_output") = py::str("");
}

py::object start_capture(py::object self) {
    py::object os = here("os");
    py::tuple ends = os.attr("pipe")();
    py::object read_end = ends[0], write_end = ends[1];
    py::object reader;
    bool write_end_open = true, redirected = false;
    try {
        self.attr("clear_buffer")();
        self.attr("_orig_fd_dup") = os.attr("dup")(self.attr("_source_fd"));
        reader = here("PipePrinter")(read_end);  // owns the read end from here
        self.attr("_pipe_read_thread") = reader;
        reader.attr("start")();
        os.attr("dup2")(write_end, self.attr("_source_fd"));
        redirected = true;
        os.attr("close")(write_end);
        write_end_open = false;
    } catch (py::error_already_set &) {
        // Leave the descriptor as it was and release what was made; a started reader ends by itself
        // once the last write end is closed.
        py::object saved = self.attr("_orig_fd_dup");
        if (redirected && !saved.is_none()) tvx::quietly([&] { os.attr("dup2")(saved, self.attr("_source_fd")); });
        if (write_end_open) tvx::quietly([&] { os.attr("close")(write_end); });
        if (!saved.is_none()) tvx::quietly([&] { os.attr("close")(saved); });
        if (!reader)
            tvx::quietly([&] { os.attr("close")(read_end); });
        else if (!tvx::truthy(reader.attr("is_alive")()))
            tvx::quietly([&] { reader.attr("_pipe_reader").attr("close")(); });
        self.attr("_orig_fd_dup") = py::none();
        self.attr("_pipe_read_thread") = py::none();
        throw;
    }
    return self;
}

void stop_capture(py::object self, py::args) {
    py::object reader = self.attr("_pipe_read_thread");
    if (reader.is_none()) return;
    py::object os = here("os");
    py::object saved = self.attr("_orig_fd_dup");
    os.attr("dup2")(saved, self.attr("_source_fd"));
    os.attr("close")(saved);
    reader.attr("join")(1.0);
    self.attr("_output") = reader.attr("output");
    self.attr("_orig_fd_dup") = py::none();
    self.attr("_pipe_read_thread") = py::none();
}

void define_capture_writes(py::module_ &m) {
    tvx::ClassBuilder b(m, "CaptureWrites", py::tuple(),
                        tvx::docstring({"Context manager that captures input from a file (e.g. stderr), prints it on "
                                        "the screen in real time",
                                        "and collects all the output for later use."})
                            .c_str());
    b.def("__init__", &init_capture_writes, py::arg("source_fd"));
    b.attr("output", tvx::property([](py::object self) -> py::object { return self.attr("_output"); }));
    b.def("__enter__", &start_capture);
    b.def("__exit__", &stop_capture);
    b.def("clear_buffer", [](py::object self) { self.attr("_output") = py::str(""); });
    b.build();
}

// Reads the pipe to its end, keeping every line and echoing it; the reader is closed either way.
void run(py::object self) {
    py::object reader = self.attr("_pipe_reader");
    tvx::closing(reader, [&] {
        for (py::handle line : py::iter(reader)) {
            self.attr("_output").attr("append")(line);
            // A failing echo (say, a closed stdout) must not stop the draining of the pipe.
            tvx::quietly([&] { tvx::print(line.attr("rstrip")()); });
        }
    });
}

void define_pipe_printer(py::module_ &m) {
    tvx::ClassBuilder b(m, "PipePrinter", py::make_tuple(here("Thread")),
                        tvx::docstring({"Prints all lines from a pipe reader and collects all the output."}).c_str());
    ClassCell cls = new_class_cell();
    b.def("__init__", [cls](py::object self, py::object pipe_reader, py::kwargs kwargs) {
        super_init(cls, self)(**kwargs);
        if (PyLong_Check(pipe_reader.ptr()))
            // Undecodable bytes are kept as escapes, so reading always goes on to the end of input.
            pipe_reader = here("open")(pipe_reader, "r", py::arg("errors") = "backslashreplace");
        self.attr("_pipe_reader") = pipe_reader;
        self.attr("_output") = py::list();
    }, py::arg("pipe_reader"));
    b.attr("output", tvx::property([](py::object self) -> py::object {
        return py::str("").attr("join")(self.attr("_output"));
    }));
    b.def("run", &run);
    *cls = b.build();
}

}  // namespace

void define(py::module_ &m) {
    define_capture_writes(m);
    define_pipe_printer(m);
}

}  // namespace capture
}  // namespace tarvex::common::utils
