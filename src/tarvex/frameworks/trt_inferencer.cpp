// tarvex.frameworks.trt_inferencer: TensorRT engine bundles, run on a CUDA device through one engine
// runner (tarvex.frameworks.engines.trt_engine). The adapter takes its input sizes and types from the
// runner's buffers, describes the engine's bindings, checks inputs on request, and benchmarks in a
// synchronised or an asynchronous mode, with the copy times between host and device in the record.
#include "core/hinted_params.hpp"
#include "core/fastcall.hpp"
#include "core/pyhelpers.hpp"
#include "tarvex/frameworks/adapter_support.hpp"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks::trt_inferencer {
namespace {

// define hands this handle the module before anything else; the functions below fetch their Python
// names through it when they run, so a name has to be bound in define before the first call that
// asks for it.
tvx::Module here;

// Annotation texts of the members' signatures (the arguments themselves are taken as given).
TVX_HINT(StrArg, "str");
TVX_HINT(IntArg, "int");
TVX_HINT(BoolArg, "bool");
TVX_HINT(DtypeArg, "np.dtype");
TVX_HINT(InputsArg, "Union[np.ndarray, List, Dict]");
TVX_HINT(HardwareArg, "InferenceHardware");
TVX_HINT(IterArg, "Iterable[int]");
TVX_HINT(ModeArg, "TRTBenchmarkMode");
TVX_HINT(TupleArg, "tuple");
TVX_HINT(OptFloatArg, "Optional[float]");
TVX_HINT(OptIntArg, "Optional[int]");
TVX_HINT(OptDictArg, "Optional[Dict]");
#undef TI_HINT

// The async benchmark keeps this many executions queued on the runner's stream.
constexpr int kBacklogSize = 4;

const char *const kNoProfiling =
    "Please initialize the TRTInferencer with profiling=True in order to use profiling features.";

// Takes the line break from os.linesep, so the load error texts break lines the way the platform
// does, with "\r\n" on Windows.
std::string ti_linesep() { return tvx::str(here("linesep")); }

// The engine is reached through the runner on each call and not kept here. Before a load `model`
// is None, and the lookup raises AttributeError.
py::object ti_engine(py::handle self) { return self.attr("model").attr("engine"); }

// str(list(seq)): a shape written as "[3, 224, 224]".
std::string ti_list_text(py::handle seq) { return tvx::str(tvx::checked(PySequence_List(seq.ptr()))); }

// ---------------------------------------------------------------------------------------------
// Construction, loading and model facts

void ti_init(py::object self, StrArg checkpoint_file, IntArg static_batch_size, IntArg device,
             DtypeArg inference_dtype, py::object logging_verbosity, BoolArg profiling, py::kwargs) {
    // These fields are set ahead of the base constructor: its input_dims argument below reads
    // input_sizes_from_graph, and ti_build_runner reads _device, _profiling and
    // _passed_logging_verbosity, so they have to exist before a load starts.
    self.attr("model") = py::none();
    self.attr("_passed_logging_verbosity") = logging_verbosity;
    self.attr("max_batch_size") = py::none();
    self.attr("input_sizes_from_graph") = py::none();
    self.attr("input_sizes_from_graph_without_bs") = py::none();
    // IntArg only labels the signature, so the type is tested here. PyLong_Check accepts int and
    // its subclasses, which lets True through, while None or "0" raises AssertionError.
    if (!PyLong_Check(device.obj.ptr())) tvx::raise(PyExc_AssertionError, "The device argument must be an integer.");
    self.attr("_device") = device.obj;
    self.attr("_profiling") = profiling.obj;
    // The hardware is fixed to GPU, and input_dims is None at this point because the field was
    // reset just above; the real sizes come from the engine in ti_build_runner. Further keywords
    // given to the constructor are accepted and dropped.
    tvx::Keywords("__init__")("checkpoint_file", checkpoint_file.obj)(
        "inference_hardware", here("InferenceHardware").attr("GPU"))("input_dims", self.attr("input_sizes_from_graph"))(
        "static_batch_size", static_batch_size.obj)("inference_dtype", inference_dtype.obj)(
        "logging_verbosity", logging_verbosity)
        .call(here("BaseInferencer").attr("__init__"), py::make_tuple(self));
}

// The runner and the sizes read from its host input buffers (errors untranslated).
void ti_build_runner(py::object self) {
    // The runner is stored before its buffers are read, while the size fields are assigned only at
    // the end, so a failure in between leaves `model` set and the sizes as they were.
    self.attr("model") = tvx::Keywords("VeskTRTEngineRunner")("trt_ckpt_path", self.attr("_checkpoint_file"))(
                             "device", self.attr("_device"))("inference_dtype", self.attr("_inference_dtype"))(
                             "verbosity", self.attr("_passed_logging_verbosity"))("profiling", self.attr("_profiling"))
                             .call(here("VeskTRTEngineRunner"));
    py::object host_inputs = self.attr("model").attr("initial_host_inputs");
    py::list sizes, per_sample;
    // Keeps the full shape of each host buffer and the shape of one sample. A buffer of (8, 3,
    // 224, 224) gives (8, 3, 224, 224) and (3, 224, 224); a buffer of (10,) has no separate batch
    // axis and gives (10,) in both lists.
    for (auto array : host_inputs) {
        py::tuple shape = py::tuple(array.attr("shape"));
        sizes.append(shape);
        per_sample.append(shape.size() > 1 ? py::tuple(shape[py::slice(1, static_cast<Py_ssize_t>(shape.size()), 1)])
                                           : shape);
    }
    // An engine without inputs has no first buffer: it is left to the post-load checks, which refuse
    // it as a checkpoint that did not load.
    py::object max_batch = py::none();
    // Only the first input decides the maximum: (8, 3, 224, 224) gives 8, while (10,) leaves None,
    // which ti_verify_one takes as no limit to compare with.
    if (sizes.size() > 0) {
        py::tuple first = sizes[0].cast<py::tuple>();
        if (first.size() > 1) max_batch = first[0];
    }
    self.attr("max_batch_size") = max_batch;
    self.attr("input_sizes_from_graph") = sizes;
    self.attr("input_sizes_from_graph_without_bs") = per_sample;
    // input_dims is given the same list object as input_sizes_from_graph_without_bs, so a change
    // made in place through one of them can show in the other.
    self.attr("input_dims") = per_sample;
}

void ti_load_model(py::object self) {
    // Nothing is translated inside ti_build_runner, so a failure in making the runner or in
    // reading its buffers arrives here with its own Python type, and the table below picks the
    // library's error by that type.
    try {
        ti_build_runner(self);
    } catch (py::error_already_set &e) {
        // The table below takes plain character pointers, so the composed texts are held in local
        // strings that live until translate is done. Python can be called here because
        // error_already_set has already taken the pending error out of the interpreter.
        const std::string sep = ti_linesep();
        const std::string unpickle = "The model checkpoint could not be deserialized." + sep +
                                     "Please verify that the checkpoint is a valid TensorRT checkpoint, at " +
                                     tvx::str(self.attr("_checkpoint_file")) + "." + sep + "Error: ";
        const std::string runtime =
            "TensorRT ran into an error while loading the model." + sep +
            "Please verify the TensorRT model matches the current hardware and that the version of TensorRT match." +
            sep +
            "TensorRT checkpoints (serialized engines) that were optimized for other TensorRT versions, or different "
            "hardware type, will not load on the current machine." +
            sep + "Error: ";
        // Each row gives the types to match, the error to raise and the text to put in front.
        // UnpicklingError derives from neither RuntimeError nor ValueError, so the rows do not
        // compete for one error.
        tvx::translate(e, {{{here("UnpicklingError")}, here("FailedToLoadCheckpointError"), unpickle.c_str()},
                           {{PyExc_RuntimeError}, here("ModelFrameworkRuntimeError"), runtime.c_str()},
                           {{PyExc_ValueError},
                            here("ModelValueError"),
                            "TensorRT received an invalid value/arguement an error while loading the model: "}});
    }
}

void ti_assert_loaded(py::object self) {
    // ti_build_runner assigns both size lists together: they are None together before a load and
    // empty together for an engine without inputs, a case in which `model` itself is set and its
    // check has nothing to object to.
    py::object check = self.attr("_assert_checkpoint_component");
    check(self.attr("model"), "The TensorRT Engine did not load successfully.");
    check(self.attr("input_sizes_from_graph_without_bs"), "The TensorRT input sizes.");
    check(self.attr("input_sizes_from_graph"), "The TensorRT input sizes could not be inferred from the graph.");
}

py::object ti_input_dtypes(py::object self) {
    py::list types;
    // Takes the scalar class, such as numpy.float32, and not the dtype object. There is one entry
    // per input buffer, in buffer order, with repeated types kept.
    for (auto array : self.attr("model").attr("initial_host_inputs")) types.append(array.attr("dtype").attr("type"));
    return std::move(types);
}

py::object ti_model_size(py::object self) {
    // Divides by 1024 * 1024 after the conversion to double, so fractions survive: 52428800 gives
    // 50.0 and 1572864 gives 1.5.
    return py::float_(ti_engine(self).attr("device_memory_size").cast<double>() / 1048576.0);
}

// ---------------------------------------------------------------------------------------------
// Binding metadata and legend

py::object ti_binding_metadata(py::object self, py::object idx) {
    // Collects what the engine knows of one binding. The runner translates the engine's own type
    // code to a NumPy type, which is what lets ti_verify_one compare a record's datatype with an
    // array's dtype; the name is the key by which ti_input_handler picks from a dictionary.
    py::object engine = ti_engine(self);
    py::object name = engine.attr("get_binding_name")(idx);
    py::object shape = tvx::checked(PySequence_Tuple(engine.attr("get_binding_shape")(idx).ptr()));
    py::object datatype = self.attr("model").attr("trt_dtype_to_np_type")(engine.attr("get_binding_dtype")(idx));
    return here("TensorMetadata")(py::arg("name") = name, py::arg("shape") = shape, py::arg("datatype") = datatype);
}

// `indices` names the runner attribute that lists the bindings, so one function serves inputs and
// outputs. Each record is made through the Python method, so a subclass that overrides
// _get_binding_metadata is respected, and the records keep the order of the index list.
py::object ti_bindings_metadata(py::object self, const char *indices) {
    py::list records;
    for (auto idx : self.attr("model").attr(indices)) records.append(self.attr("_get_binding_metadata")(idx));
    return std::move(records);
}

py::object ti_framework_metadata(py::object self) {
    py::dict entries;
    entries["predict_example"] = "model.safe_predict(model.example_inputs)";
    py::object engine = ti_engine(self);
    // Each fact is copied under the engine's own attribute name, so a name added here must exist
    // on the engine or the whole call fails with AttributeError.
    for (const char *fact : {"name", "device_memory_size", "max_batch_size", "num_bindings", "num_layers",
                             "num_optimization_profiles"})
        entries[fact] = engine.attr(fact);
    // Without this test the call would raise AssertionError from ti_layers_profile, and an adapter
    // made without profiling could not report its metadata at all.
    if (tvx::truthy(self.attr("_profiling"))) entries["layers_dataframe"] = self.attr("get_layers_profile_dataframe")();
    return std::move(entries);
}

py::object ti_layers_profile(py::object self) {
    if (!tvx::truthy(self.attr("_profiling"))) tvx::raise(PyExc_AssertionError, kNoProfiling);
    return self.attr("model").attr("layers_dataframe");
}

// ---------------------------------------------------------------------------------------------
// Inputs and prediction

py::object ti_input_handler(py::object self, InputsArg x_arg) {
    py::object x = x_arg.obj;
    // A list is handed back as the same object, with neither its length nor its elements looked
    // at. That makes the handler harmless to apply twice, as happens when ti_safe_predict passes
    // its list on to predict.
    if (PyList_Check(x.ptr())) return x;
    // The test goes through Python's isinstance, so subclasses of ndarray are wrapped as a single
    // input too.
    if (tvx::truthy(tvx::builtin("isinstance")(x, here("np").attr("ndarray")))) {
        py::list single;
        single.append(x);
        return std::move(single);
    }
    // The records decide the order, not the dictionary. With model inputs "ids" and "mask",
    // {"mask": b, "ids": a} becomes [a, b]. Keys that match no input name are passed over without
    // an error.
    if (PyDict_Check(x.ptr())) {
        py::object lookup = here("safe_lookup");
        py::list ordered;
        for (auto record : self.attr("inputs_metadata")) ordered.append(lookup(x, record.attr("name")));
        return std::move(ordered);
    }
    // Whatever is left is refused, a tuple of arrays included: the message then ends in "got
    // tuple". The annotation is built from the typing objects so that the text reads as Python
    // prints it.
    py::object annotation = here("Union")[py::make_tuple(here("np").attr("ndarray"), here("List"), here("Dict"))];
    tvx::raise(here("InputTypeError"), "Supported input types: " + tvx::str(annotation) + ", got " +
                                           tvx::str(tvx::builtin("type")(x).attr("__name__")));
}

// The shape without its first axis, as a list.
py::object ti_sample_shape(const py::tuple &shape) {
    // A shape (8, 3, 224, 224) gives [3, 224, 224], and both (8,) and () give an empty list,
    // because the slice is clipped to the length of the tuple.
    return tvx::checked(PySequence_List(tvx::checked(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX)).ptr()));
}

