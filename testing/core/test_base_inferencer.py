"""The inferencer base: construction template, input rules, dummy inputs, legend and benchmark."""
import gc
import logging
import os

import numpy as np
import pytest

from tarvex import FrameworkType, InferenceHardware
from tarvex.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from tarvex.common.data_classes.tensor_metadata import TensorMetadata
from tarvex.common.exceptions import (FailedToLoadCheckpointError, ForwardPassNotImplemented,
                                      InputDimensionsNotSpecifiedError)
from tarvex.frameworks import base_inferencer
from tarvex.frameworks.base_inferencer import BaseInferencer

from adapters import NumpyInferencer
from conftest import records_of


@pytest.fixture
def records(monkeypatch):
    """Records logged by the test adapters (their logger is named after their module)."""
    return records_of(monkeypatch, NumpyInferencer.__module__)


@pytest.fixture
def weights_file(tmp_path):
    path = tmp_path / "weights.npy"
    np.save(path, np.arange(6, dtype=np.float32).reshape(3, 2))
    return str(path)


@pytest.fixture
def inferencer(weights_file):
    return NumpyInferencer(weights_file)


def test_abstract_classes_cannot_be_built(weights_file):
    with pytest.raises(TypeError):
        BaseInferencer("x")

    class NoPredict(NumpyInferencer):
        predict = BaseInferencer.predict

    with pytest.raises(TypeError, match="predict"):
        NoPredict(weights_file)
    assert set(BaseInferencer.__abstractmethods__) == {
        "_assert_loaded_successfully", "_load_model", "_dispose_all_resources", "predict", "framework_type",
        "framework_version"}


def test_construction_fills_defaults_from_the_model(inferencer, weights_file):
    assert inferencer.checkpoint_file == weights_file
    assert inferencer.inference_hardware is InferenceHardware.CPU  # no GPU on this machine
    assert inferencer.input_dims == [(3,)]
    assert inferencer.inference_dtype is np.float32
    assert inferencer.static_batch_size is None
    assert inferencer._system_startpoint_memory_used is None
    assert inferencer._logger.name == "adapters"  # named after the module of the concrete class
    assert "_input_dims" in vars(inferencer) and "_logger" in vars(inferencer)
    del inferencer._input_dims  # instance fields are plain attributes
    assert not hasattr(inferencer, "_input_dims")


@pytest.mark.parametrize("fetched, expected", [
    (None, np.float32), ([], np.float32), (NotImplementedError, np.float32), ([np.int64], [np.int64])])
def test_fetched_dtype(weights_file, monkeypatch, fetched, expected):
    monkeypatch.setattr(NumpyInferencer, "fetched_dtype", fetched)
    assert NumpyInferencer(weights_file).inference_dtype == expected


def test_caller_values_win_and_missing_dims_warn(weights_file, monkeypatch, records):
    monkeypatch.setattr(NumpyInferencer, "fetched_batch", 8)
    given = NumpyInferencer(weights_file, inference_hardware="cpu", input_dims=[], static_batch_size=0,
                            inference_dtype=np.float16)
    assert (given.inference_hardware, given.input_dims, given.static_batch_size, given.inference_dtype) == \
        ("cpu", [], 0, np.float16)
    assert NumpyInferencer(weights_file).static_batch_size == 8

    monkeypatch.setattr(NumpyInferencer, "fetched_dims", None)
    missing = NumpyInferencer(weights_file, logging_verbosity=logging.INFO)
    assert missing.input_dims is None
    warnings = [r for r in records.records if "could not be fetched automatically" in r.getMessage()]
    assert len(warnings) == 1 and weights_file in warnings[0].getMessage()
    assert warnings[0].module == "base_inferencer"


def test_failed_load_reports_the_component(tmp_path):
    class Empty(NumpyInferencer):
        def _load_model(self):
            self.weights = np.zeros(0)

        def _assert_loaded_successfully(self):
            self._assert_checkpoint_component(self.weights.size, "weights are empty")

    with pytest.raises(FailedToLoadCheckpointError) as info:
        Empty(str(tmp_path))
    assert info.value.args == ("weights are empty",)


def test_helpers_for_adapters(inferencer):
    for value in (None, [], 0, False):
        with pytest.raises(FailedToLoadCheckpointError):
            inferencer._assert_checkpoint_component(value, "msg")
    assert inferencer._assert_checkpoint_component([1], "msg") is None
    inferencer._delete_instance_resource("not_there")
    inferencer._delete_instance_resource("weights")
    assert not hasattr(inferencer, "weights")


