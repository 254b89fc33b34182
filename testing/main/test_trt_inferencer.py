"""The TensorRT adapter on the TensorRT and PyCUDA stand-ins (standins/tensorrt, standins/pycuda).

Most tests build TRTInferencer in this process with the stand-ins on the path (the GPU memory reading
of the base is faked); the loading front end, which needs a visible GPU, and the import without
TensorRT run in child processes.
"""
import json
import logging
import os
import pickle
import sys
import threading
import types

import numpy as np
import pytest

from conftest import ROOT
import trt_engines
from trt_engines import LAYOUT_IDS, LAYOUTS, affine_relu, binding, device_torch

STANDINS = os.path.join(ROOT, "standins")
ENGINE_MODULE = "tarvex.frameworks.engines.trt_engine"
MODULE = "tarvex.frameworks.trt_inferencer"

# x (n, 3) -> y = relu(x @ W); profile n in 1..8 with optimum 4
AFFINE = dict(trt_engines.AFFINE, device_memory_size=3 * 1048576)
# the same, with a fixed batch of 1
STATIC = dict(AFFINE, name="static", device_memory_size=0,
              bindings=[binding("x", (1, 3), True), binding("y", (1, 2), False)], profiles=[{"x": [[1, 3]] * 3}])
# b (4,) int32 -> t = b, and a (n, 2) float32 -> s = 2a; bindings b, s, a, t (an output between the inputs)
MIXED = {"name": "mixed",
         "bindings": [binding("b", (4,), True, "int32"), binding("s", (-1, 2), False), binding("a", (-1, 2), True),
                      binding("t", (4,), False, "int32")],
         "profiles": [{"b": [[4]] * 3, "a": [[1, 2], [4, 2], [8, 2]]}],
         "layers": [{"name": "twice", "op": "scale", "inputs": ["a"], "outputs": ["s"], "scale": 2.0},
                    {"name": "copy", "op": "identity", "inputs": ["b"], "outputs": ["t"]}]}
# a first input of one axis: x (100,) -> y = relu(x)
ONE_AXIS = {"name": "one_axis", "bindings": [binding("x", (100,), True), binding("y", (100,), False)],
            "layers": [{"name": "act", "op": "relu", "inputs": ["x"], "outputs": ["y"]}]}


# ---- the module, in this process --------------------------------------------------------------

@pytest.fixture(scope="module")
def modules():
    """(engine module, adapter module) imported with the stand-ins on the path; all leave sys.modules afterwards."""
    import importlib
    sys.path.insert(0, STANDINS)
    sys.modules.pop(MODULE, None)  # a module imported without TensorRT holds no adapter
    try:
        te = importlib.import_module(ENGINE_MODULE)
        importlib.import_module("pycuda.autoprimaryctx")
        yield te, importlib.import_module(MODULE)
    finally:
        sys.path.remove(STANDINS)
        for name in [m for m in sys.modules if m.split(".")[0] in ("tensorrt", "pycuda") or m in (ENGINE_MODULE, MODULE)]:
            del sys.modules[name]


@pytest.fixture
def te(modules):
    return modules[0]


@pytest.fixture
def ti(modules):
    return modules[1]


@pytest.fixture(autouse=True)
def gpu_memory(monkeypatch):
    """A GPU whose memory the base can read (the construction records the memory in use)."""
    from tarvex.frameworks import base_inferencer

    class Gpus:
        @staticmethod
        def getGPUs():
            return ["gpu0"]

        @staticmethod
        def get_memory(gpu, attr="used"):
            return {"used": 100.0, "total": 8000.0}[attr]
    monkeypatch.setattr(base_inferencer, "GPUtil", Gpus)


@pytest.fixture
def make(ti, tmp_path):
    """Builds adapters on engine files of their own."""
    from tensorrt import _format
    made = []

    def build(description=AFFINE, **kwargs):
        path = tmp_path / ("m%d.engine" % len(made))
        path.write_bytes(_format.engine_bytes(description))
        made.append(path)
        return ti.TRTInferencer(str(path), **kwargs)
    return build


