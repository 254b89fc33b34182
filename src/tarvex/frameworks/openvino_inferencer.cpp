// tarvex.frameworks.openvino_inferencer: OpenVINO networks (a description with its weights, a zip
// archive of them, or a checkpoint bundle) run on the CPU device of the OpenVINO Inference Engine.
#include "tarvex/frameworks/adapter_support.hpp"

#include <string>

namespace tarvex::frameworks::openvino_inferencer {
namespace {

tvx::Module here;

// Where an unpacking put the network: the folder it made in the temporary folder (named with
// `prefix`), found above the description; else the folder that holds the description.
py::object unpack_folder(py::object description, const char *prefix) {
    py::object path = here("os").attr("path");
    py::object holder = path.attr("dirname")(description);
    py::object temp = path.attr("abspath")(tvx::import("tempfile").attr("gettempdir")());
    py::object folder = path.attr("abspath")(holder);
    while (true) {
        py::object parent = path.attr("dirname")(folder);
        if (parent.equal(folder)) return holder;  // reached the root: not below the temporary folder
        if (parent.equal(temp)) break;
        folder = parent;
    }
    if (!path.attr("basename")(folder).attr("startswith")(prefix).cast<bool>()) return holder;
    return folder;
}

// `weights` beside the description: its final ".xml" suffix becomes ".bin".
py::object weights_path(py::object xml_path) {
    py::object text = here("os").attr("fspath")(xml_path);
    if (!py::isinstance<py::str>(text) || !text.attr("endswith")(".xml").cast<bool>()) return xml_path;
    py::object stem = text[py::slice(0, py::len(text) - 4, 1)];
    return stem + py::str(".bin");
}

py::object deserialize(py::object pointer) {
    py::object types = here("OpenVinoCheckpointTypes");
    py::dict unpackers;
    unpackers[types.attr("ZIP")] = here("unzip_openvino_checkpoint_file");
    unpackers[types.attr("PICKLE")] = here("unpickle_openvino_checkpoint_files");
    py::object xml = types.attr("XML");
    py::object kind = pointer[py::str("type")];
    const bool needed = kind.not_equal(xml);
    if (needed) {
        py::object unpack = unpackers[kind];  // KeyError for a kind without an unpacking
        pointer[py::str("checkpoint_path")] = unpack(pointer[py::str("checkpoint_path")]);
        pointer[py::str("type")] = types.attr("XML");
    }
    return py::make_tuple(pointer, py::bool_(needed));
}

void load_model(py::object self) {
    try {
        py::object pointer = here("OpenVinoCheckpointPointer")
                                 .attr("get_openvino_checkpoint_pointer_from_path")(self.attr("_checkpoint_file"));
        const std::string kind = tvx::str(pointer[py::str("type")]);
        py::tuple outcome = self.attr("deserialize_file_if_needed")(pointer);
        pointer = outcome[0];
        if (!tvx::truthy(outcome[1])) {
            self.attr("model") = self.attr("load_engine")(pointer[py::str("checkpoint_path")]);
            return;
        }
        // The unpacked network (a clear-text description) never outlives the load, loaded or not.
        py::object folder = unpack_folder(pointer[py::str("checkpoint_path")], kind == "zip" ? "checkpoints_" : "unpickle_");
        try {
            self.attr("model") = self.attr("load_engine")(pointer[py::str("checkpoint_path")]);
        } catch (...) {
            tvx::quietly([&] { here("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true); });
            throw;
        }
        here("shutil").attr("rmtree")(folder);
    } catch (py::error_already_set &e) {
        raise_load_error(e, here, {PyExc_RuntimeError}, "Framework runtime error: ", {PyExc_ValueError},
                         "Invalid argument for OpenVino model: ");
    }
}

// The network of the description at `xml_path` and its weights. The engine opens files only by
// names it takes as UTF-8: under a name that is not, it reads both from their contents.
py::object read_network(py::object core, py::object xml_path) {
    py::object weights = weights_path(xml_path);
    if (!not_utf8_path(xml_path) && !not_utf8_path(weights))
        return core.attr("read_network")(py::arg("model") = xml_path, py::arg("weights") = weights);
    py::object description = file_contents(xml_path);
    return core.attr("read_network")(py::arg("model") = description, py::arg("weights") = file_contents(weights),
                                     py::arg("init_from_buffer") = true);
}

py::object load_engine(py::object self, py::object xml_path) {
    py::object core = here("IECore")();
    py::object network = read_network(core, xml_path);
    py::object executable = core.attr("load_network")(network, "CPU");
    py::object info = executable.attr("input_info");
    self.attr("input_names") = tvx::builtin("list")(info.attr("keys")());
    py::list shapes;
    for (auto item : info.attr("values")()) shapes.append(tvx::builtin("tuple")(item.attr("input_data").attr("shape")));
    self.attr("expected_input_shapes") = shapes;
    return executable;
}

[[noreturn]] void shape_mismatch(Py_ssize_t index, PyObject *expected, PyObject *received) {
    tvx::raise(PyExc_AssertionError, "OpenVino's model expects input shape at index " + std::to_string(index) + ": " +
                                         tvx::str(expected) + ", received: " + tvx::str(received) + ".");
}

// predict(self, x=None, **kwargs): inputs given by name go to the engine as given, and its output
// mapping comes back as it is; `x` (one array, or a sequence of arrays in the network's input
// order) is checked against the network's input shapes, and the outputs come back as a list.
// No input at all is an error: the engine would hand back what its request held from before. The
// engine's request is not safe to share between threads, so each run holds the adapter's run lock.
py::object predict(py::handle self, py::handle x, py::kwargs named) {
    PyObject *given = positional_input(x, named);
    if (!given && PyDict_GET_SIZE(named.ptr()) == 0)
        tvx::raise(PyExc_ValueError, "No input was given to the OpenVino model.");
    py::object model = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("model")));
    if (!given) {
        RunLock lock(self.ptr());
        return tvx::checked(tvx::call_method(model.ptr(), TVX_NAME("infer"), &named.ptr(), 1));
    }
    py::object arrays = py::reinterpret_borrow<py::object>(given);
    if (is_ndarray(given)) arrays = py::make_tuple(arrays);
    py::object names = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("input_names")));
    py::object shapes = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("expected_input_shapes")));
    const Py_ssize_t n_given = PyObject_Length(arrays.ptr()), n_expected = PyObject_Length(names.ptr());
    if (n_given < 0 || n_expected < 0) throw py::error_already_set();
    if (n_given < n_expected)  // the request would keep an earlier call's tensors for the others
        tvx::raise(PyExc_ValueError, "The OpenVino model expects " + std::to_string(n_expected) + " input(s), received " +
                                         std::to_string(n_given) + ".");
    py::dict inputs;
    Py_ssize_t index = 0;
    for (py::handle array : arrays) {
        py::object expected = tvx::checked(PySequence_GetItem(shapes.ptr(), index));
        py::object shape = tvx::checked(PyObject_GetAttr(array.ptr(), TVX_NAME("shape")));
        const int same = PyObject_RichCompareBool(shape.ptr(), expected.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) shape_mismatch(index, expected.ptr(), shape.ptr());
        py::object name = tvx::checked(PySequence_GetItem(names.ptr(), index));
        if (PyDict_SetItem(inputs.ptr(), name.ptr(), array.ptr()) < 0) throw py::error_already_set();
        ++index;
    }
    RunLock lock(self.ptr());
    py::object outputs = tvx::checked(tvx::call_method(model.ptr(), TVX_NAME("infer"), &inputs.ptr(), 1));
    py::object values = tvx::checked(tvx::call_method(outputs.ptr(), TVX_NAME("values")));
    return tvx::checked(PySequence_List(values.ptr()));
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
          py::object static_batch_size, py::object logging_verbosity) {
    self.attr("input_names") = py::none();
    self.attr("model") = py::none();
    self.attr("expected_input_shapes") = py::none();
    self.attr("_run_lock") = RunLock::make();
    init_base(here, self, tvx::Keywords("__init__")("checkpoint_file", checkpoint_file)(
                              "inference_hardware", inference_hardware)("input_dims", input_dims)(
                              "static_batch_size", static_batch_size)("logging_verbosity", logging_verbosity));
    here.log_for(self, tvx::DEBUG,
                 "Loaded the model " + tvx::str(checkpoint_file) + " successfully. Input shape: " +
                     tvx::str(self.attr("expected_input_shapes")),
                 "__init__");
}