def test_finaliser_disposes(weights_file):
    NumpyInferencer.disposed_total = 0
    NumpyInferencer(weights_file)
    gc.collect()
    assert NumpyInferencer.disposed_total == 1


@pytest.mark.parametrize("value, stored, error", [
    ((3, 224, 224), [(3, 224, 224)], None),
    ([(3,), (5, 2)], [(3,), (5, 2)], None),
    ([(3,), "not a tuple"], [(3,), "not a tuple"], None),
    ([(3, "x")], [(3, "x")], None),
    (None, None, None),
    ([], [], None),
    ((), None, "input_dims is an list of an empty tuple."),
    ([[3, 4]], None, "input_dims first element is not a tuple, got: [[3, 4]]"),
    ([("N", 3)], None, "input_dims must be a list of tuples of ints, representing the inputs shapes, got: [('N', 3)]"),
    ("abc", None, "input_dims must be a list"),
    ({"a": 1}, None, "input_dims must be a list"),
])
def test_input_dims_setter(inferencer, value, stored, error):
    if error is None:
        inferencer.input_dims = value
        assert inferencer.input_dims == stored
    else:
        with pytest.raises(AssertionError) as info:
            inferencer.input_dims = value
        assert str(info.value) == error
        assert inferencer.input_dims == [(3,)]  # unchanged


def test_constructor_checks_input_dims_before_loading(weights_file):
    with pytest.raises(AssertionError, match="must be a list"):
        NumpyInferencer(weights_file, input_dims="bad")


def test_static_batch_size_is_unchecked(inferencer):
    for value in (-5, "many"):
        inferencer.static_batch_size = value
        assert inferencer.static_batch_size == value


@pytest.mark.parametrize("dimensions, expected", [
    (None, False), ((8, 3), False), ([8, 3], 8), ([[4, 3], [1]], 4), ([(4, 3)], 4),
    ([-1, 3], False), ([0, 3], False), ([None, 3], False), ([False, 3], False), (["N", 3], False),
    ([], IndexError),
])
def test_is_batch_size_static(dimensions, expected):
    if expected is IndexError:
        with pytest.raises(IndexError):
            BaseInferencer._is_batch_size_static(dimensions)
    else:
        assert BaseInferencer._is_batch_size_static(dimensions) is expected or \
            BaseInferencer._is_batch_size_static(dimensions) == expected


def test_dynamic_batch_indicators():
    assert base_inferencer.DYNAMIC_BATCH_SIZE_INDICATORS == [-1, 0, "N", None, False]
    assert BaseInferencer._dynamic_batch_size_indicators is base_inferencer.DYNAMIC_BATCH_SIZE_INDICATORS


@pytest.mark.parametrize("dims, dtype, shapes, types", [
    ((3, 4), np.float32, [(1, 3, 4)], [np.float32]),
    ([(3,), (5, 2)], np.int64, [(1, 3), (1, 5, 2)], [np.int64, np.int64]),
    ([(3,), (5,)], [np.float32, np.int32], [(1, 3), (1, 5)], [np.float32, np.int32]),
    ([(3,), (5,), (2,)], [np.float32, np.int32], [(1, 3), (1, 5), (1, 2)], [np.float32, np.int32, np.float32]),
])
def test_build_dummy_inputs(inferencer, dims, dtype, shapes, types):
    samples = inferencer._build_dummy_inputs(dims, dtype)
    assert [s.shape for s in samples] == shapes and [s.dtype for s in samples] == [np.dtype(t) for t in types]
    for sample in samples:
        assert ((sample >= 0) & (sample < 1)).all()
        if sample.dtype.kind == "i":
            assert not sample.any()


def test_dummy_inputs_default_to_the_inferencer_dtype(inferencer):
    inferencer._inference_dtype = np.float16
    assert inferencer._build_dummy_inputs([(3,)])[0].dtype == np.float16
    inferencer._inference_dtype = [np.int8, np.float64]
    assert [s.dtype for s in inferencer._build_dummy_inputs([(3,), (2,)])] == [np.int8, np.float64]


def test_dummy_batch(inferencer):
    sample = np.random.random((1, 3))
    batch, = inferencer._build_dummy_batch([sample], 4, np.float32)
    assert batch.shape == (4, 3) and batch.dtype == np.float32 and (batch == batch[0]).all()


@pytest.mark.parametrize("call", [
    lambda inf: inf._build_dummy_batch([np.zeros((1, 2))] * 3, 2, [np.float32, np.int32]),
    lambda inf: inf._build_dummy_inputs([(2,), (3,)], []),
])
def test_dummy_builders_refuse_to_drop_inputs(inferencer, call):
    with pytest.raises(ValueError):
        call(inferencer)


