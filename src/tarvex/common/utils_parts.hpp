// The pieces of `tarvex.common.utils`, each defining its names in a module that init_utils builds in
// one fixed order.
#pragma once
#include "core/global_names.hpp"
#include "core/pyhelpers.hpp"

#include <string>

namespace tarvex::common::utils {

// A docstring that also carries a text signature, "name(params)\n--\n\n<doc>": the function's
// __doc__ is then `doc` alone and inspect.signature() reads `params`. Needs pybind11's own
// signature lines switched off (py::options) while the function is made.
inline std::string signature_doc(const char *name, const char *params, const char *doc = "") {
    return std::string(name) + "(" + params + ")\n--\n\n" + doc;
}

void define_timers(py::module_ &m);    // Timer, CPUTimer, GPUTimer, get_timer
void define_capture(py::module_ &m);   // CaptureWrites, PipePrinter

}  // namespace tarvex::common::utils
