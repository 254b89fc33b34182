"""The Keras suite, run against the real adapter on an HDF5 model written at test time and served
from a loopback store.

The suite downloads to a fixed path under /tmp: every test that runs it lives in this file, which a
parallel run keeps on one worker.
"""
import numpy as np
import pytest

from tarvex.frameworks import base_inferencer
from tarvex.frameworks.keras_inferencer import KerasInferencer
from tests.unit_tests.test_inferencers import test_keras_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_samples import checks, keras_sample, not_passed, run, whole


def suite_class():  # not a module-level name: pytest would collect the TestCase class itself
    return suite_module.TestKerasInferencer


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    with LoopbackStore(keras_sample(str(tmp_path_factory.mktemp("keras-sample")))) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch):
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", model_store.url)
    model_store.requests.clear()
    return model_store


def test_the_suite_passes_on_keras(store):
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(suite_module, "TestKerasInferencer"))
    assert result.wasSuccessful(), report
    assert result.testsRun == 15 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    assert suite_class().checkpoint_file == "/tmp/keras_mobilenetv2.h5"
    with open(suite_class().checkpoint_file, "rb") as f:
        assert f.read() == store.objects["/mobilenetv2.keras.h5"]
    assert store.requests == ["/mobilenetv2.keras.h5"]
    assert "Passed.\n" in out  # the batch-size swaps ran


def test_configuration_after_set_up():
    test = suite_class()("test_forward_pass")
    test.setUp()
    named = test.predict_keyword_arguments
    assert list(named) == ["input_2"] and named["input_2"].shape == (1, 224, 224, 3)
    assert named["input_2"].dtype == np.float32 and (named["input_2"] == 1).all()
    assert (test.input_dims, test.static_batch_size, test.default_batch_size) == ([(224, 224, 3)], None, 3)
    assert test.inferencer_type is KerasInferencer
    type(test).tearDownClass()


class TakesBoth(KerasInferencer):
    """Predicts on the named inputs when a positional input comes with them, instead of refusing the mix."""

    def predict(self, x=None, **kwargs):
        return super().predict(**kwargs) if kwargs else super().predict(x)


def test_an_adapter_that_accepts_mixed_inputs_fails_the_suite(store, monkeypatch):
    monkeypatch.setattr(suite_module, "KerasInferencer", TakesBoth)
    names = ["test_inference_with_keyword_arguments", "test_predict_output_equals_call"]
    result, report, out = run(*checks(suite_class(), names))
    assert not_passed(result) == {"test_inference_with_keyword_arguments": "failure"}, report
