// tests.test_utils.coco_utils, the detection mosaic: a batch of images laid out as a square grid of
// tiles, every tile framed (and captioned with its file name when paths are given) and overlaid with
// the detection boxes and their labels, saved to an image file.
#include "tests/test_utils/coco_utils_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tests::test_utils::coco_utils {
namespace {

// Builds one picture from a batch of images and writes it to disk. plot_images copies the images
// into a white square grid, shrinks the whole canvas when it would exceed the size limit, then
// hands it to an annotator that draws frames, captions and boxes. MosaicGrid carries the tile
// geometry between these stages: the copying uses the original sides and the drawing uses the
// shrunk ones, so the order of the stages matters. Box coordinates go through mosaic_tile_boxes,
// which picks a direct loop for plain float arrays and array-library operations for other tables.
// Names such as np, cv2 and Annotator are looked up in the module at call time.
const tvx::Module &mosaic_here() { return coco_module(); }

constexpr double kNormalisedLimit = 1.01;  // boxes whose coordinates all lie at or below it are normalised
constexpr double kShownConfidence = 0.25;  // rows with a confidence column are drawn above it

py::object mosaic_slice(long start, long stop) { return py::slice(py::int_(start), py::int_(stop), py::none()); }

// The tile grid of the call: tile sides in pixels (after any shrinking) and tiles per side.
struct MosaicGrid {
    // Starts as the sides of the input images; plot_images overwrites both once the canvas is
    // shrunk, and from then on x() and y() give origins on the resized canvas.
    long h = 0, w = 0;
    double ns = 1;
    double scale = 1;
    // The origin of tile i: x = w * (i // ns), y = h * (i % ns), whole pixels.
    long x(long i) const { return static_cast<long>(static_cast<double>(w) * std::floor(static_cast<double>(i) / ns)); }
    // Tiles fill a column from top to bottom before moving right. With ns = 3, w = 100 and h = 80,
    // tile 5 has x = 100 * 1 = 100 and y = 80 * 2 = 160.
    long y(long i) const { return static_cast<long>(static_cast<double>(h) * std::fmod(static_cast<double>(i), ns)); }
};

// bs, _, h, w = shape, with the interpreter's errors for another number of axes.
std::vector<long> mosaic_unpack_shape(py::handle images) {
    py::tuple shape = py::reinterpret_borrow<py::object>(images.attr("shape"));
    const size_t n = shape.size();
    if (n < 4)
        tvx::raise(PyExc_ValueError, "not enough values to unpack (expected 4, got " + std::to_string(n) + ")");
    if (n > 4) tvx::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    std::vector<long> out;
    for (py::handle v : shape) out.push_back(v.cast<long>());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Box coordinates of one tile

// Rows (x1, y1, x2, y2) of a float array, scaled to the tile and moved to its origin with the element
// type's own arithmetic (the factors rounded to that type first), as plain numbers.
template <typename T>
py::list mosaic_tile_boxes_native(const py::buffer_info &info, const MosaicGrid &g, long x, long y) {
    // Needs at least one row, four columns and aligned elements in native byte order;
    // mosaic_tile_boxes checks this before choosing the loop.
    const auto rows = info.shape[0];
    // Strides arrive in bytes and are turned into element steps, so transposed or stepped views
    // are read correctly without a copy.
    const auto rs = info.strides[0] / info.itemsize, cs = info.strides[1] / info.itemsize;
    const T *data = static_cast<const T *>(info.ptr);
    T largest = data[0];
    bool nan = false;
    for (py::ssize_t r = 0; r < rows; ++r)
        for (int k = 0; k < 4; ++k) {
            const T v = data[r * rs + k * cs];
            // A NaN fails every ordering comparison and would slip past the search for the largest
            // value. Flagging it makes the table count as not normalised, as in the array-library
            // branch, where max() yields NaN and the comparison with the limit is false.
            if (v != v) nan = true;
            if (v > largest) largest = v;
        }
    const bool normalised = !nan && static_cast<double>(largest) <= kNormalisedLimit;
    // Normalised boxes are multiplied by the tile sides, which already include any shrinking, so
    // the scale must not be applied to them again. With w = 200, h = 100 and origin (200, 100),
    // the row (0.25, 0.5, 0.75, 1.0) becomes (50, 50, 150, 100) and then (250, 150, 350, 200).
    const T sx = normalised ? static_cast<T>(g.w) : static_cast<T>(g.scale);
    const T sy = normalised ? static_cast<T>(g.h) : static_cast<T>(g.scale);
    // A scale of 1 or more leaves the canvas at its original size, so pixel boxes are then only
    // moved.
    const bool scaled = normalised || g.scale < 1;
    const T ox = static_cast<T>(x), oy = static_cast<T>(y);
    py::list out(static_cast<size_t>(rows));
    for (py::ssize_t r = 0; r < rows; ++r) {
        const T *row = data + r * rs;
        // Works on a copy of the four values, so the caller's table is not changed.
        T v[4] = {row[0], row[cs], row[2 * cs], row[3 * cs]};
        if (scaled) {
            v[0] *= sx;
            v[2] *= sx;
            v[1] *= sy;
            v[3] *= sy;
        }
        v[0] += ox;
        v[2] += ox;
        v[1] += oy;
        v[3] += oy;
        py::list box(4);
        for (size_t k = 0; k < 4; ++k) box[k] = py::float_(static_cast<double>(v[k]));
        out[static_cast<size_t>(r)] = box;
    }
    return out;
}

// Equivalent to Python's target[key] += factor, or *= when add is false. Indexing with a list
// yields a copy of the selected rows, so the result has to be stored back for the target to
// change.
void mosaic_inplace(py::object &target, py::handle key, py::handle factor, bool add) {
    py::object part = target[key];
    py::object changed = tvx::checked(add ? PyNumber_InPlaceAdd(part.ptr(), factor.ptr())
                                          : PyNumber_InPlaceMultiply(part.ptr(), factor.ptr()));
    target[key] = changed;
}

// The same with the array library's own operations, for any other table.
py::list mosaic_tile_boxes_numpy(py::handle targets, const MosaicGrid &g, long x, long y) {
    py::object np = mosaic_here()("np");
    py::object columns = py::reinterpret_borrow<py::object>(targets)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), mosaic_slice(0, 4))];
    py::object boxes = np.attr("array")(columns.attr("T"));  // a copy: the caller's table stays as it is
    // After the transpose each coordinate is a row: 0 and 2 hold x1 and x2, 1 and 3 hold y1 and
    // y2.
    py::list xs, ys;
    xs.append(0);
    xs.append(2);
    ys.append(1);
    ys.append(3);
    // The second axis counts the boxes; with none, max() would raise on the empty array, so
    // scaling is skipped.
    if (tvx::truthy(py::reinterpret_borrow<py::object>(boxes.attr("shape"))[py::int_(1)])) {
        if (tvx::truthy(tvx::checked(PyObject_RichCompare(boxes.attr("max")().ptr(), py::float_(kNormalisedLimit).ptr(), Py_LE)))) {
            mosaic_inplace(boxes, xs, py::int_(g.w), false);
            mosaic_inplace(boxes, ys, py::int_(g.h), false);
        } else if (g.scale < 1) {
            boxes = tvx::checked(PyNumber_InPlaceMultiply(boxes.ptr(), py::float_(g.scale).ptr()));
        }
    }
    mosaic_inplace(boxes, xs, py::int_(x), true);
    mosaic_inplace(boxes, ys, py::int_(y), true);
    return boxes.attr("T").attr("tolist")();
}

