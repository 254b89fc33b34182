// Parameters that take any object, as an annotated Python parameter does, while the function's
// signature text still shows the annotation ("source_path: str" instead of "source_path: object").
#pragma once
#include <pybind11/pybind11.h>

namespace tvx {

// Holds the argument unchecked and unconverted; `obj` is the object the caller passed.
template <typename Hint>
struct Hinted {
    pybind11::object obj;
};

}  // namespace tvx

// TVX_HINT(IntArg, "int"): `IntArg` is a parameter type that takes any object and shows "int" as the
// parameter's annotation.
#define TVX_HINT(alias, text)                                                     \
    struct alias##_annotation {                                                   \
        static constexpr auto name = ::pybind11::detail::const_name(text);        \
    };                                                                            \
    using alias = ::tvx::Hinted<alias##_annotation>

namespace tvx {

TVX_HINT(HintedStr, "str");
TVX_HINT(HintedBytes, "bytes");
TVX_HINT(HintedBool, "bool");

}  // namespace tvx

namespace pybind11 {
namespace detail {

template <typename Hint>
struct type_caster<tvx::Hinted<Hint>> {
    PYBIND11_TYPE_CASTER(tvx::Hinted<Hint>, Hint::name);

    bool load(handle src, bool) {
        if (!src) return false;
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const tvx::Hinted<Hint> &src, return_value_policy, handle) {
        return src.obj.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
