// Helpers shared by both extension modules: building Python classes, functions and errors from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace tvx {

// Python's `from module import name`: imports the module, then reads the name, raising the
// interpreter's own ImportError text when the module does not hold it.
py::object import_from(const char *module, const char *name);

inline py::module_ import(const char *module) { return py::module_::import(module); }

// One import statement of a module body: `import <module> as <as>` when `name` is null, else
// `from <module> import <name> as <as>`.
struct Import {
    const char *as;
    const char *module;
    const char *name = nullptr;
};

// Runs the import statements in order, binding each name in `m` as it is imported (as a module body
// does: a failing import ends the body, and the import system then drops the half-made module).
void bind_imports(py::module_ &m, std::initializer_list<Import> imports);

inline py::object builtin(const char *name) { return import("builtins").attr(name); }

// Raise a Python exception object (class) with one text argument.
[[noreturn]] void raise(py::handle exc_type, const std::string &msg);
// Raise exc_type(msg) from the error currently held in `cause`.
[[noreturn]] void raise_from(py::handle exc_type, const std::string &msg, py::error_already_set &cause);
// Raise an already-made exception instance, chaining `cause` (may be null) as __cause__.
[[noreturn]] void raise_instance(py::handle exc, py::handle cause = py::handle());
// Raise an already-made exception instance from the error held in `cause` (`raise exc from cause`).
[[noreturn]] void raise_instance_from(py::handle exc, py::error_already_set &cause);

// print(*args) through the interpreter's sys.stdout.
template <typename... T>
void print(T &&...values) {
    builtin("print")(std::forward<T>(values)...);
}

// A module held for the life of the process (never released after the interpreter ends), whose
// names are read when they are needed, so that reassigning one on the module takes effect:
// `manager_name("LoggerManager")` is `<module>.LoggerManager` at the time of the call.
class ModuleRef {
public:
    void hold(const py::module_ &module) {  // a reload of the module replaces the one held
        Py_XDECREF(module_);
        module_ = module.inc_ref().ptr();
    }
    py::object operator()(const char *name) const { return py::handle(module_).attr(name); }
    PyObject *ptr() const { return module_; }

private:
    PyObject *module_ = nullptr;
};

// Adds the caller's extra keywords to `into`, raising the interpreter's type error for a keyword
// that is already there, as a call `callee(**into, **extra)` would.
void merge_keywords(py::dict &into, const py::dict &extra, const std::string &callee);

// resource.close(), any error it raises dropped, so that a failing close never hides the error that
// is being raised (an error pending when it is called is kept as it was).
void close_quietly(py::handle resource);

// Runs `body`, then closes `resource`. Where `body` fails, the resource is closed quietly (see
// close_quietly) and the body's error goes on.
template <typename Body>
void closing(py::handle resource, Body &&body) {
    try {
        body();
    } catch (...) {
        close_quietly(resource);
        throw;
    }
    resource.attr("close")();
}

// The truth value of an object, as `if obj:` tests it.
inline bool truthy(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A plain text of an object, as str(obj) gives it.
inline std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

// A cpp_function bound as a method when placed in a class namespace; the callable's first
// parameter receives the instance.
// pybind11 treats a function named "__init__"/"__setstate__" as its own constructor, so those get
// an internal name; the attribute name is still the requested one.
template <typename F, typename... Extra>
py::object method(const char *name, F &&f, const Extra &...extra) {
    const bool ctor_like = !std::strcmp(name, "__init__") || !std::strcmp(name, "__setstate__");
    // is_method: the first parameter is `self` (no py::arg needed for it) and pybind11 wraps the
    // function as an instance method, which binds when read from an instance.
    return py::cpp_function(std::forward<F>(f), py::name(ctor_like ? "_native_init" : name),
                            py::is_method(py::none()), extra...);
}

template <typename F, typename... Extra>
py::object staticmethod(const char *name, F &&f, const Extra &...extra) {
    return builtin("staticmethod")(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

template <typename F, typename... Extra>
py::object classmethod(const char *name, F &&f, const Extra &...extra) {
    return builtin("classmethod")(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

// property(getter[, setter]) from C++ callables taking `self`.
template <typename G>
py::object property(G &&getter) {
    return builtin("property")(py::cpp_function(std::forward<G>(getter)));
}
template <typename G, typename S>
py::object property(G &&getter, S &&setter) {
    return builtin("property")(py::cpp_function(std::forward<G>(getter)),
                               py::cpp_function(std::forward<S>(setter)));
}

// Marks a callable (method object) abstract, as abc.abstractmethod does.
py::object abstract(py::object fn);

// Builds `class Name(*bases): ...` by calling the bases' metaclass with a namespace.
class ClassBuilder {
public:
    ClassBuilder(const py::module_ &module, const char *name, py::tuple bases,
                 const char *doc = nullptr);
    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, py::object value);
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return attr(name, method(name, std::forward<F>(f), extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_abstract(const char *name, F &&f, const Extra &...extra) {
        return attr(name, abstract(method(name, std::forward<F>(f), extra...)));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        return attr(name, staticmethod(name, std::forward<F>(f), extra...));
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_class(const char *name, F &&f, const Extra &...extra) {
        return attr(name, classmethod(name, std::forward<F>(f), extra...));
    }
    // A private member name as the class body would store it (`__x` -> `_Name__x`).
    std::string mangled(const char *private_name) const;
    py::dict &ns() { return ns_; }
    // Creates the class, binds it in the module and returns it.
    py::object build(py::object metaclass = py::object());

private:
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// Mangled private attribute name of a class: mangle("BaseInferencer", "__x") == "_BaseInferencer__x".
std::string mangle(const char *class_name, const char *private_name);

// An exception class `module.name(base)` with a docstring.
py::object make_exception(py::module_ &m, const char *name, py::handle base, const char *doc);

// A docstring in the layout the library uses: "\n    <text>\n    ".
std::string docstring(std::initializer_list<const char *> lines);

// Logging through a Python logger so that %(module)s, %(filename)s and %(funcName)s name the
// library's own module (dotted `module`, e.g. "tarvex.inference.tarvex_manager").
void log(py::handle logger, int level, const std::string &msg, const char *module,
         const char *func = nullptr);
enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

}  // namespace tvx
