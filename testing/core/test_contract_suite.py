"""The contract suite: its scaffolding, and its checks run against a small NumPy adapter.

The checks are run as the unit-test framework runs them; a suite of adapters with one planted fault
each shows which checks catch it. The contract class is reached through its module: a test case class
among this module's names would be collected by pytest as a test of its own.
"""
import io
import unittest

import numpy as np
import pytest

from tarvex.common.exceptions import TarvexError
from tarvex.frameworks import base_inferencer
from tests.unit_tests.test_inferencers import test_abstract_inferencer as contract
from tests.unit_tests.test_inferencers.test_abstract_inferencer import OutputType, with_input_dims

from adapters import NumpyInferencer

CHECKS = sorted(unittest.TestLoader().getTestCaseNames(contract.AbstractInferencerTest))


class ContractAdapter(NumpyInferencer):
    """One input of per-sample shape (3,), one output: the batch times a 3x2 matrix."""

    fetched_dtype = [np.float32]

    def predict(self, x=None, **kwargs):
        if kwargs:
            if x is not None:
                raise ValueError("either x or named inputs")
            x = kwargs["input"]
        array = x[0] if isinstance(x, list) else x
        return [np.asarray(array) @ self.weights]


def run_checks(suite_class, names=None):
    loader = unittest.TestLoader()
    tests = (loader.loadTestsFromTestCase(suite_class) if names is None
             else unittest.TestSuite(suite_class(name) for name in names))
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=2).run(tests)
    return result, stream.getvalue()


def outcome(result):
    """check name -> "failure" / "error" for every check that did not pass."""
    found = {}
    for kind, entries in (("failure", result.failures), ("error", result.errors)):
        for test, _ in entries:
            found[test._testMethodName] = kind
    return found


@pytest.fixture
def suite_class(tmp_path):
    path = str(tmp_path / "weights.npy")
    np.save(path, np.arange(6, dtype=np.float32).reshape(3, 2))

    def make(adapter=ContractAdapter, **config):
        class NumpySuite(contract.AbstractInferencerTest, unittest.TestCase):
            checkpoint_file = path

            def setUp(self):
                contract.AbstractInferencerTest.setUp(self)
                self.inferencer_type = adapter
                self.input_dtype = np.float32
                self.input_dims = [(3,)]
                for name, value in config.items():
                    setattr(self, name, value)
                # the contract's five seconds per benchmark are not needed to show the checks at work
                base_inferencer.BENCHMARK_DURATION = 0.02

            def create_inferencer(self):
                return adapter(checkpoint_file=self.checkpoint_file, input_dims=self.input_dims)

        return NumpySuite

    return make


def test_set_up_defaults_and_the_benchmark_duration_put_back_after_the_class(monkeypatch):
    monkeypatch.setattr(base_inferencer, "BENCHMARK_DURATION", 42.0)

    class Suite(contract.AbstractInferencerTest):
        def test_nothing(self):
            pass

    first, second = Suite("test_nothing"), Suite("test_nothing")
    first.setUp()
    assert base_inferencer.BENCHMARK_DURATION == 5.0
    second.setUp()
    assert {name: getattr(first, name) for name in (
        "default_batch_size", "input_dtype", "input_dims", "static_batch_size", "try_fetch_input_dimensions",
        "test_keyword_arguments_inputs_for_inference", "predict_keyword_arguments", "try_fetch_static_batch_size",
        "output_type", "forward_pass_supported", "test_infer_framework_from_checkpoint")} == {
        "default_batch_size": 3, "input_dtype": None, "input_dims": None, "static_batch_size": None,
        "try_fetch_input_dimensions": True, "test_keyword_arguments_inputs_for_inference": False,
        "predict_keyword_arguments": {}, "try_fetch_static_batch_size": True, "output_type": OutputType.ORDERED,
        "forward_pass_supported": False, "test_infer_framework_from_checkpoint": True}
    assert first.predict_keyword_arguments is not second.predict_keyword_arguments
    Suite.tearDownClass()
    assert base_inferencer.BENCHMARK_DURATION == 42.0
    # a class that never ran a check leaves the setting alone
    base_inferencer.BENCHMARK_DURATION = 7.0
    Suite.tearDownClass()
    assert base_inferencer.BENCHMARK_DURATION == 7.0


def test_output_type_members_are_text():
    assert [m.value for m in OutputType] == ["ordered", "dict"]
    assert OutputType.ORDERED == "ordered" and OutputType("dict") is OutputType.DICT


def test_the_contract_alone_asks_for_an_adapter():
    with pytest.raises(NotImplementedError) as caught:
        contract.AbstractInferencerTest("test_forward_pass").create_inferencer()
    assert str(caught.value) == ("Please implement a create_inferencer method for your inferencer test. "
                                 "AbstractInferencerTest cannot be tested without the derived class implementation.")


