// tests.test_utils.coco_utils, drawing: the TrueType font (fetched from the sample assets when no font
// of that name loads and an asset endpoint is set; else the default font is the one that comes with
// the package), the class colour palette and the annotator that draws boxes, labels and text through
// Pillow or OpenCV.
#include "tests/test_utils/coco_utils_parts.hpp"

#include <cmath>
#include <string>

namespace tests::test_utils::coco_utils {
namespace {

// Draws labelled boxes on images for Python callers, who reach it through `check_font`, `Colors`
// and `Annotator`, registered by the `define_*` functions at the end. Helpers such as Pillow,
// OpenCV and the font settings are asked for by name from the Python module object. An `Annotator`
// settles its backend, line width and, for Pillow, its font (through `check_font`) at
// construction, and keeps them as Python attributes that the drawing methods read back.
// `box_label` works with either backend, while `rectangle` and `text` need the `draw` object that
// only the Pillow branch creates. `result` hands the drawn image back as an array.
const tvx::Module &drawing_here() { return coco_module(); }

// Stored without the leading "#", which `colors_init` adds. The order matters: a class index picks
// its colour by position, modulo the 20 entries.
const char *const kPaletteHex[] = {"FF3838", "FF9D97", "FF701F", "FFB21D", "CFD231", "48F90A", "92CC17",
                                   "3DDB86", "1A9334", "00D4BB", "2C99A8", "00C2FF", "344593", "6473FF",
                                   "0018EC", "8438FF", "520085", "CB38FF", "FF95C8", "FF37C7"};

// Besides being the default argument, this is the one file name for which `check_font` falls back
// to `BUNDLED_FONT`.
constexpr const char *kDefaultFont = "Arial.ttf";

const char *const kNotContiguous = "Image not contiguous. Apply np.ascontiguousarray(im) to Annotator() input images.";

// These helpers apply Python's own operators, so box coordinates may be ints, floats or tensor
// scalars and keep that type's arithmetic.
py::object drawing_add(py::handle a, py::handle b) { return tvx::checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object drawing_sub(py::handle a, py::handle b) { return tvx::checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
// As Python's `int()`, this cuts a float towards zero: 12.9 gives 12 and -0.5 gives 0.
py::object drawing_int(py::handle v) { return tvx::checked(PyNumber_Long(v.ptr())); }
bool drawing_ge0(py::handle v) { return tvx::truthy(tvx::checked(PyObject_RichCompare(v.ptr(), py::int_(0).ptr(), Py_GE))); }

// ---------------------------------------------------------------------------------------------
// Font

// The error `raised` came out of the handler of `handled`: as the interpreter chains it, the oldest
// error of its context chain gets `handled` as its context.
void drawing_chain(py::error_already_set &raised, py::error_already_set &handled) {
    py::object oldest = raised.value();
    // The bound keeps a context chain that loops back on itself from being followed forever.
    for (int depth = 0; depth < 64; ++depth) {
        // `handled` is already in the chain; attaching it again further down would close the chain
        // into a cycle.
        if (oldest.is(handled.value())) return;
        py::object next = oldest.attr("__context__");
        if (next.is_none()) break;
        oldest = next;
    }
    oldest.attr("__context__") = handled.value();
}

// "<endpoint>/assets/<file name>", only for http and https endpoints.
std::string drawing_font_url(py::handle font_path, py::error_already_set &handled) {
    py::object endpoint = drawing_here()("SAMPLE_ASSET_ENDPOINT");
    // Trailing slashes are stripped, so an endpoint with or without one gives the same address.
    // Only the file name of `font_path` is used, never its directories.
    py::object url = py::str(endpoint).attr("rstrip")("/") + py::str("/assets/") + py::str(font_path.attr("name"));
    const std::string scheme = tvx::str(tvx::import("urllib.parse").attr("urlsplit")(url).attr("scheme").attr("lower")());
    // The check comes before any download; the error is raised with `handled`, the failed font
    // load, passed along.
    if (scheme != "http" && scheme != "https")
        tvx::raise_during(PyExc_ValueError,
                          "The sample-asset endpoint must be an http or https address; cannot fetch the font from " +
                              tvx::str(url),
                          handled);
    return tvx::str(url);
}

// Tries in order: the font as given, then either the packaged font (no endpoint set) or a download
// to `font` followed by a second load. A failure in a fallback goes out chained to the first one.
py::object check_font(py::object font, py::object size) {
    py::object path = drawing_here()("Path")(font);
    py::object truetype = drawing_here()("ImageFont").attr("truetype");
    try {
        // An existing file is loaded by its path; otherwise only the bare name is passed, which
        // lets Pillow search the system's font directories.
        py::object source = tvx::truthy(path.attr("exists")()) ? py::object(py::str(path)) : path.attr("name");
        return truetype(source, size);
    } catch (py::error_already_set &handled) {
        if (!tvx::is_exception(handled)) throw;
        if (drawing_here()("SAMPLE_ASSET_ENDPOINT").is_none()) {
            // Nowhere to fetch from: the default font is the package's own; any other stays missing.
            if (py::object(path.attr("name")).not_equal(py::str(kDefaultFont))) throw;
            try {
                return drawing_here()("ImageFont").attr("truetype")(drawing_here()("BUNDLED_FONT"), size);
            } catch (py::error_already_set &raised) {
                drawing_chain(raised, handled);
                throw;
            }
        }
        const std::string url = drawing_font_url(path, handled);
        try {
            // The file is saved at the requested path itself, so a later call finds it through
            // `exists()` and does not download again.
            drawing_here()("torch").attr("hub").attr("download_url_to_file")(url, py::str(path),
                                                                              py::arg("progress") = false);
            return drawing_here()("ImageFont").attr("truetype")(py::str(path), size);
        } catch (py::error_already_set &raised) {
            drawing_chain(raised, handled);
            throw;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Palette

py::object colors_init(py::object self) {
    // Looked up on `self`, so a subclass that overrides `hex2rgb` also changes how the palette is
    // built.
    py::object hex2rgb = self.attr("hex2rgb");
    py::list palette;
    // "FF3838" becomes "#FF3838", from which `hex2rgb` makes (255, 56, 56).
    for (const char *hex : kPaletteHex) palette.append(hex2rgb(std::string("#") + hex));
    self.attr("palette") = palette;
    // `colors_call` wraps by this stored count, not by the list's length, so whoever replaces
    // `palette` must update `n` too.
    self.attr("n") = py::int_(PyList_GET_SIZE(palette.ptr()));
    return py::none();
}

// palette[int(i) % n], reversed when bgr is true.
py::object colors_call(py::handle self, py::handle i, py::handle bgr) {
    py::object palette = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("palette")));
    py::object n = tvx::checked(PyObject_GetAttr(self.ptr(), TVX_NAME("n")));
    // Converting first lets a float class index, as detection rows carry it, select an entry: 23.0
    // becomes 23, and 23 % 20 is 3.
    py::object index = drawing_int(i);
    // Python's remainder takes the sign of the divisor, so a negative index still lands in range:
    // -1 gives 19.
    py::object k = tvx::checked(PyNumber_Remainder(index.ptr(), n.ptr()));
    py::object c = tvx::checked(PyObject_GetItem(palette.ptr(), k.ptr()));
    if (!tvx::truthy(bgr)) return c;
    return py::make_tuple(tvx::checked(PySequence_GetItem(c.ptr(), 2)), tvx::checked(PySequence_GetItem(c.ptr(), 1)),
                          tvx::checked(PySequence_GetItem(c.ptr(), 0)));
}

// (int(h[1:3], 16), int(h[3:5], 16), int(h[5:7], 16))
py::object colors_hex2rgb(py::object h) {
    // The first character is skipped unread. Short input is not padded: "#FFF" yields "FF", "F"
    // and "", and `int("", 16)` raises ValueError.
    py::object as_int = tvx::builtin("int");
    py::list parts;
    for (int start : {1, 3, 5})
        parts.append(as_int(tvx::checked(PySequence_GetSlice(h.ptr(), start, start + 2)), 16));
    return py::tuple(parts);
}

// ---------------------------------------------------------------------------------------------
// Annotator

// max(round(value), floor): round to the nearest integer, halves to the even neighbour.
py::object annotator_derived(double value, long floor) {
    // `nearbyint` follows the current rounding mode, whose default matches Python's `round`: 2.5
    // gives 2, 3.5 gives 4.
    const double rounded = std::nearbyint(value);
    return py::int_(rounded > static_cast<double>(floor) ? static_cast<long>(rounded) : floor);
}

py::object annotator_init(py::object self, py::object im, py::object line_width, py::object font_size, py::object font,
                          py::object pil, py::object example) {
    // Reads the buffer of the array passed in, before any attribute is set on `self`.
    if (!tvx::truthy(im.attr("data").attr("contiguous"))) tvx::raise(PyExc_AssertionError, kNotContiguous);
    self.attr("pil") = pil;
    const tvx::Module &here = drawing_here();
    if (tvx::truthy(self.attr("pil"))) {
        py::object image_module = here("Image");
        self.attr("im") = py::isinstance(im, image_module.attr("Image")) ? im : image_module.attr("fromarray")(im);
        self.attr("draw") = here("ImageDraw").attr("Draw")(self.attr("im"));
        py::object size = font_size;
        if (!tvx::truthy(size)) {
            // Pillow's `size` is (width, height): 640 x 480 gives 1120 / 2 * 0.035 = 19.6, so size
            // 20. Small images stop at 12.
            const double sides = tvx::builtin("sum")(self.attr("im").attr("size")).cast<double>();
            size = annotator_derived(sides / 2 * 0.035, 12);
        }
        self.attr("font") = tvx::Keywords("check_font")("font", font)("size", size).call(here("check_font"));
    } else {
        // The caller's array is kept, not copied, so OpenCV draws straight into it.
        self.attr("im") = im;
    }
    if (tvx::truthy(line_width)) {
        self.attr("lw") = line_width;
    } else {
        // The sum runs over the whole shape, channels included: 1080 x 1920 x 3 gives 3003 / 2 *
        // 0.003 = 4.5, just above the half, so width 5. The result is at least 2.
        const double total = tvx::builtin("sum")(im.attr("shape")).cast<double>();
        self.attr("lw") = annotator_derived(total / 2 * 0.003, 2);
    }
    return py::none();
}

void annotator_pil_box_label(py::object self, py::object box, py::object label, py::object color, py::object txt_color) {
    py::object draw = self.attr("draw");
    draw.attr("rectangle")(box, py::arg("width") = self.attr("lw"), py::arg("outline") = color);
    if (!tvx::truthy(label)) return;
    py::object font = self.attr("font");
    py::tuple extent = font.attr("getsize")(label);
    py::object w = extent[0], h = extent[1];
    py::object x1 = box[py::int_(0)], top = box[py::int_(1)];
    // The label goes above the box if it fits there, else inside its top edge. With h = 11, top =
    // 30 puts the background at 19 to 31 and the text at 19; top = 5 would give -6, so the
    // background spans 5 to 17 and the text starts at 5.
    const bool outside = drawing_ge0(drawing_sub(top, h));
    py::object one = py::int_(1);
    py::object right = drawing_add(drawing_add(x1, w), one);
    py::list background;
    background.append(x1);
    background.append(outside ? drawing_sub(top, h) : top);
    background.append(right);
    background.append(outside ? drawing_add(top, one) : drawing_add(drawing_add(top, h), one));
    // The background must be painted before the text, which it would otherwise cover.
    draw.attr("rectangle")(background, py::arg("fill") = color);
    draw.attr("text")(py::make_tuple(x1, outside ? drawing_sub(top, h) : top), label, py::arg("fill") = txt_color,
                      py::arg("font") = font);
}

void annotator_cv_box_label(py::object self, py::object box, py::object label, py::object color, py::object txt_color) {
    py::object cv2 = drawing_here()("cv2");
    py::object im = self.attr("im");
    // OpenCV takes integer pixel points, so the corners are truncated here, and the label is
    // placed from the truncated values.
    py::tuple p1 = py::make_tuple(drawing_int(box[py::int_(0)]), drawing_int(box[py::int_(1)]));
    py::tuple p2 = py::make_tuple(drawing_int(box[py::int_(2)]), drawing_int(box[py::int_(3)]));
    py::object lw = self.attr("lw");
    cv2.attr("rectangle")(im, p1, p2, color, py::arg("thickness") = lw, py::arg("lineType") = cv2.attr("LINE_AA"));
    if (!tvx::truthy(label)) return;
    // Text strokes are one thinner than the box line but never below 1; the font scale follows the
    // line width too, so lw = 3 gives stroke 2 and scale 1.0.
    py::object tf = tvx::builtin("max")(drawing_sub(lw, py::int_(1)), 1);
    py::object scale = tvx::checked(PyNumber_TrueDivide(lw.ptr(), py::int_(3).ptr()));
    // `getTextSize` returns ((width, height), baseline); only the size is used.
    py::tuple extent = cv2.attr("getTextSize")(label, 0, py::arg("fontScale") = scale, py::arg("thickness") = tf)[py::int_(0)];
    py::object w = extent[0], h = extent[1];
    py::object x = p1[0], y = p1[1];
    py::object three = py::int_(3);
    // Three pixels of padding count towards the fit. With h = 11, y = 30 puts the far corner at 16
    // and y = 10 puts it at 24, inside the box.
    const bool outside = drawing_ge0(drawing_sub(drawing_sub(y, h), three));
    py::object corner_y = outside ? drawing_sub(drawing_sub(y, h), three) : drawing_add(drawing_add(y, h), three);
    py::tuple q = py::make_tuple(drawing_add(x, w), corner_y);
    // A thickness of -1 fills the rectangle.
    cv2.attr("rectangle")(im, p1, q, color, -1, cv2.attr("LINE_AA"));
    // `putText` takes the bottom-left corner of the text, unlike the top-left that Pillow is
    // given, hence y - 2 above the box and y + h + 2 inside it.
    py::object origin_y = outside ? drawing_sub(y, py::int_(2)) : drawing_add(drawing_add(y, h), py::int_(2));
    cv2.attr("putText")(im, label, py::make_tuple(x, origin_y), 0, scale, txt_color, py::arg("thickness") = tf,
                        py::arg("lineType") = cv2.attr("LINE_AA"));
}

// The `pil` attribute is read on each call and must keep its construction value, since `draw` and
// `font` exist only if it was true then.
py::object annotator_box_label(py::object self, py::object box, py::object label, py::object color,
                               py::object txt_color) {
    if (tvx::truthy(self.attr("pil")))
        annotator_pil_box_label(self, box, label, color, txt_color);
    else
        annotator_cv_box_label(self, box, label, color, txt_color);
    return py::none();
}

py::object annotator_rectangle(py::object self, py::object xy, py::object fill, py::object outline, py::object width) {
    // Passed by position, so the order must stay that of Pillow's `ImageDraw.rectangle`: xy, fill,
    // outline, width.
    self.attr("draw").attr("rectangle")(xy, fill, outline, width);
    return py::none();
}

py::object annotator_text(py::object self, py::object xy, py::object text, py::object txt_color) {
    py::object font = self.attr("font");
    py::tuple extent = font.attr("getsize")(text);
    // `xy[1]` is taken as the bottom of the text and moved up to the top that Pillow expects: 50
    // with a height of 11 gives 40.
    py::object y = drawing_add(drawing_sub(xy[py::int_(1)], extent[1]), py::int_(1));
    self.attr("draw").attr("text")(py::make_tuple(xy[py::int_(0)], y), text, py::arg("fill") = txt_color,
                                   py::arg("font") = font);
    return py::none();
}

// For the OpenCV backend `asarray` returns the very array that was passed in; for Pillow it
// converts the image.
py::object annotator_result(py::object self) { return drawing_here()("np").attr("asarray")(self.attr("im")); }

}  // namespace

void define_check_font() {
    drawing_here().def("check_font", &check_font, py::arg("font") = kDefaultFont, py::arg("size") = 10);
}

void define_colors(py::module_ &m) {
    tvx::ClassBuilder b(m, "Colors", py::tuple());
    b.def("__init__", &colors_init);
    // `bgr` defaults to false, giving red-green-blue order; pass true when drawing on an array in
    // OpenCV's blue-green-red order.
    b.def("__call__", &colors_call, py::arg("i"), py::arg("bgr") = false);
    b.def_static("hex2rgb", &colors_hex2rgb, py::arg("h"));
    b.build();
}

void define_annotator(py::module_ &m) {
    tvx::ClassBuilder b(m, "Annotator", py::tuple());
    b.def("__init__", &annotator_init, py::arg("im"), py::arg("line_width") = py::none(),
          py::arg("font_size") = py::none(), py::arg("font") = kDefaultFont, py::arg("pil") = false,
          py::arg("example") = "abc");
    // Default values are made once, at registration, and shared by later calls; tuples cannot be
    // changed by one of them.
    b.def("box_label", &annotator_box_label, py::arg("box"), py::arg("label") = "",
          py::arg("color") = py::make_tuple(128, 128, 128), py::arg("txt_color") = py::make_tuple(255, 255, 255));
    b.def("rectangle", &annotator_rectangle, py::arg("xy"), py::arg("fill") = py::none(),
          py::arg("outline") = py::none(), py::arg("width") = 1);
    b.def("text", &annotator_text, py::arg("xy"), py::arg("text"), py::arg("txt_color") = py::make_tuple(255, 255, 255));
    b.def("result", &annotator_result);
    b.build();
}

}  // namespace tests::test_utils::coco_utils
