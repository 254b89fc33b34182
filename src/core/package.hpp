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

// The entry point of an extension module that is a package. Unlike PYBIND11_MODULE, an error in the
// package initialiser reaches the importer as itself (as it would from a package's __init__), not
// wrapped in ImportError("initialization failed"); an interrupt stays an interrupt.
#define TVX_PACKAGE_MODULE(name, table, top_init)                                                   \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(tvx_module_def_, name);                 \
    PYBIND11_PLUGIN_IMPL(name) {                                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                               \
        PYBIND11_ENSURE_INTERNALS_READY                                                             \
        auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,    \
                                                              &PYBIND11_CONCAT(tvx_module_def_, name)); \
        try {                                                                                       \
            ::tvx::build_package(m, table, top_init);                                              \
            return m.ptr();                                                                         \
        } catch (::pybind11::error_already_set & e) {                                               \
            e.restore();                                                                            \
            return nullptr;                                                                         \
        } catch (const std::exception &e) {                                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                                           \
            return nullptr;                                                                         \
        }                                                                                           \
    }
