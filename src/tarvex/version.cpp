/*
 * Sets the package version text as `version` on its module.
 */
#include "core/pyhelpers.hpp"

namespace tarvex::version {

void define(py::module_ &m) { m.attr("version") = "3.6.0"; }

}  // namespace tarvex::version
