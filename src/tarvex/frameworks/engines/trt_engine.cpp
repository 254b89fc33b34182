// tarvex.frameworks.engines.trt_engine: runs a TensorRT engine on an NVIDIA GPU through PyCUDA. The
// runner reads an engine bundle, owns a CUDA context, a stream, an execution context on one
// optimisation profile and page-locked host / device buffers for its bindings, runs executions between
// CUDA events, and watches TensorRT's log for errors. "Host" is CPU memory, "device" GPU memory.
#include "core/hinted_params.hpp"
#include "core/module.hpp"
#include "core/fastcall.hpp"
#include "core/pyhelpers.hpp"
#include "tarvex/frameworks/adapter_support.hpp"
#include "tarvex/frameworks/engines/engine_utils/plain_values.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks::engines::trt_engine {
namespace {

// Defines the Python classes of the engine runner, with free functions that keep a runner's state
// in its Python attributes. Construction loads an engine, selects a profile, sorts the binding
// indices into inputs and outputs, makes buffers and runs a first inference. A run checks and
// copies the inputs, executes, then hands out host arrays or torch tensors; the work is queued on
// one stream with the runner's CUDA context pushed. The steps share the buffer attributes, the
// shapes set on the execution context and the log capturer. `_buffer_input_shapes` must describe
// the buffers in place, since it decides whether a run makes new ones.
tvx::Module here;

// Annotation texts of the members' signatures (the arguments themselves are taken as given).
TVX_HINT(StrArg, "str");
TVX_HINT(IntArg, "int");
TVX_HINT(BoolArg, "bool");
TVX_HINT(NpDtypeArg, "np.dtype");
TVX_HINT(EventArg, "cuda.Event");
TVX_HINT(ArraysArg, "List[np.ndarray]");
TVX_HINT(HardwareArg, "InferenceHardware");
TVX_HINT(TelemetryArg, "Optional[Dict[str, Any]]");
TVX_HINT(ShapeArg, "Tuple[int]");
TVX_HINT(ContextArg, "trt.IExecutionContext");
TVX_HINT(EngineArg, "trt.ICudaEngine");
TVX_HINT(IndicesArg, "List[int]");
#undef TE_HINT

const char *const kTeProfilingWarning =
    "You have specified \"profiling=True\" thus runtime latency will be affected! Please do not use this engine for "
    "benchmarks.";
const char *const kTeNoGpu = "A GPU is not available, therefore TensorRT models cannot be used.";

py::object te_logger() { return here("logger"); }

void te_log(int level, const std::string &msg, const char *func) { here.log(te_logger(), level, msg, func); }

// A record whose message is an object (the logged text is its str), made as tvx::log makes records.
void te_log_object(int level, py::handle msg, const char *func) {
    py::object logger = te_logger();
    // Handing a finished record to `handle` skips the level test that the logger's own `log`
    // makes, so the test is done here first.
    if (!tvx::truthy(logger.attr("isEnabledFor")(level))) return;
    std::string path = here.name();
    for (auto &c : path)
        if (c == '.') c = '/';
    // With an empty argument tuple, logging does no % formatting, so a percent sign in the
    // object's text stays as it is. The object itself remains the record's message, so handlers
    // can still see its type.
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, path + ".cpp", 0, msg, py::tuple(),
                                                  py::none(), func);
    logger.attr("handle")(record);
}

std::string te_linesep() { return tvx::str(here("os").attr("linesep")); }

// format(value, ".2f")
std::string te_two_places(py::handle value) { return tvx::str(tvx::builtin("format")(value, ".2f")); }

// The major part of a version text: the text before its first ".".
py::object te_major(py::handle version) { return version.attr("split")(".")[py::int_(0)]; }

// Runs `body` with the runner's own CUDA context pushed; the context is popped however the body ends
// (a failing pop never hides the body's error).
template <typename Body>
void te_in_context(py::handle self, Body &&body) {
    py::object context = self.attr("device_context");
    // The push stands outside the try block: if it fails there is nothing to pop.
    context.attr("push")();
    try {
        body();
    } catch (...) {
        tvx::quietly([&] { context.attr("pop")(); });
        throw;
    }
    // On the normal path a failing pop is raised, since there is no earlier error that it could
    // hide.
    context.attr("pop")();
}

// Runs `body`; where it fails, waits for the runner's stream before the error goes on. Work the body
// queued may still read or write buffers that the unwinding releases (a tensor made for an output)
// or that a later call replaces: none is released before the device is done with it. A failing wait
// never hides the body's error. Call it with the runner's context pushed.
template <typename Body>
void te_settle_on_error(py::handle self, Body &&body) {
    try {
        body();
    } catch (...) {
        tvx::quietly([&] { self.attr("stream").attr("synchronize")(); });
        throw;
    }
}

// One call at a time: an execution context, its bindings and the runner's buffers serve a single
// call, so each public step holds the runner's run lock (reentrant: run holds it around the steps it
// calls; a thread waiting for it lets go of the GIL).
using TeRunLock = frameworks::RunLock;

// ---------------------------------------------------------------------------------------------
// Module set-up

void te_bind_names(py::module_ &m) {
    // An entry with two texts binds a whole module to a name; a third text picks one attribute of
    // that module. Functions further down find these names through `here`, so this has to run
    // before them. `pickle` is needed for its UnpicklingError, by which load_engine recognises a
    // file that is no bundle.
    tvx::bind_imports(m, {{"logging", "logging"},
                          {"os", "os"},
                          {"pickle", "pickle"},
                          {"sys", "sys"},
                          {"OrderedDict", "collections", "OrderedDict"},
                          {"Tuple", "typing", "Tuple"},
                          {"List", "typing", "List"},
                          {"Optional", "typing", "Optional"},
                          {"Dict", "typing", "Dict"},
                          {"Any", "typing", "Any"},
                          {"np", "numpy"},
                          {"tensorrt", "tensorrt"},
                          {"TARVEX_VERSION", "tarvex", "__version__"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"FailedToLoadCheckpointError", "tarvex.common.exceptions", "FailedToLoadCheckpointError"},
                          {"LoggerManager", "tarvex.common.logger_factory", "LoggerManager"},
                          {"CaptureWrites", "tarvex.common.utils", "CaptureWrites"},
                          {"GPUTimer", "tarvex.common.utils", "GPUTimer"},
                          {"CPUTimer", "tarvex.common.utils", "CPUTimer"},
                          {"TRT_VERSION", "tarvex.inference.config", "TRT_VERSION"},
                          {"GPU_PRESENT", "tarvex.inference.config", "GPU_PRESENT"}});
}

void te_bind_logger_and_versions(py::module_ &m) {
    // Bound before the logger is made, because the next statement reads the value back through
    // `here`.
    m.attr("DEFAULT_TRT_LOGGING_VERBOSITY") = here("logging").attr("WARNING");
    m.attr("logger") = here("LoggerManager")
                           .attr("get_and_update_logger")("tensorrt", py::arg("log_level") =
                                                                          here("DEFAULT_TRT_LOGGING_VERBOSITY"));
    m.attr("DEFAULT_PLATFORM_MAJOR_VERSION_FOR_CHECKPOINTS") = py::str("3");
    m.attr("DEFAULT_TARVEX_MAJOR_VERSION_FOR_CHECKPOINTS") = py::str("3");
    // Maps the major version of the platform that wrote a bundle to the tarvex-gpu major version
    // it needs. A platform version "4.2" has the major part "4" and so maps to "3". The default
    // key is "3" as well, so the table ends up with two keys, and load_engine refuses a major
    // version that is not among them.
    py::dict mappings;
    mappings[here("DEFAULT_PLATFORM_MAJOR_VERSION_FOR_CHECKPOINTS")] = here("DEFAULT_TARVEX_MAJOR_VERSION_FOR_CHECKPOINTS");
    mappings["3"] = "3";
    mappings["4"] = "3";
    m.attr("PLATFORM_MAPPINGS_TO_TARVEX_VERSIONS") = mappings;
}

