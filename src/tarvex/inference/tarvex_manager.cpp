// tarvex.inference.tarvex_manager: `load`, its argument checks and the LoadedModel handle.
#include "core/fastcall.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tarvex::inference::tarvex_manager {
namespace {

// `define` binds this to the module with `hold` before anything else here runs. A name asked of
// it, as in `here("os")`, comes from the import table in `define` or is set on the module there,
// so a new lookup needs a matching entry.
tvx::Module here;

// Spelled in the form Python gives a private `__inferencer` attribute of a class called
// LoadedModel. The text has to change together with the class name.
constexpr const char *kInferencer = "_LoadedModel__inferencer";

// PyObject_GetAttr returns a new reference, or null with a Python error set, which is why the
// result goes through `checked`. The attribute exists once `init_loaded_model` has succeeded.
py::object inferencer_of(py::handle self) { return tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME(kInferencer))); }

// Used for the error texts, which list the raw values a caller may pass and not the member
// objects.
py::list member_values(py::object enumeration) {
    py::list values;
    for (auto member : enumeration) values.append(member.attr("value"));
    return values;
}

// Compares with `==` against the members themselves, not their `value`, so a plain string passes
// where the members compare equal to strings. A value that equals no member gives false, and the
// caller then raises its own error class.
bool is_member_value(py::object value, py::object enumeration) {
    for (auto member : enumeration)
        if (value.equal(member)) return true;
    return false;
}

[[noreturn]] void raise_named(const char *error, const std::string &msg) { tvx::raise(here(error), msg); }

// The accepted level names as a set prints them, but in the same order on every run: the logging
// package's own table order (most severe first), then any other names sorted.
std::string stable_text(py::object names) {
    // Each name is stored as its repr, so the quotes are part of the text that is joined and, for
    // the other names, sorted.
    std::vector<std::string> ordered;
    py::object table = here("logging").attr("_nameToLevel");
    // A dictionary is walked in insertion order, which makes this part the same on every run,
    // while the order of a set of strings can change between processes.
    for (auto name : table)
        if (names.contains(name)) ordered.push_back(tvx::str(py::repr(name)));
    std::vector<std::string> others;
    for (auto name : names)
        if (!table.contains(name)) others.push_back(tvx::str(py::repr(name)));
    std::sort(others.begin(), others.end());
    ordered.insert(ordered.end(), others.begin(), others.end());
    // With the names INFO, ERROR and a custom ZED the result is `{'ERROR', 'INFO', 'ZED'}`: the
    // table puts ERROR ahead of INFO, and ZED follows as a name the table lacks. No names give
    // `{}`.
    std::string text = "{";
    for (size_t i = 0; i < ordered.size(); ++i) text += (i ? ", " : "") + ordered[i];
    return text + "}";
}

// A device, a pipe or a socket is refused before anything reads it: reading one may never end.
void refuse_special_file(py::object model_path) {
    py::object stat = tvx::import("stat");
    // `os.stat` follows symbolic links, so a link is judged by what it points to. It raises for a
    // path that does not exist, hence the existence check made before this call.
    py::object mode = here("os").attr("stat")(model_path).attr("st_mode");
    // Folders pass as well as files, since some models are loaded from an unpacked directory.
    if (tvx::truthy(stat.attr("S_ISREG")(mode)) || tvx::truthy(stat.attr("S_ISDIR")(mode))) return;
    // This class is not among the names bound by `define`, so it is imported at the moment it is
    // raised.
    tvx::raise(tvx::import_from("tarvex.common.exceptions", "FailedToLoadCheckpointError"),
               "The model path " + tvx::str(model_path) + " is neither a regular file nor a folder.");
}

