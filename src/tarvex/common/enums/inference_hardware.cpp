#include "core/pyhelpers.hpp"
#include "tarvex/common/enums/text_enum.hpp"

namespace tarvex {

void init_inference_hardware(py::module_ &m) {
    make_text_enum(m, "InferenceHardware", "Hardware that can be used for deep learning inference.",
                   {{"CPU", "cpu"}, {"GPU", "gpu"}}, "hardware");
}

}  // namespace tarvex
