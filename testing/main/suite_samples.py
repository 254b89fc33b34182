"""Sample models for the framework suites, made at test time by the frameworks themselves, and the
helpers that run a suite module the way the unit-test framework runs it.

Each `*_sample(folder)` writes its files into `folder` and returns {store object path: bytes}, the
objects the suite downloads from the loopback store. The networks are small stand-ins of the ones the
suites were written for (same input names, shapes, data types and batch sizes), with random weights.
"""
import contextlib
import io
import json
import os
import unittest

import numpy as np

from folder_archives import pack_folder

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")


def _objects(folder, names):
    return {"/" + name: open(os.path.join(folder, os.path.basename(name)), "rb").read() for name in names}


# ---- ONNX ----------------------------------------------------------------------------------------

DECODER_INPUTS = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320), (153, 15, 20)]
DECODER_OBJECT = "models_for_platform_testing/segmentation_models/onnx/decoder.onnx"


def onnx_samples(folder):
    """return_model_input.onnx (its input, named "output", comes back unchanged) for the public store,
    and a five-input segmentation decoder for the research store."""
    import torch
    from onnx import TensorProto, helper, save

    graph = helper.make_graph([helper.make_node("Identity", ["output"], ["returned"])], "return_model_input",
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", 3, 224, 224])],
                              [helper.make_tensor_value_info("returned", TensorProto.FLOAT, ["batch", 3, 224, 224])])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]),
         os.path.join(folder, "return_model_input.onnx"))

    class Decoder(torch.nn.Module):
        """Every feature map pooled to the smallest grid, projected, summed and refined."""

        def __init__(self):
            super().__init__()
            self.project = torch.nn.ModuleList(torch.nn.Conv2d(c, 16, 1) for c, _, _ in DECODER_INPUTS)
            self.refine = torch.nn.Sequential(torch.nn.Conv2d(16, 16, 3, padding=1), torch.nn.ReLU(),
                                              torch.nn.Conv2d(16, 8, 3, padding=1), torch.nn.Sigmoid())

        def forward(self, *features):
            total = None
            for feature, project, (_, h, _) in zip(features, self.project, DECODER_INPUTS):
                pooled = torch.nn.functional.avg_pool2d(feature, h // 15) if h > 15 else feature
                projected = torch.relu(project(pooled))
                total = projected if total is None else total + projected
            return self.refine(total)

    torch.manual_seed(0)
    names = ["features_%d" % i for i in range(len(DECODER_INPUTS))]
    torch.onnx.export(Decoder().eval(), tuple(torch.rand((1,) + s) for s in DECODER_INPUTS),
                      os.path.join(folder, "decoder.onnx"), input_names=names, output_names=["mask"],
                      dynamic_axes={name: {0: "batch"} for name in names + ["mask"]})
    public = _objects(folder, ["return_model_input.onnx"])
    research = {"/" + DECODER_OBJECT: open(os.path.join(folder, "decoder.onnx"), "rb").read()}
    return public, research


# ---- a small detector and photographs it reads -------------------------------------------------

# COCO class indices the detector tells apart, each by one dominant colour of a 32-pixel cell
DETECTED = {"cat": 15, "person": 0, "potted plant": 58, "dog": 16}


def detector_sample(folder):
    """yolov5m.onnx: a detector in the YOLOv5 layout, written by hand rather than trained.

    Its input is one RGB image (1, 3, 320, 320) in [0, 1]; its last output holds one row per cell of a
    10 x 10 grid: box centre x, centre y, width, height, objectness, then 80 class scores in COCO order.
    A cell that is clearly red is a cat, green a person, blue a potted plant, yellow a dog; a grey or
    weakly coloured cell holds nothing. A first output carries the cells' colour evidence."""
    import torch

    class ColourDetector(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.classify = torch.nn.Conv2d(4, 80, 1)
            with torch.no_grad():
                self.classify.weight.zero_()
                self.classify.bias.fill_(-20.0)
                for evidence, label in enumerate(("cat", "person", "potted plant", "dog")):
                    self.classify.weight[DETECTED[label], evidence] = 20.0
                    self.classify.bias[DETECTED[label]] = -6.0
            centres = (torch.arange(10, dtype=torch.float32) + 0.5) * 32
            boxes = torch.stack([centres.expand(10, 10), centres[:, None].expand(10, 10),
                                 torch.full((10, 10), 64.0), torch.full((10, 10), 64.0)])
            self.register_buffer("boxes", boxes[None])

        def forward(self, image):
            r, g, b = torch.nn.functional.avg_pool2d(image, 32).unbind(1)
            evidence = torch.stack([r - torch.maximum(g, b), g - torch.maximum(r, b), b - torch.maximum(r, g),
                                    torch.minimum(r, g) - b], 1)
            objectness = torch.sigmoid(20.0 * (evidence.amax(1, keepdim=True) - 0.3))
            rows = torch.cat([self.boxes, objectness, torch.sigmoid(self.classify(evidence))], 1)
            return evidence, rows.flatten(2).transpose(1, 2)

    path = os.path.join(folder, "yolov5m.onnx")
    torch.onnx.export(ColourDetector().eval(), torch.rand(1, 3, 320, 320), path, input_names=["images"],
                      output_names=["evidence", "output"], opset_version=13)
    return _objects(folder, ["yolov5m.onnx"])


def photographs():
    """JPEG photographs of coloured things on a noisy grey ground: {expected labels: bytes}."""
    import cv2

    rng = np.random.default_rng(0)

    def photo(draw):
        ground = np.linspace(90, 170, 480)[None, :, None] + rng.normal(0, 12, (360, 480, 1))
        image = np.clip(np.repeat(ground, 3, axis=2), 0, 255).astype(np.uint8)
        draw(image)
        ok, encoded = cv2.imencode(".jpg", image)
        assert ok
        return encoded.tobytes()

    red, green, blue, yellow = (40, 30, 210), (40, 200, 50), (210, 60, 30), (30, 215, 225)  # BGR
    return {
        "cat": photo(lambda im: cv2.ellipse(im, (240, 190), (110, 80), 0, 0, 360, red, -1)),
        "person,potted plant": photo(lambda im: (cv2.rectangle(im, (60, 40), (170, 330), green, -1),
                                                 cv2.circle(im, (350, 240), 70, blue, -1))),
        "dog": photo(lambda im: cv2.ellipse(im, (250, 180), (130, 90), 20, 0, 360, yellow, -1)),
    }


# ---- OpenVINO ------------------------------------------------------------------------------------

def openvino_sample(folder):
    """A small classifier of one input "input" (1, 3, 224, 224), packed as a checkpoint bundle."""
    import openvino.runtime as ov
    import torch
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, stride=2), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1),
                              torch.nn.Flatten(), torch.nn.Linear(8, 10)).eval()
    onnx_path = os.path.join(folder, "classifier.onnx")
    torch.onnx.export(net, torch.rand(1, 3, 224, 224), onnx_path, input_names=["input"], output_names=["logits"])
    xml_path = os.path.join(folder, "classifier.xml")
    ov.serialize(ov.Core().read_model(onnx_path), xml_path, os.path.join(folder, "classifier.bin"))
    bundle = pickle_openvino_checkpoint_files(xml_path)
    with open(bundle, "rb") as f:
        return {"/resnet50_batchsize_1_mac_i5_openvino.pkl": f.read()}