// The first check that fails raises, so the order decides which error a caller sees when several
// arguments are wrong. An empty path combined with a GPU request gives EmptyInputValue even on a
// machine without a GPU, because the hardware is looked at much later. The tests depend on this
// order.
void verify_arguments(py::object framework_type, py::object inference_hardware, py::object model_path,
                      py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
    // Truth decides here, not identity with None: an empty string, list or dict counts as missing
    // too. Both arguments are looked at before raising, so one error can name the two.
    py::list missing;
    if (!tvx::truthy(model_path)) missing.append("model_path");
    if (!tvx::truthy(framework_type)) missing.append("framework_type");
    if (py::len(missing))
        raise_named("EmptyInputValue",
                    "The following values are None: " + tvx::str(missing) + ". Please specify valid values.");
    if (!tvx::truthy(here("os").attr("path").attr("exists")(model_path)))
        raise_named("CheckpointFileDoesNotExistError", "The model file does not exist at " + tvx::str(model_path));
    refuse_special_file(model_path);
    py::object FrameworkType = here("FrameworkType");
    if (!is_member_value(framework_type, FrameworkType))
        raise_named("FrameworkNotSupportedError", "The specified framework: '" + tvx::str(framework_type) +
                                                      "' is not supported. The supported frameworks are: " +
                                                      tvx::str(member_values(FrameworkType)));
    // The type is tested before the length, so an integer such as 100 is refused here and does not
    // fail inside `len`. A list passes as well as a tuple. Only the container is checked: `()` is
    // refused for its length and a dict for its type, but the sizes inside are not examined.
    if (!input_dims.is_none() &&
        (!(PyTuple_Check(input_dims.ptr()) || PyList_Check(input_dims.ptr())) || py::len(input_dims) == 0))
        raise_named("InvalidInputDimensions", "The input dimensions should be either a tuple or None, received: " +
                                                  tvx::str(py::type::of(input_dims)));
    // The type test has to come first, because comparing a string such as "N" with 1 would raise a
    // TypeError instead of InvalidStaticBatchSize. The smallest accepted size is 1, so 0 and -2
    // are both refused.
    if (!static_batch_size.is_none() &&
        (!PyLong_Check(static_batch_size.ptr()) || static_batch_size < py::int_(1)))
        raise_named("InvalidStaticBatchSize",
                    "The batch size of a model should be a positive number or None (for dynamic), received: " +
                        tvx::str(static_batch_size));
    py::object InferenceHardware = here("InferenceHardware");
    if (!is_member_value(inference_hardware, InferenceHardware))
        raise_named("InvalidInferenceHardware", "Inference Hardware " + tvx::str(inference_hardware) +
                                                    " is not supported. The supported hardware are " +
                                                    tvx::str(member_values(InferenceHardware)));
    // Runs after the membership check, so the value is known to equal a member. `GPU_PRESENT` is
    // consulted just for a GPU request; a CPU request passes whatever the machine has.
    if (inference_hardware.equal(InferenceHardware.attr("GPU")) && !tvx::truthy(here("GPU_PRESENT")))
        raise_named("InvalidInferenceHardware",
                    "Trying to initialize model for GPU execution, but GPU isn't available on this machine");
    // The string test guards the lookup: a value that cannot be hashed, such as a list, is refused
    // with InvalidLoggingLevel instead of failing in the containment test. The name has to match
    // an accepted one exactly.
    if (!logging_verbosity.is_none() &&
        (!PyUnicode_Check(logging_verbosity.ptr()) || !here("VALID_LOGGING_VERBOSITY_INPUTS").contains(logging_verbosity)))
        raise_named("InvalidLoggingLevel",
                    "Logging verbosity must be a string corresponding to standard logging levels from logging package: " +
                        stable_text(here("VALID_LOGGING_VERBOSITY_INPUTS")));
}