// The checks of one array against its input record, in order; each raises at once.
void ti_verify_one(py::handle self, py::handle array, py::handle record, py::handle max_batch) {
    py::object np = here("np");
    // The record may hold a scalar class while the array has a dtype object; NumPy converts when
    // it compares the two, so float32 matches in either form. The type is checked first, so an
    // array that is wrong in both type and shape is reported for its type.
    py::object expected_type = record.attr("datatype"), given_type = array.attr("dtype");
    if (given_type.not_equal(expected_type))
        tvx::raise(here("DTypeError"), "Expected input dtype [" + tvx::str(np.attr("dtype")(expected_type).attr("name")) +
                                           "], got [" + tvx::str(given_type.attr("name")) + "]");
    py::tuple given = py::tuple(array.attr("shape")), expected = py::tuple(record.attr("shape"));
    if (given.size() == 0) {
        // Nothing to split a batch entry off: a shape of no axes fits only a model input of none.
        if (expected.size() == 0) return;
        tvx::raise(here("InvalidInputDimensions"), "Expected input shape " + ti_list_text(expected) + ", got []");
    }
    py::object batch = given[0];
    // A model input of no axes has no batch entry, so None takes its place. An array's batch size
    // does not equal None, so such an array is refused as a batch mismatch unless None is itself
    // among the dynamic indicators.
    py::object model_batch = expected.size() ? py::object(expected[0]) : py::object(py::none());
    py::object given_sample = ti_sample_shape(given), expected_sample = ti_sample_shape(expected);
    // The result is 1, 0 or -1 for a failed comparison. When the model's batch entry is one of the
    // adapter's dynamic indicators, a different batch size passes the next check and only the
    // maximum limits it; with a static 8, a batch of 4 is refused.
    const int dynamic = PySequence_Contains(self.attr("_dynamic_batch_size_indicators").ptr(), model_batch.ptr());
    if (dynamic < 0) throw py::error_already_set();
    if (batch.not_equal(model_batch) && !dynamic)
        tvx::raise(here("InvalidStaticBatchSize"),
                   "Expected batch size [" + tvx::str(model_batch) + "], got [" + tvx::str(batch) + "]");
    // A model whose first input has a single axis has no maximum to compare with.
    if (!max_batch.is_none() && tvx::truthy(tvx::checked(PyObject_RichCompare(batch.ptr(), max_batch.ptr(), Py_GT))))
        tvx::raise(here("MaxBatchSizeExceededError"), "Batch size [" + tvx::str(batch) +
                                                          "] exceeds maximum allowed by model [" + tvx::str(max_batch) + "]");
    // array_equal also answers false for lists of different lengths, so a missing axis, [3, 224]
    // against [3, 224, 224], is reported as a shape mismatch instead of failing in the comparison.
    if (!tvx::truthy(np.attr("array_equal")(expected_sample, given_sample)))
        tvx::raise(here("InvalidInputDimensions"),
                   "Expected input shape " + tvx::str(expected_sample) + ", got " + tvx::str(given_sample));
}

