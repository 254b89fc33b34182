"""The ONNX Runtime suite, run against the real adapter on samples exported at test time and served
from a loopback store.

The suite downloads to fixed paths under /tmp: every test that runs it lives in this file, which a
parallel run keeps on one worker.
"""
import re

import numpy as np
import pytest

from tarvex.frameworks import base_inferencer
from tarvex.frameworks.onnx_inferencer import OnnxInferencer
from tests.unit_tests.test_inferencers import test_onnx_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_cases import BATCH_SWAPS_NOTICE, SuiteCase, assert_configured, assert_downloaded, run_whole_suite, set_up
from suite_samples import DECODER_OBJECT, checks, detector_sample, not_passed, onnx_samples, photographs, run

CASE = SuiteCase("onnx", suite_module, "TestOnnxInferencer", "OnnxInferencer", tests_run=19,
                 configuration=dict(inferencer_type=OnnxInferencer, input_dtype=np.float32, input_dims=[(3, 224, 224)],
                                    default_batch_size=3, static_batch_size=None,
                                    test_keyword_arguments_inputs_for_inference=True),
                 named_input=("output", (1, 3, 224, 224)), notices=(BATCH_SWAPS_NOTICE,))


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("onnx-samples"))
    public, research = onnx_samples(folder)
    public.update(detector_sample(folder))
    images = {"/samples/%s.jpg" % labels.replace(",", "_").replace(" ", "-"): photo
              for labels, photo in photographs().items()}
    with LoopbackStore(public) as public_store, LoopbackStore(research) as research_store, \
            LoopbackStore(images) as image_host:
        yield public_store, research_store, image_host


@pytest.fixture
def store(stores, monkeypatch, tmp_path):
    public, research, image_host = stores
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", public.url + "/")
    monkeypatch.setattr(suite_module, "RESEARCH_MODEL_STORE", research.url)
    monkeypatch.setattr(suite_module, "SAMPLE_IMAGES", {
        labels: image_host.url + "/samples/%s.jpg" % labels.replace(",", "_").replace(" ", "-")
        for labels in photographs()})
    for one in stores:
        one.requests.clear()
    monkeypatch.chdir(tmp_path)  # the detection check draws into the working folder
    return public, research


def test_the_suite_passes_on_onnx_runtime(store):
    public, research = store
    out = run_whole_suite(CASE)
    suite_class = CASE.suite_class()
    assert (suite_class.checkpoint_file, suite_class.checkpoint_multi_inputs_file) == ("/tmp/return_model_input.onnx",
                                                                                        "/tmp/multi_input.onnx")
    assert_downloaded(suite_class.checkpoint_file, public, "/return_model_input.onnx")
    assert_downloaded(suite_class.checkpoint_multi_inputs_file, research, "/" + DECODER_OBJECT)
    assert public.requests == ["/return_model_input.onnx", "/yolov5m.onnx"]
    assert research.requests == ["/" + DECODER_OBJECT] * 2  # once for the suite, once more by the five-input check
    assert out.count("Layer Name") == 1  # the bottlenecks of the adapter built with profiling


def test_configuration_after_set_up():
    with set_up(CASE) as test:
        assert_configured(CASE, test)
        assert base_inferencer.BENCHMARK_DURATION == 5.0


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
    result, report, out = run(*checks(CASE.suite_class(), names))
    assert not_passed(result) == failing, report


def detections(out):
    """The label sets the detection check printed, one per photograph."""
    return [eval(found) for found in re.findall(r"^All labels: (.*)$", out, re.M)]


class SwapsChannels(OnnxInferencer):
    """Hands the model its image input with the colour channels reversed (BGR for RGB)."""

    def predict(self, x=None, **kwargs):
        return super().predict(x[:, ::-1].copy(), **kwargs)


@pytest.mark.parametrize("adapter, images, failing, found", [
    (OnnxInferencer, None, {}, [{"cat"}, {"person", "potted plant"}, {"dog"}]),
    (SwapsChannels, None, {"test_detection_yolov5": "failure"}, [{"potted plant"}]),
    (OnnxInferencer, {"dog": "cat", "cat,dog": "dog"}, {"test_detection_yolov5": "failure"}, [{"cat"}]),
    (OnnxInferencer, {"cat,dog": "cat", "person": "person,potted plant"}, {"test_detection_yolov5": "failure"},
     [{"cat"}, {"person", "potted plant"}]),
    (OnnxInferencer, {"cat,dog,person": "cat", "potted plant,person,dog": "person,potted plant"}, {},
     [{"cat"}, {"person", "potted plant"}]),
], ids=["expected-labels", "swapped-channels", "a-label-the-photograph-lacks", "a-second-photograph-lacks-one",
        "more-labels-expected-than-found"])
def test_detection_check(store, monkeypatch, tmp_path, adapter, images, failing, found):
    public, _ = store
    monkeypatch.setattr(suite_module, "OnnxInferencer", adapter)
    if images is not None:  # expected labels -> the photograph served for other labels
        served = suite_module.SAMPLE_IMAGES
        monkeypatch.setattr(suite_module, "SAMPLE_IMAGES", {labels: served[photo] for labels, photo in images.items()})
    result, report, out = run(*checks(CASE.suite_class(), ["test_detection_yolov5"]))
    assert not_passed(result) == failing, report
    assert detections(out) == found  # a failed photograph ends the check
    assert public.requests == ["/return_model_input.onnx", "/yolov5m.onnx"]  # the suite's sample, the detector
    assert (tmp_path / "output_image.jpg").stat().st_size > 0
