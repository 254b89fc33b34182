"""What the launchers of the framework suites share: a framework's case (its suite module, its sample and
what a run of its suite must show), the loopback store of its sample, a whole run of its suite and the
check of its configuration after set-up.

A launcher module brings the fixtures in by name (`from suite_cases import sample_stores, store`) and
gives its tests a `case`, as a parameter or a fixture of its own.
"""
import contextlib
from dataclasses import dataclass

import numpy as np
import pytest

from tarvex.frameworks import base_inferencer

from loopback_store import LoopbackStore
from suite_samples import run, whole

# What a suite prints where its inferencer fixes the batch size, instead of running the dynamic batch check.
STATIC_BATCH_NOTICE = "The inferencer has defined static_batch_size, skipping the dynamic batch size test."
BATCH_SWAPS_NOTICE = "Passed."  # the batch-size swaps ran


@dataclass(frozen=True)
class SuiteCase:
    name: str  # the framework: the test id, and the worker group of its tests
    module: object  # the suite module
    class_name: str
    adapter: str  # the adapter class, a name of the suite module
    tests_run: int  # the checks of a whole run
    configuration: dict  # attribute values after setUp
    named_input: tuple = None  # (name, shape) of the keyword input setUp makes, or None for no keyword input
    notices: tuple = ()  # lines a whole run prints
    sample: object = None  # writes the sample into a folder and returns {store object path: bytes}
    object_path: str = None  # the sample's path in its store
    local_file: str = None  # the fixed file setUpClass downloads it to

    def suite_class(self):  # not bound at module level: pytest would collect the TestCase class itself
        return getattr(self.module, self.class_name)

    def param(self):
        """The case as a test parameter: its tests stay on one worker, since the suite downloads its sample
        to a fixed /tmp path (the suites of other frameworks may run side by side)."""
        return pytest.param(self, id=self.name, marks=worker_group(self))


def worker_group(case):
    return pytest.mark.xdist_group("framework-suite-" + case.name)


@pytest.fixture(scope="module")
def sample_stores(tmp_path_factory):
    """The loopback store of a case's sample, written and served from the first test that asks for it
    until the end of the module."""
    stores = {}
    with contextlib.ExitStack() as stack:
        def store_of(case):
            if case.name not in stores:
                folder = str(tmp_path_factory.mktemp(case.name + "-sample"))
                stores[case.name] = stack.enter_context(LoopbackStore(case.sample(folder)))
            return stores[case.name]

        yield store_of


@pytest.fixture
def store(case, sample_stores, monkeypatch):
    """The case's store, the suite module's PUBLIC_MODEL_STORE pointing at it, its requests cleared."""
    model_store = sample_stores(case)
    monkeypatch.setattr(case.module, "PUBLIC_MODEL_STORE", model_store.url)
    model_store.requests.clear()
    return model_store


def run_whole_suite(case):
    """Runs the suite module as the unit-test framework loads it: every check passes and none is skipped,
    the benchmark duration the suite class changes is put back and the case's notices are printed.
    Returns what the run printed."""
    duration_before = base_inferencer.BENCHMARK_DURATION
    result, report, out = run(whole(case.module, case.class_name))
    assert result.wasSuccessful(), report
    assert result.testsRun == case.tests_run and not result.skipped
    assert base_inferencer.BENCHMARK_DURATION == duration_before
    for notice in case.notices:
        assert notice + "\n" in out
    return out


def assert_downloaded(path, model_store, object_path):
    """The file at `path` holds the store's object."""
    with open(path, "rb") as f:
        assert f.read() == model_store.objects[object_path]


@contextlib.contextmanager
def set_up(case):
    """A test of the suite class after its setUp; the class is torn down afterwards."""
    test = case.suite_class()("test_forward_pass")
    test.setUp()
    yield test
    type(test).tearDownClass()


def assert_configured(case, test):
    """The configuration setUp made: the case's values, and its keyword input (ones of one sample in the
    input data type) or none."""
    assert {name: getattr(test, name) for name in case.configuration} == case.configuration
    named = test.predict_keyword_arguments
    if case.named_input is None:
        assert named == {}
        return
    name, shape = case.named_input
    assert list(named) == [name] and named[name].shape == shape
    assert named[name].dtype == np.float32 and (named[name] == 1).all()
