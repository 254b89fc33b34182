// tarvex.frameworks.tflite_inferencer: TensorFlow Lite model files on the Lite interpreter (the
// stand-alone runtime, or TensorFlow's own Lite module when that runtime is not installed).
#include "tarvex/frameworks/tensorflow_adapters.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks::tflite_inferencer {
namespace {

// `import <package>.<name> as alias`: the submodule as the package's attribute.
py::object tfl_import_submodule(const char *package, const char *name) {
    const std::string dotted = std::string(package) + "." + name;
    py::module_ submodule = tvx::import(dotted.c_str());
    py::module_ parent = tvx::import(package);
    return py::hasattr(parent, name) ? parent.attr(name) : py::object(submodule);
}

void tfl_load(py::module_ module, py::object self) {
    self.attr("tflite_interpreter") = module.attr("tf_lite").attr("Interpreter")(self.attr("_checkpoint_file"));
    py::object interpreter = self.attr("tflite_interpreter");
    interpreter.attr("allocate_tensors")();
    if (self.attr("_inference_hardware").equal(module.attr("InferenceHardware").attr("CPU")))
        interpreter.attr("_interpreter").attr("SetNumThreads")(module.attr("NUM_OF_CPUS"));
    self.attr("_input_details") = interpreter.attr("get_input_details")();
    self.attr("_output_details") = interpreter.attr("get_output_details")();
    py::list input_ids, output_ids;
    for (auto details : self.attr("_input_details")) input_ids.append(details["index"]);
    self.attr("_input_ids") = input_ids;
    for (auto details : self.attr("_output_details")) output_ids.append(details["index"]);
    self.attr("_output_ids") = output_ids;
}

void tfl_assert_loaded(py::object self) {
    const char *text = "The tflite model did not load successfully.";
    py::object check = self.attr("_assert_checkpoint_component");
    for (const char *name : {"tflite_interpreter", "_input_details", "_output_details", "_input_ids", "_output_ids"})
        check(self.attr(name), text);
    check(py::bool_(py::len(self.attr("_input_ids")) == 1),
          "The tflite model has multiple inputs, which is not currently supported");
}

// The named inputs: each model input is set from the keyword of its name.
void tfl_set_named_inputs(PyObject *self, PyObject *set_tensor, const std::vector<std::pair<PyObject *, PyObject *>> &named) {
    py::object input_ids = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_input_ids")));
    const Py_ssize_t n_inputs = PyObject_Length(input_ids.ptr());
    if (n_inputs < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n_inputs; ++i) {
        py::object input_id = py::none();
        try {
            py::object all_details = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_input_details")));
            py::object details = all_details[py::int_(i)];
            py::object name = details["name"];
            input_id = details["index"];
            PyObject *value = nullptr;
            for (const auto &item : named) {
                const int same = PyObject_RichCompareBool(item.first, name.ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (same) value = item.second;
            }
            if (!value || value == Py_None)
                tvx::raise(PyExc_RuntimeError, "You have used explicit inputs by passing keyword arguments. The keyword "
                                               "argument (input) '" + tvx::str(name) + "' is missing.");
            PyObject *call_args[2] = {input_id.ptr(), value};
            tvx::checked(tvx::vectorcall(set_tensor, call_args, 2));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object all_details = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_input_details")));
            tvx::raise_from(PyExc_ValueError,
                            "Failed to set the TFLite input with id=" + tvx::str(input_id) +
                                ". Supported inputs are: " + tvx::str(all_details),
                            e);
        }
    }
}

// predict(self, x=None, **kwargs)
PyObject *tfl_predict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PredictArguments call(args, nargs, kwnames);
        PyObject *self = call.self, *x = call.x;
        const auto &named = call.named;
        py::object interpreter = tvx::checked(PyObject_GetAttr(self, TVX_NAME("tflite_interpreter")));
        py::object set_tensor = tvx::checked(PyObject_GetAttr(interpreter.ptr(), TVX_NAME("set_tensor")));
        if (x) {
            py::object inputs = py::reinterpret_borrow<py::object>(x);
            static PyObject *const ndarray = py::object(tvx::import("numpy").attr("ndarray")).release().ptr();
            const int is_array = PyObject_IsInstance(x, ndarray);
            if (is_array < 0) throw py::error_already_set();
            if (is_array) {
                py::list wrapped;
                wrapped.append(inputs);
                inputs = wrapped;
            }
            py::object input_ids = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_input_ids")));
            const Py_ssize_t n = PyObject_Length(inputs.ptr());
            if (n < 0) throw py::error_already_set();
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object index = py::int_(i);
                py::object input_id = tvx::checked(PyObject_GetItem(input_ids.ptr(), index.ptr()));
                py::object value = tvx::checked(PyObject_GetItem(inputs.ptr(), index.ptr()));
                PyObject *call_args[2] = {input_id.ptr(), value.ptr()};
                tvx::checked(tvx::vectorcall(set_tensor.ptr(), call_args, 2));
            }
        } else {
            tfl_set_named_inputs(self, set_tensor.ptr(), named);
        }
        tvx::checked(tvx::call_method(interpreter.ptr(), TVX_NAME("invoke")));
        py::object get_tensor = tvx::checked(PyObject_GetAttr(interpreter.ptr(), TVX_NAME("get_tensor")));
        py::object output_ids = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_output_ids")));
        py::list outputs;
        for (auto output_id : output_ids) outputs.append(tvx::checked(tvx::call1(get_tensor.ptr(), output_id.ptr())));
        return outputs;
    });
}