// Tarvex.__verify_arguments_for_model_loading: a refusal is logged before it reaches the caller.
void verify_arguments_logged(py::object framework_type, py::object inference_hardware, py::object model_path,
                             py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
    try {
        verify_arguments(framework_type, inference_hardware, model_path, input_dims, static_batch_size,
                         logging_verbosity);
    } catch (py::error_already_set &e) {
        // Errors that `is_exception` does not accept skip the log line but are still passed on
        // below.
        if (tvx::is_exception(e))
            here.log(here("tarvex_logger"), tvx::ERROR, "Failed to register the model: " + tvx::str(e.value()),
                     "__verify_arguments_for_model_loading");
        // The bare `throw` passes on the same Python error, so the caller can still catch the
        // specific class raised by the failed check.
        throw;
    }
}

// Sets the level of the "Tarvex" logger and returns what `load` hands to the factory as
// `logging_verbosity`. With None the logger gets the default level but None is returned, so the
// factory can tell that no level was asked for.
py::object update_logger_level(py::object logging_verbosity) {
    py::object manager = here("LoggerManager");
    if (logging_verbosity.is_none()) {
        manager.attr("get_and_update_logger")("Tarvex", py::arg("log_level") = manager.attr("DEFAULT_LOGGING_LEVEL"));
        return py::none();
    }
    // Given a level name, `getLevelName` returns its number, so "DEBUG" becomes 10. For an unknown
    // name it returns a text such as "Level ABC" instead of raising, so `load` checks the name
    // before calling this.
    py::object level = here("logging").attr("getLevelName")(logging_verbosity);
    manager.attr("get_and_update_logger")("Tarvex", py::arg("log_level") = level);
    return level;
}

// Fills in the framework and hardware first, then checks the arguments, sets the logger, asks the
// factory for an initializer and wraps that in a LoadedModel. The checks thus see the values that
// will really be used, defaults included.
py::object load(py::object model_path, py::object framework_type, py::object inference_hardware,
                py::object static_batch_size, py::object input_dims, py::object inference_dtype,
                py::object logging_verbosity, py::kwargs kwargs) {
    // Detection is for None alone. An empty string is left as it is and is refused as a missing
    // value by the argument checks.
    if (framework_type.is_none()) {
        tvx::print("Detecting framework...");
        framework_type = here("FrameworkDetector").attr("detect_framework")(model_path);
        if (!tvx::truthy(framework_type)) tvx::raise_instance(here("ModelFrameworkDetectionError")());
    }
    py::object InferenceHardware = here("InferenceHardware");
    if (inference_hardware.is_none()) {
        // The default is GPU where one is present, except for OpenVINO, which gets CPU. On a
        // machine with a GPU, an ONNX model therefore goes to GPU and an OpenVINO model to CPU. A
        // hardware given by the caller is not changed here.
        const bool gpu = tvx::truthy(here("GPU_PRESENT")) &&
                         framework_type.not_equal(here("FrameworkType").attr("OPENVINO"));
        inference_hardware = InferenceHardware.attr(gpu ? "GPU" : "CPU");
    }
    py::object Tarvex = here("Tarvex");
    // Called through the class, so a replacement set on `Tarvex` takes effect. The arguments go by
    // keyword because the method declares them in another order than `load` does.
    Tarvex.attr("_Tarvex__verify_arguments_for_model_loading")(
        py::arg("model_path") = model_path, py::arg("framework_type") = framework_type,
        py::arg("inference_hardware") = inference_hardware, py::arg("static_batch_size") = static_batch_size,
        py::arg("input_dims") = input_dims, py::arg("logging_verbosity") = logging_verbosity);
    py::object level = Tarvex.attr("_update_tarvex_logger_and_get_logging_level_int")(logging_verbosity);
    // Turns an accepted string into its member, while a member comes back unchanged. It follows
    // the checks, since the conversion raises a plain ValueError for an unknown value.
    py::object hardware = InferenceHardware(inference_hardware);
    const std::string hw_text = tvx::str(hardware.attr("value").attr("upper")());
    here.log(here("tarvex_logger"), tvx::INFO, "Loading model " + tvx::str(model_path) + " to the " + hw_text, "load");

    // The result is a callable that has yet to build the adapter. `level` is the number or None
    // from the logger step, not the caller's text, and the caller's extra keywords are merged in
    // after the fixed ones.
    py::object initializer = tvx::Keywords("create_inferencer_factory")
                                 ("framework", framework_type)
                                 ("model_checkpoint_file_path", model_path)
                                 ("logging_verbosity", level)
                                 ("input_dims", input_dims)
                                 ("static_batch_size", static_batch_size)
                                 ("inference_hardware", hardware)
                                 ("inference_dtype", inference_dtype)
                                 .merge(kwargs)
                                 .call(here("InferencerFactory").attr("create_inferencer_factory"));
    // The constructor runs the initializer, so the model is loaded on this line and a failure
    // surfaces from here. The success message below is reached only if it returns.
    py::object handle = here("LoadedModel")(py::arg("inferencer_initializer") = initializer);
    here.log(here("tarvex_logger"), tvx::INFO,
             "Successfully loaded " + tvx::str(model_path) + " to the " + hw_text + ".", "load");
    return handle;
}

