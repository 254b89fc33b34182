// tests.test_utils.coco_utils: what a detection model is tried with on sample images: reading and
// pre-processing a sample, suppressing the raw detections, and drawing them into a mosaic.
#include "tests/test_utils/coco_utils_parts.hpp"

namespace tests::test_utils::coco_utils {
namespace {

tvx::Module here;

// Where the drawing fetches its font when no font of that name can be loaded: the base address of
// the sample assets (the font is "<base>/assets/<font file name>"). Taken from the environment when
// the module is imported, since the font check may already run then; None when it is not set, and
// then nothing is fetched (the default font comes with the package, see BUNDLED_FONT).
constexpr const char *kAssetEndpointVariable = "TARVEX_SAMPLE_ASSET_ENDPOINT";

// The font that stands in for the default "Arial.ttf" when no endpoint is set: DejaVu Sans, shipped
// in the package's data folder beside the module (tests/test_utils/fonts), with its licence.
const char *const kBundledFont[] = {"tests", "test_utils", "fonts", "DejaVuSans.ttf"};

// The names of the 80 COCO 2017 detection categories, in ascending order of their category id.
const char *const kCocoNames[] = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};
static_assert(sizeof(kCocoNames) / sizeof(kCocoNames[0]) == 80, "80 COCO categories");

// format(value, ""), the text an f-string puts in place of `value`.
py::str coco_text(py::handle value) { return py::reinterpret_borrow<py::str>(tvx::checked(PyObject_Format(value.ptr(), nullptr))); }

// ---------------------------------------------------------------------------------------------
// Settings

void bind_rank(py::module_ &m) {
    m.attr("RANK") = tvx::builtin("int")(here("os").attr("getenv")("RANK", -1));
}

void bind_asset_endpoint(py::module_ &m) {
    py::object endpoint = here("os").attr("environ").attr("get")(kAssetEndpointVariable);
    m.attr("SAMPLE_ASSET_ENDPOINT") = tvx::truthy(endpoint) ? endpoint : py::none();
}

void bind_bundled_font(py::module_ &m) {
    py::object path = here("Path")(here("__file__")).attr("parent");
    for (const char *part : kBundledFont) path = path.attr("joinpath")(part);
    m.attr("BUNDLED_FONT") = py::str(path);
}

// ---------------------------------------------------------------------------------------------
// Samples

py::object sample_loader(py::object sample_path) {
    py::object image = py::none();
    if (sample_path.is_none()) return image;
    try {
        image = here("cv2").attr("imread")(sample_path);
        if (image.is_none()) tvx::print(py::str("Image Not Found: ") + coco_text(sample_path));
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;
        tvx::print(py::str("Caught Exception trying to to open ") + coco_text(sample_path) + coco_text(e.value()));
    }
    return image;
}

// image_size / side != 1 for the height, then the width (stopping at the first that differs).
bool coco_needs_resize(py::handle image_size, py::handle sides) {
    for (py::handle side : sides) {
        py::object ratio = tvx::checked(PyNumber_TrueDivide(image_size.ptr(), side.ptr()));
        if (ratio.not_equal(py::int_(1))) return true;
    }
    return false;
}

py::object sample_transform(py::object image, py::object image_size, py::object new_width) {
    py::object shape = image.attr("shape");
    py::object sides = shape[py::slice(py::none(), py::int_(2), py::none())];
    if (!coco_needs_resize(image_size, sides)) return image;
    py::object larger = tvx::builtin("max")(shape[py::int_(0)], shape[py::int_(1)]);
    py::object ratio = tvx::checked(PyNumber_TrueDivide(image_size.ptr(), larger.ptr()));
    py::object cv2 = here("cv2");
    py::object interpolation = ratio < py::int_(1) ? cv2.attr("INTER_AREA") : cv2.attr("INTER_LINEAR");
    return cv2.attr("resize")(image, py::make_tuple(image_size, image_size), py::arg("interpolation") = interpolation);
}

py::object sample_post_process(py::object image) {
    py::object np = here("np");
    py::object reversed = image[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)))];
    py::object channels_first = reversed.attr("transpose")(2, 0, 1);
    py::object as_float = np.attr("ascontiguousarray")(channels_first).attr("astype")("float32");
    return tvx::checked(PyNumber_TrueDivide(as_float.ptr(), py::float_(255.0).ptr()));
}

