// tarvex.frameworks.engines.torch_inference_engine: the adapter shared by the PyTorch-package and
// TorchScript inferencers.
#include "tarvex/frameworks/adapter_support.hpp"

#include <string>

namespace tarvex::frameworks::engines::torch_inference_engine {
namespace {

// Builds the Python class TorchInferenceEngine, which runs a torch model on numpy arrays and gives
// numpy arrays back. A subclass supplies load_torch_model; load_model calls it, stores the result
// on the instance and puts it on the chosen device in evaluation mode. predict then turns its
// input into tensors on that device, calls the model with gradient recording off and converts the
// output. The instance's device and model attributes are the state these steps share, so loading
// has to come before predict or set_device. Python names such as torch and the exception classes
// are reached through the handle below, which define fills before the class is built.
tvx::Module here;

// Runs `body` with gradient recording switched off and switches it back afterwards, as
// `with torch.no_grad():` does, through torch's own native switches (no Python-level context
// manager on the hot path).
template <typename Body>
py::object without_grad(py::handle torch_c, Body &&body) {
    // The setter is looked up before the mode changes, so a failed lookup leaves the mode
    // untouched and the restoring paths need no lookup of their own.
    py::object set = tvx::checked(PyObject_GetAttr(torch_c.ptr(), TVX_NAME("_set_grad_enabled")));
    // The earlier mode is restored, not simply True: a caller already inside no_grad (previous is
    // False) must still have recording off afterwards.
    py::object previous = tvx::checked(tvx::call_method(torch_c.ptr(), TVX_NAME("is_grad_enabled")));
    tvx::checked(tvx::call1(set.ptr(), Py_False));
    py::object result;
    try {
        result = body();
    } catch (...) {
        // The exception raised by body is the one that must reach the caller, so the restore runs
        // under quietly here, while on the normal path below a failed restore is raised.
        tvx::quietly([&] { tvx::checked(tvx::call1(set.ptr(), previous.ptr())); });
        throw;
    }
    tvx::checked(tvx::call1(set.ptr(), previous.ptr()));
    return result;
}

// element.detach().cpu().numpy()
py::object to_numpy(PyObject *tensor) {
    // numpy() refuses a tensor that requires gradients, which a model can return even with
    // recording off (one of its own parameters, say), and one that is not in host memory; hence
    // detach, then cpu. For a tensor already on the host no copy is made, so the array shares its
    // memory.
    py::object detached = tvx::checked(tvx::call_method(tensor, TVX_NAME("detach")));
    py::object host = tvx::checked(tvx::call_method(detached.ptr(), TVX_NAME("cpu")));
    return tvx::checked(tvx::call_method(host.ptr(), TVX_NAME("numpy")));
}

// The result is a list even for a single tensor. Nesting is kept one level deep: an output (a, [b,
// c]) becomes [A, [B, C]], and a lone tensor a becomes [A].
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

// The arrays of `x` (one array, or a list of them) as tensors on the adapter's device.
py::tuple input_tensors(py::handle self, py::handle torch, PyObject *x) {
    py::list inputs;
    // Only a list is split into several inputs; anything else, a tuple included, is passed on as
    // one input.
    if (PyList_Check(x)) {
        inputs = py::reinterpret_borrow<py::list>(x);
    } else {
        inputs.append(x);
    }
    py::object from_numpy = tvx::checked(PyObject_GetAttr(torch.ptr(), TVX_NAME("from_numpy")));
    const Py_ssize_t n = PyList_GET_SIZE(inputs.ptr());
    py::tuple tensors(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // from_numpy shares memory with the array, so on the CPU a model that writes to its input
        // in place changes the caller's array.
        py::object tensor = tvx::checked(tvx::call1(from_numpy.ptr(), PyList_GET_ITEM(inputs.ptr(), i)));
        // SET_ITEM takes over the reference, hence release(). If a later conversion throws, the
        // tuple frees the tensors stored so far and skips its empty slots.
        PyTuple_SET_ITEM(tensors.ptr(), i, tensor.release().ptr());
    }
    py::object device = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("device")));
    // from_numpy gives host tensors, for which moving to "cpu" returns the very same tensor
    if (PyUnicode_Check(device.ptr()) && PyUnicode_CompareWithASCIIString(device.ptr(), "cpu") == 0) return tensors;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(tensors.ptr(), i);
        PyObject *arg = device.ptr();
        // If the move throws, the slot still holds the old tensor and the tuple stays valid.
        PyObject *moved = tvx::checked(tvx::call_method(item, TVX_NAME("to"), &arg, 1)).release().ptr();
        PyTuple_SET_ITEM(tensors.ptr(), i, moved);
        // SET_ITEM overwrites a slot without releasing what it held, so the old tensor is released
        // by hand, after the slot has its replacement.
        Py_DECREF(item);
    }
    return tensors;
}