py::object ti_verify_inputs(py::object self, py::object x) {
    py::object records = self.attr("inputs_metadata");
    py::object max_batch = self.attr("max_batch_size");
    // `arrays` walks the argument and `inputs` the records. `x` is walked as it stands, so it
    // should be the list that _input_handler returns: a bare array would be taken apart along its
    // first axis.
    py::iterator arrays = py::iter(x), inputs = py::iter(records);
    // The walk ends with the shorter side: for one array and two records only the first pair is
    // compared. The count is therefore a separate check in ti_safe_predict.
    while (arrays != py::iterator::sentinel() && inputs != py::iterator::sentinel()) {
        ti_verify_one(self, *arrays, *inputs, max_batch);
        ++arrays;
        ++inputs;
    }
    // The argument itself is returned, not a copy, so the call can be placed inside an expression.
    return x;
}

// One call at a time runs on the runner (its execution context and buffers serve one call), and the
// host arrays the runner fills for each run are copied out while its run lock is held: every call
// gets arrays of its own, which a later or concurrent call never overwrites.
py::object ti_predict(py::handle self, py::handle x, py::handle output_device, py::kwargs kwargs) {
    PyObject *arg = x.ptr();
    // Called through the Python method and before the lock is taken, so input of an unsupported
    // type is refused without holding up a run in progress.
    py::object inputs = tvx::checked(tvx::call_method(self.ptr(), TVX_NAME("_input_handler"), &arg, 1));
    py::object model = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("model")));
    py::object run = tvx::checked(PyObject_GetAttr(model.ptr(), TVX_NAME("run")));
    // The lock is taken on the runner, not on the adapter, since the runner owns the buffers. It
    // is held until the function returns, which covers the copying below; releasing it right after
    // the run would let the next call refill the arrays during the copy.
    frameworks::RunLock lock(model.ptr());
    py::object outputs = tvx::Keywords("run")("x", inputs)("output_device", output_device).merge(kwargs).call(run);
    // Only a list is unpacked and copied. Another kind of result goes back as the runner gave it,
    // and so does a list element that is not an ndarray.
    if (!PyList_Check(outputs.ptr())) return outputs;
    py::list own;
    for (auto output : outputs)
        own.append(frameworks::is_ndarray(output.ptr()) ? output.attr("copy")() : py::reinterpret_borrow<py::object>(output));
    return std::move(own);
}

