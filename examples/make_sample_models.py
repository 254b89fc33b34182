"""Writes one small sample model per framework that runs on this machine, and their metadata file.

    PYTHONPATH=build/python .venv/bin/python examples/make_sample_models.py <folder>

The folder receives, each written by the framework itself:

    sample_onnx.onnx          ONNX (torch.onnx.export, dynamic batch)
    sample_openvino.pkl       OpenVINO checkpoint bundle (the ONNX model read and written by OpenVINO,
                              then packed by tests.test_utils.onnx_to_openvino; batch fixed to 1)
    sample_torchscript.pth    TorchScript archive
    sample_pytorch.package    PyTorch package archive
    sample_tf2.zip            TensorFlow 2 saved model, zipped
    sample_keras.h5           Keras model
    sample_tflite.tflite      TensorFlow Lite model (batch fixed to 1)
    models_metadata.json      the benchmark tool's model metadata file for all of them

The Torch models take images of shape (3, 32, 32), the TensorFlow ones (32, 32, 3); every model ends
in ten scores. The metadata gives each file's framework, the input shapes of the models that cannot
report them (TorchScript, PyTorch package) and the batch size of the models fixed to one.
"""
import json
import os
import shutil
import sys
import tempfile
import zipfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

METADATA_FILE = "models_metadata.json"
TORCH_SHAPE = (3, 32, 32)
TF_SHAPE = (32, 32, 3)


def torch_network():
    import torch
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(8, 10),
    ).eval()


def keras_network():
    import tensorflow as tf
    tf.random.set_seed(0)
    return tf.keras.Sequential([
        tf.keras.Input(shape=TF_SHAPE),
        tf.keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
        tf.keras.layers.GlobalAveragePooling2D(),
        tf.keras.layers.Dense(10),
    ])


def write_torch_models(folder):
    import torch
    import torch.package
    network = torch_network()
    example = torch.zeros((1,) + TORCH_SHAPE)
    onnx_path = os.path.join(folder, "sample_onnx.onnx")
    torch.onnx.export(network, example, onnx_path, input_names=["image"], output_names=["scores"],
                      dynamic_axes={"image": {0: "batch"}, "scores": {0: "batch"}}, opset_version=13)
    torch.jit.save(torch.jit.script(network), os.path.join(folder, "sample_torchscript.pth"))
    with torch.package.PackageExporter(os.path.join(folder, "sample_pytorch.package")) as exporter:
        exporter.save_pickle("vesk_user_model", "model.pkl", network)

    # OpenVINO: the ONNX model with its batch fixed to 1, written by OpenVINO and packed into a bundle.
    import openvino.runtime as ov
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files
    with tempfile.TemporaryDirectory() as scratch:
        network_ir = ov.Core().read_model(onnx_path)
        network_ir.reshape([1, *TORCH_SHAPE])
        xml_path = os.path.join(scratch, "sample_openvino.xml")
        ov.serialize(network_ir, xml_path, os.path.join(scratch, "sample_openvino.bin"))
        shutil.move(pickle_openvino_checkpoint_files(xml_path), os.path.join(folder, "sample_openvino.pkl"))


def write_tensorflow_models(folder):
    import tensorflow as tf
    network = keras_network()
    network.save(os.path.join(folder, "sample_keras.h5"))
    with tempfile.TemporaryDirectory() as scratch:
        saved = os.path.join(scratch, "saved_model")
        tf.saved_model.save(network, saved)
        with zipfile.ZipFile(os.path.join(folder, "sample_tf2.zip"), "w") as archive:
            for parent, _, files in os.walk(saved):
                for name in files:
                    full = os.path.join(parent, name)
                    archive.write(full, os.path.join("saved_model", os.path.relpath(full, saved)))
    converter = tf.lite.TFLiteConverter.from_keras_model(network)
    with open(os.path.join(folder, "sample_tflite.tflite"), "wb") as f:
        f.write(converter.convert())


METADATA = {
    "sample_onnx.onnx": {"framework": "onnx"},
    "sample_openvino.pkl": {"framework": "openvino", "batch_size": 1},
    "sample_torchscript.pth": {"framework": "torchscript", "input_dims": [list(TORCH_SHAPE)]},
    "sample_pytorch.package": {"framework": "pytorch", "input_dims": [list(TORCH_SHAPE)]},
    "sample_tf2.zip": {"framework": "tf2"},
    "sample_keras.h5": {"framework": "keras"},
    "sample_tflite.tflite": {"framework": "tflite", "batch_size": 1},
}


def make_sample_models(folder):
    """Writes the sample models and their metadata file into `folder` (made when missing); returns
    the metadata file's path."""
    os.makedirs(folder, exist_ok=True)
    write_torch_models(folder)
    write_tensorflow_models(folder)
    metadata_path = os.path.join(folder, METADATA_FILE)
    with open(metadata_path, "w") as f:
        json.dump(METADATA, f, indent=2)
    return metadata_path


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_sample_models.py <folder>")
    print(make_sample_models(sys.argv[1]))
