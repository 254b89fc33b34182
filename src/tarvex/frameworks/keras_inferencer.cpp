// tarvex.frameworks.keras_inferencer: model files written by Keras, loaded through TensorFlow's Keras.
#include "tarvex/frameworks/tensorflow_adapters.hpp"

#include <string>
#include <utility>

namespace tarvex::frameworks::keras_inferencer {
namespace {

tvx::Module here;

// The keys under which a layer's configuration stores a Python function as marshalled bytecode.
constexpr const char *kCodeKeys[] = {"function_type", "output_shape_type", "mask_type"};

// The name of the first layer, anywhere in a stored model configuration (nested models and
// wrappers included), whose configuration carries Python code; empty when none does.
std::string code_layer(py::handle node, const std::string &layer) {
    if (py::isinstance<py::dict>(node)) {
        py::dict entries = py::reinterpret_borrow<py::dict>(node);
        std::string name = layer;
        if (entries.contains("name") && py::isinstance<py::str>(entries["name"])) name = tvx::str(entries["name"]);
        for (const char *key : kCodeKeys) {
            if (entries.contains(key) && py::str(entries[key]).equal(py::str("lambda")))
                return name.empty() ? std::string("(unnamed)") : name;
        }
        for (auto item : entries) {
            std::string found = code_layer(item.second, name);
            if (!found.empty()) return found;
        }
    } else if (py::isinstance<py::list>(node) || py::isinstance<py::tuple>(node)) {
        for (auto item : node) {
            std::string found = code_layer(item, layer);
            if (!found.empty()) return found;
        }
    }
    return {};
}

// A Keras HDF5 file runs the bytecode of its code layers (Lambda) while it loads. Unless the
// module's ALLOW_CODE_LAYERS setting says the caller trusts the file, its stored configuration is
// read first (without loading anything) and a file with such a layer is refused.
void refuse_code_layers(py::object self) {
    if (tvx::truthy(here("ALLOW_CODE_LAYERS"))) return;
    py::object path = self.attr("_checkpoint_file");
    py::object h5py = tvx::import("h5py");
    if (!tvx::import("os").attr("path").attr("isfile")(path).cast<bool>() || !tvx::truthy(h5py.attr("is_hdf5")(path))) return;
    py::object config = py::none();
    tvx::with(h5py.attr("File")(path, "r"), [&](py::object file) {
        config = file.attr("attrs").attr("get")("model_config");
    });
    if (config.is_none()) return;
    if (py::isinstance<py::bytes>(config)) config = config.attr("decode")("utf-8");
    const std::string layer = code_layer(tvx::import("json").attr("loads")(py::str(config)), "");
    if (layer.empty()) return;
    tvx::raise_instance(here("FailedToLoadCheckpointError")(
        "The Keras model file " + tvx::str(path) + " holds Python code in layer '" + layer +
        "', which would run while it loads; set tarvex.frameworks.keras_inferencer.ALLOW_CODE_LAYERS = True "
        "to load a file you trust."));
}

// allow_tf_memory_growth is imported from the TensorFlow 2 module on each load, inside the error
// handling, so that a failing import is a failed load too. Keras opens files only by names it takes
// as UTF-8, save HDF5 files, which it also reads from an open h5py file: under a name that is not
// UTF-8, an HDF5 file is opened with h5py (which takes any name), and anything else (a saved-model
// folder, a zipped Keras file) is refused with an error that says why.
void load_model(py::object self) {
    refuse_code_layers(self);
    py::object path = not_utf8_path(self.attr("_checkpoint_file"));
    py::object h5py;
    if (path) {
        h5py = tvx::import("h5py");
        if (!tvx::import("os").attr("path").attr("isfile")(path).cast<bool>() || !tvx::truthy(h5py.attr("is_hdf5")(path)))
            refuse_not_utf8_path(here, "TensorFlow's Keras", path,
                                 "Under such a name only HDF5 (.h5) files load; give the model a UTF-8 name.");
    }
    try {
        py::object allow_tf_memory_growth =
            tvx::import_from("tarvex.frameworks.tensorflow_inferencer", "allow_tf_memory_growth");
        allow_tf_memory_growth(self.attr("_logger"));
        py::object load = here("tf").attr("keras").attr("models").attr("load_model");
        if (path)
            tvx::with(h5py.attr("File")(path, "r"), [&](py::object file) { self.attr("model") = load(file); });
        else
            self.attr("model") = load(self.attr("_checkpoint_file"));
    } catch (py::error_already_set &e) {
        raise_tf_load_error(e, here, "Keras ran into error while loading the model: ",
                            "Keras raised an value error while loading the model: ");
    }
}

// The shape of the model's input, batch axis first, or None when it cannot be read.
py::object dimensions_from_graph(py::object self) {
    py::object model = self.attr("model");
    if (!tvx::truthy(model)) return py::none();
    try {
        return model.attr("input").attr("shape");
    } catch (py::error_already_set &e) {
        // A model with several inputs has a list as its input, and a model that was never called on
        // an input has none: no single shape to read, as for a shape that Keras cannot give.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
        here.log_for(self, tvx::WARNING, "Unable to get dimensions from graph: " + tvx::str(e.value()),
                     "_get_dimensions_from_graph");
        return py::none();
    }
}

// predict(self, x=None, **kwargs): the inputs given by name, gathered into one dictionary, become
// `x` of a second call; `x` goes to the model's own predict, whose outputs come back as a list.
py::object predict(py::handle self, py::handle x, py::kwargs named) {
    PyObject *given = positional_input(x, named);
    if (!given) return tvx::checked(tvx::call_method(self.ptr(), TVX_NAME("predict"), &named.ptr(), 1));
    py::object model = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("model")));
    py::object result = tvx::checked(tvx::call_method(model.ptr(), TVX_NAME("predict"), &given, 1));
    return tvx::checked(PySequence_List(result.ptr()));
}

