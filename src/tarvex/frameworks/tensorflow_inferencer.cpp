// tarvex.frameworks.tensorflow_inferencer: TensorFlow 2 SavedModel folders (and their .zip and
// .tar.gz archives), and the switch to on-demand GPU memory that the Keras adapter shares.
#include "tarvex/frameworks/tensorflow_adapters.hpp"

#include <string>
#include <utility>

namespace tarvex::frameworks::tensorflow_inferencer {
namespace {

tvx::Module here;

constexpr const char *kSignatureHelp =
    "Failed to get the input signature of the saved model - please specify a \"serving_default\" key during "
    "export. https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export";

// allow_tf_memory_growth(logger): on-demand memory on every GPU that TensorFlow lists; a device
// that refuses is reported to `logger`.
void allow_memory_growth(py::object logger) {
    try {
        py::object config = here("tf").attr("config");
        py::object gpus = config.attr("list_physical_devices")("GPU");
        py::object set_memory_growth = config.attr("experimental").attr("set_memory_growth");
        for (auto gpu : gpus) set_memory_growth(gpu, true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string text =
            "Unable to set device to allow memory grow (this could effect memory analysis): " + tvx::str(e.value());
        if (py::isinstance(logger, tvx::import("logging").attr("Logger")))
            here.log(logger, tvx::WARNING, text, "allow_tf_memory_growth");
        else
            logger.attr("warning")(text);
    }
}

void load_model(py::object self) {
    here("allow_tf_memory_growth")(self.attr("_logger"));
    py::object path = here("os").attr("path");
    py::object extracted = py::none();  // the folder an archive was extracted to, ours to remove
    if (tvx::truthy(path.attr("isfile")(self.attr("_checkpoint_file")))) {
        extracted = here("FilesDataInterface").attr("extract_and_ensure_folder_structure")(
            py::arg("source_path") = self.attr("_checkpoint_file"));
        self.attr("_checkpoint_file") = extracted;
    }
    try {
        if (!tvx::truthy(path.attr("isdir")(self.attr("_checkpoint_file"))))
            tvx::raise(here("BadSavedModelZipError"), "Failed to load the saved model. The path doesn't exist.");
        // TensorFlow opens a folder only by a name it takes as UTF-8; an archive is extracted to a
        // folder of the library's own naming, so it loads whatever its name.
        if (py::object name = not_utf8_path(self.attr("_checkpoint_file")))
            refuse_not_utf8_path(here, "TensorFlow", name,
                                 "Give the saved model a UTF-8 name, or pack its folder into a .zip or .tar.gz archive, "
                                 "which loads under any name.");
        try {
            py::object load = here("tf").attr("saved_model").attr("load");
            self.attr("model") = load(self.attr("_checkpoint_file"));
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_OSError))
                tvx::raise_from(here("BadSavedModelZipError"), "Failed to load saved model from provided zip file.", e);
            raise_tf_load_error(e, here, "Tensorflow raised an error while loading th model: ",
                                "Tensorflow received an invalid value/argument while loading th model: ");
        }
    } catch (py::error_already_set &) {
        // A folder that did not load is of no use to anyone, and nobody else knows of it.
        if (!extracted.is_none())
            tvx::quietly([&] { tvx::import("shutil").attr("rmtree")(extracted, py::arg("ignore_errors") = true); });
        throw;
    }
}

const std::string &signature_method() {
    static const std::string name = tvx::mangle("TF2Inferencer", "__get_default_input_signature");
    return name;
}

py::object signature_inputs(py::object self) {
    return self.attr(signature_method().c_str())().attr("inputs");
}

bool should_ignore(py::object input_tensor) {
    py::object dims = input_tensor.attr("shape").attr("dims");
    return dims.is_none() || py::len(dims) == 0;
}

// The full shapes (batch axis included) of the kept inputs, in the signature's order.
py::list full_shapes(py::object self) {
    py::list shapes;
    for (auto tensor : signature_inputs(self)) {
        if (tvx::truthy(self.attr("_should_ignore_input_tensor")(tensor))) continue;
        shapes.append(py::tuple(tensor.attr("shape")));
    }
    return shapes;
}

// The value of a call result: one array for a single tensor; for several outputs, one array per
// output in the order TensorFlow flattens them (the order of the serving signature's outputs).
py::list outputs_of(py::object result) {
    py::list outputs;
    py::object to_numpy;
    try {
        to_numpy = tvx::checked(PyObject_GetAttr(result.ptr(), TVX_NAME("numpy")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    if (to_numpy) {
        outputs.append(tvx::checked(tvx::call0(to_numpy.ptr())));
        return outputs;
    }
    py::object flatten = here("tf").attr("nest").attr("flatten");
    for (auto tensor : flatten(result))
        outputs.append(tvx::checked(tvx::call_method(tensor.ptr(), TVX_NAME("numpy"))));
    return outputs;
}

// predict(self, x=None, **kwargs): the model is called with the inputs given by name as keywords,
// with one array, or with the arrays of a sequence as positional arguments.
py::list predict(py::handle self, py::handle x, py::kwargs named) {
    PyObject *given = positional_input(x, named);
    py::object model = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("model")));
    if (!given) return outputs_of(tvx::checked(PyObject_Call(model.ptr(), py::tuple().ptr(), named.ptr())));
    if (is_ndarray(given)) return outputs_of(tvx::checked(tvx::call1(model.ptr(), given)));
    py::object positional = tvx::checked(PySequence_Tuple(given));
    return outputs_of(tvx::checked(PyObject_Call(model.ptr(), positional.ptr(), nullptr)));
}

py::object input_dimensions(py::object self) {
    py::list shapes = self.attr("_get_dimensions_from_graph_with_bs")();
    // With every input ignored there is nothing to describe: the caller gives the dimensions.
    if (py::len(shapes) == 0) return py::none();
    py::list dims;
    for (auto shape : shapes) dims.append(shape[py::slice(1, PY_SSIZE_T_MAX, 1)]);
    return std::move(dims);
}

py::list input_dtypes(py::object self) {
    py::list types;
    for (auto tensor : signature_inputs(self)) {
        if (tvx::truthy(self.attr("_should_ignore_input_tensor")(tensor))) {
            here.log_for(self, tvx::WARNING,
                         "Input " + tvx::str(tensor.attr("name")) + " with shape " + tvx::str(tensor.attr("shape")) +
                             " is invalid. Ignoring.",
                         "fetch_model_input_dtype");
            continue;
        }
        types.append(tensor.attr("dtype").attr("as_numpy_dtype"));
    }
    return types;
}

py::object batch_size(py::object self) {
    py::list shapes = self.attr("_get_dimensions_from_graph_with_bs")();
    if (py::len(shapes) == 0) return py::none();  // no kept input, no batch axis to read
    return static_batch_size(self, shapes);
}

// The saved model's "serving_default" signature, read afresh each time (never cached).
py::object default_input_signature(py::object self) {
    py::object signatures = self.attr("model").attr("signatures");
    if (!signatures.contains("serving_default")) tvx::raise(here("ModelFrameworkRuntimeError"), kSignatureHelp);
    return signatures.attr("get")("serving_default");
}

// class TF2Inferencer(BaseInferencer)
void define_inferencer(py::module_ &m) {
    tvx::ClassBuilder b(m, "TF2Inferencer", py::make_tuple(here("BaseInferencer")));
    def_adapter_init(b, here, {"model"});
    b.def("_assert_loaded_successfully", [](py::object self) {
        self.attr("_assert_checkpoint_component")(self.attr("model"), "The tensorflow model did not load successfully.");
    });
    b.def("_load_model", &load_model);
    b.def("_get_dimensions_from_graph_with_bs", &full_shapes);
    b.def("fetch_model_input_dimensions", &input_dimensions);
    b.def("fetch_model_input_dtype", &input_dtypes);
    b.def_static("_should_ignore_input_tensor", &should_ignore, py::arg("input_tensor"));
    b.def("fetch_model_batch_size", &batch_size);
    b.def(signature_method().c_str(), &default_input_signature);
    b.def("predict", &predict, py::arg("x") = py::none());
    b.def("_dispose_all_resources", [](py::object self) { self.attr("_delete_instance_resource")("model"); });
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("TENSORFLOW2"); }));
    b.attr("framework_version", tvx::property([](py::object) { return here("tf").attr("version").attr("VERSION"); }));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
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

    here.def("allow_tf_memory_growth", &allow_memory_growth, py::arg("logger"));
    define_inferencer(m);
}

}  // namespace tarvex::frameworks::tensorflow_inferencer
