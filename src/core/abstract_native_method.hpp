// abc.abstractmethod for methods made in C++. The mark is an attribute (`__isabstractmethod__`), which
// neither a builtin function nor the instancemethod that tvx::method makes of it can take; so the
// method goes into a small descriptor that can: read from the class it gives itself (carrying the
// mark, as a marked Python function would), read from an instance it gives the bound method, and
// calling it calls the method. ABCMeta and inspect see the mark through it.
#pragma once
#include "pyhelpers.hpp"

namespace tvx {

inline py::object native_abstract_method_class() {
    // Made once and kept for the life of the process (never destroyed after the interpreter).
    static py::object *cls = nullptr;
    if (cls) return *cls;
    py::dict ns;
    ns["__module__"] = "builtins";
    ns["__qualname__"] = "native_abstractmethod";
    ns["__doc__"] = py::none();
    ns["__get__"] = method(
        "__get__",
        [](py::object self, py::object obj, py::object owner) -> py::object {
            if (obj.is_none()) return self;
            return self.attr("__func__").attr("__get__")(obj, owner);
        },
        py::arg("self"), py::arg("obj"), py::arg("owner") = py::none());
    ns["__call__"] = method("__call__", [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        return self.attr("__func__")(*args, **kwargs);
    });
    ns["__repr__"] = method("__repr__", [](py::object self) -> py::object {
        return py::str("<abstract method " + str(self.attr("__name__")) + ">");
    });
    cls = new py::object(builtin("type")("native_abstractmethod", py::make_tuple(builtin("object")), ns));
    return *cls;
}

// `abc.abstractmethod(<method>)` for a method object from tvx::method.
inline py::object abstract_native_method(py::object method_object) {
    py::object marked = native_abstract_method_class()();
    py::object fn = method_object.attr("__func__");
    marked.attr("__func__") = method_object;
    marked.attr("__name__") = fn.attr("__name__");
    marked.attr("__doc__") = fn.attr("__doc__");
    marked.attr("__text_signature__") = py::getattr(fn, "__text_signature__", py::none());  // for inspect
    return import("abc").attr("abstractmethod")(marked);
}

}  // namespace tvx
