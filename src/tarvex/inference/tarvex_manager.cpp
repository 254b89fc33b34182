// tarvex.inference.tarvex_manager: `load`, its argument checks and the LoadedModel handle.
#include "core/fastcall.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tarvex::inference::tarvex_manager {
namespace {

constexpr const char *kManagerModule = "tarvex.inference.tarvex_manager";

// The module, its names read when they are needed.
tvx::ModuleRef manager_name;

void manager_log(int level, const std::string &msg, const char *func) {
    tvx::log(manager_name("tarvex_logger"), level, msg, kManagerModule, func);
}


constexpr const char *kInferencer = "_LoadedModel__inferencer";

py::object inferencer_of(py::handle self) { return self.attr(kInferencer); }

py::list member_values(py::object enumeration) {
    py::list values;
    for (auto member : enumeration) values.append(member.attr("value"));
    return values;
}

bool is_member_value(py::object value, py::object enumeration) {
    for (auto member : enumeration)
        if (value.equal(member)) return true;
    return false;
}

[[noreturn]] void raise_named(const char *error, const std::string &msg) { tvx::raise(manager_name(error), msg); }

// The accepted level names as a set prints them, but in the same order on every run: the logging
// package's own table order (most severe first), then any other names sorted.
std::string stable_text(py::object names) {
    std::vector<std::string> ordered;
    py::object table = tvx::import("logging").attr("_nameToLevel");
    for (auto name : table)
        if (names.contains(name)) ordered.push_back(tvx::str(py::repr(name)));
    std::vector<std::string> others;
    for (auto name : names)
        if (!table.contains(name)) others.push_back(tvx::str(py::repr(name)));
    std::sort(others.begin(), others.end());
    ordered.insert(ordered.end(), others.begin(), others.end());
    std::string text = "{";
    for (size_t i = 0; i < ordered.size(); ++i) text += (i ? ", " : "") + ordered[i];
    return text + "}";
}

void verify_arguments(py::object framework_type, py::object inference_hardware, py::object model_path,
                      py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
    py::list missing;
    if (!tvx::truthy(model_path)) missing.append("model_path");
    if (!tvx::truthy(framework_type)) missing.append("framework_type");
    if (py::len(missing))
        raise_named("EmptyInputValue",
                    "The following values are None: " + tvx::str(missing) + ". Please specify valid values.");
    if (!tvx::import("os").attr("path").attr("exists")(model_path).cast<bool>())
        raise_named("CheckpointFileDoesNotExistError", "The model file does not exist at " + tvx::str(model_path));
    py::object FrameworkType = manager_name("FrameworkType");
    if (!is_member_value(framework_type, FrameworkType))
        raise_named("FrameworkNotSupportedError", "The specified framework: '" + tvx::str(framework_type) +
                                                      "' is not supported. The supported frameworks are: " +
                                                      tvx::str(member_values(FrameworkType)));
    if (!input_dims.is_none() &&
        (!(PyTuple_Check(input_dims.ptr()) || PyList_Check(input_dims.ptr())) || py::len(input_dims) == 0))
        raise_named("InvalidInputDimensions", "The input dimensions should be either a tuple or None, received: " +
                                                  tvx::str(py::type::of(input_dims)));
    if (!static_batch_size.is_none() &&
        (!PyLong_Check(static_batch_size.ptr()) || static_batch_size < py::int_(1)))
        raise_named("InvalidStaticBatchSize",
                    "The batch size of a model should be a positive number or None (for dynamic), received: " +
                        tvx::str(static_batch_size));
    py::object InferenceHardware = manager_name("InferenceHardware");
    if (!is_member_value(inference_hardware, InferenceHardware))
        raise_named("InvalidInferenceHardware", "Inference Hardware " + tvx::str(inference_hardware) +
                                                    " is not supported. The supported hardware are " +
                                                    tvx::str(member_values(InferenceHardware)));
    if (inference_hardware.equal(InferenceHardware.attr("GPU")) && !tvx::truthy(manager_name("GPU_PRESENT")))
        raise_named("InvalidInferenceHardware",
                    "Trying to initialize model for GPU execution, but GPU isn't available on this machine");
    if (!logging_verbosity.is_none() &&
        (!PyUnicode_Check(logging_verbosity.ptr()) ||
         !manager_name("VALID_LOGGING_VERBOSITY_INPUTS").contains(logging_verbosity)))
        raise_named("InvalidLoggingLevel",
                    "Logging verbosity must be a string corresponding to standard logging levels from logging package: " +
                        stable_text(manager_name("VALID_LOGGING_VERBOSITY_INPUTS")));
}

py::object update_logger_level(py::object logging_verbosity) {
    py::object manager = manager_name("LoggerManager");
    if (logging_verbosity.is_none()) {
        manager.attr("get_and_update_logger")("Tarvex", py::arg("log_level") = manager.attr("DEFAULT_LOGGING_LEVEL"));
        return py::none();
    }
    py::object level = tvx::import("logging").attr("getLevelName")(logging_verbosity);
    manager.attr("get_and_update_logger")("Tarvex", py::arg("log_level") = level);
    return level;
}

py::object load(py::object model_path, py::object framework_type, py::object inference_hardware,
                py::object static_batch_size, py::object input_dims, py::object inference_dtype,
                py::object logging_verbosity, py::kwargs kwargs) {
    if (framework_type.is_none()) {
        tvx::print("Detecting framework...");
        framework_type = manager_name("FrameworkDetector").attr("detect_framework")(model_path);
        if (!tvx::truthy(framework_type)) tvx::raise_instance(manager_name("ModelFrameworkDetectionError")());
    }
    py::object InferenceHardware = manager_name("InferenceHardware");
    if (inference_hardware.is_none()) {
        const bool gpu = tvx::truthy(manager_name("GPU_PRESENT")) &&
                         framework_type.not_equal(manager_name("FrameworkType").attr("OPENVINO"));
        inference_hardware = InferenceHardware.attr(gpu ? "GPU" : "CPU");
    }
    manager_name("Tarvex").attr("_Tarvex__verify_arguments_for_model_loading")(
        py::arg("model_path") = model_path, py::arg("framework_type") = framework_type,
        py::arg("inference_hardware") = inference_hardware, py::arg("static_batch_size") = static_batch_size,
        py::arg("input_dims") = input_dims, py::arg("logging_verbosity") = logging_verbosity);
    py::object level = manager_name("Tarvex").attr("_update_tarvex_logger_and_get_logging_level_int")(logging_verbosity);
    py::object hardware = InferenceHardware(inference_hardware);
    const std::string hw_text = tvx::str(hardware.attr("value").attr("upper")());
    manager_log(tvx::INFO, "Loading model " + tvx::str(model_path) + " to the " + hw_text, "load");

    py::dict arguments;
    arguments["framework"] = framework_type;
    arguments["model_checkpoint_file_path"] = model_path;
    arguments["logging_verbosity"] = level;
    arguments["input_dims"] = input_dims;
    arguments["static_batch_size"] = static_batch_size;
    arguments["inference_hardware"] = hardware;
    arguments["inference_dtype"] = inference_dtype;
    tvx::merge_keywords(arguments, kwargs, "create_inferencer_factory");
    py::object initializer = manager_name("InferencerFactory").attr("create_inferencer_factory")(**arguments);
    py::object handle = manager_name("LoadedModel")(py::arg("inferencer_initializer") = initializer);
    manager_log(tvx::INFO, "Successfully loaded " + tvx::str(model_path) + " to the " + hw_text + ".", "load");
    return handle;
}

// adapter.<method>(x=x, **extra) with the handle's extra keywords passed through by vectorcall.
py::object forward_with_x(PyObject *self, PyObject *method_name, PyObject *x,
                          const std::vector<std::pair<PyObject *, PyObject *>> &extra) {
    py::object inferencer = tvx::checked(PyObject_GetAttr(self, TVX_NAME(kInferencer)));
    py::object method = tvx::checked(PyObject_GetAttr(inferencer.ptr(), method_name));
    std::vector<PyObject *> values{x ? x : Py_None};
    py::tuple names(extra.size() + 1);
    names[0] = py::reinterpret_borrow<py::object>(TVX_NAME("x"));
    for (size_t i = 0; i < extra.size(); ++i) {
        names[i + 1] = py::reinterpret_borrow<py::object>(extra[i].first);
        values.push_back(extra[i].second);
    }
    return tvx::checked(tvx::vectorcall(method.ptr(), values.data(), 0, names.ptr()));
}

// predict / safe_predict(self, x=None, x_preprocess_function=None, x_postprocess_function=None, **kwargs):
// the two functions are accepted and not used.
template <const char *Name>
PyObject *handle_predict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PyObject *bound[3];
        std::vector<std::pair<PyObject *, PyObject *>> extra;
        tvx::bind_arguments(Name, args, nargs, kwnames, {"x", "x_preprocess_function", "x_postprocess_function"},
                            bound, &extra);
        static PyObject *const method_name = tvx::intern(Name);
        return forward_with_x(args[0], method_name, bound[0], extra);
    });
}

