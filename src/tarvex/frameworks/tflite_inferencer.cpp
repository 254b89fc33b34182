// tarvex.frameworks.tflite_inferencer: TensorFlow Lite model files on the Lite interpreter (the
// stand-alone runtime, or TensorFlow's own Lite module when that runtime is not installed).
#include "tarvex/frameworks/adapter_support.hpp"

#include <initializer_list>
#include <string>

namespace tarvex::frameworks::tflite_inferencer {
namespace {

tvx::Module here;

// The adapter's own fields, None until a model loads, released with the adapter.
constexpr std::initializer_list<const char *> kFields = {"tflite_interpreter", "_input_details", "_output_details",
                                                         "_input_ids", "_output_ids"};

// `import <package>.<name> as alias`: the submodule as the package's attribute.
py::object import_submodule(const char *package, const char *name) {
    const std::string dotted = std::string(package) + "." + name;
    py::module_ submodule = tvx::import(dotted.c_str());
    py::module_ parent = tvx::import(package);
    return py::hasattr(parent, name) ? parent.attr(name) : py::object(submodule);
}

void load_model(py::object self) {
    self.attr("_run_lock") = RunLock::make();
    // The interpreter opens a file only by a name it takes as UTF-8; under a name that is not, it is
    // given the model's contents.
    py::object interpreter_class = here("tf_lite").attr("Interpreter");
    if (py::object path = not_utf8_path(self.attr("_checkpoint_file")))
        self.attr("tflite_interpreter") = interpreter_class(py::arg("model_content") = file_contents(path));
    else
        self.attr("tflite_interpreter") = interpreter_class(self.attr("_checkpoint_file"));
    py::object interpreter = self.attr("tflite_interpreter");
    interpreter.attr("allocate_tensors")();
    if (self.attr("_inference_hardware").equal(here("InferenceHardware").attr("CPU")))
        interpreter.attr("_interpreter").attr("SetNumThreads")(here("NUM_OF_CPUS"));
    self.attr("_input_details") = interpreter.attr("get_input_details")();
    self.attr("_output_details") = interpreter.attr("get_output_details")();
    py::list input_ids, output_ids;
    for (auto details : self.attr("_input_details")) input_ids.append(details["index"]);
    self.attr("_input_ids") = input_ids;
    for (auto details : self.attr("_output_details")) output_ids.append(details["index"]);
    self.attr("_output_ids") = output_ids;
}

void assert_loaded(py::object self) {
    const char *text = "The tflite model did not load successfully.";
    py::object check = self.attr("_assert_checkpoint_component");
    for (const char *name : kFields) check(self.attr(name), text);
    check(py::bool_(py::len(self.attr("_input_ids")) == 1),
          "The tflite model has multiple inputs, which is not currently supported");
}

// The inputs given by name: each model input is set from the keyword of its name.
void set_named_inputs(PyObject *self, PyObject *set_tensor, PyObject *named) {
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
            PyObject *value = PyDict_GetItemWithError(named, name.ptr());  // borrowed
            if (!value && PyErr_Occurred()) throw py::error_already_set();
            if (!value || value == Py_None)
                tvx::raise(PyExc_RuntimeError, "You have used explicit inputs by passing keyword arguments. The keyword "
                                               "argument (input) '" + tvx::str(name) + "' is missing.");
            PyObject *call_args[2] = {input_id.ptr(), value};
            tvx::checked(tvx::vectorcall(set_tensor, call_args, 2));
        } catch (py::error_already_set &e) {
            if (!tvx::is_exception(e)) throw;
            py::object all_details = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_input_details")));
            tvx::raise_from(PyExc_ValueError,
                            "Failed to set the TFLite input with id=" + tvx::str(input_id) +
                                ". Supported inputs are: " + tvx::str(all_details),
                            e);
        }
    }
}

