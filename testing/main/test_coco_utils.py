"""The detection helpers: samples, box operations, suppression, palette, annotator, font and mosaic."""
import importlib
import os
import shutil
import subprocess
import sys
import textwrap
import urllib.error

import cv2
import numpy as np
import pytest
import torch
from PIL import Image

from conftest import BUILD_DIR, SAMPLE_FONT, ASSET_ENDPOINT_VARIABLE, run_python
from loopback_store import LoopbackStore

pytestmark = [
    pytest.mark.skipif(not os.path.exists(SAMPLE_FONT), reason="the DejaVu Sans font is not installed"),
    pytest.mark.filterwarnings("ignore:getsize is deprecated:DeprecationWarning"),  # Pillow 9's text extent
]

with open(SAMPLE_FONT, "rb") as _f:
    FONT_BYTES = _f.read()


@pytest.fixture(scope="module")
def coco(tmp_path_factory):
    """The module, imported in a folder of its own (its import may fetch the font into the working folder)."""
    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("import"))
    try:
        return importlib.import_module("tests.test_utils.coco_utils")
    finally:
        os.chdir(here)


@pytest.fixture
def font_folder(tmp_path, monkeypatch):
    """A working folder holding a readable Arial.ttf (DejaVu Sans under that name)."""
    shutil.copy(SAMPLE_FONT, tmp_path / "Arial.ttf")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def asset_store(coco, monkeypatch):
    """A sample-asset store of the test's own, serving the font; the module's endpoint points at it."""
    with LoopbackStore({"/assets/Arial.ttf": FONT_BYTES}) as store:
        monkeypatch.setattr(coco, "SAMPLE_ASSET_ENDPOINT", store.url)
        yield store


# ---------------------------------------------------------------------------------------------
# Box conversion and IoU

def tensor_xyxy(x):
    """The corner boxes as tensor expressions compute them (what the native code must equal)."""
    y = torch.zeros_like(x)
    y[..., 0] = x[..., 0] - x[..., 2] / 2
    y[..., 1] = x[..., 1] - x[..., 3] / 2
    y[..., 2] = x[..., 0] + x[..., 2] / 2
    y[..., 3] = x[..., 1] + x[..., 3] / 2
    return y


def tensor_iou(box1, box2):
    def area(box):
        return (box[2] - box[0]) * (box[3] - box[1])
    inter = (torch.min(box1[:, None, 2:], box2[:, 2:]) - torch.max(box1[:, None, :2], box2[:, :2])).clamp(0).prod(2)
    return inter / (area(box1.T)[:, None] + area(box2.T) - inter)


