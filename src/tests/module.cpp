// The `tests` extension module: its table of submodules and the package initialiser.
#include "core/package.hpp"

namespace tests {

const std::vector<tvx::Submodule> &submodules() {
    static const std::vector<tvx::Submodule> table = {};
    return table;
}

void init_package(py::module_ &) {}

}  // namespace tests

TVX_PACKAGE_MODULE(tests, tests::submodules(), tests::init_package)
