"""The Torch adapters on real PyTorch: TorchScript archives and torch.package archives."""
import numpy as np
import pytest
import torch

import tarvex
from tarvex import FrameworkType, InferenceHardware
from tarvex.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from tarvex.common.exceptions import (FailedToLoadCheckpointError, ModelFrameworkRuntimeError, ModelValueError,
                                      TarvexError)
from tarvex.frameworks.engines.torch_inference_engine import TorchInferenceEngine
from tarvex.frameworks.pytorch_inferencer import PytorchInferencer
from tarvex.frameworks.torchscript_inferencer import TorchScriptInferencer


class Affine(torch.nn.Module):
    """One input, one output; 8 x 4 weights (128 bytes) and a 4-element buffer (16 bytes)."""

    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(8, 4, bias=False)
        self.register_buffer("offset", torch.arange(4, dtype=torch.float32))

    def forward(self, x):
        return self.fc(x) + self.offset


class TwoInTwoOut(torch.nn.Module):
    def forward(self, a, b):
        return a + b, [a * 2, b * 3]


@pytest.fixture(scope="module")
def scripted(tmp_path_factory):
    torch.manual_seed(0)
    module = Affine().eval()
    path = str(tmp_path_factory.mktemp("ts") / "affine.pt")
    torch.jit.save(torch.jit.script(module), path)
    return path, module


@pytest.fixture(scope="module")
def packaged(tmp_path_factory):
    torch.manual_seed(0)
    module = torch.nn.Linear(8, 4, bias=False).eval()  # torch's own classes stay outside the archive
    module.register_buffer("offset", torch.zeros(4))
    path = str(tmp_path_factory.mktemp("pkg") / "linear.pkg")
    return save_package(path, module), module


def save_package(path, obj):
    with torch.package.PackageExporter(path) as exporter:
        exporter.save_pickle("vesk_user_model", "model.pkl", obj)
    return path


@pytest.mark.parametrize("fixture, cls, framework", [
    ("scripted", TorchScriptInferencer, FrameworkType.TORCHSCRIPT),
    ("packaged", PytorchInferencer, FrameworkType.PYTORCH),
])
def test_load_and_predict(request, fixture, cls, framework):
    path, module = request.getfixturevalue(fixture)
    model = tarvex.load(path, framework_type=framework.value, input_dims=(8,))
    adapter = model._LoadedModel__inferencer
    assert type(adapter) is cls and adapter.framework_type is framework
    assert adapter.framework_version == torch.__version__ and adapter.device == "cpu"
    assert adapter.inference_dtype is np.float32 and adapter.static_batch_size is None
    x = np.random.random((3, 8)).astype(np.float32)
    expected = module(torch.from_numpy(x)).detach().numpy()
    for result in (model.predict(x), model.predict([x]), model(x), adapter.predict(x=x)):
        assert isinstance(result, list) and len(result) == 1
        np.testing.assert_allclose(result[0], expected, rtol=1e-6)
    # parameters 8*4 floats and the buffer of 4 floats
    assert adapter._get_model_size() == pytest.approx((32 + 4) * 4 / 1048576)
    assert str(model) == "<%s from %s>" % (cls.__name__, path)


def test_detection_finds_torchscript(scripted, capsys):
    path, _ = scripted
    model = tarvex.load(path)
    assert type(model._LoadedModel__inferencer) is TorchScriptInferencer
    out = capsys.readouterr().out
    assert "Detecting framework..." in out and "Detected framework for %s: FrameworkType.TORCHSCRIPT" % path in out


def test_prediction_inputs_and_outputs(tmp_path):
    path = str(tmp_path / "two.pt")
    torch.jit.save(torch.jit.script(TwoInTwoOut()), path)
    adapter = TorchScriptInferencer(path)
    a, b = np.ones((2, 3), np.float32), np.full((2, 3), 2, np.float32)
    total, pair = adapter.predict([a, b])
    np.testing.assert_array_equal(total, a + b)
    assert isinstance(pair, list) and [p.tolist() for p in pair] == [(a * 2).tolist(), (b * 3).tolist()]
    # named inputs reach the module as given (tensors here)
    total, _ = adapter.predict(a=torch.from_numpy(a), b=torch.from_numpy(b))
    np.testing.assert_array_equal(total, a + b)
    with pytest.raises(ValueError, match="^Please specify explicitly: either use 'x' argument OR pass keyword"):
        adapter.predict([a], b=b)
    with pytest.raises(ValueError, match='^Please specify the keyword arguments or "x" for inference$'):
        adapter.predict()
    with pytest.raises(TypeError):
        adapter.predict((a, b))  # a tuple is one input, which torch cannot convert


