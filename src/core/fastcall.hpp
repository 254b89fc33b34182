// Hot-path calling helpers over the C API, the same on CPython 3.7, 3.8 and 3.11: interned attribute
// names made once per call site, vectorcalls without argument tuples or keyword dictionaries, and
// methods whose C body receives its arguments as a plain array (no pybind11 dispatch in between).
#pragma once
#include "pyhelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tvx {

// An interned text object kept for the life of the process.
inline PyObject *intern(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

// The interned name `text`, made on the first use of this call site.
#define TVX_NAME(text)                                                   \
    ([]() -> PyObject * {                                                \
        static PyObject *const tvx_interned_name = ::tvx::intern(text); \
        return tvx_interned_name;                                        \
    }())

// callable(*args[:nargs], **dict(zip(kwnames, args[nargs:]))); a new reference or null with an error.
inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames = nullptr) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#else
    return _PyObject_FastCallKeywords(callable, args, nargs, kwnames);
#endif
}

inline PyObject *call0(PyObject *callable) { return vectorcall(callable, nullptr, 0); }
inline PyObject *call1(PyObject *callable, PyObject *arg) { return vectorcall(callable, &arg, 1); }

// obj.name(*args) with an interned name; a new reference or null with an error.
inline PyObject *call_method(PyObject *obj, PyObject *name, PyObject *const *args = nullptr, Py_ssize_t nargs = 0) {
#if PY_VERSION_HEX >= 0x03090000
    if (nargs <= 3) {  // no bound-method object in between
        PyObject *stack[4] = {obj, nullptr, nullptr, nullptr};
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
        return PyObject_VectorcallMethod(name, stack, static_cast<size_t>(nargs + 1), nullptr);
    }
#endif
    PyObject *bound = PyObject_GetAttr(obj, name);
    if (!bound) return nullptr;
    PyObject *result = vectorcall(bound, args, nargs);
    Py_DECREF(bound);
    return result;
}

// Owns a new reference returned by the C API; throws the pending Python error when it is null.
inline py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The C signature of a fast method: args[0] is the instance, then the positional arguments, then the
// values of the keywords named in kwnames.
using FastMethod = PyObject *(*)(PyObject *unused, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// A method object (for a class namespace) whose body is `fn`. The body must not let a C++ exception
// escape: wrap it with TVX_FAST_BODY.
inline py::object fast_method(const char *name, FastMethod fn, const char *doc = nullptr) {
    auto *def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, doc};  // must outlive the function
    py::object function = checked(PyCFunction_NewEx(def, nullptr, nullptr));
    return checked(PyInstanceMethod_New(function.ptr()));
}

// Runs `body` (returning py::object) and turns C++/pybind11 errors into a Python error return.
template <typename Body>
PyObject *fast_body(Body &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    }
    return nullptr;
}

// Binds the arguments of a fast method `fname(self, <params...>, **extra)`: `out` receives one
// borrowed reference per parameter (nullptr when not given); keywords that name no parameter go to
// `extra` (names and values, borrowed) when it is given, else they are an error. Raises the
// interpreter's type errors for too many positional arguments and for a parameter given twice.
inline void bind_arguments(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           std::initializer_list<const char *> params, PyObject **out,
                           std::vector<std::pair<PyObject *, PyObject *>> *extra) {
    const Py_ssize_t n_params = static_cast<Py_ssize_t>(params.size());
    if (nargs < 1) raise(PyExc_TypeError, std::string(fname) + "() missing the instance");
    if (nargs - 1 > n_params)
        raise(PyExc_TypeError, std::string(fname) + "() takes from 1 to " + std::to_string(n_params + 1) +
                                   " positional arguments but " + std::to_string(nargs) + " were given");
    for (Py_ssize_t i = 0; i < n_params; ++i) out[i] = i + 1 < nargs ? args[i + 1] : nullptr;
    if (!kwnames) return;
    const Py_ssize_t n_kw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        Py_ssize_t i = 0;
        for (const char *param : params) {
            if (PyUnicode_CompareWithASCIIString(key, param) == 0) break;
            ++i;
        }
        if (i < n_params) {
            if (out[i])
                raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument '" + str(key) + "'");
            out[i] = value;
        } else if (extra) {
            extra->emplace_back(key, value);
        } else {
            raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" + str(key) + "'");
        }
    }
}

}  // namespace tvx