// PyCUDA is needed only to run engines: a missing package is reported and importing goes on.
void te_import_pycuda(py::module_ &m) {
    try {
        // The driver module is bound as `cuda`, the name under which the runner's functions look
        // up events, copies and allocations. It is bound first, so it stays in place if one of the
        // later imports is the one that is missing.
        m.attr("cuda") = tvx::import("pycuda.driver");
        tvx::import("pycuda.driver");
        m.attr("pycuda") = tvx::import("pycuda");
        tvx::import("pycuda.gpuarray");
        tvx::import("pycuda.autoinit");
    } catch (py::error_already_set &e) {
        // A missing module is the one failure let through. An error raised by an installed PyCUDA,
        // such as a driver that does not start, still stops the import.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        te_log(tvx::WARNING, "problem importing package: \"pycuda\" (this will effect execution only if using pycuda)",
               nullptr);
    }
}

// Registers TensorRT's plug-ins and checks for a GPU; either failure is reported, not raised.
void te_load_tensorrt(py::module_ &m) {
    try {
        // `trt` is bound before the plug-ins and the GPU are checked, so a failure in those checks
        // leaves the name usable for the class definitions that follow.
        m.attr("trt") = tvx::import("tensorrt");
        here("trt").attr("init_libnvinfer_plugins")(py::none(), "");
        here("trt").attr("get_plugin_registry")();
        // Raised inside the try block on purpose: the AssertionError branch below turns it into a
        // warning that carries this text.
        if (!tvx::truthy(here("GPU_PRESENT"))) tvx::raise(PyExc_AssertionError, kTeNoGpu);
    } catch (py::error_already_set &e) {
        // An ImportError knows the missing module's name, so the warning can give just that. The
        // three exception classes are not derived from one another, so the order of the branches
        // does not matter.
        if (e.matches(PyExc_ImportError)) {
            te_log(tvx::WARNING, "Skipping TensorRT import, missing backend package: " + tvx::str(e.value().attr("name")),
                   nullptr);
        } else if (e.matches(PyExc_OSError)) {
            // An OSError (a native library that cannot be loaded) names no module: its text says what is missing.
            te_log(tvx::WARNING, "Skipping TensorRT import, missing backend package: " + tvx::str(e.value()), nullptr);
        } else if (e.matches(PyExc_AssertionError)) {
            te_log(tvx::WARNING, "Skipping TensorRT Loading: no visible GPU: " + tvx::str(e.value()), nullptr);
        } else {
            throw;
        }
    }
}