// Besides the checks of verify_inputs, the count: the runner is never asked to run with an input
// left out (or one too many).
py::object ti_safe_predict(py::object self, py::object x, py::object output_device, py::kwargs kwargs) {
    // The input is arranged once here, and both the checks and predict work on that same list, so
    // what was checked is what is run.
    py::object inputs = self.attr("_input_handler")(x);
    self.attr("verify_inputs")(inputs);
    // verify_inputs stops at the shorter side, so one valid array for a model of two inputs gets
    // this far and is refused here with "Expected 2 input arrays (one per model input), got 1".
    const size_t expected = py::len(self.attr("inputs_metadata")), given = py::len(inputs);
    if (given != expected)
        tvx::raise(here("InvalidInputDimensions"), "Expected " + std::to_string(expected) +
                                                       " input arrays (one per model input), got " +
                                                       std::to_string(given));
    return tvx::Keywords("predict")("output_device", output_device)
        .merge(kwargs)
        .call(self.attr("predict"), py::make_tuple(inputs));
}

py::object ti_forward_pass(py::handle self, py::handle x, py::handle synchronize, py::kwargs) {
    // `x` and further keywords are accepted for the signature but not passed on, as the runner
    // works on what its buffers hold. No run lock is taken here, so keeping other calls off the
    // runner meanwhile is up to the caller. With synchronize=False, ti_async_loop expects the
    // result to have a wait method.
    py::object model = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("model")));
    py::object forward = tvx::checked(PyObject_GetAttr(model.ptr(), TVX_NAME("_forward_pass")));
    return forward(py::arg("synchronize") = synchronize);
}

