"""Engines in the TensorRT stand-in's description format (standins/tensorrt/_format.py) that the tests of
the engine module and of the adapter both build on."""
import numpy as np

W = np.array([[1.0, -2.0], [3.0, 4.0], [-5.0, 6.0]], np.float32)


def affine_relu(x):
    return np.maximum(x @ W, 0)


def binding(name, shape, is_input, dtype="float32"):
    return {"name": name, "dtype": dtype, "shape": list(shape), "input": is_input}


# An engine of one dynamic input x (n, 3) and one output y = relu(x @ W), profile n in 1..8, optimum 4.
AFFINE = {"name": "affine", "bindings": [binding("x", (-1, 3), True), binding("y", (-1, 2), False)],
          "profiles": [{"x": [[1, 3], [4, 3], [8, 3]]}],
          "layers": [{"name": "fc", "op": "matmul", "inputs": ["x"], "outputs": ["h"], "weights": W.tolist()},
                     {"name": "act", "op": "relu", "inputs": ["h"], "outputs": ["y"]}]}