// __call__(self, x, **kwargs): adapter.predict(x, **kwargs)
PyObject *handle_call(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return tvx::fast_body([&]() -> py::object {
        PyObject *x = nullptr;
        std::vector<std::pair<PyObject *, PyObject *>> extra;
        tvx::bind_arguments("__call__", args, nargs, kwnames, {"x"}, &x, &extra);
        if (!x) tvx::raise(PyExc_TypeError, "__call__() missing 1 required positional argument: 'x'");
        py::object inferencer = tvx::checked(PyObject_GetAttr(args[0], TVX_NAME(kInferencer)));
        py::object method = tvx::checked(PyObject_GetAttr(inferencer.ptr(), TVX_NAME("predict")));
        std::vector<PyObject *> values{x};
        py::tuple names(extra.size());
        for (size_t i = 0; i < extra.size(); ++i) {
            names[i] = py::reinterpret_borrow<py::object>(extra[i].first);
            values.push_back(extra[i].second);
        }
        return tvx::checked(tvx::vectorcall(method.ptr(), values.data(), 1, extra.empty() ? nullptr : names.ptr()));
    });
}

constexpr char kPredict[] = "predict";
constexpr char kSafePredict[] = "safe_predict";

py::object define_loaded_model(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, "LoadedModel", py::tuple());
    b.def("__init__", [](py::object self, py::object inferencer_initializer) {
        try {
            self.attr(kInferencer) = inferencer_initializer();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            const std::string text = "Failed to load the model with arguments: " + tvx::str(inferencer_initializer) +
                                     tvx::str(tvx::import("os").attr("linesep")) +
                                     "Caught Exception: " + tvx::str(e.value());
            tvx::raise_from(tvx::import_from("tarvex.common.exceptions", "TarvexError"), text, e);
        }
    }, py::arg("inferencer_initializer"));
    b.attr("__call__", tvx::fast_method("__call__", &handle_call, "__call__(self, x, **kwargs)"));
    b.def("open_in_netron", [](py::object self) -> py::object {
        try {
            py::object netron = tvx::import("netron");
            netron.attr("start")(inferencer_of(self).attr("checkpoint_file"));
            tvx::builtin("input")("Click any key to stop netron...");
            netron.attr("stop")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            tvx::print(py::str("Netron package could not be found. You can install netron using:" +
                               tvx::str(tvx::import("os").attr("linesep")) + "python3 -m pip install netron"));
        }
        return py::none();
    });
    b.attr("static_batch_size",
           tvx::property([](py::object self) { return inferencer_of(self).attr("static_batch_size"); },
                         [](py::object self, py::object value) { inferencer_of(self).attr("static_batch_size") = value; }));
    b.attr("input_dims",
           tvx::property([](py::object self) { return inferencer_of(self).attr("input_dims"); },
                         [](py::object self, py::object value) { inferencer_of(self).attr("input_dims") = value; }));
    b.attr("example_inputs", tvx::property([](py::object self) { return inferencer_of(self).attr("example_inputs"); }));
    b.attr("legend", tvx::property([](py::object self) { return inferencer_of(self).attr("legend"); }));
    b.attr("predict", tvx::fast_method("predict", &handle_predict<kPredict>,
                                       "predict(self, x=None, x_preprocess_function=None, "
                                       "x_postprocess_function=None, **kwargs)"));
    b.attr("safe_predict", tvx::fast_method("safe_predict", &handle_predict<kSafePredict>,
                                            "safe_predict(self, x=None, x_preprocess_function=None, "
                                            "x_postprocess_function=None, **kwargs)"));
    b.def("benchmark", [](py::object self, py::object batch_size, py::object input_dims, py::object duration_sec,
                          py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
                          py::kwargs kwargs) {
        py::dict arguments;
        arguments["batch_size"] = batch_size;
        arguments["repetitions"] = repetitions;
        arguments["duration_sec"] = duration_sec;
        arguments["input_dimensions"] = input_dims;
        arguments["warmup_calls"] = warmup_calls;
        arguments["include_io"] = include_io;
        arguments["dtype"] = dtype;
        py::object target = inferencer_of(self).attr("benchmark");
        tvx::merge_keywords(arguments, kwargs, tvx::str(target.attr("__qualname__")));
        return target(**arguments);
    }, py::arg("batch_size"), py::arg("input_dims") = None, py::arg("duration_sec") = None,
       py::arg("repetitions") = None, py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"),
       py::arg("include_io") = true, py::arg("dtype") = None);
    b.def("get_layers_profile_dataframe",
          [](py::object self) { return inferencer_of(self).attr("get_layers_profile_dataframe")(); });
    b.def("get_bottlenecks", [](py::object self, py::object num_layers) {
        return inferencer_of(self).attr("get_bottlenecks")(py::arg("num_layers") = num_layers);
    }, py::arg("num_layers"));
    auto text = [](py::object self) {
        py::object inferencer = inferencer_of(self);
        return py::str("<" + tvx::str(py::type::of(inferencer).attr("__name__")) + " from " +
                       tvx::str(inferencer.attr("_checkpoint_file")) + ">");
    };
    b.def("__str__", text);
    b.def("__repr__", [](py::object self) { return py::str(self); });
    return b.build();
}