# ---- TensorFlow 2, Keras, TFLite -----------------------------------------------------------------

def _keras_classifier(input_name, batch_size=None):
    import tensorflow as tf

    tf.keras.utils.set_random_seed(0)
    image = tf.keras.Input((224, 224, 3), batch_size=batch_size, name=input_name)
    hidden = tf.keras.layers.Conv2D(8, 3, strides=2, activation="relu")(image)
    pooled = tf.keras.layers.GlobalAveragePooling2D()(hidden)
    return tf.keras.Model(image, tf.keras.layers.Dense(10, activation="softmax")(pooled))


def tensorflow_sample(folder):
    """A saved model of one input "inputs" (224, 224, 3) with a serving_default signature, zipped."""
    import tensorflow as tf

    saved = os.path.join(folder, "mobilenet_v2")
    tf.saved_model.save(_keras_classifier("inputs"), saved)
    pack_folder(saved, os.path.join(folder, "mobilenet_v2.zip"), "mobilenet_v2")
    return _objects(folder, ["mobilenet_v2.zip"])


def keras_sample(folder):
    """A Keras model of one input "input_2" (224, 224, 3), saved as one HDF5 file."""
    _keras_classifier("input_2").save(os.path.join(folder, "mobilenetv2.keras.h5"))
    return _objects(folder, ["mobilenetv2.keras.h5"])


