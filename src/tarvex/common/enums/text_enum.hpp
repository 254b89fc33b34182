// Enumerations whose members are also texts (`class X(str, Enum)`), shared by the enum modules.
#pragma once
#include "core/fastcall.hpp"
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

// `class <name>(str, Enum)` with the given (name, value) members in the module `m` (not bound there),
// formatting as its value text on every interpreter version (3.11 would give Class.MEMBER).
inline py::object make_str_enum(const py::module_ &m, const char *name,
                                const std::vector<std::pair<const char *, const char *>> &members) {
    py::list items;
    for (const auto &kv : members) items.append(py::make_tuple(kv.first, kv.second));
    py::object cls = tvx::import("enum").attr("Enum")(name, items, py::arg("module") = m.attr("__name__"),
                                                      py::arg("qualname") = name, py::arg("type") = tvx::builtin("str"));
    set_member(cls, "__format__", tvx::method("__format__", [](py::object self, py::object spec) {
        return tvx::checked(PyObject_Format(self.attr("_value_").ptr(), spec.ptr()));
    }, py::arg("format_spec")));
    return cls;
}

// The enumerations of the package's enum modules: make_str_enum with a docstring and a static
// `from_string(<param>)` that lower-cases its argument and looks the result up by value (the class
// read from the module `here` holds, at call time). Binds `Enum` and the class in `m`.
inline py::object make_text_enum(py::module_ &m, const tvx::Module &here, const char *name, const char *doc,
                                 const std::vector<std::pair<const char *, const char *>> &members,
                                 const char *param) {
    m.attr("Enum") = tvx::import("enum").attr("Enum");
    py::object cls = make_str_enum(m, name, members);
    cls.attr("__doc__") = tvx::docstring({doc});
    const std::string cls_name = name;
    set_member(cls, "from_string", tvx::staticmethod("from_string", [&here, cls_name](py::object text) -> py::object {
        return here(cls_name.c_str())(text.attr("lower")());
    }, py::arg(param)));
    m.attr(name) = cls;
    return cls;
}

}  // namespace tarvex