def test_example_inputs(inferencer, monkeypatch):
    metadata = [TensorMetadata(name="x", datatype=np.float32, shape=[-1, 3, 4])]
    monkeypatch.setattr(NumpyInferencer, "_get_inputs_metadata", lambda self: metadata)
    described = NumpyInferencer(inferencer.checkpoint_file)
    batch, = described.example_inputs
    assert batch.shape == (1, 3, 4)
    monkeypatch.setattr(NumpyInferencer, "fetched_batch", 8)
    assert NumpyInferencer(inferencer.checkpoint_file).example_inputs[0].shape == (8, 3, 4)
    assert not np.array_equal(described.example_inputs[0], described.example_inputs[0])


def test_example_inputs_fails_without_shapes_or_types(inferencer):
    inferencer._input_dims = None
    with pytest.raises(AssertionError, match="Input dimensions were not supplied"):
        inferencer.example_inputs
    inferencer._input_dims = [(3,)]
    with pytest.raises(AssertionError, match="Input data types were not supplied"):
        inferencer.example_inputs  # the fetch hook gives no types


def test_example_inputs_with_model_dtype(weights_file, monkeypatch):
    monkeypatch.setattr(NumpyInferencer, "fetched_dtype", [np.float32])
    assert NumpyInferencer(weights_file).example_inputs[0].dtype == np.float32


def test_legend(inferencer, weights_file):
    legend = inferencer.legend
    assert list(legend) == ["model_path", "model_inputs", "model_outputs", "inference_hardware", "framework"]
    assert legend["model_path"] == weights_file and legend["model_inputs"] == [] and legend["model_outputs"] == []
    assert legend["inference_hardware"] is InferenceHardware.CPU
    assert legend["framework"] == {"type": FrameworkType.ONNX, "version": "1.2.3"}
    assert legend is not inferencer.legend


def test_legend_merges_extras_and_tolerates_missing_metadata(inferencer, monkeypatch, records):
    monkeypatch.setattr(NumpyInferencer, "get_framework_specific_metadata",
                        lambda self: {"model_path": "replaced", "extra": 1})
    legend = inferencer.legend
    assert list(legend) == ["model_path", "model_inputs", "model_outputs", "inference_hardware", "framework", "extra"]
    assert legend["model_path"] == "replaced"

    def not_implemented(self):
        raise NotImplementedError

    monkeypatch.setattr(NumpyInferencer, "_get_outputs_metadata", not_implemented)
    legend = inferencer.legend
    assert legend["model_inputs"] is None and legend["model_outputs"] is None
    assert "Legend will not include inputs/outputs metadata (NumpyInferencer model)." in records.text


def test_print_legend(inferencer, capsys):
    inferencer._print_legend()
    assert "'framework': {" in capsys.readouterr().out


def test_metadata_is_cached_per_instance(inferencer, monkeypatch):
    calls = []
    monkeypatch.setattr(NumpyInferencer, "_get_inputs_metadata", lambda self: calls.append(1) or [])
    first = inferencer.inputs_metadata
    assert inferencer.inputs_metadata is first and len(calls) == 1
    inferencer.legend
    inferencer.legend
    assert len(calls) == 3


@pytest.mark.parametrize("ms, n, expected", [
    ([1.0, 5.0, 3.0, 5.0, 2.0], 3, [1, 3, 2]),
    ([1.0, 5.0, 3.0, 5.0, 2.0], 10, [1, 3, 2, 4, 0]),
    ([4.0, 7.0, 7.0, 7.0], 2, [1, 2]),
])
def test_bottlenecks(inferencer, monkeypatch, ms, n, expected):
    pd = pytest.importorskip("pandas")
    table = pd.DataFrame({"Layer Name": ["l%d" % i for i in range(len(ms))], "ms": ms,
                          "Percentage": [100 * v / sum(ms) for v in ms]})
    monkeypatch.setattr(NumpyInferencer, "get_layers_profile_dataframe", lambda self: table)
    ranked = inferencer.get_bottlenecks(n)
    assert list(ranked.index) == expected and list(ranked.columns) == ["Layer Name", "ms", "Percentage"]
    assert list(table.index) == list(range(len(ms)))  # the table itself is untouched


def test_bottlenecks_need_a_profile(inferencer):
    with pytest.raises(NotImplementedError, match="get_layers_profile_dataframe is not implemented for NumpyInferencer"):
        inferencer.get_bottlenecks()


