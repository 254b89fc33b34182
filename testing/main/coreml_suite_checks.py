"""The Core ML suite, run against the adapter on the Core ML tools stand-in (standins/coremltools).

Not collected by the main run: test_coreml_suite.py runs this file with pytest in a child process whose
path puts the stand-in first (Core ML predicts on macOS only). The sample is a model of the stand-in's
own format, served from a loopback store.
"""
import gc
import os

import coremltools as ct
import numpy as np
import pytest

from tarvex.frameworks.coreml_inferencer import CoreMLInferencer
from tests.unit_tests.test_inferencers import test_coreml_inferencer as suite_module

from suite_cases import (STATIC_BATCH_NOTICE, SuiteCase, assert_configured, assert_downloaded, run_whole_suite,
                         sample_stores, set_up, store)  # noqa: F401 (fixtures)
from suite_samples import checks, coreml_standin_sample, not_passed, run

OBJECT = "/mobilenet_v2_bs1_fp32.mlmodel"
CASE = SuiteCase("coreml", suite_module, "TestCoreMLInferencer", "CoreMLInferencer", tests_run=15,
                 configuration=dict(inferencer_type=CoreMLInferencer, input_dtype=np.float32, input_dims=[(3, 224, 224)],
                                    default_batch_size=1, static_batch_size=1, try_fetch_input_dimensions=False,
                                    try_fetch_static_batch_size=False, output_type=suite_module.OutputType.DICT),
                 notices=("Skipping example inputs property test - try_fetch_input_dimensions is False",
                          STATIC_BATCH_NOTICE),
                 sample=coreml_standin_sample, object_path=OBJECT)


@pytest.fixture
def case():
    return CASE


def test_the_standin_is_imported():
    assert "standins" in ct.__file__


def test_the_suite_passes_on_the_standin(store):
    out = run_whole_suite(CASE)
    folder = CASE.suite_class().tmpdir.name
    assert os.path.basename(folder).startswith("tarvex_coreml_")
    assert CASE.suite_class().checkpoint_file == folder + OBJECT
    assert_downloaded(CASE.suite_class().checkpoint_file, store, OBJECT)
    assert store.requests == [OBJECT]
    assert '    "batch_size": 1,\n' in out  # the end-to-end benchmark, at the static batch size


def test_every_run_downloads_into_a_folder_of_its_own(store):
    cls = CASE.suite_class()
    cls.setUpClass()
    first = cls.tmpdir.name
    cls.setUpClass()
    gc.collect()
    assert cls.tmpdir.name != first and os.path.isfile(cls.checkpoint_file)
    assert not os.path.exists(first)  # removed with its content once the folder object was replaced


def test_configuration_after_set_up():
    with set_up(CASE) as test:
        assert_configured(CASE, test)


class ListsOutputs(CoreMLInferencer):
    """Returns the outputs as a list, losing their names."""

    def predict(self, x):
        return list(super().predict(x).values())


def test_outputs_without_their_names_fail_the_suite(store, monkeypatch):
    monkeypatch.setattr(suite_module, "CoreMLInferencer", ListsOutputs)
    names = ["test_e2e_load_predict_benchmark", "test_predict_output_equals_call"]
    result, report, out = run(*checks(CASE.suite_class(), names))
    assert not_passed(result) == {"test_e2e_load_predict_benchmark": "failure"}, report