// NumPy type <-> PyTorch data type, empty without PyTorch.
void te_bind_dtype_tables(py::module_ &m) {
    // Empty tables are bound before PyTorch is tried, so later lookups find them in either case.
    // The torch output path takes an empty reverse table to mean that PyTorch is not installed.
    m.attr("numpy_to_torch_dtype_dict") = py::dict();
    m.attr("torch_to_numpy_dtype_dict") = py::dict();
    try {
        m.attr("torch") = tvx::import("torch");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    py::object np = here("np"), torch = here("torch");
    py::dict to_torch;
    // Keys are NumPy scalar types such as `np.float32`, the form that TensorRT's `nptype` returns,
    // so an engine's data type can be looked up without conversion. `np.dtype` objects are not
    // what is stored here.
    for (const char *name : {"bool", "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64",
                             "complex64", "complex128"}) {
        // NumPy 1.24 has no `np.bool`; its boolean type, the one TensorRT's nptype gives, is `np.bool_`.
        py::object key = std::string(name) == "bool" ? np.attr("bool_") : np.attr(name);
        to_torch[key] = torch.attr(name);
    }
    py::dict to_numpy;
    // The eleven types pair off one to one, so turning the table round loses no entry.
    for (auto item : to_torch) to_numpy[item.second] = item.first;
    m.attr("numpy_to_torch_dtype_dict") = to_torch;
    m.attr("torch_to_numpy_dtype_dict") = to_numpy;
}

// ---------------------------------------------------------------------------------------------
// TRTExecutionHandle

void te_define_handle(py::module_ &m) {
    // Carries the CUDA events of one execution from `_forward_pass` to whoever waits for it.
    // Holding them as attributes keeps them alive while the device may still have to reach them.
    tvx::ClassBuilder b(m, "TRTExecutionHandle", py::tuple());
    b.def(
        "__init__",
        [](py::object self, EventArg input_consumed, EventArg started, EventArg complete) {
            self.attr("_input_consumed_event") = input_consumed.obj;
            self.attr("_execution_started_event") = started.obj;
            self.attr("_execution_complete_event") = complete.obj;
        },
        py::kw_only(), py::arg("input_consumed_event"), py::arg("execution_started_event"),
        py::arg("execution_complete_event"));
    b.def(
        "wait",
        [](py::object self) -> py::object {
            py::object complete = self.attr("_execution_complete_event");
            // `time_till` needs both events to have happened. The start event is recorded earlier
            // on the same stream, so waiting for the completion event covers both.
            complete.attr("synchronize")();
            return self.attr("_execution_started_event").attr("time_till")(complete);
        },
        py::doc("Blocks until the execution has completed; returns its time on the GPU in milliseconds."));
    b.def("_wait_for_input_buffer_reuse", [](py::object self) { tvx::raise(PyExc_NotImplementedError); });
    b.build();
}

// ---------------------------------------------------------------------------------------------
// VeskTRTEngineRunner: buffers and bindings

py::object te_engine_dtype(py::handle self, py::handle binding) {
    // Gives a NumPy scalar type, not a dtype object: callers that need an item size or a
    // comparison with an array's dtype wrap it in `np.dtype` first.
    return here("trt").attr("nptype")(self.attr("engine").attr("get_binding_dtype")(binding));
}

// A page-locked host array of `shape` and `dtype`, its contents as allocated.
py::object te_host_buffer(py::handle shape, py::handle dtype) {
    // The volume is the product of the dimensions, so (1, 3, 224, 224) asks for 150528 elements.
    // The flat array is then viewed in the wanted shape without a copy, so the memory stays
    // page-locked, as the asynchronous copy of outputs to the host requires.
    py::object count = here("trt").attr("volume")(shape);
    return here("cuda").attr("pagelocked_empty")(count, dtype).attr("reshape")(shape);
}

// A dimension below zero marks a size that is still open: (-1, 3, 224, 224) is dynamic, (1, 3,
// 224, 224) is not. A zero dimension does not count as dynamic, and neither does an empty shape.
py::object te_is_dynamic(py::object self, ShapeArg shape) {
    py::int_ zero(0);
    for (auto dim : shape.obj) {
        // The comparison returns -1 with a Python error set when the dimension cannot be compared,
        // which has to be told apart from plain true or false.
        const int below = PyObject_RichCompareBool(dim.ptr(), zero.ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below) return py::bool_(true);
    }
    return py::bool_(false);
}

// Bindings are numbered profile after profile, with the same number for each profile. With 4
// bindings and 2 profiles there are 2 per profile, so profile 1 covers the indices from 2 up to
// but not including 4. The result is (inputs, outputs), both in ascending order, and the buffer
// lists elsewhere follow that order.
py::object te_get_binding_idxs(py::object self, EngineArg engine_arg, IntArg profile_index) {
    py::object engine = engine_arg.obj;
    py::object per_profile = tvx::checked(
        PyNumber_FloorDivide(engine.attr("num_bindings").ptr(), engine.attr("num_optimization_profiles").ptr()));
    py::object start = profile_index.obj * per_profile;
    py::object end = start + per_profile;
    py::list inputs, outputs;
    for (auto i : tvx::builtin("range")(start, end))
        (tvx::truthy(engine.attr("binding_is_input")(i)) ? inputs : outputs).append(i);
    return py::make_tuple(inputs, outputs);
}

// Reads the profile number and the stream from the runner, so both must be set before the first
// call. On version 7 the choice is a plain property; otherwise it is queued on the stream, and a
// caller that depends on it having taken effect must wait for the stream.
void te_select_profile(py::handle self, py::handle context) {
    py::object profile = self.attr("optimization_profile_number");
    if (tvx::truthy(here("VeskTRTEngineRunner").attr("is_using_trt_7")()))
        context.attr("active_optimization_profile") = profile;
    else
        context.attr("set_optimization_profile_async")(py::arg("profile_index") = profile,
                                                       py::arg("stream_handle") = self.attr("stream").attr("handle"));
}

// Makes one page-locked host array per input binding. Nothing fills them: their contents are
// whatever the allocation held, and they serve to fix shapes and data types and to feed the first
// inferences.
py::object te_get_random_inputs(py::object self, EngineArg engine, ContextArg context_arg, IndicesArg idxs) {
    py::object context = context_arg.obj;
    py::list buffers;
    for (auto i : idxs.obj) {
        py::object shape = context.attr("get_binding_shape")(i);
        py::object dtype = te_engine_dtype(self, i);
        if (tvx::truthy(self.attr("is_dynamic")(shape))) {
            te_select_profile(self, context);
            // The profile choice may be queued work on the stream, so it is waited for before
            // going on.
            self.attr("stream").attr("synchronize")();
            // A profile's shapes come as smallest, optimum and largest; index 1 takes the optimum.
            // For batch sizes 1, 8 and 32 the array is made for a batch of 8.
            shape = engine.obj.attr("get_profile_shape")(self.attr("optimization_profile_number"), i)[py::int_(1)];
        }
        buffers.append(te_host_buffer(shape, dtype));
    }
    return std::move(buffers);
}

// "input 0 (binding 'x')": an input by its position among the inputs and its binding's name.
std::string te_input_label(py::handle self, size_t position, py::handle binding) {
    return "input " + std::to_string(position) + " (binding " +
           tvx::str(py::repr(self.attr("engine").attr("get_binding_name")(binding))) + ")";
}

// tuple(seq)
py::object te_tuple(py::handle seq) { return tvx::checked(PySequence_Tuple(seq.ptr())); }

// The runtime turned down an input shape (it logged why): the error names the shape and, where the
// engine tells it, the range of the context's optimisation profile.
[[noreturn]] void te_refuse_shape(py::handle self, py::handle context, size_t position, py::handle binding,
                                  py::handle shape) {
    // Stays empty when the engine cannot tell the range, so the error still names the refused
    // shape and its input.
    std::string range;
    tvx::quietly([&] {
        // The profile is asked of the context, because that is the one the runtime checked the
        // shape against.
        py::object shapes = self.attr("engine").attr("get_profile_shape")(context.attr("active_optimization_profile"),
                                                                          binding);
        range = ": its optimisation profile takes shapes from " + tvx::str(te_tuple(shapes[py::int_(0)])) + " to " +
                tvx::str(te_tuple(shapes[py::int_(2)]));
    });
    // For a profile with batches of 1 to 32, the text reads: The engine refused the shape (64, 3)
    // of input 0 (binding 'x'): its optimisation profile takes shapes from (1, 3) to (32, 3).
    tvx::raise(PyExc_ValueError, "The engine refused the shape " + tvx::str(te_tuple(shape)) + " of " +
                                     te_input_label(self, position, binding) + range);
}

// Sets the input shapes on the context, then sizes the outputs from what the runtime derives. Only
// the shapes of the host inputs are read, not their data, and the device buffers for inputs are
// made separately by te_device_inputs. The context keeps the new shapes even when a later step
// fails, which is why te_reallocate sets the old ones again.
py::object te_allocate_device_memory(py::object self, ContextArg context_arg, ArraysArg host_inputs,
                                     IndicesArg input_idxs, IndicesArg output_idxs) {
    py::object context = context_arg.obj;
    size_t position = 0;
    for (auto pair : tvx::builtin("zip")(host_inputs.obj, input_idxs.obj)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        py::object shape = p[0].attr("shape");
        // The runtime answers with false for a shape it does not take, without raising, so the
        // result has to be tested.
        if (!tvx::truthy(context.attr("set_binding_shape")(p[1], shape)))
            te_refuse_shape(self, context, position, p[1], shape);
        ++position;
    }
    // Output shapes can be read only once the inputs have their shapes, so this stands between the
    // two loops.
    if (!tvx::truthy(context.attr("all_binding_shapes_specified"))) tvx::raise(PyExc_AssertionError);
    py::list host_outputs, device_outputs;
    for (auto i : output_idxs.obj) {
        py::object buffer = te_host_buffer(context.attr("get_binding_shape")(i), te_engine_dtype(self, i));
        host_outputs.append(buffer);
        // The device buffer takes its byte count from the host array, so the later copy to the
        // host fills that array exactly.
        device_outputs.append(here("cuda").attr("mem_alloc")(buffer.attr("nbytes")));
    }
    return py::make_tuple(host_outputs, device_outputs);
}

// One device buffer per input binding, each of its binding's current shape and data type.
py::list te_device_inputs(py::handle self) {
    // Sizes come from the shapes now set on the context, so the binding shapes must be set before
    // this is called; te_init and te_reallocate both call allocate_device_memory first.
    py::object context = self.attr("execution_context");
    py::object np = here("np"), volume = here("trt").attr("volume");
    py::list buffers;
    for (auto i : self.attr("input_binding_idxs")) {
        py::object count = volume(context.attr("get_binding_shape")(i));
        // Bytes are elements times item size: a float32 input of shape (1, 3, 224, 224) needs
        // 150528 * 4 = 602112 bytes.
        buffers.append(
            here("cuda").attr("mem_alloc")(count * np.attr("dtype")(te_engine_dtype(self, i)).attr("itemsize")));
    }
    return buffers;
}

// [tuple(a.shape) for a in arrays]
py::list te_shapes_of(py::handle arrays) {
    py::list shapes;
    for (auto a : arrays) shapes.append(py::tuple(a.attr("shape")));
    return shapes;
}

// Every input is checked against its binding before anything is allocated or copied: a NumPy array
// of the binding's data type that holds data. Buffers are made for exact shapes: another shape of any
// input sets the binding shapes (the runtime may refuse them) and makes new input and output buffers
// from the bindings, so no copy can run past the end of its buffer. The arrays to copy come back: an
// array in another memory layout (strided, reversed, transposed, broadcast) is copied into a
// C-ordered array of its values first, and an array of a subclass (a masked array) counts as its data.
py::list te_check_inputs(py::handle self, py::handle x) {
    py::object idxs = self.attr("input_binding_idxs");
    const size_t expected = py::len(idxs);
    // The count is checked first: the loop below indexes the binding list by position, and the
    // copy pairs arrays with buffers by `zip`, which would silently stop at the shorter list.
    if (py::len(x) != expected)
        tvx::raise(PyExc_ValueError, "The engine takes " + std::to_string(expected) + " input arrays (one per input "
                                     "binding), but " + std::to_string(py::len(x)) + " were given");
    py::object np = here("np");
    py::object ndarray = np.attr("ndarray");
    py::list arrays;
    size_t position = 0;
    for (auto h_input : x) {
        py::object binding = idxs[py::int_(position)];
        if (!py::isinstance(h_input, ndarray))
            tvx::raise(PyExc_TypeError, "The " + te_input_label(self, position, binding) + " is a " +
                                            tvx::str(py::type::handle_of(h_input).attr("__name__")) +
                                            ", not a NumPy array");
        // Wrapped in `np.dtype` so that it compares with an array's dtype. The comparison includes
        // byte order, so an array of the right type in the other byte order is refused too;
        // nothing is converted for the caller.
        py::object dtype = np.attr("dtype")(te_engine_dtype(self, binding));
        py::object given = h_input.attr("dtype");
        if (!given.equal(dtype))
            tvx::raise(PyExc_ValueError, "The " + te_input_label(self, position, binding) + " holds " +
                                             tvx::str(given) + " data, but the engine takes " +
                                             tvx::str(dtype) + " there");
        // One zero dimension is enough: (0, 3, 224, 224) has size 0.
        if (py::object(h_input.attr("size")).equal(py::int_(0)))
            tvx::raise(PyExc_ValueError, "The " + te_input_label(self, position, binding) + " has the shape " +
                                             tvx::str(h_input.attr("shape")) +
                                             ", which holds no data: an empty batch cannot be run");
        py::object array = py::reinterpret_borrow<py::object>(h_input);
        // An exact type test, not isinstance, because subclasses have passed the check above and
        // must be reduced to a plain array here.
        if (!py::type::handle_of(array).is(ndarray)) array = np.attr("asarray")(array);
        // The device copy reads the array's memory as one run of bytes. A transposed array or a
        // slice such as `x[::2]` has its values in another order or with gaps, so it is rewritten
        // in C order; an array that is already contiguous is passed on without a copy.
        if (!tvx::truthy(array.attr("flags").attr("c_contiguous")))
            array = np.attr("array")(array, py::arg("dtype") = dtype, py::arg("order") = "C");
        arrays.append(array);
        ++position;
    }
    return arrays;
}

// New buffers for inputs of other shapes; where the runtime refuses a shape (or an allocation fails)
// the binding shapes of the buffers in place are set again, so the runner goes on as before.
void te_reallocate(py::handle self, py::handle x, py::list shapes) {
    py::object context = self.attr("execution_context");
    try {
        // This changes the shapes on the execution context first, so from here until the end the
        // context and the buffers in place may disagree. The catch block below restores that
        // agreement on failure.
        py::tuple outputs = self.attr("allocate_device_memory")(context, x, self.attr("input_binding_idxs"),
                                                                self.attr("output_binding_idxs"));
        // Follows the call above because it reads the new binding shapes from the context.
        py::list device_inputs = te_device_inputs(self);
        // Work queued before (an execution left running) may still use the buffers in place.
        self.attr("stream").attr("synchronize")();
        // The runner's buffers are replaced only after each allocation and the wait have
        // succeeded, so a failure before this point leaves the old set whole. An outputs list that
        // an earlier run returned stays valid for its holder, since a new list takes its place
        // here.
        self.attr("device_inputs") = device_inputs;
        self.attr("host_outputs") = outputs[0];
        self.attr("device_outputs") = outputs[1];
    } catch (py::error_already_set &) {
        // `_buffer_input_shapes` still holds the shapes of the old buffers at this point, as it is
        // written after the try block. A failure while restoring does not hide the first error.
        tvx::quietly([&] {
            for (auto pair : tvx::builtin("zip")(self.attr("input_binding_idxs"), self.attr("_buffer_input_shapes"))) {
                py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
                context.attr("set_binding_shape")(p[0], p[1]);
            }
        });
        throw;
    }
    // Written last, so that it describes buffers that are really in place. If it were set earlier,
    // a failed attempt would make the next run believe that its inputs fit.
    self.attr("_buffer_input_shapes") = shapes;
}

// Arrays copied from another layout are pageable memory of this call: the driver stages pageable
// memory before an asynchronous copy returns, so they may go when the call ends.
void te_copy_host_bindings_to_device(py::object self, ArraysArg x_arg) {
    TeRunLock lock(self.ptr());
    // The checks need no device, so they come before the context is pushed; wrong input leaves the
    // buffers and the binding shapes untouched.
    py::list x = te_check_inputs(self, x_arg.obj);
    te_in_context(self, [&] {
        py::list shapes = te_shapes_of(x);
        // The comparison is exact in both directions: going from a batch of 8 to one of 4 also
        // makes new buffers, because the output shapes and the number of bytes to copy follow the
        // input shape.
        if (!shapes.equal(self.attr("_buffer_input_shapes"))) te_reallocate(self, x, shapes);
        py::object copy = here("cuda").attr("memcpy_htod_async");
        py::object stream = self.attr("stream");
        te_settle_on_error(self, [&] {
            for (auto pair : tvx::builtin("zip")(x, self.attr("device_inputs"))) {
                py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
                // The destination comes first: the device buffer, then the host array. The call
                // only queues the copy; the execution is queued behind it on the same stream, so
                // it sees the finished data.
                copy(p[1], p[0], py::arg("stream") = stream);
            }
        });
    });
}

// ---------------------------------------------------------------------------------------------
// VeskTRTEngineRunner: execution

// The addresses of the active profile's buffers, each at its binding index.
py::list te_bindings(py::handle self) {
    // The engine expects a list with a slot for each binding of every profile, not only for those
    // of the active one. With 4 bindings and profile 1 in use, slots 0 and 1 stay 0, and slots 2
    // and 3 receive the addresses of the input and output buffers.
    py::object engine = self.attr("engine");
    const Py_ssize_t n = engine.attr("num_bindings").cast<Py_ssize_t>();
    py::list bindings(n);
    for (Py_ssize_t i = 0; i < n; ++i) bindings[i] = py::int_(0);
    auto place = [&](const char *idxs, const char *buffers) {
        for (auto pair : tvx::builtin("zip")(self.attr(idxs), self.attr(buffers))) {
            py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
            // `int` of a PyCUDA allocation gives its device address. The list does not keep the
            // allocations alive; the runner's attributes do, which is why buffers must not be
            // replaced while an execution is running.
            bindings[p[0].cast<size_t>()] = tvx::builtin("int")(p[1]);
        }
    };
    place("input_binding_idxs", "device_inputs");
    place("output_binding_idxs", "device_outputs");
    return bindings;
}

// Queues one execution on the buffers in place and returns its handle. With `synchronize` false it
// returns while the device may still be working, and the caller has to use the handle or the
// stream to wait. Further keyword arguments are accepted and ignored.
py::object te_forward_pass(py::object self, BoolArg synchronize, py::kwargs) {
    TeRunLock lock(self.ptr());
    py::object handle;
    te_in_context(self, [&] { te_settle_on_error(self, [&] {
        py::object event = here("cuda").attr("Event");
        // Events belong to the CUDA context that is current when they are made, so they are
        // created inside te_in_context.
        py::object consumed = event(), started = event(), complete = event();
        // Built afresh for each execution, because a copy of inputs with other shapes may have
        // replaced the buffers since the last one.
        py::list bindings = te_bindings(self);
        py::object stream = self.attr("stream");
        // The stream works in order, so recording one event before and one after the execution
        // makes the span between them the time of the execution on the GPU.
        started.attr("record")(stream);
        self.attr("execution_context")
            .attr("execute_async_v2")(py::arg("bindings") = bindings, py::arg("stream_handle") = stream.attr("handle"));
        complete.attr("record")(stream);
        handle = here("TRTExecutionHandle")(py::arg("input_consumed_event") = consumed,
                                            py::arg("execution_started_event") = started,
                                            py::arg("execution_complete_event") = complete);
        // Waiting happens inside both wrappers, so an error that surfaces here is still followed
        // by the wait for the stream and the pop of the context.
        if (tvx::truthy(synchronize.obj)) handle.attr("wait")();
    }); });
    return handle;
}

// Fills the runner's host output arrays in place and returns nothing; te_run hands those arrays
// out afterwards.
void te_copy_device_bindings_to_host(py::object self, py::object telemetry_dict) {
    TeRunLock lock(self.ptr());
    // A wall-clock timer that runs until the stream is empty, so an execution still running when
    // this is called counts towards the measured time.
    py::object timer = here("CPUTimer")();
    timer.attr("start")();
    te_in_context(self, [&] {
        py::object copy = here("cuda").attr("memcpy_dtoh_async");
        py::object stream = self.attr("stream");
        te_settle_on_error(self, [&] {
            for (auto pair : tvx::builtin("zip")(self.attr("host_outputs"), self.attr("device_outputs"))) {
                py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
                copy(p[0], p[1], py::arg("stream") = stream);
            }
        });
        // The copies are only queued above. Without this wait the host arrays could be read
        // half-written, and the timer would stop too early.
        stream.attr("synchronize")();
    });
    py::object ms = timer.attr("stop")();
    // The caller's dict must already hold a list under "d_to_h". An empty dict is falsy and so
    // counts as no telemetry, like None.
    if (tvx::truthy(telemetry_dict)) telemetry_dict["d_to_h"].attr("append")(ms);
    te_log(tvx::DEBUG, "np.ndarray creation took " + te_two_places(ms) + "ms", "_copy_device_bindings_to_host");
}

// Each output is copied into a new tensor as soon as it is made; where making a later one fails (the
// device is out of memory), the copies queued into the earlier tensors are waited for before the
// tensors go.
py::object te_copy_device_outputs_to_torch_tensor(py::object self, py::object telemetry_dict) {
    // Gives new torch tensors on the GPU, in the order of the output bindings. They own their
    // memory, so unlike the host arrays they are not overwritten by the next run.
    TeRunLock lock(self.ptr());
    py::list outputs;
    py::object ms;
    te_in_context(self, [&] {
        py::object stream = self.attr("stream");
        py::object timer = here("GPUTimer")(py::arg("device") = self.attr("_device_id"), py::arg("stream") = stream);
        timer.attr("start")();
        py::object idxs = self.attr("output_binding_idxs");
        py::object context = self.attr("execution_context");
        size_t i = 0;
        te_settle_on_error(self, [&] {
            for (auto d_output : self.attr("device_outputs")) {
                // The counter runs beside the device buffers, which were made in the order of
                // `output_binding_idxs`, so position i in one list belongs to position i in the
                // other.
                py::object index = idxs[py::int_(i++)];
                // The shape is read from the context at each call, since it follows the input
                // shapes of the current run.
                py::object shape = context.attr("get_binding_shape")(index);
                py::object dtype = te_engine_dtype(self, index);
                py::object torch_dtype = here("numpy_to_torch_dtype_dict").attr("get")(dtype);
                if (torch_dtype.is_none()) {
                    // A failed lookup has two causes. An empty table means that PyTorch is missing
                    // altogether; a filled one means that PyTorch is there but this data type has
                    // no entry.
                    if (!tvx::truthy(here("torch_to_numpy_dtype_dict")))
                        tvx::raise(PyExc_RuntimeError, "\"torch\" is not installed. Please install \"torch\" in order to "
                                                       "use GPU outputs. You can also use output_device=\"cpu\"");
                    tvx::raise(PyExc_RuntimeError, "Unsupported torch dtype: " + tvx::str(dtype));
                }
                py::object create = here("CPUTimer")();
                create.attr("start")();
                // The memory comes uninitialised, which is enough because the copy below covers
                // the whole tensor.
                py::object tensor = here("torch").attr("empty")(py::arg("size") = py::tuple(shape),
                                                                 py::arg("dtype") = torch_dtype, py::arg("device") = "cuda");
                py::object created_ms = create.attr("stop")();
                te_log(tvx::DEBUG, "Created torch tensor in " + te_two_places(created_ms) + "ms",
                       "_copy_device_outputs_to_torch_tensor");
                py::object to_gpu_ptr = tvx::builtin("int")(tensor.attr("data_ptr")());
                py::object from_gpu_ptr = tvx::builtin("int")(d_output);
                // Bytes to copy are item size times element count: a float32 tensor of shape (1,
                // 1000) gives 4 * 1000 = 4000.
                py::object size = tensor.attr("element_size")() * tensor.attr("nelement")();
                // Stored before its copy is queued. `outputs` lives outside the wrapped body, so
                // when a later step fails the tensor still exists while te_settle_on_error waits
                // for the stream.
                outputs.append(tensor);
                here("cuda").attr("memcpy_dtod_async")(to_gpu_ptr, from_gpu_ptr, size, stream);
            }
        });
        // Waits until the tensors are filled: the caller gets finished data, and the runner's
        // buffers are free for the next run.
        stream.attr("synchronize")();
        ms = timer.attr("stop")();
    });
    if (tvx::truthy(telemetry_dict)) telemetry_dict["d_to_h"].attr("append")(ms);
    te_log(tvx::DEBUG, "torch.cuda.Tensor creation took " + te_two_places(ms) + "ms",
           "_copy_device_outputs_to_torch_tensor");
    return std::move(outputs);
}

// Runs one inference from host inputs to outputs on the wanted hardware, holding the lock from the
// copy in to the copy out so that another thread cannot replace the buffers in between. Host
// outputs are the runner's own arrays: a later run with the same input shapes writes over them, so
// a caller who wants to keep them must copy them. Further keyword arguments are ignored.
py::object te_run(py::object self, ArraysArg x_arg, HardwareArg device_arg, TelemetryArg telemetry_arg,
                  py::kwargs) {
    py::handle x = x_arg.obj, output_device = device_arg.obj, telemetry_dict = telemetry_arg.obj;
    TeRunLock lock(self.ptr());
    // Shared by the runner's calls, so it is entered only with the lock held; otherwise the
    // messages of two runs would mix in one buffer.
    py::object capturer = self.attr("log_capturer");
    py::object outputs, trt_logs;
    tvx::with(capturer, [&](py::object logs) {
        trt_logs = logs;
        // Turns the argument into the enum's own member, so a plain value works as well and the
        // identity test against CPU further down is reliable.
        py::object device = here("InferenceHardware")(output_device);
        // The steps push the same context again and settle their own errors. This outer pair
        // covers what lies between them, for example a failing output step after the execution was
        // queued.
        te_in_context(self, [&] { te_settle_on_error(self, [&] {
            if (tvx::truthy(telemetry_dict)) {
                py::object event = here("cuda").attr("Event");
                // These two events enclose the input copies on the stream, so the "h_to_d" time is
                // measured on the device and not by the host's clock.
                py::object start = event(), finish = event();
                py::object stream = self.attr("stream");
                start.attr("record")(stream);
                self.attr("_copy_host_bindings_to_device")(py::arg("x") = x);
                finish.attr("record")(stream);
                // Must wait here: both events come before the execution on the stream, so once it
                // has completed they have happened too and `time_till` below can be read.
                self.attr("_forward_pass")(py::arg("synchronize") = true);
                telemetry_dict["h_to_d"].attr("append")(start.attr("time_till")(finish));
            } else {
                self.attr("_copy_host_bindings_to_device")(py::arg("x") = x);
                // Relies on the default of `synchronize`, which is true, so the execution has also
                // completed on this path before the outputs are copied.
                self.attr("_forward_pass")();
            }
            if (device.is(here("InferenceHardware").attr("CPU"))) {
                self.attr("_copy_device_bindings_to_host")(py::arg("telemetry_dict") = telemetry_dict);
                // Hands out the list itself, not a copy.
                outputs = self.attr("host_outputs");
            } else {
                outputs = self.attr("_copy_device_outputs_to_torch_tensor")(py::arg("telemetry_dict") = telemetry_dict);
            }
        }); });
    });
    // Read after the capture has ended; the text is kept until the buffer is cleared.
    py::object text = trt_logs.attr("output");
    // The runtime may log a problem without raising it. The test ignores case and looks for the
    // letters anywhere, so "ERROR: ..." and "Error in ..." both raise, even where the outputs were
    // already made.
    if (tvx::truthy(text) && tvx::truthy(text.attr("lower")().attr("__contains__")("error")))
        tvx::raise(PyExc_RuntimeError, "A runtime error happened during inference: " + tvx::str(text));
    capturer.attr("clear_buffer")();
    return outputs;
}

// ---------------------------------------------------------------------------------------------
// VeskTRTEngineRunner: the bundle reader

// A bundle holds plain values only: a stream that names any class or function (save the byte-string
// helper of pickle protocols 0 to 2) is refused like every stream that is no bundle, and so is then
// tried as a serialised engine.
std::string te_refused_global(const std::string &module, const std::string &name) {
    return "global '" + module + "." + name + "' is forbidden";
}

// Deserialises with the capturer active, so that what TensorRT logs on failure can be reported.
// The result may be None: te_init tests for that and then reads the captured text.
py::object te_deserialize(py::handle self, py::handle runtime, py::handle serialized) {
    py::object engine;
    tvx::with(self.attr("log_capturer"), [&](py::object) {
        engine = runtime.attr("deserialize_cuda_engine")(serialized);
    });
    return engine;
}

py::object te_version_mismatch_text(py::handle mapped) {
    const std::string sep = te_linesep();
    // The mapped value is a major version, so "3" gives the requirement tarvex-gpu~=3.0.
    return py::str("You are trying to load a TensorRT checkpoint that was tailor-made for another version or TensorRT "
                   "and tarvex-gpu." + sep + "You have tarvex-gpu in version " + tvx::str(here("TARVEX_VERSION")) +
                   " installed, which is incompatible with this checkpoint." + sep +
                   "Please install tarvex-gpu~=" + tvx::str(mapped) + ".0");
}

// Returns the engine with the tarvex-gpu major version its bundle maps to, or with None when the
// file was taken as a bare serialised engine. A file that does not read as a pickle of plain
// values, or whose "engine" entry is not bytes, goes the second way; other defects of a bundle
// raise FailedToLoadCheckpointError.
py::object te_load_engine(py::object self, StrArg filename_arg) {
    py::object filename = filename_arg.obj;
    py::object open = tvx::builtin("open");
    py::object path = py::str(filename);
    py::object first = open(path, "rb");
    py::object result;
    tvx::closing(first, [&] {
        py::object trt = here("trt");
        const bool trt7 = tvx::truthy(here("VeskTRTEngineRunner").attr("is_using_trt_7")());
        // On version 7 the capturer collects stderr and is no TensorRT logger, so the runtime gets
        // the plain one. On later versions the capturer implements the logger interface itself and
        // can be passed in directly.
        py::object runtime = trt.attr("Runtime")(self.attr(trt7 ? "trt_logger" : "log_capturer"));
        // The file as a serialised engine as it is.
        auto raw_engine = [&] {
            // Opened a second time because the bundle reader has already consumed part of the
            // first file, and the engine must be read from its first byte.
            py::object second = open(path, "rb");
            py::object engine;
            tvx::closing(second, [&] {
                tvx::with(self.attr("log_capturer"), [&](py::object) {
                    engine = runtime.attr("deserialize_cuda_engine")(second.attr("read")());
                    te_log(tvx::DEBUG, tvx::str(filename) + " is a native checkpoint", "load_engine");
                });
            });
            result = py::make_tuple(engine, py::none());
        };
        py::object bundle;
        try {
            bundle = engine_utils::plain_values::Reader(first, &te_refused_global).load();
        } catch (py::error_already_set &e) {
            if (!e.matches(here("pickle").attr("UnpicklingError"))) throw;
            // Not a pickle of plain values.
            raw_engine();
            // Leaves only the enclosing lambda: the file is closed and the result that raw_engine
            // stored is returned at the end.
            return;
        }
        if (!PyDict_Check(bundle.ptr()))
            tvx::raise(here("FailedToLoadCheckpointError"),
                       "Expected a pickled dict object, but unpickled and found " +
                           tvx::str(tvx::builtin("type")(bundle)) + ". This is not a valid TensorRT checkpoint.");
        // `get` makes a missing entry and one that holds None the same case, and both are refused
        // below.
        py::object serialized = bundle.attr("get")("engine");
        if (serialized.is_none())
            tvx::raise(here("FailedToLoadCheckpointError"),
                       "The file " + tvx::str(filename) + " is is a valid pickle, but there is no serialized engine "
                       "inside. Please check your checkpoint. feel free to contact Vesk's support.");
        // A serialised engine is a byte buffer, which the reader gives as a byte string or (from
        // protocol 5 on) a bytearray, handed on as it is; a bundle holding anything else there is no
        // bundle (nothing is made from the value: a number would otherwise be taken for a size).
        if (!PyBytes_Check(serialized.ptr()) && !PyByteArray_Check(serialized.ptr())) {
            raw_engine();
            return;
        }
        // A bundle without this entry is read as one from platform version "3".
        py::object platform_version =
            bundle.attr("get")("platform_version", here("DEFAULT_PLATFORM_MAJOR_VERSION_FOR_CHECKPOINTS"));
        // Checked here because the major part is found by splitting text; a number would fail
        // there with an unclear error.
        if (!PyUnicode_Check(platform_version.ptr()))
            tvx::raise(here("FailedToLoadCheckpointError"),
                       "The checkpoint's platform_version must be a text, but found " +
                           tvx::str(tvx::builtin("type")(platform_version)) + ". This is not a valid TensorRT checkpoint.");
        // "4.5.1" gives "4", which maps to "3". A "5.0" gives "5", which has no entry, so the
        // bundle is refused as one from a newer version.
        py::object platform_major = te_major(platform_version);
        py::object mappings = here("PLATFORM_MAPPINGS_TO_TARVEX_VERSIONS");
        if (!mappings.contains(platform_major))
            tvx::raise(here("FailedToLoadCheckpointError"),
                       "The checkpoint is compatible only with a newer version of TensorRT and tarvex-gpu (but we cannot "
                       "infer which one). Please upgrade tarvex-gpu in order to use it.");
        py::object mapped = mappings[platform_major];
        // A mismatch is only logged and loading is still tried. If TensorRT then rejects the
        // engine, te_report_load_failure names the version to install.
        if (!te_major(here("TARVEX_VERSION")).equal(mapped))
            te_log_object(tvx::WARNING, here("FailedToLoadCheckpointError")(te_version_mismatch_text(mapped)),
                          "load_engine");
        py::object engine = te_deserialize(self, runtime, serialized);
        te_log(tvx::DEBUG, tvx::str(filename) + " is a vesk checkpoint", "load_engine");
        // The version is passed on even if the engine came out as None, because the failure report
        // needs it.
        result = py::make_tuple(engine, mapped);
    });
    return result;
}

// ---------------------------------------------------------------------------------------------
// VeskTRTEngineRunner: construction and release

// Logs what TensorRT said while the engine failed to load and raises the fitting error.
[[noreturn]] void te_report_load_failure(py::handle self, py::handle path, py::handle major) {
    const std::string sep = te_linesep();
    py::object failed = here("FailedToLoadCheckpointError");
    // The captured text is one string, so it is cut at line ends and logged line by line. With
    // nothing captured the split still gives one empty piece, and the final error below is raised.
    py::object pieces = py::str(self.attr("log_capturer").attr("output")).attr("split")(here("os").attr("linesep"));
    for (auto piece_obj : pieces) {
        const std::string piece = tvx::str(piece_obj);
        te_log(tvx::ERROR, sep + "----------" + sep + piece + sep + "----------" + sep, "__init__");
        // The first line with this text decides which error is raised, and lines after it are not
        // logged. Lines without it are logged and passed over.
        if (piece.find("tag does not match") == std::string::npos) continue;
        // The version is known only for a bundle. A bare engine file comes with None, so the
        // message can name just the installed TensorRT version.
        if (!major.is_none()) {
            const std::string v = tvx::str(major);
            tvx::raise(failed, "TensorRT ERROR: Failed to load the checkpoint since it was compiled for Tarvex major "
                               "version " + v + "." + sep + "Please install \"tarvex-gpu~=" + v +
                                   ".0\" and try again. Feel free to contact Vesk's support.");
        }
        tvx::raise(failed, "The checkpoint is not compatible with the current version of TensorRT (" +
                               tvx::str(here("TRT_VERSION")) + "). Please use a different major version of tarvex-gpu "
                               "(refer to the TensorRT error above) and try again. Feel free to contact Vesk's support.");
    }
    // Reached when no captured line spoke of a tag mismatch.
    tvx::raise(failed, "Failed to load the model from \"" + tvx::str(path) +
                           "\" from an unknown reason. Please refer to the comments above or contact Vesk's support.");
}

// The construction-time inferences: one with host output, and with the coherency check one with GPU
// output compared against it.
void te_first_inferences(py::handle self, bool coherency) {
    te_log(tvx::INFO, "\tRunning inference...", "__init__");
    py::object np = here("np");
    py::object hardware = here("InferenceHardware");
    py::object inputs = self.attr("initial_host_inputs");
    py::object host = self.attr("run")(py::arg("x") = inputs, py::arg("output_device") = hardware.attr("CPU"));
    // Only the first output takes part in the comparison. The conversion to float32 puts both
    // sides into one type, whatever the engine returns.
    py::object host_result = host[py::int_(0)].attr("astype")(np.attr("float32"));
    // The run with host output above is made even without the check, so a failing engine shows
    // itself during construction.
    if (!coherency) return;
    py::object gpu = self.attr("run")(py::arg("x") = inputs, py::arg("output_device") = hardware.attr("GPU"));
    py::object gpu_result = gpu[py::int_(0)].attr("to")("cpu").attr("numpy")().attr("astype")(np.attr("float32"));
    try {
        te_log(tvx::INFO, "\tAsserting the results of the GPU and CPU...", "__init__");
        np.attr("testing").attr("assert_allclose")(host_result, gpu_result);
    } catch (py::error_already_set &e) {
        // Differing results are logged as an error but do not stop construction; any other failure
        // goes on to the caller.
        if (!e.matches(PyExc_AssertionError)) throw;
        te_log(tvx::ERROR, "The model did not return the same results for CPU and GPU inference. Something is wrong "
                           "with the current setup.", "__init__");
    }
}

// Builds a runner in an order that its steps depend on: loggers, then context and stream, then
// engine, profile, binding indices and buffers, and last the inferences that use them all.
// Attributes set here are read by name in the other functions, so moving a step means checking
// what it reads.
void te_init(py::object self, StrArg trt_ckpt_path, IntArg device, NpDtypeArg inference_dtype,
             IntArg optimization_profile, py::object assert_cross_hardware_coherency, IntArg verbosity,
             BoolArg profiling) {
    // Made first, because the run steps called at the end of construction already hold the lock.
    self.attr("_run_lock") = tvx::import("_thread").attr("RLock")();
    py::object manager = here("LoggerManager");
    manager.attr("get_and_update_logger")(
        "tensorrt", verbosity.obj.is_none() ? here("DEFAULT_TRT_LOGGING_VERBOSITY") : verbosity.obj);
    // The severity is taken from the logger's level after the update above, so TensorRT's logger
    // follows the requested verbosity.
    py::object severity =
        here("VeskTRTEngineLogger").attr("get_trt_severity_from_python_verbosity")(te_logger().attr("level"));
    self.attr("trt_logger") = here("trt").attr("Logger")(severity);
    // Both kinds of capturer are used alike from here on: as a context manager, with an `output`
    // text and a `clear_buffer` method. Code that uses the capturer must keep to these.
    if (tvx::truthy(here("VeskTRTEngineRunner").attr("is_using_trt_7")()))
        self.attr("log_capturer") = here("CaptureWrites")(here("sys").attr("__stderr__"));
    else
        self.attr("log_capturer") = here("VeskTRTEngineLogger")(self.attr("trt_logger"));

    tvx::import("pycuda.autoprimaryctx");
    py::object cuda = tvx::import("pycuda.driver");
    self.attr("_inference_dtype") = inference_dtype.obj;
    self.attr("_device_id") = device.obj;
    // Creating a context also makes it current on this thread, so the stream below belongs to it.
    // It stays on the thread's context stack after construction; te_del takes it off again.
    self.attr("device_context") = cuda.attr("Device")(device.obj).attr("make_context")();
    self.attr("stream") = cuda.attr("Stream")();

    py::tuple loaded = self.attr("load_engine")(trt_ckpt_path.obj);
    py::object major = loaded[1];
    self.attr("engine") = loaded[0];
    py::object engine = self.attr("engine");
    // TensorRT reports a rejected engine by returning None, so this has to be tested before the
    // engine is first used.
    if (engine.is_none()) te_report_load_failure(self, trt_ckpt_path.obj, major);
    // Drops the messages of a successful load.
    self.attr("log_capturer").attr("clear_buffer")();
    te_log(tvx::DEBUG, "Successfully loaded the engine", "__init__");
    te_log(tvx::DEBUG, "Creating a new execution context", "__init__");
    self.attr("execution_context") = engine.attr("create_execution_context")();
    py::object context = self.attr("execution_context");
    if (tvx::truthy(profiling.obj)) {
        te_log(tvx::WARNING, kTeProfilingWarning, "__init__");
        // Attached before the first inference, so that layer times are recorded from the start.
        // The runner's `layers_dataframe` property reads them through the execution context.
        context.attr("profiler") = here("TarvexTRTProfiler")();
    }
    // Set before te_select_profile, which reads it from the runner.
    self.attr("optimization_profile_number") = optimization_profile.obj;
    te_select_profile(self, context);

    // Takes the index from the context, so that the bindings match the profile it reports as
    // active.
    py::tuple idxs = self.attr("get_binding_idxs")(engine, context.attr("active_optimization_profile"));
    self.attr("input_binding_idxs") = idxs[0];
    self.attr("output_binding_idxs") = idxs[1];
    self.attr("initial_host_inputs") = self.attr("get_random_inputs")(engine, context, self.attr("input_binding_idxs"));
    py::object initial = self.attr("initial_host_inputs");
    // Also sets the binding shapes on the context, which te_device_inputs needs just below.
    py::tuple outputs = self.attr("allocate_device_memory")(context, initial, self.attr("input_binding_idxs"),
                                                            self.attr("output_binding_idxs"));
    self.attr("device_inputs") = te_device_inputs(self);
    self.attr("host_outputs") = outputs[0];
    self.attr("device_outputs") = outputs[1];
    // The input shapes the buffers were made for; a run with other input shapes makes new ones.
    self.attr("_buffer_input_shapes") = te_shapes_of(initial);

    te_log(tvx::INFO, "\tInitialized Input Shapes: " + tvx::str(te_shapes_of(initial)), "__init__");
    te_log(tvx::INFO, "\tInitialized Output Shapes: " + tvx::str(te_shapes_of(self.attr("host_outputs"))), "__init__");
    // Comes after the buffers and their recorded shapes are in place, since a run compares its
    // inputs with those shapes and would otherwise have nothing to compare with.
    te_first_inferences(self, tvx::truthy(assert_cross_hardware_coherency));
    te_log(tvx::INFO, "\nFinished initializing VeskTRTEngineRunner", "__init__");
}

// Takes the runner's context off this thread's context stack wherever it lies: contexts pushed
// above it (another runner's) are popped first and pushed back in their order, so releasing one
// runner never pops another's. A context that is not on this thread's stack is left alone.
void te_remove_context(py::handle context) {
    // `get_current` and `pop` act on the thread's stack and not on one context, so they are called
    // on the class.
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(context));
    std::vector<py::object> above;
    // With the stack A, X, B, C from bottom to top and X to be removed, C, B and X are popped,
    // then B and C are pushed back, leaving A, B, C. If the context is not found, the loop ends on
    // an empty stack and each popped context is put back.
    while (true) {
        py::object current = cls.attr("get_current")();
        if (current.is_none()) break;
        cls.attr("pop")();
        if (current.equal(context)) break;
        above.push_back(current);
    }
    // Contexts were collected from the top down, so they are pushed in reverse to regain their
    // order.
    for (auto it = above.rbegin(); it != above.rend(); ++it) it->attr("push")();
}