ONES = np.ones((1, 10))


@pytest.mark.parametrize("output_type, outputs, expected, passes", [
    (OutputType.ORDERED, [ONES, ONES + 9e-5], [ONES, ONES], True),
    (OutputType.ORDERED, [ONES], [ONES + 2e-4 * (np.arange(10) == 3)], False),
    (OutputType.ORDERED, [ONES], [ONES.reshape(10)], False),
    (OutputType.ORDERED, [ONES], None, False),
    (OutputType.ORDERED, (ONES,), [ONES], False),
    (OutputType.ORDERED, [ONES.tolist()], [ONES], False),
    # an output missing from one side fails, whichever side lacks it
    (OutputType.ORDERED, [ONES, ONES], [ONES, ONES, ONES], False),
    (OutputType.ORDERED, [ONES, ONES, ONES], [ONES, ONES], False),
    (OutputType.DICT, {"a": ONES}, None, True),
    (OutputType.DICT, {"a": ONES.tolist()}, None, False),
    (OutputType.DICT, {"a": ONES, "b": ONES}, {"b": ONES, "a": ONES + 5e-5}, True),
    (OutputType.DICT, {"a": ONES}, {"a": ONES + 1e-3}, False),
    (OutputType.DICT, {"a": ONES, "b": ONES}, {"a": ONES}, False),
    (OutputType.DICT, {"a": ONES}, {"a": ONES, "b": ONES}, False),
    (OutputType.DICT, [ONES], [ONES], False),
    ("plain", [ONES], [ONES], True),
    ("dict", {"a": ONES}, {"a": ONES}, True),
    # a layout the contract does not know cannot be compared, so it cannot pass
    ("tuple", [ONES], [ONES], False),
])
def test_validate_outputs(output_type, outputs, expected, passes):
    case = contract.AbstractInferencerTest("test_forward_pass")
    case.setUp()
    case.output_type = OutputType.ORDERED if output_type == "plain" else output_type
    if passes:
        case.validate_outputs(outputs, expected)
    else:
        with pytest.raises(AssertionError):
            case.validate_outputs(outputs, expected)


def test_with_input_dims_swaps_for_the_block(tmp_path):
    path = str(tmp_path / "weights.npy")
    np.save(path, np.ones((3, 2), np.float32))
    adapter = ContractAdapter(path, input_dims=[(3,)])
    with with_input_dims(adapter, None) as bound:
        assert bound is None and adapter.input_dims is None
    assert adapter.input_dims == [(3,)]
    with pytest.raises(KeyError):
        with with_input_dims(adapter, [(4,)]):
            assert adapter.input_dims == [(4,)]
            raise KeyError("x")
    assert adapter.input_dims == [(3,)]


def test_every_check_passes_for_a_sound_adapter(suite_class, capsys):
    Suite = suite_class()
    result, report = run_checks(Suite)
    assert result.wasSuccessful(), report
    assert result.testsRun == len(CHECKS) == 15
    assert ("\nLoads a model, and then runs predict() and benchmark() with the autofetched input dimensions and "
            "batch size. ... ok\n") in report
    out = capsys.readouterr().out
    for line in ("Testing timed predict...", "Timed predict passed", "Passed.", "<ModelBenchmarks: {"):
        assert line in out
    assert "5 forward passes took " in out


@pytest.mark.parametrize("config, notice", [
    ({"static_batch_size": 0, "try_fetch_static_batch_size": False}, "The inferencer has defined static_batch_size, skipping the dynamic batch size test."),
    ({"try_fetch_input_dimensions": False}, "Skipping example inputs property test - try_fetch_input_dimensions is False"),
])
def test_checks_that_do_not_apply_print_a_notice_and_pass(suite_class, capsys, config, notice):
    result, report = run_checks(suite_class(**config))
    assert result.wasSuccessful(), report
    assert result.skipped == []
    assert notice + "\n" in capsys.readouterr().out


class DropsAnOutput(ContractAdapter):
    def predict(self, x=None, **kwargs):
        return super().predict(x, **kwargs)[:-1]


class Unstable(ContractAdapter):
    def predict(self, x=None, **kwargs):
        return [out + np.random.random(out.shape) * 1e-2 for out in super().predict(x, **kwargs)]


class RefillsItsBuffer(Unstable):
    """Hands out the same output array on every call, refilled: results kept by the caller change."""

    def predict(self, x=None, **kwargs):
        fresh = super().predict(x, **kwargs)[0]
        buffers = self.__dict__.setdefault("buffers", {})
        buffer = buffers.setdefault(fresh.shape, np.empty(fresh.shape, fresh.dtype))
        buffer[...] = fresh
        return [buffer]


class AcceptsAnyShape(ContractAdapter):
    def predict(self, x=None, **kwargs):
        return [np.zeros((1, 2), np.float32)]