def test_log_predict_shapes(inferencer, records):
    inferencer._logger.setLevel(logging.DEBUG)
    a, b = np.zeros((8, 3), np.float32), np.zeros((8,), np.int64)
    cases = [
        ({"x": [a, b]}, ["    x[0] -> (8, 3), dtype=float32", "    x[1] -> (8,), dtype=int64"]),
        ({"x": a}, ["    x -> (8, 3), dtype=float32"]),
        ({"x": (a, b)}, ["    x -> tuple"]),
        ({"a": {"b": [a]}}, ["    a[b][0] -> (8, 3), dtype=float32"]),
    ]
    for args, lines in cases:
        records.records.clear()
        inferencer._log_predict_shapes(args)
        assert [r.getMessage() for r in records.records] == ["Benchmarking the model using inputs:"] + lines


def test_call_and_timed_predict(inferencer):
    x = [np.ones((2, 3), np.float32)]
    assert np.array_equal(inferencer(x)[0], inferencer.predict(x)[0])
    outputs, elapsed = inferencer.timed_predict(x)
    assert outputs[0].shape == (2, 2) and isinstance(elapsed, float) and elapsed >= 0
    with pytest.raises(ForwardPassNotImplemented):
        inferencer._forward_pass(x)


def test_benchmark_by_repetitions(inferencer):
    telemetry = {}
    record = inferencer.benchmark(batch_size=4, repetitions=7, warmup_calls=3, telemetry_dict=telemetry)
    assert isinstance(record, ModelBenchmarks)
    assert len(inferencer.calls) == 10
    assert [c.get("telemetry_dict") for c in inferencer.calls] == [None] * 3 + [telemetry] * 7
    assert record.batch_size == 4 and record.inference_hardware == "CPU" and record.tarvex_version == "3.6.0"
    assert record.framework_type == "onnx" and record.framework_version == "1.2.3" and record.include_io is True
    assert record.throughput == pytest.approx(1000 / record.batch_inf_time * 4)
    assert record.sample_inf_time == pytest.approx(record.batch_inf_time / 4)
    assert record.batch_inf_time_variance >= 0
    assert record.system_startpoint_memory_used is None and record.total_memory_size is None
    assert record.model_memory_used == pytest.approx(os.path.getsize(inferencer.checkpoint_file) / 1048576)
    assert record.h_to_d_mean is None and isinstance(record.ctime, int) and "__" in record.date


def test_benchmark_statistics_are_mean_and_population_variance(inferencer, monkeypatch):
    times = iter([10.0, 20.0, 30.0, 60.0])

    class FakeTimer:
        def start(self):
            pass

        def stop(self):
            return next(times)

    monkeypatch.setattr(NumpyInferencer, "_get_timer", lambda self: FakeTimer())
    record = inferencer.benchmark(batch_size=8, repetitions=4, warmup_calls=0)
    assert record.batch_inf_time == 30.0 and record.batch_inf_time_variance == 350.0
    assert record.throughput == pytest.approx(1000 / 30.0 * 8)


def test_benchmark_duration_from_the_module_setting(inferencer, monkeypatch):
    monkeypatch.setattr(base_inferencer, "BENCHMARK_DURATION", 0.02)
    inferencer.benchmark(batch_size=1, warmup_calls=0)
    assert len(inferencer.calls) > 0 and len(inferencer.calls) % 100 == 0
    inferencer.calls.clear()
    inferencer.benchmark(batch_size=1, duration_sec=0.01, repetitions=7, warmup_calls=0)  # duration wins
    assert len(inferencer.calls) % 100 == 0


def test_benchmark_with_named_inputs_and_dims(inferencer):
    inferencer._input_dims = None
    with pytest.raises(InputDimensionsNotSpecifiedError):
        inferencer.benchmark(batch_size=1, repetitions=1, x=[np.ones((1, 3))])
    record = inferencer.benchmark(batch_size=2, input_dimensions=(3,), repetitions=2, warmup_calls=0,
                                  x=[np.ones((2, 3))])
    assert record.batch_size == 2 and all(c == {} for c in inferencer.calls)


def test_benchmark_refuses_a_named_input_that_repeats_a_loop_keyword(inferencer):
    # the interpreter's rule for `_benchmark_loop(benchmark_iter=..., **predict_args)`
    with pytest.raises(TypeError) as caught:
        inferencer.benchmark(batch_size=1, repetitions=1, warmup_calls=0, x=[np.ones((1, 3))],
                             benchmark_iter=range(5))
    assert str(caught.value) == "_benchmark_loop() got multiple values for keyword argument 'benchmark_iter'"