// predict(self, x=None, **kwargs): `x` as tensors in order, or the named inputs exactly as given.
py::object predict(py::handle self, py::handle x, py::kwargs named) {
    // An empty list counts as given and calls the model with no arguments, whereas x=None counts
    // as absent, so it may accompany named inputs.
    const bool given = !x.is_none(), by_name = PyDict_GET_SIZE(named.ptr()) > 0;
    if (given && by_name) tvx::raise(PyExc_ValueError, kMixedInputsText);
    if (!given && !by_name) tvx::raise(PyExc_ValueError, "Please specify the keyword arguments or \"x\" for inference");
    py::object torch = here("torch");
    py::object torch_c = tvx::checked(PyObject_GetAttr(torch.ptr(), TVX_NAME("_C")));
    py::object model = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("model")));
    return without_grad(torch_c, [&]() -> py::object {
        py::tuple args = given ? input_tensors(self, torch, x.ptr()) : py::tuple();
        // PyObject_Call needs a tuple even when there are no positional arguments, but accepts
        // null for the keywords. Named inputs skip input_tensors, so the caller must supply them
        // as the model expects, on its device.
        py::object output = tvx::checked(PyObject_Call(model.ptr(), args.ptr(), given ? nullptr : named.ptr()));
        py::object tensor_type = tvx::checked(PyObject_GetAttr(torch.ptr(), TVX_NAME("Tensor")));
        return convert_outputs(output, tensor_type);
    });
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
          py::object static_batch_size, py::object logging_verbosity) {
    // Set before init_base, so that both attributes exist whatever it runs, and a value stored
    // during it is not reset to None afterwards.
    self.attr("device") = py::none();
    self.attr("model") = py::none();
    init_base(here, self, tvx::Keywords("__init__")("checkpoint_file", checkpoint_file)(
                              "inference_hardware", inference_hardware)("input_dims", input_dims)(
                              "static_batch_size", static_batch_size)("logging_verbosity", logging_verbosity));
}

void assert_loaded(py::object self) {
    self.attr("_assert_checkpoint_component")(self.attr("device"), "The device did not initialize successfully.");
    self.attr("_assert_checkpoint_component")(self.attr("model"), "The model did not initialize/eval successfully.");
}

void load_model(py::object self) {
    py::object hardware = here("InferenceHardware");
    const bool gpu = self.attr("inference_hardware").equal(hardware.attr("GPU"));
    // Any hardware other than GPU gets the CPU string.
    self.attr("device") = gpu ? py::str("cuda") : py::str(hardware.attr("CPU").attr("value"));
    try {
        py::object model = self.attr("load_torch_model")(self.attr("_checkpoint_file"));
        self.attr("model") = model;
        // The return value can be dropped because a torch module moves its parameters and buffers
        // in place.
        model.attr("to")(self.attr("device"));
        model.attr("eval")();
    } catch (py::error_already_set &e) {
        const char *prefix = "Torch raised an error while loading the model: ";
        // RuntimeError and ValueError both derive from Exception, so the general row comes last.
        tvx::translate(e, {{{PyExc_RuntimeError}, here("ModelFrameworkRuntimeError"), prefix},
                           {{PyExc_ValueError}, here("ModelValueError"), prefix},
                           {{PyExc_Exception}, here("TarvexError"), nullptr, true}});
    }
}

void set_device(py::object self, py::object new_device) {
    // input_tensors reads this attribute at each predict, so it must change together with the
    // model's placement.
    self.attr("device") = new_device;
    self.attr("model").attr("to")(self.attr("device"));
}

py::object load_torch_model(py::object, py::object) { tvx::raise(PyExc_NotImplementedError); }

void dispose(py::object self) {
    // Both names must match the attributes that init sets.
    self.attr("_delete_instance_resource")("device");
    self.attr("_delete_instance_resource")("model");
}

py::object framework_type(py::object) { return here("FrameworkType").attr("PYTORCH"); }

py::object framework_version(py::object) { return here("torch").attr("__version__"); }

py::object input_dtype_unknown(py::object) { tvx::raise(PyExc_NotImplementedError); }

double tensors_bytes(py::iterable tensors) {
    // The sum is kept as a Python integer, which cannot overflow, and becomes a double once at the
    // end.
    py::object total = py::int_(0);
    for (auto t : tensors) total = total + t.attr("nelement")() * t.attr("element_size")();
    return total.cast<double>();
}

py::object model_size(py::object self) {
    py::object model = self.attr("model");
    // Size in MiB, buffers included: 262144 float32 parameters take 262144 * 4 = 1048576 bytes and
    // give 1.0.
    return py::float_((tensors_bytes(model.attr("parameters")()) + tensors_bytes(model.attr("buffers")())) / 1048576.0);
}

void define_torch_inference_engine(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, "TorchInferenceEngine", py::make_tuple(m.attr("BaseInferencer"), m.attr("ABC")));
    b.def("__init__", &init, py::arg("checkpoint_file"), py::arg("inference_hardware"), py::arg("input_dims") = None,
          py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
    b.def("_assert_loaded_successfully", &assert_loaded);
    b.def("_load_model", &load_model);
    b.def("set_device", &set_device, py::arg("new_device"));
    b.def_abstract("load_torch_model", &load_torch_model, py::arg("checkpoint_file"));
    b.def("predict", &predict, py::arg("x") = None);
    b.def("_dispose_all_resources", &dispose);
    b.attr("framework_type", tvx::property(&framework_type));
    b.attr("framework_version", tvx::property(&framework_version));
    b.def("fetch_model_input_dtype", &input_dtype_unknown);
    b.def("_get_model_size", &model_size);
    b.build();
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
    // The order matters: the imports are bound first, because the class builder reads
    // BaseInferencer and ABC from the module as its bases.
    here.hold(m);
    define_torch_inference_engine(m);
}

}  // namespace tarvex::frameworks::engines::torch_inference_engine
