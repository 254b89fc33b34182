// The pieces of `tests.test_utils.coco_utils`: the module body (coco_utils.cpp) calls each piece's
// definers in the order in which the module binds its names.
#pragma once
#include "core/fastcall.hpp"
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"

namespace tests::test_utils::coco_utils {

// The module the pieces read their names from at call time (held by the module body).
const tvx::Module &coco_module();

TVX_HINT(TensorArg, "torch.Tensor");

// Box conversion, IoU and non-maximum suppression (coco_utils_boxes.cpp).
void define_convert_xywh_bbox_to_xyxy();
void define_box_iou();
void define_non_max_suppression();

// The font check, the palette and the annotator (coco_utils_drawing.cpp).
void define_check_font();
void define_colors(py::module_ &m);
void define_annotator(py::module_ &m);

// The detection mosaic (coco_utils_mosaic.cpp).
void define_plot_images();

}  // namespace tests::test_utils::coco_utils
