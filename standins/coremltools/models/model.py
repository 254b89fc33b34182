"""A model of the stand-in: affine maps from named input arrays to named output arrays.

The model file is JSON:

    {"inputs": [{"name": "image", "dataType": 65568}, ...],
     "outputs": {"scores": {"weights": {"image": [[...], ...]}, "bias": [...]}, ...}}

Each output is the sum, over the inputs it names, of `input @ weights[input]`, plus `bias`. The data
type of an input is the integer code of Core ML's array data types (65568 float32, 65600 double,
131104 int32, 0 invalid); it is reported by `get_spec()` and not enforced.
"""
import json
from types import SimpleNamespace

import numpy as np


class _InputDescription:
    """Iterates over the names of the model's inputs, in the file's order."""

    def __init__(self, names):
        self._names = list(names)

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)


class MLModel:
    def __init__(self, model, useCPUOnly=False):
        with open(model, encoding="utf-8") as handle:
            self._document = json.load(handle)
        self.path = model
        self.cpu_only = useCPUOnly
        self.predictions = []  # every dictionary handed to predict, as it came

    @property
    def input_description(self):
        return _InputDescription(entry["name"] for entry in self._document["inputs"])

    def get_spec(self):
        inputs = [SimpleNamespace(name=entry["name"],
                                  type=SimpleNamespace(multiArrayType=SimpleNamespace(dataType=entry["dataType"])))
                  for entry in self._document["inputs"]]
        return SimpleNamespace(description=SimpleNamespace(input=inputs))

    def predict(self, data):
        if not isinstance(data, dict):
            raise TypeError("predict expects a dictionary of named inputs, got %s" % type(data).__name__)
        self.predictions.append(data)
        results = {}
        for output, layer in self._document["outputs"].items():
            total = np.asarray(layer["bias"], dtype=np.float64)
            for name, weights in layer["weights"].items():
                if name not in data:
                    raise KeyError("Input '%s' is missing from the prediction's inputs" % name)
                total = np.asarray(data[name], dtype=np.float64) @ np.asarray(weights, dtype=np.float64) + total
            results[output] = total
        return results
