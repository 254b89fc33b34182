// tarvex.frameworks.engines.torch_inference_engine: the adapter shared by the PyTorch-package and
// TorchScript inferencers.
#include "core/pyhelpers.hpp"

#include <string>

namespace tarvex {
namespace {

PyObject *g_torch_engine_module = nullptr;  // strong reference for the life of the process

py::object engine_name(const char *name) { return py::handle(g_torch_engine_module).attr(name); }

// Gradient recording switched off for a scope and restored afterwards, as torch.no_grad() does,
// through torch's own native switches (no Python-level context manager on the hot path).
class NoGrad {
public:
    explicit NoGrad(py::handle torch) {
        py::object c = torch.attr("_C");
        set_ = c.attr("_set_grad_enabled");
        previous_ = c.attr("is_grad_enabled")();
        set_(false);
    }
    ~NoGrad() {
        // Restoring must not throw from a destructor; keep a pending error intact.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *r = PyObject_CallFunctionObjArgs(set_.ptr(), previous_.ptr(), nullptr);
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
py::object to_numpy(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

py::list convert_outputs(py::handle output, py::handle tensor_type) {
    py::list result;
    if (PyList_Check(output.ptr()) || PyTuple_Check(output.ptr())) {
        for (auto element : output) {
            if (py::isinstance(element, tensor_type)) {
                result.append(to_numpy(element));
            } else {
                py::list members;
                for (auto member : element) members.append(to_numpy(member));
                result.append(members);
            }
        }
    } else {
        result.append(to_numpy(output));
    }
    return result;
}

py::object torch_predict(py::object self, py::object x, py::kwargs kwargs) {
    const bool named = py::len(kwargs) > 0;
    if (!x.is_none() && named)
        tvx::raise(PyExc_ValueError,
                   "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs.");
    if (x.is_none() && !named) tvx::raise(PyExc_ValueError, "Please specify the keyword arguments or \"x\" for inference");
    py::object torch = engine_name("torch");
    py::object model = self.attr("model");
    py::object output;
    {
        NoGrad no_grad(torch);
        if (!x.is_none()) {
            py::list inputs;
            if (PyList_Check(x.ptr())) {
                inputs = py::reinterpret_borrow<py::list>(x);
            } else {
                inputs.append(x);
            }
            py::object from_numpy = torch.attr("from_numpy");
            const size_t n = py::len(inputs);
            py::tuple tensors(n);
            for (size_t i = 0; i < n; ++i) tensors[i] = from_numpy(inputs[i]);
            py::object device = self.attr("device");
            for (size_t i = 0; i < n; ++i) tensors[i] = tensors[i].attr("to")(device);
            output = model(*tensors);
        } else {
            output = model(**kwargs);
        }
        return convert_outputs(output, torch.attr("Tensor"));
    }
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

void init_torch_inference_engine(py::module_ &m) {
    py::object abstractmethod = tvx::import_from("abc", "abstractmethod");
    py::object ABC = tvx::import_from("abc", "ABC");
    py::object List = tvx::import_from("typing", "List");
    py::object Tuple = tvx::import_from("typing", "Tuple");
    py::module_ torch = tvx::import("torch");
    py::object InferenceHardware = tvx::import_from("tarvex", "InferenceHardware");
    py::object FrameworkType = tvx::import_from("tarvex", "FrameworkType");
    py::object runtime_error = tvx::import_from("tarvex.common.exceptions", "ModelFrameworkRuntimeError");
    py::object value_error = tvx::import_from("tarvex.common.exceptions", "ModelValueError");
    py::object tarvex_error = tvx::import_from("tarvex.common.exceptions", "TarvexError");
    py::object BaseInferencer = tvx::import_from("tarvex.frameworks.base_inferencer", "BaseInferencer");
    m.attr("abstractmethod") = abstractmethod;
    m.attr("ABC") = ABC;
    m.attr("List") = List;
    m.attr("Tuple") = Tuple;
    m.attr("torch") = torch;
    m.attr("InferenceHardware") = InferenceHardware;
    m.attr("FrameworkType") = FrameworkType;
    m.attr("ModelFrameworkRuntimeError") = runtime_error;
    m.attr("ModelValueError") = value_error;
    m.attr("TarvexError") = tarvex_error;
    m.attr("BaseInferencer") = BaseInferencer;
    Py_XDECREF(g_torch_engine_module);
    g_torch_engine_module = m.inc_ref().ptr();

    py::object None = py::none();
    tvx::ClassBuilder b(m, "TorchInferenceEngine", py::make_tuple(BaseInferencer, ABC));
    b.def("__init__", [](py::object self, py::object checkpoint_file, py::object inference_hardware,
                         py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
        self.attr("device") = py::none();
        self.attr("model") = py::none();
        engine_name("BaseInferencer").attr("__init__")(
            self, py::arg("checkpoint_file") = checkpoint_file, py::arg("inference_hardware") = inference_hardware,
            py::arg("input_dims") = input_dims, py::arg("static_batch_size") = static_batch_size,
            py::arg("logging_verbosity") = logging_verbosity);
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
    b.def("predict", &torch_predict, py::arg("x") = None);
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

}  // namespace tarvex
