// tarvex.frameworks.onnx_inferencer: ONNX models on ONNX Runtime, on the CPU or through the runtime's
// CUDA execution provider, with per-layer timings read from the runtime's profiling trace.
#include "tarvex/frameworks/adapter_support.hpp"
#include "core/hinted_params.hpp"

#include <string>
#include <utility>

namespace tarvex::frameworks::onnx_inferencer {
namespace {

constexpr const char *kClassName = "OnnxInferencer";

tvx::Module here;

// Annotation texts shown in the constructor's signature; the arguments themselves are taken as given.
TVX_HINT(HardwareArg, "InferenceHardware");
TVX_HINT(DimsArg, "Union[List[Tuple[int]], Tuple]");
TVX_HINT(IntArg, "int");
TVX_HINT(DtypeArg, "np.dtype");
TVX_HINT(OptionsArg, "onnx_rt.SessionOptions");

const char *const kCpuBusyWithGpu = "Tarvex utilizing the CPU although a GPU is available.";
const char *const kNoCudaProvider = "Failed to load onnxruntime model on the GPU - CUDAExecutionProvider not available";
const char *const kProfilingWarning =
    "You have specified \"profiling=True\" thus runtime latency will be affected! Please do not use this engine for "
    "benchmarks.";

std::string private_name(const char *name) { return tvx::mangle(kClassName, name); }

bool is_hardware(py::handle value, const char *member) {
    return value.equal(here("InferenceHardware").attr(member));
}

// ---------------------------------------------------------------------------------------------
// Session construction

// The model as the runtime is given it: its path, as text. A path that is not valid UTF-8 (a file
// name with undecodable bytes, as os.fsdecode hands it over), which the runtime's path argument
// cannot take, is given as the file's contents, the serialized model the runtime also loads.
py::object session_model(py::object checkpoint) {
    py::object path = path_text(checkpoint);
    if (!path) return checkpoint;  // not a path: the runtime says what it makes of it
    if (tvx::utf8_encodable(path)) return path;
    return file_contents(path);
}

// The options, the provider and the session, as _load_model builds them (errors untranslated).
void build_session(py::object self) {
    py::object ort = here("onnx_rt");
    if (self.attr("sess_options").is_none()) {
        py::object options = ort.attr("SessionOptions")();
        self.attr("sess_options") = options;
        options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    }
    if (tvx::truthy(self.attr("profiling"))) {
        here.log_for(self, tvx::WARNING, kProfilingWarning, "_load_model");
        py::object options = self.attr("sess_options");
        options.attr("enable_profiling") = true;
        options.attr("use_deterministic_compute") = true;
    }
    here.log_for(self, tvx::DEBUG, "Available Providers: " + tvx::str(ort.attr("get_available_providers")()) + ".",
                 "_load_model");
    self.attr("_onnxruntime_session_providers") = py::list();

    py::object hardware = self.attr("_inference_hardware");
    if (is_hardware(hardware, "CPU")) {
        py::object options = self.attr("sess_options");
        options.attr("intra_op_num_threads") = here("NUM_OF_CPUS");
        options.attr("execution_mode") = ort.attr("ExecutionMode").attr("ORT_SEQUENTIAL");
        py::list providers;
        providers.append("CPUExecutionProvider");
        self.attr("_onnxruntime_session_providers") = providers;
        if (tvx::truthy(here("GPU_PRESENT"))) here.log_for(self, tvx::INFO, kCpuBusyWithGpu, "_load_model");
    } else if (is_hardware(hardware, "GPU")) {
        if (tvx::truthy(here("GPU_PRESENT")) &&
            ort.attr("get_available_providers")().contains("CUDAExecutionProvider")) {
            py::list providers;
            providers.append("CUDAExecutionProvider");
            self.attr("_onnxruntime_session_providers") = providers;
        } else {
            here.log_for(self, tvx::ERROR, kNoCudaProvider, "_load_model");
            tvx::raise(here("InvalidInferenceHardware"), kNoCudaProvider);
        }
    }
    if (!tvx::truthy(self.attr("_onnxruntime_session_providers")))
        tvx::raise(here("InvalidInferenceHardware"),
                   "Couldn't find an onnxruntime execution provider for inference hardware " +
                       tvx::str(self.attr("_inference_hardware")));

    self.attr("sess") = ort.attr("InferenceSession")(session_model(self.attr("_checkpoint_file")),
                                                     py::arg("sess_options") = self.attr("sess_options"),
                                                     py::arg("providers") = self.attr("_onnxruntime_session_providers"));
    py::object session = self.attr("sess");
    // new lists, never the session's own
    py::object inputs = tvx::checked(PySequence_List(session.attr("get_inputs")().ptr()));
    self.attr("inputs_specifications") = inputs;
    self.attr("outputs_specifications") = tvx::checked(PySequence_List(session.attr("get_outputs")().ptr()));
    self.attr("inputs_count") = py::int_(PyList_GET_SIZE(inputs.ptr()));
}

void load_model(py::object self) {
    try {
        build_session(self);
    } catch (py::error_already_set &e) {
        // the library's errors, each chained to what the runtime (or the steps) raised
        raise_load_error(e, here, {PyExc_RuntimeError}, "Framework runtime error: ",
                         {here("InvalidArgument"), PyExc_ValueError}, "Invalid argument for ONNX model: ");
    }
}

void assert_loaded(py::object self) {
    self.attr(private_name("__warn_if_runtime_compiled_for_wrong_hardware").c_str())(self.attr("_inference_hardware"));
    py::object check = self.attr("_assert_checkpoint_component");
    check(self.attr("sess_options"), "Failed to create ONNX session options");
    check(self.attr("sess"), "Failed to create a new ONNX inference session");
    check(self.attr("inputs_specifications"), "Failed to initialize / infer the ONNX input name");
    check(self.attr("inputs_count"), "Failed to initialize / infer the ONNX inputs count");
}

// Compares the device the loaded runtime was built for with the target hardware; a mismatch is
// only reported.
void check_runtime_build(py::object self, py::object inference_hardware) {
    py::object modules = here("sys").attr("modules");
    if (!modules.contains("onnxruntime"))
        tvx::raise(here("ModelFrameworkNotLoadedError"),
                   std::string("Attempting to run inference on ONNX model, but the onnxruntime module is not loaded. "
                               "Please reinstall onnxrutime") +
                       (is_hardware(inference_hardware, "GPU") ? "-gpu" : ""));
    py::object runtime = modules["onnxruntime"];
    py::object device;
    try {
        device = runtime.attr("get_device")().attr("lower")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        tvx::raise_during(here("ModelFrameworkRuntimeError"),
                          "Onnxruntime (or onnxruntime-gpu) installation seems to be broken. Please reinstall (pip "
                          "install -I onnxruntime[-gpu]).",
                          e);
    }
    if (is_hardware(inference_hardware, "GPU") && device.equal(py::str("cpu")))
        here.log_for(self, tvx::INFO, "Onnxruntime compiled for CPU although the target hardware is a GPU.",
                     "__warn_if_runtime_compiled_for_wrong_hardware");
    else if (is_hardware(inference_hardware, "CPU") && device.equal(py::str("gpu")))
        here.log_for(self, tvx::INFO, "Onnxruntime compiled for GPU although the target hardware is a CPU.",
                     "__warn_if_runtime_compiled_for_wrong_hardware");
}

// ---------------------------------------------------------------------------------------------
// Inputs, outputs and data types

py::object type_to_numpy(py::object self, py::object orb_type) {
    py::object helper;
    try {
        helper = tvx::import_from("onnxruntime.transformers.io_binding_helper", "TypeHelper");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object np = here("np");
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

py::list metadata(py::object self, const char *field) {
    py::object record = here("TensorMetadata");
    py::list out;
    for (auto spec : self.attr(field))
        out.append(record(py::arg("name") = spec.attr("name"),
                          py::arg("datatype") = self.attr("_get_ort_type_to_numpy_type")(spec.attr("type")),
                          py::arg("shape") = spec.attr("shape")));
    return out;
}

py::object dimensions_from_graph(py::object self) {
    try {
        py::list dimensions;
        for (auto spec : self.attr("inputs_specifications")) dimensions.append(spec.attr("shape"));
        return std::move(dimensions);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) throw;
        here.log_for(self, tvx::WARNING, "unable to get dimensions from graph): " + tvx::str(e.value()),
                     "_get_dimensions_from_graph");
        return py::none();
    }
}

py::object input_dtypes(py::object self) {
    py::list out;
    py::object convert = self.attr("_get_ort_type_to_numpy_type");
    for (auto spec : self.attr("inputs_specifications")) out.append(convert(spec.attr("type")));
    return std::move(out);
}

// seq[i] for the adapter's own lists, without building an index object in the common case.
PyObject *item(PyObject *sequence, Py_ssize_t i) {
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
PyObject *node_arg_type = nullptr;  // the runtime's NodeArg class, held for the life of the process

class InputNames {
public:
    // spec.name; a new reference or null with an error.
    PyObject *name_of(PyObject *spec) {
        if (!node_arg_type || reinterpret_cast<PyObject *>(Py_TYPE(spec)) != node_arg_type)
            return PyObject_GetAttr(spec, TVX_NAME("name"));
        for (const Entry &e : entries_)
            if (e.ref && PyWeakref_GET_OBJECT(e.ref) == spec) {
                Py_INCREF(e.name);
                return e.name;
            }
        PyObject *name = PyObject_GetAttr(spec, TVX_NAME("name"));
        if (!name) return nullptr;
        PyObject *ref = PyWeakref_NewRef(spec, nullptr);
        if (!ref) {
            Py_DECREF(name);
            return nullptr;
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

InputNames &input_names() {
    static InputNames *names = new InputNames();  // never destroyed: it holds Python objects
    return *names;
}

// The session's feed for the positional input `x`: a list gives one array per model input, in order;
// anything else is the first input's value.
py::object feed_of(PyObject *self, PyObject *x) {
    py::object feed = tvx::checked(PyDict_New());
    py::object specs = tvx::checked(PyObject_GetAttr(self, TVX_NAME("inputs_specifications")));
    if (!PyList_Check(x)) {
        py::object spec = tvx::checked(item(specs.ptr(), 0));
        py::object name = tvx::checked(input_names().name_of(spec.ptr()));
        if (PyDict_SetItem(feed.ptr(), name.ptr(), x) < 0) throw py::error_already_set();
        return feed;
    }
    py::object count = tvx::checked(PyObject_GetAttr(self, TVX_NAME("inputs_count")));
    const Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object spec = tvx::checked(item(specs.ptr(), i));
        py::object name = tvx::checked(input_names().name_of(spec.ptr()));
        py::object value = tvx::checked(item(x, i));
        if (PyDict_SetItem(feed.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return feed;
}

// predict(self, x=None, **kwargs): the feed goes to the session as given (the inputs given by name
// are the feed themselves), so the call costs little more than the session's own run.
py::object predict(py::handle self, py::handle x, py::kwargs named) {
    PyObject *given = positional_input(x, named);
    py::object feed = given ? feed_of(self.ptr(), given) : std::move(named);
    py::object session = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("sess")));
    PyObject *run_args[2] = {Py_None, feed.ptr()};
    return tvx::checked(tvx::call_method(session.ptr(), TVX_NAME("run"), run_args, 2));
}

// ---------------------------------------------------------------------------------------------
// Layer profiling

// The runtime's trace (a JSON array of events) read whole from `path`; the file is closed in every case.
py::object read_trace(py::object path) {
    py::object file = tvx::builtin("open")(path, "r");
    py::object events;
    tvx::closing(file, [&] { events = here("json").attr("loads")(file.attr("read")()); });
    return events;
}

py::object layers_profile(py::object self) {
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
    here.log_for(self, tvx::INFO, "Running warmup benchmark before profiling", "get_layers_profile_dataframe");
    py::object bs = self.attr("fetch_model_batch_size")();
    if (bs.is_none()) bs = py::int_(1);
    self.attr("benchmark")(py::arg("batch_size") = bs, py::arg("repetitions") = 1, py::arg("warmup_calls") = 1);
    self.attr("sess").attr("end_profiling")();

    here.log_for(self, tvx::INFO, "Reloading the model for profiling...", "get_layers_profile_dataframe");
    self.attr("_load_model")();
    self.attr("_assert_loaded_successfully")();
    here.log_for(self, tvx::INFO, "Profiling using ONNXRuntime with batch size " + tvx::str(bs),
                 "get_layers_profile_dataframe");
    self.attr("benchmark")(py::arg("batch_size") = bs, py::arg("repetitions") = 1, py::arg("warmup_calls") = 1);
    py::object trace_file = self.attr("sess").attr("end_profiling")();
    if (!tvx::truthy(trace_file))
        tvx::raise(PyExc_RuntimeError,
                   "Benchmark was already done on this session. Please re-initialize a new session to profile again.");

    py::object events = pd.attr("DataFrame")(read_trace(trace_file));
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

// __init__: the adapter's fields are set before the base constructor runs (it calls _load_model,
// which reads them); the arguments are taken as given, the hints only shown in the signature.

void init(py::object self, py::object checkpoint_file, HardwareArg inference_hardware, DimsArg input_dims,
          IntArg static_batch_size, DtypeArg inference_dtype, IntArg logging_verbosity, tvx::HintedBool profiling,
          OptionsArg session_options) {
    self.attr("sess") = py::none();
    self.attr("sess_options") = session_options.obj;
    self.attr("inputs_specifications") = py::none();
    self.attr("inputs_count") = py::none();
    self.attr("profiling") = profiling.obj;
    init_base(here, self, tvx::Keywords("__init__")("checkpoint_file", checkpoint_file)(
                              "inference_hardware", inference_hardware.obj)("input_dims", input_dims.obj)(
                              "static_batch_size", static_batch_size.obj)("inference_dtype", inference_dtype.obj)(
                              "logging_verbosity", logging_verbosity.obj));
}

py::object bottlenecks(py::object self, py::object num_layers) {
    return self.attr("get_layers_profile_dataframe")().attr("nlargest")(num_layers, "ms");
}

void dispose_all_resources(py::object self) {
    py::object remove = self.attr("_delete_instance_resource");
    for (const char *field : {"sess", "sess_options", "inputs_specifications", "inputs_count"}) remove(field);
}

// class OnnxInferencer(BaseInferencer)
void define_inferencer(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, kClassName, py::make_tuple(here("BaseInferencer")));
    b.def("_load_model", &load_model);
    b.def("_assert_loaded_successfully", &assert_loaded);
    b.def("__init__", &init, py::arg("checkpoint_file"), py::arg("inference_hardware") = None,
          py::arg("input_dims") = None, py::arg("static_batch_size") = None, py::arg("inference_dtype") = None,
          py::arg("logging_verbosity") = None, py::arg("profiling") = false, py::arg("session_options") = None);
    b.def("_get_inputs_metadata", [](py::object self) { return metadata(self, "inputs_specifications"); });
    b.def("_get_outputs_metadata", [](py::object self) { return metadata(self, "outputs_specifications"); });
    b.def("_get_dimensions_from_graph", &dimensions_from_graph);
    b.def("fetch_model_input_dimensions", &input_dimensions_from_graph);
    b.def("fetch_model_input_dtype", &input_dtypes);
    b.def("fetch_model_batch_size", &batch_size_from_graph);
    b.def("predict", &predict, py::arg("x") = None);
    b.def("get_layers_profile_dataframe", &layers_profile);
    b.def("get_bottlenecks", &bottlenecks, py::arg("num_layers") = 10,
          py::doc("Gets the n most time-consuming layers in the graph from the proling data."));
    b.def("_dispose_all_resources", &dispose_all_resources);
    b.def(b.mangled("__warn_if_runtime_compiled_for_wrong_hardware").c_str(), &check_runtime_build,
          py::arg("inference_hardware"));
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("ONNX"); }));
    b.attr("framework_version", tvx::property([](py::object) { return here("onnx_rt").attr("__version__"); }));
    b.def("_get_ort_type_to_numpy_type", &type_to_numpy, py::arg("orb_type"));
    b.build();
}

// The runtime's class of input/output descriptions, whose names predict keeps (where it has one and
// its descriptions can be weakly referred to).
void keep_node_arg_type(const char *capi) {
    py::object NodeArg = py::getattr(tvx::import(capi), "NodeArg", py::none());
    if (!node_arg_type && PyType_Check(NodeArg.ptr()) &&
        PyType_SUPPORTS_WEAKREFS(reinterpret_cast<PyTypeObject *>(NodeArg.ptr())))
        node_arg_type = NodeArg.inc_ref().ptr();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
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
    keep_node_arg_type(capi);
    define_inferencer(m);
}

}  // namespace tarvex::frameworks::onnx_inferencer