void ti_dispose(py::object self) { self.attr("_delete_instance_resource")("model"); }

// ---------------------------------------------------------------------------------------------
// Benchmark modes and copy telemetry

py::object ti_mean_and_variance(const std::vector<double> &times) {
    // The variance is NumPy's default, divided by the number of values: times of 2.0 and 4.0 give
    // a mean of 3.0 and a variance of 1.0. An empty list would give nan, which ti_async_loop
    // avoids because its first fill alone yields kBacklogSize times.
    py::object np = here("np");
    py::list values;
    for (double ms : times) values.append(ms);
    py::object array = np.attr("array")(values);
    return py::make_tuple(np.attr("mean")(array), np.attr("var")(array));
}

py::object ti_async_loop(py::object self, IterArg benchmark_iter, BoolArg, py::kwargs predict_args) {
    // _forward_pass(**predict_args, synchronize=False); a "synchronize" among them is a keyword given twice.
    py::dict call_args = tvx::Keywords("_forward_pass").merge(predict_args)("synchronize", py::bool_(false)).dict();
    // The bound method and its arguments are prepared once, so each turn of the timed loop adds
    // little more than the call itself.
    py::object forward = self.attr("_forward_pass");
    auto enqueue = [&]() {
        return tvx::checked(PyObject_Call(forward.ptr(), py::tuple().ptr(), call_args.ptr()));
    };
    std::deque<py::object> backlog;
    std::vector<double> times;
    // Takes the oldest handle first, in the order the executions were queued. The handle leaves
    // the queue before the wait, so an error raised by the wait does not leave it there as if it
    // were still pending.
    auto wait_oldest = [&]() {
        py::object handle = std::move(backlog.front());
        backlog.pop_front();
        times.push_back(handle.attr("wait")().cast<double>());
    };
    // Fills the queue before the loop, so these executions come on top of the requested ones: with
    // 10 iterations, 4 are queued here, 10 in the loop, and 14 times enter the statistics. With no
    // iterations the 4 are still run and measured.
    for (int i = 0; i < kBacklogSize; ++i) backlog.push_back(enqueue());
    // The items only set the number of turns. Each turn waits before it queues, so the backlog
    // drops to 3, returns to 4 and does not grow beyond that.
    for (auto item : benchmark_iter.obj) {
        (void)item;
        wait_oldest();
        backlog.push_back(enqueue());
    }
    while (!backlog.empty()) wait_oldest();
    return ti_mean_and_variance(times);
}