void assert_loaded(py::object self) {
    py::object check = self.attr("_assert_checkpoint_component");
    check(self.attr("model"), "Failed to load the OpenVino model.");
    check(self.attr("input_names"), "The model inputs names could not be inferred from the OpenVino checkpoint.");
    check(self.attr("expected_input_shapes"), "Failed to infer the Openvino input shapes from the checkpoint.");
}

py::object dimensions_from_graph(py::object self) {
    if (tvx::truthy(self.attr("model"))) return self.attr("expected_input_shapes");
    return py::none();
}

py::list input_dtypes(py::object self) {
    py::object format_map = here("format_map");
    py::list types;
    for (auto info : self.attr("model").attr("input_info").attr("values")()) types.append(format_map[info.attr("precision")]);
    return types;
}

// The base's benchmark, with the batch size and the input dimensions filled in from the network;
// `dtype` is not passed on.
py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions, py::object duration_sec,
                     py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
                     py::kwargs kwargs) {
    if (batch_size.is_none() && tvx::truthy(self.attr("expected_input_shapes")))
        batch_size = self.attr("fetch_model_batch_size")();
    if (input_dimensions.is_none()) input_dimensions = self.attr("input_dims");
    return tvx::Keywords("benchmark")("batch_size", batch_size)("input_dimensions", input_dimensions)(
               "repetitions", repetitions)("duration_sec", duration_sec)("warmup_calls", warmup_calls)(
               "include_io", include_io)
        .merge(kwargs)
        .call(here("BaseInferencer").attr("benchmark"), py::make_tuple(self));
}

