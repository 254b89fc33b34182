// The timers of tarvex.common.utils. The CPU timer's start/stop read the monotonic clock directly
// (the clock behind time.perf_counter), so a measurement costs two clock reads and the attribute
// store of `starter`, without any Python-level call in between.
#include "core/clock.hpp"
#include "core/fastcall.hpp"
#include "tarvex/common/utils_parts.hpp"

namespace tarvex::common::utils {
namespace timers {
namespace {

[[noreturn]] void not_implemented(py::handle) { tvx::raise(PyExc_NotImplementedError); }

void cpu_start(py::handle self) {
    py::object now = tvx::checked(PyFloat_FromDouble(tvx::perf_counter_seconds()));
    if (PyObject_SetAttr(self.ptr(), TVX_NAME("starter"), now.ptr()) < 0) throw py::error_already_set();
}

py::object cpu_stop(py::handle self) {
    const double now = tvx::perf_counter_seconds();  // read first: nothing below is measured
    py::object starter = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("starter")));
    if (PyFloat_CheckExact(starter.ptr())) return tvx::checked(PyFloat_FromDouble((now - PyFloat_AS_DOUBLE(starter.ptr())) * 1000));
    // Whatever a caller stored: the same arithmetic Python would do with it.
    py::object diff = tvx::checked(PyNumber_Subtract(py::float_(now).ptr(), starter.ptr()));
    return tvx::checked(PyNumber_Multiply(diff.ptr(), py::int_(1000).ptr()));
}

// Timer: the base. Its start/stop carry the abstract mark, but the class is made by the plain
// metaclass, so the mark does not stop anyone from creating it.
py::object define_timer(py::module_ &m) {
    tvx::ClassBuilder b(m, "Timer", py::tuple(),
                        tvx::docstring({"A class to measure time handling both GPU & CPU processes",
                                        "Returns time in milliseconds"})
                            .c_str());
    b.def("__init__", [](py::object self, py::object device) { self.attr("_device") = device; }, py::arg("device"),
          py::doc("\n        :param device: str ('cpu', 'cuda')\n        "));
    b.def_abstract("start", &not_implemented);
    b.def_abstract("stop", &not_implemented);
    b.attr("device", tvx::property([](py::object self) -> py::object { return self.attr("_device"); }));
    return b.build();
}

void define_cpu_timer(py::module_ &m, py::object Timer) {
    tvx::ClassBuilder b(m, "CPUTimer", py::make_tuple(Timer));
    ClassCell cls = new_class_cell();
    b.def("__init__", [cls](py::object self) {
        super_init(cls, self)(py::arg("device") = "cpu");
        self.attr("starter") = py::float_(0.0);
    });
    b.def("start", &cpu_start);
    b.def("stop", &cpu_stop);
    *cls = b.build();
}

// GPUTimer: a pair of CUDA events through PyCUDA, imported when a timer is made.
void define_gpu_timer(py::module_ &m, py::object Timer) {
    tvx::ClassBuilder b(m, "GPUTimer", py::make_tuple(Timer),
                        tvx::docstring({"On GPU time is measured using cuda.events."}).c_str());
    const std::string stream_attr = b.mangled("__stream");
    ClassCell cls = new_class_cell();
    b.def("__init__", [cls, stream_attr](py::object self, py::object device, py::object stream) {
        super_init(cls, self)(device);
        self.attr(stream_attr.c_str()) = stream;
        if (self.attr(stream_attr.c_str()).is_none())
            self.attr("device_context") = tvx::import("pycuda.autoprimaryctx").attr("context");
        py::object cuda = tvx::import("pycuda.driver");
        self.attr("cuda") = cuda;
        self.attr("starter") = cuda.attr("Event")();
        self.attr("ender") = cuda.attr("Event")();
    }, py::arg("device") = "cuda", py::arg("stream") = py::none());
    b.def("start", [stream_attr](py::object self) {
        self.attr("starter").attr("record")(py::arg("stream") = self.attr(stream_attr.c_str()));
    });
    b.def("stop", [stream_attr](py::object self) -> py::object {
        py::object stream = self.attr(stream_attr.c_str());
        py::object ender = self.attr("ender");
        ender.attr("record")(py::arg("stream") = stream);
        if (!stream.is_none())
            stream.attr("synchronize")();
        else
            self.attr("device_context").attr("synchronize")();
        return ender.attr("time_since")(self.attr("starter"));
    });
    *cls = b.build();
}

// inference_hardware == member, as Python compares them (no shortcut for the same object).
bool equals(py::handle a, py::handle b) { return tvx::truthy(tvx::checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

py::object get_timer(py::object inference_hardware, py::object stream) {
    py::object hardware = here("InferenceHardware");
    if (equals(inference_hardware, hardware.attr("GPU")))
        return here("GPUTimer")(py::arg("device") = "cuda", py::arg("stream") = stream);
    if (equals(inference_hardware, hardware.attr("CPU"))) return here("CPUTimer")();
    tvx::raise_instance(here("InvalidInferenceHardware")(inference_hardware));
}

}  // namespace

void define(py::module_ &m) {
    py::object Timer = define_timer(m);
    define_cpu_timer(m, Timer);
    define_gpu_timer(m, Timer);
    here.def("get_timer", &get_timer, py::arg("inference_hardware") = py::none(), py::arg("stream") = py::none(),
             py::doc("Creates a Timer class based on the device."));
}

}  // namespace timers
}  // namespace tarvex::common::utils
