// tarvex.frameworks.base_inferencer: the abstract base of every framework adapter, with its
// construction template, input rules, dummy inputs, legend and the benchmark.
#include "core/clock.hpp"
#include "core/fastcall.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::frameworks::base_inferencer {
namespace {

// Filled by define(). The functions below reach their Python collaborators (np, get_timer, the
// error classes) by name through it.
tvx::Module here;

// The iterator behind _timed_benchmark_iter: yields 0, 1, 2, ... and reads the clock once per
// block of `resolution` items, before each block; the first reading is taken at the first item.
struct TimedBenchmarkIter {
    // In seconds, the unit of perf_counter_seconds.
    double duration;
    // Items handed out per clock reading. A larger value costs fewer readings but lets the run
    // overshoot the duration by more; zero or less ends the iteration at the first boundary.
    long long resolution;
    // The count of items handed out so far, which is also the next value to yield.
    long long next = 0;
    // The value of next at which the clock is read again. It starts equal to next, so the very
    // first advance already checks the duration.
    long long block_end = 0;
    double start = 0.0;
    bool started = false;
    // Keeps an exhausted iterator exhausted, as the iterator protocol demands, even if it is
    // advanced again.
    bool finished = false;

    // Advances; false once the duration has passed at a block boundary.
    bool advance() {
        if (finished) return false;
        if (!started) {
            started = true;
            start = tvx::perf_counter_seconds();
        }
        if (next == block_end) {
            // With a resolution of 100 the clock is checked at items 0, 100, 200 and so on, so a
            // duration that runs out during item 130 still lets the items up to 199 through. The
            // negated comparison also ends the run for a NaN duration, and a duration of 0 yields
            // nothing.
            if (!(tvx::perf_counter_seconds() - start < duration) || resolution <= 0) {
                finished = true;
                return false;
            }
            block_end = next + resolution;
        }
        ++next;
        return true;
    }
};

void register_timed_iter(py::module_ &m) {
    // Registered once and kept alive for the life of the process (pybind11 forgets a type once it
    // is collected); a reload of the module reuses it.
    static PyObject *type = nullptr;
    if (type) return;
    py::class_<TimedBenchmarkIter> cls(m, "_TimedBenchmarkIterator", py::module_local());
    cls.def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](TimedBenchmarkIter &it) -> long long {
            if (!it.advance()) throw py::stop_iteration();
            // advance() has already moved next on, so the item just granted is one less: the first
            // call returns 0.
            return it.next - 1;
        });
    // Giving up the handle without dropping its reference is what keeps the type alive.
    type = cls.release().ptr();
    // Only the public name goes away. The registered type still converts the iterators that
    // _timed_benchmark_iter returns and lets run_benchmark_loop recognise them.
    py::delattr(m, "_TimedBenchmarkIterator");
}

// Subclasses of list count here, unlike in is_batch_size_static, which asks for the exact type.
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }
bool is_tuple(py::handle v) { return PyTuple_Check(v.ptr()); }

// One shape given as a tuple stands for a list holding it.
py::object listed(py::object dims) {
    // (3, 224, 224) becomes [(3, 224, 224)]; a list, None or anything else passes through as the
    // same object.
    if (!is_tuple(dims)) return dims;
    py::list wrapped;
    wrapped.append(dims);
    return std::move(wrapped);
}

// A list is handed back as the same object, not a copy, so callers must build a new list rather
// than change this one; the repetition by `*` in the dummy builders does so.
py::list as_type_list(py::object types) {
    if (is_list(types)) return py::reinterpret_borrow<py::list>(types);
    py::list out;
    out.append(types);
    return out;
}