py::object ti_benchmark_loop(py::object self, IterArg benchmark_iter, BoolArg include_io, ModeArg mode,
                             py::kwargs predict_args) {
    py::object modes = here("TRTBenchmarkMode");
    // The base class's loop is called by way of the class with `self` passed in. Going through
    // self._benchmark_loop would lead back into this function, which overrides it, and recurse.
    if (mode.obj.equal(modes.attr("SINGLE_CONTEXT_SYNCED")))
        return tvx::Keywords("_benchmark_loop")("benchmark_iter", benchmark_iter.obj)("include_io", include_io.obj)
            .merge(predict_args)
            .call(here("BaseInferencer").attr("_benchmark_loop"), py::make_tuple(self));
    // The asynchronous loop is looked up on `self`, so a subclass can replace it. It receives
    // include_io but does not use it, as it only queues forward passes.
    if (mode.obj.equal(modes.attr("SINGLE_CONTEXT_ASYNC")))
        return tvx::Keywords("_benchmark_loop_single_context_async")("benchmark_iter", benchmark_iter.obj)(
                   "include_io", include_io.obj)
            .merge(predict_args)
            .call(self.attr("_benchmark_loop_single_context_async"));
    // A mode equal to neither of the two ends here, so a new member of TRTBenchmarkMode needs a
    // branch of its own above.
    tvx::raise(PyExc_NotImplementedError, "Benchmark logic not implemented for this mode: " + tvx::str(mode.obj));
}

py::object ti_benchmark(py::object self, IntArg batch_size, TupleArg input_dimensions, OptFloatArg duration_sec,
                        OptIntArg repetitions, IntArg warmup_calls, py::object include_io, DtypeArg dtype,
                        OptDictArg, ModeArg benchmark_mode, py::kwargs predict_args) {
    // The asynchronous loop copies nothing between host and device, so include_io is forced off
    // whatever the caller passed. That also selects the early return below, which produces a
    // record without copy statistics.
    if (benchmark_mode.obj.equal(here("TRTBenchmarkMode").attr("SINGLE_CONTEXT_ASYNC"))) include_io = py::bool_(false);
    tvx::Keywords keywords("benchmark");
    keywords("batch_size", batch_size.obj)("input_dimensions", input_dimensions.obj)("duration_sec", duration_sec.obj)(
        "repetitions", repetitions.obj)("warmup_calls", warmup_calls.obj)("dtype", dtype.obj)("include_io", include_io)(
        "benchmark_mode", benchmark_mode.obj);
    // Fetched from the class for the same reason as in ti_benchmark_loop: this function overrides
    // it, and a lookup on `self` would find this function again.
    py::object base_benchmark = here("BaseInferencer").attr("benchmark");
    if (!tvx::truthy(include_io)) return keywords.merge(predict_args).call(base_benchmark, py::make_tuple(self));

    // A dictionary of its own for every call: the caller's telemetry_dict is never used.
    py::dict telemetry;
    // Both lists must exist before the base benchmark starts, and they are read again after it
    // returns: the copy statistics come from whatever was recorded in this dictionary during the
    // run.
    telemetry["h_to_d"] = py::list();
    telemetry["d_to_h"] = py::list();
    py::object record = keywords("telemetry_dict", telemetry).merge(predict_args).call(base_benchmark, py::make_tuple(self));
    // The record is turned into a dictionary, gains four fields and is built anew, so
    // ModelBenchmarks has to accept each key of its own dict() as a keyword. Copy times of 1.0 and
    // 3.0 give a mean of 2.0 and a variance of 1.0; if none were recorded, NumPy yields nan.
    py::dict fields = record.attr("dict")();
    py::object np = here("np");
    py::object h_to_d = np.attr("array")(telemetry["h_to_d"]);
    py::object d_to_h = np.attr("array")(telemetry["d_to_h"]);
    fields["h_to_d_mean"] = np.attr("mean")(h_to_d);
    fields["d_to_h_mean"] = np.attr("mean")(d_to_h);
    fields["h_to_d_variance"] = np.attr("var")(h_to_d);
    fields["d_to_h_variance"] = np.attr("var")(d_to_h);
    return here("ModelBenchmarks")(**fields);
}