py::list mosaic_tile_boxes(py::handle targets, const MosaicGrid &g, long x, long y) {
    py::object np = mosaic_here()("np");
    if (py::isinstance(targets, np.attr("ndarray"))) {
        py::object dtype = targets.attr("dtype");
        const bool f32 = dtype.equal(np.attr("float32")), f64 = dtype.equal(np.attr("float64"));
        if ((f32 || f64) && tvx::truthy(dtype.attr("isnative"))) {
            py::buffer_info info = py::reinterpret_borrow<py::buffer>(targets).request();
            // The number of axes is tested before the strides are indexed, because && stops at the
            // first false condition.
            const bool aligned = reinterpret_cast<uintptr_t>(info.ptr) % info.itemsize == 0 && info.ndim == 2 &&
                                 info.strides[0] % info.itemsize == 0 && info.strides[1] % info.itemsize == 0;
            // An empty table takes the general path, since the direct loop reads the first element
            // unconditionally.
            if (aligned && info.shape[1] >= 4 && info.shape[0] > 0)
                return f32 ? mosaic_tile_boxes_native<float>(info, g, x, y) : mosaic_tile_boxes_native<double>(info, g, x, y);
        }
    }
    return mosaic_tile_boxes_numpy(targets, g, x, y);
}

// ---------------------------------------------------------------------------------------------
// Drawing