void define_tflite_inferencer(py::module_ &m) {
    py::module_ module = m;
    tvx::ClassBuilder b(m, "TFLiteInferencer", py::make_tuple(m.attr("BaseInferencer")));
    def_adapter_init(b, module,
                     {"tflite_interpreter", "_input_details", "_output_details", "_input_ids", "_output_ids"});
    b.def("_assert_loaded_successfully", &tfl_assert_loaded);
    b.def("_load_model", [module](py::object self) { tfl_load(module, self); });
    b.attr("predict", tvx::fast_method("predict", &tfl_predict, "predict(self, x=None, **kwargs)"));
    b.def("_dispose_all_resources", [](py::object self) {
        for (const char *name : {"tflite_interpreter", "_input_details", "_output_details", "_input_ids", "_output_ids"})
            self.attr("_delete_instance_resource")(name);
    });
    b.def("fetch_model_batch_size", [](py::object self) {
        py::object shape = self.attr("_input_details")[py::int_(0)]["shape"];
        return py::int_(shape[py::int_(0)]);
    });
    b.def("fetch_model_input_dimensions", [](py::object self) {
        py::list dims;
        for (auto details : self.attr("_input_details")) {
            py::list sizes;
            py::object shape = details["shape"];
            const size_t rank = py::len(shape);
            for (size_t i = 1; i < rank; ++i) sizes.append(py::int_(shape[py::int_(i)]));
            dims.append(py::tuple(sizes));
        }
        return dims;
    });
    b.def("fetch_model_input_dtype", [](py::object self) {
        py::list types;
        for (auto details : self.attr("_input_details")) types.append(details["dtype"]);
        return types;
    });
    b.attr("framework_type", tvx::property([module](py::object) { return module.attr("FrameworkType").attr("TFLITE"); }));
    b.attr("framework_version", tvx::property([](py::object) { return py::str("unknown"); }));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"np", "numpy"}});
    // The standalone runtime where it is installed, else TensorFlow's own; bound after the others.
    py::object tf_lite;
    try {
        tf_lite = tfl_import_submodule("tflite_runtime", "interpreter");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tf_lite = tfl_import_submodule("tensorflow", "lite");
    }
    tvx::bind_imports(m, {{"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"NUM_OF_CPUS", "tarvex", "NUM_OF_CPUS"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"}});
    m.attr("tf_lite") = tf_lite;
    define_tflite_inferencer(m);
}

}  // namespace tarvex::frameworks::tflite_inferencer