py::object ti_get_timer(py::object self) {
    // The stream is read from the runner at each call, so this works only once the model is
    // loaded.
    return here("get_timer")(self.attr("_inference_hardware"), py::arg("stream") = self.attr("model").attr("stream"));
}

// ---------------------------------------------------------------------------------------------

// class TRTInferencer(BaseInferencer), its members in the order of the class body.
void ti_define_inferencer(py::module_ &m) {
    py::object None = py::none();
    // Defaults such as modes.DEFAULT, DEBUG and BENCHMARK_WARMUP_CALLS are read while the class is
    // being defined, so they must be bound by then, and rebinding those names later does not
    // change the signatures.
    py::object modes = here("TRTBenchmarkMode");
    tvx::ClassBuilder b(m, "TRTInferencer", py::make_tuple(here("BaseInferencer")));
    b.def("__init__", &ti_init, py::arg("checkpoint_file"), py::arg("static_batch_size") = None,
          py::arg("device") = 0, py::arg("inference_dtype") = None, py::arg("logging_verbosity") = here("DEBUG"),
          py::arg("profiling") = false, py::doc(tvx::docstring({"Inferencer for TensorRT", ":param checkpoint_file:"}).c_str()));
    b.def("_get_timer", &ti_get_timer, py::doc("Returns a timer on the GPU that uses the current engine stream."));
    b.def("_get_binding_metadata", &ti_binding_metadata, py::arg("idx"));
    b.def("_get_inputs_metadata", [](py::object self) { return ti_bindings_metadata(self, "input_binding_idxs"); });
    b.def("_get_outputs_metadata", [](py::object self) { return ti_bindings_metadata(self, "output_binding_idxs"); });
    b.def("get_framework_specific_metadata", &ti_framework_metadata);
    b.def("_load_model", &ti_load_model);
    b.def("_assert_loaded_successfully", &ti_assert_loaded);
    // Hands out the stored list itself and not a copy, so a caller that changes it changes what
    // the adapter holds.
    b.def("fetch_model_input_dimensions", [](py::object self) { return self.attr("input_sizes_from_graph_without_bs"); });
    b.def("get_layers_profile_dataframe", &ti_layers_profile);
    b.def("fetch_model_batch_size", [](py::object self) { return self.attr("max_batch_size"); });
    b.def("fetch_model_input_dtype", &ti_input_dtypes);
    b.def("_input_handler", &ti_input_handler, py::arg("x"));
    b.def("predict", [](py::handle self, InputsArg x, HardwareArg output_device, py::kwargs kwargs) {
        return ti_predict(self, x.obj, output_device.obj, std::move(kwargs));
    }, py::arg("x"), py::arg("output_device") = here("InferenceHardware").attr("CPU"));
    b.def("safe_predict", [](py::object self, InputsArg x, HardwareArg output_device, py::kwargs kwargs) {
        return ti_safe_predict(self, x.obj, output_device.obj, std::move(kwargs));
    }, py::arg("x"), py::arg("output_device") = here("InferenceHardware").attr("CPU"));
    b.def("verify_inputs", &ti_verify_inputs, py::arg("x"));
    b.def("_forward_pass", [](py::handle self, py::handle x, BoolArg synchronize, py::kwargs kwargs) {
        return ti_forward_pass(self, x, synchronize.obj, std::move(kwargs));
    }, py::arg("x"), py::kw_only(), py::arg("synchronize") = true,
          py::doc("Runs a forward pass on the model, without copying the input/output tensors.\n"
                  "The inputs and outputs should be copied in advance."));
    b.def("_dispose_all_resources", &ti_dispose);
    // The arguments are keyword-only, which is why ti_benchmark_loop passes them by name to either
    // loop; names not listed here are collected in predict_args and travel on with them.
    b.def("_benchmark_loop", &ti_benchmark_loop, py::kw_only(), py::arg("benchmark_iter"), py::arg("include_io") = true,
          py::arg("benchmark_mode") = modes.attr("DEFAULT"), tvx::var_keyword("predict_args"));
    b.def("_benchmark_loop_single_context_async", &ti_async_loop, py::kw_only(), py::arg("benchmark_iter"),
          py::arg("include_io") = true, tvx::var_keyword("predict_args"));
    // telemetry_dict is named in the signature although its value is unused: otherwise one given
    // by the caller would land in predict_args and meet the dictionary that ti_benchmark adds
    // under the same name.
    b.def("benchmark", &ti_benchmark, py::arg("batch_size") = None, py::arg("input_dimensions") = None,
          py::arg("duration_sec") = None, py::arg("repetitions") = None,
          py::arg("warmup_calls") = here("BENCHMARK_WARMUP_CALLS"), py::arg("include_io") = true,
          py::arg("dtype") = None, py::arg("telemetry_dict") = None, py::arg("benchmark_mode") = modes.attr("DEFAULT"),
          tvx::var_keyword("predict_args"));
    b.attr("framework_type", tvx::property([](py::object) { return here("FrameworkType").attr("TENSORRT"); }));
    b.attr("framework_version", tvx::property([](py::object) { return here("TRT_VERSION"); }));
    b.def("_get_model_size", &ti_model_size);
    b.build();
}

