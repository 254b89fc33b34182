// The module a native module's code belongs to: its names read at call time, as the module's own
// Python code would read its globals, its functions defined, and its log records made in its name.
#pragma once
#include "errors.hpp"
#include "function.hpp"

#include <string>
#include <utility>

namespace tvx {

enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Logs through a Python logger so that %(module)s, %(filename)s and %(funcName)s name the library's
// own module (dotted `module`, e.g. "tarvex.inference.tarvex_manager").
void log(py::handle logger, int level, const std::string &msg, const char *module, const char *func = nullptr);

// One per module file, held from the module's `define`:
//     namespace { tvx::Module here; }
//     void define(py::module_ &m) { here.hold(m); ... here("np") ... here.log(logger, tvx::INFO, "...") }
// It lives for the life of the process (it never releases its module after the interpreter ends).
class Module {
public:
    // A reload of the module replaces the one held.
    void hold(const py::module_ &module);

    // The module-level name `name` now: the module's namespace, then the builtins, else the
    // interpreter's NameError.
    py::object operator()(const char *name) const;

    py::module_ module() const { return py::reinterpret_borrow<py::module_>(module_); }
    const std::string &name() const { return name_; }

    // A function of the module: `def <name>(...)` bound in the module and returned.
    template <typename F, typename... Extra>
    py::object def(const char *fname, F &&f, const Extra &...extra) const {
        py::object fn = function(fname, std::forward<F>(f), extra...);
        adopt_global(fn, module().attr("__name__"));
        module().attr(fname) = fn;
        return fn;
    }

    // A log record in the module's name, made only when `logger` handles `level`.
    void log(py::handle logger, int level, const std::string &msg, const char *func = nullptr) const {
        tvx::log(logger, level, msg, name_.c_str(), func);
    }
    // The same through an instance's `_logger`.
    void log_for(py::handle self, int level, const std::string &msg, const char *func = nullptr) const {
        log(self.attr("_logger"), level, msg, func);
    }

private:
    PyObject *module_ = nullptr;
    std::string name_;
};

}  // namespace tvx