py::object define_tarvex(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, "Tarvex", py::tuple());
    b.def_static(b.mangled("__verify_arguments_for_model_loading").c_str(),
                 [](py::object framework_type, py::object inference_hardware, py::object model_path,
                    py::object input_dims, py::object static_batch_size, py::object logging_verbosity) -> py::object {
                     try {
                         verify_arguments(framework_type, inference_hardware, model_path, input_dims,
                                          static_batch_size, logging_verbosity);
                     } catch (py::error_already_set &e) {
                         if (e.matches(PyExc_Exception))
                             manager_log(tvx::ERROR, "Failed to register the model: " + tvx::str(e.value()),
                                         "__verify_arguments_for_model_loading");
                         throw;
                     }
                     return py::none();
                 },
                 py::arg("framework_type"), py::arg("inference_hardware"), py::arg("model_path"), py::arg("input_dims"),
                 py::arg("static_batch_size"), py::arg("logging_verbosity"));
    b.def_static("load", &load, py::arg("model_path"), py::arg("framework_type") = None,
                 py::arg("inference_hardware") = None, py::arg("static_batch_size") = None,
                 py::arg("input_dims") = None, py::arg("inference_dtype") = None, py::arg("logging_verbosity") = None);
    b.def_static("_update_tarvex_logger_and_get_logging_level_int", &update_logger_level, py::arg("logging_verbosity"));
    return b.build();
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions", *logger = "tarvex.common.logger_factory";
    const char *base = "tarvex.frameworks.base_inferencer";
    tvx::bind_imports(m, {{"logging", "logging"},
                          {"os", "os"},
                          {"typing", "typing"},
                          {"np", "numpy"},
                          {"ModelBenchmarks", "tarvex.common.data_classes.inferencer_benchmark_result", "ModelBenchmarks"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"InferenceHardware", "tarvex.common.enums.inference_hardware", "InferenceHardware"},
                          {"EmptyInputValue", errors, "EmptyInputValue"},
                          {"FrameworkNotSupportedError", errors, "FrameworkNotSupportedError"},
                          {"InvalidInputDimensions", errors, "InvalidInputDimensions"},
                          {"InvalidInferenceHardware", errors, "InvalidInferenceHardware"},
                          {"CheckpointFileDoesNotExistError", errors, "CheckpointFileDoesNotExistError"},
                          {"InvalidStaticBatchSize", errors, "InvalidStaticBatchSize"},
                          {"TarvexError", errors, "TarvexError"},
                          {"InvalidLoggingLevel", errors, "InvalidLoggingLevel"},
                          {"ModelFrameworkDetectionError", errors, "ModelFrameworkDetectionError"},
                          {"FrameworkDetector", "tarvex.common.framework_detection", "FrameworkDetector"},
                          {"LoggerManager", logger, "LoggerManager"},
                          {"VALID_LOGGING_VERBOSITY_INPUTS", logger, "VALID_LOGGING_VERBOSITY_INPUTS"},
                          {"BaseInferencer", base, "BaseInferencer"},
                          {"BENCHMARK_WARMUP_CALLS", base, "BENCHMARK_WARMUP_CALLS"},
                          {"BENCHMARK_DURATION", base, "BENCHMARK_DURATION"},
                          {"GPU_PRESENT", "tarvex.inference.config", "GPU_PRESENT"},
                          {"InferencerFactory", "tarvex.inference.inferencer_factory", "InferencerFactory"}});
    manager_name.hold(m);

    m.attr("tarvex_logger") = m.attr("LoggerManager").attr("get_and_update_logger")(
        py::arg("logger_name") = "Tarvex", py::arg("log_level") = m.attr("logging").attr("DEBUG"));
    define_loaded_model(m);
    py::object Tarvex = define_tarvex(m);
    m.attr("load") = Tarvex.attr("load");
}

}  // namespace tarvex::inference::tarvex_manager
