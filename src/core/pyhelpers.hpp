// Helpers shared by both extension modules: building Python classes, functions and errors from C++.
#pragma once
#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"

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

// print(*args) through the interpreter's sys.stdout.
template <typename... T>
void print(T &&...values) {
    builtin("print")(std::forward<T>(values)...);
}

// Adds the caller's extra keywords to `into`, raising the interpreter's type error for a keyword
// that is already there, as a call `callee(**into, **extra)` would.
void merge_keywords(py::dict &into, const py::dict &extra, const std::string &callee);

// The keywords of a call being built: `Keywords("load")("x", x)("y", y).merge(extra).call(fn)` is
// `fn(x=x, y=y, **extra)`, a keyword given twice raising the interpreter's TypeError.
class Keywords {
public:
    explicit Keywords(std::string callee) : callee_(std::move(callee)) {}
    Keywords &operator()(const char *name, py::handle value) {
        if (dict_.contains(name))
            raise(PyExc_TypeError, callee_ + "() got multiple values for keyword argument '" + name + "'");
        dict_[name] = value;
        return *this;
    }
    Keywords &merge(const py::dict &extra) {
        merge_keywords(dict_, extra, callee_);
        return *this;
    }
    const py::dict &dict() const { return dict_; }
    py::object call(py::handle callable, const py::tuple &args = py::tuple()) const {
        return py::reinterpret_steal<py::object>(checked_call(callable, args));
    }

private:
    PyObject *checked_call(py::handle callable, const py::tuple &args) const {
        PyObject *result = PyObject_Call(callable.ptr(), args.ptr(), dict_.ptr());
        if (!result) throw py::error_already_set();
        return result;
    }
    std::string callee_;
    py::dict dict_;
};

// The truth value of an object, as `if obj:` tests it.
inline bool truthy(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A plain text of an object, as str(obj) gives it, in UTF-8 for messages. Lone surrogates (the bytes of
// a file name that are not UTF-8, as os.fsdecode hands them over) come out as backslash escapes
// ("caf\udce9"), as repr shows them, so a message about any path can be built, logged and printed.
std::string str(py::handle obj);

// True when the text `text` (a str) is valid Unicode throughout, so it can be handed to a native library
// as UTF-8; false when it holds lone surrogates, such as a file name with undecodable bytes.
bool utf8_encodable(py::handle text);

template <typename F, typename... Extra>
py::object staticmethod(const char *name, F &&f, const Extra &...extra) {
    return builtin("staticmethod")(function(name, std::forward<F>(f), extra...));
}

template <typename F, typename... Extra>
py::object classmethod(const char *name, F &&f, const Extra &...extra) {
    return builtin("classmethod")(method_named("cls", name, std::forward<F>(f), extra...));
}

// property(getter[, setter]) from C++ callables taking `self` (and the setter's `value`), named after
// the attribute when the class is built.
template <typename G>
py::object property(G &&getter) {
    return builtin("property")(method("fget", std::forward<G>(getter)));
}
template <typename G, typename S>
py::object property(G &&getter, S &&setter) {
    return builtin("property")(method("fget", std::forward<G>(getter)),
                               method("fset", std::forward<S>(setter), py::arg("value")));
}

// Marks a function abstract, as abc.abstractmethod does, and returns it.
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

}  // namespace tvx