@pytest.fixture
def host_torch(te, monkeypatch):
    """torch whose "cuda" tensors live in the stand-in's device memory (host memory), each freed when it goes."""
    monkeypatch.setattr(te, "torch", types.SimpleNamespace(empty=device_torch(te.cuda)))


class RunSpy:
    """Counts the runner's runs and keeps the telemetry dictionary of each."""

    def __init__(self, runner):
        self.calls = []
        self._run = runner.run
        runner.run = self

    def __call__(self, **kwargs):
        self.calls.append(kwargs.get("telemetry_dict"))
        return self._run(**kwargs)


# ---- construction and model facts -------------------------------------------------------------

FACTS = [
    # name, engine, constructor keywords, max batch, sizes, per-sample sizes, static batch, data type
    ("dynamic batch", AFFINE, {}, 4, [(4, 3)], [(3,)], 4, [np.float32]),
    ("two inputs, the first of one axis", MIXED, {}, None, [(4,), (4, 2)], [(4,), (2,)], None, [np.int32, np.float32]),
    ("first input of one axis", ONE_AXIS, {}, None, [(100,)], [(100,)], None, [np.float32]),
    ("caller's batch and type", AFFINE, {"static_batch_size": 16, "inference_dtype": np.int64}, 4, [(4, 3)], [(3,)],
     16, np.int64),
    ("hardware and sizes of the caller ignored", AFFINE, {"inference_hardware": "cpu", "input_dims": [(1, 2)]}, 4,
     [(4, 3)], [(3,)], 4, [np.float32]),
]


@pytest.mark.parametrize("name, engine, kwargs, max_batch, sizes, per_sample, static, dtype", FACTS,
                         ids=[f[0] for f in FACTS])
def test_facts_come_from_the_engine(make, ti, name, engine, kwargs, max_batch, sizes, per_sample, static, dtype):
    model = make(engine, **kwargs)
    assert model.max_batch_size == max_batch and model.fetch_model_batch_size() == max_batch
    assert model.input_sizes_from_graph == sizes and model.input_sizes_from_graph_without_bs == per_sample
    assert model.fetch_model_input_dimensions() is model.input_sizes_from_graph_without_bs is model._input_dims
    assert model.static_batch_size == static and model.inference_dtype == dtype
    assert model.inference_hardware == ti.InferenceHardware.GPU
    assert model.fetch_model_input_dtype() == ([np.int32, np.float32] if engine is MIXED else [np.float32])


def test_framework_size_and_release(make, ti, te):
    model = make()
    assert model.framework_type == ti.FrameworkType.TENSORRT == "trt"
    assert model.framework_version == te.TRT_VERSION == ti.TRT_VERSION
    assert model._get_model_size() == 3.0 and make(STATIC)._get_model_size() == 0.0
    assert model._get_timer()._GPUTimer__stream is model.model.stream
    model._dispose_all_resources()
    model._dispose_all_resources()
    assert not hasattr(model, "model")


@pytest.mark.parametrize("device", ["0", 0.0, None])
def test_device_must_be_an_integer(ti, tmp_path, device):
    model = ti.TRTInferencer.__new__(ti.TRTInferencer)
    with pytest.raises(AssertionError, match="^The device argument must be an integer.$"):
        model.__init__(str(tmp_path / "never-read"), device=device)
    assert model.model is None and not hasattr(model, "_checkpoint_file")


SEP = os.linesep
LOAD_ERRORS = [
    # raised by the runner, expected class name, expected text ({} is the checkpoint path)
    (RuntimeError("no kernel image"), "ModelFrameworkRuntimeError", SEP.join([
        "TensorRT ran into an error while loading the model.",
        "Please verify the TensorRT model matches the current hardware and that the version of TensorRT match.",
        "TensorRT checkpoints (serialized engines) that were optimized for other TensorRT versions, or different "
        "hardware type, will not load on the current machine.",
        "Error: no kernel image"])),
    (ValueError("bad shape"), "ModelValueError",
     "TensorRT received an invalid value/arguement an error while loading the model: bad shape"),
    (pickle.UnpicklingError("truncated"), "FailedToLoadCheckpointError", SEP.join([
        "The model checkpoint could not be deserialized.",
        "Please verify that the checkpoint is a valid TensorRT checkpoint, at {}.", "Error: truncated"])),
    (KeyError("engine"), "KeyError", None),
]


