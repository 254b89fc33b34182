#include "core/pyhelpers.hpp"

namespace tarvex {

void init_version(py::module_ &m) { m.attr("version") = "3.6.0"; }

}  // namespace tarvex