void te_del(py::object self) {
    try {
        // Construction may have failed before the context was made, and then there is nothing to
        // release.
        if (!py::hasattr(self, "device_context")) return;
        // Work left queued (executions of an asynchronous benchmark) uses the buffers that go with the runner.
        if (py::hasattr(self, "stream"))
            tvx::quietly([&] { te_in_context(self, [&] { self.attr("stream").attr("synchronize")(); }); });
        // Runs even if the wait above failed, so the runner's context does not remain on this
        // thread's stack.
        te_remove_context(self.attr("device_context"));
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;
        te_log(tvx::ERROR, "Error in CUDA Cleanup:" + tvx::str(e.value()), "__del__");
    }
}

void te_define_runner(py::module_ &m) {
    tvx::ClassBuilder b(m, "VeskTRTEngineRunner", py::tuple());
    // The argument names and defaults form the Python interface. The functions in this file call
    // several of these methods by keyword, so a renamed argument must be changed in those calls
    // too.
    b.def("__init__", &te_init, py::arg("trt_ckpt_path"), py::arg("device") = 0, py::arg("inference_dtype") = py::none(),
          py::arg("optimization_profile") = 0, py::arg("assert_cross_hardware_coherency") = false,
          py::arg("verbosity") = py::none(), py::arg("profiling") = false);
    b.def("_copy_host_bindings_to_device", &te_copy_host_bindings_to_device, py::arg("x"));
    b.def("_copy_device_outputs_to_torch_tensor", &te_copy_device_outputs_to_torch_tensor,
          py::arg("telemetry_dict") = py::none());
    b.def("_copy_device_bindings_to_host", &te_copy_device_bindings_to_host, py::arg("telemetry_dict") = py::none());
    b.def("_forward_pass", &te_forward_pass, py::kw_only(), py::arg("synchronize") = true);
    // The default is looked up once, while the class is being defined, so InferenceHardware has to
    // be bound by then.
    b.def("run", &te_run, py::arg("x"), py::arg("output_device") = here("InferenceHardware").attr("CPU"),
          py::arg("telemetry_dict") = py::none());
    b.def("is_dynamic", &te_is_dynamic, py::arg("shape"));
    b.def("allocate_device_memory", &te_allocate_device_memory, py::arg("context"), py::arg("host_inputs"),
          py::arg("input_binding_idxs"), py::arg("output_binding_idxs"));
    b.def("get_binding_idxs", &te_get_binding_idxs, py::arg("engine"), py::arg("profile_index"));
    b.def("load_engine", &te_load_engine, py::arg("filename"));
    b.def("get_random_inputs", &te_get_random_inputs, py::arg("engine"), py::arg("context"),
          py::arg("input_binding_idxs"));
    // Passes on the table of the profiler that te_init attaches when `profiling` is true.
    b.attr("layers_dataframe", tvx::property([](py::object self) -> py::object {
               return self.attr("execution_context").attr("profiler").attr("layers_dataframe");
           }));
    b.def("__del__", &te_del);
    // "7.2.3" gives true and "8.6.1" gives false. A version that is not text, such as None, also
    // gives false, so the code then takes the paths for later versions.
    b.def_static("is_using_trt_7", []() -> py::object {
        py::object version = here("TRT_VERSION");
        return py::bool_(PyUnicode_Check(version.ptr()) && tvx::truthy(version.attr("startswith")("7")));
    });
    b.def_static(
        "trt_dtype_to_np_type",
        [](py::object trt_dtype) -> py::object { return here("np").attr("dtype")(here("tensorrt").attr("nptype")(trt_dtype)); },
        py::arg("trt_dtype"));
    b.build();
}

