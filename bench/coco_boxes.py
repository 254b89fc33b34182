"""Native box operations of the detection helpers against the same operations written in NumPy.

On 10,000 boxes: centre-size to corner conversion, IoU of 300 kept boxes against all 10,000 (the
merge's matrix), the per-tile box scaling and row loop of the detection mosaic (drawing stubbed out),
and 10,000 palette look-ups. Prints the best per-call time of each side and their ratio (NumPy time
over native time: above 1 means the native operation is faster).

    PYTHONPATH=build/python .venv/bin/python bench/coco_boxes.py
"""
import os
import sys
import tempfile
import timeit

os.environ["RANK"] = "1"  # no font check at import: the drawing is stubbed out below

import numpy as np
import torch

from tests.test_utils import coco_utils

BOXES = 10_000


def best_ms(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) * 1000.0 / number


# --- NumPy versions of the same operations --------------------------------------------------------

def numpy_xywh_to_xyxy(x):
    y = np.zeros_like(x)
    y[..., 0] = x[..., 0] - x[..., 2] / 2
    y[..., 1] = x[..., 1] - x[..., 3] / 2
    y[..., 2] = x[..., 0] + x[..., 2] / 2
    y[..., 3] = x[..., 1] + x[..., 3] / 2
    return y


def numpy_box_iou(box1, box2):
    area1 = (box1[:, 2] - box1[:, 0]) * (box1[:, 3] - box1[:, 1])
    area2 = (box2[:, 2] - box2[:, 0]) * (box2[:, 3] - box2[:, 1])
    inter = (np.minimum(box1[:, None, 2:], box2[:, 2:]) - np.maximum(box1[:, None, :2], box2[:, :2])).clip(0).prod(2)
    return inter / (area1[:, None] + area2 - inter)


def numpy_tile_rows(targets, w, h, x, y, scale, names, colors, box_label, labels_set):
    """The mosaic's per-tile box scaling and row loop, in NumPy and Python."""
    boxes = targets[:, 0:4].T.copy()
    classes = targets[:, -1].astype("int")
    labels = targets.shape[1] == 6
    conf = None if labels else targets[:, 6]
    if boxes.max() <= 1.01:
        boxes[[0, 2]] *= w
        boxes[[1, 3]] *= h
    elif scale < 1:
        boxes *= scale
    boxes[[0, 2]] += x
    boxes[[1, 3]] += y
    for j, box in enumerate(boxes.T.tolist()):
        cls = classes[j]
        color = colors(cls)
        cls = names[cls] if names else cls
        if labels or conf[j] > 0.25:
            label = f"{cls}" if labels else f"{cls} {conf[j]:.1f}"
            labels_set.add(label)
            box_label(box, label, color=color)


class NumpyColors:
    def __init__(self):
        self.palette = np.array([coco_utils.Colors.hex2rgb("#" + c) for c in (
            "FF3838", "FF9D97", "FF701F", "FFB21D", "CFD231", "48F90A", "92CC17", "3DDB86", "1A9334", "00D4BB",
            "2C99A8", "00C2FF", "344593", "6473FF", "0018EC", "8438FF", "520085", "CB38FF", "FF95C8", "FF37C7")])
        self.n = len(self.palette)

    def __call__(self, i, bgr=False):
        c = self.palette[int(i) % self.n]
        return (c[2], c[1], c[0]) if bgr else tuple(c)


class NoDrawing:
    """Stands in for the annotator: records nothing, draws nothing, saves nothing."""

    def __init__(self, im, **kwargs):
        self.im = self

    def rectangle(self, *args, **kwargs):
        pass

    def box_label(self, box, label="", color=None, txt_color=None):
        pass

    def save(self, fname):
        pass


def report(name, numpy_ms, native_ms):
    print("%-44s numpy %9.3f ms   native %9.3f ms   numpy/native %6.2f" % (name, numpy_ms, native_ms, numpy_ms / native_ms))


def main():
    rng = np.random.default_rng(0)
    xywh = torch.from_numpy((rng.random((BOXES, 4)) * 600).astype(np.float32))
    xywh_np = xywh.numpy()
    report("convert_xywh_bbox_to_xyxy, 10,000 boxes", best_ms(lambda: numpy_xywh_to_xyxy(xywh_np), 200),
           best_ms(lambda: coco_utils.convert_xywh_bbox_to_xyxy(xywh), 200))

    corners = coco_utils.convert_xywh_bbox_to_xyxy(xywh)
    kept = corners[:300].clone()
    corners_np, kept_np = corners.numpy(), kept.numpy()
    report("box_iou, 300 x 10,000 boxes", best_ms(lambda: numpy_box_iou(kept_np, corners_np), 5),
           best_ms(lambda: coco_utils.box_iou(kept, corners), 5))

    rows = np.concatenate([corners_np, rng.random((BOXES, 1), dtype=np.float32),
                           rng.integers(0, 80, (BOXES, 1)).astype(np.float32)], axis=1)
    names = coco_utils.COCO_DETECTION_CLASSES_DICT
    image = np.zeros((1, 3, 640, 640), np.float32)

    def native_tile():
        coco_utils.plot_images(image, rows, fname="unused.jpg", names=names, print_label=False)

    def numpy_tile():
        numpy_tile_rows(rows, 640, 640, 0, 0, 3.0, names, NumpyColors(), NoDrawing(None).box_label, set())

    original = coco_utils.Annotator
    coco_utils.Annotator = NoDrawing
    try:
        report("mosaic box scaling and rows, 10,000 rows", best_ms(numpy_tile, 10), best_ms(native_tile, 10))
    finally:
        coco_utils.Annotator = original

    classes = rng.integers(-100, 100, BOXES).tolist()
    native_colors, numpy_colors = coco_utils.Colors(), NumpyColors()
    report("Colors()(i), 10,000 calls", best_ms(lambda: [numpy_colors(c) for c in classes], 10),
           best_ms(lambda: [native_colors(c) for c in classes], 10))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        sys.exit(main())
