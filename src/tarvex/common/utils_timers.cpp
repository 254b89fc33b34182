// The timers of tarvex.common.utils. The CPU timer's start/stop are plain C method descriptors that
// read the monotonic clock directly (the clock behind time.perf_counter), so a measurement costs
// two clock reads and the attribute store of `starter`, without any Python-level call in between.
#include "core/clock.hpp"
#include "tarvex/common/utils_parts.hpp"

#include <memory>

namespace tarvex::common::utils {
namespace {

PyObject *timers_starter_name = nullptr;  // interned "starter", kept for the life of the process

PyObject *timers_cpu_start(PyObject *self, PyObject *) {
    PyObject *now = PyFloat_FromDouble(tvx::perf_counter_seconds());
    if (!now) return nullptr;
    const int rc = PyObject_SetAttr(self, timers_starter_name, now);
    Py_DECREF(now);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *timers_cpu_stop(PyObject *self, PyObject *) {
    const double now = tvx::perf_counter_seconds();  // read first: nothing below is measured
    PyObject *starter = PyObject_GetAttr(self, timers_starter_name);
    if (!starter) return nullptr;
    double start;
    if (PyFloat_CheckExact(starter)) {
        start = PyFloat_AS_DOUBLE(starter);
        Py_DECREF(starter);
    } else {
        // Whatever a caller stored: the same arithmetic Python would do with it.
        PyObject *now_obj = PyFloat_FromDouble(now);
        PyObject *diff = now_obj ? PyNumber_Subtract(now_obj, starter) : nullptr;
        Py_XDECREF(now_obj);
        Py_DECREF(starter);
        if (!diff) return nullptr;
        PyObject *thousand = PyLong_FromLong(1000);
        PyObject *ms = thousand ? PyNumber_Multiply(diff, thousand) : nullptr;
        Py_XDECREF(thousand);
        Py_DECREF(diff);
        return ms;
    }
    return PyFloat_FromDouble((now - start) * 1000);
}

PyMethodDef timers_cpu_methods[] = {
    {"start", timers_cpu_start, METH_NOARGS, nullptr},
    {"stop", timers_cpu_stop, METH_NOARGS, nullptr},
};

py::object timers_super_init(py::handle cls, py::handle self) {
    return tvx::builtin("super")(cls, self).attr("__init__");
}

[[noreturn]] void timers_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace

void define_timers(py::module_ &m) {
    py::object module = m;
    if (!timers_starter_name) timers_starter_name = PyUnicode_InternFromString("starter");
    if (!timers_starter_name) throw py::error_already_set();

    // Timer: the base. Its start/stop carry the abstract mark, but the class is made by the plain
    // metaclass, so the mark does not stop anyone from creating it.
    tvx::ClassBuilder timer(m, "Timer", py::tuple(),
                            tvx::docstring({"A class to measure time handling both GPU & CPU processes",
                                            "Returns time in milliseconds"})
                                .c_str());
    timer.def(
        "__init__", [](py::object self, py::object device) { self.attr("_device") = device; }, py::arg("device"),
        py::doc("\n        :param device: str ('cpu', 'cuda')\n        "));
    for (const char *name : {"start", "stop"})
        timer.attr(name, tvx::abstract(tvx::method(
                             name, [](py::object) -> py::object { timers_not_implemented(); },
                             py::doc(signature_doc(name, "self").c_str()))));
    timer.attr("device", tvx::property([](py::object self) -> py::object { return self.attr("_device"); }));
    py::object Timer = timer.build();

    // CPUTimer: start/stop are placeholders in the namespace (keeping the body's order) until the class
    // exists and the C method descriptors can be bound to it.
    tvx::ClassBuilder cpu(m, "CPUTimer", py::make_tuple(Timer));
    auto cpu_cls_ref = std::make_shared<py::object>();
    cpu.def("__init__", [cpu_cls_ref](py::object self) {
        timers_super_init(*cpu_cls_ref, self)(py::arg("device") = "cpu");
        self.attr("starter") = py::float_(0.0);
    });
    cpu.attr("start", py::none()).attr("stop", py::none());
    py::object CPUTimer = cpu.build();
    *cpu_cls_ref = CPUTimer;
    for (PyMethodDef &def : timers_cpu_methods) {
        PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(CPUTimer.ptr()), &def);
        if (!descr) throw py::error_already_set();
        CPUTimer.attr(def.ml_name) = py::reinterpret_steal<py::object>(descr);
    }

    // GPUTimer: a pair of CUDA events through PyCUDA, imported when a timer is made.
    tvx::ClassBuilder gpu(m, "GPUTimer", py::make_tuple(Timer),
                          tvx::docstring({"On GPU time is measured using cuda.events."}).c_str());
    const std::string stream_attr = gpu.mangled("__stream");
    auto gpu_cls_ref = std::make_shared<py::object>();
    gpu.def(
        "__init__",
        [gpu_cls_ref, stream_attr](py::object self, py::object device, py::object stream) {
            timers_super_init(*gpu_cls_ref, self)(device);
            self.attr(stream_attr.c_str()) = stream;
            if (self.attr(stream_attr.c_str()).is_none())
                self.attr("device_context") = tvx::import("pycuda.autoprimaryctx").attr("context");
            py::object cuda = tvx::import("pycuda.driver");
            self.attr("cuda") = cuda;
            self.attr("starter") = cuda.attr("Event")();
            self.attr("ender") = cuda.attr("Event")();
        },
        py::arg("device") = "cuda", py::arg("stream") = py::none());
    gpu.def(
        "start",
        [stream_attr](py::object self) {
            self.attr("starter").attr("record")(py::arg("stream") = self.attr(stream_attr.c_str()));
        },
        py::doc(signature_doc("start", "self").c_str()));
    gpu.def(
        "stop",
        [stream_attr](py::object self) -> py::object {
            py::object stream = self.attr(stream_attr.c_str());
            py::object ender = self.attr("ender");
            ender.attr("record")(py::arg("stream") = stream);
            if (!stream.is_none())
                stream.attr("synchronize")();
            else
                self.attr("device_context").attr("synchronize")();
            return ender.attr("time_since")(self.attr("starter"));
        },
        py::doc(signature_doc("stop", "self").c_str()));
    *gpu_cls_ref = gpu.build();

    m.attr("get_timer") = py::cpp_function(
        [module](py::object inference_hardware, py::object stream) -> py::object {
            py::object hardware = tvx::module_global(module, "InferenceHardware");
            auto equals = [&inference_hardware](py::object member) {
                PyObject *result = PyObject_RichCompare(inference_hardware.ptr(), member.ptr(), Py_EQ);
                if (!result) throw py::error_already_set();
                const int truth = PyObject_IsTrue(result);
                Py_DECREF(result);
                if (truth < 0) throw py::error_already_set();
                return truth == 1;
            };
            if (equals(hardware.attr("GPU")))
                return tvx::module_global(module, "GPUTimer")(py::arg("device") = "cuda", py::arg("stream") = stream);
            if (equals(hardware.attr("CPU"))) return tvx::module_global(module, "CPUTimer")();
            tvx::raise_instance(tvx::module_global(module, "InvalidInferenceHardware")(inference_hardware));
        },
        py::name("get_timer"), py::arg("inference_hardware") = py::none(), py::arg("stream") = py::none(),
        py::doc(signature_doc("get_timer", "inference_hardware=None, stream=None",
                              "Creates a Timer class based on the device.")
                    .c_str()));
}

}  // namespace tarvex::common::utils
