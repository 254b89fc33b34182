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

}  // namespace tarvex::common::data_classes::tensor_metadata
