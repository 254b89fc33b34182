"""The Core ML adapter's prediction path on the Core ML tools stand-in (standins/coremltools).

Not collected by the main run: test_coreml_adapter.py runs this file with pytest in a child process
whose path puts the stand-in first (the real package, imported there, cannot predict off macOS).
"""
import json
import os

import coremltools as ct
import numpy as np
import pytest

import tarvex
from tarvex import InferenceHardware
from tarvex.frameworks.coreml_inferencer import CoreMLInferencer

W_IMAGE = np.arange(12, dtype=np.float64).reshape(4, 3) / 4
W_MASK = -np.eye(4, 3)
BIAS = np.array([1.0, 0.0, -1.0])


def test_the_standin_is_imported():
    assert "standins" in ct.__file__


def write_model(path, inputs):
    document = {"inputs": [{"name": name, "dataType": 65568} for name in inputs],
                "outputs": {"scores": {"weights": {name: w.tolist() for name, w in
                                                   zip(inputs, (W_IMAGE, W_MASK))}, "bias": BIAS.tolist()}}}
    path.write_text(json.dumps(document))
    return str(path)


@pytest.fixture
def single(tmp_path):
    return write_model(tmp_path / "single.json", ["image"])


@pytest.fixture
def pair(tmp_path):
    return write_model(tmp_path / "pair.json", ["image", "mask"])


@pytest.mark.parametrize("hardware, cpu_only", [(InferenceHardware.CPU, True), ("cpu", True),
                                                (InferenceHardware.GPU, False)])
def test_cpu_only_follows_the_hardware(single, monkeypatch, hardware, cpu_only):
    monkeypatch.setattr(CoreMLInferencer, "_get_memory", lambda self, attribute="used", warn=False: None)
    assert CoreMLInferencer(single, inference_hardware=hardware)._model.cpu_only is cpu_only


def test_single_input_predicts_from_a_bare_value_or_a_dictionary(single):
    model = CoreMLInferencer(single)
    a = np.random.default_rng(0).random((2, 4))
    out = model.predict(a)
    assert set(out) == {"scores"} and np.allclose(out["scores"], a @ W_IMAGE + BIAS)
    assert list(model._model.predictions[-1]) == ["image"] and model._model.predictions[-1]["image"] is a
    named = {"image": a}
    assert np.allclose(model.predict(named)["scores"], a @ W_IMAGE + BIAS)
    assert model._model.predictions[-1] is named  # the caller's dictionary itself
    listed = [a[0], a[1]]
    model.predict(listed)
    assert model._model.predictions[-1]["image"] is listed  # a list is the input's value, unchanged


def test_several_inputs_need_a_dictionary(pair):
    model = CoreMLInferencer(pair)
    assert (model._input_names, model._single_input_name) == (["image", "mask"], None)
    with pytest.raises(ValueError) as info:
        model.predict(np.ones((1, 4)))
    assert str(info.value) == "CoreML prediction expects a dict with all inputs for multiple input models"
    assert model._model.predictions == []  # nothing ran
    a, b = np.ones((1, 4)), np.full((1, 4), 2.0)
    assert np.allclose(model.predict({"image": a, "mask": b})["scores"], a @ W_IMAGE + b @ W_MASK + BIAS)


def test_loaded_model_benchmarks(single):
    handle = tarvex.load(single, framework_type="coreml", input_dims=[(4,)])
    assert np.allclose(handle.predict(np.ones((1, 4)))["scores"], np.ones((1, 4)) @ W_IMAGE + BIAS)
    record = handle.benchmark(batch_size=2, repetitions=3, warmup_calls=1)
    assert (record.framework_type, record.framework_version) == ("coreml", ct.__version__)
    assert record.batch_size == 2 and record.model_memory_used == pytest.approx(os.path.getsize(single) / 2**20)
