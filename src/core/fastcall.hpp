// Hot-path calling helpers over the C API, the same on CPython 3.7, 3.8 and 3.11: interned attribute
// names made once per call site, and vectorcalls without argument tuples or keyword dictionaries.
#pragma once
#include "pyhelpers.hpp"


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

}  // namespace tvx
