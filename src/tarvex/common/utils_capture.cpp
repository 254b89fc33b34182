// Output capture of tarvex.common.utils: CaptureWrites redirects a file descriptor into a pipe whose
// read end a PipePrinter thread drains, echoing each line through sys.stdout and keeping the text.
#include "tarvex/common/utils_parts.hpp"

#include <memory>

namespace tarvex::common::utils {
namespace {

// Runs a clean-up step while another error is on its way out: the step's own failure (of the
// Exception family) is dropped so that the first error is the one the caller sees.
template <typename F>
void capture_quietly(F &&step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void capture_define_capture_writes(py::module_ &m) {
    py::object module = m;
    tvx::ClassBuilder cls(m, "CaptureWrites", py::tuple(),
                          tvx::docstring({"Context manager that captures input from a file (e.g. stderr), prints it "
                                          "on the screen in real time",
                                          "and collects all the output for later use."})
                              .c_str());
    cls.def("__init__", [](py::object self, py::object source_fd) {
        if (py::hasattr(source_fd, "fileno")) source_fd = source_fd.attr("fileno")();
        self.attr("_source_fd") = source_fd;
        self.attr("_orig_fd_dup") = py::none();
        self.attr("_pipe_read_thread") = py::none();
        self.attr("_output") = py::str("");
    }, py::arg("source_fd"));
    cls.attr("output", tvx::property([](py::object self) -> py::object { return self.attr("_output"); }));
    cls.def(
        "__enter__",
        [module](py::object self) -> py::object {
            py::object os = tvx::module_global(module, "os");
            py::tuple ends = os.attr("pipe")();
            py::object read_end = ends[0], write_end = ends[1];
            py::object reader;
            bool write_end_open = true, redirected = false;
            try {
                self.attr("clear_buffer")();
                self.attr("_orig_fd_dup") = os.attr("dup")(self.attr("_source_fd"));
                reader = tvx::module_global(module, "PipePrinter")(read_end);  // owns the read end from here
                self.attr("_pipe_read_thread") = reader;
                reader.attr("start")();
                os.attr("dup2")(write_end, self.attr("_source_fd"));
                redirected = true;
                os.attr("close")(write_end);
                write_end_open = false;
            } catch (py::error_already_set &) {
                // Leave the descriptor as it was and release what was made; a started reader ends
                // by itself once the last write end is closed.
                py::object saved = self.attr("_orig_fd_dup");
                if (redirected && !saved.is_none())
                    capture_quietly([&] { os.attr("dup2")(saved, self.attr("_source_fd")); });
                if (write_end_open) capture_quietly([&] { os.attr("close")(write_end); });
                if (!saved.is_none()) capture_quietly([&] { os.attr("close")(saved); });
                if (!reader)
                    capture_quietly([&] { os.attr("close")(read_end); });
                else if (!reader.attr("is_alive")().cast<bool>())
                    capture_quietly([&] { reader.attr("_pipe_reader").attr("close")(); });
                self.attr("_orig_fd_dup") = py::none();
                self.attr("_pipe_read_thread") = py::none();
                throw;
            }
            return self;
        },
        py::doc(signature_doc("__enter__", "self").c_str()));
    cls.def(
        "__exit__",
        [module](py::object self, py::args) {
            py::object reader = self.attr("_pipe_read_thread");
            if (reader.is_none()) return;
            py::object os = tvx::module_global(module, "os");
            py::object saved = self.attr("_orig_fd_dup");
            os.attr("dup2")(saved, self.attr("_source_fd"));
            os.attr("close")(saved);
            reader.attr("join")(1.0);
            self.attr("_output") = reader.attr("output");
            self.attr("_orig_fd_dup") = py::none();
            self.attr("_pipe_read_thread") = py::none();
        },
        py::doc(signature_doc("__exit__", "self, *args").c_str()));
    cls.def(
        "clear_buffer", [](py::object self) { self.attr("_output") = py::str(""); },
        py::doc(signature_doc("clear_buffer", "self").c_str()));
    cls.build();
}

void capture_define_pipe_printer(py::module_ &m) {
    py::object module = m;
    py::object Thread = tvx::module_global(m, "Thread");
    tvx::ClassBuilder cls(m, "PipePrinter", py::make_tuple(Thread),
                          tvx::docstring({"Prints all lines from a pipe reader and collects all the output."}).c_str());
    auto cls_ref = std::make_shared<py::object>();
    cls.def("__init__", [module, cls_ref](py::object self, py::object pipe_reader, py::kwargs kwargs) {
        tvx::builtin("super")(*cls_ref, self).attr("__init__")(**kwargs);
        if (PyLong_Check(pipe_reader.ptr()))
            // Undecodable bytes are kept as escapes, so reading always goes on to the end of input.
            pipe_reader = tvx::module_global(module, "open")(pipe_reader, "r", py::arg("errors") = "backslashreplace");
        self.attr("_pipe_reader") = pipe_reader;
        self.attr("_output") = py::list();
    }, py::arg("pipe_reader"));
    cls.attr("output", tvx::property([](py::object self) -> py::object {
        return py::str("").attr("join")(self.attr("_output"));
    }));
    cls.def(
        "run",
        [](py::object self) {
            py::object reader = self.attr("_pipe_reader");
            try {
                py::iterator lines = py::iter(reader);
                while (true) {
                    PyObject *next = PyIter_Next(lines.ptr());
                    if (!next) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        break;
                    }
                    py::object line = py::reinterpret_steal<py::object>(next);
                    self.attr("_output").attr("append")(line);
                    // A failing echo (say, a closed stdout) must not stop the draining of the pipe.
                    capture_quietly([&] { tvx::print(line.attr("rstrip")()); });
                }
            } catch (py::error_already_set &) {
                capture_quietly([&] { reader.attr("close")(); });
                throw;
            }
            reader.attr("close")();
        },
        py::doc(signature_doc("run", "self").c_str()));
    *cls_ref = cls.build();
}

}  // namespace

void define_capture(py::module_ &m) {
    capture_define_capture_writes(m);
    capture_define_pipe_printer(m);
}

}  // namespace tarvex::common::utils