// ---------------------------------------------------------------------------------------------
// LoadedModel

// The adapter's `method_name`, called with `x` (by position, or as the keyword x when `x_by_name`)
// and the caller's other keywords, in their order, without a keyword dictionary in between.
py::object forward(py::handle self, PyObject *method_name, py::handle x, const py::dict &kwargs, bool x_by_name) {
    // `method` is held for the whole call. The temporary reference to the adapter ends with this
    // statement, and a bound method keeps its own object alive.
    py::object method = tvx::checked(PyObject_GetAttr(inferencer_of(self).ptr(), method_name));
    const Py_ssize_t n_kw = PyDict_GET_SIZE(kwargs.ptr());
    // In the vectorcall layout positional values come first and keyword values follow, with
    // `nargs` counting the positional ones and the tuple naming the rest. So `x` is in slot 0
    // either way. With one extra keyword `a`, by name gives nargs 0 and names (x, a); by position
    // gives nargs 1 and names (a).
    const Py_ssize_t n_names = n_kw + (x_by_name ? 1 : 0);
    const Py_ssize_t nargs = x_by_name ? 0 : 1;
    if (n_kw == 0) {
        // Built on the first call and released from its owner, so it stays alive for the life of
        // the process and no destructor touches it at exit.
        static PyObject *const x_only = tvx::checked(PyTuple_Pack(1, TVX_NAME("x"))).release().ptr();
        PyObject *arg = x.ptr();
        return tvx::checked(tvx::vectorcall(method.ptr(), &arg, nargs, x_by_name ? x_only : nullptr));
    }
    std::vector<PyObject *> values{x.ptr()};
    py::tuple names(n_names);
    Py_ssize_t k = 0;
    if (x_by_name) names[k++] = py::reinterpret_borrow<py::object>(TVX_NAME("x"));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next lends its references. The tuple takes its own reference to each key, and the
    // names must be added in step with the values, because the two are matched by position.
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        names[k++] = py::reinterpret_borrow<py::object>(key);
        values.push_back(value);  // the dictionary holds it for the call
    }
    return tvx::checked(tvx::vectorcall(method.ptr(), values.data(), nargs, names.ptr()));
}

// Runs the initializer that `load` obtained and stores the adapter it returns. A failure becomes a
// TarvexError with the original error attached, so callers of `load` have one class to catch for a
// failed build; the argument checks raise their own classes earlier.
void init_loaded_model(py::object self, py::object inferencer_initializer) {
    try {
        self.attr(kInferencer) = inferencer_initializer();
    } catch (py::error_already_set &e) {
        // Errors that `is_exception` does not accept leave unchanged and are not turned into a
        // load failure.
        if (!tvx::is_exception(e)) throw;
        const std::string text = "Failed to load the model with arguments: " + tvx::str(inferencer_initializer) +
                                 tvx::str(here("os").attr("linesep")) + "Caught Exception: " + tvx::str(e.value());
        tvx::raise_from(here("TarvexError"), text, e);
    }
}

