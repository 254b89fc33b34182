// Parameters that take any object, as an annotated Python parameter does, while the function's
// signature text still shows the annotation ("source_path: str" instead of "source_path: object").
#pragma once
#include <pybind11/pybind11.h>

namespace tvx {

struct StrHint {
    static constexpr auto name = pybind11::detail::const_name("str");
};
struct BytesHint {
    static constexpr auto name = pybind11::detail::const_name("bytes");
};
struct BoolHint {
    static constexpr auto name = pybind11::detail::const_name("bool");
};

// Holds the argument unchecked and unconverted; `obj` is the object the caller passed.
template <typename Hint>
struct Hinted {
    pybind11::object obj;
};

using HintedStr = Hinted<StrHint>;
using HintedBytes = Hinted<BytesHint>;
using HintedBool = Hinted<BoolHint>;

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