// from tarvex.frameworks.engines.trt_engine import VeskTRTEngineRunner, where TensorRT can be
// imported; false (nothing bound) where it cannot.
bool ti_import_runner(py::module_ &m) {
    try {
        tvx::bind_imports(m, {{"VeskTRTEngineRunner", "tarvex.frameworks.engines.trt_engine", "VeskTRTEngineRunner"}});
    } catch (py::error_already_set &e) {
        // AssertionError counts as "cannot be imported" alongside ImportError, which also covers
        // ModuleNotFoundError. Other errors go on to whoever imports the module, so a real failure
        // in the engine module is not mistaken for an absent TensorRT.
        if (e.matches(PyExc_AssertionError) || e.matches(PyExc_ImportError)) return false;
        throw;
    }
    return true;
}

}  // namespace

void define(py::module_ &m) {
    // The order matters: the handle must hold the module before names are looked up through it,
    // and the imports must be bound before ti_define_inferencer reads the base class and the
    // default values.
    here.hold(m);
    const char *errors = "tarvex.common.exceptions";
    tvx::bind_imports(m, {{"DEBUG", "logging", "DEBUG"},
                          {"linesep", "os", "linesep"},
                          {"UnpicklingError", "pickle", "UnpicklingError"},
                          {"Dict", "typing", "Dict"},
                          {"Iterable", "typing", "Iterable"},
                          {"List", "typing", "List"},
                          {"Optional", "typing", "Optional"},
                          {"Tuple", "typing", "Tuple"},
                          {"Union", "typing", "Union"},
                          {"np", "numpy"},
                          {"ModelBenchmarks", "tarvex.common.data_classes.inferencer_benchmark_result", "ModelBenchmarks"},
                          {"TensorMetadata", "tarvex.common.data_classes.tensor_metadata", "TensorMetadata"},
                          {"TRTBenchmarkMode", "tarvex.common.enums.benchmark_mode", "TRTBenchmarkMode"},
                          {"FrameworkType", "tarvex.common.enums.framework_type", "FrameworkType"},
                          {"InferenceHardware", "tarvex.common.enums.inference_hardware", "InferenceHardware"},
                          {"ModelFrameworkRuntimeError", errors, "ModelFrameworkRuntimeError"},
                          {"ModelValueError", errors, "ModelValueError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"DTypeError", errors, "DTypeError"},
                          {"MaxBatchSizeExceededError", errors, "MaxBatchSizeExceededError"},
                          {"InvalidStaticBatchSize", errors, "InvalidStaticBatchSize"},
                          {"InvalidInputDimensions", errors, "InvalidInputDimensions"},
                          {"InputTypeError", errors, "InputTypeError"},
                          {"get_timer", "tarvex.common.utils", "get_timer"},
                          {"safe_lookup", "tarvex.common.utils", "safe_lookup"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {"BENCHMARK_WARMUP_CALLS", "tarvex.frameworks.base_inferencer", "BENCHMARK_WARMUP_CALLS"},
                          {"TRT_VERSION", "tarvex.inference.config", "TRT_VERSION"}});
    // Where the runner cannot be imported, the module still loads with the names bound above but
    // has no TRTInferencer, so code that asks for the class must be ready for its absence.
    if (!ti_import_runner(m)) return;
    ti_define_inferencer(m);
}

}  // namespace tarvex::frameworks::trt_inferencer
