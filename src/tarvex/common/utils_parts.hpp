// The pieces of `tarvex.common.utils`: the module built by utils.cpp, its timers (utils_timers.cpp)
// and its output capture (utils_capture.cpp), each part in its own namespace.
#pragma once
#include "core/pyhelpers.hpp"

#include <memory>

namespace tarvex::common::utils {

// The module all the parts belong to.
inline tvx::Module here;

// The class a method belongs to, as the __class__ cell of a class body holds it (what super()
// reads): made empty for the methods of the class body, filled once the class is built.
using ClassCell = std::shared_ptr<py::object>;
inline ClassCell new_class_cell() { return std::make_shared<py::object>(); }

// super(cls, self).__init__
inline py::object super_init(const ClassCell &cls, py::handle self) {
    return tvx::builtin("super")(*cls, self).attr("__init__");
}

namespace timers {
void define(py::module_ &m);  // Timer, CPUTimer, GPUTimer, get_timer
}
namespace capture {
void define(py::module_ &m);  // CaptureWrites, PipePrinter
}

}  // namespace tarvex::common::utils
