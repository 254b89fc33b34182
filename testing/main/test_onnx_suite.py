"""The ONNX Runtime suite, run against the real adapter on samples exported at test time and served
from a loopback store.

The suite downloads to fixed paths under /tmp: every test that runs it lives in this file, which a
parallel run keeps on one worker.
"""
import numpy as np
import pytest

from tarvex.frameworks import base_inferencer
from tarvex.frameworks.onnx_inferencer import OnnxInferencer
from tests.unit_tests.test_inferencers import test_onnx_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_samples import DECODER_OBJECT, checks, not_passed, onnx_samples, run, whole



def suite_class():  # not a module-level name: pytest would collect the TestCase class itself
    return suite_module.TestOnnxInferencer


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    public, research = onnx_samples(str(tmp_path_factory.mktemp("onnx-samples")))
    with LoopbackStore(public) as public_store, LoopbackStore(research) as research_store:
        yield public_store, research_store


@pytest.fixture
def store(stores, monkeypatch):
    public, research = stores
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", public.url + "/")
    monkeypatch.setattr(suite_module, "RESEARCH_MODEL_STORE", research.url)
    public.requests.clear()
    research.requests.clear()
    return stores


def test_the_suite_passes_on_onnx_runtime(store):
    public, research = store
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(suite_module, "TestOnnxInferencer"))
    assert result.wasSuccessful(), report
    assert result.testsRun == 18 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    assert (suite_class().checkpoint_file, suite_class().checkpoint_multi_inputs_file) == ("/tmp/return_model_input.onnx",
                                                                          "/tmp/multi_input.onnx")
    with open(suite_class().checkpoint_file, "rb") as f:
        assert f.read() == public.objects["/return_model_input.onnx"]
    with open(suite_class().checkpoint_multi_inputs_file, "rb") as f:
        assert f.read() == research.objects["/" + DECODER_OBJECT]
    assert public.requests == ["/return_model_input.onnx"]
    assert research.requests == ["/" + DECODER_OBJECT] * 2  # once for the suite, once more by the five-input check
    assert "Passed.\n" in out  # the batch-size swaps ran
    assert out.count("Layer Name") == 1  # the bottlenecks of the adapter built with profiling


def test_configuration_after_set_up():
    test = suite_class()("test_forward_pass")
    test.setUp()
    named = test.predict_keyword_arguments
    assert list(named) == ["output"]
    assert named["output"].shape == (1, 3, 224, 224) and named["output"].dtype == np.float32
    assert (named["output"] == 1).all()
    assert (test.input_dims, test.input_dtype, test.static_batch_size, test.default_batch_size) == (
        [(3, 224, 224)], np.float32, None, 3)
    assert test.inferencer_type is OnnxInferencer and test.test_keyword_arguments_inputs_for_inference is True
    assert base_inferencer.BENCHMARK_DURATION == 5.0
    type(test).tearDownClass()


class DropsLastOutput(OnnxInferencer):
    def predict(self, x=None, **kwargs):
        return super().predict(x, **kwargs)[:-1]


class AllBottlenecks(OnnxInferencer):
    """Hands back the whole layer table, whatever the number of layers asked for."""

    def get_bottlenecks(self, num_layers=10):
        return self.get_layers_profile_dataframe()


@pytest.mark.parametrize("broken, names, failing", [
    (DropsLastOutput, ["test_inference_with_keyword_arguments", "test_predict_with_invalid_input_dimensions_raises_exception"],
     {"test_inference_with_keyword_arguments": "failure"}),
    (AllBottlenecks, ["test_create_inferencer_with_profiling", "test_initialize_with_session_options"],
     {"test_create_inferencer_with_profiling": "failure"}),
], ids=["dropped-output", "bottlenecks-ignore-their-count"])
def test_a_planted_fault_fails_its_check(store, monkeypatch, broken, names, failing):
    monkeypatch.setattr(suite_module, "OnnxInferencer", broken)
    monkeypatch.setattr("tarvex.frameworks.onnx_inferencer.OnnxInferencer", broken)
    result, report, out = run(*checks(suite_class(), names))
    assert not_passed(result) == failing, report
