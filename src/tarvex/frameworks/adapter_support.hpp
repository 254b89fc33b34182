// What the framework adapters share around the abstract base: handing the common settings to
// BaseInferencer.__init__, the inputs of their predict, and what a failed load becomes.
#pragma once
#include "core/fastcall.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::frameworks {

constexpr const char *kMixedInputsText =
    "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs.";

// BaseInferencer.__init__(self, **keywords), the base class read from the adapter's module when called.
inline void init_base(const tvx::Module &here, py::handle self, const tvx::Keywords &keywords) {
    keywords.call(here("BaseInferencer").attr("__init__"), py::make_tuple(self));
}

// Defines __init__(self, checkpoint_file, inference_hardware=None, input_dims=None,
// static_batch_size=None, logging_verbosity=None): the adapter's own `fields` start as None, then
// the base takes the five settings by keyword.
inline void def_adapter_init(tvx::ClassBuilder &b, const tvx::Module &here, std::vector<const char *> fields) {
    py::object None = py::none();
    const tvx::Module *module = &here;  // one per module file, alive for the life of the process
    b.def("__init__", [module, fields](py::object self, py::object checkpoint_file, py::object inference_hardware,
                                       py::object input_dims, py::object static_batch_size,
                                       py::object logging_verbosity) {
        for (const char *name : fields) self.attr(name) = py::none();
        init_base(*module, self, tvx::Keywords("__init__")("checkpoint_file", checkpoint_file)(
                                     "inference_hardware", inference_hardware)("input_dims", input_dims)(
                                     "static_batch_size", static_batch_size)("logging_verbosity", logging_verbosity));
    }, py::arg("checkpoint_file"), py::arg("inference_hardware") = None, py::arg("input_dims") = None,
       py::arg("static_batch_size") = None, py::arg("logging_verbosity") = None);
}

// The `x` of predict(self, x=None, **kwargs): null when it is not given or None. Giving both `x`
// and inputs by name is a ValueError.
inline PyObject *positional_input(py::handle x, const py::kwargs &named) {
    if (x.is_none()) return nullptr;
    if (PyDict_GET_SIZE(named.ptr()) != 0) tvx::raise(PyExc_ValueError, kMixedInputsText);
    return x.ptr();
}

// Holds an adapter's run lock (a `_thread` lock kept in the instance's `_run_lock`) for the length of
// one set-inputs/run/read-outputs sequence, for runtimes whose request objects must not be shared
// between threads. A waiting thread lets go of the GIL (the lock's own acquire does so), so the
// holder can go on running Python code.
class RunLock {
public:
    explicit RunLock(PyObject *self) : lock_(tvx::checked(PyObject_GetAttr(self, TVX_NAME("_run_lock")))) {
        tvx::checked(tvx::call_method(lock_.ptr(), TVX_NAME("acquire")));
    }
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    ~RunLock() {
        // Releasing a lock this thread holds cannot fail; the error indicator is left as it was.
        PyObject *done = tvx::call_method(lock_.ptr(), TVX_NAME("release"));
        Py_XDECREF(done);
    }

    // A new lock for an instance's `_run_lock`.
    static py::object make() { return tvx::import("_thread").attr("allocate_lock")(); }

private:
    py::object lock_;
};

// isinstance(obj, numpy.ndarray)
inline bool is_ndarray(PyObject *obj) {
    static PyObject *const ndarray = py::object(tvx::import("numpy").attr("ndarray")).release().ptr();
    const int found = PyObject_IsInstance(obj, ndarray);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The batch size that `dimensions` fix (as the base's _is_batch_size_static reads them), or None.
inline py::object static_batch_size(py::handle self, py::handle dimensions) {
    py::object size = self.attr("_is_batch_size_static")(dimensions);
    return tvx::truthy(size) ? size : py::none();
}

// fetch_model_batch_size(self), from the dimensions that _get_dimensions_from_graph reads.
inline py::object batch_size_from_graph(py::object self) {
    return static_batch_size(self, self.attr("_get_dimensions_from_graph")());
}

// fetch_model_input_dimensions(self), from the dimensions that _get_dimensions_from_graph reads
// (one shape, or one per input): each shape without its batch axis, as a tuple; None when the
// graph gives none.
inline py::object input_dimensions_from_graph(py::object self) {
    py::object dimensions = self.attr("_get_dimensions_from_graph")();
    if (dimensions.is_none()) return py::none();
    auto without_batch_axis = [](py::handle shape) {
        py::object rest = tvx::checked(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
        return tvx::checked(PySequence_Tuple(rest.ptr()));
    };
    py::list out;
    if (py::hasattr(dimensions[py::int_(0)], "__iter__")) {
        for (auto shape : dimensions) out.append(without_batch_axis(shape));
    } else {
        out.append(without_batch_axis(dimensions));
    }
    return std::move(out);
}

// The path `checkpoint` names, as text (os.fspath; a bytes path decoded as os.fsdecode does), or a
// null object when it is no path at all.
inline py::object path_text(py::handle checkpoint) {
    py::object os = tvx::import("os");
    py::object path;
    try {
        path = os.attr("fspath")(checkpoint);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::object();
    }
    if (PyBytes_Check(path.ptr())) path = os.attr("fsdecode")(path);
    return path;
}

// The text of the path `checkpoint` when its file name is not UTF-8 (bytes that os.fsdecode hands
// over as lone surrogates), which the path arguments of the framework runtimes cannot take; a null
// object for a UTF-8 name or for what is no path.
inline py::object not_utf8_path(py::handle checkpoint) {
    py::object path = path_text(checkpoint);
    if (!path || tvx::utf8_encodable(path)) return py::object();
    return path;
}

// The contents of the file at `path`, read whole.
inline py::object file_contents(py::handle path) {
    py::object file = tvx::builtin("open")(path, "rb");
    py::object content;
    tvx::closing(file, [&] { content = file.attr("read")(); });
    return content;
}

// The load error of a runtime that can open a model only by a name it takes as UTF-8: a
// FailedToLoadCheckpointError (read from the adapter's module) naming the file, its undecodable
// bytes backslash-escaped; `advice` follows.
[[noreturn]] inline void refuse_not_utf8_path(const tvx::Module &here, const char *runtime, py::handle path,
                                              const char *advice) {
    tvx::raise(here("FailedToLoadCheckpointError"),
               std::string(runtime) + " cannot open a file name that is not UTF-8: " + tvx::str(path) + ". " + advice);
}

// Raises, from the caught error, what a failed load becomes: an error matching `runtime_like` a
// ModelFrameworkRuntimeError, one matching `value_like` a ModelValueError, each with its prefix and
// the caught text; any other Exception a FailedToLoadCheckpointError without a message. Anything
// else (an interrupt) goes on unchanged. The library's error classes are read from the adapter's
// module. Call it from a catch handler.
[[noreturn]] inline void raise_load_error(py::error_already_set &e, const tvx::Module &here,
                                          std::initializer_list<py::handle> runtime_like, const char *runtime_prefix,
                                          std::initializer_list<py::handle> value_like, const char *value_prefix) {
    if (!tvx::is_exception(e)) throw e;
    py::object runtime_error = here("ModelFrameworkRuntimeError"), value_error = here("ModelValueError"),
               failed = here("FailedToLoadCheckpointError");
    tvx::translate(e, {{runtime_like, runtime_error, runtime_prefix},
                       {value_like, value_error, value_prefix},
                       {{PyExc_Exception}, failed, nullptr, true}});
}

}  // namespace tarvex::frameworks