// Blocks until a line is read from standard input. The viewer package is optional, so it is
// imported here on use and a failed import ends in an install hint instead of an error.
void open_in_netron(py::object self) {
    try {
        py::object netron = tvx::import("netron");
        netron.attr("start")(inferencer_of(self).attr("checkpoint_file"));
        // The viewer's server thread keeps the process alive: it is stopped however the wait ends
        // (standard input at its end, an interrupt), and the error then goes on to the caller.
        try {
            tvx::builtin("input")("Click any key to stop netron...");
        } catch (py::error_already_set &) {
            // Stopping goes through `quietly`, so trouble in it does not take the place of the
            // error that ended the wait, which the `throw` below passes on.
            tvx::quietly([&] { netron.attr("stop")(); });
            throw;
        }
        netron.attr("stop")();
    } catch (py::error_already_set &e) {
        // Covers the whole block above, including the error thrown again by the inner handler: an
        // ImportError prints the hint and anything else goes to the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        tvx::print(py::str("Netron package could not be found. You can install netron using:" +
                           tvx::str(here("os").attr("linesep")) + "python3 -m pip install netron"));
    }
}

// A property that reads (and, where `settable`, writes) the adapter's attribute of the same name.
py::object adapter_property(const char *name, bool settable) {
    // The lambdas capture this copy by value, since they live on in the property after the
    // function has returned. The adapter is asked at each access, so its current value is seen and
    // an error it raises, such as NotImplementedError, reaches the reader.
    const std::string attr = name;
    auto get = [attr](py::object self) -> py::object { return inferencer_of(self).attr(attr.c_str()); };
    // A property without a setter makes Python refuse assignment with an AttributeError.
    if (!settable) return tvx::property(get);
    return tvx::property(get, [attr](py::object self, py::object value) {
        inferencer_of(self).attr(attr.c_str()) = value;
    });
}

// Renames `input_dims` to the adapter's `input_dimensions` and passes the rest under the same
// names. Arguments left out by the caller are sent as this method's defaults, mostly None, so the
// adapter's own defaults for them do not apply.
py::object benchmark(py::object self, py::object batch_size, py::object input_dims, py::object duration_sec,
                     py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
                     py::kwargs kwargs) {
    py::object target = inferencer_of(self).attr("benchmark");
    return tvx::Keywords(tvx::str(target.attr("__qualname__")))
        ("batch_size", batch_size)
        ("repetitions", repetitions)
        ("duration_sec", duration_sec)
        ("input_dimensions", input_dims)
        ("warmup_calls", warmup_calls)
        ("include_io", include_io)
        ("dtype", dtype)
        .merge(kwargs)
        .call(target);
}

// An adapter of class A whose `_checkpoint_file` is m.onnx gives `<A from m.onnx>`.
py::str handle_text(py::object self) {
    py::object inferencer = inferencer_of(self);
    return py::str("<" + tvx::str(py::type::of(inferencer).attr("__name__")) + " from " +
                   tvx::str(inferencer.attr("_checkpoint_file")) + ">");
}

