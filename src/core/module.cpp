/*
 * Writes log records in a module's name and resolves module-level names at call time. `hold` must
 * run before any lookup, which reads the stored pointer directly. Both dictionaries are read on
 * each call, so a name rebound from Python is seen next time.
 */
#include "module.hpp"

namespace tvx {

void log(py::handle logger, int level, const std::string &msg, const char *module, const char *func) {
    const int enabled = PyObject_IsTrue(logger.attr("isEnabledFor")(level).ptr());
    if (enabled < 0) throw py::error_already_set();
    if (!enabled) return;
    std::string path = module;
    // "pkg.sub.mod" becomes "pkg/sub/mod.cpp", from which logging derives the file name "mod.cpp"
    // and the module "mod".
    for (auto &c : path)
        if (c == '.') c = '/';
    path += ".cpp";
    // With an empty args tuple, logging leaves any `%` in `msg` as it is.
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, path, 0, msg, py::tuple(), py::none(),
                                                  func ? py::object(py::str(func)) : py::object(py::none()));
    logger.attr("handle")(record);
}

void Module::hold(const py::module_ &module) {
    Py_XDECREF(module_);
    module_ = module.inc_ref().ptr();
    name_ = py::str(module.attr("__name__")).cast<std::string>();
}

py::object Module::operator()(const char *name) const {
    PyObject *found = PyDict_GetItemString(PyModule_GetDict(module_), name);  // borrowed
    if (found) return py::reinterpret_borrow<py::object>(found);
    found = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (found) return py::reinterpret_borrow<py::object>(found);
    const std::string msg = std::string("name '") + name + "' is not defined";
#if PY_VERSION_HEX >= 0x030A0000
    raise_instance(py::module_::import("builtins").attr("NameError")(msg, py::arg("name") = name));
#else
    raise(PyExc_NameError, msg);
#endif
}

}  // namespace tvx
