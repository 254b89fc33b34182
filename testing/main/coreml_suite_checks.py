"""The Core ML suite, run against the adapter on the Core ML tools stand-in (standins/coremltools).

Not collected by the main run: test_coreml_suite.py runs this file with pytest in a child process whose
path puts the stand-in first (Core ML predicts on macOS only). The sample is a model of the stand-in's
own format, served from a loopback store.
"""
import gc
import os

import coremltools as ct
import pytest

from tarvex.frameworks import base_inferencer
from tarvex.frameworks.coreml_inferencer import CoreMLInferencer
from tests.unit_tests.test_inferencers import test_coreml_inferencer as suite_module

from loopback_store import LoopbackStore
from suite_samples import checks, coreml_standin_sample, not_passed, run, whole

OBJECT = "/mobilenet_v2_bs1_fp32.mlmodel"


def suite_class():  # not a module-level name: pytest would collect the TestCase class itself
    return suite_module.TestCoreMLInferencer


def test_the_standin_is_imported():
    assert "standins" in ct.__file__


@pytest.fixture(scope="module")
def model_store(tmp_path_factory):
    with LoopbackStore(coreml_standin_sample(str(tmp_path_factory.mktemp("coreml-sample")))) as store:
        yield store


@pytest.fixture
def store(model_store, monkeypatch):
    monkeypatch.setattr(suite_module, "PUBLIC_MODEL_STORE", model_store.url)
    model_store.requests.clear()
    return model_store


def test_the_suite_passes_on_the_standin(store):
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(suite_module, "TestCoreMLInferencer"))
    assert result.wasSuccessful(), report
    assert result.testsRun == 15 and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    folder = suite_class().tmpdir.name
    assert os.path.basename(folder).startswith("tarvex_coreml_")
    assert suite_class().checkpoint_file == folder + OBJECT
    with open(suite_class().checkpoint_file, "rb") as f:
        assert f.read() == store.objects[OBJECT]
    assert store.requests == [OBJECT]
    for notice in ("Skipping example inputs property test - try_fetch_input_dimensions is False",
                   "The inferencer has defined static_batch_size, skipping the dynamic batch size test."):
        assert notice + "\n" in out
    assert '    "batch_size": 1,\n' in out  # the end-to-end benchmark, at the static batch size


def test_every_run_downloads_into_a_folder_of_its_own(store):
    cls = suite_class()
    cls.setUpClass()
    first = cls.tmpdir.name
    cls.setUpClass()
    gc.collect()
    assert cls.tmpdir.name != first and os.path.isfile(cls.checkpoint_file)
    assert not os.path.exists(first)  # removed with its content once the folder object was replaced


def test_configuration_after_set_up():
    test = suite_class()("test_forward_pass")
    test.setUp()
    assert (test.input_dims, test.default_batch_size, test.static_batch_size) == ([(3, 224, 224)], 1, 1)
    assert (test.try_fetch_input_dimensions, test.try_fetch_static_batch_size, test.output_type) == (
        False, False, suite_module.OutputType.DICT)
    assert test.predict_keyword_arguments == {} and test.inferencer_type is CoreMLInferencer
    type(test).tearDownClass()


class ListsOutputs(CoreMLInferencer):
    """Returns the outputs as a list, losing their names."""

    def predict(self, x):
        return list(super().predict(x).values())


def test_outputs_without_their_names_fail_the_suite(store, monkeypatch):
    monkeypatch.setattr(suite_module, "CoreMLInferencer", ListsOutputs)
    names = ["test_e2e_load_predict_benchmark", "test_predict_output_equals_call"]
    result, report, out = run(*checks(suite_class(), names))
    assert not_passed(result) == {"test_e2e_load_predict_benchmark": "failure"}, report