def same_values(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and bool(((a == b) | (a.isnan() & b.isnan())).all())


@pytest.mark.parametrize("boxes, dtype, expected", [
    ([[10, 20, 4, 6]], torch.float32, [[8, 17, 12, 23]]),
    ([[[10, 20, 4, 6]]], torch.float64, [[[8, 17, 12, 23]]]),
    ([[10, 20, 4, 6, 9]], torch.float32, [[8, 17, 12, 23, 0]]),
    ([[10, 20, 5, 7]], torch.float64, [[7.5, 16.5, 12.5, 23.5]]),
    ([[10, 20, 5, 7]], torch.int64, [[7, 16, 12, 23]]),  # halves dropped when stored as integers
])
def test_box_conversion(coco, boxes, dtype, expected):
    given = torch.tensor(boxes, dtype=dtype)
    kept = given.clone()
    result = coco.convert_xywh_bbox_to_xyxy(given)
    assert result.dtype == dtype and result.shape == given.shape
    assert result.tolist() == expected
    assert torch.equal(given, kept)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_native_box_operations_equal_the_tensor_expressions(coco, dtype):
    torch.manual_seed(0)
    table = torch.rand(600, 9, dtype=dtype) * 1000 - 100
    table[::17, 2] = float("nan")
    table[::23, 1] = float("inf")
    for boxes in (table, table[:, :4], table.view(6, 100, 9), table.view(6, 100, 9)[:, ::3, 1:6], table[:1, :4]):
        expected = tensor_xyxy(boxes.unsqueeze(0))[0] if boxes.dim() < 3 else tensor_xyxy(boxes)
        assert same_values(coco.convert_xywh_bbox_to_xyxy(boxes), expected), boxes.shape

    corners = tensor_xyxy(torch.rand(1001, 4, dtype=dtype) * torch.tensor([500, 500, 80, 80], dtype=dtype))
    finite = (corners[:301], corners)
    with_nan = corners.clone()
    with_nan[::50] = float("nan")
    with_nan[7, 0] = float("inf")
    with_nan[5] = torch.tensor([1, 1, 1, 1])  # zero area
    for box1, box2 in (finite, (with_nan[:40], with_nan), (table[:, 2:6], corners[:13]), (corners[:0], corners),
                       (corners[::3], corners[1::7])):
        assert same_values(coco.box_iou(box1, box2), tensor_iou(box1, box2)), (box1.shape, box2.shape)

    tracked = corners[:5].clone().requires_grad_()
    assert coco.convert_xywh_bbox_to_xyxy(tracked).grad_fn is not None
    assert coco.box_iou(tracked, tracked).grad_fn is not None


@pytest.mark.parametrize("box1, box2, expected", [
    ([0, 0, 2, 2], [1, 1, 3, 3], 1 / 7),
    ([0, 0, 2, 2], [0, 0, 2, 2], 1.0),
    ([0, 0, 2, 2], [5, 5, 6, 6], 0.0),
    ([1, 1, 1, 1], [1, 1, 1, 1], float("nan")),
])
def test_box_iou_cases(coco, box1, box2, expected):
    result = coco.box_iou(torch.tensor([box1], dtype=torch.float32), torch.tensor([box2], dtype=torch.float32))
    assert result.shape == (1, 1)
    if expected != expected:
        assert result.isnan().all() and not (result > 0.6).any()
    else:
        assert result.item() == pytest.approx(expected)


# ---------------------------------------------------------------------------------------------
# Non-maximum suppression

def assert_rows(result, expected):
    assert result.shape == (len(expected), 6)
    assert np.allclose(result.numpy(), np.array(expected, np.float32).reshape(-1, 6), atol=1e-5), result


def raw(*rows):
    """A raw prediction of one image: rows of x-centre, y-centre, width, height, objectness, class scores."""
    return torch.tensor([rows], dtype=torch.float32)


A = (50, 50, 20, 20, 0.9, 0.9, 0.1)       # corners 40, 40, 60, 60; class 0 at 0.81
A_SHIFTED = (52, 50, 20, 20, 0.8, 0.9, 0.1)  # overlaps A (IoU 0.82); class 0 at 0.72
A_OTHER_CLASS = (52, 50, 20, 20, 0.8, 0.1, 0.9)  # the same box, class 1 at 0.72
FAR = (150, 50, 20, 20, 0.8, 0.9, 0.1)    # disjoint from A; class 0 at 0.72
ROW_A = [40, 40, 60, 60, 0.81, 0]


@pytest.mark.parametrize("rows, kwargs, expected", [
    ((A, A_SHIFTED), {}, [ROW_A]),
    ((A, A_OTHER_CLASS), {}, [ROW_A, [42, 40, 62, 60, 0.72, 1]]),
    ((A, A_OTHER_CLASS), {"agnostic": True}, [ROW_A]),
    ((FAR, A), {}, [ROW_A, [140, 40, 160, 60, 0.72, 0]]),
    # class filter; an empty list keeps everything
    ((A, A_OTHER_CLASS), {"classes": [1]}, [[42, 40, 62, 60, 0.72, 1]]),
    ((A, A_OTHER_CLASS), {"classes": []}, [ROW_A, [42, 40, 62, 60, 0.72, 1]]),
    ((A, A_OTHER_CLASS), {"classes": [3]}, None),
    # the thresholds pass only values strictly above them
    (((50, 50, 20, 20, 0.25, 1.0, 0.0),), {}, None),
    (((50, 50, 20, 20, 0.5, 0.5, 0.5),), {}, None),
    (((50, 50, 20, 20, 0.5, 0.5),), {}, None),
    (((50, 50, 20, 20, 0.5, 0.6),), {}, [[40, 40, 60, 60, 0.3, 0]]),
    # several classes of one box above the threshold: one row each
    (((50, 50, 20, 20, 1.0, 0.9, 0.8),), {}, [[40, 40, 60, 60, 0.9, 0], [40, 40, 60, 60, 0.8, 1]]),
    (((50, 50, 20, 20, 0.9, 0.9, 0.1),), {"conf_thres": 0.9}, None),
])
def test_suppression_cases(coco, rows, kwargs, expected):
    prediction = raw(*rows)
    kept = prediction.clone()
    result = coco.non_max_suppression(prediction, **kwargs)
    assert len(result) == 1
    if expected is None:
        assert result[0] is None
    else:
        assert_rows(result[0], expected)
    assert torch.equal(prediction, kept)


def test_suppression_of_a_batch_keeps_image_order(coco):
    prediction = torch.tensor([[A, A_SHIFTED], [A_SHIFTED, (0, 0, 1, 1, 0.1, 0.1, 0.1)]], dtype=torch.float32)
    prediction[0, :, 4] = 0.2  # nothing of the first image passes
    result = coco.non_max_suppression(prediction)
    assert result[0] is None
    assert_rows(result[1], [[42, 40, 62, 60, 0.72, 0]])


def grid_rows(count, spacing=20):
    """`count` disjoint 10 x 10 boxes of class 0, confidences rising with the index."""
    rows = []
    for k in range(count):
        confidence = 0.3 + 0.6 * k / count
        rows.append((spacing * (k % 60) + 10, spacing * (k // 60) + 10, 10, 10, confidence, 1.0, 0.0))
    return rows


def test_suppression_returns_the_300_most_confident(coco):
    prediction = raw(*grid_rows(400))
    result = coco.non_max_suppression(prediction)[0]
    expected_conf = sorted(prediction[0, :, 4].tolist(), reverse=True)[:300]
    assert result.shape == (300, 6)
    assert result[:, 4].tolist() == pytest.approx(expected_conf)


@pytest.mark.parametrize("rows, expected", [
    # A at 0.75 and its neighbour at 0.5 merge into their weighted mean; FAR overlaps nothing and goes
    (((50, 50, 20, 20, 0.75, 1.0, 0.0), (52, 50, 20, 20, 0.5, 1.0, 0.0), FAR), [[40.8, 40, 60.8, 60, 0.75, 0]]),
    ((A, FAR), []),        # no survivor has a neighbour: an empty table, not None
    ((A,), [ROW_A]),       # a single row is neither merged nor dropped
])
def test_merge(coco, rows, expected):
    prediction = raw(*rows)
    kept = prediction.clone()
    result = coco.non_max_suppression(prediction, merge=True)[0]
    assert_rows(result, expected)
    assert torch.equal(prediction, kept)


@pytest.mark.parametrize("count, expected_rows", [(2999, 0), (3000, 300)])
def test_merge_runs_below_3000_rows_only(coco, count, expected_rows):
    result = coco.non_max_suppression(raw(*grid_rows(count, spacing=30)), merge=True)[0]
    assert result.shape == (expected_rows, 6)


def test_a_runtime_error_in_the_merge_is_printed_and_the_suppression_goes_on(coco, monkeypatch, capsys):
    def failing_iou(box1, box2):
        raise RuntimeError("no memory for the IoU matrix")

    monkeypatch.setattr(coco, "box_iou", failing_iou)
    result = coco.non_max_suppression(raw(A, A_SHIFTED, FAR), merge=True)[0]
    assert_rows(result, [ROW_A, [140, 40, 160, 60, 0.72, 0]])
    printed = capsys.readouterr().out
    assert "tensor([[" in printed and "torch.Size([3, 6]) torch.Size([2])" in printed


# ---------------------------------------------------------------------------------------------
# Samples and pre-processing

def test_sample_loader(coco, tmp_path, capsys):
    image = np.random.default_rng(0).integers(0, 255, (12, 20, 3), dtype=np.uint8)
    cv2.imwrite(str(tmp_path / "sample.png"), image)
    (tmp_path / "broken.jpg").write_bytes(b"not an image")

    assert np.array_equal(coco.sample_loader(str(tmp_path / "sample.png")), image)
    assert coco.sample_loader(None) is None
    assert capsys.readouterr().out == ""
    for path in (str(tmp_path / "missing.jpg"), str(tmp_path / "broken.jpg")):
        assert coco.sample_loader(path) is None
        assert capsys.readouterr().out == "Image Not Found: %s\n" % path
    assert coco.sample_loader(5) is None
    assert capsys.readouterr().out.startswith("Caught Exception trying to to open 5Can't convert object")


@pytest.mark.parametrize("height, width, interpolation", [
    (480, 640, cv2.INTER_AREA),
    (100, 200, cv2.INTER_LINEAR),
    (320, 100, cv2.INTER_LINEAR),
])
def test_sample_transform_resizes_to_a_square(coco, height, width, interpolation):
    image = np.random.default_rng(1).integers(0, 255, (height, width, 3), dtype=np.uint8)
    result = coco.sample_transform(image, 320)
    assert result.shape == (320, 320, 3)
    assert np.array_equal(result, cv2.resize(image, (320, 320), interpolation=interpolation))
    square = np.zeros((320, 320, 3), np.uint8)
    assert coco.sample_transform(image=square, image_size=320, new_width=99) is square


def test_pre_processing(coco):
    blue = np.zeros((40, 30, 3), np.uint8)
    blue[..., 0] = 255
    batch = coco.pre_process_image(blue, model_image_size=32, batch_size=3, image_size=7)
    assert batch.shape == (3, 3, 32, 32) and batch.dtype == np.float32
    assert (batch[:, 2] == 1.0).all() and (batch[:, :2] == 0.0).all()
    assert coco.pre_process_image(blue, model_image_size=32, batch_size=0).shape == (0, 3, 32, 32)

    pixel = np.array([[[0, 0, 255]]], np.uint8)
    assert coco.sample_post_process(pixel).tolist() == [[[1.0]], [[0.0]], [[0.0]]]
    assert pixel.tolist() == [[[0, 0, 255]]]


def test_random_example_image(coco, tmp_path, capsys):
    Image.new("RGB", (4, 3), (10, 20, 30)).save(tmp_path / "a.JPEG", format="JPEG")
    Image.new("L", (4, 3)).save(tmp_path / "b.jpeg", format="JPEG")
    folder = str(tmp_path) + "/"
    for _ in range(3):
        image, path = coco.load_random_example_image(folder)
        assert path == folder + "a.JPEG" and image.mode == "RGB" and image.size == (4, 3)
        assert capsys.readouterr().out == "'a.JPEG' is prepared for inference\n"
    with pytest.raises(IndexError):
        coco.load_random_example_image(folder, "png")


def test_coco_classes(coco):
    classes = coco.COCO_DETECTION_CLASSES_DICT
    assert list(classes) == list(range(80))
    assert [classes[k] for k in (0, 1, 15, 16, 58, 62, 78, 79)] == [
        "person", "bicycle", "cat", "dog", "potted plant", "tv", "hair drier", "toothbrush"]


# ---------------------------------------------------------------------------------------------
# Palette

@pytest.mark.parametrize("call, expected", [
    ((0,), (255, 56, 56)),
    ((20,), (255, 56, 56)),
    ((-1,), (255, 55, 199)),
    ((3.9,), (255, 178, 29)),
    ((np.int64(9),), (0, 212, 187)),
    ((torch.tensor(9),), (0, 212, 187)),
    ((0, True), (56, 56, 255)),
])
def test_palette(coco, call, expected):
    assert coco.Colors()(*call) == expected


def test_palette_parsing(coco):
    colors = coco.Colors()
    assert colors.n == 20 and colors.palette[9] == (0, 212, 187)
    assert coco.Colors.hex2rgb("#00D4BB") == coco.Colors.hex2rgb("x00d4bb") == colors.hex2rgb("#00d4bbff") == (0, 212, 187)
    with pytest.raises(ValueError):
        coco.Colors.hex2rgb("#GG0000")
    with pytest.raises(ValueError):
        colors("red")


# ---------------------------------------------------------------------------------------------
# Annotator

@pytest.mark.parametrize("shape, expected", [((480, 640, 3), 2), ((1200, 1200, 3), 4), ((1080, 1920, 3), 5)])
def test_annotator_sizes(coco, font_folder, shape, expected):
    image = np.zeros(shape, np.uint8)
    assert coco.Annotator(image).lw == expected
    assert coco.Annotator(image, line_width=0).lw == expected
    assert coco.Annotator(image, line_width=7).lw == 7
    font_size = {(480, 640, 3): 20, (1200, 1200, 3): 42, (1080, 1920, 3): 53}[shape]  # 52.50000000000001 rounds up
    assert coco.Annotator(image, pil=True).font.size == font_size
    assert coco.Annotator(np.zeros((100, 200, 3), np.uint8), pil=True).font.size == 12


@pytest.mark.parametrize("pil", [False, True])
@pytest.mark.parametrize("view", [lambda a: a[..., ::-1], lambda a: a[::2]])
def test_annotator_refuses_images_that_are_not_contiguous(coco, font_folder, pil, view):
    with pytest.raises(AssertionError, match=r"^Image not contiguous\. Apply np\.ascontiguousarray\(im\) to "
                                             r"Annotator\(\) input images\.$"):
        coco.Annotator(view(np.zeros((8, 8, 3), np.uint8)), pil=pil)


def colour_rows(image, colour, column):
    """The rows of `image` whose pixel in `column` has exactly `colour`."""
    return [y for y in range(image.shape[0]) if tuple(image[y, column]) == tuple(colour)]


def test_pil_annotator_draws_a_labelled_box(coco, font_folder):
    annotator = coco.Annotator(np.zeros((120, 160, 3), np.uint8), line_width=2, pil=True)
    colour = (255, 56, 56)
    w, h = annotator.font.getsize("cat")
    annotator.box_label([20, 50, 80, 100], "cat", color=colour)   # room above: the label sits on the box
    annotator.box_label([100, 5, 150, 60], "cat", color=colour)   # no room: the label sits inside
    image = annotator.result()
    assert image.shape == (120, 160, 3)
    # the background's last column (x1 + w + 1) holds no text: it shows the label's rows exactly
    assert set(range(50 - h, 52)) <= set(colour_rows(image, colour, 20 + w + 1))
    assert colour_rows(image, colour, 20 + w + 1)[0] == 50 - h
    assert colour_rows(image, colour, 100 + w + 1)[:h + 2] == list(range(5, 5 + h + 2))
    # the outline is drawn and the box's inside stays as it was
    assert tuple(image[75, 20]) == colour and tuple(image[75, 50]) == (0, 0, 0)
    assert (image[:, :19] == 0).all() and (image[105:, :100] == 0).all()


def test_pil_annotator_rectangle_and_text(coco, font_folder):
    annotator = coco.Annotator(np.zeros((100, 100, 3), np.uint8), pil=True)
    annotator.rectangle([10, 10, 30, 30], None, (255, 255, 255), width=2)
    _, h = annotator.font.getsize("Ag")
    annotator.text((50, 40), "Ag", txt_color=(0, 255, 0))
    image = annotator.result()
    assert tuple(image[20, 10]) == (255, 255, 255) and tuple(image[20, 20]) == (0, 0, 0)
    green = np.argwhere((image == (0, 255, 0)).all(axis=2))
    assert green[:, 0].min() >= 40 - h + 1 and green[:, 0].max() <= 40 + 1 and green[:, 1].min() >= 50


def test_opencv_annotator_draws_into_the_callers_array(coco):
    image = np.zeros((120, 160, 3), np.uint8)
    annotator = coco.Annotator(image, line_width=3, example="não")
    assert annotator.result() is image and annotator.lw == 3
    colour = (0, 0, 255)
    (w, h), _ = cv2.getTextSize("dog", 0, fontScale=1.0, thickness=2)
    annotator.box_label(torch.tensor([20.7, 60.9, 90.2, 110.5]), "dog", color=colour)  # coordinates truncated
    annotator.box_label([100, 10, 150, 40], "dog", color=colour)                      # no room above the top
    assert tuple(image[85, 20]) == colour  # outline through x 20

    def share(rows, columns):
        return (image[rows, columns] == colour).all(axis=-1).mean()

    assert share(slice(60 - h - 3 + 1, 60), slice(21, 20 + w)) > 0.5   # background above the first box
    assert share(slice(64, 60 + h), slice(23, 20 + w)) == 0            # and none below its top
    assert share(slice(11, 10 + h + 3), slice(101, 100 + w)) > 0.5     # inside the second, below its top
    assert share(slice(0, 7), slice(100, 151)) == 0                   # nothing above it
    assert (image[:, :16] == 0).all()
    with pytest.raises(AttributeError):
        annotator.text((5, 5), "x")
    with pytest.raises(AttributeError):
        annotator.rectangle([0, 0, 5, 5])

    plain = np.zeros((50, 50, 3), np.uint8)
    coco.Annotator(plain).box_label([10, 20, 40, 45], color=colour)  # no label: the outline only
    assert (plain[:17] == 0).all() and (plain[24:42, 13:37] == 0).all()


# ---------------------------------------------------------------------------------------------
# Font

def test_check_font_loads_a_font_in_the_working_folder_without_the_network(coco, font_folder, asset_store):
    font = coco.check_font(size=15)
    assert font.path == "Arial.ttf" and font.size == 15
    assert asset_store.requests == []


def test_check_font_fetches_a_missing_font_once(coco, tmp_path, monkeypatch, asset_store):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_DATA_DIRS", str(tmp_path))  # no system font of that name either
    font = coco.check_font()
    assert font.size == 10 and (tmp_path / "Arial.ttf").read_bytes() == FONT_BYTES
    coco.check_font()
    assert asset_store.requests == ["/assets/Arial.ttf"]

    with pytest.raises(urllib.error.HTTPError) as caught:
        coco.check_font("Other.ttf")
    assert isinstance(caught.value.__context__, OSError)  # the failed load it was handling
    assert not (tmp_path / "Other.ttf").exists()


@pytest.mark.parametrize("endpoint", ["file:///usr/share/fonts/truetype/dejavu", "ftp://127.0.0.1/fonts", "fonts"])
def test_check_font_fetches_only_over_http(coco, tmp_path, monkeypatch, endpoint):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_DATA_DIRS", str(tmp_path))
    monkeypatch.setattr(coco, "SAMPLE_ASSET_ENDPOINT", endpoint)
    with pytest.raises(ValueError, match="must be an http or https address") as caught:
        coco.check_font("DejaVuSans.ttf")
    assert isinstance(caught.value.__context__, OSError)
    assert os.listdir(tmp_path) == []


def test_check_font_without_an_endpoint_uses_the_bundled_font(coco, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_DATA_DIRS", str(tmp_path))  # no system font of that name either
    monkeypatch.setattr(coco, "SAMPLE_ASSET_ENDPOINT", None)
    monkeypatch.setattr(torch.hub, "download_url_to_file", lambda *a, **k: pytest.fail("fetched %s" % (a,)))
    font = coco.check_font(size=13)
    assert font.size == 13 and font.path == coco.BUNDLED_FONT
    with open(coco.BUNDLED_FONT, "rb") as f:
        assert f.read() == FONT_BYTES
    assert os.path.exists(os.path.join(os.path.dirname(coco.BUNDLED_FONT), "LICENSE"))
    assert coco.Annotator(np.zeros((64, 64, 3), np.uint8), pil=True).font.path == coco.BUNDLED_FONT
    with pytest.raises(OSError):  # only the default font has a stand-in
        coco.check_font("Other.ttf")
    assert os.listdir(tmp_path) == []


def import_child(folder, store, rank):
    """Imports the module in a new interpreter working in `folder`, with RANK set to `rank` (None: unset)."""
    code = textwrap.dedent("""
        import os
        os.chdir(%r)
        os.environ.pop("RANK", None)
        if %r is not None:
            os.environ["RANK"] = %r
        import tests.test_utils.coco_utils as coco
        print(coco.RANK)
    """ % (str(folder), rank, rank))
    return run_python(code, env={ASSET_ENDPOINT_VARIABLE: store.url, "XDG_DATA_DIRS": str(folder)}, check=False)


def test_importing_fetches_the_font_once(tmp_path):
    with LoopbackStore({"/assets/Arial.ttf": FONT_BYTES}) as store:
        for _ in range(2):
            child = import_child(tmp_path, store, None)
            assert child.returncode == 0, child.stderr
            assert child.stdout == "-1\n"
        assert store.requests == ["/assets/Arial.ttf"]
        assert (tmp_path / "Arial.ttf").read_bytes() == FONT_BYTES

        os.remove(tmp_path / "Arial.ttf")
        assert import_child(tmp_path, store, "0").returncode == 0
        assert store.requests == ["/assets/Arial.ttf"] * 2


@pytest.mark.parametrize("rank, error", [("2", None), ("first", "ValueError: invalid literal for int()")])
def test_importing_with_another_rank_skips_the_font(tmp_path, rank, error):
    with LoopbackStore({"/assets/Arial.ttf": FONT_BYTES}) as store:
        child = import_child(tmp_path, store, rank)
        assert store.requests == [] and os.listdir(tmp_path) == []
    if error:
        assert child.returncode != 0 and error in child.stderr
    else:
        assert child.returncode == 0 and child.stdout == "2\n"


OFFLINE_IMPORTS = ["tests.test_utils.coco_utils", "tests.unit_tests.test_inferencers.test_onnx_inferencer",
                   "tests.tarvex_test_suite", "tests.tarvex_openvino_test_suite"]


def test_importing_without_an_endpoint_needs_no_network(tmp_path):
    # Offline and with no setting: the suites, the runners and the helpers import from an empty folder,
    # the drawing takes the bundled font, and nothing lands in the working folder.
    code = "import importlib, sys\nfor name in sys.argv[1:]:\n    importlib.import_module(name)\n" \
           "import tests.test_utils.coco_utils as coco\nprint(coco.SAMPLE_ASSET_ENDPOINT, coco.check_font().path)"
    env = {k: v for k, v in os.environ.items() if k != ASSET_ENDPOINT_VARIABLE}
    env.update(PYTHONPATH=BUILD_DIR, XDG_DATA_DIRS=str(tmp_path), LC_ALL="C.UTF-8",
               http_proxy="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9")  # any fetch would fail
    child = subprocess.run([sys.executable, "-c", code] + OFFLINE_IMPORTS, cwd=str(tmp_path), env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    endpoint, font = child.stdout.splitlines()[-1].split()
    assert endpoint == "None" and font.endswith(os.path.join("tests", "test_utils", "fonts", "DejaVuSans.ttf"))
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------------
# Mosaic

def test_mosaic_of_one_detected_image(coco, font_folder, capsys):
    image = np.zeros((320, 320, 3), np.uint8)
    image[100:200, 60:160] = (30, 200, 30)
    batch = coco.pre_process_image(image, model_image_size=320, batch_size=1)
    rows = torch.tensor([[60, 100, 160, 200, 0.9, 0], [10, 10, 50, 60, 0.8, 16], [200, 200, 300, 300, 0.7, 0]])
    kept = rows.clone()
    picture, labels = coco.plot_images(batch, rows, paths=None, fname="output_image.jpg",
                                       names=coco.COCO_DETECTION_CLASSES_DICT, max_size=1200, max_subplots=16)
    assert labels == {"person", "dog"}
    assert capsys.readouterr().out == "label: person\nlabel: dog\nlabel: person\n"
    assert batch.max() == pytest.approx(200.0)  # scaled to 0-255 in place
    with Image.open("output_image.jpg") as written:
        assert written.size == (320, 320) and written.format == "JPEG"
    drawn = np.asarray(picture)
    assert tuple(drawn[150, 60]) == coco.Colors()(0)  # the person's outline (line width 1)
    assert torch.equal(rows, kept)


@pytest.fixture
def recorded(coco, font_folder, monkeypatch):
    calls = []
    real = coco.Annotator

    def recording(im, **kwargs):
        annotator = real(im, **kwargs)
        calls.append(("Annotator", kwargs))
        for name in ("rectangle", "text", "box_label"):
            def record(*args, _name=name, _real=getattr(annotator, name), **kw):
                calls.append((_name, args, kw))
                return _real(*args, **kw)
            setattr(annotator, name, record)
        return annotator

    monkeypatch.setattr(coco, "Annotator", recording)
    return calls


def grey_batch(count, side):
    return np.stack([np.full((3, side, side), 10 + 10 * i, np.float32) for i in range(count)])


@pytest.mark.parametrize("count, kwargs, tile, line_width", [
    (5, {}, 640, 4),                                    # 3 x 3 tiles of 640, no shrinking (scale exactly 1)
    (16, {}, 480, 4),                                   # 4 x 4 tiles shrunk by 0.75
    (20, {}, 480, 4),                                   # only the first 16 are placed
    (4, {"max_subplots": 3, "max_size": 640}, 320, 1),  # 2 x 2 tiles of 640 shrunk to 320
    (20, {"max_subplots": 16.0}, 480, 4),               # a whole float counts as the integer it equals
    (4, {"max_subplots": 3.0, "max_size": 640.0}, 320, 1),
])
def test_mosaic_layout(coco, recorded, count, kwargs, tile, line_width):
    batch = grey_batch(count, 640)
    picture, labels = coco.plot_images(batch, np.zeros((0, 6), np.float32), fname="grid.png", **kwargs)
    placed = min(count, kwargs.get("max_subplots", 16))
    ns = int(np.ceil(placed ** 0.5))
    with Image.open("grid.png") as written:
        assert written.size == (ns * tile, ns * tile)
        mosaic = np.asarray(written)
    assert labels == set()
    assert recorded[0] == ("Annotator", {"line_width": line_width, "font_size": int(2 * tile * ns * 0.01), "pil": True})
    frames = [call[1][0] for call in recorded if call[0] == "rectangle"]
    assert len(frames) == placed
    for i in range(ns * ns):
        x, y = tile * (i // ns), tile * (i % ns)
        centre = tuple(mosaic[y + tile // 2, x + tile // 2])
        if i < placed:
            assert frames[i] == [x, y, x + tile, y + tile]
            assert centre == (10 + 10 * i,) * 3  # batch values stored as 8-bit
        else:
            assert centre == (255, 255, 255)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_mosaic_scales_boxes_to_every_tile(coco, recorded, dtype):
    batch = grey_batch(16, 640) / 255.0  # 4 x 4 tiles of 640 shrunk to 480 (scale 0.75)
    cases = [  # largest coordinate 1.01: normalised, scaled by the tile side; 1.02: pixels, scaled by 0.75
        ([0.1, 0.2, 0.5, 1.01], dtype(480)),
        ([100, 200, 300, 1.02], dtype(0.75)),
    ]
    for corners, factor in cases:
        recorded.clear()
        targets = np.array([corners + [0.9, 0]], dtype)
        kept = targets.copy()
        coco.plot_images(batch.copy(), targets, paths=["a/" + "n" * 45 + ".jpg"] * 16, fname="boxes.png",
                         print_label=False)
        assert np.array_equal(targets, kept)
        boxes = [call[1][0] for call in recorded if call[0] == "box_label"]
        assert len(boxes) == 16 and all(type(v) is float for box in boxes for v in box)
        # the array type's own arithmetic, as the array library scales it
        first = targets[0, :4] * factor
        assert boxes[0] == first.tolist()
        assert boxes[5] == (first + dtype(480)).tolist()  # tile 5: column 1, row 1
        captions = [call for call in recorded if call[0] == "text"]
        assert captions[1] == ("text", ((5, 480 + 480 + 5),), {"text": "n" * 40, "txt_color": (220, 220, 220)})


def test_mosaic_of_integer_boxes(coco, recorded):
    coco.plot_images(grey_batch(1, 64), np.array([[5, 6, 30, 40, 1, 1]]), fname="ints.png", print_label=False)
    assert [call[1] for call in recorded if call[0] == "box_label"] == [([5, 6, 30, 40], "1")]


def test_mosaic_labels_with_a_confidence_column(coco, font_folder, capsys):
    rows = np.array([[10, 10, 40, 40, 0, 0, 0.87, 0],
                     [10, 10, 40, 40, 0, 0, 0.25, 16],
                     [50, 50, 60, 60, 0, 0, 0.87, 0]], np.float32)
    batch = grey_batch(1, 64)
    _, labels = coco.plot_images(batch, rows, fname="conf.png", names=coco.COCO_DETECTION_CLASSES_DICT)
    assert labels == {"person 0.9"}
    assert capsys.readouterr().out == "label: person 0.9\nlabel: person 0.9\n"
    _, labels = coco.plot_images(batch, np.array([[10, 10, 40, 40, 0.9, 2]]), fname="plain.png", print_label=False)
    assert labels == {"2"} and capsys.readouterr().out == ""


@pytest.mark.parametrize("targets, error", [
    (None, TypeError),                                     # what the suppression gives for no detections
    (np.zeros((1, 5), np.float32), IndexError),            # neither labels nor a confidence column
    (np.array([[1, 1, 5, 5, 0.9, 99]]), KeyError),         # a class without a name
])
def test_mosaic_errors_leave_no_file(coco, font_folder, targets, error):
    with pytest.raises(error):
        coco.plot_images(grey_batch(1, 64), targets, fname="never.png", names=coco.COCO_DETECTION_CLASSES_DICT)
    assert not os.path.exists("never.png")
