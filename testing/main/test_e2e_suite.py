"""The end-to-end suite of the loading front end, run against the real library.

Its sample models are made here by the frameworks themselves and served from a loopback store that
the suite's store setting points at. The benchmark duration of the loop is shortened for the run, so
that the tests that benchmark by duration take a fraction of a second.
"""
import io
import os
import unittest

import pytest
import tensorflow  # noqa: F401  (imported before any capture: it keeps the streams it finds)

from tarvex.frameworks import base_inferencer
from tarvex.inference.tarvex_manager import LoadedModel, Tarvex
from tests.e2e_tests import test_tarvex_manager as e2e

import e2e_samples
from conftest import run_python
from loopback_store import LoopbackStore
from suite_samples import not_passed

SCENARIOS = ["test_load_and_predict_onnx_model",
             "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1",
             "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16",
             "test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64",
             "test_load_and_predict_tf2_models_from_zip_file", "test_load_and_predict_tf2_models_from_tar_file",
             "test_load_and_predict_tf2_zip_local_model", "test_load_and_predict_tf2_tar_local_model",
             "test_load_and_predict_keras_model", "test_load_and_predict_torchscript_model"]
OPENVINO = [s for s in SCENARIOS if "openvino" in s]
LOGGING = ["test_that_we_log_info_level_when_passing_debug_verbosity",
           "test_that_we_dont_log_info_level_when_passing_warning_verbosity",
           "test_that_we_create_log_directory_if_it_doesnt_exist",
           "test_that_we_get_expected_error_when_passing_invalid_verbosity"]
INVALID = "test_load_with_invalid_params_raises_indicative_exceptions"


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    with LoopbackStore(e2e_samples.make_samples(tmp_path_factory.mktemp("e2e-samples"))) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch, temp_root):
    monkeypatch.setattr(e2e, "s3_public_vorn_bucket", model_store.url)
    monkeypatch.setattr(base_inferencer, "BENCHMARK_DURATION", 0.2)
    model_store.requests.clear()
    return model_store


def run(tests):
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=2).run(unittest.TestSuite(tests))
    return result, stream.getvalue()


def suite_of(*names):
    loader = unittest.TestLoader()
    if not names:
        return loader.loadTestsFromTestCase(e2e.TestTarvexE2E)
    return [e2e.TestTarvexE2E(name) for name in names]


def test_the_whole_suite_passes_against_the_library(store, temp_root, capsys):
    result, report = run(suite_of())
    assert result.wasSuccessful(), report
    assert result.testsRun == 18 and not result.skipped
    out = capsys.readouterr().out
    assert out.startswith("Preparing the models for tests, downloading...\nThe models were configured successfully.\n")
    assert "Skipping TensorRT load test, no GPU found\n" in out
    # batch 1 only records its latency; 5 and 8 report their change against the batch before
    assert out.count(" latency on CPU\n") == 2 and out.count("Batch size 5 added ") == 1
    for batch in (1, 5, 8):
        assert out.count("\nBatch size %d results: <ModelBenchmarks: {" % batch) == 1
    samples = [line.split(" from ", 1)[1] for line in out.splitlines() if line.startswith("Loaded for test:  <")]
    assert len(samples) == 13  # one per scenario, four for the list of zip archives
    folder = os.path.dirname(samples[0])
    assert os.path.basename(folder).startswith("tarvex_e2e_samples_") and os.path.dirname(folder) == str(temp_root)
    assert "<OnnxInferencer from %s/return_model_input.onnx>" % folder in out
    # the samples folder is gone; what stays is what TensorFlow and the library unpacked or generated,
    # and the interpreter's bytecode of the files TensorFlow generated there and imported (written
    # unless PYTHONDONTWRITEBYTECODE is set)
    left = os.listdir(str(temp_root))
    assert all(name.startswith(("tf2_saved_model_checkpoints_", "__autograph_generated_file")) or name == "__pycache__"
               for name in left), left
    cached = os.listdir(str(temp_root / "__pycache__")) if "__pycache__" in left else []
    assert all(name.startswith("__autograph_generated_file") and name.endswith(".pyc") for name in cached), cached
    counts = {path: store.requests.count(path) for path in set(store.requests)}
    assert counts == {e2e_samples.ONNX: 1, e2e_samples.OPENVINO_1: 1, e2e_samples.OPENVINO_16: 1,
                      e2e_samples.OPENVINO_64: 1, "/mobilenet_v2.zip": 3, "/efficientnet_b0.zip": 1,
                      "/resnet50.zip": 1, e2e_samples.TF2_TAR: 2, e2e_samples.KERAS: 1, e2e_samples.TORCHSCRIPT: 1}


def drop_keyword(name):
    def load(*args, **kwargs):
        kwargs.pop(name, None)
        return ORIGINAL_LOAD(*args, **kwargs)
    return staticmethod(load)


ORIGINAL_LOAD = Tarvex.load
ORIGINAL_PREDICT = LoadedModel.predict

FAULTS = {
    "a static batch size that is not checked": (
        lambda mp: mp.setattr(Tarvex, "load", drop_keyword("static_batch_size")), [INVALID], {INVALID}),
    "input dimensions that are not checked": (
        lambda mp: mp.setattr(Tarvex, "load", drop_keyword("input_dims")), [INVALID], {INVALID}),
    "a logging level that is ignored": (
        lambda mp: mp.setattr(Tarvex, "load", drop_keyword("logging_verbosity")), LOGGING,
        {LOGGING[1], LOGGING[3]}),
    "predictions as a tuple": (
        lambda mp: mp.setattr(LoadedModel, "predict", lambda self, x=None, **kw: tuple(ORIGINAL_PREDICT(self, x, **kw))),
        SCENARIOS, set(SCENARIOS)),
    "a static batch size that is not reported": (
        lambda mp: mp.setattr(LoadedModel, "static_batch_size", property(lambda self: None)), OPENVINO, set(OPENVINO)),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_the_suite_fails_a_front_end_with_a_fault(store, monkeypatch, capsys, fault):
    plant, checks, failing = FAULTS[fault]
    plant(monkeypatch)
    result, report = run(suite_of(*checks))
    assert not_passed(result) == {name: "failure" for name in failing}, report


def test_an_unreachable_store_runs_no_test_and_leaves_no_folder(store, monkeypatch, temp_root, capsys):
    monkeypatch.setattr(e2e, "s3_public_vorn_bucket", store.url + "/moved")
    result, report = run(suite_of())
    assert result.testsRun == 0 and len(result.errors) == 1 and "setUpClass" in str(result.errors[0][0]), report
    assert store.requests == ["/moved" + e2e_samples.ONNX]
    assert os.listdir(str(temp_root)) == []


@pytest.mark.parametrize("setting, expected", [
    (None, "https://public-models.tarvex.example"),
    ("http://127.0.0.1:8123/", "http://127.0.0.1:8123"),
    ("https://store.example/models", "https://store.example/models"),
])
def test_the_store_address_comes_from_the_environment(setting, expected):
    env = dict(os.environ)
    env.pop("TARVEX_PUBLIC_MODEL_STORE", None)
    if setting is not None:
        env["TARVEX_PUBLIC_MODEL_STORE"] = setting
    child = run_python("from tests.e2e_tests import test_tarvex_manager as m; print(m.s3_public_vorn_bucket)", env=env)
    assert child.stdout.splitlines()[-1] == expected
