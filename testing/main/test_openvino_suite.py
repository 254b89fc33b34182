"""The OpenVINO suite, run against the real adapter on a checkpoint bundle made by the project's
packer at test time and served from a loopback store.

The suite downloads to a fixed path under /tmp: every test that runs it lives in this file, which a
parallel run keeps on one worker.
"""
import numpy as np
import pytest

from tarvex.frameworks import base_inferencer
from tarvex.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.unit_tests.test_inferencers import test_openvino_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_samples import checks, not_passed, openvino_sample, run, whole

OBJECT = "/resnet50_batchsize_1_mac_i5_openvino.pkl"


def suite_class():  # not a module-level name: pytest would collect the TestCase class itself
    return suite_module.TestOpenVinoInferencer


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    with LoopbackStore(openvino_sample(str(tmp_path_factory.mktemp("openvino-sample")))) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch):
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", model_store.url)
    model_store.requests.clear()
    return model_store


def test_the_suite_passes_on_openvino(store):
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(suite_module, "TestOpenVinoInferencer"))
    assert result.wasSuccessful(), report
    assert result.testsRun == 18 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    assert suite_class().checkpoint_file == "/tmp/openvino_model_mac_batchsize_1.pkl"
    with open(suite_class().checkpoint_file, "rb") as f:
        assert f.read() == store.objects[OBJECT]
    assert store.requests == [OBJECT]
    assert "The inferencer has defined static_batch_size, skipping the dynamic batch size test.\n" in out


def test_configuration_after_set_up():
    test = suite_class()("test_forward_pass")
    test.setUp()
    named = test.predict_keyword_arguments
    assert list(named) == ["input"] and named["input"].shape == (1, 3, 224, 224)
    assert named["input"].dtype == np.float32 and (named["input"] == 1).all()
    assert (test.input_dims, test.static_batch_size, test.try_fetch_input_dimensions) == ([(3, 224, 224)], 1, True)
    assert test.inferencer_type is OpenVinoInferencer
    type(test).tearDownClass()


class Drifting(OpenVinoInferencer):
    """Outputs that move a little with every call."""

    def predict(self, x=None, **kwargs):
        self.calls = getattr(self, "calls", 0) + 1
        outputs = super().predict(x, **kwargs)
        if isinstance(outputs, dict):
            return {name: out + 1e-3 * self.calls for name, out in outputs.items()}
        return [out + 1e-3 * self.calls for out in outputs]


def test_outputs_that_drift_fail_the_suite(store, monkeypatch):
    monkeypatch.setattr(suite_module, "OpenVinoInferencer", Drifting)
    names = ["test_predict_output_equals_call", "test_inference_with_keyword_arguments"]
    result, report, out = run(*checks(suite_class(), names))
    assert not_passed(result) == {"test_predict_output_equals_call": "failure"}, report
