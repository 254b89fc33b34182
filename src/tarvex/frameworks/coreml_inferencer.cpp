// tarvex.frameworks.coreml_inferencer: Core ML models, loaded and run through Core ML tools.
#include "tarvex/frameworks/adapter_support.hpp"

#include <initializer_list>
#include <string>

namespace tarvex::frameworks::coreml_inferencer {
namespace {

// Builds a Python class that adapts a Core ML model to the common inferencer interface. The module
// setup binds the imported names, then assembles the class from the free functions here, which
// receive the Python object as self. Loading opens the checkpoint and records its input names;
// prediction and the dtype query work on what loading stored, so they need it to have run first.
// Per-model state lives in attributes of the Python object, and C++ keeps only the module handle
// through which imported names are looked up.
tvx::Module here;

// The adapter's own fields, None until a model loads, released with the adapter.
constexpr std::initializer_list<const char *> kFields = {"_model", "_input_names", "_single_input_name"};

// ct.models.MLModel(path, useCPUOnly=cpu_only). Core ML tools releases that replaced the CPU-only
// switch by a choice of compute units get the same request as compute_units (CPU_ONLY or ALL).
py::object open_model(py::object path, bool cpu_only) {
    py::object ct = here("ct");
    py::object model_class = ct.attr("models").attr("MLModel");
    // Stays false when the signature cannot be read, so the call then falls back to useCPUOnly.
    bool compute_units = false;
    try {
        py::object parameters = tvx::import("inspect").attr("signature")(model_class).attr("parameters");
        // The older switch wins: a signature that lists both names still gets useCPUOnly.
        compute_units = !parameters.contains("useCPUOnly") && parameters.contains("compute_units") &&
                        py::hasattr(ct, "ComputeUnit");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;  // no signature to read
    }
    if (compute_units) {
        py::object units = ct.attr("ComputeUnit").attr(cpu_only ? "CPU_ONLY" : "ALL");
        return model_class(path, py::arg("compute_units") = units);
    }
    return model_class(path, py::arg("useCPUOnly") = cpu_only);
}

void load_model(py::object self) {
    const bool cpu_only = self.attr("_inference_hardware").equal(here("InferenceHardware").attr("CPU"));
    // Stored before the inputs are read, so an error further down can leave a model without input
    // names; assert_loaded therefore checks both fields.
    self.attr("_model") = open_model(self.attr("_checkpoint_file"), cpu_only);
    py::list model_input_names;
    py::object model = self.attr("_model");
    py::object input_description = model.attr("input_description");
    for (auto name : input_description) model_input_names.append(name);
    self.attr("_input_names") = model_input_names;
    // With no inputs or several, the field is left alone, and predict takes None there as a demand
    // for a dictionary.
    if (py::len(model_input_names) == 1) self.attr("_single_input_name") = model_input_names[0];
}

void assert_loaded(py::object self) {
    const char *text = "The coreml model did not load successfully.";
    self.attr("_assert_checkpoint_component")(self.attr("_model"), text);
    self.attr("_assert_checkpoint_component")(self.attr("_input_names"), text);
}

// predict(self, x): a dictionary of every input by name, or, for a model with one input, its value.
py::object predict(py::object self, py::object x) {
    // A dictionary goes to the model as it is, even for a single input; its keys are not checked
    // here.
    if (!PyDict_Check(x.ptr())) {
        py::object single = self.attr("_single_input_name");
        if (single.is_none())
            tvx::raise(PyExc_ValueError, "CoreML prediction expects a dict with all inputs for multiple input models");
        py::dict named;
        // For a model whose one input is "image", a bare value x becomes {"image": x}.
        named[single] = x;
        x = named;
    }
    return self.attr("_model").attr("predict")(x);
}

void dispose_all_resources(py::object self) {
    // Works from the same list as the initialiser, so a field added to kFields is covered by both.
    for (const char *name : kFields) self.attr("_delete_instance_resource")(name);
}

py::object input_dtypes(py::object self) {
    py::object np = here("np");
    py::dict known;
    known[py::int_(65568)] = np.attr("float32");
    known[py::int_(65600)] = np.attr("double");
    known[py::int_(131104)] = np.attr("int32");
    py::list types;
    // every object of the chain is held here: a message must outlive what is read from it
    py::object model = self.attr("_model");
    py::object spec = model.attr("get_spec")();
    py::object description = spec.attr("description");
    py::object inputs = description.attr("input");
    for (auto input : inputs) {
        // Protobuf gives defaults for an unset message, so an input that is no multi-array arrives
        // with code 0, which the table lacks.
        py::object code = input.attr("type").attr("multiArrayType").attr("dataType");
        if (!known.contains(code)) {
            here.log(here("tarvex_logger"), tvx::WARNING,
                     "Failed to determine input's " + tvx::str(input.attr("name")) + " data type for value: " +
                         tvx::str(code),
                     "fetch_model_input_dtype");
            // One unknown code discards the types gathered so far: float32 followed by an unknown
            // gives None, not a partial list.
            return py::none();
        }
        types.append(known[code]);
    }
    return std::move(types);
}

// class CoreMLInferencer(BaseInferencer)
void define_inferencer(py::module_ &m) {
    tvx::ClassBuilder b(m, "CoreMLInferencer", py::make_tuple(here("BaseInferencer")));
    def_adapter_init(b, here, kFields);
    b.def("_assert_loaded_successfully", &assert_loaded);
    b.def("_load_model", &load_model);
    b.def("predict", &predict, py::arg("x"));
    b.def("_dispose_all_resources", &dispose_all_resources);
    b.def("fetch_model_batch_size", [](py::object) -> py::object { return py::none(); });
    b.def("fetch_model_input_dimensions", [](py::object) -> py::object { return py::none(); });
    b.def("fetch_model_input_dtype", &input_dtypes);
    // Looked up on each access, not when the class is built.
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("COREML"); }));
    b.attr("framework_version", tvx::property([](py::object) { return here("ct").attr("__version__"); }));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    // Must come before define_inferencer, which reads BaseInferencer through the module handle at
    // once.
    tvx::bind_imports(m, {{"ct", "coremltools"},
                          {"np", "numpy"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"tarvex_logger", "tarvex", "tarvex_logger"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"}});
    define_inferencer(m);
}

}  // namespace tarvex::frameworks::coreml_inferencer
