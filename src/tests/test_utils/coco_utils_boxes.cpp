// tests.test_utils.coco_utils, detection post-processing: centre-size to corner boxes, pairwise IoU
// and non-maximum suppression of a raw detection output.
//
// The box conversion and the IoU compute on the tensors' memory when they are plain CPU tensors of
// float32 or float64 outside autograd, with the same floating-point operations, in the same order, as
// the tensor expressions they stand for, so that the results are the same values (NaN where those give
// NaN); any other tensor goes through those tensor expressions themselves.
#include "tests/test_utils/coco_utils_parts.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tests::test_utils::coco_utils {
namespace {

// The fixed settings of the suppression.
constexpr long kMaxBoxWidthAndHeight = 4096;  // class offset: every class gets a region of its own
constexpr long kMaxNumOfDetections = 300;
constexpr bool kRequireRedundantDetections = true;
constexpr long kMergeRowLimit = 3000;  // the merge runs for more than 1 and fewer than this many rows

const tvx::Module &boxes_here() { return coco_module(); }

// ---------------------------------------------------------------------------------------------
// Tensor memory

enum class BoxesDtype { Other, Float32, Float64 };

// A tensor whose memory native code may read (and, for a new tensor, write): CPU, strided, float32 or
// float64, not part of an autograd graph and without a lazy negation. Sizes and strides in elements.
struct HostTensor {
    BoxesDtype dtype = BoxesDtype::Other;
    char *data = nullptr;
    std::vector<int64_t> sizes, strides;
};

BoxesDtype boxes_dtype_of(py::handle dtype) {
    py::object torch = boxes_here()("torch");
    if (dtype.is(torch.attr("float32"))) return BoxesDtype::Float32;
    if (dtype.is(torch.attr("float64"))) return BoxesDtype::Float64;
    return BoxesDtype::Other;
}

std::vector<int64_t> boxes_ints(py::handle sequence) {
    std::vector<int64_t> out;
    for (py::handle v : sequence) out.push_back(v.cast<int64_t>());
    return out;
}

// Fills `out` and returns true when `t` qualifies (see HostTensor).
bool boxes_host_view(py::handle t, HostTensor &out) {
    py::object torch = boxes_here()("torch");
    if (!py::isinstance(t, torch.attr("Tensor"))) return false;
    out.dtype = boxes_dtype_of(t.attr("dtype"));
    if (out.dtype == BoxesDtype::Other) return false;
    if (!t.attr("layout").is(torch.attr("strided"))) return false;
    if (tvx::str(t.attr("device").attr("type")) != "cpu") return false;
    if (tvx::truthy(t.attr("requires_grad")) || tvx::truthy(t.attr("is_neg")())) return false;
    out.sizes = boxes_ints(t.attr("shape"));
    out.strides = boxes_ints(t.attr("stride")());
    out.data = reinterpret_cast<char *>(t.attr("data_ptr")().cast<uintptr_t>());
    return true;
}

// min / max that give NaN when either side is NaN, as the tensor library's minimum and maximum do.
template <typename T>
inline T nan_min(T a, T b) { return (a != a || b != b) ? a + b : (b < a ? b : a); }
template <typename T>
inline T nan_max(T a, T b) { return (a != a || b != b) ? a + b : (a < b ? b : a); }
// clamp(v, min=0): NaN stays NaN.
template <typename T>
inline T clamp_low0(T v) { return v < T(0) ? T(0) : v; }

// ---------------------------------------------------------------------------------------------
// Centre-size to corner boxes

// rows x columns of boxes (columns >= 4) in `in`, written as corners into `out`, the columns after the
// fourth as zeros.
template <typename T>
void boxes_convert_rows(const HostTensor &in, const HostTensor &out) {
    const size_t d = in.sizes.size();
    const int64_t outer = d == 3 ? in.sizes[0] : 1;
    const int64_t rows = in.sizes[d - 2], columns = in.sizes[d - 1];
    const int64_t in_b = d == 3 ? in.strides[0] : 0, out_b = d == 3 ? out.strides[0] : 0;
    const int64_t in_r = in.strides[d - 2], in_c = in.strides[d - 1];
    const int64_t out_r = out.strides[d - 2], out_c = out.strides[d - 1];
    const T *src = reinterpret_cast<const T *>(in.data);
    T *dst = reinterpret_cast<T *>(out.data);
    for (int64_t b = 0; b < outer; ++b) {
        for (int64_t r = 0; r < rows; ++r) {
            const T *s = src + b * in_b + r * in_r;
            T *o = dst + b * out_b + r * out_r;
            const T x = s[0], y = s[in_c], w = s[2 * in_c], h = s[3 * in_c];
            o[0] = x - w / T(2);
            o[out_c] = y - h / T(2);
            o[2 * out_c] = x + w / T(2);
            o[3 * out_c] = y + h / T(2);
            for (int64_t k = 4; k < columns; ++k) o[k * out_c] = T(0);
        }
    }
}

// The tensor expressions: y[..., 0] = x[..., 0] - x[..., 2] / 2 and so on.
py::object boxes_convert_with_tensor_ops(py::object x, py::object y) {
    auto col = [](py::handle t, int k) {
        return t[py::make_tuple(py::ellipsis(), py::int_(k))];
    };
    auto half = [&](py::handle t, int k) { return tvx::checked(PyNumber_TrueDivide(col(t, k).ptr(), py::int_(2).ptr())); };
    y[py::make_tuple(py::ellipsis(), py::int_(0))] = tvx::checked(PyNumber_Subtract(col(x, 0).ptr(), half(x, 2).ptr()));
    y[py::make_tuple(py::ellipsis(), py::int_(1))] = tvx::checked(PyNumber_Subtract(col(x, 1).ptr(), half(x, 3).ptr()));
    y[py::make_tuple(py::ellipsis(), py::int_(2))] = tvx::checked(PyNumber_Add(col(x, 0).ptr(), half(x, 2).ptr()));
    y[py::make_tuple(py::ellipsis(), py::int_(3))] = tvx::checked(PyNumber_Add(col(x, 1).ptr(), half(x, 3).ptr()));
    return y;
}

py::object convert_xywh_bbox_to_xyxy(TensorArg input_bbox) {
    py::object x = input_bbox.obj;
    const bool need_squeeze = x.attr("dim")() < py::int_(3);
    py::object torch = boxes_here()("torch");
    if (need_squeeze) x = x.attr("unsqueeze")(0);
    py::object y;
    HostTensor in, out;
    if (boxes_host_view(x, in) && (in.sizes.size() == 2 || in.sizes.size() == 3) && in.sizes.back() >= 4 &&
        boxes_host_view(y = torch.attr("empty_like")(x), out)) {
        // every entry of the new tensor is written: the same as zeros_like with the corners filled in
        if (in.dtype == BoxesDtype::Float32)
            boxes_convert_rows<float>(in, out);
        else
            boxes_convert_rows<double>(in, out);
    } else {
        const bool is_tensor = py::isinstance(x, torch.attr("Tensor"));
        y = is_tensor ? torch.attr("zeros_like")(x) : boxes_here()("np").attr("zeros_like")(x);
        boxes_convert_with_tensor_ops(x, y);
    }
    return need_squeeze ? py::object(y[py::int_(0)]) : y;
}

// ---------------------------------------------------------------------------------------------
// IoU

// The boxes of a strided N x 4 tensor, copied: x1, y1, x2, y2 of box 0, then of box 1, and so on.
template <typename T>
std::vector<T> boxes_gather(const HostTensor &t) {
    const int64_t n = t.sizes[0], r = t.strides[0], c = t.strides[1];
    const T *p = reinterpret_cast<const T *>(t.data);
    std::vector<T> out(static_cast<size_t>(n) * 4);
    for (int64_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k) out[static_cast<size_t>(i) * 4 + k] = p[i * r + k * c];
    return out;
}

// For finite coordinates: no NaN can reach a minimum, a maximum or the clamp.
struct FiniteMinMax {
    template <typename T>
    static T min(T a, T b) { return b < a ? b : a; }
    template <typename T>
    static T max(T a, T b) { return a < b ? b : a; }
};
struct NanMinMax {
    template <typename T>
    static T min(T a, T b) { return nan_min(a, b); }
    template <typename T>
    static T max(T a, T b) { return nan_max(a, b); }
};

// The second set of boxes by coordinate (four plain runs) and its areas.
template <typename T>
struct BoxColumns {
    std::vector<T> x1, y1, x2, y2, area;
    explicit BoxColumns(const std::vector<T> &boxes) {
        const size_t m = boxes.size() / 4;
        x1.resize(m), y1.resize(m), x2.resize(m), y2.resize(m), area.resize(m);
        for (size_t j = 0; j < m; ++j) {
            x1[j] = boxes[4 * j], y1[j] = boxes[4 * j + 1], x2[j] = boxes[4 * j + 2], y2[j] = boxes[4 * j + 3];
            area[j] = (x2[j] - x1[j]) * (y2[j] - y1[j]);
        }
    }
};

// row[j] = IoU of the box (x1, y1, x2, y2) with box j of `b`, from column `from` on.
template <typename T, typename MinMax>
void boxes_iou_tail(const T *box, T area1, const BoxColumns<T> &b, size_t from, T *row) {
    for (size_t j = from; j < b.x1.size(); ++j) {
        const T iw = clamp_low0(MinMax::min(box[2], b.x2[j]) - MinMax::max(box[0], b.x1[j]));
        const T ih = clamp_low0(MinMax::min(box[3], b.y2[j]) - MinMax::max(box[1], b.y1[j]));
        const T inter = iw * ih;
        row[j] = inter / (area1 + b.area[j] - inter);
    }
}

// The same for finite coordinates, several columns at a time where the processor offers it; each lane
// does the scalar operations in the same order, so the results are the same.
template <typename T>
size_t boxes_iou_wide(const T *, T, const BoxColumns<T> &, T *) { return 0; }
#if defined(__SSE2__)
template <>
size_t boxes_iou_wide<float>(const float *box, float area1, const BoxColumns<float> &b, float *row) {
    const size_t m = b.x1.size();
    const __m128 x1 = _mm_set1_ps(box[0]), y1 = _mm_set1_ps(box[1]), x2 = _mm_set1_ps(box[2]), y2 = _mm_set1_ps(box[3]);
    const __m128 a1 = _mm_set1_ps(area1), zero = _mm_setzero_ps();
    size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const __m128 iw = _mm_max_ps(_mm_sub_ps(_mm_min_ps(x2, _mm_loadu_ps(&b.x2[j])), _mm_max_ps(x1, _mm_loadu_ps(&b.x1[j]))), zero);
        const __m128 ih = _mm_max_ps(_mm_sub_ps(_mm_min_ps(y2, _mm_loadu_ps(&b.y2[j])), _mm_max_ps(y1, _mm_loadu_ps(&b.y1[j]))), zero);
        const __m128 inter = _mm_mul_ps(iw, ih);
        _mm_storeu_ps(&row[j], _mm_div_ps(inter, _mm_sub_ps(_mm_add_ps(a1, _mm_loadu_ps(&b.area[j])), inter)));
    }
    return j;
}
template <>
size_t boxes_iou_wide<double>(const double *box, double area1, const BoxColumns<double> &b, double *row) {
    const size_t m = b.x1.size();
    const __m128d x1 = _mm_set1_pd(box[0]), y1 = _mm_set1_pd(box[1]), x2 = _mm_set1_pd(box[2]), y2 = _mm_set1_pd(box[3]);
    const __m128d a1 = _mm_set1_pd(area1), zero = _mm_setzero_pd();
    size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        const __m128d iw = _mm_max_pd(_mm_sub_pd(_mm_min_pd(x2, _mm_loadu_pd(&b.x2[j])), _mm_max_pd(x1, _mm_loadu_pd(&b.x1[j]))), zero);
        const __m128d ih = _mm_max_pd(_mm_sub_pd(_mm_min_pd(y2, _mm_loadu_pd(&b.y2[j])), _mm_max_pd(y1, _mm_loadu_pd(&b.y1[j]))), zero);
        const __m128d inter = _mm_mul_pd(iw, ih);
        _mm_storeu_pd(&row[j], _mm_div_pd(inter, _mm_sub_pd(_mm_add_pd(a1, _mm_loadu_pd(&b.area[j])), inter)));
    }
    return j;
}
#endif

