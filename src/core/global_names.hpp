// Reading a module-level name at call time, as Python code of that module would: the module's
// namespace first, then the builtins, else the interpreter's NameError.
#pragma once
#include "pyhelpers.hpp"

#include <string>

namespace tvx {

inline py::object module_global(py::handle module, const char *name) {
    py::dict globals = module.attr("__dict__");
    PyObject *found = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (found) return py::reinterpret_borrow<py::object>(found);
    py::dict builtins = import("builtins").attr("__dict__");
    found = PyDict_GetItemString(builtins.ptr(), name);
    if (found) return py::reinterpret_borrow<py::object>(found);
    const std::string msg = std::string("name '") + name + "' is not defined";
#if PY_VERSION_HEX >= 0x030A0000
    raise_instance(builtin("NameError")(msg, py::arg("name") = name));
#else
    raise(PyExc_NameError, msg);
#endif
}

}  // namespace tvx
