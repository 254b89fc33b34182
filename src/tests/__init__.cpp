// The package initialiser of `tests`: the suites and helpers are its submodules, imported on use.
#include "core/pyhelpers.hpp"

namespace tests {

void define(py::module_ &) {}

}  // namespace tests