// Total size in bytes of a file, or of every file below a folder. A linked file counts at its
// target's size (a link that leads nowhere counts nothing); a folder reached through links is walked
// once, however many ways lead to it, so a link loop ends. The path stays a Python object, so a file
// name that is not UTF-8 reaches the file system as the caller's bytes.
std::uintmax_t path_size(py::handle path) {
    py::module_ os = tvx::import("os");
    // For a path that is not a folder, a failing stat reaches the caller; only errors on files
    // inside a folder are ignored below.
    if (!os.attr("path").attr("isdir")(path).cast<bool>()) return os.attr("stat")(path).attr("st_size").cast<std::uintmax_t>();
    std::uintmax_t total = 0;
    py::set walked;
    for (auto entry : os.attr("walk")(path, py::arg("followlinks") = true)) {
        auto parts = entry.cast<py::tuple>();
        // stat follows links, so device and inode identify the real folder whatever path led to
        // it.
        py::object folder_stat = os.attr("stat")(parts[0]);
        py::tuple folder = py::make_tuple(folder_stat.attr("st_dev"), folder_stat.attr("st_ino"));
        if (walked.contains(folder)) {
            // os.walk decides where to descend by reading this very list after the loop body, so
            // it has to be emptied in place; putting a new list in its stead would change nothing.
            parts[1].attr("clear")();  // nothing below it is walked again
            continue;
        }
        walked.add(folder);
        for (auto name : parts[2]) {
            py::object file = os.attr("path").attr("join")(parts[0], name);
            try {
                total += os.attr("stat")(file).attr("st_size").cast<std::uintmax_t>();
            } catch (py::error_already_set &e) {
                // Drops the dangling link, along with any other file the system will not stat;
                // errors of another kind still propagate.
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    }
    return total;
}

// Raised outright instead of through a Python assert, so the check holds under python -O as well.
[[noreturn]] void assertion(const std::string &msg) { tvx::raise(PyExc_AssertionError, msg); }

// The checks of the input_dims setter.
void verify_input_dims(py::object value) {
    value = listed(value);
    // None and an empty list pass: the dimensions are simply not known yet, and fill_from_model or
    // benchmark() deals with that.
    if (!tvx::truthy(value)) return;
    if (!is_list(value)) assertion("input_dims must be a list");
    // Only the first shape and its first number are examined. [(3, 224, 224)] passes, while [[3,
    // 224, 224]] fails the tuple check and [(3.0, 224)] the integer check.
    py::object first = value[py::int_(0)];
    if (!is_tuple(first)) assertion("input_dims first element is not a tuple, got: " + tvx::str(value));
    if (py::len(first) == 0) assertion("input_dims is an list of an empty tuple.");
    if (!PyLong_Check(first[py::int_(0)].ptr()))
        assertion("input_dims must be a list of tuples of ints, representing the inputs shapes, got: " + tvx::str(value));
}

// Returns the size itself rather than True, which static_batch_size in adapter_support.hpp relies
// on. [8, 3, 224, 224] gives 8, [[8, 3], [8, 5]] gives 8 from its first shape, and [-1, 3] or
// ["N", 3] gives False.
py::object is_batch_size_static(py::object dimensions) {
    // The exact type is required, so a shape passed as a tuple is reported as not static.
    if (dimensions.is_none() || Py_TYPE(dimensions.ptr()) != &PyList_Type) return py::bool_(false);
    py::object first = dimensions[py::int_(0)];  // an empty list raises IndexError
    // A nested list is reduced to its first shape. A symbolic axis such as "N" is iterable too,
    // but its first character is no integer, so the result is still False.
    if (py::hasattr(first, "__iter__")) dimensions = first;
    py::object candidate = dimensions[py::int_(0)];
    // True passes this test as an integer and is returned as it stands, which is why a static
    // batch size may turn out to be True.
    if (PyLong_Check(candidate.ptr()) && candidate > py::int_(0)) return candidate;
    return py::bool_(false);
}

// Makes one random sample per shape, each with a batch axis of 1 in front: (3, 224, 224) gives an
// array of shape (1, 3, 224, 224). The random values lie in [0, 1), so casting them to an integer
// type leaves only zeros.
py::list build_dummy_inputs(py::object self, py::object input_dims, py::object dtype) {
    input_dims = listed(input_dims);
    py::list types = as_type_list(dtype.is_none() ? self.attr("_inference_dtype") : dtype);
    const size_t n_shapes = py::len(input_dims);
    // Repeats the types until they cover the shapes: one type for three shapes becomes three.
    // Surplus entries are harmless, since the loop below takes one per shape from the front.
    if (py::len(types) != n_shapes) types = types * py::int_(n_shapes);
    // After the repetition this can happen only for an empty type list, because a single entry
    // already covers every shape.
    if (py::len(types) < n_shapes)
        tvx::raise(PyExc_ValueError, "No data type was given for the model inputs: " + std::to_string(n_shapes) +
                                         " input shapes, data types: " + tvx::str(dtype));
    py::object random = here("np").attr("random").attr("random");
    py::list samples;
    size_t i = 0;
    for (auto shape : input_dims) {
        py::list sample_shape;
        // The shapes carry no batch axis by convention; this adds the axis that build_dummy_batch
        // repeats along.
        sample_shape.append(1);
        for (auto d : shape) sample_shape.append(d);
        samples.append(random(py::tuple(sample_shape)).attr("astype")(types[i++]));
    }
    return samples;
}

// Turns the samples of build_dummy_inputs into batches by repeating each along axis 0: (1, 3, 224,
// 224) with a batch size of 8 becomes (8, 3, 224, 224), all eight rows holding the same data.
py::list build_dummy_batch(py::object self, py::object dummy_input, py::object batch_size, py::object dtype) {
    // Tested for truth rather than for None, so an empty type list also falls back to the
    // instance's type.
    py::list types = as_type_list(tvx::truthy(dtype) ? dtype : py::object(self.attr("_inference_dtype")));
    const size_t n_samples = py::len(dummy_input);
    // Only a single type is spread over the inputs. Two types for three inputs is refused below,
    // because there is no telling which input the missing type belongs to.
    if (py::len(types) == 1 && n_samples > 1) types = types * py::int_(n_samples);
    if (py::len(types) < n_samples)
        tvx::raise(PyExc_ValueError, "Got " + std::to_string(n_samples) + " inputs but only " +
                                         std::to_string(py::len(types)) + " data types: " + tvx::str(types));
    py::list batches;
    size_t i = 0;
    for (auto sample : dummy_input)
        batches.append(sample.attr("repeat")(batch_size, py::arg("axis") = 0).attr("astype")(types[i++]));
    return batches;
}

void log_shape(py::handle self, const std::string &name, py::handle value) {
    // Builds the path shown in the log: {"x": [a, b]} is reported as x[0] and x[1], and a
    // top-level key stands alone because the name is still empty.
    auto child = [&name](py::handle key) { return name.empty() ? tvx::str(key) : name + "[" + tvx::str(key) + "]"; };
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) log_shape(self, child(item.first), item.second);
    } else if (is_list(value)) {
        size_t i = 0;
        for (auto item : py::reinterpret_borrow<py::list>(value)) log_shape(self, child(py::int_(i++)), item);
    } else if (py::hasattr(value, "shape") && py::hasattr(value, "dtype")) {
        here.log_for(self, tvx::DEBUG,
                     "    " + name + " -> " + tvx::str(value.attr("shape")) + ", dtype=" + tvx::str(value.attr("dtype")),
                     "_log_predict_shapes");
    } else {
        here.log_for(self, tvx::DEBUG, "    " + name + " -> " + tvx::str(py::type::handle_of(value).attr("__name__")),
                     "_log_predict_shapes");
    }
}

