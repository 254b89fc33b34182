/*
 * Defines a two-member text enumeration of inference devices whose from_string ignores case, so
 * "GPU" gives the member with value "gpu".
 */
#include "core/pyhelpers.hpp"
#include "tarvex/common/enums/text_enum.hpp"

namespace tarvex::common::enums::inference_hardware {
namespace {

tvx::Module here;

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    make_text_enum(m, here, "InferenceHardware", "Hardware that can be used for deep learning inference.",
                   {{"CPU", "cpu"}, {"GPU", "gpu"}}, "hardware");
}

}  // namespace tarvex::common::enums::inference_hardware
