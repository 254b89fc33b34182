"""Every framework adapter that runs here, held to the common contract of the `tests` deliverable.

Each adapter gets a tiny model made by its own framework (one input of per-sample shape (3,), float32,
dense 3 -> 2) and runs all contract checks, as the unit-test framework runs them. The contract's five
seconds per benchmark are shortened here: the contract suites of the Torch models keep them.
"""
import importlib
import io
import os
import unittest

import numpy as np
import pytest

from tarvex.frameworks import base_inferencer
from tests.unit_tests.test_inferencers import test_abstract_inferencer as contract

WEIGHTS = np.array([[1.0, -2.0], [0.5, 0.25], [3.0, 1.5]], dtype=np.float32)


def torch_linear():
    import torch
    module = torch.nn.Linear(3, 2, bias=False)
    with torch.no_grad():
        module.weight.copy_(torch.from_numpy(WEIGHTS.T.copy()))
    return module.eval()


def make_onnx(folder, dynamic=True):
    import torch
    path = os.path.join(folder, "dense.onnx")
    torch.onnx.export(torch_linear(), torch.zeros(1, 3), path, input_names=["input"], output_names=["output"],
                      dynamic_axes={"input": {0: "N"}, "output": {0: "N"}} if dynamic else None)
    return path


def make_openvino(folder):
    # the engine API of this runtime takes static shapes only: a network fixed to batches of 1
    from openvino.runtime import Core, serialize
    network = Core().read_model(make_onnx(folder, dynamic=False))
    path = os.path.join(folder, "dense.xml")
    serialize(network, path, os.path.join(folder, "dense.bin"))
    return path


def keras_model():
    import tensorflow as tf
    inputs = tf.keras.Input(shape=(3,), name="input")
    layer = tf.keras.layers.Dense(2, use_bias=False)
    model = tf.keras.Model(inputs, layer(inputs))
    layer.set_weights([WEIGHTS])
    return model


def make_keras(folder):
    path = os.path.join(folder, "dense.h5")
    keras_model().save(path)
    return path


def make_tf2(folder):
    import tensorflow as tf
    path = os.path.join(folder, "dense_saved_model")
    tf.saved_model.save(keras_model(), path)
    return path


def make_tflite(folder):
    import tensorflow as tf
    path = os.path.join(folder, "dense.tflite")
    with open(path, "wb") as out:
        out.write(tf.lite.TFLiteConverter.from_keras_model(keras_model()).convert())
    return path


# adapter module, class, model maker, whether detection names the framework, contract settings
ADAPTERS = {
    "onnx": ("tarvex.frameworks.onnx_inferencer", "OnnxInferencer", make_onnx, True, {}),
    "openvino": ("tarvex.frameworks.openvino_inferencer", "OpenVinoInferencer", make_openvino, True,
                 {"static_batch_size": 1}),
    "tf2": ("tarvex.frameworks.tensorflow_inferencer", "TF2Inferencer", make_tf2, False, {}),
    "keras": ("tarvex.frameworks.keras_inferencer", "KerasInferencer", make_keras, True, {}),
    # the converter fixes the batch axis of the interpreter's input at 1
    "tflite": ("tarvex.frameworks.tflite_inferencer", "TFLiteInferencer", make_tflite, False,
               {"static_batch_size": 1}),
}


def suite_for(framework, folder):
    module, cls_name, maker, detectable, settings = ADAPTERS[framework]
    adapter = getattr(importlib.import_module(module), cls_name)
    checkpoint = maker(folder)

    class Suite(contract.AbstractInferencerTest, unittest.TestCase):
        checkpoint_file = checkpoint

        def setUp(self):
            contract.AbstractInferencerTest.setUp(self)
            self.inferencer_type = adapter
            self.input_dtype = np.float32
            self.input_dims = [(3,)]
            self.test_infer_framework_from_checkpoint = detectable
            for name, value in settings.items():
                setattr(self, name, value)
            base_inferencer.BENCHMARK_DURATION = 0.05

        def create_inferencer(self):
            return adapter(checkpoint_file=self.checkpoint_file, input_dims=self.input_dims)

    Suite.__name__ = Suite.__qualname__ = cls_name + "Contract"
    return Suite


@pytest.mark.parametrize("framework", list(ADAPTERS))
def test_adapter_keeps_the_contract(framework, tmp_path):
    suite = suite_for(framework, str(tmp_path))
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=2).run(
        unittest.TestLoader().loadTestsFromTestCase(suite))
    assert result.testsRun == 15
    assert result.wasSuccessful(), stream.getvalue()
