"""The sample models of the end-to-end suite, made by the frameworks themselves, keyed by their paths
on the public model store.

They are small networks with the shapes the suite uses: one input of per-sample shape (3, 224, 224)
(channels first) or (224, 224, 3) (channels last), and 1000 outputs per sample, except the ONNX
sample, which returns its input. The OpenVINO networks have the fixed batch sizes the suite expects
(1 and 16 as checkpoint bundles, 64 as a zip archive).
"""
import os
import zipfile

import torch

from folder_archives import pack_folder

ONNX = "/return_model_input.onnx"
OPENVINO_1 = "/resnet50_batchsize_1_mac_i5_openvino.pkl"
OPENVINO_16 = "/cpu_optimized_models/resnext_101_32x4d_optimized_batch%3D16.pkl"
OPENVINO_64 = "/cpu_optimized_models/resnet50_batch%3D64.zip"
TF2_ZIPS = ["/mobilenet_v2.zip", "/efficientnet_b0.zip", "/resnet50.zip"]
TF2_TAR = "/mobilenet_v2.tar.gz"
KERAS = "/mobilenetv2.keras.h5"
TORCHSCRIPT = "/mobilenet_v2.pth"


class ReturnsInput(torch.nn.Module):
    def forward(self, x):
        return x * 1.0


class Classifier(torch.nn.Module):
    """Channels-first images to 1000 scores."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3, stride=4)
        self.fc = torch.nn.Linear(4, 1000)

    def forward(self, x):
        return self.fc(torch.relu(self.conv(x)).mean((2, 3)))


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _onnx(folder):
    path = os.path.join(folder, "return_model_input.onnx")
    torch.onnx.export(ReturnsInput(), torch.zeros(1, 3, 224, 224), path, input_names=["input"],
                      output_names=["output"], dynamic_axes={"input": {0: "batch"}, "output": {0: "batch"}})
    return _read(path)


def _openvino(folder, classifier):
    import openvino.runtime as ov
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

    made = {}
    for batch in (1, 16, 64):
        sub = os.path.join(folder, "openvino_%d" % batch)
        os.makedirs(sub)
        onnx_path = os.path.join(sub, "net.onnx")
        torch.onnx.export(classifier, torch.zeros(batch, 3, 224, 224), onnx_path, input_names=["image"],
                          output_names=["scores"])
        xml_path = os.path.join(sub, "net.xml")
        ov.serialize(ov.Core().read_model(onnx_path), xml_path, os.path.join(sub, "net.bin"))
        if batch == 64:
            archive = os.path.join(sub, "net.zip")
            with zipfile.ZipFile(archive, "w") as z:
                z.write(xml_path, "net.xml")
                z.write(os.path.join(sub, "net.bin"), "net.bin")
            made[batch] = _read(archive)
        else:
            made[batch] = _read(pickle_openvino_checkpoint_files(xml_path))
    return made


def _tensorflow(folder):
    import tensorflow as tf

    tf.keras.utils.set_random_seed(0)
    image = tf.keras.Input((224, 224, 3), name="image")
    features = tf.keras.layers.Conv2D(4, 3, strides=4, activation="relu")(image)
    scores = tf.keras.layers.Dense(1000)(tf.keras.layers.GlobalAveragePooling2D()(features))
    model = tf.keras.Model(image, scores)
    h5 = os.path.join(folder, "classifier.h5")
    model.save(h5)
    saved = os.path.join(folder, "saved_classifier")
    tf.saved_model.save(model, saved)
    zipped = pack_folder(saved, os.path.join(folder, "saved.zip"), "mobilenet_v2")
    tarred = pack_folder(saved, os.path.join(folder, "saved.tar.gz"), "mobilenet_v2")
    return _read(h5), _read(zipped), _read(tarred)


def make_samples(folder):
    """{store path: bytes} of every sample the end-to-end suite downloads (no TensorRT engine)."""
    folder = str(folder)
    torch.manual_seed(0)
    classifier = Classifier().eval()
    objects = {ONNX: _onnx(folder)}
    openvino = _openvino(folder, classifier)
    objects.update({OPENVINO_1: openvino[1], OPENVINO_16: openvino[16], OPENVINO_64: openvino[64]})
    scripted = os.path.join(folder, "classifier.pth")
    torch.jit.save(torch.jit.script(classifier), scripted)
    objects[TORCHSCRIPT] = _read(scripted)
    h5, zipped, tarred = _tensorflow(folder)
    objects[KERAS] = h5
    objects.update({path: zipped for path in TF2_ZIPS})
    objects[TF2_TAR] = tarred
    return objects