// Needs the imports of `define` in place, because the default number of warm-up calls is read
// while the class is being built and stays fixed from then on.
void define_loaded_model(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, "LoadedModel", py::tuple());
    b.def("__init__", &init_loaded_model, py::arg("inferencer_initializer"));
    // Here `x` is required and goes to the adapter by position, whereas `predict` below sends it
    // as a keyword.
    b.def("__call__", [](py::handle self, py::handle x, py::kwargs kwargs) {
        return forward(self, TVX_NAME("predict"), x, kwargs, false);
    }, py::arg("x"));
    b.def("open_in_netron", &open_in_netron);
    b.attr("static_batch_size", adapter_property("static_batch_size", true));
    b.attr("input_dims", adapter_property("input_dims", true));
    b.attr("example_inputs", adapter_property("example_inputs", false));
    b.attr("legend", adapter_property("legend", false));
    // The pre- and post-processing functions are accepted and not used.
    b.def("predict", [](py::handle self, py::handle x, py::handle, py::handle, py::kwargs kwargs) {
        return forward(self, TVX_NAME("predict"), x, kwargs, true);
    }, py::arg("x") = None, py::arg("x_preprocess_function") = None, py::arg("x_postprocess_function") = None);
    b.def("safe_predict", [](py::handle self, py::handle x, py::handle, py::handle, py::kwargs kwargs) {
        return forward(self, TVX_NAME("safe_predict"), x, kwargs, true);
    }, py::arg("x") = None, py::arg("x_preprocess_function") = None, py::arg("x_postprocess_function") = None);
    b.def("benchmark", &benchmark, py::arg("batch_size"), py::arg("input_dims") = None,
          py::arg("duration_sec") = None, py::arg("repetitions") = None,
          py::arg("warmup_calls") = here("BENCHMARK_WARMUP_CALLS"), py::arg("include_io") = true,
          py::arg("dtype") = None);
    b.def("get_layers_profile_dataframe",
          [](py::object self) { return inferencer_of(self).attr("get_layers_profile_dataframe")(); });
    b.def("get_bottlenecks", [](py::object self, py::object num_layers) {
        return inferencer_of(self).attr("get_bottlenecks")(py::arg("num_layers") = num_layers);
    }, py::arg("num_layers"));
    b.def("__str__", &handle_text);
    // Goes through `str`, so a subclass that overrides `__str__` changes both texts.
    b.def("__repr__", [](py::object self) { return py::str(self); });
    b.build();
}

// ---------------------------------------------------------------------------------------------
// Tarvex

void define_tarvex(py::module_ &m) {
    py::object None = py::none();
    tvx::ClassBuilder b(m, "Tarvex", py::tuple());
    // `load` looks this method up as `_Tarvex__verify_arguments_for_model_loading`, so the mangled
    // name must stay equal to that text.
    b.def_static(b.mangled("__verify_arguments_for_model_loading").c_str(), &verify_arguments_logged,
                 py::arg("framework_type"), py::arg("inference_hardware"), py::arg("model_path"), py::arg("input_dims"),
                 py::arg("static_batch_size"), py::arg("logging_verbosity"));
    b.def_static("load", &load, py::arg("model_path"), py::arg("framework_type") = None,
                 py::arg("inference_hardware") = None, py::arg("static_batch_size") = None,
                 py::arg("input_dims") = None, py::arg("inference_dtype") = None, py::arg("logging_verbosity") = None);
    b.def_static("_update_tarvex_logger_and_get_logging_level_int", &update_logger_level, py::arg("logging_verbosity"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    // Has to come first: the lookups below and the class definitions all go through `here`.
    here.hold(m);
    const char *errors = "tarvex.common.exceptions", *logger = "tarvex.common.logger_factory";
    const char *base = "tarvex.frameworks.base_inferencer";
    // An entry of two texts binds a whole module under the first name; an entry of three binds one
    // attribute taken from the module in the middle.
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
    // Follows the imports because LoggerManager is one of them. The logger starts at DEBUG, and
    // each `load` that passes its checks then sets the level again.
    m.attr("tarvex_logger") = here("LoggerManager").attr("get_and_update_logger")(
        py::arg("logger_name") = "Tarvex", py::arg("log_level") = here("logging").attr("DEBUG"));
    define_loaded_model(m);
    define_tarvex(m);
    // Possible once `define_tarvex` has put the class on the module. The module-level `load` is
    // the same function as `Tarvex.load`.
    m.attr("load") = here("Tarvex").attr("load");
}

}  // namespace tarvex::inference::tarvex_manager
