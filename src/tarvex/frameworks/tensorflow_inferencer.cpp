// tarvex.frameworks.tensorflow_inferencer: TensorFlow 2 SavedModel folders (and their .zip and
// .tar.gz archives), and the switch to on-demand GPU memory that the Keras adapter shares.
#include "tarvex/frameworks/tensorflow_adapters.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks::tensorflow_inferencer {
namespace {

constexpr const char *kTf2Module = "tarvex.frameworks.tensorflow_inferencer";

constexpr const char *kTf2SignatureHelp =
    "Failed to get the input signature of the saved model - please specify a \"serving_default\" key during "
    "export. https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export";

// numpy.ndarray, kept for the life of the process.
PyObject *tf2_ndarray_type() {
    static PyObject *const type = py::object(tvx::import("numpy").attr("ndarray")).release().ptr();
    return type;
}

// allow_tf_memory_growth(logger)
void tf2_allow_memory_growth(py::module_ module, py::object logger) {
    try {
        py::object config = module.attr("tf").attr("config");
        py::object gpus = config.attr("list_physical_devices")("GPU");
        py::object set_memory_growth = config.attr("experimental").attr("set_memory_growth");
        for (auto gpu : gpus) set_memory_growth(gpu, true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string text =
            "Unable to set device to allow memory grow (this could effect memory analysis): " + tvx::str(e.value());
        if (py::isinstance(logger, tvx::import("logging").attr("Logger")))
            tvx::log(logger, tvx::WARNING, text, kTf2Module, "allow_tf_memory_growth");
        else
            logger.attr("warning")(text);
    }
}

void tf2_load(py::module_ module, py::object self) {
    module.attr("allow_tf_memory_growth")(self.attr("_logger"));
    py::object path = module.attr("os").attr("path");
    if (tvx::truthy(path.attr("isfile")(self.attr("_checkpoint_file"))))
        self.attr("_checkpoint_file") = module.attr("FilesDataInterface").attr("extract_and_ensure_folder_structure")(
            py::arg("source_path") = self.attr("_checkpoint_file"));
    if (!tvx::truthy(path.attr("isdir")(self.attr("_checkpoint_file"))))
        tvx::raise(module.attr("BadSavedModelZipError"), "Failed to load the saved model. The path doesn't exist.");
    try {
        py::object load = module.attr("tf").attr("saved_model").attr("load");
        self.attr("model") = load(self.attr("_checkpoint_file"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError))
            tvx::raise_from(module.attr("BadSavedModelZipError"), "Failed to load saved model from provided zip file.", e);
        raise_tf_load_error(e, module, "Tensorflow raised an error while loading th model: ",
                            "Tensorflow received an invalid value/argument while loading th model: ");
    }
}

const std::string &tf2_signature_method() {
    static const std::string name = tvx::mangle("TF2Inferencer", "__get_default_input_signature");
    return name;
}

py::object tf2_signature_inputs(py::object self) {
    return self.attr(tf2_signature_method().c_str())().attr("inputs");
}

bool tf2_should_ignore(py::object input_tensor) {
    py::object dims = input_tensor.attr("shape").attr("dims");
    return dims.is_none() || py::len(dims) == 0;
}

// The full shapes (batch axis included) of the kept inputs, in the signature's order.
py::list tf2_full_shapes(py::object self) {
    py::list shapes;
    for (auto tensor : tf2_signature_inputs(self)) {
        if (tvx::truthy(self.attr("_should_ignore_input_tensor")(tensor))) continue;
        shapes.append(py::tuple(tensor.attr("shape")));
    }
    return shapes;
}

// The value of a call result: one array for a single tensor; for several outputs, one array per
// output in the order TensorFlow flattens them (the order of the serving signature's outputs).
py::list tf2_outputs(PyObject *module, py::object result) {
    py::list outputs;
    PyObject *numpy = PyObject_GetAttr(result.ptr(), TVX_NAME("numpy"));
    if (numpy) {
        py::object to_numpy = py::reinterpret_steal<py::object>(numpy);
        outputs.append(tvx::checked(tvx::call0(to_numpy.ptr())));
        return outputs;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object flatten = py::handle(module).attr("tf").attr("nest").attr("flatten");
    for (auto tensor : flatten(result))
        outputs.append(tvx::checked(tvx::call_method(tensor.ptr(), TVX_NAME("numpy"))));
    return outputs;
}

// predict(self, x=None, **kwargs); the module arrives as the first argument.
PyObject *tf2_predict(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PredictArguments call(args, nargs, kwnames);
        PyObject *x = call.x;
        const auto &named = call.named;
        py::object model = tvx::checked(PyObject_GetAttr(args[0], TVX_NAME("model")));
        py::object result;
        if (!x) {
            TfNamedInputs inputs(named);
            result = tvx::checked(tvx::vectorcall(model.ptr(), inputs.values.data(), 0,
                                                  named.empty() ? nullptr : inputs.names.ptr()));
        } else {
            const int is_array = PyObject_IsInstance(x, tf2_ndarray_type());
            if (is_array < 0) throw py::error_already_set();
            if (is_array) {
                result = tvx::checked(tvx::call1(model.ptr(), x));
            } else {
                py::object positional = tvx::checked(PySequence_Tuple(x));
                result = tvx::checked(PyObject_Call(model.ptr(), positional.ptr(), nullptr));
            }
        }
        return tf2_outputs(module, result);
    });
}

void define_tf2_inferencer(py::module_ &m) {
    py::module_ module = m;
    tvx::ClassBuilder b(m, "TF2Inferencer", py::make_tuple(m.attr("BaseInferencer")));
    def_adapter_init(b, module, {"model"});
    b.def("_assert_loaded_successfully", [](py::object self) {
        self.attr("_assert_checkpoint_component")(self.attr("model"), "The tensorflow model did not load successfully.");
    });
    b.def("_load_model", [module](py::object self) { tf2_load(module, self); });
    b.def("_get_dimensions_from_graph_with_bs", [](py::object self) { return tf2_full_shapes(self); });
    b.def("fetch_model_input_dimensions", [](py::object self) -> py::object {
        py::list shapes = self.attr("_get_dimensions_from_graph_with_bs")();
        // With every input ignored there is nothing to describe: the caller gives the dimensions.
        if (py::len(shapes) == 0) return py::none();
        py::list dims;
        for (auto shape : shapes) dims.append(shape[py::slice(1, PY_SSIZE_T_MAX, 1)]);
        return dims;
    });
    b.def("fetch_model_input_dtype", [](py::object self) {
        py::list types;
        for (auto tensor : tf2_signature_inputs(self)) {
            if (tvx::truthy(self.attr("_should_ignore_input_tensor")(tensor))) {
                tvx::log(self.attr("_logger"), tvx::WARNING,
                         "Input " + tvx::str(tensor.attr("name")) + " with shape " + tvx::str(tensor.attr("shape")) +
                             " is invalid. Ignoring.",
                         kTf2Module, "fetch_model_input_dtype");
                continue;
            }
            types.append(tensor.attr("dtype").attr("as_numpy_dtype"));
        }
        return types;
    });
    b.def_static("_should_ignore_input_tensor", [](py::object input_tensor) { return tf2_should_ignore(input_tensor); },
                 py::arg("input_tensor"));
    b.def("fetch_model_batch_size", [](py::object self) -> py::object {
        py::list shapes = self.attr("_get_dimensions_from_graph_with_bs")();
        if (py::len(shapes) == 0) return py::none();  // no kept input, no batch axis to read
        py::object static_batch_size = self.attr("_is_batch_size_static")(shapes);
        return tvx::truthy(static_batch_size) ? static_batch_size : py::none();
    });
    b.def(tf2_signature_method().c_str(), [module](py::object self) -> py::object {
        py::object signatures = self.attr("model").attr("signatures");  // read afresh: never cached
        if (!signatures.contains("serving_default"))
            tvx::raise(module.attr("ModelFrameworkRuntimeError"), kTf2SignatureHelp);
        return signatures.attr("get")("serving_default");
    });
    b.attr("predict", module_fast_method("predict", &tf2_predict, m, "predict(self, x=None, **kwargs)"));
    b.def("_dispose_all_resources", [](py::object self) { self.attr("_delete_instance_resource")("model"); });
    b.attr("framework_type", tvx::property([module](py::object) {
        return module.attr("FrameworkType").attr("TENSORFLOW2");
    }));
    b.attr("framework_version", tvx::property([module](py::object) {
        return module.attr("tf").attr("version").attr("VERSION");
    }));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"os", "os"},
                          {"Tuple", "typing", "Tuple"},
                          {"List", "typing", "List"},
                          {"np", "numpy"},
                          {"tf", "tensorflow"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"FilesDataInterface", "tarvex.common.data_interface.files_data_interface",
                           "FilesDataInterface"},
                          {"BadSavedModelZipError", errors, "BadSavedModelZipError"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});

    py::module_ module = m;
    m.attr("allow_tf_memory_growth") = py::cpp_function(
        [module](py::object logger) { tf2_allow_memory_growth(module, logger); }, py::name("allow_tf_memory_growth"),
        py::scope(m), py::arg("logger"));
    define_tf2_inferencer(m);
}

}  // namespace tarvex::frameworks::tensorflow_inferencer
