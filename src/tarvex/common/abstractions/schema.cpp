/*
 * Defines `Schema`, a pydantic model with no fields of its own, which the benchmark and tensor
 * metadata classes extend to get validation and `dict()`.
 */
#include "core/pyhelpers.hpp"

namespace tarvex::common::abstractions::schema {

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"BaseModel", "pydantic", "BaseModel"}});
    tvx::ClassBuilder(m, "Schema", py::make_tuple(m.attr("BaseModel")))
        .doc("\n    A base class for all of Vesk's model classes.\n"
             "    A model stores data in constant fields, and let us manipulate the data in a more readable way.\n    ")
        .build();
}

}  // namespace tarvex::common::abstractions::schema
