// tarvex.frameworks.keras_inferencer: model files written by Keras, loaded through TensorFlow's Keras.
#include "tarvex/frameworks/tensorflow_adapters.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks::keras_inferencer {
namespace {

constexpr const char *kKerasModule = "tarvex.frameworks.keras_inferencer";

void keras_load(py::module_ module, py::object self) {
    try {
        py::object allow_tf_memory_growth =
            tvx::import_from("tarvex.frameworks.tensorflow_inferencer", "allow_tf_memory_growth");
        allow_tf_memory_growth(self.attr("_logger"));
        self.attr("model") = module.attr("tf").attr("keras").attr("models").attr("load_model")(self.attr("_checkpoint_file"));
    } catch (py::error_already_set &e) {
        raise_tf_load_error(e, module, "Keras ran into error while loading the model: ",
                            "Keras raised an value error while loading the model: ");
    }
}

// The shape of the model's input, batch axis first, or None when it cannot be read.
py::object keras_dimensions(py::object self) {
    py::object model = self.attr("model");
    if (!tvx::truthy(model)) return py::none();
    try {
        return model.attr("input").attr("shape");
    } catch (py::error_already_set &e) {
        // A model with several inputs has a list as its input, and a model that was never called on
        // an input has none: no single shape to read, as for a shape that Keras cannot give.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
        tvx::log(self.attr("_logger"), tvx::WARNING, "Unable to get dimensions from graph: " + tvx::str(e.value()),
                 kKerasModule, "_get_dimensions_from_graph");
        return py::none();
    }
}

// predict(self, x=None, **kwargs)
PyObject *keras_predict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PredictArguments call(args, nargs, kwnames);
        PyObject *x = call.x;
        const auto &named = call.named;
        if (!x) {
            // the named inputs, gathered into one dictionary, become `x` of a second call
            py::dict inputs;
            for (const auto &item : named) PyDict_SetItem(inputs.ptr(), item.first, item.second);
            PyObject *arg = inputs.ptr();
            return tvx::checked(tvx::call_method(args[0], TVX_NAME("predict"), &arg, 1));
        }
        py::object model = tvx::checked(PyObject_GetAttr(args[0], TVX_NAME("model")));
        py::object result = tvx::checked(tvx::call_method(model.ptr(), TVX_NAME("predict"), &x, 1));
        return tvx::checked(PySequence_List(result.ptr()));
    });
}

// tf.keras.__version__, or, for a Keras module that does not carry it, the version of the Keras
// package behind it.
py::object keras_version(py::module_ module) {
    py::object keras = module.attr("tf").attr("keras");
    PyObject *version = PyObject_GetAttrString(keras.ptr(), "__version__");
    if (version) return py::reinterpret_steal<py::object>(version);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    const std::string name = tvx::str(keras.attr("__name__"));
    return tvx::import(name.substr(0, name.find('.')).c_str()).attr("__version__");
}

void define_keras_inferencer(py::module_ &m) {
    py::module_ module = m;
    tvx::ClassBuilder b(m, "KerasInferencer", py::make_tuple(m.attr("BaseInferencer")));
    b.def("_load_model", [module](py::object self) { keras_load(module, self); });
    b.def("_assert_loaded_successfully", [](py::object self) {
        self.attr("_assert_checkpoint_component")(self.attr("model"), "The keras model did not initialize successfully.");
    });
    def_adapter_init(b, module, {"model"});
    b.def("_get_dimensions_from_graph", &keras_dimensions);
    b.def("fetch_model_input_dimensions", [](py::object self) -> py::object {
        py::object shape = self.attr("_get_dimensions_from_graph")();
        if (shape.is_none()) return py::none();
        py::list dims;
        dims.append(py::tuple(shape[py::slice(1, PY_SSIZE_T_MAX, 1)]));
        return dims;
    });
    b.def("fetch_model_input_dtype", [](py::object self) -> py::object {
        py::object model = self.attr("model");
        if (!tvx::truthy(model)) return py::none();
        py::list types;
        for (auto tensor : model.attr("inputs")) types.append(tensor.attr("dtype").attr("as_numpy_dtype"));
        return types;
    });
    b.def("fetch_model_batch_size", [](py::object self) -> py::object {
        py::object dimensions = self.attr("_get_dimensions_from_graph")();
        py::object static_batch_size = self.attr("_is_batch_size_static")(dimensions);
        return tvx::truthy(static_batch_size) ? static_batch_size : py::none();
    });
    b.attr("predict", tvx::fast_method("predict", &keras_predict, "predict(self, x=None, **kwargs)"));
    b.def("_dispose_all_resources", [](py::object self) { self.attr("_delete_instance_resource")("model"); });
    b.attr("framework_type", tvx::property([module](py::object) { return module.attr("FrameworkType").attr("KERAS"); }));
    b.attr("framework_version", tvx::property([module](py::object) { return keras_version(module); }));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"np", "numpy"},
                          {"tf", "tensorflow"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    define_keras_inferencer(m);
}

}  // namespace tarvex::frameworks::keras_inferencer
