// tarvex.frameworks.openvino_inferencer: OpenVINO networks (a description with its weights, a zip
// archive of them, or a checkpoint bundle) run on the CPU device of the OpenVINO Inference Engine.
#include "tarvex/frameworks/adapter_support.hpp"

#include <string>
#include <vector>

namespace tarvex::frameworks::openvino_inferencer {
namespace {

constexpr const char *kOpenVinoModule = "tarvex.frameworks.openvino_inferencer";

// The module, its names read when they are needed.
tvx::ModuleRef ov_name;

// Where an unpacking put the network: the folder it made in the temporary folder (named with
// `prefix`), found above the description; else the folder that holds the description.
py::object ov_unpack_folder(py::object description, const char *prefix) {
    py::object path = ov_name("os").attr("path");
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
py::object ov_weights_path(py::object xml_path) {
    py::object text = ov_name("os").attr("fspath")(xml_path);
    if (!py::isinstance<py::str>(text) || !text.attr("endswith")(".xml").cast<bool>()) return xml_path;
    py::object stem = text[py::slice(0, py::len(text) - 4, 1)];
    return stem + py::str(".bin");
}

py::object ov_deserialize(py::object pointer) {
    py::object types = ov_name("OpenVinoCheckpointTypes");
    py::dict unpackers;
    unpackers[types.attr("ZIP")] = ov_name("unzip_openvino_checkpoint_file");
    unpackers[types.attr("PICKLE")] = ov_name("unpickle_openvino_checkpoint_files");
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

void ov_load_model(py::object self) {
    try {
        py::object pointer = ov_name("OpenVinoCheckpointPointer")
                                 .attr("get_openvino_checkpoint_pointer_from_path")(self.attr("_checkpoint_file"));
        const std::string kind = tvx::str(pointer[py::str("type")]);
        py::tuple outcome = self.attr("deserialize_file_if_needed")(pointer);
        pointer = outcome[0];
        if (!tvx::truthy(outcome[1])) {
            self.attr("model") = self.attr("load_engine")(pointer[py::str("checkpoint_path")]);
            return;
        }
        // The unpacked network (a clear-text description) never outlives the load, loaded or not.
        py::object folder = ov_unpack_folder(pointer[py::str("checkpoint_path")], kind == "zip" ? "checkpoints_" : "unpickle_");
        try {
            self.attr("model") = self.attr("load_engine")(pointer[py::str("checkpoint_path")]);
        } catch (py::error_already_set &) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            try {
                ov_name("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
            } catch (py::error_already_set &) {
            }
            PyErr_Restore(type, value, traceback);
            throw;
        }
        ov_name("shutil").attr("rmtree")(folder);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RuntimeError))
            tvx::raise_from(ov_name("ModelFrameworkRuntimeError"), "Framework runtime error: " + tvx::str(e.value()), e);
        if (e.matches(PyExc_ValueError))
            tvx::raise_from(ov_name("ModelValueError"), "Invalid argument for OpenVino model: " + tvx::str(e.value()), e);
        if (e.matches(PyExc_Exception)) tvx::raise_instance_from(ov_name("FailedToLoadCheckpointError")(), e);
        throw;
    }
}

py::object ov_load_engine(py::object self, py::object xml_path) {
    py::object core = ov_name("IECore")();
    py::object network = core.attr("read_network")(py::arg("model") = xml_path, py::arg("weights") = ov_weights_path(xml_path));
    py::object executable = core.attr("load_network")(network, "CPU");
    py::object info = executable.attr("input_info");
    self.attr("input_names") = tvx::builtin("list")(info.attr("keys")());
    py::list shapes;
    for (auto item : info.attr("values")()) shapes.append(tvx::builtin("tuple")(item.attr("input_data").attr("shape")));
    self.attr("expected_input_shapes") = shapes;
    return executable;
}

py::object ov_input_dimensions(py::object self) {
    py::object dimensions = self.attr("_get_dimensions_from_graph")();
    if (dimensions.is_none()) return py::none();
    py::list result;
    if (py::hasattr(dimensions[py::int_(0)], "__iter__")) {
        for (auto shape : dimensions) result.append(tvx::builtin("tuple")(shape[py::slice(1, {}, {})]));
    } else {
        result.append(tvx::builtin("tuple")(dimensions[py::slice(1, {}, {})]));
    }
    return result;
}

[[noreturn]] void ov_shape_mismatch(Py_ssize_t index, PyObject *expected, PyObject *received) {
    tvx::raise(PyExc_AssertionError, "OpenVino's model expects input shape at index " + std::to_string(index) + ": " +
                                         tvx::str(expected) + ", received: " + tvx::str(received) + ".");
}

// predict(self, x=None, **kwargs), called with its arguments as a plain array.
PyObject *ov_predict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PredictArguments call(args, nargs, kwnames);
        PyObject *self = call.self, *x = call.x;
        const auto &named = call.named;
        py::dict inputs;
        if (!x) {
            // Named inputs go to the engine as given; its output mapping comes back as it is.
            for (const auto &item : named)
                if (PyDict_SetItem(inputs.ptr(), item.first, item.second) < 0) throw py::error_already_set();
            py::object model = tvx::checked(PyObject_GetAttr(self, TVX_NAME("model")));
            return tvx::checked(tvx::call_method(model.ptr(), TVX_NAME("infer"), &inputs.ptr(), 1));
        }
        py::object ndarray = tvx::checked(PyObject_GetAttr(ov_name("np").ptr(), TVX_NAME("ndarray")));
        py::object arrays;
        const int single = PyObject_IsInstance(x, ndarray.ptr());
        if (single < 0) throw py::error_already_set();
        if (single) {
            py::list one;
            one.append(py::handle(x));
            arrays = one;
        } else {
            arrays = py::reinterpret_borrow<py::object>(x);
        }
        py::object names = tvx::checked(PyObject_GetAttr(self, TVX_NAME("input_names")));
        py::object shapes = tvx::checked(PyObject_GetAttr(self, TVX_NAME("expected_input_shapes")));
        py::iterator it = py::iter(arrays);
        Py_ssize_t index = 0;
        while (true) {
            PyObject *array = PyIter_Next(it.ptr());
            if (!array) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            py::object held = py::reinterpret_steal<py::object>(array);
            py::object expected = tvx::checked(PySequence_GetItem(shapes.ptr(), index));
            py::object shape = tvx::checked(PyObject_GetAttr(array, TVX_NAME("shape")));
            const int same = PyObject_RichCompareBool(shape.ptr(), expected.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) ov_shape_mismatch(index, expected.ptr(), shape.ptr());
            py::object name = tvx::checked(PySequence_GetItem(names.ptr(), index));
            if (PyDict_SetItem(inputs.ptr(), name.ptr(), array) < 0) throw py::error_already_set();
            ++index;
        }
        py::object model = tvx::checked(PyObject_GetAttr(self, TVX_NAME("model")));
        py::object outputs = tvx::checked(tvx::call_method(model.ptr(), TVX_NAME("infer"), &inputs.ptr(), 1));
        py::object values = tvx::checked(tvx::call_method(outputs.ptr(), TVX_NAME("values")));
        return tvx::checked(PySequence_List(values.ptr()));
    });
}

