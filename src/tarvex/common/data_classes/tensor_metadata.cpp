#include "core/pyhelpers.hpp"

namespace tarvex {

void init_tensor_metadata(py::module_ &m) {
    py::module_ np = tvx::import("numpy");
    py::module_ typing = tvx::import("typing");
    py::object Schema = tvx::import_from("tarvex.common.abstractions.schema", "Schema");
    m.attr("np") = np;
    m.attr("Schema") = Schema;

    py::object Union = typing.attr("Union"), Tuple = typing.attr("Tuple");
    py::object int_ = tvx::builtin("int"), str_ = tvx::builtin("str");
    py::dict annotations;
    annotations["name"] = str_;
    annotations["datatype"] = Union[py::make_tuple(np.attr("dtype"), tvx::builtin("type"))];
    annotations["shape"] = Tuple[py::make_tuple(Union[py::make_tuple(int_, str_)], py::ellipsis())];

    py::dict config_ns;
    config_ns["__module__"] = m.attr("__name__");
    config_ns["__qualname__"] = "TensorMetadata.Config";
    config_ns["arbitrary_types_allowed"] = true;
    py::object Config = tvx::builtin("type")("Config", py::make_tuple(tvx::builtin("object")), config_ns);

    tvx::ClassBuilder(m, "TensorMetadata", py::make_tuple(Schema))
        .doc("\n    A KFServing compatible object for storing input/output metadata.\n    ")
        .attr("__annotations__", annotations)
        .attr("Config", Config)
        .build();
}

}  // namespace tarvex