def tflite_sample(folder):
    """A TFLite model of one input "input" (1, 224, 224, 3): batch size 1."""
    import tensorflow as tf
    from tensorflow.lite.tools import flatbuffer_utils

    converted = tf.lite.TFLiteConverter.from_keras_model(_keras_classifier("input", batch_size=1)).convert()
    # the converter names the input after its signature ("serving_default_input:0"); the sample's is "input"
    model = flatbuffer_utils.convert_bytearray_to_object(bytearray(converted))
    for index in model.subgraphs[0].inputs:
        model.subgraphs[0].tensors[index].name = b"input"
    with open(os.path.join(folder, "mobilenet_v2_1.0_224.tflite"), "wb") as f:
        f.write(flatbuffer_utils.convert_object_to_bytearray(model))
    return _objects(folder, ["mobilenet_v2_1.0_224.tflite"])


# ---- Core ML (the stand-in's model format) -------------------------------------------------------

def coreml_standin_sample(folder):
    """A model of the Core ML tools stand-in: one float32 input "image" (channel-first, one sample per
    call) mapped along its last axis to two named outputs."""
    rng = np.random.default_rng(0)
    document = {"inputs": [{"name": "image", "dataType": 65568}],
                "outputs": {name: {"weights": {"image": rng.random((224, width)).tolist()},
                                   "bias": rng.random(width).tolist()}
                            for name, width in (("scores", 10), ("features", 4))}}
    with open(os.path.join(folder, "mobilenet_v2_bs1_fp32.mlmodel"), "w") as f:
        json.dump(document, f)
    return _objects(folder, ["mobilenet_v2_bs1_fp32.mlmodel"])


# ---- running suites ------------------------------------------------------------------------------

def run(*tests):
    """Runs the tests as unittest's text runner does; (result, report text, what they printed).

    The printed text is taken by swapping sys.stdout alone: TensorFlow's logging handler holds the
    sys.stderr of its import, and closes it when the library's logging set-up replaces the handlers
    while that stream is no longer sys.stderr (as under pytest's capsys)."""
    stream, printed = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = unittest.TextTestRunner(stream=stream, verbosity=2).run(unittest.TestSuite(tests))
    return result, stream.getvalue(), printed.getvalue()


def flatten(tests):
    for test in tests:
        if isinstance(test, unittest.TestSuite):
            yield from flatten(test)
        else:
            yield test


def whole(module, class_name):
    """The suite module as the unit-test framework loads it: its suite class, not the contract on its own."""
    tests = unittest.TestLoader().loadTestsFromModule(module)
    assert {type(test).__name__ for test in flatten(tests)} == {class_name}
    return tests


def check_name(test):
    """The name of a check that did not pass. An error outside the checks (in setUpClass, tearDownClass or
    the module's set-up) is reported for a stand-in that holds no check: its description names where it
    arose ("setUpClass (<module>.<class>)")."""
    return test._testMethodName if isinstance(test, unittest.TestCase) else str(test)


def not_passed(result):
    return {check_name(test): kind
            for kind, entries in (("failure", result.failures), ("error", result.errors)) for test, _ in entries}


def checks(suite_class, names):
    return [suite_class(name) for name in names]