// The measured loop: one timer start/stop around each call, nothing else in between. The keyword
// arguments are passed by vectorcall (no dictionary is unpacked per call); with the library's own CPU
// timer the same clock is read inline right around the call.
std::vector<double> run_benchmark_loop(py::object timer, py::object measured, py::object benchmark_iter,
                                       py::dict predict_args) {
    std::vector<double> times;
    std::vector<PyObject *> values;
    // The names tuple and the values are filled in the same pass over the dictionary, because
    // vectorcall matches them by position.
    py::tuple kwnames(py::len(predict_args));
    size_t k = 0;
    for (auto item : predict_args) {
        kwnames[k++] = py::reinterpret_borrow<py::object>(item.first);
        // A borrowed pointer: predict_args, held by this function for its whole length, is what
        // keeps the values alive during the loop.
        values.push_back(item.second.ptr());
    }
    PyObject *const *argv = values.empty() ? nullptr : values.data();
    PyObject *names = values.empty() ? nullptr : kwnames.ptr();

    // Looked up in sys.modules rather than imported; when the module is not loaded, the timer is
    // not its CPUTimer and the general path is taken.
    py::object utils = py::module_::import("sys").attr("modules").attr("get")("tarvex.common.utils");
    // The type must match exactly. A subclass may override start or stop, and the inline clock
    // would bypass its versions.
    const bool native_clock = !utils.is_none() && py::hasattr(utils, "CPUTimer") &&
                              reinterpret_cast<PyObject *>(Py_TYPE(timer.ptr())) == utils.attr("CPUTimer").ptr();
    // Bound once before the loop, so that no attribute lookup is repeated around the measured
    // calls.
    py::object start = timer.attr("start"), stop = timer.attr("stop");

    auto one_call = [&]() {
        if (native_clock) {
            const double t0 = tvx::perf_counter_seconds();
            PyObject *r = tvx::vectorcall(measured.ptr(), argv, 0, names);
            // The second reading comes before the error check and before the result is released,
            // so freeing the outputs does not count. A call from 2.0 s to 2.0125 s is recorded as
            // 12.5 ms.
            const double t1 = tvx::perf_counter_seconds();
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
            times.push_back((t1 - t0) * 1000.0);
            return;
        }
        // The general path goes through the timer's own methods. Every returned reference is
        // released here, and a failure at any step ends the whole loop without a partial result.
        PyObject *r = tvx::call0(start.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        r = tvx::vectorcall(measured.ptr(), argv, 0, names);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        r = tvx::call0(stop.ptr());
        if (!r) throw py::error_already_set();
        const double ms = PyFloat_AsDouble(r);
        Py_DECREF(r);
        // -1.0 is also a possible number, so only a pending Python error marks a failed
        // conversion.
        if (ms == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        times.push_back(ms);
    };

    if (py::isinstance<TimedBenchmarkIter>(benchmark_iter)) {
        // Our own timed iterator: advanced natively.
        auto &it = benchmark_iter.cast<TimedBenchmarkIter &>();
        while (it.advance()) one_call();
    } else if (PyRange_Check(benchmark_iter.ptr())) {
        // Only the length of the range matters, since its values are never passed to the measured
        // call.
        const Py_ssize_t n = py::len(benchmark_iter);
        // room for the usual runs up front; a count too large to hold at once grows as it goes
        times.reserve(static_cast<size_t>(std::min<Py_ssize_t>(n > 0 ? n : 0, 1 << 20)));
        for (Py_ssize_t i = 0; i < n; ++i) one_call();
    } else {
        py::iterator it = py::iter(benchmark_iter);
        while (true) {
            PyObject *item = PyIter_Next(it.ptr());
            // A null item means either the end or an error raised by the iterator; the error
            // indicator tells them apart.
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            // The item's value is not used: each one merely stands for one more call.
            Py_DECREF(item);
            one_call();
        }
    }
    return times;
}

py::object not_implemented(py::object) { tvx::raise(PyExc_NotImplementedError); }

// A getter of an instance field, for a property.
auto field_reader(const char *field) {
    // The closure keeps the pointer, not a copy of the text, so callers must pass a string that
    // outlives the property, such as a literal.
    return [field](py::object self) -> py::object { return self.attr(field); };
}

// property(reader of `field`, setter(self, value)).
py::object settable(const char *field, void (*setter)(py::object self, py::object value)) {
    return tvx::builtin("property")(tvx::method("fget", field_reader(field)),
                                    tvx::method("fset", setter, py::arg("value")));
}

const char *verify_input_dims_name() {
    // The class-private form of the name, shared by the class definition and the setter so that
    // the two cannot drift apart. The static string keeps the returned pointer valid.
    static const std::string name = tvx::mangle("BaseInferencer", "__verify_input_dims");
    return name.c_str();
}

// ---------------------------------------------------------------------------------------------
// Construction and the instance's fields

void assert_checkpoint_component(py::object, py::object value, py::object error_message) {
    // Judged by truth, so an empty or zero component counts as a failed load just as None does.
    if (!tvx::truthy(value)) tvx::raise_instance(here("FailedToLoadCheckpointError")(error_message));
}

void delete_instance_resource(py::object self, py::str attribute_name) {
    // The test makes this callable repeatedly, and also after a load that stopped before the
    // attribute was set.
    if (py::hasattr(self, attribute_name)) py::delattr(self, attribute_name);
}

// What the caller left open after the model is loaded, taken from the model where it tells.
void fill_from_model(py::object self, py::object checkpoint_file) {
    // Values the caller gave win; the model is asked only for what is still None. The fetched
    // shapes go straight into the field, without the wrapping and checks of the input_dims setter.
    if (self.attr("_input_dims").is_none()) self.attr("_input_dims") = self.attr("fetch_model_input_dimensions")();
    if (self.attr("_inference_dtype").is_none()) {
        py::object fetched = py::none();
        try {
            fetched = self.attr("fetch_model_input_dtype")();
        } catch (py::error_already_set &e) {
            // An adapter may leave its type unknown this way and gets float32 below. Other errors
            // come from reading the model and must not be hidden.
            if (!e.matches(PyExc_NotImplementedError)) throw;
        }
        self.attr("_inference_dtype") = tvx::truthy(fetched) ? fetched : py::object(here("np").attr("float32"));
    }
    // Only a warning, since construction can succeed without shapes: benchmark() accepts them as
    // an argument and raises InputDimensionsNotSpecifiedError if they are still absent then.
    if (self.attr("_input_dims").is_none())
        here.log_for(self, tvx::WARNING,
                     "The input dimensions for the model were not specified, and they could not be fetched "
                     "automatically from " + tvx::str(checkpoint_file) +
                         ". Please specify the input dimensions upon benchmark() call.",
                     "__init__");
    if (self.attr("_static_batch_size").is_none())
        self.attr("_static_batch_size") = self.attr("fetch_model_batch_size")();
}

// A template for the adapters: it settles the fields, then calls their _load_model and
// _assert_loaded_successfully, then asks the loaded model for whatever is left open. An adapter
// must set the fields its own load needs before calling this, as def_adapter_init does.
void init(py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
          py::object static_batch_size, py::object inference_dtype, py::object logging_verbosity) {
    if (inference_hardware.is_none()) {
        py::object hardware = here("InferenceHardware");
        inference_hardware = tvx::truthy(here("GPU_PRESENT")) ? hardware.attr("GPU") : hardware.attr("CPU");
    }
    self.attr("_checkpoint_file") = checkpoint_file;
    // The field exists before the setter runs, so a rejected input_dims leaves None behind rather
    // than a missing attribute.
    self.attr("_input_dims") = py::none();
    self.attr("input_dims") = input_dims;
    self.attr("_static_batch_size") = static_batch_size;
    self.attr("_inference_hardware") = inference_hardware;
    self.attr("_inference_dtype") = inference_dtype;
    here("ILogger").attr("__init__")(self, py::arg("verbosity") = logging_verbosity);
    // Has to be read before the load, because the benchmark record reports it as the memory in use
    // at the start. On a GPU setup with neither memory reader available, the EnvironmentError ends
    // construction here.
    self.attr("_system_startpoint_memory_used") = self.attr("_get_memory")("used");
    // All the fields above are in place by now, so the adapter's hook can read them. The check
    // follows before fill_from_model, whose fetch methods query the loaded model.
    self.attr("_load_model")();
    self.attr("_assert_loaded_successfully")();
    fill_from_model(self, checkpoint_file);
}

// No stream is handed on, so on a GPU the timer's stop synchronizes the whole device context.
py::object get_timer(py::object self) { return here("get_timer")(self.attr("_inference_hardware")); }

// Serves as __del__, which Python also runs for an instance whose __init__ raised. The adapter's
// disposal must therefore cope with resources that were never created; _delete_instance_resource
// does.
py::object finalize(py::object self) { return self.attr("_dispose_all_resources")(); }

// self.predict(x, **kwargs)
py::object call(py::handle self, py::handle x, py::kwargs kwargs) {
    PyObject *arg = x.ptr();
    // Without keywords predict is called directly with one positional argument, which spares
    // building a tuple and a dictionary on the common path.
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0)
        return tvx::checked(tvx::call_method(self.ptr(), TVX_NAME("predict"), &arg, 1));
    py::object predict = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("predict")));
    return tvx::checked(PyObject_Call(predict.ptr(), py::make_tuple(x).ptr(), kwargs.ptr()));
}