def test_gradients_stay_off_and_mode_is_restored(scripted):
    path, _ = scripted
    adapter = TorchScriptInferencer(path)
    seen = []

    class Probe(torch.nn.Module):
        def forward(self, x):
            seen.append(torch.is_grad_enabled())
            return x

    adapter.model = Probe()
    assert torch.is_grad_enabled()
    adapter.predict(np.zeros((1, 2), np.float32))
    assert seen == [False] and torch.is_grad_enabled()
    with pytest.raises(RuntimeError):
        adapter.model = torch.nn.Linear(3, 3)
        adapter.predict(np.zeros((1, 2), np.float32))  # wrong width
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("hardware, device", [
    (InferenceHardware.CPU, "cpu"), ("cpu", "cpu"), (InferenceHardware.GPU, "cuda"), ("gpu", "cuda")])
def test_device_follows_the_hardware(scripted, monkeypatch, hardware, device):
    path, _ = scripted
    seen = {}
    monkeypatch.setattr(TorchScriptInferencer, "_get_memory", lambda self, *a, **k: None)  # no GPU to ask

    def fake_load(self, checkpoint_file):
        seen["device"] = self.device
        return torch.nn.Identity()

    monkeypatch.setattr(TorchScriptInferencer, "load_torch_model", fake_load)
    monkeypatch.setattr(torch.nn.Identity, "to", lambda self, device: self)  # no CUDA here
    adapter = TorchScriptInferencer(path, inference_hardware=hardware)
    assert adapter.device == seen["device"] == device


@pytest.mark.parametrize("raised, error, text", [
    (RuntimeError("broken archive"), ModelFrameworkRuntimeError,
     "Torch raised an error while loading the model: broken archive"),
    (ValueError("bad value"), ModelValueError, "Torch raised an error while loading the model: bad value"),
    (KeyError("other"), TarvexError, ""),
])
def test_loading_errors_are_mapped(scripted, monkeypatch, raised, error, text):
    path, _ = scripted

    def failing(self, checkpoint_file):
        raise raised

    monkeypatch.setattr(TorchScriptInferencer, "load_torch_model", failing)
    with pytest.raises(error) as info:
        TorchScriptInferencer(path)
    assert type(info.value) is error and str(info.value) == text and info.value.__cause__ is raised


def test_wrong_objects_in_archives(tmp_path):
    weights = save_package(str(tmp_path / "weights.pkg"), {"w": torch.zeros(2)})
    with pytest.raises(TarvexError) as info:
        PytorchInferencer(weights)
    assert str(info.value.__cause__) == "Model has to be a torch.nn.Module object received <class 'dict'>"
    with pytest.raises(TarvexError) as info:
        tarvex.load(str(tmp_path / "weights.pkg"), framework_type="pytorch")
    assert isinstance(info.value.__cause__, TarvexError)
    traced = str(tmp_path / "traced.pt")
    torch.jit.save(torch.jit.trace(torch.nn.Linear(2, 2), torch.zeros(1, 2)), traced)
    assert TorchScriptInferencer(traced).model is not None  # a traced module is a script module too
    not_torch = tmp_path / "junk.pt"
    not_torch.write_bytes(b"not an archive")
    with pytest.raises(ModelFrameworkRuntimeError):
        TorchScriptInferencer(str(not_torch))


def test_load_check_and_disposal(scripted, monkeypatch):
    path, _ = scripted
    monkeypatch.setattr(TorchScriptInferencer, "load_torch_model", lambda self, f: None)
    monkeypatch.setattr(torch.jit.RecursiveScriptModule, "to", lambda self, d: self, raising=False)
    with pytest.raises((FailedToLoadCheckpointError, TarvexError)):
        TorchScriptInferencer(path)
    monkeypatch.undo()
    adapter = TorchScriptInferencer(path)
    adapter._dispose_all_resources()
    assert not hasattr(adapter, "model") and not hasattr(adapter, "device")
    adapter._dispose_all_resources()  # twice is harmless
    with pytest.raises(TypeError):
        TorchInferenceEngine(path, "cpu")  # abstract


def test_torch_engine_reports_no_dtype_and_benchmarks(scripted):
    path, _ = scripted
    adapter = TorchScriptInferencer(path, input_dims=[(8,)])
    with pytest.raises(NotImplementedError):
        adapter.fetch_model_input_dtype()
    record = adapter.benchmark(batch_size=2, repetitions=5, warmup_calls=2)
    assert isinstance(record, ModelBenchmarks) and record.framework_type == "torchscript"
    assert record.model_memory_used == pytest.approx(adapter._get_model_size())
    adapter.set_device("cpu")
    assert adapter.device == "cpu"