@pytest.mark.parametrize("raised, expected, text", LOAD_ERRORS, ids=[e[1] for e in LOAD_ERRORS])
def test_load_errors_are_mapped(ti, tmp_path, monkeypatch, raised, expected, text):
    def runner(**kwargs):
        raise raised
    monkeypatch.setattr(ti, "VeskTRTEngineRunner", runner)
    path = str(tmp_path / "model.engine")
    with pytest.raises(Exception) as err:
        ti.TRTInferencer(path)
    assert type(err.value).__name__ == expected
    if text is None:
        assert err.value is raised
    else:
        assert str(err.value) == text.format(path) and err.value.__cause__ is raised


def test_bundle_the_runner_refuses_and_an_engine_without_inputs(ti, tmp_path, monkeypatch):
    bundle = tmp_path / "list.pkl"
    bundle.write_bytes(pickle.dumps(["not a mapping"]))
    with pytest.raises(ti.FailedToLoadCheckpointError, match="Expected a pickled dict object"):
        ti.TRTInferencer(str(bundle))
    # no input binding: refused by the post-load checks, not by indexing an empty list
    monkeypatch.setattr(ti, "VeskTRTEngineRunner", lambda **kwargs: types.SimpleNamespace(initial_host_inputs=[]))
    with pytest.raises(ti.FailedToLoadCheckpointError, match="^The TensorRT input sizes.$"):
        ti.TRTInferencer(str(bundle))


# ---- binding metadata and legend --------------------------------------------------------------

def test_binding_records_follow_the_runner_order(make):
    model = make(MIXED)
    inputs = [(r.name, r.shape, r.datatype) for r in model.inputs_metadata]
    assert inputs == [("b", (4,), np.dtype(np.int32)), ("a", (-1, 2), np.dtype(np.float32))]
    assert [(r.name, r.shape) for r in model.outputs_metadata] == [("s", (-1, 2)), ("t", (4,))]


@pytest.mark.parametrize("profiling", [False, True])
def test_legend_entries(make, profiling):
    model = make(profiling=profiling)
    model.predict(np.ones((4, 3), np.float32))
    legend = model.legend
    keys = ["predict_example", "name", "device_memory_size", "max_batch_size", "num_bindings", "num_layers",
            "num_optimization_profiles"] + (["layers_dataframe"] if profiling else [])
    assert list(legend)[-len(keys):] == keys and list(model.get_framework_specific_metadata()) == keys
    assert legend["predict_example"] == "model.safe_predict(model.example_inputs)"
    assert (legend["name"], legend["device_memory_size"], legend["num_bindings"], legend["num_layers"],
            legend["num_optimization_profiles"]) == ("affine", 3 * 1048576, 2, 2, 1)
    assert legend["max_batch_size"] == 1 and model.max_batch_size == 4  # the engine's own value, not the adapter's
    if profiling:
        table = legend["layers_dataframe"]
        assert table["Layer Name"].tolist() == ["fc", "act"]
        assert model.get_bottlenecks(num_layers=1)["Layer Name"].tolist() in (["fc"], ["act"])
    else:
        with pytest.raises(AssertionError, match="^Please initialize the TRTInferencer with profiling=True in order "
                                                 "to use profiling features.$"):
            model.get_layers_profile_dataframe()


# ---- inputs, checks and prediction ------------------------------------------------------------

def test_input_forms(make, ti):
    model = make(MIXED)
    a, b = np.ones((4, 2), np.float32), np.arange(4, dtype=np.int32)
    given = ["anything", 1]
    assert model._input_handler(given) is given
    assert model._input_handler(a) == [a]
    ordered = model._input_handler({"a": a, "extra": None, "b": b})
    assert ordered[0] is b and ordered[1] is a
    with pytest.raises(ti.InputTypeError) as err:
        model._input_handler((b, a))
    assert str(err.value) == ("Supported input types: typing.Union[numpy.ndarray, typing.List, typing.Dict], "
                              "got tuple")
    from tarvex.common.exceptions import MappingKeyError
    with pytest.raises(MappingKeyError, match=r"^Keyword 'b' did not correspond to possible keys: \['a'\]$"):
        model._input_handler({"a": a})
    s, t = model.safe_predict({"b": b, "a": a})
    assert np.array_equal(s, 2 * a) and np.array_equal(t, b)