void set_static_batch_size(py::object self, py::object value) { self.attr("_static_batch_size") = value; }

void set_input_dims(py::object self, py::object value) {
    value = listed(value);
    // The check runs before the store, so a rejected value leaves the previous dimensions in
    // force. It goes through self, under the class-private name.
    self.attr(verify_input_dims_name())(value);
    self.attr("_input_dims") = value;
}

void verify_input_dims_method(py::object, py::object value) { verify_input_dims(value); }

// ---------------------------------------------------------------------------------------------
// Profiling, metadata and the legend

py::object get_bottlenecks(py::object self, py::object num_layers) {
    // Needs the adapter's dataframe to have an "ms" column; the rows with the largest values come
    // back, ten by default.
    return self.attr("get_layers_profile_dataframe")().attr("nlargest")(num_layers, "ms");
}

py::object layers_profile_not_implemented(py::object self) {
    tvx::raise(PyExc_NotImplementedError, "get_layers_profile_dataframe is not implemented for " +
                                              tvx::str(py::type::handle_of(self).attr("__name__")));
}

// An empty dictionary is falsy, so metadata_for_legend adds nothing for it.
py::object no_metadata(py::object) { return py::dict(); }

// An empty list means no metadata, which sends example_inputs to input_dims and
// fetch_model_input_dtype instead.
py::object no_tensors(py::object) { return py::list(); }

// None tells fill_from_model that the model does not give the value away.
py::object nothing_fetched(py::object) { return py::none(); }

py::object example_inputs(py::object self) {
    py::object metadata = self.attr("inputs_metadata");
    py::object bs = self.attr("fetch_model_batch_size")();
    // None or False means the batch size is dynamic or unknown, and a single sample is then
    // enough.
    if (!tvx::truthy(bs)) bs = py::int_(1);
    py::object shapes, types;
    if (tvx::truthy(metadata)) {
        py::list shape_list, type_list;
        for (auto meta : metadata) {
            py::tuple shape = meta.attr("shape");
            // Drops the batch axis, because _build_dummy_inputs puts its own in front. A metadata
            // shape of (8, 3, 224, 224) is cut to (3, 224, 224), built as (1, 3, 224, 224) and
            // repeated back to 8 when the model's batch size is 8.
            shape_list.append(shape[py::slice(1, py::len(shape), 1)]);
            type_list.append(meta.attr("datatype"));
        }
        shapes = shape_list;
        types = type_list;
    } else {
        shapes = self.attr("input_dims");
        types = self.attr("fetch_model_input_dtype")();
    }
    if (!tvx::truthy(shapes)) assertion("Input dimensions were not supplied during initialization and could not be inferred");
    if (!tvx::truthy(types)) assertion("Input data types were not supplied during initialization and could not be inferred.");
    // Goes through self, so an adapter's own builders are used where it overrides them.
    py::object samples = self.attr("_build_dummy_inputs")(py::arg("input_dims") = shapes, py::arg("dtype") = types);
    return self.attr("_build_dummy_batch")(py::arg("dummy_input") = samples, py::arg("batch_size") = bs,
                                           py::arg("dtype") = types);
}