// The positional inputs: one array, or a sequence of arrays in the model's input order.
void set_inputs(PyObject *self, PyObject *set_tensor, PyObject *x) {
    py::object inputs = py::reinterpret_borrow<py::object>(x);
    if (is_ndarray(x)) inputs = py::make_tuple(inputs);
    py::object input_ids = tvx::checked(PyObject_GetAttr(self, TVX_NAME("_input_ids")));
    const Py_ssize_t n = PyObject_Length(inputs.ptr()), n_expected = PyObject_Length(input_ids.ptr());
    if (n < 0 || n_expected < 0) throw py::error_already_set();
    // Fewer inputs (none at all, say) would leave the interpreter holding an earlier call's tensors.
    if (n < n_expected)
        tvx::raise(PyExc_ValueError, "The TFLite model expects " + std::to_string(n_expected) + " input(s), received " +
                                         std::to_string(n) + ".");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object index = py::int_(i);
        py::object input_id = tvx::checked(PyObject_GetItem(input_ids.ptr(), index.ptr()));
        py::object value = tvx::checked(PyObject_GetItem(inputs.ptr(), index.ptr()));
        PyObject *call_args[2] = {input_id.ptr(), value.ptr()};
        tvx::checked(tvx::vectorcall(set_tensor, call_args, 2));
    }
}

// predict(self, x=None, **kwargs): the inputs are set, the interpreter runs, and every output
// comes back, in the model's output order. The interpreter is not safe
// to share between threads, so the whole sequence holds the adapter's run lock.
py::list predict(py::handle self, py::handle x, py::kwargs named) {
    PyObject *given = positional_input(x, named);
    py::object interpreter = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("tflite_interpreter")));
    py::object set_tensor = tvx::checked(PyObject_GetAttr(interpreter.ptr(), TVX_NAME("set_tensor")));
    RunLock lock(self.ptr());
    if (given)
        set_inputs(self.ptr(), set_tensor.ptr(), given);
    else
        set_named_inputs(self.ptr(), set_tensor.ptr(), named.ptr());
    tvx::checked(tvx::call_method(interpreter.ptr(), TVX_NAME("invoke")));
    py::object get_tensor = tvx::checked(PyObject_GetAttr(interpreter.ptr(), TVX_NAME("get_tensor")));
    py::object output_ids = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("_output_ids")));
    py::list outputs;
    for (auto output_id : output_ids) outputs.append(tvx::checked(tvx::call1(get_tensor.ptr(), output_id.ptr())));
    return outputs;
}

void dispose_all_resources(py::object self) {
    for (const char *name : kFields) self.attr("_delete_instance_resource")(name);
}

py::int_ batch_size(py::object self) {
    py::object shape = self.attr("_input_details")[py::int_(0)]["shape"];
    return py::int_(shape[py::int_(0)]);
}

py::list input_dimensions(py::object self) {
    py::list dims;
    for (auto details : self.attr("_input_details")) {
        py::list sizes;
        py::object shape = details["shape"];
        const size_t rank = py::len(shape);
        for (size_t i = 1; i < rank; ++i) sizes.append(py::int_(shape[py::int_(i)]));
        dims.append(py::tuple(sizes));
    }
    return dims;
}

py::list input_dtypes(py::object self) {
    py::list types;
    for (auto details : self.attr("_input_details")) types.append(details["dtype"]);
    return types;
}

// class TFLiteInferencer(BaseInferencer)
void define_inferencer(py::module_ &m) {
    tvx::ClassBuilder b(m, "TFLiteInferencer", py::make_tuple(here("BaseInferencer")));
    def_adapter_init(b, here, kFields);
    b.def("_assert_loaded_successfully", &assert_loaded);
    b.def("_load_model", &load_model);
    b.def("predict", &predict, py::arg("x") = py::none());
    b.def("_dispose_all_resources", &dispose_all_resources);
    b.def("fetch_model_batch_size", &batch_size);
    b.def("fetch_model_input_dimensions", &input_dimensions);
    b.def("fetch_model_input_dtype", &input_dtypes);
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("TFLITE"); }));
    b.attr("framework_version", tvx::property([](py::object) { return py::str("unknown"); }));
    b.build();
}

// The standalone runtime where it is installed, else TensorFlow's own.
py::object lite_runtime() {
    try {
        return import_submodule("tflite_runtime", "interpreter");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return import_submodule("tensorflow", "lite");
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"np", "numpy"}});
    py::object tf_lite = lite_runtime();  // bound after the others
    tvx::bind_imports(m, {{"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"NUM_OF_CPUS", "tarvex", "NUM_OF_CPUS"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"}});
    m.attr("tf_lite") = tf_lite;
    define_inferencer(m);
}

}  // namespace tarvex::frameworks::tflite_inferencer