REFUSED = [
    # name, engine, inputs, error class, text
    ("data type before the batch", AFFINE, [np.ones((9, 4), np.float64)], "DTypeError",
     "Expected input dtype [float32], got [float64]"),
    ("batch above the maximum", AFFINE, [np.ones((5, 3), np.float32)], "MaxBatchSizeExceededError",
     "Batch size [5] exceeds maximum allowed by model [4]"),
    ("sample shape", AFFINE, [np.ones((2, 4), np.float32)], "InvalidInputDimensions",
     "Expected input shape [3], got [4]"),
    ("static batch", STATIC, [np.ones((2, 3), np.float32)], "InvalidStaticBatchSize",
     "Expected batch size [1], got [2]"),
    ("an array without axes", AFFINE, [np.float32(1.0) * np.ones((), np.float32)], "InvalidInputDimensions",
     "Expected input shape [-1, 3], got []"),
    ("an input left out", MIXED, [np.arange(4, dtype=np.int32)], "InvalidInputDimensions",
     "Expected 2 input arrays (one per model input), got 1"),
    ("one input too many", AFFINE, [np.ones((2, 3), np.float32)] * 2, "InvalidInputDimensions",
     "Expected 1 input arrays (one per model input), got 2"),
]


@pytest.mark.parametrize("name, engine, inputs, error, text", REFUSED, ids=[r[0] for r in REFUSED])
def test_safe_predict_refuses_before_the_runner(make, ti, name, engine, inputs, error, text):
    model = make(engine)
    spy = RunSpy(model.model)
    with pytest.raises(getattr(ti, error)) as err:
        model.safe_predict(inputs)
    assert str(err.value) == text and spy.calls == []


def test_verify_inputs_checks_the_pairs_there_are_and_predict_checks_nothing(make):
    model = make(MIXED)
    b = np.arange(4, dtype=np.int32)
    fewer = [b]
    assert model.verify_inputs(fewer) is fewer
    more = [b, np.ones((3, 2), np.float32), "unpaired"]
    assert model.verify_inputs(more) is more
    affine = make()
    x = np.linspace(-1, 1, 15, dtype=np.float32).reshape(5, 3)  # above the adapter's maximum, within the engine's
    assert np.allclose(affine.predict(x)[0], affine_relu(x))


@pytest.mark.parametrize("engine, x, text", [
    (AFFINE, np.ones((9, 3), np.float32), r"refused the shape \(9, 3\)"),
    (STATIC, np.ones((2, 3), np.float32), r"refused the shape \(2, 3\)"),
    (AFFINE, np.ones((5, 3)), "holds float64 data, but the engine takes float32"),
    (AFFINE, np.ones((0, 3), np.float32), "an empty batch cannot be run"),
], ids=["batch above the profile", "batch above a static batch", "float64", "empty batch"])
def test_predict_refuses_what_the_engine_cannot_take_on_every_call(make, engine, x, text):
    model = make(engine)
    for _ in range(3):
        with pytest.raises(ValueError, match=text):
            model.predict(x)
    good = np.linspace(-1, 1, 3, dtype=np.float32).reshape(1, 3)
    assert np.allclose(model.predict(good)[0], affine_relu(good))


@pytest.mark.parametrize("name, layout", LAYOUTS, ids=LAYOUT_IDS)
def test_predict_takes_inputs_in_any_memory_layout(make, name, layout):
    model = make()
    x = layout(np.linspace(-2, 3, 18, dtype=np.float32).reshape(6, 3))
    contiguous = np.array(np.asarray(x), order="C")
    assert np.allclose(model.predict(x)[0], affine_relu(contiguous))
    for predict in (model.predict, model.safe_predict):  # the checked call takes up to the model's batch of 4
        assert np.allclose(predict(x[:4])[0], affine_relu(contiguous[:4]))
        assert np.allclose(predict({"x": x[1:5]})[0], affine_relu(contiguous[1:5]))