// ---------------------------------------------------------------------------------------------
// VeskTRTEngineLogger

void te_define_logger(py::module_ &m) {
    // `super` needs the finished class, which does not exist yet while its methods are being
    // defined. The lambdas share this holder, and it is filled once the class has been built.
    auto cls = std::make_shared<py::object>();
    py::object base = here("trt").attr("ILogger");
    tvx::ClassBuilder b(m, "VeskTRTEngineLogger", py::make_tuple(base),
                        tvx::docstring({"Implements TensorRT 8's logger interface: wraps the TensorRT logger passed "
                                        "to it and buffers everything logged between __enter__ and __exit__."})
                            .c_str());
    b.def("__init__", [base](py::object self, py::object logger_to_wrap) {
        // The native base must be initialised before TensorRT can use the object as a logger.
        base.attr("__init__")(self);
        self.attr("_wrapped_trt_logger") = logger_to_wrap;
        self.attr("_captured_messages") = py::list();
        // `log` is the method TensorRT calls. It is kept as an attribute of the object, so
        // entering and leaving the capture can switch it between `_log` and `_capture_log`.
        self.attr("log") = self.attr("_log");
    }, py::arg("logger_to_wrap"));
    b.def("__enter__", [cls](py::object self) -> py::object {
        tvx::builtin("super")(*cls, self).attr("__enter__")();
        // Cleared on entry, so the buffer holds only what this capture collects, even if an
        // earlier one ended in an error.
        self.attr("clear_buffer")();
        self.attr("log") = self.attr("_capture_log");
        return self;
    });
    // Stops collecting but keeps the messages, since te_run and te_report_load_failure read
    // `output` after the block has ended. It returns nothing, so an exception raised in the block
    // goes on.
    b.def("__exit__", [cls](py::object self, py::args args) {
        tvx::builtin("super")(*cls, self).attr("__exit__")(*args);
        self.attr("log") = self.attr("_log");
    });
    b.attr("output", tvx::property([](py::object self) -> py::object {
               // Messages are joined without a separator, so line breaks appear only where the
               // messages contain them.
               return py::str("").attr("join")(self.attr("_captured_messages"));
           }));
    b.def("_capture_log", [](py::object self, py::object severity, py::object msg, py::args, py::kwargs) {
        // Stored first and then passed on, so a captured message still reaches the wrapped logger.
        // Further arguments from the caller are accepted and dropped.
        self.attr("_captured_messages").attr("append")(msg);
        self.attr("_log")(severity, msg);
    }, py::arg("severity"), py::arg("msg"));
    b.def("_log", [](py::object self, py::object severity, py::object msg, py::args, py::kwargs) {
        self.attr("_wrapped_trt_logger").attr("log")(severity, msg);
    }, py::arg("severity"), py::arg("msg"));
    b.def_static("get_trt_severity_from_python_verbosity", [](py::object python_verbosity) -> py::object {
        py::object logging = here("logging");
        py::object severities = here("trt").attr("Logger");
        py::dict table;
        table[logging.attr("FATAL")] = severities.attr("INTERNAL_ERROR");
        table[logging.attr("ERROR")] = severities.attr("ERROR");
        table[logging.attr("WARNING")] = severities.attr("WARNING");
        table[logging.attr("INFO")] = severities.attr("INFO");
        table[logging.attr("DEBUG")] = severities.attr("VERBOSE");
        // A level without an entry, such as 15 or NOTSET, gives VERBOSE, the most talkative
        // setting.
        return table.attr("get")(python_verbosity, severities.attr("VERBOSE"));
    }, py::arg("python_verbosity"));
    // Puts a new list in place and does not empty the old one.
    b.def("clear_buffer", [](py::object self) { self.attr("_captured_messages") = py::list(); });
    *cls = b.build();
}

