// tarvex.frameworks.onnx_inferencer: ONNX models on ONNX Runtime, on the CPU or through the runtime's
// CUDA execution provider, with per-layer timings read from the runtime's profiling trace.
#include "tarvex/frameworks/adapter_support.hpp"
#include "core/hinted_params.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks::onnx_inferencer {
namespace {

constexpr const char *kOnnxModule = "tarvex.frameworks.onnx_inferencer";
constexpr const char *kOnnxClass = "OnnxInferencer";

// The module, its names read when they are needed.
tvx::ModuleRef onnx_name;

void onnx_log(py::handle self, int level, const std::string &msg, const char *func) {
    tvx::log(self.attr("_logger"), level, msg, kOnnxModule, func);
}

// Annotation texts shown in the constructor's signature; the arguments themselves are taken as given.
struct OnnxHardwareHint {
    static constexpr auto name = py::detail::const_name("InferenceHardware");
};
struct OnnxDimsHint {
    static constexpr auto name = py::detail::const_name("Union[List[Tuple[int]], Tuple]");
};
struct OnnxIntHint {
    static constexpr auto name = py::detail::const_name("int");
};
struct OnnxDtypeHint {
    static constexpr auto name = py::detail::const_name("np.dtype");
};
struct OnnxSessionOptionsHint {
    static constexpr auto name = py::detail::const_name("onnx_rt.SessionOptions");
};

const char *const kCpuBusyWithGpu = "Tarvex utilizing the CPU although a GPU is available.";
const char *const kNoCudaProvider = "Failed to load onnxruntime model on the GPU - CUDAExecutionProvider not available";
const char *const kProfilingWarning =
    "You have specified \"profiling=True\" thus runtime latency will be affected! Please do not use this engine for "
    "benchmarks.";

std::string onnx_private(const char *name) { return tvx::mangle(kOnnxClass, name); }

bool onnx_is_hardware(py::handle value, const char *member) {
    return value.equal(onnx_name("InferenceHardware").attr(member));
}

// Raises type(msg) while `handled` is the exception being handled, as a `raise` inside an `except`
// block does: the new error's context is `handled`, and it has no cause.
[[noreturn]] void onnx_raise_during(py::handle type, const std::string &msg, py::error_already_set &handled) {
    py::object error = type(msg);
    handled.restore();
    PyObject *h_type, *h_value, *h_tb;
    PyErr_Fetch(&h_type, &h_value, &h_tb);
    PyErr_NormalizeException(&h_type, &h_value, &h_tb);
    if (h_tb) PyException_SetTraceback(h_value, h_tb);
    PyObject *o_type, *o_value, *o_tb;
    PyErr_GetExcInfo(&o_type, &o_value, &o_tb);
    PyErr_SetExcInfo(h_type, h_value, h_tb);  // steals
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    PyObject *n_type, *n_value, *n_tb;
    PyErr_Fetch(&n_type, &n_value, &n_tb);
    PyErr_SetExcInfo(o_type, o_value, o_tb);  // steals
    PyErr_Restore(n_type, n_value, n_tb);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Session construction

// The options, the provider and the session, as _load_model builds them (errors untranslated).
void onnx_build_session(py::object self) {
    py::object ort = onnx_name("onnx_rt");
    if (self.attr("sess_options").is_none()) {
        py::object options = ort.attr("SessionOptions")();
        self.attr("sess_options") = options;
        options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    }
    if (tvx::truthy(self.attr("profiling"))) {
        onnx_log(self, tvx::WARNING, kProfilingWarning, "_load_model");
        py::object options = self.attr("sess_options");
        options.attr("enable_profiling") = true;
        options.attr("use_deterministic_compute") = true;
    }
    onnx_log(self, tvx::DEBUG, "Available Providers: " + tvx::str(ort.attr("get_available_providers")()) + ".",
             "_load_model");
    self.attr("_onnxruntime_session_providers") = py::list();

    py::object hardware = self.attr("_inference_hardware");
    if (onnx_is_hardware(hardware, "CPU")) {
        py::object options = self.attr("sess_options");
        options.attr("intra_op_num_threads") = onnx_name("NUM_OF_CPUS");
        options.attr("execution_mode") = ort.attr("ExecutionMode").attr("ORT_SEQUENTIAL");
        py::list providers;
        providers.append("CPUExecutionProvider");
        self.attr("_onnxruntime_session_providers") = providers;
        if (tvx::truthy(onnx_name("GPU_PRESENT"))) onnx_log(self, tvx::INFO, kCpuBusyWithGpu, "_load_model");
    } else if (onnx_is_hardware(hardware, "GPU")) {
        if (tvx::truthy(onnx_name("GPU_PRESENT")) &&
            ort.attr("get_available_providers")().contains("CUDAExecutionProvider")) {
            py::list providers;
            providers.append("CUDAExecutionProvider");
            self.attr("_onnxruntime_session_providers") = providers;
        } else {
            onnx_log(self, tvx::ERROR, kNoCudaProvider, "_load_model");
            tvx::raise(onnx_name("InvalidInferenceHardware"), kNoCudaProvider);
        }
    }
    if (!tvx::truthy(self.attr("_onnxruntime_session_providers")))
        tvx::raise(onnx_name("InvalidInferenceHardware"),
                   "Couldn't find an onnxruntime execution provider for inference hardware " +
                       tvx::str(self.attr("_inference_hardware")));

    self.attr("sess") = ort.attr("InferenceSession")(self.attr("_checkpoint_file"),
                                                     py::arg("sess_options") = self.attr("sess_options"),
                                                     py::arg("providers") = self.attr("_onnxruntime_session_providers"));
    py::object session = self.attr("sess");
    // new lists, never the session's own
    py::object inputs = tvx::checked(PySequence_List(session.attr("get_inputs")().ptr()));
    self.attr("inputs_specifications") = inputs;
    self.attr("outputs_specifications") = tvx::checked(PySequence_List(session.attr("get_outputs")().ptr()));
    self.attr("inputs_count") = py::int_(PyList_GET_SIZE(inputs.ptr()));
}

// The library's errors for a failed load, each chained to what the runtime (or the steps) raised.
[[noreturn]] void onnx_translate_load_error(py::error_already_set &e) {
    if (e.matches(PyExc_RuntimeError))
        tvx::raise_from(onnx_name("ModelFrameworkRuntimeError"), "Framework runtime error: " + tvx::str(e.value()), e);
    if (e.matches(onnx_name("InvalidArgument").ptr()) || e.matches(PyExc_ValueError))
        tvx::raise_from(onnx_name("ModelValueError"), "Invalid argument for ONNX model: " + tvx::str(e.value()), e);
    if (e.matches(PyExc_Exception)) tvx::raise_instance_from(onnx_name("FailedToLoadCheckpointError")(), e);
    throw;  // not an exception (an interrupt, an exit request): unchanged
}

py::object onnx_load_model(py::object self) {
    try {
        onnx_build_session(self);
    } catch (py::error_already_set &e) {
        onnx_translate_load_error(e);
    }
    return py::none();
}

py::object onnx_assert_loaded(py::object self) {
    self.attr(onnx_private("__warn_if_runtime_compiled_for_wrong_hardware").c_str())(self.attr("_inference_hardware"));
    py::object check = self.attr("_assert_checkpoint_component");
    check(self.attr("sess_options"), "Failed to create ONNX session options");
    check(self.attr("sess"), "Failed to create a new ONNX inference session");
    check(self.attr("inputs_specifications"), "Failed to initialize / infer the ONNX input name");
    check(self.attr("inputs_count"), "Failed to initialize / infer the ONNX inputs count");
    return py::none();
}

// Compares the device the loaded runtime was built for with the target hardware; a mismatch is
// only reported.
py::object onnx_check_runtime_build(py::object self, py::object inference_hardware) {
    py::object modules = onnx_name("sys").attr("modules");
    if (!modules.contains("onnxruntime"))
        tvx::raise(onnx_name("ModelFrameworkNotLoadedError"),
                   std::string("Attempting to run inference on ONNX model, but the onnxruntime module is not loaded. "
                               "Please reinstall onnxrutime") +
                       (onnx_is_hardware(inference_hardware, "GPU") ? "-gpu" : ""));
    py::object runtime = modules["onnxruntime"];
    py::object device;
    try {
        device = runtime.attr("get_device")().attr("lower")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        onnx_raise_during(onnx_name("ModelFrameworkRuntimeError"),
                          "Onnxruntime (or onnxruntime-gpu) installation seems to be broken. Please reinstall (pip "
                          "install -I onnxruntime[-gpu]).",
                          e);
    }
    if (onnx_is_hardware(inference_hardware, "GPU") && device.equal(py::str("cpu")))
        onnx_log(self, tvx::INFO, "Onnxruntime compiled for CPU although the target hardware is a GPU.",
                 "__warn_if_runtime_compiled_for_wrong_hardware");
    else if (onnx_is_hardware(inference_hardware, "CPU") && device.equal(py::str("gpu")))
        onnx_log(self, tvx::INFO, "Onnxruntime compiled for GPU although the target hardware is a CPU.",
                 "__warn_if_runtime_compiled_for_wrong_hardware");
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Inputs, outputs and data types

py::object onnx_type_to_numpy(py::object self, py::object orb_type) {
    py::object helper;
    try {
        helper = tvx::import_from("onnxruntime.transformers.io_binding_helper", "TypeHelper");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object np = onnx_name("np");
        py::dict table;
        table["tensor(int64)"] = np.attr("longlong");
        table["tensor(int32)"] = np.attr("int32");
        table["tensor(float)"] = np.attr("float32");
        table["tensor(float16)"] = np.attr("float16");
        table["tensor(uint8)"] = np.attr("uint8");
        return tvx::checked(PyObject_GetItem(table.ptr(), orb_type.ptr()));
    }
    return helper.attr("ort_type_to_numpy_type")(orb_type);
}

py::list onnx_metadata(py::object self, const char *field) {
    py::object record = onnx_name("TensorMetadata");
    py::list out;
    for (auto spec : self.attr(field))
        out.append(record(py::arg("name") = spec.attr("name"),
                          py::arg("datatype") = self.attr("_get_ort_type_to_numpy_type")(spec.attr("type")),
                          py::arg("shape") = spec.attr("shape")));
    return out;
}

py::object onnx_dimensions_from_graph(py::object self) {
    try {
        py::list dimensions;
        for (auto spec : self.attr("inputs_specifications")) dimensions.append(spec.attr("shape"));
        return std::move(dimensions);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) throw;
        onnx_log(self, tvx::WARNING, "unable to get dimensions from graph): " + tvx::str(e.value()),
                 "_get_dimensions_from_graph");
        return py::none();
    }
}

// tuple(shape[1:])
py::tuple onnx_without_batch_axis(py::handle shape) {
    py::object rest = tvx::checked(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    return py::reinterpret_steal<py::tuple>(tvx::checked(PySequence_Tuple(rest.ptr())).release());
}

py::object onnx_input_dimensions(py::object self) {
    py::object dimensions = self.attr("_get_dimensions_from_graph")();
    if (dimensions.is_none()) return py::none();
    py::list out;
    if (py::hasattr(dimensions[py::int_(0)], "__iter__")) {
        for (auto shape : dimensions) out.append(onnx_without_batch_axis(shape));
    } else {
        out.append(onnx_without_batch_axis(dimensions));
    }
    return std::move(out);
}

py::object onnx_batch_size(py::object self) {
    py::object dimensions = self.attr("_get_dimensions_from_graph")();
    py::object static_size = self.attr("_is_batch_size_static")(dimensions);
    return tvx::truthy(static_size) ? static_size : py::none();
}

py::object onnx_input_dtypes(py::object self) {
    py::list out;
    py::object convert = self.attr("_get_ort_type_to_numpy_type");
    for (auto spec : self.attr("inputs_specifications")) out.append(convert(spec.attr("type")));
    return std::move(out);
}

// seq[i] for the adapter's own lists, without building an index object in the common case.
PyObject *onnx_item(PyObject *sequence, Py_ssize_t i) {
    if (PyList_CheckExact(sequence)) {
        PyObject *item = PyList_GetItem(sequence, i);  // borrowed; IndexError when out of range
        Py_XINCREF(item);
        return item;
    }
    py::object index = py::int_(i);
    return PyObject_GetItem(sequence, index.ptr());
}

// The runtime's input descriptions (NodeArg) are immutable, and reading `name` from one converts a
// native string anew each time, a good part of what predict adds to a run. So the names read from
// them are kept, keyed by a weak reference to the description (a description holds its whole native
// session alive, so it must not be held here; a dead reference matches nothing, so a reused address
// is never mistaken for it); descriptions of any other type are read every time.
PyObject *g_node_arg_type = nullptr;  // the runtime's NodeArg class, held for the life of the process

class OnnxInputNames {
public:
    // spec.name; a new reference or null with an error.
    PyObject *name_of(PyObject *spec) {
        if (!g_node_arg_type || reinterpret_cast<PyObject *>(Py_TYPE(spec)) != g_node_arg_type)
            return PyObject_GetAttr(spec, TVX_NAME("name"));
        for (const Entry &e : entries_)
            if (e.ref && PyWeakref_GET_OBJECT(e.ref) == spec) {
                Py_INCREF(e.name);
                return e.name;
            }
        PyObject *name = PyObject_GetAttr(spec, TVX_NAME("name"));
        if (!name) return nullptr;
        PyObject *ref = PyWeakref_NewRef(spec, nullptr);
        if (!ref) {  // not weakly referable after all: just not kept
            PyErr_Clear();
            return name;
        }
        // The slot is filled before the old references are let go.
        Entry old = entries_[next_];
        Py_INCREF(name);
        entries_[next_] = Entry{ref, name};
        next_ = (next_ + 1) % kSize;
        Py_XDECREF(old.ref);
        Py_XDECREF(old.name);
        return name;
    }

private:
    struct Entry {
        PyObject *ref = nullptr;
        PyObject *name = nullptr;
    };
    static constexpr size_t kSize = 16;
    Entry entries_[kSize];
    size_t next_ = 0;
};

OnnxInputNames &onnx_input_names() {
    static OnnxInputNames *names = new OnnxInputNames();  // never destroyed: it holds Python objects
    return *names;
}

// predict(self, x=None, **kwargs): the feed goes to the session as given, so the call costs little
// more than the session's own run.
PyObject *onnx_predict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PredictArguments call(args, nargs, kwnames);
        PyObject *self = call.self, *x = call.x;
        const auto &named = call.named;
        py::object feed = py::reinterpret_steal<py::object>(PyDict_New());
        if (!feed) throw py::error_already_set();
        if (x) {
            py::object specs = tvx::checked(PyObject_GetAttr(self, TVX_NAME("inputs_specifications")));
            if (PyList_Check(x)) {
                py::object count = tvx::checked(PyObject_GetAttr(self, TVX_NAME("inputs_count")));
                const Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
                if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
                for (Py_ssize_t i = 0; i < n; ++i) {
                    py::object spec = tvx::checked(onnx_item(specs.ptr(), i));
                    py::object name = tvx::checked(onnx_input_names().name_of(spec.ptr()));
                    py::object value = tvx::checked(onnx_item(x, i));
                    if (PyDict_SetItem(feed.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
                }
            } else {
                py::object spec = tvx::checked(onnx_item(specs.ptr(), 0));
                py::object name = tvx::checked(onnx_input_names().name_of(spec.ptr()));
                if (PyDict_SetItem(feed.ptr(), name.ptr(), x) < 0) throw py::error_already_set();
            }
        } else {
            for (const auto &item : named)
                if (PyDict_SetItem(feed.ptr(), item.first, item.second) < 0) throw py::error_already_set();
        }
        py::object session = tvx::checked(PyObject_GetAttr(self, TVX_NAME("sess")));
        PyObject *run_args[2] = {Py_None, feed.ptr()};
        return tvx::checked(tvx::call_method(session.ptr(), TVX_NAME("run"), run_args, 2));
    });
}

// ---------------------------------------------------------------------------------------------
// Layer profiling

// The runtime's trace (a JSON array of events) read whole from `path`; the file is closed in every case.
py::object onnx_read_trace(py::object path) {
    py::object file = tvx::builtin("open")(path, "r");
    py::object events;
    tvx::closing(file, [&] { events = onnx_name("json").attr("loads")(file.attr("read")()); });
    return events;
}

py::object onnx_layers_profile(py::object self) {
    if (!tvx::truthy(self.attr("profiling")))
        tvx::raise(PyExc_AssertionError,
                   "Please initialize the ONNXInferencer with profiling=True in order to use profiling features.");
    py::object pd;
    try {
        pd = tvx::import("pandas");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tvx::print("Pandas is required in order to use profiling");
        return py::none();
    }
    onnx_log(self, tvx::INFO, "Running warmup benchmark before profiling", "get_layers_profile_dataframe");
    py::object bs = self.attr("fetch_model_batch_size")();
    if (bs.is_none()) bs = py::int_(1);
    self.attr("benchmark")(py::arg("batch_size") = bs, py::arg("repetitions") = 1, py::arg("warmup_calls") = 1);
    self.attr("sess").attr("end_profiling")();

    onnx_log(self, tvx::INFO, "Reloading the model for profiling...", "get_layers_profile_dataframe");
    self.attr("_load_model")();
    self.attr("_assert_loaded_successfully")();
    onnx_log(self, tvx::INFO, "Profiling using ONNXRuntime with batch size " + tvx::str(bs),
             "get_layers_profile_dataframe");
    self.attr("benchmark")(py::arg("batch_size") = bs, py::arg("repetitions") = 1, py::arg("warmup_calls") = 1);
    py::object trace_file = self.attr("sess").attr("end_profiling")();
    if (!tvx::truthy(trace_file))
        tvx::raise(PyExc_RuntimeError,
                   "Benchmark was already done on this session. Please re-initialize a new session to profile again.");

    py::object events = pd.attr("DataFrame")(onnx_read_trace(trace_file));
    py::object nodes = events.attr("loc")[events["cat"].attr("__eq__")("Node")];
    py::dict columns;
    columns["Layer Name"] = nodes["name"];
    columns["ms"] = nodes["dur"].attr("__truediv__")(1000);
    py::object layers = pd.attr("DataFrame")(columns);
    py::object table = layers.attr("groupby")("Layer Name").attr("sum")().attr("reset_index")();
    py::object total = table["ms"].attr("sum")();
    table["Percentage"] = table["ms"].attr("__truediv__")(total).attr("__mul__")(100);
    return table.attr("sort_values")(py::arg("by") = "Percentage", py::arg("ascending") = false);
}

// ---------------------------------------------------------------------------------------------

void define_onnx_inferencer(py::module_ &m) {
    using HardwareArg = tvx::Hinted<OnnxHardwareHint>;
    using DimsArg = tvx::Hinted<OnnxDimsHint>;
    using IntArg = tvx::Hinted<OnnxIntHint>;
    using DtypeArg = tvx::Hinted<OnnxDtypeHint>;
    using OptionsArg = tvx::Hinted<OnnxSessionOptionsHint>;

    py::object None = py::none();
    tvx::ClassBuilder b(m, kOnnxClass, py::make_tuple(m.attr("BaseInferencer")));
    b.def("_load_model", &onnx_load_model);
    b.def("_assert_loaded_successfully", &onnx_assert_loaded);
    b.def("__init__", [](py::object self, py::object checkpoint_file, HardwareArg inference_hardware, DimsArg input_dims,
                         IntArg static_batch_size, DtypeArg inference_dtype, IntArg logging_verbosity,
                         tvx::HintedBool profiling, OptionsArg session_options) {
        // Set before the base constructor runs: it calls _load_model, which reads them.
        self.attr("sess") = py::none();
        self.attr("sess_options") = session_options.obj;
        self.attr("inputs_specifications") = py::none();
        self.attr("inputs_count") = py::none();
        self.attr("profiling") = profiling.obj;
        onnx_name("BaseInferencer").attr("__init__")(
            self, py::arg("checkpoint_file") = checkpoint_file, py::arg("inference_hardware") = inference_hardware.obj,
            py::arg("input_dims") = input_dims.obj, py::arg("static_batch_size") = static_batch_size.obj,
            py::arg("inference_dtype") = inference_dtype.obj, py::arg("logging_verbosity") = logging_verbosity.obj);
    }, py::arg("checkpoint_file"), py::arg("inference_hardware") = None, py::arg("input_dims") = None,
       py::arg("static_batch_size") = None, py::arg("inference_dtype") = None, py::arg("logging_verbosity") = None,
       py::arg("profiling") = false, py::arg("session_options") = None);
    b.def("_get_inputs_metadata", [](py::object self) { return onnx_metadata(self, "inputs_specifications"); });
    b.def("_get_outputs_metadata", [](py::object self) { return onnx_metadata(self, "outputs_specifications"); });
    b.def("_get_dimensions_from_graph", &onnx_dimensions_from_graph);
    b.def("fetch_model_input_dimensions", &onnx_input_dimensions);
    b.def("fetch_model_input_dtype", &onnx_input_dtypes);
    b.def("fetch_model_batch_size", &onnx_batch_size);
    b.attr("predict", tvx::fast_method("predict", &onnx_predict, "predict(self, x=None, **kwargs)"));
    b.def("get_layers_profile_dataframe", &onnx_layers_profile);
    {
        py::options options;
        options.disable_function_signatures();
        b.def("get_bottlenecks", [](py::object self, py::object num_layers) {
            return self.attr("get_layers_profile_dataframe")().attr("nlargest")(num_layers, "ms");
        }, py::arg("num_layers") = 10,
           py::doc("Gets the n most time-consuming layers in the graph from the proling data."));
    }
    b.def("_dispose_all_resources", [](py::object self) -> py::object {
        py::object remove = self.attr("_delete_instance_resource");
        for (const char *field : {"sess", "sess_options", "inputs_specifications", "inputs_count"}) remove(field);
        return py::none();
    });
    b.def(b.mangled("__warn_if_runtime_compiled_for_wrong_hardware").c_str(), &onnx_check_runtime_build,
          py::arg("inference_hardware"));
    b.attr("framework_type", tvx::property([](py::object) { return onnx_name("FrameworkType").attr("ONNX"); }));
    b.attr("framework_version",
           tvx::property([](py::object) { return onnx_name("onnx_rt").attr("__version__"); }));
    b.def("_get_ort_type_to_numpy_type", &onnx_type_to_numpy, py::arg("orb_type"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions", *capi = "onnxruntime.capi.onnxruntime_pybind11_state";
    tvx::bind_imports(m, {{"json", "json"},
                          {"sys", "sys"},
                          {"Union", "typing", "Union"},
                          {"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"np", "numpy"},
                          {"InvalidArgument", capi, "InvalidArgument"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"NUM_OF_CPUS", "tarvex", "NUM_OF_CPUS"},
                          {"GPU_PRESENT", "tarvex", "GPU_PRESENT"},
                          {"TensorMetadata", "tarvex.common.data_classes.tensor_metadata", "TensorMetadata"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"InvalidInferenceHardware", errors, "InvalidInferenceHardware"},
                          {"onnx_rt", "onnxruntime"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"ModelFrameworkNotLoadedError", errors, "ModelFrameworkNotLoadedError"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    onnx_name.hold(m);
    // The runtime's class of input/output descriptions, whose names predict keeps (where it has one).
    py::object NodeArg = py::getattr(tvx::import(capi), "NodeArg", py::none());
    if (!g_node_arg_type && PyType_Check(NodeArg.ptr())) g_node_arg_type = NodeArg.inc_ref().ptr();
    define_onnx_inferencer(m);
}

}  // namespace tarvex::frameworks::onnx_inferencer
