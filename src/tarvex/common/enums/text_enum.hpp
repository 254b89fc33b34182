// Enumerations whose members are also texts (`class X(str, Enum)`), shared by the enum modules.
#pragma once
#include "core/pyhelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// Creates `class <name>(str, Enum)` with the given members and a static `from_string(<param>)`
// that lower-cases its argument and looks the result up by value. Binds `Enum` and the class in `m`.
inline py::object make_text_enum(py::module_ &m, const char *name, const char *doc,
                                 const std::vector<std::pair<const char *, const char *>> &members,
                                 const char *param) {
    py::object Enum = tvx::import("enum").attr("Enum");
    m.attr("Enum") = Enum;
    py::list items;
    for (const auto &kv : members) items.append(py::make_tuple(kv.first, kv.second));
    py::object cls = Enum(name, items, py::arg("module") = m.attr("__name__"), py::arg("qualname") = name,
                          py::arg("type") = tvx::builtin("str"));
    cls.attr("__doc__") = tvx::docstring({doc});
    // Formatting gives the value text on every interpreter version (3.11 would give Class.MEMBER).
    cls.attr("__format__") = tvx::method("__format__", [](py::object self, py::object spec) {
        PyObject *out = PyObject_Format(self.attr("_value_").ptr(), spec.ptr());
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    });
    py::object module = m;
    const std::string cls_name = name;
    cls.attr("from_string") = tvx::staticmethod(
        "from_string",
        [module, cls_name](py::object text) -> py::object {
            py::object lowered = text.attr("lower")();
            return module.attr(cls_name.c_str())(lowered);  // looked up at call time
        },
        py::arg(param));
    m.attr(name) = cls;
    return cls;
}

}  // namespace tarvex