// cached_property over `self.<getter>()`, named `name` in the class.
py::object cached_call(const py::module_ &m, const char *name, const char *getter) {
    // The function must carry the attribute's name, because cached_property stores the value under
    // the method's __name__. The getter is called on self, so an adapter's override supplies the
    // value, once per instance.
    py::object fn = tvx::method(name, [getter](py::object self) { return self.attr(getter)(); });
    tvx::adopt_member(fn, "BaseInferencer", name, m.attr("__name__"));
    return m.attr("cached_property")(fn);
}

py::object metadata_for_legend(py::object self) {
    py::object inputs = py::none(), outputs = py::none();
    try {
        inputs = self.attr("_get_inputs_metadata")();
        outputs = self.attr("_get_outputs_metadata")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        // Inputs may have been read before the outputs failed; both are reset so that the legend
        // never shows one without the other.
        inputs = py::none();
        outputs = py::none();
        here.log_for(self, tvx::WARNING,
                     "Legend will not include inputs/outputs metadata (" +
                         tvx::str(py::type::handle_of(self).attr("__name__")) + " model).",
                     "_get_metadata_for_legend");
    }
    py::object hardware = self.attr("_inference_hardware");
    py::object version = self.attr("framework_version");
    py::object type = self.attr("framework_type");
    py::object path = self.attr("_checkpoint_file");
    py::dict legend;
    legend["model_path"] = path;
    legend["model_inputs"] = inputs;
    legend["model_outputs"] = outputs;
    legend["inference_hardware"] = hardware;
    py::dict framework;
    framework["type"] = type;
    framework["version"] = version;
    legend["framework"] = framework;
    py::object extra = self.attr("get_framework_specific_metadata")();
    // Applied last, so a framework's own entry replaces a common one of the same key.
    if (tvx::truthy(extra)) legend.attr("update")(extra);
    return std::move(legend);
}

void print_legend(py::object self) { tvx::import("pprint").attr("pprint")(self.attr("legend"), py::arg("indent") = 2); }

py::object legend(py::object self) { return self.attr("_get_metadata_for_legend")(); }

// ---------------------------------------------------------------------------------------------
// The benchmark

py::object benchmark_loop(py::object self, py::object benchmark_iter, py::object include_io, py::object,
                          py::kwargs predict_args) {
    py::object timer = self.attr("_get_timer")();
    // With include_io the whole predict is timed, otherwise only _forward_pass, which in this base
    // class raises ForwardPassNotImplemented.
    py::object measured = tvx::truthy(include_io) ? self.attr("predict") : self.attr("_forward_pass");
    std::vector<double> times;
    try {
        times = run_benchmark_loop(timer, measured, benchmark_iter, predict_args);
    } catch (py::error_already_set &e) {
        // The warning only explains the failure; the error goes on to the caller in every case.
        if (e.matches(here("ForwardPassNotImplemented")))
            here.log_for(self, tvx::WARNING, "Forward pass only measurement is not available for this inferencer yet.",
                         "_benchmark_loop");
        throw;
    }
    py::array_t<double> samples(static_cast<py::ssize_t>(times.size()));
    std::copy(times.begin(), times.end(), samples.mutable_data());
    // The variance is numpy's default, which divides by the number of samples: 10, 12 and 14 ms
    // give a mean of 12 and a variance of about 2.67, in squared milliseconds.
    return py::make_tuple(samples.attr("mean")(), samples.attr("var")());
}

// The inputs the caller named, else one random batch as `x`; the caller's dictionary is never changed.
py::dict benchmark_inputs(py::object self, const py::kwargs &given_args, py::object input_dimensions,
                          py::object batch_size, py::object dtype) {
    py::dict predict_args(given_args);
    // A single named input is enough to switch the random batch off; dimensions and type are then
    // not used to build anything.
    if (py::len(predict_args) == 0) {
        py::object type = tvx::truthy(dtype) ? dtype : py::object(self.attr("_inference_dtype"));
        py::object samples =
            self.attr("_build_dummy_inputs")(py::arg("input_dims") = input_dimensions, py::arg("dtype") = type);
        // The value is a list of arrays even for a model with one input, so predict receives a
        // list as x.
        predict_args["x"] = self.attr("_build_dummy_batch")(py::arg("dummy_input") = samples,
                                                            py::arg("batch_size") = batch_size, py::arg("dtype") = type);
    }
    return predict_args;
}

// The most calls a benchmark counts (warm-up or measured), and the largest batch it builds: the calls
// are counted, and the batch's length held, in the platform's signed size type; a larger number could
// never finish anyway.
constexpr long long kMostBenchmarkCalls = PY_SSIZE_T_MAX;

[[noreturn]] void too_many(const std::string &what, py::handle value) {
    // Shows the repr of what the caller passed, not the converted integer, so the message matches
    // the call.
    tvx::raise(PyExc_ValueError, what + " must be at most " + std::to_string(kMostBenchmarkCalls) + ", received " +
                                     tvx::str(py::repr(value)) + ".");
}

