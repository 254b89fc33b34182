"""The Core ML adapter with the real Core ML tools, and its prediction path against the stand-in.

Off macOS, Core ML tools read a model file and its model description but cannot predict; loading, input
names, input data types, errors and disposal run here on the real package. Prediction runs on the
stand-in (standins/coremltools), in a child process, since the real package is imported here.
"""
import os
import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # raised by Core ML tools' generated protobuf code
    import coremltools as ct
    from coremltools.models import datatypes
    from coremltools.models.neural_network import NeuralNetworkBuilder

import tarvex
from tarvex import FrameworkType, InferenceHardware
from tarvex.common import exceptions as exc
from tarvex.frameworks.coreml_inferencer import CoreMLInferencer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FLOAT32, DOUBLE, INT32, FLOAT16 = 65568, 65600, 131104, 65552


def write_model(path, codes, names=("image", "mask")):
    """A small neural network written by Core ML tools, its inputs given the data-type codes `codes`."""
    names = names[:max(len(codes), 1)]
    builder = NeuralNetworkBuilder([(n, datatypes.Array(4)) for n in names], [("scores", datatypes.Array(4))])
    if len(names) == 1:
        builder.add_activation("relu", "RELU", names[0], "scores")
    else:
        builder.add_elementwise("sum", list(names), "scores", mode="ADD")
    spec = builder.spec
    if not codes:
        del spec.description.input[:]
    for entry, code in zip(spec.description.input, codes):
        entry.type.multiArrayType.dataType = code
    ct.models.utils.save_spec(spec, str(path))
    return str(path)


@pytest.fixture
def no_memory_probe(monkeypatch):
    """Lets the adapter be built for the GPU on this machine (the base's memory probe needs a real GPU)."""
    monkeypatch.setattr(CoreMLInferencer, "_get_memory", lambda self, attribute="used", warn=False: None)


def test_loads_with_core_ml_tools(tmp_path, records):
    path = write_model(tmp_path / "one.mlmodel", [FLOAT32])
    handle = tarvex.load(path, framework_type="coreml")
    inferencer = handle._LoadedModel__inferencer
    assert isinstance(inferencer._model, ct.models.MLModel)
    assert inferencer._model.compute_unit == ct.ComputeUnit.CPU_ONLY  # the CPU, as this machine's default
    assert (inferencer._input_names, inferencer._single_input_name) == (["image"], "image")
    assert (handle.input_dims, handle.static_batch_size, inferencer.inference_dtype) == (None, None, [np.float32])
    assert any(t.startswith("The input dimensions for the model were not specified") for _, _, t in records)
    assert inferencer.framework_type is FrameworkType.COREML and inferencer.framework_version == ct.__version__


@pytest.mark.parametrize("hardware, unit", [(InferenceHardware.CPU, "CPU_ONLY"), ("cpu", "CPU_ONLY"),
                                            (InferenceHardware.GPU, "ALL")])
def test_hardware_chooses_the_compute_units(tmp_path, no_memory_probe, hardware, unit):
    model = CoreMLInferencer(write_model(tmp_path / "one.mlmodel", [FLOAT32]), inference_hardware=hardware)
    assert model._model.compute_unit == getattr(ct.ComputeUnit, unit)


@pytest.mark.parametrize("codes, expected", [
    ([FLOAT32], [np.float32]),
    ([DOUBLE, INT32], [np.double, np.int32]),
    ([FLOAT32, 0], None),
    ([FLOAT16, FLOAT32], None),
])
def test_input_data_types_from_the_model_description(tmp_path, records, codes, expected):
    model = CoreMLInferencer(write_model(tmp_path / "m.mlmodel", codes))
    assert model.fetch_model_input_dtype() == expected
    warnings = [t for name, level, t in records if name == "Tarvex" and level == "WARNING"]
    if expected is None:
        unknown = [(n, c) for n, c in zip(("image", "mask"), codes) if c not in (FLOAT32, DOUBLE, INT32)][0]
        assert warnings[-1] == "Failed to determine input's %s data type for value: %s" % unknown
        assert model.inference_dtype is np.float32  # the base's default
    else:
        assert warnings == [] and model.inference_dtype == expected


def test_load_failures(tmp_path):
    with pytest.raises(exc.FailedToLoadCheckpointError) as info:
        CoreMLInferencer(write_model(tmp_path / "none.mlmodel", []))
    assert str(info.value) == "The coreml model did not load successfully."
    with pytest.raises(FileNotFoundError):  # Core ML tools' own error, unchanged
        CoreMLInferencer(str(tmp_path / "missing.mlmodel"))


def test_predict_reaches_core_ml_tools(tmp_path):
    single = CoreMLInferencer(write_model(tmp_path / "one.mlmodel", [FLOAT32]))
    with pytest.raises(Exception) as info:  # Core ML tools' own error off macOS, unchanged
        single.predict(np.ones(4, np.float32))
    assert "macOS" in str(info.value)
    pair = CoreMLInferencer(write_model(tmp_path / "two.mlmodel", [FLOAT32, FLOAT32]))
    with pytest.raises(ValueError) as info:
        pair.predict(np.ones(4, np.float32))
    assert str(info.value) == "CoreML prediction expects a dict with all inputs for multiple input models"


def test_disposal(tmp_path):
    model = CoreMLInferencer(write_model(tmp_path / "one.mlmodel", [FLOAT32]))
    model._dispose_all_resources()
    assert not any(hasattr(model, a) for a in ("_model", "_input_names", "_single_input_name"))
    with pytest.raises(AttributeError):
        model.predict({"image": np.ones(4, np.float32)})
    model._dispose_all_resources()


def test_prediction_path_against_the_standin(python_child):
    """The checks in coreml_standin_checks.py, run by pytest in a child that imports the stand-in."""
    checks = os.path.join(ROOT, "testing", "main", "coreml_standin_checks.py")
    proc = python_child("import sys, pytest\nsys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', %r]))" % checks,
                        env={"PYTHONPATH": os.path.join(ROOT, "standins")}, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " passed" in proc.stdout