// Draws the rows of `targets` on the tile at (x, y) and records their labels.
void mosaic_draw_detections(py::handle targets, const MosaicGrid &g, long x, long y, py::handle names,
                            bool print_label, py::handle colors, py::handle annotator, py::set &labels_set) {
    py::object table = py::reinterpret_borrow<py::object>(targets);
    const py::object all = py::slice(py::none(), py::none(), py::none());
    // The class is taken from the last column and cut to a whole number, ready to index names and
    // choose a colour.
    py::list classes = table[py::make_tuple(all, py::int_(-1))].attr("astype")("int").attr("tolist")();
    // A table of exactly six columns is treated as labels without confidence: every row is drawn.
    // For other widths column 6 is read as the confidence.
    const bool labels = py::object(py::reinterpret_borrow<py::object>(table.attr("shape"))[py::int_(1)]).equal(py::int_(6));
    py::list conf;
    if (!labels) conf = table[py::make_tuple(all, py::int_(6))].attr("tolist")();
    py::list boxes = mosaic_tile_boxes(targets, g, x, y);

    const bool has_names = tvx::truthy(names);
    py::object box_label = annotator.attr("box_label");
    const size_t rows = boxes.size();
    for (size_t j = 0; j < rows; ++j) {
        py::object cls = classes[j];
        // The colour is chosen by class number, so this must come before cls is replaced by its
        // name.
        py::object color = py::reinterpret_borrow<py::object>(colors)(cls);
        if (has_names) cls = py::reinterpret_borrow<py::object>(names)[cls];
        // The comparison is strict: a confidence of exactly 0.25 is skipped. Skipped rows are
        // neither printed nor added to the label set.
        if (!labels && !tvx::truthy(tvx::checked(PyObject_RichCompare(py::object(conf[j]).ptr(),
                                                                      py::float_(kShownConfidence).ptr(), Py_GT))))
            continue;
        py::str label = py::reinterpret_borrow<py::str>(tvx::checked(PyObject_Format(cls.ptr(), nullptr)));
        if (!labels) {
            // One decimal is kept, so the name "cat" with confidence 0.87 gives the label "cat
            // 0.9".
            py::object confidence = (
                tvx::checked(PyObject_Format(py::object(conf[j]).ptr(), py::str(".1f").ptr())));
            label = py::str(label + py::str(" ") + confidence);
        }
        if (print_label) tvx::print("label:", label);
        // The set is shared by all tiles of the call, so equal label texts are returned once. The
        // rounded confidence is part of the text: "cat 0.9" and "cat 0.8" are separate entries.
        labels_set.add(label);
        box_label(boxes[j], label, py::arg("color") = color);
    }
}

