// Enumerations whose members are also texts (`class X(str, Enum)`), shared by the enum modules.
#pragma once
#include "core/pyhelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// A method set on the class after it was made, named as the class body would name it.
inline void set_member(py::object cls, const char *name, py::object member) {
    tvx::adopt_member(member, tvx::str(cls.attr("__qualname__")), name, cls.attr("__module__"));
    cls.attr(name) = member;
}

// Creates `class <name>(str, Enum)` in the module `here` holds, with the given members and a static
// `from_string(<param>)` that lower-cases its argument and looks the result up by value (the class
// read from the module at call time). Binds `Enum` and the class in `m`.
inline py::object make_text_enum(py::module_ &m, const tvx::Module &here, const char *name, const char *doc,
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
    set_member(cls, "__format__", tvx::method("__format__", [](py::object self, py::object spec) {
        PyObject *out = PyObject_Format(self.attr("_value_").ptr(), spec.ptr());
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    }, py::arg("format_spec")));
    const std::string cls_name = name;
    set_member(cls, "from_string", tvx::staticmethod("from_string", [&here, cls_name](py::object text) -> py::object {
        return here(cls_name.c_str())(text.attr("lower")());
    }, py::arg(param)));
    m.attr(name) = cls;
    return cls;
}

}  // namespace tarvex
