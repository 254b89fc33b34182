// The `tests` extension module: its table of submodules and the package initialiser.
#include "core/package.hpp"

namespace tests {

const std::vector<tvx::Submodule> &submodules() {
    static const std::vector<tvx::Submodule> table = {};
    return table;
}

void init_package(py::module_ &) {}

}  // namespace tests

PYBIND11_MODULE(tests, m) { tvx::build_package(m, tests::submodules(), tests::init_package); }
