"""What each adapter's `predict` costs on its own.

1. overhead: each adapter's `predict`, called on the class with an instance stand-in whose session,
   interpreter or model is made of built-in callables (so they cost next to nothing and the figure
   is the adapter's own work: binding the arguments, building the feed, collecting the outputs);
   prints the best of `--rounds` timings per call, in nanoseconds;
2. TensorFlow Lite: a real one-layer model converted by TensorFlow, `TFLiteInferencer.predict(x)`
   against the interpreter calls it makes (set_tensor, invoke, get_tensor) written out in Python.

    PYTHONPATH=build/python .venv/bin/python bench/adapter_predict.py [--rounds 15]
"""
import argparse
import os
import tempfile
import threading
import timeit
import types

import numpy as np

from tarvex.frameworks.keras_inferencer import KerasInferencer
from tarvex.frameworks.onnx_inferencer import OnnxInferencer
from tarvex.frameworks.openvino_inferencer import OpenVinoInferencer
from tarvex.frameworks.tensorflow_inferencer import TF2Inferencer
from tarvex.frameworks.tflite_inferencer import TFLiteInferencer


class Tensor:
    """A call result with a `numpy` method, as a TensorFlow tensor has."""
    __slots__ = ()
    numpy = int


def best_ns(call, number, rounds):
    return min(timeit.repeat(call, number=number, repeat=rounds)) / number * 1e9


def stand_ins():
    x = np.zeros((1, 3), np.float32)
    tensors = {}
    result = Tensor()
    onnx = types.SimpleNamespace(inputs_specifications=[types.SimpleNamespace(name="input")], inputs_count=1,
                                 sess=types.SimpleNamespace(run={}.get))
    # the adapters that hold a run lock around set-inputs/run/read-outputs get one, as their constructors give it
    openvino = types.SimpleNamespace(model=types.SimpleNamespace(infer=dict), input_names=["input"],
                                     expected_input_shapes=[(1, 3)], _run_lock=threading.Lock())
    tflite = types.SimpleNamespace(
        tflite_interpreter=types.SimpleNamespace(set_tensor=tensors.__setitem__, invoke=int,
                                                 get_tensor=tensors.__getitem__),
        _input_ids=[0], _output_ids=[0], _input_details=[{"name": "input", "index": 0}], _run_lock=threading.Lock())
    tf2 = types.SimpleNamespace(model=[result].__getitem__)  # model(index) -> the tensor
    index = np.array(0)  # an array that is also a valid list index
    keras = types.SimpleNamespace(model=types.SimpleNamespace(predict=list))
    return [
        ("ONNX predict(x)", lambda: OnnxInferencer.predict(onnx, x)),
        ("ONNX predict(input=x)", lambda: OnnxInferencer.predict(onnx, input=x)),
        ("OpenVINO predict(x)", lambda: OpenVinoInferencer.predict(openvino, x)),
        ("TFLite predict(x)", lambda: TFLiteInferencer.predict(tflite, x)),
        ("TFLite predict(input=x)", lambda: TFLiteInferencer.predict(tflite, input=x)),
        ("TF2 predict(x)", lambda: TF2Inferencer.predict(tf2, index)),
        ("Keras predict(x)", lambda: KerasInferencer.predict(keras, [x])),
    ]


def tflite_model(folder):
    import tensorflow as tf
    model = tf.keras.Sequential([tf.keras.layers.Input((4,)), tf.keras.layers.Dense(2)])
    path = os.path.join(folder, "dense.tflite")
    with open(path, "wb") as f:
        f.write(tf.lite.TFLiteConverter.from_keras_model(model).convert())
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    for name, call in stand_ins():
        print("%-24s %7.1f ns" % (name, best_ns(call, 100000, args.rounds)), flush=True)

    with tempfile.TemporaryDirectory() as folder:
        # TensorFlow writes the code it generates into the temporary folder, and the interpreter its
        # bytecode beside it (__pycache__), and leaves both: the run's temporary folder is this one
        tempfile.tempdir = os.environ["TMPDIR"] = folder
        inferencer = TFLiteInferencer(tflite_model(folder), logging_verbosity="WARNING")
        interpreter = inferencer.tflite_interpreter
        x = np.ones((1, 4), np.float32)
        input_id, output_id = inferencer._input_ids[0], inferencer._output_ids[0]

        def direct():
            interpreter.set_tensor(input_id, x)
            interpreter.invoke()
            return [interpreter.get_tensor(output_id)]

        ours = best_ns(lambda: inferencer.predict(x), 20000, args.rounds)
        theirs = best_ns(direct, 20000, args.rounds)
        print("TFLite model: predict %.0f ns, the interpreter calls %.0f ns, added %.0f ns" % (ours, theirs, ours - theirs))


if __name__ == "__main__":
    main()
