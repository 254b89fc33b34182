"""The TFLite suite, run against the real adapter on a model converted at test time and served from
a loopback store.

The suite downloads to a fixed path under /tmp: every test that runs it lives in this file, which a
parallel run keeps on one worker.
"""
import numpy as np
import pytest

from tarvex.frameworks import base_inferencer
from tarvex.frameworks.tflite_inferencer import TFLiteInferencer
from tests.unit_tests.test_inferencers import test_tflite_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_samples import checks, not_passed, run, tflite_sample, whole

OBJECT = "/mobilenet_v2_1.0_224.tflite"


def suite_class():  # not a module-level name: pytest would collect the TestCase class itself
    return suite_module.TestTFLiteInferencer


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    with LoopbackStore(tflite_sample(str(tmp_path_factory.mktemp("tflite-sample")))) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch):
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", model_store.url)
    model_store.requests.clear()
    return model_store


def test_the_suite_passes_on_tflite(store):
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(suite_module, "TestTFLiteInferencer"))
    assert result.wasSuccessful(), report
    assert result.testsRun == 15 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    assert suite_class().checkpoint_file == "/tmp/tflite_model.tflite"
    with open(suite_class().checkpoint_file, "rb") as f:
        assert f.read() == store.objects[OBJECT]
    assert store.requests == [OBJECT]
    assert "The inferencer has defined static_batch_size, skipping the dynamic batch size test.\n" in out


def test_configuration_after_set_up():
    test = suite_class()("test_forward_pass")
    test.setUp()
    named = test.predict_keyword_arguments
    assert list(named) == ["input"] and named["input"].shape == (1, 224, 224, 3)
    assert named["input"].dtype == np.float32 and (named["input"] == 1).all()
    assert (test.input_dims, test.default_batch_size, test.static_batch_size, test.try_fetch_input_dimensions) == (
        [(224, 224, 3)], 1, 1, True)
    assert test.inferencer_type is TFLiteInferencer
    type(test).tearDownClass()


class NoBatchSize(TFLiteInferencer):
    """Reports no batch size for a model whose batch size is fixed."""

    def fetch_model_batch_size(self):
        return None


def test_a_lost_static_batch_size_fails_the_suite(store, monkeypatch):
    monkeypatch.setattr(suite_module, "TFLiteInferencer", NoBatchSize)
    names = ["test_get_batch_size", "test_fetch_input_dtype"]
    result, report, out = run(*checks(suite_class(), names))
    assert not_passed(result) == {"test_get_batch_size": "failure"}, report
