"""The OpenVINO, TensorFlow 2, Keras and TFLite suites, each run against its real adapter on a sample
written at test time by the framework itself (OpenVINO's through the project's checkpoint packer) and
served from a loopback store.

A suite downloads its sample to a fixed path under /tmp: the tests of one framework share a worker
group (suite_cases.SuiteCase.param), while the frameworks may run side by side.
"""
import numpy as np
import pytest

from tarvex.common.exceptions import ModelFrameworkRuntimeError
from tarvex.frameworks.keras_inferencer import KerasInferencer
from tarvex.frameworks.openvino_inferencer import OpenVinoInferencer
from tarvex.frameworks.tensorflow_inferencer import TF2Inferencer
from tarvex.frameworks.tflite_inferencer import TFLiteInferencer
from tests.unit_tests.test_inferencers import test_keras_inferencer as keras_suite
from tests.unit_tests.test_inferencers import test_openvino_inferencer as openvino_suite
from tests.unit_tests.test_inferencers import test_tensorflow_inferencer as tensorflow_suite
from tests.unit_tests.test_inferencers import test_tflite_inferencer as tflite_suite

from suite_cases import (BATCH_SWAPS_NOTICE, STATIC_BATCH_NOTICE, SuiteCase, assert_configured, assert_downloaded,
                         run_whole_suite, sample_stores, set_up, store, worker_group)  # noqa: F401 (fixtures)
from suite_samples import checks, keras_sample, not_passed, openvino_sample, run, tensorflow_sample, tflite_sample


def configuration(adapter, input_dims, default_batch_size=3, static_batch_size=None):
    """What every one of these suites sets up: float32 inputs by name, the input dimensions fetched."""
    return dict(inferencer_type=adapter, input_dtype=np.float32, input_dims=input_dims,
                default_batch_size=default_batch_size, static_batch_size=static_batch_size,
                try_fetch_input_dimensions=True, test_keyword_arguments_inputs_for_inference=True)


CASES = {case.name: case for case in [
    SuiteCase("openvino", openvino_suite, "TestOpenVinoInferencer", "OpenVinoInferencer", tests_run=18,
              configuration=configuration(OpenVinoInferencer, [(3, 224, 224)], static_batch_size=1),
              named_input=("input", (1, 3, 224, 224)), notices=(STATIC_BATCH_NOTICE,), sample=openvino_sample,
              object_path="/resnet50_batchsize_1_mac_i5_openvino.pkl",
              local_file="/tmp/openvino_model_mac_batchsize_1.pkl"),
    SuiteCase("tensorflow", tensorflow_suite, "TestTF2Inferencer", "TF2Inferencer", tests_run=17,
              configuration=configuration(TF2Inferencer, [(224, 224, 3)]),
              named_input=("inputs", (1, 224, 224, 3)), notices=(BATCH_SWAPS_NOTICE,), sample=tensorflow_sample,
              object_path="/mobilenet_v2.zip", local_file="/tmp/tf_model.zip"),
    SuiteCase("keras", keras_suite, "TestKerasInferencer", "KerasInferencer", tests_run=15,
              configuration=configuration(KerasInferencer, [(224, 224, 3)]),
              named_input=("input_2", (1, 224, 224, 3)), notices=(BATCH_SWAPS_NOTICE,), sample=keras_sample,
              object_path="/mobilenetv2.keras.h5", local_file="/tmp/keras_mobilenetv2.h5"),
    SuiteCase("tflite", tflite_suite, "TestTFLiteInferencer", "TFLiteInferencer", tests_run=15,
              configuration=configuration(TFLiteInferencer, [(224, 224, 3)], default_batch_size=1, static_batch_size=1),
              named_input=("input", (1, 224, 224, 3)), notices=(STATIC_BATCH_NOTICE,), sample=tflite_sample,
              object_path="/mobilenet_v2_1.0_224.tflite", local_file="/tmp/tflite_model.tflite"),
]}
PER_FRAMEWORK = [case.param() for case in CASES.values()]


@pytest.mark.parametrize("case", PER_FRAMEWORK)
def test_the_suite_passes_on_its_framework(case, store):
    run_whole_suite(case)
    assert case.suite_class().checkpoint_file == case.local_file
    assert_downloaded(case.local_file, store, case.object_path)
    assert store.requests == [case.object_path]


@pytest.mark.parametrize("case", PER_FRAMEWORK)
def test_configuration_after_set_up(case):
    with set_up(case) as test:
        assert_configured(case, test)


@worker_group(CASES["tensorflow"])
def test_the_serving_signature_check_tells_its_rule():
    doc = tensorflow_suite.TestTF2Inferencer.test_get_input_dims_without_default_signature_raises_framework_runtime_error.__doc__
    assert '"serving_default"' in doc and "tf-serving" in doc


# ---- adapters that break the contract, each caught by its suite ---------------------------------

class Drifting(OpenVinoInferencer):
    """Outputs that move a little with every call."""

    def predict(self, x=None, **kwargs):
        self.calls = getattr(self, "calls", 0) + 1
        outputs = super().predict(x, **kwargs)
        if isinstance(outputs, dict):
            return {name: out + 1e-3 * self.calls for name, out in outputs.items()}
        return [out + 1e-3 * self.calls for out in outputs]


class ForgivingSignatures(TF2Inferencer):
    """Answers None where the model has no serving signature, instead of raising."""

    def fetch_model_input_dimensions(self):
        try:
            return super().fetch_model_input_dimensions()
        except ModelFrameworkRuntimeError:
            return None


class TakesBoth(KerasInferencer):
    """Predicts on the named inputs when a positional input comes with them, instead of refusing the mix."""

    def predict(self, x=None, **kwargs):
        return super().predict(**kwargs) if kwargs else super().predict(x)


class NoBatchSize(TFLiteInferencer):
    """Reports no batch size for a model whose batch size is fixed."""

    def fetch_model_batch_size(self):
        return None


SIGNATURE_CHECK = "test_get_input_dims_without_default_signature_raises_framework_runtime_error"
FAULTS = [  # framework, fault id, the adapter in place of the real one, the checks run, the one that must fail
    ("openvino", "outputs-that-drift", Drifting,
     ["test_predict_output_equals_call", "test_inference_with_keyword_arguments"], "test_predict_output_equals_call"),
    ("tensorflow", "a-missing-serving-signature-not-reported", ForgivingSignatures,
     [SIGNATURE_CHECK, "test_gpu_load"], SIGNATURE_CHECK),
    ("keras", "mixed-inputs-accepted", TakesBoth,
     ["test_inference_with_keyword_arguments", "test_predict_output_equals_call"],
     "test_inference_with_keyword_arguments"),
    ("tflite", "a-lost-static-batch-size", NoBatchSize, ["test_get_batch_size", "test_fetch_input_dtype"],
     "test_get_batch_size"),
]


@pytest.mark.parametrize("case, broken, names, failing", [
    pytest.param(CASES[name], broken, names, failing, id=name + "-" + fault, marks=worker_group(CASES[name]))
    for name, fault, broken, names, failing in FAULTS])
def test_a_planted_fault_fails_its_check(case, store, monkeypatch, broken, names, failing):
    monkeypatch.setattr(case.module, case.adapter, broken)
    result, report, out = run(*checks(case.suite_class(), names))
    assert not_passed(result) == {failing: "failure"}, report
