// The package machinery of an extension module: one table of dotted submodule names and the C++
// functions that fill them, served by a PEP 451 finder/loader placed at the front of sys.meta_path.
#pragma once
#include "pyhelpers.hpp"

#include <vector>

namespace tvx {

using ModuleInit = void (*)(py::module_ &);

struct Submodule {
    const char *name;   // full dotted name, parents listed before children
    ModuleInit init;    // nullptr: an empty package initialiser
    bool is_package;
};

// Turns `top` (the module object that PyInit made) into a package whose submodules are served from
// `table`, then runs `top_init` (the package initialiser's body). On failure nothing stays behind in
// sys.modules or sys.meta_path.
void build_package(py::module_ &top, const std::vector<Submodule> &table, ModuleInit top_init);

}  // namespace tvx