// A count as range() takes it: an integer or anything with __index__, else the interpreter's TypeError.
// A negative count runs nothing, as with range(); one beyond the most calls is refused as `name`'s.
long long index_count(py::handle value, const char *name) {
    py::object index = tvx::checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is also a valid count and the value returned on overflow; only a pending error without
    // overflow is a failure.
    if (count == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
    // Too negative to fit, but still just a negative count, so it runs nothing.
    if (overflow < 0) return 0;
    // The second test matters where the platform's size type is narrower than long long; with
    // equal widths the overflow flag alone catches the excess.
    if (overflow > 0 || count > kMostBenchmarkCalls) too_many(std::string("The benchmark's ") + name, value);
    return count;
}

// True when `value` is an integer (or has __index__) larger than the most calls.
bool beyond_most_calls(py::handle value) {
    // A float is left alone here: repetitions of 1e30 pass this test and are then refused by
    // range() with a TypeError.
    if (!PyIndex_Check(value.ptr())) return false;
    py::object index = tvx::checked(PyNumber_Index(value.ptr()));
    // Compared as Python integers, so a value of any magnitude is handled without converting it to
    // a C type.
    const int beyond = PyObject_RichCompareBool(index.ptr(), py::int_(kMostBenchmarkCalls).ptr(), Py_GT);
    if (beyond < 0) throw py::error_already_set();
    return beyond == 1;
}

// Settings that would make the figures meaningless are refused before anything runs: a batch size
// that is not a positive integer (the record divides by it), repetitions or a duration that are not
// positive (no run at all, every figure NaN). A batch size of True is the integer it stands for, one
// sample (an adapter may hold True as its static batch size); the benchmark goes on with that integer.
py::object check_benchmark_settings(py::handle batch_size, py::handle duration_sec, py::handle repetitions) {
    // None stays None: a batch size that was not given is not judged here.
    py::object normalised = py::reinterpret_borrow<py::object>(batch_size);
    if (!batch_size.is_none()) {
        bool positive = false;
        if (PyObject *index = PyNumber_Index(batch_size.ptr())) {
            py::object count = py::reinterpret_steal<py::object>(index);
            positive = PyObject_RichCompareBool(index, py::int_(0).ptr(), Py_GT) == 1;
            // The converted value replaces the original, so an integer-like object such as a numpy
            // integer 8 goes on as the plain integer 8.
            if (positive) normalised = count;
        } else {
            // Takes the pending error out of the interpreter. For 8.0 or "8" this is a TypeError,
            // which gives way to the ValueError below, so a wrong type and a non-positive number
            // are reported alike.
            py::error_already_set e;
            if (!e.matches(PyExc_TypeError)) throw;
        }
        if (!positive)
            tvx::raise(PyExc_ValueError, "The batch size must be a positive integer, received " +
                                             tvx::str(py::repr(batch_size)) + ".");
        if (beyond_most_calls(normalised)) too_many("The batch size", batch_size);
    }
    for (auto [name, value] : {std::pair<const char *, py::handle>{"repetitions", repetitions},
                               std::pair<const char *, py::handle>{"duration_sec", duration_sec}}) {
        if (value.is_none()) continue;
        // Python's own comparison, so fractions work: a duration of 0.5 passes, while 0, a
        // negative number and NaN are refused.
        const int positive = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (!positive)
            tvx::raise(PyExc_ValueError, std::string("The benchmark's ") + name + " must be positive, received " +
                                             tvx::str(py::repr(value)) + ".");
    }
    // Only repetitions are a count; the duration is a length of time and has no such limit.
    if (!repetitions.is_none() && beyond_most_calls(repetitions)) too_many("The benchmark's repetitions", repetitions);
    return normalised;
}

void warm_up(py::object self, const py::dict &predict_args, py::object warmup_calls) {
    // A count of zero or less skips the loop, and with it the check of the model's output.
    const long long warmups = index_count(warmup_calls, "warmup_calls");
    for (long long i = 0; i < warmups; ++i) {
        // Calls the full predict whatever include_io says, because the output is needed for the
        // check below. None or an empty output stops the benchmark before anything is measured.
        py::object output = self.attr("predict")(**predict_args);
        if (!tvx::truthy(output))
            assertion("The model output is not valid. The benchmark can not run in an accurate way, Output: " +
                      tvx::str(output));
    }
}

py::object benchmark_record(py::object self, py::object batch_size, py::object mean, py::object variance,
                            py::object include_io) {
    // Bound once and called for two figures after the loop has finished, so "used" reflects the
    // state following inference. On a CPU both are None.
    py::object memory = self.attr("_get_memory");
    // Times are in milliseconds per batch. A mean of 20 with a batch size of 8 gives 20 / 8 = 2.5
    // ms per sample and a throughput of 1000 / 20 * 8 = 400 samples per second.
    return tvx::Keywords("ModelBenchmarks")
        ("batch_size", batch_size)
        ("batch_inf_time", mean)
        ("batch_inf_time_variance", variance)
        ("sample_inf_time", mean / batch_size)
        ("model_memory_used", self.attr("_model_memory_size"))
        ("system_startpoint_memory_used", self.attr("_system_startpoint_memory_used"))
        ("post_inference_memory_used", memory("used"))
        ("total_memory_size", memory("total"))
        ("throughput", py::int_(1000) / mean * batch_size)
        ("include_io", include_io)
        ("inference_hardware", self.attr("_inference_hardware").attr("upper")())
        ("framework_version", self.attr("framework_version"))
        ("framework_type", self.attr("framework_type"))
        ("date", here("datetime").attr("now")().attr("strftime")("%H:%M:%S__%m-%d-%Y"))
        ("ctime", tvx::builtin("int")(here("time").attr("time")()))
        .call(here("ModelBenchmarks"));
}

py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions, py::object duration_sec,
                     py::object repetitions, py::object warmup_calls, py::object dtype, py::object include_io,
                     py::object telemetry_dict, py::object benchmark_mode, py::kwargs given_args) {
    // The returned batch size replaces the argument, so the inputs and the record's divisions use
    // the same converted number.
    batch_size = check_benchmark_settings(batch_size, duration_sec, repetitions);
    index_count(warmup_calls, "warmup_calls");  // a wrong type is refused before any input is built
    // Dimensions passed to the call win over the instance's; None and an empty list both fall
    // back.
    if (!tvx::truthy(input_dimensions)) input_dimensions = self.attr("_input_dims");
    // An argument has not been through the input_dims setter, so a lone tuple is wrapped here as
    // well.
    input_dimensions = listed(input_dimensions);
    if (!tvx::truthy(input_dimensions)) tvx::raise(here("InputDimensionsNotSpecifiedError"));
    py::dict predict_args = benchmark_inputs(self, given_args, input_dimensions, batch_size, dtype);
    self.attr("_log_predict_shapes")(predict_args);
    warm_up(self, predict_args, warmup_calls);
    // Added only after the shapes are logged and the warm-up is done, so neither sees it; the
    // measured method receives it as one more keyword.
    if (!telemetry_dict.is_none()) predict_args["telemetry_dict"] = telemetry_dict;
    // With neither limit given the run lasts BENCHMARK_DURATION. With both given the duration
    // decides and the repetitions are ignored, as the next statement tests the duration first.
    if (!tvx::truthy(duration_sec) && !tvx::truthy(repetitions)) duration_sec = here("BENCHMARK_DURATION");
    py::object benchmark_iter = tvx::truthy(duration_sec) ? here("_timed_benchmark_iter")(duration_sec)
                                                          : tvx::builtin("range")(repetitions);
    // Called through self, so an adapter may replace the loop. It must accept the settings and the
    // model inputs as keywords and return the mean and the variance in that order.
    py::tuple result = tvx::Keywords("_benchmark_loop")("benchmark_iter", benchmark_iter)("include_io", include_io)(
                           "benchmark_mode", benchmark_mode)
                           .merge(predict_args)
                           .call(self.attr("_benchmark_loop"));
    py::object record = benchmark_record(self, batch_size, result[0], result[1], include_io);
    // Runs after the record is made, so the memory figures in it are taken before this collection.
    here("gc").attr("collect")();
    return record;
}

