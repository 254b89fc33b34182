"""The TensorFlow 2 suite, run against the real adapter on a zipped saved model written at test time
and served from a loopback store.

The suite downloads to a fixed path under /tmp: every test that runs it lives in this file, which a
parallel run keeps on one worker.
"""
import numpy as np
import pytest

from tarvex.common.exceptions import ModelFrameworkRuntimeError
from tarvex.frameworks import base_inferencer
from tarvex.frameworks.tensorflow_inferencer import TF2Inferencer
from tests.unit_tests.test_inferencers import test_tensorflow_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_samples import checks, not_passed, run, tensorflow_sample, whole


def suite_class():  # not a module-level name: pytest would collect the TestCase class itself
    return suite_module.TestTF2Inferencer


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    with LoopbackStore(tensorflow_sample(str(tmp_path_factory.mktemp("tf2-sample")))) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch):
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", model_store.url)
    model_store.requests.clear()
    return model_store


def test_the_suite_passes_on_tensorflow(store):
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(suite_module, "TestTF2Inferencer"))
    assert result.wasSuccessful(), report
    assert result.testsRun == 17 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    assert suite_class().checkpoint_file == "/tmp/tf_model.zip"
    with open(suite_class().checkpoint_file, "rb") as f:
        assert f.read() == store.objects["/mobilenet_v2.zip"]
    assert store.requests == ["/mobilenet_v2.zip"]
    assert "Passed.\n" in out  # the batch-size swaps ran
    doc = suite_class().test_get_input_dims_without_default_signature_raises_framework_runtime_error.__doc__
    assert '"serving_default"' in doc and "tf-serving" in doc


def test_configuration_after_set_up():
    test = suite_class()("test_forward_pass")
    test.setUp()
    named = test.predict_keyword_arguments
    assert list(named) == ["inputs"] and named["inputs"].shape == (1, 224, 224, 3)
    assert named["inputs"].dtype == np.float32 and (named["inputs"] == 1).all()
    assert (test.input_dims, test.static_batch_size, test.inferencer_type) == ([(224, 224, 3)], None, TF2Inferencer)
    type(test).tearDownClass()


class ForgivingSignatures(TF2Inferencer):
    """Answers None where the model has no serving signature, instead of raising."""

    def fetch_model_input_dimensions(self):
        try:
            return super().fetch_model_input_dimensions()
        except ModelFrameworkRuntimeError:
            return None


def test_a_missing_serving_signature_that_is_not_reported_fails_the_suite(store, monkeypatch):
    monkeypatch.setattr(suite_module, "TF2Inferencer", ForgivingSignatures)
    name = "test_get_input_dims_without_default_signature_raises_framework_runtime_error"
    result, report, out = run(*checks(suite_class(), [name, "test_gpu_load"]))
    assert not_passed(result) == {name: "failure"}, report
