/*
 * Builds the pydantic class `TensorMetadata`, which describes a tensor by name, datatype and
 * shape. A nested `Config` widens the types pydantic accepts, and a validator looks at the raw
 * shape before pydantic converts it. Both are made first and handed to the class builder together
 * with the annotations.
 */
#include "core/pyhelpers.hpp"

namespace tarvex::common::data_classes::tensor_metadata {

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"np", "numpy"}, {"Schema", "tarvex.common.abstractions.schema", "Schema"}});
    py::object np = m.attr("np"), Schema = m.attr("Schema");

    py::object Union = tvx::import_from("typing", "Union"), Tuple = tvx::import_from("typing", "Tuple");
    py::object int_ = tvx::builtin("int"), str_ = tvx::builtin("str");
    py::dict annotations;
    annotations["name"] = str_;
    annotations["datatype"] = Union[py::make_tuple(np.attr("dtype"), tvx::builtin("type"))];
    // The ellipsis allows a tuple of any length, so the number of dimensions is not checked.
    annotations["shape"] = Tuple[py::make_tuple(Union[py::make_tuple(int_, str_)], py::ellipsis())];

    py::dict config_ns;
    config_ns["__module__"] = m.attr("__name__");
    config_ns["__qualname__"] = "TensorMetadata.Config";
    // Without this pydantic would reject the `np.dtype` annotation, a class it has no validator
    // for.
    config_ns["arbitrary_types_allowed"] = true;
    py::object Config = tvx::builtin("type")("Config", py::make_tuple(tvx::builtin("object")), config_ns);

    // A shape entry that is a fraction would otherwise be cut to an integer without a word.
    py::object no_fractions = tvx::method_named(
        "cls", "_refuse_fractional_dimensions",
        [](py::object, py::object value) -> py::object {
            // Any other kind of value is passed on untouched, leaving pydantic to judge it.
            if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
                py::object real = tvx::import("numbers").attr("Real"), integral = tvx::import("numbers").attr("Integral");
                for (auto entry : value) {
                    // The test is on type, not value: (1, 2.5) is refused and so is (1, 2.0),
                    // while (1, "batch") passes because a string is not a Real.
                    if (tvx::truthy(tvx::builtin("isinstance")(entry, real)) &&
                        !tvx::truthy(tvx::builtin("isinstance")(entry, integral)))
                        tvx::raise(PyExc_TypeError, "a shape entry must be an integer or a name, not " +
                                                        tvx::str(py::type::of(entry).attr("__name__")));
                }
            }
            return value;
        },
        py::arg("value"));
    // `pre` makes the validator see the entries before conversion, when 2.5 has not yet become 2;
    // `allow_reuse` stops pydantic from objecting if the same validator name is registered again.
    tvx::ClassBuilder(m, "TensorMetadata", py::make_tuple(Schema))
        .doc("\n    A KFServing compatible object for storing input/output metadata.\n    ")
        .attr("__annotations__", annotations)
        .attr("Config", Config)
        .attr("_refuse_fractional_dimensions",
              tvx::import("pydantic").attr("validator")("shape", py::arg("pre") = true, py::arg("allow_reuse") = true)(no_fractions))
        .build();
}

}  // namespace tarvex::common::data_classes::tensor_metadata