// ---------------------------------------------------------------------------------------------
// Prediction, dummy inputs and memory

py::object predict_not_implemented(py::object, py::object, py::kwargs) { tvx::raise(PyExc_NotImplementedError); }

py::object dispose_not_implemented(py::object self) {
    tvx::raise(PyExc_NotImplementedError, "Please implement a __dispose_all_resources method for " +
                                              tvx::str(py::type::handle_of(self).attr("__name__")));
}

// benchmark_loop recognises this error by its class and logs that measuring the forward pass alone
// is not available.
py::object forward_pass(py::object, py::object, py::kwargs) { tvx::raise(here("ForwardPassNotImplemented")); }

// Uses the same kind of timer as the benchmark, but for a single predict without warm-up; returns
// the outputs together with the elapsed milliseconds.
py::object timed_predict(py::object self, py::object x) {
    py::object timer = self.attr("_get_timer")();
    timer.attr("start")();
    py::object outputs = self.attr("predict")(x);
    py::object elapsed = timer.attr("stop")();
    return py::make_tuple(outputs, elapsed);
}

py::object get_memory(py::object self, py::object attribute, py::object warn) {
    // Tries GPUtil first, then jtop. Only the first GPU in the list is read, whichever device the
    // model runs on.
    if (self.attr("_inference_hardware").equal(here("InferenceHardware").attr("GPU"))) {
        try {
            py::object gpu_util = here("GPUtil");  // a NameError here when absent is the same case
            py::object gpus = gpu_util.attr("getGPUs")();
            return gpu_util.attr("get_memory")(gpus[py::int_(0)], attribute);
        } catch (py::error_already_set &e) {
            // IndexError means that GPUtil found no GPU. Either way the jtop reader gets its turn;
            // any other error is passed on.
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_NameError)) throw;
        }
        try {
            return here("jtop").attr("get_memory")(attribute);
        } catch (py::error_already_set &e) {
            // A NameError here means that jtop was never bound, so no reader is left. The new
            // error keeps this one as its cause.
            if (!e.matches(PyExc_NameError)) throw;
            tvx::raise_from(PyExc_EnvironmentError, "Cannot get GPU memory size because jtop could not be imported.",
                            e);
        }
    }
    // Reached only when the hardware is not the GPU. The warning is off by default, so the
    // benchmark record gets its None without a message.
    if (tvx::truthy(warn))
        here.log_for(self, tvx::WARNING, "CPU memory profiling is not currently not supported", "_get_memory");
    return py::none();
}

py::object get_model_size(py::object self) {
    // Raises TypeError when the checkpoint is not a path, such as a model object already in
    // memory.
    py::object path = tvx::import("os").attr("fspath")(self.attr("_checkpoint_file"));
    // Bytes to MiB: 10485760 bytes are reported as 10.0.
    return py::float_(static_cast<double>(path_size(path)) / 1048576.0);
}

void log_predict_shapes(py::object self, py::object predict_args) {
    here.log_for(self, tvx::DEBUG, "Benchmarking the model using inputs:", "_log_predict_shapes");
    log_shape(self, "", predict_args);
}

// ---------------------------------------------------------------------------------------------