py::object input_dimensions(py::object self) {
    py::object shape = self.attr("_get_dimensions_from_graph")();
    if (shape.is_none()) return py::none();
    py::list dims;
    dims.append(py::tuple(shape[py::slice(1, PY_SSIZE_T_MAX, 1)]));
    return std::move(dims);
}

py::object input_dtypes(py::object self) {
    py::object model = self.attr("model");
    if (!tvx::truthy(model)) return py::none();
    py::list types;
    for (auto tensor : model.attr("inputs")) types.append(tensor.attr("dtype").attr("as_numpy_dtype"));
    return std::move(types);
}

// tf.keras.__version__, or, for a Keras module that does not carry it, the version of the Keras
// package behind it.
py::object keras_version(py::object) {
    py::object keras = here("tf").attr("keras");
    try {
        return keras.attr("__version__");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    const std::string name = tvx::str(keras.attr("__name__"));
    return tvx::import(name.substr(0, name.find('.')).c_str()).attr("__version__");
}

// class KerasInferencer(BaseInferencer)
void define_inferencer(py::module_ &m) {
    tvx::ClassBuilder b(m, "KerasInferencer", py::make_tuple(here("BaseInferencer")));
    b.def("_load_model", &load_model);
    b.def("_assert_loaded_successfully", [](py::object self) {
        self.attr("_assert_checkpoint_component")(self.attr("model"), "The keras model did not initialize successfully.");
    });
    def_adapter_init(b, here, {"model"});
    b.def("_get_dimensions_from_graph", &dimensions_from_graph);
    b.def("fetch_model_input_dimensions", &input_dimensions);
    b.def("fetch_model_input_dtype", &input_dtypes);
    b.def("fetch_model_batch_size", &batch_size_from_graph);
    b.def("predict", &predict, py::arg("x") = py::none());
    b.def("_dispose_all_resources", [](py::object self) { self.attr("_delete_instance_resource")("model"); });
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("KERAS"); }));
    b.attr("framework_version", tvx::property(&keras_version));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"np", "numpy"},
                          {"tf", "tensorflow"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    m.attr("ALLOW_CODE_LAYERS") = py::bool_(false);  // set to True to load files whose layers carry code
    define_inferencer(m);
}

}  // namespace tarvex::frameworks::keras_inferencer
