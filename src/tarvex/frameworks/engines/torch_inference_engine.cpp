// tarvex.frameworks.engines.torch_inference_engine: the adapter shared by the PyTorch-package and
// TorchScript inferencers.
#include "tarvex/frameworks/adapter_support.hpp"

#include <string>

namespace tarvex::frameworks::engines::torch_inference_engine {
namespace {

// The module, its names read when they are needed.
tvx::ModuleRef engine_name;

// Gradient recording switched off for a scope and restored afterwards, as torch.no_grad() does,
// through torch's own native switches (no Python-level context manager on the hot path).
class NoGrad {
public:
    explicit NoGrad(PyObject *torch_c) {
        set_ = tvx::checked(PyObject_GetAttr(torch_c, TVX_NAME("_set_grad_enabled")));
        previous_ = tvx::checked(tvx::call_method(torch_c, TVX_NAME("is_grad_enabled")));
        tvx::checked(tvx::call1(set_.ptr(), Py_False));
    }
    ~NoGrad() {
        // Restoring must not throw from a destructor; a pending error is kept intact.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *r = tvx::call1(set_.ptr(), previous_.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(set_.ptr());
        PyErr_Restore(type, value, traceback);
    }

private:
    py::object set_, previous_;
};

// element.detach().cpu().numpy()
py::object to_numpy(PyObject *tensor) {
    py::object detached = tvx::checked(tvx::call_method(tensor, TVX_NAME("detach")));
    py::object host = tvx::checked(tvx::call_method(detached.ptr(), TVX_NAME("cpu")));
    return tvx::checked(tvx::call_method(host.ptr(), TVX_NAME("numpy")));
}

py::list convert_outputs(py::handle output, py::handle tensor_type) {
    py::list result;
    if (PyList_Check(output.ptr()) || PyTuple_Check(output.ptr())) {
        for (auto element : output) {
            if (py::isinstance(element, tensor_type)) {
                result.append(to_numpy(element.ptr()));
            } else {
                py::list members;
                for (auto member : element) members.append(to_numpy(member.ptr()));
                result.append(members);
            }
        }
    } else {
        result.append(to_numpy(output.ptr()));
    }
    return result;
}

// predict(self, x=None, **kwargs), called with its arguments as a plain array.
PyObject *torch_predict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PredictArguments call(args, nargs, kwnames);
        PyObject *self = call.self, *x = call.x;
        const auto &named = call.named;
        if (!x && named.empty())
            tvx::raise(PyExc_ValueError, "Please specify the keyword arguments or \"x\" for inference");
        py::object torch = tvx::checked(PyObject_GetAttr(engine_name.ptr(), TVX_NAME("torch")));
        py::object torch_c = tvx::checked(PyObject_GetAttr(torch.ptr(), TVX_NAME("_C")));
        py::object model = tvx::checked(PyObject_GetAttr(self, TVX_NAME("model")));
        py::object output;
        NoGrad no_grad(torch_c.ptr());
        if (x) {
            py::list inputs;
            if (PyList_Check(x)) {
                inputs = py::reinterpret_borrow<py::list>(x);
            } else {
                inputs.append(x);
            }
            py::object from_numpy = tvx::checked(PyObject_GetAttr(torch.ptr(), TVX_NAME("from_numpy")));
            const Py_ssize_t n = PyList_GET_SIZE(inputs.ptr());
            py::tuple tensors(n);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *tensor = tvx::call1(from_numpy.ptr(), PyList_GET_ITEM(inputs.ptr(), i));
                if (!tensor) throw py::error_already_set();
                PyTuple_SET_ITEM(tensors.ptr(), i, tensor);
            }
            py::object device = tvx::checked(PyObject_GetAttr(self, TVX_NAME("device")));
            // from_numpy gives host tensors, for which moving to "cpu" returns the very same tensor
            const bool on_device = PyUnicode_Check(device.ptr()) && PyUnicode_CompareWithASCIIString(device.ptr(), "cpu") == 0;
            for (Py_ssize_t i = 0; i < n && !on_device; ++i) {
                PyObject *item = PyTuple_GET_ITEM(tensors.ptr(), i);
                PyObject *arg = device.ptr();
                PyObject *moved = tvx::call_method(item, TVX_NAME("to"), &arg, 1);
                if (!moved) throw py::error_already_set();
                PyTuple_SET_ITEM(tensors.ptr(), i, moved);
                Py_DECREF(item);
            }
            output = tvx::checked(PyObject_Call(model.ptr(), tensors.ptr(), nullptr));
        } else {
            // named inputs reach the module exactly as given
            std::vector<PyObject *> values;
            py::tuple names(named.size());
            for (size_t i = 0; i < named.size(); ++i) {
                values.push_back(named[i].second);
                names[i] = py::reinterpret_borrow<py::object>(named[i].first);
            }
            output = tvx::checked(tvx::vectorcall(model.ptr(), values.data(), 0, names.ptr()));
        }
        py::object tensor_type = tvx::checked(PyObject_GetAttr(torch.ptr(), TVX_NAME("Tensor")));
        return convert_outputs(output, tensor_type);
    });
}

