"""Writes one small sample model per framework that runs on this machine, and their metadata file.

    .venv/bin/python examples/make_sample_models.py <folder>

The library comes from the import path (PYTHONPATH, site-packages), else from the build folder of the
checkout the script lies in (build/python).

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

The folder appears whole or not at all: the models are written into a new folder beside it, which is
renamed into place at the end (into a folder that is there already, the files are moved, each
replacing one of its name); a run that fails leaves nothing of its own. TensorFlow writes the code it
generates into the temporary folder (and the interpreter its bytecode beside it, `__pycache__`), and
leaves it there: the run works in a temporary folder of its own, which goes at its end.

The Torch models take images of shape (3, 32, 32), the TensorFlow ones (32, 32, 3); every model ends
in ten scores. The metadata gives each file's framework, the input shapes of the models that cannot
report them (TorchScript, PyTorch package) and the batch size of the models fixed to one.
"""
import contextlib
import json
import os
import shutil
import sys
import tempfile
import zipfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The checkout's build folder, after everything else on the import path.
BUILD_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python")
if os.path.isdir(BUILD_FOLDER) and BUILD_FOLDER not in sys.path:
    sys.path.append(BUILD_FOLDER)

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
    """Writes the sample models and their metadata file into `folder` (made when missing, its parent
    folders included); returns the metadata file's path. On failure nothing of the run is left."""
    folder = os.path.abspath(folder)
    parent = os.path.dirname(folder)
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="." + os.path.basename(folder) + ".writing-", dir=parent)
    try:
        write_torch_models(scratch)
        write_tensorflow_models(scratch)
        with open(os.path.join(scratch, METADATA_FILE), "w") as f:
            json.dump(METADATA, f, indent=2)
        os.chmod(scratch, 0o777 & ~current_umask())  # as os.makedirs would have made it
        try:
            os.rename(scratch, folder)  # where no folder of that name is there yet
        except OSError:
            if not os.path.isdir(folder):
                raise
            for name in os.listdir(scratch):
                os.replace(os.path.join(scratch, name), os.path.join(folder, name))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return os.path.join(folder, METADATA_FILE)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def own_temporary_folder():
    """The temporary folder (tempfile's and TMPDIR, which the frameworks read) is a new one in the
    caller's, removed with everything in it at the end."""
    folder = tempfile.mkdtemp(prefix="tarvex_sample_models_")
    before = tempfile.tempdir, os.environ.get("TMPDIR")
    tempfile.tempdir = os.environ["TMPDIR"] = folder
    try:
        yield folder
    finally:
        tempfile.tempdir = before[0]
        if before[1] is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = before[1]
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_sample_models.py <folder>")
    with own_temporary_folder():
        print(make_sample_models(sys.argv[1]))
