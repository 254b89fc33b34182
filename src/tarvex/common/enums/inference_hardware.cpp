#include "core/pyhelpers.hpp"
#include "tarvex/common/enums/text_enum.hpp"

namespace tarvex::common::enums::inference_hardware {

void define(py::module_ &m) {
    make_text_enum(m, "InferenceHardware", "Hardware that can be used for deep learning inference.",
                   {{"CPU", "cpu"}, {"GPU", "gpu"}}, "hardware");
}

}  // namespace tarvex::common::enums::inference_hardware