// class OpenVinoInferencer(BaseInferencer)
void define_inferencer(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, "OpenVinoInferencer", py::make_tuple(here("BaseInferencer")));
    b.def("__init__", &init, py::arg("checkpoint_file"),
          py::arg("inference_hardware") = here("InferenceHardware").attr("CPU"), py::arg("input_dims") = None,
          py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
    b.def("_load_model", &load_model);
    b.def("_assert_loaded_successfully", &assert_loaded);
    b.def_static("deserialize_file_if_needed", &deserialize, py::arg("checkpoint_file"));
    b.def("_get_dimensions_from_graph", &dimensions_from_graph);
    b.def("fetch_model_input_dimensions", &input_dimensions_from_graph);
    b.def("fetch_model_batch_size", &batch_size_from_graph);
    b.def("fetch_model_input_dtype", &input_dtypes);
    b.def("load_engine", &load_engine, py::arg("xml_path"));
    b.def("benchmark", &benchmark, py::arg("batch_size") = None, py::arg("input_dimensions") = None,
          py::arg("duration_sec") = None, py::arg("repetitions") = None,
          py::arg("warmup_calls") = here("BENCHMARK_WARMUP_CALLS"), py::arg("include_io") = true,
          py::arg("dtype") = None);
    b.def("predict", &predict, py::arg("x") = None);
    b.def("_dispose_all_resources", [](py::object self) { self.attr("_delete_instance_resource")("model"); });
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("OPENVINO"); }));
    b.attr("framework_version", tvx::property([](py::object) { return py::str(here("get_openvino_version")()); }));
    b.build();
}

// The interpreter's own shared library, loaded by name for the engine's plugins; where there is none
// of that name, the engine does without it.
void load_python_library(py::module_ &m) {
    tvx::quietly([&] {
        py::object version = here("sys").attr("version_info");
        m.attr("_python_lib_name") = py::str("libpython" + tvx::str(version.attr("major")) + "." +
                                             tvx::str(version.attr("minor")) + "m.so");
        here("ctypes").attr("CDLL")(here("_python_lib_name"));
    });
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"os", "os"},
                          {"shutil", "shutil"},
                          {"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"Optional", "typing", "Optional"},
                          {"np", "numpy"},
                          {"ctypes", "ctypes"},
                          {"sys", "sys"},
                          {"format_map", "openvino.inference_engine.constants", "format_map"}});
    load_python_library(m);
    const char *api = "openvino.inference_engine.ie_api", *errors = "tarvex.common.exceptions";
    const char *base = "tarvex.frameworks.base_inferencer";
    const char *checkpoint = "tarvex.frameworks.engines.engine_utils.openvino_checkpoint";
    tvx::bind_imports(m, {{"IECore", api, "IECore"},
                          {"ExecutableNetwork", api, "ExecutableNetwork"},
                          {"get_openvino_version", api, "get_version"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"ModelBenchmarks", "tarvex.common.data_classes.inferencer_benchmark_result",
                           "ModelBenchmarks"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"BaseInferencer", base, "BaseInferencer"},
                          {"BENCHMARK_WARMUP_CALLS", base, "BENCHMARK_WARMUP_CALLS"},
                          {"OpenVinoCheckpointPointer", checkpoint, "OpenVinoCheckpointPointer"},
                          {"OpenVinoCheckpointTypes", checkpoint, "OpenVinoCheckpointTypes"},
                          {"unzip_openvino_checkpoint_file", checkpoint, "unzip_openvino_checkpoint_file"},
                          {"unpickle_openvino_checkpoint_files", checkpoint, "unpickle_openvino_checkpoint_files"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    define_inferencer(m);
}

}  // namespace tarvex::frameworks::openvino_inferencer