void load_torch(py::object self) {
    py::object hardware = engine_name("InferenceHardware");
    const bool gpu = self.attr("inference_hardware").equal(hardware.attr("GPU"));
    self.attr("device") = gpu ? py::str("cuda") : py::str(hardware.attr("CPU").attr("value"));
    try {
        py::object model = self.attr("load_torch_model")(self.attr("_checkpoint_file"));
        self.attr("model") = model;
        model.attr("to")(self.attr("device"));
        model.attr("eval")();
    } catch (py::error_already_set &e) {
        const std::string prefix = "Torch raised an error while loading the model: ";
        if (e.matches(PyExc_RuntimeError))
            tvx::raise_from(engine_name("ModelFrameworkRuntimeError"), prefix + tvx::str(e.value()), e);
        if (e.matches(PyExc_ValueError)) tvx::raise_from(engine_name("ModelValueError"), prefix + tvx::str(e.value()), e);
        if (e.matches(PyExc_Exception)) tvx::raise_instance_from(engine_name("TarvexError")(), e);
        throw;
    }
}

double tensors_bytes(py::iterable tensors) {
    py::object total = py::int_(0);
    for (auto t : tensors) total = total + t.attr("nelement")() * t.attr("element_size")();
    return total.cast<double>();
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"abstractmethod", "abc", "abstractmethod"},
                          {"ABC", "abc", "ABC"},
                          {"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"torch", "torch"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"FrameworkType", "tarvex", "FrameworkType"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"TarvexError", errors, "TarvexError"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"}});
    engine_name.hold(m);

    py::object None = py::none();
    tvx::ClassBuilder b(m, "TorchInferenceEngine", py::make_tuple(m.attr("BaseInferencer"), m.attr("ABC")));
    b.def("__init__", [](py::object self, py::object checkpoint_file, py::object inference_hardware,
                         py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        self.attr("device") = py::none();
        self.attr("model") = py::none();
        call_base_init(engine_name.ptr(), self, checkpoint_file, inference_hardware, input_dims, static_batch_size,
                       logging_verbosity);
    }, py::arg("checkpoint_file"), py::arg("inference_hardware"), py::arg("input_dims") = None,
       py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
    b.def("_assert_loaded_successfully", [](py::object self) {
        self.attr("_assert_checkpoint_component")(self.attr("device"), "The device did not initialize successfully.");
        self.attr("_assert_checkpoint_component")(self.attr("model"), "The model did not initialize/eval successfully.");
    });
    b.def("_load_model", &load_torch);
    b.def("set_device", [](py::object self, py::object new_device) {
        self.attr("device") = new_device;
        self.attr("model").attr("to")(self.attr("device"));
    }, py::arg("new_device"));
    b.def_abstract("load_torch_model", [](py::object, py::object) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }, py::arg("checkpoint_file"));
    b.attr("predict", tvx::fast_method("predict", &torch_predict, "predict(self, x=None, **kwargs)"));
    b.def("_dispose_all_resources", [](py::object self) {
        self.attr("_delete_instance_resource")("device");
        self.attr("_delete_instance_resource")("model");
    });
    b.attr("framework_type",
           tvx::property([](py::object) { return engine_name("FrameworkType").attr("PYTORCH"); }));
    b.attr("framework_version",
           tvx::property([](py::object) { return engine_name("torch").attr("__version__"); }));
    b.def("fetch_model_input_dtype", [](py::object) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
    b.def("_get_model_size", [](py::object self) {
        py::object model = self.attr("model");
        return py::float_((tensors_bytes(model.attr("parameters")()) + tensors_bytes(model.attr("buffers")())) /
                          1048576.0);
    });
    b.build();
}

}  // namespace tarvex::frameworks::engines::torch_inference_engine