def test_threads_sharing_one_model_each_get_the_results_of_their_own_inputs(make):
    """Four threads, twenty calls each, on one model: every call returns its own input's results."""
    model = make()
    rng = np.random.default_rng(5)
    inputs = {(t, i): rng.normal(size=(4, 3)).astype(np.float32) for t in range(4) for i in range(20)}
    results = trt_engines.results_from_threads(lambda x: model.predict(x)[0], inputs)
    assert [k for k, x in inputs.items() if not np.allclose(results[k], affine_relu(x))] == []


def test_first_input_of_one_axis_has_no_maximum_to_check(make):
    model = make(ONE_AXIS)
    x = np.linspace(-1, 1, 100, dtype=np.float32)
    assert np.array_equal(model.safe_predict(x)[0], np.maximum(x, 0))


def test_outputs_on_the_host_and_on_the_device(make, ti, host_torch):
    import torch
    model = make()
    x = np.linspace(-1, 1, 12, dtype=np.float32).reshape(4, 3)
    first = model.safe_predict([x])
    again = model.predict(x * -1, output_device="cpu")
    assert np.allclose(first[0], affine_relu(x)) and np.allclose(again[0], affine_relu(-x))  # arrays of their own
    assert not any(np.shares_memory(a, b) for a in first + again for b in model.model.host_outputs)
    on_gpu = model.safe_predict(x, output_device=ti.InferenceHardware.GPU)
    other = model.predict(x, output_device="gpu")
    assert isinstance(on_gpu[0], torch.Tensor) and on_gpu[0] is not other[0]
    assert np.allclose(on_gpu[0].numpy(), affine_relu(x))


def test_forward_pass_without_copies(make, monkeypatch):
    model = make()
    model.predict(np.ones((4, 3), np.float32))
    network = model.model.execution_context.engine._network
    gate = threading.Event()
    monkeypatch.setattr(network, "run", lambda values, profiler, run=network.run: gate.wait(60) and run(values, profiler))
    handle = model._forward_pass(None, synchronize=False, telemetry_dict={"unused": 1})
    assert not model.model.stream.is_done()  # returned with the execution still held on the device
    gate.set()
    assert handle.wait() > 0 and model.model.stream.is_done()
    assert model._forward_pass(None)._execution_complete_event.query()


# ---- benchmark modes and copy telemetry -------------------------------------------------------

COPY_FIELDS = ["h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance"]


@pytest.mark.parametrize("mode", ["DEFAULT", "SINGLE_CONTEXT_SYNCED"])
def test_synchronised_benchmark_with_copy_times(make, ti, mode):
    model = make()
    spy = RunSpy(model.model)
    mine = {"h_to_d": [], "d_to_h": []}
    record = model.benchmark(batch_size=4, repetitions=5, warmup_calls=2, telemetry_dict=mine,
                             benchmark_mode=getattr(ti.TRTBenchmarkMode, mode))
    assert mine == {"h_to_d": [], "d_to_h": []}  # the caller's dictionary is never used
    assert spy.calls[:2] == [None, None] and len(spy.calls) == 7
    telemetry = spy.calls[2]
    assert all(t is telemetry for t in spy.calls[2:]) and [len(v) for v in telemetry.values()] == [5, 5]
    assert record.include_io is True and all(isinstance(getattr(record, f), float) for f in COPY_FIELDS)
    assert record.h_to_d_mean == pytest.approx(np.mean(telemetry["h_to_d"]))
    assert record.d_to_h_variance == pytest.approx(np.var(telemetry["d_to_h"]))


def test_synchronised_benchmark_with_gpu_outputs(make, ti, host_torch):
    model = make()
    spy = RunSpy(model.model)
    record = model.benchmark(repetitions=3, warmup_calls=1, batch_size=4, x=[np.ones((4, 3), np.float32)],
                             output_device=ti.InferenceHardware.GPU)
    assert [len(v) for v in spy.calls[-1].values()] == [3, 3] and record.d_to_h_mean is not None


def test_benchmark_without_copies(make):
    model = make()
    spy = RunSpy(model.model)
    record = model.benchmark(batch_size=4, repetitions=5, warmup_calls=2, include_io=False)
    assert len(spy.calls) == 2  # the warm-up; the measured calls are executions only
    assert record.include_io is False and [getattr(record, f) for f in COPY_FIELDS] == [None] * 4


