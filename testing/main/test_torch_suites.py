"""The PyTorch and TorchScript contract suites, run against the real Torch adapters.

Their sample models are made here (torchvision networks with random weights) and served from a
loopback store that the suites' store setting points at; nothing leaves the machine.
"""
import io
import unittest

import pytest
import torch
import torchvision

from tarvex.frameworks import base_inferencer
from tests.unit_tests.test_inferencers import test_pytorch_inferencer as pytorch_suite
from tests.unit_tests.test_inferencers import test_torchscript_inferencer as torchscript_suite

from loopback_store import LoopbackStore
from suite_samples import check_name, whole

DESCRIBED = [
    ("test_initialization_with_default_api", "Checks that the inference can be initialized using the default tarvex "
                                             "API, passing only mandatory values to __init__."),
    ("test_benchmark_with_none_input_dimensions_raises_error", "Test that None as input dimensions raises an error"),
    ("test_benchmark_with_warmup_calls", "Tests the benchmark with warmup_calls argument"),
    ("test_e2e_load_predict_benchmark", "Loads a model, and then runs predict() and benchmark() with the autofetched "
                                        "input dimensions and batch size."),
    ("test_changing_inputs_dimensions_returns_consistent_outputs", "Checks that inference with dynamic batch size "
                                                                   "works with consistent outputs for the same "
                                                                   "inputs, over time."),
]

SUITES = [(pytorch_suite, "TestPytorchInferencer", "PytorchInferencer", "/resnet18.pt", "/tmp/pytorch_packed_model.pt"),
          (torchscript_suite, "TestTorchScriptInferencer", "TorchScriptInferencer", "/mobilenet_v2.pth",
           "/tmp/torchscript_model.pth")]


def resnet18_package(path):
    torch.manual_seed(0)
    with torch.package.PackageExporter(path) as exporter:
        exporter.extern(["torchvision.**"])
        exporter.save_pickle("vesk_user_model", "model.pkl", torchvision.models.resnet18().eval())


def scripted_mobilenet_v2(path):
    torch.manual_seed(0)
    torch.jit.save(torch.jit.script(torchvision.models.mobilenet_v2().eval()), path)


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    folder = tmp_path_factory.mktemp("model-store")
    resnet18_package(str(folder / "resnet18.pt"))
    scripted_mobilenet_v2(str(folder / "mobilenet_v2.pth"))
    objects = {"/" + p.name: p.read_bytes() for p in folder.iterdir()}
    with LoopbackStore(objects) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch):
    for module, *_ in SUITES:
        monkeypatch.setattr(module, "PUBLIC_MODEL_STORE", model_store.url + "/")
    model_store.requests.clear()
    return model_store


def run(*tests):
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=2).run(unittest.TestSuite(tests))
    return result, stream.getvalue()


def not_passed(result):
    return {(type(test).__name__, check_name(test)): kind
            for kind, entries in (("failure", result.failures), ("error", result.errors)) for test, _ in entries}


# A suite downloads its sample to a fixed /tmp path: a parallel run keeps the tests of one suite on one
# worker (the two suites may run side by side).
PER_SUITE = [pytest.param(*suite, marks=pytest.mark.xdist_group(suite[4]), id=suite_id)
             for suite, suite_id in zip(SUITES, ["pytorch", "torchscript"])]


@pytest.mark.parametrize("module, class_name, adapter_name, object_path, local_file", PER_SUITE)
def test_each_suite_passes_against_its_torch_adapter(store, capsys, module, class_name, adapter_name, object_path,
                                                     local_file):
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report = run(whole(module, class_name))
    assert result.wasSuccessful(), report
    assert result.testsRun == 15 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before  # put back when the suite class finished
    assert getattr(module, class_name).checkpoint_file == local_file
    with open(local_file, "rb") as f:
        assert f.read() == store.objects[object_path]
    for check, description in DESCRIBED:
        assert "%s (%s.%s" % (check, module.__name__, class_name) in report
        assert report.count("\n%s ... ok\n" % description) == 1, description
    assert store.requests == [object_path]  # once per suite run
    out = capsys.readouterr().out
    for line in ("Skipping example inputs property test - try_fetch_input_dimensions is False", "Testing timed predict...",
                 "Timed predict passed", "Passed."):
        assert out.count(line + "\n") == 1, line
    assert out.count('    "batch_size": 3,\n') == 1  # the end-to-end benchmark record


class DropsLastOutput:
    """Mixed in front of a Torch adapter: every prediction comes back one output short."""

    def predict(self, x=None, **kwargs):
        return super().predict(x, **kwargs)[:-1]


@pytest.mark.parametrize("module, class_name, adapter_name", [
    pytest.param(*p.values[:3], marks=p.marks, id=p.id) for p in PER_SUITE])
def test_a_suite_fails_an_adapter_that_loses_an_output(store, capsys, monkeypatch, module, class_name, adapter_name):
    adapter = getattr(module, adapter_name)
    monkeypatch.setattr(module, adapter_name, type("Broken" + adapter_name, (DropsLastOutput, adapter), {}))
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report = run(whole(module, class_name))
    assert not_passed(result) == {(class_name, check): "failure" for check in (
        "test_e2e_load_predict_benchmark", "test_benchmark_with_none_input_dimensions_raises_error",
        "test_benchmark_with_warmup_calls")}, report
    assert result.testsRun == 15
    assert base_inferencer.BENCHMARK_DURATION == duration_before


class Drifting:
    """Mixed in front of a Torch adapter: outputs that drift from call to call."""

    def predict(self, x=None, **kwargs):
        self.calls = getattr(self, "calls", 0) + 1
        return [out + 1e-3 * self.calls for out in super().predict(x, **kwargs)]


@pytest.mark.parametrize("module, class_name, adapter_name", [
    pytest.param(*p.values[:3], marks=p.marks, id=p.id) for p in PER_SUITE])
def test_a_suite_fails_an_adapter_whose_outputs_drift(store, capsys, monkeypatch, module, class_name, adapter_name):
    adapter = getattr(module, adapter_name)
    monkeypatch.setattr(module, adapter_name, type("Drifting" + adapter_name, (Drifting, adapter), {}))
    suite = getattr(module, class_name)
    checks = ["test_e2e_load_predict_benchmark", "test_predict_output_equals_call"]
    result, report = run(*(suite(check) for check in checks))
    assert not_passed(result) == {(class_name, check): "failure" for check in checks}, report


@pytest.mark.xdist_group(SUITES[0][4])
def test_a_suite_whose_sample_cannot_be_downloaded_runs_no_check(store, monkeypatch, capsys):
    monkeypatch.setattr(pytorch_suite, "PUBLIC_MODEL_STORE", store.url + "/moved")
    result, report = run(whole(pytorch_suite, "TestPytorchInferencer"))
    assert result.testsRun == 0 and len(result.errors) == 1, report
    assert "setUpClass" in str(result.errors[0][0])
    assert store.requests == ["/moved/resnet18.pt"]