py::object pre_process_image(py::object image, py::object model_image_size, py::object batch_size,
                             py::object image_size) {
    py::object resized = tvx::Keywords("sample_transform")("image", image)("image_size", model_image_size)(
                             "new_width", image_size)
                             .call(here("sample_transform"));
    py::object sample = here("sample_post_process")(resized);
    py::object np = here("np");
    py::object batch = np.attr("expand_dims")(sample, py::arg("axis") = 0);
    return np.attr("repeat")(batch, batch_size, py::arg("axis") = 0);
}

py::object load_random_example_image(py::object image_dir, py::object img_extension) {
    py::list candidates;
    for (py::handle name : here("os").attr("listdir")(image_dir))
        if (tvx::truthy(name.attr("endswith")(img_extension))) candidates.append(name);
    py::object picked = here("random").attr("choice")(candidates);
    py::object path = tvx::checked(PyNumber_Add(image_dir.ptr(), picked.ptr()));
    py::object image = here("Image").attr("open")(path).attr("convert")("RGB");
    py::object file_name = path.attr("split")("/")[py::int_(-1)];
    tvx::print(py::str("'") + coco_text(file_name) + py::str("' is prepared for inference"));
    return py::make_tuple(image, path);
}

// ---------------------------------------------------------------------------------------------
// The module's definitions

void define_samples() {
    here.def("sample_loader", &sample_loader, py::arg("sample_path"),
             py::doc("\n    Loads a COCO dataset image from a path\n    :param sample_path: path to the image file\n"
                     "    :return: the image (BGR), or None when it cannot be read\n    "));
    here.def("sample_transform", &sample_transform, py::arg("image"), py::arg("image_size"),
             py::arg("new_width") = py::none());
    here.def("sample_post_process", &sample_post_process, py::arg("image"),
             py::doc("\n    Turns a BGR image (height x width x 3) into the model's layout\n"
                     "    :param image: the image, as OpenCV reads it\n"
                     "    :return: a new 3 x height x width float32 array, RGB, values divided by 255.0\n    "));
    here.def("pre_process_image", &pre_process_image, py::arg("image"), py::arg("model_image_size"),
             py::arg("batch_size") = 1, py::arg("image_size") = py::none(),
             py::doc("\n    Returns a pre-processed COCO 2017 image ready for inference\n"
                     "    :param image: the image, as sample_loader returns it\n"
                     "    :param model_image_size: the side of the model's square input\n"
                     "    :param batch_size: the number of copies of the image in the batch\n"
                     "    :return: a batch_size x 3 x model_image_size x model_image_size float32 array\n    "));
}

// While Annotator is being defined: processes of rank -1 (not distributed) or 0 make sure of the font.
void check_font_at_import() {
    py::object rank = here("RANK");
    if (rank.equal(py::int_(-1)) || rank.equal(py::int_(0))) here("check_font")();
}

void bind_coco_classes(py::module_ &m) {
    py::dict classes;
    int index = 0;
    for (const char *name : kCocoNames) classes[py::int_(index++)] = name;
    m.attr("COCO_DETECTION_CLASSES_DICT") = classes;
}

}  // namespace

const tvx::Module &coco_module() { return here; }

void define(py::module_ &m) {
    here.hold(m);
    tvx::bind_imports(m, {{"os", "os"},
                          {"random", "random"},
                          {"Path", "pathlib", "Path"},
                          {"cv2", "cv2"},
                          {"math", "math"},
                          {"np", "numpy"},
                          {"torch", "torch"},
                          {"torchvision", "torchvision"},
                          {"Image", "PIL", "Image"},
                          {"ImageDraw", "PIL", "ImageDraw"},
                          {"ImageFont", "PIL", "ImageFont"}});
    bind_rank(m);
    bind_asset_endpoint(m);
    bind_bundled_font(m);

    define_samples();  // sample_loader, sample_transform, sample_post_process, pre_process_image
    define_check_font();
    define_colors(m);
    check_font_at_import();
    define_annotator(m);
    define_plot_images();
    here.def("load_random_example_image", &load_random_example_image,
             py::arg("image_dir") = "./examples_utils/example_images/", py::arg("img_extension") = "JPEG");
    define_convert_xywh_bbox_to_xyxy();
    define_box_iou();
    define_non_max_suppression();
    bind_coco_classes(m);
}

}  // namespace tests::test_utils::coco_utils