// ---------------------------------------------------------------------------------------------
// TarvexTRTProfiler

void te_define_profiler(py::module_ &m) {
    py::object base = here("trt").attr("IProfiler");
    tvx::ClassBuilder b(m, "TarvexTRTProfiler", py::make_tuple(base));
    b.def("__init__", [base](py::object self) {
        // Kept in order of first report, so the table lists the layers as they were first
        // reported.
        self.attr("_layers_times") = here("OrderedDict")();
        base.attr("__init__")(self);
    });
    b.attr("layers_dataframe", tvx::property([](py::object self) -> py::object {
               py::object pd;
               try {
                   // Imported only when the table is asked for, so profiling itself works without
                   // pandas; a missing package prints a hint and gives None.
                   pd = tvx::import("pandas");
               } catch (py::error_already_set &e) {
                   if (!e.matches(PyExc_ImportError)) throw;
                   tvx::print("Pandas is required in order to use layers dataframe");
                   return py::none();
               }
               py::object times = self.attr("_layers_times");
               py::dict columns;
               // Names and times come from the same dict, whose keys and values run in the same
               // order, so each row keeps its own time.
               columns["Layer Name"] = py::list(times.attr("keys")());
               columns["ms"] = py::list(times.attr("values")());
               py::object table = pd.attr("DataFrame")(columns);
               py::object total = table["ms"].attr("sum")();
               // Each layer's share of the summed time: layers of 2 ms and 6 ms give 25 and 75.
               table["Percentage"] = table["ms"].attr("__truediv__")(total).attr("__mul__")(100);
               return table;
           }));
    // TensorRT calls this with a layer's name and time. A name reported again replaces its earlier
    // time and keeps its place, so the table shows the latest value and not a sum or a mean.
    b.def("report_layer_time", [](py::object self, py::object layer_name, py::object ms) {
        self.attr("_layers_times")[layer_name] = ms;
    }, py::arg("layer_name"), py::arg("ms"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    // Must come first, as the functions below look up names in the module through `here`. The
    // names are bound next, then the logger that the two import steps use for their warnings.
    // TensorRT has to be imported before the logger and profiler classes, which take their bases
    // from it.
    here.hold(m);
    te_bind_names(m);
    te_bind_logger_and_versions(m);
    te_import_pycuda(m);
    te_load_tensorrt(m);
    te_bind_dtype_tables(m);
    te_define_handle(m);
    te_define_runner(m);
    te_define_logger(m);
    te_define_profiler(m);
}

}  // namespace tarvex::frameworks::engines::trt_engine