// out[i, j] = IoU(a[i], b[j]) for gathered boxes (see boxes_gather).
template <typename T, bool Finite>
void boxes_iou_rows(const std::vector<T> &a, const BoxColumns<T> &b, T *out) {
    const size_t n = a.size() / 4, m = b.x1.size();
    for (size_t i = 0; i < n; ++i) {
        const T *box = &a[4 * i];
        const T area1 = (box[2] - box[0]) * (box[3] - box[1]);
        T *row = out + i * m;
        if (Finite)
            boxes_iou_tail<T, FiniteMinMax>(box, area1, b, boxes_iou_wide<T>(box, area1, b, row), row);
        else
            boxes_iou_tail<T, NanMinMax>(box, area1, b, 0, row);
    }
}

template <typename T>
bool boxes_all_finite(const std::vector<T> &v) {
    for (T x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// IoU of two host tensors into the new tensor `out`; the boxes are copied first, so the loop runs
// without the interpreter lock and touches no memory another thread could change.
template <typename T>
void boxes_iou_into(const HostTensor &a, const HostTensor &b, const HostTensor &out) {
    const std::vector<T> first = boxes_gather<T>(a), second = boxes_gather<T>(b);
    T *dst = reinterpret_cast<T *>(out.data);
    py::gil_scoped_release unlocked;
    const BoxColumns<T> columns(second);
    if (boxes_all_finite(first) && boxes_all_finite(second))
        boxes_iou_rows<T, true>(first, columns, dst);
    else
        boxes_iou_rows<T, false>(first, columns, dst);
}

py::object boxes_iou_with_tensor_ops(py::object box1, py::object box2) {
    py::object torch = boxes_here()("torch");
    // box_area(box) over the first axis of the transposed sets
    auto box_area = [](py::handle box) {
        py::object w = tvx::checked(PyNumber_Subtract(py::object(box[py::int_(2)]).ptr(), py::object(box[py::int_(0)]).ptr()));
        py::object h = tvx::checked(PyNumber_Subtract(py::object(box[py::int_(3)]).ptr(), py::object(box[py::int_(1)]).ptr()));
        return tvx::checked(PyNumber_Multiply(w.ptr(), h.ptr()));
    };
    py::object area1 = box_area(box1.attr("T"));
    py::object area2 = box_area(box2.attr("T"));
    const py::object all = py::slice(py::none(), py::none(), py::none());
    const py::slice lower(py::none(), py::int_(2), py::none()), upper(py::int_(2), py::none(), py::none());
    py::object low = torch.attr("max")(box1[py::make_tuple(all, py::none(), lower)], box2[py::make_tuple(all, lower)]);
    py::object high = torch.attr("min")(box1[py::make_tuple(all, py::none(), upper)], box2[py::make_tuple(all, upper)]);
    py::object inter = tvx::checked(PyNumber_Subtract(high.ptr(), low.ptr())).attr("clamp")(0).attr("prod")(2);
    py::object a1 = area1[py::make_tuple(all, py::none())];
    py::object total = tvx::checked(PyNumber_Add(a1.ptr(), area2.ptr()));
    py::object denominator = tvx::checked(PyNumber_Subtract(total.ptr(), inter.ptr()));
    return tvx::checked(PyNumber_TrueDivide(inter.ptr(), denominator.ptr()));
}

py::object box_iou(py::object box1, py::object box2) {
    HostTensor a, b;
    if (boxes_host_view(box1, a) && boxes_host_view(box2, b) && a.dtype == b.dtype && a.sizes.size() == 2 &&
        b.sizes.size() == 2 && a.sizes[1] == 4 && b.sizes[1] == 4) {
        py::object result = box1.attr("new_empty")(py::make_tuple(a.sizes[0], b.sizes[0]));
        HostTensor out;
        if (boxes_host_view(result, out)) {
            if (a.dtype == BoxesDtype::Float32)
                boxes_iou_into<float>(a, b, out);
            else
                boxes_iou_into<double>(a, b, out);
            return result;
        }
    }
    return boxes_iou_with_tensor_ops(box1, box2);
}

// ---------------------------------------------------------------------------------------------
// Non-maximum suppression

py::object boxes_slice(py::handle start, py::handle stop) { return py::slice(start, stop, py::none()); }
py::object boxes_cols(long start, long stop) { return py::slice(py::int_(start), py::int_(stop), py::none()); }
py::object boxes_cols_from(long start) { return py::slice(py::int_(start), py::none(), py::none()); }
// The slice `:` (made once, kept for the life of the process).
py::handle boxes_all() {
    static PyObject *const all = PySlice_New(nullptr, nullptr, nullptr);
    return all;
}
py::object boxes_item(py::handle t, py::handle key) { return py::reinterpret_borrow<py::object>(t)[key]; }
py::object boxes_mul(py::handle a, py::handle b) { return tvx::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object boxes_add(py::handle a, py::handle b) { return tvx::checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object boxes_div(py::handle a, py::handle b) { return tvx::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object boxes_gt(py::handle a, py::handle b) { return tvx::checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)); }
long boxes_rows(py::handle t) { return py::reinterpret_borrow<py::object>(t.attr("shape"))[py::int_(0)].cast<long>(); }

// The six-column rows (box, confidence, class) of one image's candidates, before the class filter.
py::object nms_detection_rows(py::object x, py::handle conf_thres, bool multi_label_per_box) {
    py::object torch = boxes_here()("torch");
    py::object scores = boxes_item(x, py::make_tuple(boxes_all(), boxes_cols_from(5)));
    py::object objectness = boxes_item(x, py::make_tuple(boxes_all(), boxes_cols(4, 5)));
    scores.attr("__imul__")(objectness);  // in place in the selection
    py::object box = boxes_here()("convert_xywh_bbox_to_xyxy")(boxes_item(x, py::make_tuple(boxes_all(), boxes_cols(0, 4))));
    py::list parts;
    if (multi_label_per_box) {
        py::object pairs = boxes_gt(boxes_item(x, py::make_tuple(boxes_all(), boxes_cols_from(5))), conf_thres)
                               .attr("nonzero")(py::arg("as_tuple") = false)
                               .attr("T");
        py::object i = pairs[py::int_(0)], j = pairs[py::int_(1)];
        parts.append(boxes_item(box, i));
        parts.append(boxes_item(x, py::make_tuple(i, boxes_add(j, py::int_(5)), py::none())));
        parts.append(boxes_item(j, py::make_tuple(boxes_all(), py::none())).attr("float")());
        return torch.attr("cat")(py::tuple(parts), 1);
    }
    py::tuple best = boxes_item(x, py::make_tuple(boxes_all(), boxes_cols_from(5))).attr("max")(1, py::arg("keepdim") = true);
    py::object conf = best[0], j = best[1];
    parts.append(box);
    parts.append(conf);
    parts.append(j.attr("float")());
    py::object rows = torch.attr("cat")(py::tuple(parts), 1);
    return boxes_item(rows, boxes_gt(conf.attr("view")(-1), conf_thres));
}

// Rewrites the kept boxes as the confidence-weighted mean of the boxes that overlap them and keeps the
// kept boxes with at least one such neighbour; a RuntimeError is reported and leaves `keep` as it is.
void nms_merge(py::object x, py::object boxes, py::object scores, py::object &keep, py::handle iou_thres) {
    py::object torch = boxes_here()("torch");
    try {
        py::object iou = boxes_gt(boxes_here()("box_iou")(boxes_item(boxes, keep), boxes), iou_thres);
        py::object weights = boxes_mul(iou, boxes_item(scores, py::none()));
        py::object corners = boxes_item(x, py::make_tuple(boxes_all(), boxes_cols(0, 4)));
        py::object merged = boxes_div(torch.attr("mm")(weights, corners).attr("float")(),
                                      weights.attr("sum")(1, py::arg("keepdim") = true));
        x[py::make_tuple(keep, boxes_cols(0, 4))] = merged;
        if (kRequireRedundantDetections) keep = boxes_item(keep, boxes_gt(iou.attr("sum")(1), py::int_(1)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        tvx::print(x, keep, x.attr("shape"), keep.attr("shape"));
    }
}

py::object non_max_suppression(py::object prediction, py::object conf_thres, py::object iou_thres, py::object merge,
                               py::object classes, py::object agnostic) {
    py::object torch = boxes_here()("torch");
    py::object first = prediction[py::int_(0)];
    const long number_of_classes = py::reinterpret_borrow<py::object>(first.attr("shape"))[py::int_(1)].cast<long>() - 5;
    py::object candidates_above_thres =
        boxes_gt(boxes_item(prediction, py::make_tuple(py::ellipsis(), py::int_(4))), conf_thres);
    const bool multi_label_per_box = number_of_classes > 1;
    const long batch = boxes_rows(prediction);
    py::list output(batch);
    for (long k = 0; k < batch; ++k) output[static_cast<size_t>(k)] = py::none();

    long image_index = 0;
    for (py::handle candidates : prediction) {
        const long xi = image_index++;
        py::object x = boxes_item(candidates, boxes_item(candidates_above_thres, py::int_(xi)));
        if (!boxes_rows(x)) continue;
        x = nms_detection_rows(x, conf_thres, multi_label_per_box);

        if (tvx::truthy(classes)) {
            py::object wanted = torch.attr("tensor")(classes, py::arg("device") = x.attr("device"));
            py::object class_column = boxes_item(x, py::make_tuple(boxes_all(), boxes_cols(5, 6)));
            py::object matches = tvx::checked(PyObject_RichCompare(class_column.ptr(), wanted.ptr(), Py_EQ));
            x = boxes_item(x, matches.attr("any")(1));
        }
        const long number_of_boxes = boxes_rows(x);
        if (!number_of_boxes) continue;

        py::object offset = boxes_mul(boxes_item(x, py::make_tuple(boxes_all(), boxes_cols(5, 6))),
                                      py::int_(tvx::truthy(agnostic) ? 0 : kMaxBoxWidthAndHeight));
        py::object boxes = boxes_add(boxes_item(x, py::make_tuple(boxes_all(), boxes_cols(0, 4))), offset);
        py::object scores = boxes_item(x, py::make_tuple(boxes_all(), py::int_(4)));
        py::object idx_to_keep = boxes_here()("torchvision").attr("ops").attr("nms")(boxes, scores, iou_thres);
        if (boxes_rows(idx_to_keep) > kMaxNumOfDetections)
            idx_to_keep = boxes_item(idx_to_keep, boxes_slice(py::none(), py::int_(kMaxNumOfDetections)));
        if (tvx::truthy(merge) && 1 < number_of_boxes && number_of_boxes < kMergeRowLimit)
            nms_merge(x, boxes, scores, idx_to_keep, iou_thres);
        output[static_cast<size_t>(xi)] = boxes_item(x, idx_to_keep);
    }
    return output;
}

}  // namespace

void define_convert_xywh_bbox_to_xyxy() {
    boxes_here().def("convert_xywh_bbox_to_xyxy", &convert_xywh_bbox_to_xyxy, py::arg("input_bbox"),
                     py::doc("\n    Converts boxes from (x-centre, y-centre, width, height) to (x1, y1, x2, y2)\n"
                             "    :param input_bbox: N x 4 (one image) or B x N x 4 (a batch) tensor of boxes\n"
                             "    :return: a new tensor of the input's shape, type and device with the corner boxes\n    "));
}

void define_box_iou() {
    boxes_here().def("box_iou", &box_iou, py::arg("box1"), py::arg("box2"),
                     py::doc("\n    Intersection over union of every pair of boxes, both sets in (x1, y1, x2, y2)\n"
                             "    :param box1: N x 4 tensor\n"
                             "    :param box2: M x 4 tensor\n"
                             "    :return: N x M tensor, entry (i, j) the IoU of box1[i] and box2[j]\n    "));
}

void define_non_max_suppression() {
    boxes_here().def("non_max_suppression", &non_max_suppression, py::arg("prediction"), py::arg("conf_thres") = 0.25,
                     py::arg("iou_thres") = 0.6, py::arg("merge") = false, py::arg("classes") = py::none(),
                     py::arg("agnostic") = false,
                     py::doc("\n    Non-maximum suppression of a raw detection output\n"
                             "    :param prediction: batch x candidates x (5 + classes) tensor: x, y, w, h, objectness,\n"
                             "        class scores\n"
                             "    :param conf_thres: objectness and confidence must exceed it\n"
                             "    :param iou_thres: IoU above which boxes suppress each other (and are merged)\n"
                             "    :param merge: replace each kept box by the confidence-weighted mean of its overlaps\n"
                             "    :param classes: class indices to keep (None or empty: all)\n"
                             "    :param agnostic: let boxes of different classes suppress each other\n"
                             "    :return: one entry per image: None, or an n x 6 tensor (x1, y1, x2, y2, conf, cls)\n    "));
}

}  // namespace tests::test_utils::coco_utils