py::object plot_images(py::object images, py::object targets, py::object paths, py::object fname, py::object names,
                       py::object max_size, py::object max_subplots, py::object print_label) {
    const tvx::Module &here = mosaic_here();
    py::object colors = here("Colors")();
    py::object torch = here("torch"), np = here("np");
    if (py::isinstance(images, torch.attr("Tensor"))) images = images.attr("cpu")().attr("float")().attr("numpy")();
    if (py::isinstance(targets, torch.attr("Tensor"))) targets = targets.attr("cpu")().attr("numpy")();

    // values 0 to 1 (judged by the first image) are brought to 0 to 255, in place
    py::object first_max = np.attr("max")(images[py::int_(0)]);
    if (tvx::truthy(tvx::checked(PyObject_RichCompare(first_max.ptr(), py::int_(1).ptr(), Py_LE))))
        images = tvx::checked(PyNumber_InPlaceMultiply(images.ptr(), py::float_(255.0).ptr()));

    // bs = min(bs, max_subplots) and the `i == max_subplots` stop keep the interpreter's own number
    // semantics, so a whole float (16.0) counts as the integer it equals.
    const std::vector<long> shape = mosaic_unpack_shape(images);
    const double bs = tvx::builtin("min")(py::int_(shape[0]), max_subplots).cast<double>();
    MosaicGrid g;
    g.h = shape[2];
    g.w = shape[3];
    // The smallest square grid that holds bs tiles: 5 images give ceil(2.236) = 3, a 3 by 3 grid
    // whose unused tiles stay white.
    g.ns = std::ceil(std::pow(bs, 0.5));

    py::object mosaic = np.attr("full")(
        py::make_tuple(static_cast<long>(g.ns * g.h), static_cast<long>(g.ns * g.w), 3), 255,
        py::arg("dtype") = np.attr("uint8"));
    // Also serves after the loop as the number of tiles to frame and annotate.
    long placed = 0;
    for (py::handle image : images) {
        if (py::int_(placed).equal(max_subplots)) break;
        const long i = placed;
        const long x = g.x(i), y = g.y(i);
        // Each image is stored channels first, while the canvas has channels last, hence the
        // transpose. The assignment converts the values to the canvas's 8-bit type.
        mosaic[py::make_tuple(mosaic_slice(y, y + g.h), mosaic_slice(x, x + g.w), py::slice(py::none(), py::none(), py::none()))] =
            image.attr("transpose")(1, 2, 0);
        ++placed;
    }

    // Computed only after the tiles are copied, which needs the original sides. With max_size
    // 1920, ns = 4 and 640 by 640 images, the scale is 1920 / 4 / 640 = 0.75, the tiles become 480
    // by 480 and the canvas 1920 by 1920.
    g.scale = tvx::checked(PyNumber_TrueDivide(
                               tvx::checked(PyNumber_TrueDivide(max_size.ptr(), py::float_(g.ns).ptr())).ptr(),
                               py::int_(std::max(g.h, g.w)).ptr()))
                  .cast<double>();
    if (g.scale < 1) {
        g.h = static_cast<long>(std::ceil(g.scale * static_cast<double>(g.h)));
        g.w = static_cast<long>(std::ceil(g.scale * static_cast<double>(g.w)));
        // The resize target is derived from the rounded-up tile sides, so the canvas stays an
        // exact multiple of them and the origins still match. cv2 takes width before height.
        mosaic = here("cv2").attr("resize")(
            mosaic, py::make_tuple(static_cast<long>(g.w * g.ns), static_cast<long>(g.h * g.ns)));
    }
    // Text and line sizes follow the final canvas: 480 by 480 tiles with ns = 4 give 38.4, cut to
    // a font size of 38, and a line width of 3.8 rounded to 4.
    const long fs = static_cast<long>(static_cast<double>(g.h + g.w) * g.ns * 0.01);
    const long line_width = static_cast<long>(std::nearbyint(static_cast<double>(fs) / 10));
    py::object annotator = tvx::Keywords("Annotator")("line_width", py::int_(line_width))("font_size", py::int_(fs))(
                               "pil", py::bool_(true))
                               .call(here("Annotator"), py::make_tuple(mosaic));

    py::set labels_set;
    const bool has_paths = tvx::truthy(paths);
    const bool printing = tvx::truthy(print_label);
    for (long t = 0; t < placed; ++t) {
        const long x = g.x(t), y = g.y(t);
        py::list frame;
        for (long v : {x, y, x + g.w, y + g.h}) frame.append(v);
        annotator.attr("rectangle")(frame, py::none(), py::make_tuple(255, 255, 255), py::arg("width") = 2);
        if (has_paths) {
            py::object caption = here("Path")(paths[py::int_(t)]).attr("name")[py::slice(py::none(), py::int_(40), py::none())];
            annotator.attr("text")(py::make_tuple(x + 5, y + g.h + 5), py::arg("text") = caption,
                                   py::arg("txt_color") = py::make_tuple(220, 220, 220));
        }
        // A negative length means the call failed and a Python error is pending, for instance when
        // targets has no length; it is passed on.
        if (PyObject_Length(targets.ptr()) < 0) throw py::error_already_set();
        // Empty targets are skipped before any column is indexed, so an empty list is accepted and
        // the tiles are still framed.
        if (PyObject_Length(targets.ptr()) > 0)
            mosaic_draw_detections(targets, g, x, y, names, printing, colors, annotator, labels_set);
    }
    py::object picture = annotator.attr("im");
    picture.attr("save")(fname);
    return py::make_tuple(annotator.attr("im"), labels_set);
}

}  // namespace

void define_plot_images() {
    // Without names the class number itself becomes the label text, and without paths no captions
    // are drawn.
    mosaic_here().def("plot_images", &plot_images, py::arg("images"), py::arg("targets"), py::arg("paths") = py::none(),
                      py::arg("fname") = "images.jpg", py::arg("names") = py::none(), py::arg("max_size") = 1920,
                      py::arg("max_subplots") = 16, py::arg("print_label") = true);
}

}  // namespace tests::test_utils::coco_utils
