// The package machinery of an extension module: one table of dotted submodule names and the C++
// functions that fill them, served by a PEP 451 finder/loader placed at the front of sys.meta_path.
#pragma once
#include "pyhelpers.hpp"

#include <vector>

namespace tvx {

using ModuleInit = void (*)(py::module_ &);

struct Submodule {
    const char *qualified;  // the namespace of its `define`, "tarvex::common::utils"
    ModuleInit define;
};

// Turns `top` (the module object that PyInit made) into a package whose submodules are served from
// `table` (the packages between them implied), then runs `top_init` (the package initialiser's
// body). On failure nothing stays behind in sys.modules or sys.meta_path.
void build_package(py::module_ &top, const std::vector<Submodule> &table, ModuleInit top_init);

}  // namespace tvx

// The entry point of an extension module that is a package. Unlike PYBIND11_MODULE, an error in the
// package initialiser reaches the importer as itself (as it would from a package's __init__), not
// wrapped in ImportError("initialization failed"); an interrupt stays an interrupt.
#define TVX_DECLARE_SUBMODULE(ns) \
    namespace ns {                  \
    void define(::pybind11::module_ &); \
    }
#define TVX_SUBMODULE_ENTRY(ns) {#ns, &ns::define},

// The entry point of an extension module that is a package, from its table `MODULES(X)` (a list of
// X(namespace) entries). Unlike PYBIND11_MODULE, an error in the package initialiser reaches the
// importer as itself (as it would from a package's __init__), not wrapped in
// ImportError("initialization failed"); an interrupt stays an interrupt.
#define TVX_PACKAGE_MODULE(name, MODULES)                                                           \
    MODULES(TVX_DECLARE_SUBMODULE)                                                                  \
    TVX_DECLARE_SUBMODULE(name)                                                                     \
    static const std::vector<::tvx::Submodule> &PYBIND11_CONCAT(tvx_submodules_, name)() {          \
        static const std::vector<::tvx::Submodule> table = {MODULES(TVX_SUBMODULE_ENTRY)};         \
        return table;                                                                               \
    }                                                                                               \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(tvx_module_def_, name);                 \
    PYBIND11_PLUGIN_IMPL(name) {                                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                               \
        PYBIND11_ENSURE_INTERNALS_READY                                                             \
        auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,    \
                                                              &PYBIND11_CONCAT(tvx_module_def_, name)); \
        try {                                                                                       \
            ::tvx::build_package(m, PYBIND11_CONCAT(tvx_submodules_, name)(), &name::define);       \
            return m.ptr();                                                                         \
        } catch (::pybind11::error_already_set & e) {                                               \
            e.restore();                                                                            \
            return nullptr;                                                                         \
        } catch (const std::exception &e) {                                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                                           \
            return nullptr;                                                                         \
        }                                                                                           \
    }