def test_benchmark_rejects_empty_output_and_missing_forward_pass(inferencer, monkeypatch, records):
    with pytest.raises(ForwardPassNotImplemented):
        inferencer.benchmark(batch_size=1, repetitions=2, warmup_calls=1, include_io=False)
    assert "Forward pass only measurement is not available for this inferencer yet." in records.text
    monkeypatch.setattr(NumpyInferencer, "predict", lambda self, x=None, **kw: [])
    with pytest.raises(AssertionError) as info:
        inferencer.benchmark(batch_size=1, repetitions=1)
    assert str(info.value) == "The model output is not valid. The benchmark can not run in an accurate way, Output: []"


def test_timed_iterator():
    assert list(base_inferencer._timed_benchmark_iter(0.0)) == []
    items = list(base_inferencer._timed_benchmark_iter(0.001, resolution=10))
    assert items == list(range(len(items))) and len(items) % 10 == 0 and items


def test_model_size_of_a_folder_counts_its_files(tmp_path, weights_file):
    folder = tmp_path / "saved"
    (folder / "variables").mkdir(parents=True)
    (folder / "saved_model.pb").write_bytes(b"x" * 1048576)
    (folder / "variables" / "data").write_bytes(b"y" * 524288)

    class FolderInferencer(NumpyInferencer):
        def _load_model(self):
            self.weights = np.load(weights_file)

    inferencer = FolderInferencer(str(folder))
    assert inferencer._get_model_size() == pytest.approx(1.5)
    assert inferencer._model_memory_size == pytest.approx(1.5)
    (folder / "saved_model.pb").unlink()
    assert inferencer._model_memory_size == pytest.approx(1.5)  # cached


def test_model_size_of_a_folder_counts_linked_files_once_per_link_without_looping(tmp_path, weights_file):
    outside = tmp_path / "outside"
    (outside / "shared").mkdir(parents=True)
    (outside / "big").write_bytes(b"b" * 524288)
    (outside / "shared" / "part").write_bytes(b"p" * 262144)
    folder = tmp_path / "saved"
    folder.mkdir()
    (folder / "saved_model.pb").write_bytes(b"x" * 1048576)
    os.symlink(str(outside / "big"), str(folder / "weights"))       # a linked file: its target's size
    os.symlink(str(outside / "shared"), str(folder / "shared"))     # a linked folder: walked once
    os.symlink("..", str(outside / "shared" / "loop"))               # a loop back through the linked folder
    os.symlink(str(folder / "gone"), str(folder / "dangling"))      # leads nowhere: nothing

    class FolderInferencer(NumpyInferencer):
        def _load_model(self):
            self.weights = np.load(weights_file)

    # 1 MiB + 0.5 MiB through the file link + 0.25 MiB in the linked folder; the loop reaches "outside"
    # once more, whose "big" file counts again there (0.5 MiB), and nothing is walked twice
    assert FolderInferencer(str(folder))._get_model_size() == pytest.approx(2.25)


class FakeGpuWrapper:
    gpus = [object()]

    @classmethod
    def getGPUs(cls):
        return cls.gpus

    @staticmethod
    def get_memory(gpu, attr="used"):
        return {"used": 100.0, "total": 4096.0}[attr]


class FakeBoardWrapper:
    @staticmethod
    def get_memory(attr="used"):
        return {"used": 7.0, "total": 8.0}[attr]


class MissingBoardWrapper:
    @staticmethod
    def get_memory(attr="used"):
        raise NameError("name 'jtop' is not defined")


@pytest.mark.parametrize("gpus, board, expected", [
    ([object()], FakeBoardWrapper, (100.0, 4096.0)),
    ([], FakeBoardWrapper, (7.0, 8.0)),
    ([], MissingBoardWrapper, EnvironmentError),
])
def test_gpu_memory_figures(inferencer, monkeypatch, gpus, board, expected):
    monkeypatch.setattr(FakeGpuWrapper, "gpus", gpus)
    monkeypatch.setattr(base_inferencer, "GPUtil", FakeGpuWrapper)
    monkeypatch.setattr(base_inferencer, "jtop", board)
    inferencer._inference_hardware = "gpu"
    if expected is EnvironmentError:
        with pytest.raises(EnvironmentError, match="Cannot get GPU memory size because jtop could not be imported."):
            inferencer._get_memory("used")
    else:
        assert (inferencer._get_memory("used"), inferencer._get_memory("total")) == expected


def test_cpu_memory_is_none_with_optional_warning(inferencer, records):
    assert inferencer._get_memory("used") is None
    assert not records.records
    assert inferencer._get_memory("used", warn=True) is None
    assert "CPU memory profiling is not currently not supported" in records.text