void define_base_inferencer(py::module_ &m) {
    py::object None = py::none();
    py::object property = tvx::builtin("property");
    // ABC brings the metaclass that refuses to create an instance while abstract members remain,
    // so the abstract marks below are enforced here, unlike those of Timer.
    tvx::ClassBuilder b(m, "BaseInferencer", py::make_tuple(m.attr("ILogger"), m.attr("ABC")));
    b.attr("_dynamic_batch_size_indicators", m.attr("DYNAMIC_BATCH_SIZE_INDICATORS"));
    b.def_abstract("_assert_loaded_successfully", &not_implemented);
    b.def_abstract("_load_model", &not_implemented);
    b.def("_assert_checkpoint_component", &assert_checkpoint_component, py::arg("value"), py::arg("error_message"));
    b.def("_delete_instance_resource", &delete_instance_resource, py::arg("attribute_name"));
    b.def("__init__", &init, py::arg("checkpoint_file"), py::arg("inference_hardware") = None,
          py::arg("input_dims") = None, py::arg("static_batch_size") = None, py::arg("inference_dtype") = None,
          py::arg("logging_verbosity") = None);
    b.attr("checkpoint_file", tvx::property(field_reader("_checkpoint_file")));
    b.def("_get_timer", &get_timer);
    b.def("__del__", &finalize);
    b.def("__call__", &call, py::arg("x"));
    b.attr("inference_dtype", tvx::property(field_reader("_inference_dtype")));
    b.attr("inference_hardware", tvx::property(field_reader("_inference_hardware")));
    b.attr("static_batch_size", settable("_static_batch_size", &set_static_batch_size));
    b.attr("input_dims", settable("_input_dims", &set_input_dims));
    b.def("get_bottlenecks", &get_bottlenecks, py::arg("num_layers") = 10);
    b.def("get_layers_profile_dataframe", &layers_profile_not_implemented);
    b.def("get_framework_specific_metadata", &no_metadata);
    b.attr("example_inputs", tvx::property(&example_inputs));
    // Readers use these cached attributes, while adapters override the _get_ methods behind them.
    b.attr("inputs_metadata", cached_call(m, "inputs_metadata", "_get_inputs_metadata"));
    b.attr("outputs_metadata", cached_call(m, "outputs_metadata", "_get_outputs_metadata"));
    b.def("_get_inputs_metadata", &no_tensors);
    b.def("_get_outputs_metadata", &no_tensors);
    b.def("_get_metadata_for_legend", &metadata_for_legend);
    b.def("_print_legend", &print_legend);
    b.attr("legend", tvx::property(&legend));
    b.def(verify_input_dims_name(), &verify_input_dims_method, py::arg("value"));
    // The settings are keyword-only, so an input passed on for predict cannot slip into one of
    // them by position.
    b.def("_benchmark_loop", &benchmark_loop, py::kw_only(), py::arg("benchmark_iter"), py::arg("include_io") = true,
          py::arg("benchmark_mode") = None, tvx::var_keyword("predict_args"));
    // The warm-up default is read from the module once, when the class is built, so changing the
    // constant later has no effect on it. BENCHMARK_DURATION, in contrast, is looked up during
    // each call that needs it.
    b.def("benchmark", &benchmark, py::arg("batch_size") = None, py::arg("input_dimensions") = None,
          py::arg("duration_sec") = None, py::arg("repetitions") = None,
          py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"), py::arg("dtype") = None,
          py::arg("include_io") = true, py::arg("telemetry_dict") = None, py::arg("benchmark_mode") = None,
          tvx::var_keyword("predict_args"));
    b.def("fetch_model_input_dimensions", &nothing_fetched);
    b.def("fetch_model_input_dtype", &nothing_fetched);
    b.def("fetch_model_batch_size", &nothing_fetched);
    b.def_static("_is_batch_size_static", &is_batch_size_static, py::arg("dimensions"));
    b.def_abstract("_dispose_all_resources", &dispose_not_implemented);
    b.def_abstract("predict", &predict_not_implemented, py::arg("x") = None);
    b.def("_forward_pass", &forward_pass, py::arg("x"));
    b.def("timed_predict", &timed_predict, py::arg("x"));
    b.def("_build_dummy_inputs", &build_dummy_inputs, py::arg("input_dims"), py::arg("dtype") = None);
    b.def("_build_dummy_batch", &build_dummy_batch, py::arg("dummy_input"), py::arg("batch_size"),
          py::arg("dtype") = None);
    // A property reports itself as abstract when its getter is marked so, which obliges adapters
    // to define both framework properties.
    b.attr("framework_type", property(tvx::abstract(tvx::method("framework_type", &not_implemented))));
    b.attr("framework_version", property(tvx::abstract(tvx::method("framework_version", &not_implemented))));
    b.def("_get_memory", &get_memory, py::arg("attribute") = "used", py::arg("warn") = false);
    // Cached, so the checkpoint file or folder is measured once per instance however many
    // benchmarks run.
    b.attr("_model_memory_size", cached_call(m, "_model_memory_size", "_get_model_size"));
    b.def("_get_model_size", &get_model_size);
    b.def("_log_predict_shapes", &log_predict_shapes, py::arg("predict_args"));
    b.build();
}

py::list dynamic_batch_size_indicators() {
    py::list indicators;
    // Each value is wrapped as py::object because the braces need a single type. In Python False
    // equals 0, so a membership test by value cannot tell those two entries apart.
    for (py::object v : {py::object(py::int_(-1)), py::object(py::int_(0)), py::object(py::str("N")),
                         py::object(py::none()), py::object(py::bool_(false))})
        indicators.append(v);
    return indicators;
}

TimedBenchmarkIter timed_benchmark_iter(double benchmark_duration_sec, long long resolution) {
    // The remaining fields keep their defaults, so the clock does not start when the iterator is
    // made but at its first item.
    return TimedBenchmarkIter{benchmark_duration_sec, resolution};
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions", *utils = "tarvex.common.utils";
    tvx::bind_imports(m, {{"np", "numpy"},
                          {"gc", "gc"},
                          {"time", "time"},
                          {"datetime", "datetime", "datetime"},
                          {"ABC", "abc", "ABC"},
                          {"abstractmethod", "abc", "abstractmethod"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"BenchmarkMode", "tarvex", "BenchmarkMode"},
                          {"ModelBenchmarks", "tarvex.common.data_classes.inferencer_benchmark_result", "ModelBenchmarks"},
                          {"TensorMetadata", "tarvex.common.data_classes.tensor_metadata", "TensorMetadata"},
                          {"InputDimensionsNotSpecifiedError", errors, "InputDimensionsNotSpecifiedError"},
                          {"FailedToLoadCheckpointError", errors, "FailedToLoadCheckpointError"},
                          {"ForwardPassNotImplemented", errors, "ForwardPassNotImplemented"},
                          {"ILogger", "tarvex.common.logger_factory", "ILogger"},
                          {"GPUtil", utils, "GPUtilWrapper"},
                          {"get_timer", utils, "get_timer"},
                          {"cached_property", utils, "cached_property"},
                          {"jtop", utils, "jtopWrapper"},
                          {"GPU_PRESENT", "tarvex.inference.config", "GPU_PRESENT"}});
    // Must precede the here.def call below, which adds to the held module.
    here.hold(m);
    m.attr("BENCHMARK_DURATION") = 60.0;
    m.attr("BENCHMARK_WARMUP_CALLS") = 100;
    m.attr("DYNAMIC_BATCH_SIZE_INDICATORS") = dynamic_batch_size_indicators();
    // Comes before any timed iterator can be returned to Python, since the conversion needs the
    // registered type.
    register_timed_iter(m);
    here.def("_timed_benchmark_iter", &timed_benchmark_iter, py::arg("benchmark_duration_sec"),
             py::arg("resolution") = 100);
    // Last, because the class body reads ILogger, ABC, cached_property and the constants from the
    // module.
    define_base_inferencer(m);
}

}  // namespace tarvex::frameworks::base_inferencer