class ImportFailsInside(ContractAdapter):
    def predict(self, x=None, **kwargs):
        if np.ndim(x) == 7:
            import tarvex_no_such_runtime  # noqa: F401  (a runtime missing from the installation)
        return super().predict(x, **kwargs)


class ForwardPassReturns(ContractAdapter):
    def _forward_pass(self, x, **kwargs):
        return self.predict(x)


class FetchesMissingDims(ContractAdapter):
    def benchmark(self, batch_size=None, input_dimensions=None, **kwargs):
        if not input_dimensions and not self._input_dims:
            input_dimensions = self.fetch_model_input_dimensions()
        return super().benchmark(batch_size, input_dimensions=input_dimensions, **kwargs)


class IntegerTime(ContractAdapter):
    def timed_predict(self, x):
        outputs, elapsed = super().timed_predict(x)
        return outputs, int(elapsed) + 1


class ReportsTheWrongDims(ContractAdapter):
    def fetch_model_input_dimensions(self):
        return [(4,)]


class LibraryErrorOnLoad(ContractAdapter):
    def _load_model(self):
        raise TarvexError("cannot load")


E2E, SWAP, EQUALS_CALL = ("test_e2e_load_predict_benchmark",
                          "test_changing_inputs_dimensions_returns_consistent_outputs",
                          "test_predict_output_equals_call")


@pytest.mark.parametrize("adapter, expected", [
    (DropsAnOutput, {E2E: "failure", "test_benchmark_with_none_input_dimensions_raises_error": "failure",
                     "test_benchmark_with_warmup_calls": "failure"}),
    (Unstable, {E2E: "failure", SWAP: "failure", EQUALS_CALL: "failure"}),
    # without copies the kept results would be the very buffer compared with itself, and pass
    (RefillsItsBuffer, {E2E: "failure", SWAP: "failure", EQUALS_CALL: "failure"}),
    (AcceptsAnyShape, {"test_predict_with_invalid_input_dimensions_raises_exception": "failure"}),
    # a failed import inside the library is an error of the check, not the exception it expects
    (ImportFailsInside, {"test_predict_with_invalid_input_dimensions_raises_exception": "error"}),
    (ForwardPassReturns, {"test_forward_pass": "failure"}),
    (FetchesMissingDims, {E2E: "failure", "test_benchmark_with_none_input_dimensions_raises_error": "failure"}),
    (IntegerTime, {E2E: "failure"}),
    (ReportsTheWrongDims, {E2E: "failure"}),
    (LibraryErrorOnLoad, {name: "error" for name in CHECKS if name != "test_example_inputs_property"}),
], ids=lambda value: value.__name__ if isinstance(value, type) else "")
def test_a_planted_fault_fails_the_checks_that_cover_it(suite_class, capsys, adapter, expected):
    config = {"try_fetch_input_dimensions": False} if adapter is LibraryErrorOnLoad else {}
    result, report = run_checks(suite_class(adapter, **config))
    assert outcome(result) == expected, report
    assert result.testsRun == 15


@pytest.mark.parametrize("config, expected", [
    ({"input_dtype": np.float64}, {"test_fetch_input_dtype": "failure"}),
    ({"static_batch_size": 2}, {"test_get_batch_size": "failure"}),
    ({"inferencer_type": None}, {"test_initialization_with_default_api": "failure",
                                 "test_initialize_without_framework_type": "error"}),
])
def test_a_configuration_the_adapter_does_not_meet_fails(suite_class, capsys, config, expected):
    result, report = run_checks(suite_class(**config))
    assert outcome(result) == expected, report


def test_named_inputs(suite_class, capsys):
    named = {"input": np.ones((2, 3), np.float32)}
    result, report = run_checks(suite_class(test_keyword_arguments_inputs_for_inference=True,
                                            predict_keyword_arguments=named),
                                ["test_benchmark_with_keyword_arguments", "test_inference_with_keyword_arguments"])
    assert result.wasSuccessful(), report
    assert list(named) == ["input"]  # the suite's own inputs are not changed by the benchmark check

    class TakesBoth(ContractAdapter):
        def predict(self, x=None, **kwargs):
            return ContractAdapter.predict(self, kwargs.pop("input", x))

    result, report = run_checks(suite_class(TakesBoth, test_keyword_arguments_inputs_for_inference=True,
                                            predict_keyword_arguments=named),
                                ["test_inference_with_keyword_arguments"])
    assert outcome(result) == {"test_inference_with_keyword_arguments": "failure"}, report
    # a named input that collides with benchmark's own keywords is refused by the call itself
    result, report = run_checks(suite_class(test_keyword_arguments_inputs_for_inference=True,
                                            predict_keyword_arguments={"batch_size": 1}),
                                ["test_benchmark_with_keyword_arguments"])
    assert outcome(result) == {"test_benchmark_with_keyword_arguments": "error"}
    assert "TypeError" in report