void define_openvino_inferencer(py::module_ &m) {
    py::object None = py::none();
    py::object BaseInferencer = m.attr("BaseInferencer");
    tvx::ClassBuilder b(m, "OpenVinoInferencer", py::make_tuple(BaseInferencer));
    b.def("__init__", [](py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
                         py::object static_batch_size, py::object logging_verbosity) {
        self.attr("input_names") = py::none();
        self.attr("model") = py::none();
        self.attr("expected_input_shapes") = py::none();
        call_base_init(ov_name.ptr(), self, checkpoint_file, inference_hardware, input_dims, static_batch_size,
                       logging_verbosity);
        tvx::log(self.attr("_logger"), tvx::DEBUG,
                 "Loaded the model " + tvx::str(checkpoint_file) + " successfully. Input shape: " +
                     tvx::str(self.attr("expected_input_shapes")),
                 kOpenVinoModule, "__init__");
    }, py::arg("checkpoint_file"), py::arg("inference_hardware") = m.attr("InferenceHardware").attr("CPU"),
       py::arg("input_dims") = None, py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
    b.def("_load_model", &ov_load_model);
    b.def("_assert_loaded_successfully", [](py::object self) {
        py::object check = self.attr("_assert_checkpoint_component");
        check(self.attr("model"), "Failed to load the OpenVino model.");
        check(self.attr("input_names"), "The model inputs names could not be inferred from the OpenVino checkpoint.");
        check(self.attr("expected_input_shapes"), "Failed to infer the Openvino input shapes from the checkpoint.");
    });
    b.def_static("deserialize_file_if_needed", &ov_deserialize, py::arg("checkpoint_file"));
    b.def("_get_dimensions_from_graph", [](py::object self) -> py::object {
        if (tvx::truthy(self.attr("model"))) return self.attr("expected_input_shapes");
        return py::none();
    });
    b.def("fetch_model_input_dimensions", &ov_input_dimensions);
    b.def("fetch_model_batch_size", [](py::object self) -> py::object {
        py::object batch = self.attr("_is_batch_size_static")(self.attr("_get_dimensions_from_graph")());
        return tvx::truthy(batch) ? batch : py::none();
    });
    b.def("fetch_model_input_dtype", [](py::object self) {
        py::object format_map = ov_name("format_map");
        py::list types;
        for (auto info : self.attr("model").attr("input_info").attr("values")()) types.append(format_map[info.attr("precision")]);
        return types;
    });
    b.def("load_engine", &ov_load_engine, py::arg("xml_path"));
    b.def("benchmark", [](py::object self, py::object batch_size, py::object input_dimensions, py::object duration_sec,
                          py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
                          py::kwargs kwargs) {
        if (batch_size.is_none() && tvx::truthy(self.attr("expected_input_shapes")))
            batch_size = self.attr("fetch_model_batch_size")();
        if (input_dimensions.is_none()) input_dimensions = self.attr("input_dims");
        py::dict arguments;
        arguments["batch_size"] = batch_size;
        arguments["input_dimensions"] = input_dimensions;
        arguments["repetitions"] = repetitions;
        arguments["duration_sec"] = duration_sec;
        arguments["warmup_calls"] = warmup_calls;
        arguments["include_io"] = include_io;
        for (auto item : kwargs) arguments[item.first] = item.second;  // none of them can repeat a parameter
        return ov_name("BaseInferencer").attr("benchmark")(self, **arguments);
    }, py::arg("batch_size") = None, py::arg("input_dimensions") = None, py::arg("duration_sec") = None,
       py::arg("repetitions") = None, py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"),
       py::arg("include_io") = true, py::arg("dtype") = None);
    b.attr("predict", tvx::fast_method("predict", &ov_predict, "predict(self, x=None, **kwargs)"));
    b.def("_dispose_all_resources", [](py::object self) { self.attr("_delete_instance_resource")("model"); });
    b.attr("framework_type", tvx::property([](py::object) { return ov_name("FrameworkType").attr("OPENVINO"); }));
    b.attr("framework_version", tvx::property([](py::object) { return py::str(ov_name("get_openvino_version")()); }));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"os", "os"},
                          {"shutil", "shutil"},
                          {"List", "typing", "List"},
                          {"Tuple", "typing", "Tuple"},
                          {"Optional", "typing", "Optional"},
                          {"np", "numpy"},
                          {"ctypes", "ctypes"},
                          {"sys", "sys"},
                          {"format_map", "openvino.inference_engine.constants", "format_map"}});
    // The interpreter's own shared library, loaded by name for the engine's plugins; where there is
    // none of that name, the engine does without it.
    try {
        py::object version = m.attr("sys").attr("version_info");
        m.attr("_python_lib_name") = py::str("libpython" + tvx::str(version.attr("major")) + "." +
                                             tvx::str(version.attr("minor")) + "m.so");
        m.attr("ctypes").attr("CDLL")(m.attr("_python_lib_name"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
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
    ov_name.hold(m);
    define_openvino_inferencer(m);
}

}  // namespace tarvex::frameworks::openvino_inferencer