def test_asynchronous_benchmark(make, ti, te, monkeypatch):
    model = make()
    times = []
    wait = te.TRTExecutionHandle.wait
    monkeypatch.setattr(te.TRTExecutionHandle, "wait", lambda h: times.append(wait(h)) or times[-1])
    record = model.benchmark(batch_size=4, repetitions=10, warmup_calls=0, include_io=True,
                             benchmark_mode=ti.TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
    assert len(times) == 14 and record.batch_inf_time == pytest.approx(np.mean(times))
    assert record.batch_inf_time_variance == pytest.approx(np.var(times))
    assert record.include_io is False and [getattr(record, f) for f in COPY_FIELDS] == [None] * 4
    with pytest.raises(TypeError, match="multiple values for keyword argument 'synchronize'"):
        model.benchmark(batch_size=4, repetitions=1, warmup_calls=0, synchronize=True,
                        benchmark_mode=ti.TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)


def test_a_mode_given_as_text_is_refused_after_the_warm_up(make):
    model = make()
    spy = RunSpy(model.model)
    with pytest.raises(NotImplementedError, match="^Benchmark logic not implemented for this mode: "
                                                  "single_context_async$"):
        model.benchmark(batch_size=4, repetitions=3, warmup_calls=2, benchmark_mode="single_context_async")
    assert len(spy.calls) == 2


# ---- the loading front end ------------------------------------------------------------------------

def test_load_is_refused_without_a_gpu(tmp_path):
    import tarvex
    from tarvex.common.exceptions import FrameworkNotSupportedError, TarvexError
    path = tmp_path / "model.pkl"
    path.write_bytes(b"never read")
    with pytest.raises(TarvexError) as err:
        tarvex.load(str(path), framework_type="trt")
    assert isinstance(err.value.__cause__, FrameworkNotSupportedError)
    assert str(err.value.__cause__) == "TensorRT is not supported on the current environment. There are no visible GPUs."


WITHOUT_TENSORRT = """
import json, sys
sys.modules["tensorrt"] = sys.modules["jtop"] = None
import tarvex
from tarvex.frameworks import trt_inferencer
try:
    tarvex.load(sys.argv[1], framework_type="trt")
except Exception as e:
    cause = e.__cause__
print(json.dumps([hasattr(trt_inferencer, "TRTInferencer"), hasattr(trt_inferencer, "BaseInferencer"),
                  type(cause).__name__, str(cause), type(cause.__cause__).__name__]))
"""


def test_a_gpu_machine_without_tensorrt(tmp_path):
    from conftest import run_python
    (tmp_path / "GPUtil.py").write_text("def getGPUs():\n    return ['gpu0']\n")
    path = tmp_path / "model.pkl"
    path.write_bytes(b"never read")
    proc = run_python(WITHOUT_TENSORRT.replace("sys.argv[1]", repr(str(path))),
                      env={"PYTHONPATH": os.pathsep.join([str(tmp_path), STANDINS])})
    has_class, has_base, cause, text, origin = json.loads(proc.stdout.splitlines()[-1])
    assert (has_class, has_base, cause, origin) == (False, True, "FrameworkNotSupportedError", "ImportError")
    assert text.startswith("TensorRT is not supported on the current environment. Please install the following "
                           "packages for tensorrt support: cannot import name 'TRTInferencer' from "
                           "'tarvex.frameworks.trt_inferencer'")


@pytest.mark.parametrize("mode", ["SINGLE_CONTEXT_SYNCED", "SINGLE_CONTEXT_ASYNC"])
@pytest.mark.parametrize("settings", [{"batch_size": 0}, {"batch_size": 4, "repetitions": -1},
                                      {"batch_size": 4, "duration_sec": float("nan")}])
def test_impossible_settings_are_refused_before_the_runner(make, ti, mode, settings):
    model = make()
    spy = RunSpy(model.model)
    with pytest.raises(ValueError, match="must be (a )?positive"):
        model.benchmark(warmup_calls=2, benchmark_mode=getattr(ti.TRTBenchmarkMode, mode), **settings)
    assert spy.calls == []
